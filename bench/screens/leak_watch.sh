#!/usr/bin/env bash
# Leak watch of watch-screen: two windows of the project's X test client, both resized and
# repainted every second, watched at 250 ms for <seconds> (default 600). Prints the watching
# process's open fds, shared-memory segments, server pixmaps and resident memory after a
# 30 s warm-up and at the end. Not part of CI; run it on the test desktop:
#
#   scripts/test-env bench/screens/leak_watch.sh build/release [seconds]
set -euo pipefail
build=$(realpath "${1:?usage: leak_watch.sh <build dir> [seconds]}")
seconds=${2:-600}
work=$(mktemp -d /tmp/pellora-leak-watch.XXXXXX)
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
answer() {  # waits for the client's next answer line and prints it
  local before=$1
  for _ in $(seq 200); do
    [ "$(wc -l <"$work/client.out")" -gt "$before" ] && break
    sleep 0.05
  done
  sed -n "$((before + 1))p" "$work/client.out"
}
ask() {
  local before
  before=$(wc -l <"$work/client.out")
  echo "$1" >&5
  answer "$before"
}
one=$(ask "open One 1280 800 ff0000" | cut -d' ' -f2)
two=$(ask "open Two 1024 700 0000ff" | cut -d' ' -f2)

"$build/recorder/cli/pellora-recorder" watch-screen --pid "$client" --out-dir "$work/shots" \
  --interval-ms 250 <"$work/watch.in" >"$work/watch.out" 2>"$work/watch.err" &
pids+=($!)
watch=$!
exec 6>"$work/watch.in"

measure() {
  local fds shm rss pixmaps
  fds=$(ls "/proc/$watch/fd" | wc -l)
  shm=$(awk -v p="$watch" 'NR > 1 && ($5 == p || $6 == p)' /proc/sysvipc/shm | wc -l)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$watch/status")
  pixmaps=$(ask "pixmaps $watch" | cut -d' ' -f2)
  echo "$1: fds=$fds shm_segments=$shm pixmaps=$pixmaps rss_kib=$rss frames=$(grep -c screenFrame "$work/watch.out" || true)"
}

step=0
tick() {
  step=$((step + 1))
  if ((step % 2)); then
    ask "resize $one 1200 760" >/dev/null; ask "resize $two 1000 650" >/dev/null
    ask "paint $one 00ff00" >/dev/null; ask "paint $two ffffff" >/dev/null
  else
    ask "resize $one 1280 800" >/dev/null; ask "resize $two 1024 700" >/dev/null
    ask "paint $one ff0000" >/dev/null; ask "paint $two 0000ff" >/dev/null
  fi
}
start=$SECONDS
while ((SECONDS - start < 30)); do tick; sleep 1; done
measure "after 30 s"
while ((SECONDS - start < seconds)); do tick; sleep 1; done
measure "after $seconds s"
echo '{"cmd":"stop"}' >&6
wait "$watch"
echo "exit status $? ; $(tail -1 "$work/watch.err")"
