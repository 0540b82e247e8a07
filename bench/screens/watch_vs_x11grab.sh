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
mkfifo "$work/client.in" "$work/watch.in"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tests/screens/screens_x_test_client" <"$work/client.in" >"$work/client.out" &
pids+=($!)
client=$!
exec 5>"$work/client.in"
echo "open One 1920 1080 ff0000" >&5
echo "open Two 1920 1080 0000ff" >&5
for _ in $(seq 200); do [ "$(grep -c window "$work/client.out")" -ge 2 ] && break; sleep 0.05; done
one=$(grep window "$work/client.out" | sed -n 1p | cut -d' ' -f2)
two=$(grep window "$work/client.out" | sed -n 2p | cut -d' ' -f2)

# Both windows change all the time: the worst case for a watch that reads only on damage.
( i=0; while :; do
    i=$((i + 1))
    if ((i % 2)); then echo "paint $one 00ff00"; echo "paint $two ffffff"
    else echo "paint $one ff0000"; echo "paint $two 0000ff"; fi
    sleep 0.1
  done >&5 ) &
pids+=($!)

# User and system seconds of one command, from the shell's account of its children.
cpu_of() {
  ( "$@"; times ) | tail -1 | awk '{
    split($1, u, "m"); split($2, s, "m");
    printf "%.2f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}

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
