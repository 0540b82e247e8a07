#!/usr/bin/env bash
# CPU of watch-screen --app per refresh with <count> unrelated processes running (default 300
# `sleep` children): two 640 × 400 windows of the test client watched through --pid, repainted
# every 100 ms, at --interval-ms 250, with an --app whose processes are looked up at every
# refresh (and, in a program that looks them up per frame, at every accepted frame). Prints the
# CPU seconds and the CPU per refresh, with and without --app. Run on the test desktop:
#
#   scripts/test-env bench/screens/watch_app_processes.sh build/release [program] [seconds] [count]
#
# `program` defaults to the build's pellora-recorder; pass another build's to compare.
set -euo pipefail
build=$(realpath "${1:?usage: watch_app_processes.sh <build dir> [program] [seconds] [count]}")
program=$(realpath "${2:-$build/recorder/cli/pellora-recorder}")
seconds=${3:-30}
count=${4:-300}
work=$(mktemp -d /tmp/pellora-app-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq "$count"); do
  sleep 100000 &
  pids+=($!)
done

source "$(dirname "$0")/painted_windows.sh"
start_painted_windows 640 400

refreshes=$((seconds * 4))
for app in "" "--app org.example.NotRunning"; do
  cpu=$(cpu_of bash -c "(sleep $seconds; echo '{\"cmd\":\"stop\"}') | \
    '$program' watch-screen --pid $client $app --out-dir '$work/shots' \
    --interval-ms 250 >'$work/watch.out' 2>/dev/null")
  frames=$(grep -c screenFrame "$work/watch.out" || true)
  per=$(awk -v c="$cpu" -v n="$refreshes" 'BEGIN { printf "%.2f", c / n * 1000 }')
  echo "watch-screen ${app:-(no --app)}: ${cpu} s CPU over ${seconds} s, ${frames} thumbnails," \
    "${per} ms CPU per refresh, $(ls /proc | grep -c '^[0-9]') processes"
done
