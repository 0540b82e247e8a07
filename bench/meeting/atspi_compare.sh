#!/usr/bin/env bash
# Nodes per 30 ms look of the bench page: the meeting reader against a synchronous libatspi
# walk, side by side (alternating looks in one run), round after round on an idle machine and
# under `stress-ng --cpu 2`, with the load average before each run; then the reader's looks back
# to back with the CPU of the browser, the accessibility bus's daemon and the reader; then the CPU of
# `watch-meeting --app meet` over 60 s while the browser runs. Not part of CI; run it on the
# test desktop:
#
#   scripts/test-env bench/meeting/atspi_compare.sh build/release [rounds]
set -euo pipefail
build=$(realpath "${1:?usage: atspi_compare.sh <build dir> [rounds]}")
rounds=${2:-3}
bench="$build/bench/meeting/meeting_atspi_bench"
stress=
cleanup() { [ -n "$stress" ] && kill "$stress" 2>/dev/null || true; }
trap cleanup EXIT

side_by_side() {  # prints the reader's and libatspi's nodes per look and their ratio
  "$bench" --benchmark_filter='SideBySide' 2>/dev/null |
    grep -o '\(reader\|libatspi\)_nodes_per_look=[0-9.]*\|ratio=[0-9.]*' | tr '\n' ' '
  echo
}

for round in $(seq "$rounds"); do
  echo "round $round idle, load $(cut -d' ' -f1-3 /proc/loadavg): $(side_by_side)"
  stress-ng --cpu 2 --quiet &
  stress=$!
  sleep 2
  echo "round $round stress-ng --cpu 2, load $(cut -d' ' -f1-3 /proc/loadavg): $(side_by_side)"
  kill "$stress"
  wait "$stress" 2>/dev/null || true
  stress=
done
echo "reader looks back to back, load $(cut -d' ' -f1-3 /proc/loadavg): $("$bench" \
  --benchmark_filter='BackToBackCpuSplit' 2>/dev/null | grep -o '[a-z_]*=[0-9.]*' | tr '\n' ' ')"
echo "watch-meeting CPU, load $(cut -d' ' -f1-3 /proc/loadavg): $("$bench" \
  --benchmark_filter='WatchMeetingCpu' 2>/dev/null | grep -o 'cpu_percent=[0-9.]*')"
