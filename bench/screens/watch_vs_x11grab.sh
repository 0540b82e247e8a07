#!/usr/bin/env bash
# CPU of a watch-screen process watching two 1920 × 1080 windows at --interval-ms 250 for
# <seconds> (default 60), both repainted every 100 ms, against ffmpeg grabbing the same pixels
# with x11grab for as long: one ffmpeg per window (-window_id) at 4 fps into the null muxer, so
# both sides read two windows' pixels four times a second. Run on the test desktop:
#
#   scripts/test-env bench/screens/watch_vs_x11grab.sh build/release [seconds] [program]
#
# `program` defaults to the build's pellora-recorder; pass another build's to compare.
set -euo pipefail
build=$(realpath "${1:?usage: watch_vs_x11grab.sh <build dir> [seconds] [program]}")
seconds=${2:-60}
program=$(realpath "${3:-$build/recorder/cli/pellora-recorder}")
work=$(mktemp -d /tmp/pellora-x11grab.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/painted_windows.sh"
start_painted_windows 1920 1080

watch_cpu=$(cpu_of bash -c "(sleep $seconds; echo '{\"cmd\":\"stop\"}') | \
  '$program' watch-screen --pid $client --out-dir '$work/shots' \
  --interval-ms 250 >'$work/watch.out' 2>/dev/null")
frames=$(grep -c screenFrame "$work/watch.out" || true)
grab() {
  ffmpeg -loglevel error -nostdin -f x11grab -framerate 4 -window_id "$1" -i "$DISPLAY" \
    -t "$seconds" -f null - 2>/dev/null
}
ffmpeg_cpu=$(cpu_of bash -c "$(declare -f grab); seconds=$seconds; grab $one & grab $two; wait")
echo "watch-screen: ${watch_cpu} s CPU over ${seconds} s, ${frames} thumbnails"
echo "ffmpeg x11grab, both windows at 4 fps: ${ffmpeg_cpu} s CPU over ${seconds} s"
