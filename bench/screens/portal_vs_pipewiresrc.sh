#!/usr/bin/env bash
# watch-screen --grant against GStreamer on the same portal stream, in the Wayland test session:
#
#   scripts/test-env --wayland bench/screens/portal_vs_pipewiresrc.sh build/release [seconds] [pairs]
#   scripts/test-env --kde bench/screens/portal_vs_pipewiresrc.sh build/release [seconds] [pairs]
#
# One Wayland-native 1280x720 window repainted every 100 ms (each frame new). A grant for it comes
# from pick-and-capture --keep-grant with the dialog clicked (3 rounds: the time from the click on
# Share to the screenshot line), then 5 restores of it time the portal's requests and the first
# frame. Then, <pairs> times (default 3), interleaved and each starting first in turn:
#   ours:      pellora-recorder watch-screen --pid <window> --grant <token> --interval-ms 250
#   GStreamer: gst-launch-1.0 pipewiresrc fd=<the portal's PipeWire fd> path=<node> ! videorate !
#              video/x-raw,framerate=4/1 ! fakesink, the cast opened with the same grant through
#              the recorder's own ScreenCast client (screens_portal_bench cast)
# CPU is utime+stime (with the reaped children's) from /proc/<pid>/stat of each process tree over
# <seconds> (default 60) after a 5 s warm-up; the median of the ratios ours / GStreamer is the
# result. Each pair is followed by a reference run of the GStreamer pipeline that also makes a
# 128x72 grey picture of every frame it passes on (videoconvert, videoscale), the work the
# watch's thumbnails stand for. The load average before each run is shown: the machine may be busy with other work.
set -euo pipefail
build=$(realpath "${1:?usage: portal_vs_pipewiresrc.sh <build dir> [seconds] [pairs]}")
seconds=${2:-60}
pairs=${3:-3}
warmup=5
bench=$build/bench/screens/screens_portal_bench
recorder=$build/recorder/cli/pellora-recorder
work=$(mktemp -d /tmp/pellora-portal-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
ticks=$(getconf CLK_TCK)

"$build/tests/screens/wayland_test_window" "Pellora Bench" 1280 720 3366cc 100 >"$work/window.out" &
window=$!
pids+=("$window")
for _ in $(seq 100); do grep -q ready "$work/window.out" && break; sleep 0.1; done
sleep 1

echo "== click on Share to the screenshot line (pick-and-capture --keep-grant)"
"$bench" pick "$recorder" 3 | tee "$work/pick.txt"
token=$(sed -n 's/^token //p' "$work/pick.txt")
echo "== restoring the grant: portal requests, then the first frame"
"$bench" first-frame "$token" 5

# utime + stime + cutime + cstime, in clock ticks, of a process and all its descendants.
tree_ticks() {
  local pid=$1 total=0 child stat
  if stat=$(cat "/proc/$pid/stat" 2>/dev/null); then
    # Fields after the command name's closing parenthesis: state is the first, utime the 12th.
    read -r -a fields <<<"${stat##*) }"
    total=$((fields[11] + fields[12] + fields[13] + fields[14]))
  fi
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
    total=$((total + $(tree_ticks "$child")))
  done
  echo "$total"
}

# measure NAME: runs the command already started as $run_pid; prints its CPU seconds.
measure() {
  sleep "$warmup"
  local before after
  before=$(tree_ticks "$run_pid")
  sleep "$seconds"
  after=$(tree_ticks "$run_pid")
  awk -v a="$before" -v b="$after" -v t="$ticks" 'BEGIN { printf "%.2f", (b - a) / t }'
}

run_ours() {
  mkfifo "$work/in"
  "$recorder" watch-screen --pid "$window" --grant "$token" --interval-ms 250 \
    --out-dir "$work/shots" <"$work/in" >"$work/watch.out" 2>"$work/watch.err" &
  run_pid=$!
  exec 7>"$work/in"
  ours=$(measure)
  echo '{"cmd":"stop"}' >&7
  exec 7>&-
  wait "$run_pid" || true
  rm -f "$work/in"
  echo "ours:      ${ours} s CPU over ${seconds} s (load $1), $(grep -c screenFrame "$work/watch.out") thumbnails"
}

run_gstreamer() {
  "$bench" cast "$token" -- gst-launch-1.0 -q pipewiresrc "fd={fd}" "path={node}" ! videorate ! \
    video/x-raw,framerate=4/1 ! fakesink >"$work/gst.out" 2>&1 &
  run_pid=$!
  gst=$(measure)
  kill -TERM "$run_pid"
  wait "$run_pid" || true
  echo "GStreamer: ${gst} s CPU over ${seconds} s (load $1)"
}

# For reference, not the target: the same pipeline also making a 128x72 grey picture of each
# frame it passes on, as the watch does for its thumbnails.
run_gstreamer_thumbnails() {
  "$bench" cast "$token" -- gst-launch-1.0 -q pipewiresrc "fd={fd}" "path={node}" ! videorate ! \
    video/x-raw,framerate=4/1 ! videoconvert ! video/x-raw,format=GRAY8 ! videoscale ! \
    video/x-raw,width=128,height=72 ! fakesink >"$work/gst.out" 2>&1 &
  run_pid=$!
  thumbs=$(measure)
  kill -TERM "$run_pid"
  wait "$run_pid" || true
  echo "GStreamer with grey 128x72 pictures (reference): ${thumbs} s CPU over ${seconds} s (load $1)"
}

ratios=()
for pair in $(seq "$pairs"); do
  echo "== pair $pair"
  if ((pair % 2)); then
    run_ours "$(cut -d' ' -f1-3 /proc/loadavg)"
    sleep 2
    run_gstreamer "$(cut -d' ' -f1-3 /proc/loadavg)"
  else
    run_gstreamer "$(cut -d' ' -f1-3 /proc/loadavg)"
    sleep 2
    run_ours "$(cut -d' ' -f1-3 /proc/loadavg)"
  fi
  sleep 2
  run_gstreamer_thumbnails "$(cut -d' ' -f1-3 /proc/loadavg)"
  ratio=$(awk -v a="$ours" -v b="$gst" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  echo "ratio ours / GStreamer: $ratio"
  ratios+=("$ratio")
  sleep 2
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "== median ratio ours / GStreamer over $pairs pairs: $median (target at most 1.2)"
