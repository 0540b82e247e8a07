#!/usr/bin/env bash
# How fast a recording is back after its audio server restarts, in the test session:
#
#   scripts/test-env bench/record/restart_resume.sh build/release [restarts]
#
# One `record --levels-hz 60` runs while the server (PipeWire, WirePlumber, pipewire-pulse) is
# killed with SIGKILL and started again 1 s later, <restarts> times (default 10), 4 s apart.
# A tone plays into the test microphone (its player is started again after each restart, as
# a program would). Times, each restart, on one clock (bash's $EPOCHREALTIME):
#   server    PipeWire takes connections again (pw-cli gets in; polled every 5 ms)
#   mic       the test microphone is in the graph again (polled every 5 ms)
#   resumed   the recorder says "capture: the audio service is back"
#   audio     the first levels line with the microphone's tone after the outage
# Printed: each restart's mic→resumed and server→audio, then their medians. mic→resumed is the
# recorder's own part; server→audio adds what the test session's devices and player take.
set -euo pipefail
build=$(realpath "${1:?usage: restart_resume.sh <build dir> [restarts]}")
restarts=${2:-10}
recorder=$build/recorder/cli/pellora-recorder
: "${PELLORA_TEST_AUDIO_CTL:?run inside scripts/test-env}"
work=$(mktemp -d /tmp/pellora-restart-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

sox -n -r 48000 -c 1 -b 16 "$work/tone.wav" synth 600 sine 440 vol 0.3
player=
play_tone() {
  [ -n "$player" ] && kill "$player" 2>/dev/null || true
  pw-play --target test-mic-feed "$work/tone.wav" 2>/dev/null &
  player=$!
  pids+=("$player")
}
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

play_tone
mkfifo "$work/in"
sleep 1000000 >"$work/in" &
pids+=($!)
"$recorder" record --out "$work/meeting.wav" --levels-hz 60 <"$work/in" \
  > >(stamp >"$work/out") 2> >(stamp >"$work/err") &
pids+=($!)
sleep 3

first_after() {  # first stamp after $2 of a line in file $1 matching the awk condition $3
  awk -v after="$2" "\$1 > after && ($3) { print \$1; exit }" "$1"
}
results=()
failures=0
for i in $(seq "$restarts"); do
  "$PELLORA_TEST_AUDIO_CTL" kill
  killed=$EPOCHREALTIME
  sleep 1
  "$PELLORA_TEST_AUDIO_CTL" start >/dev/null &
  starter=$!
  server= mic=
  while [ -z "$mic" ]; do
    now=$EPOCHREALTIME
    if [ -z "$server" ] && pw-cli info 0 >/dev/null 2>&1; then server=$now; fi
    if [ -n "$server" ] && pw-cli ls Node 2>/dev/null | grep -q '"test-mic"'; then mic=$now; fi
    sleep 0.005
  done
  wait "$starter"
  play_tone
  sleep 4
  resumed=$(first_after "$work/err" "$killed" '/capture: the audio service is back/')
  audio=$(first_after "$work/out" "$killed" '/"type":"levels"/ && match($0, /"you":[0-9.]+/) && substr($0, RSTART + 6, RLENGTH - 6) + 0 > 0.05')
  if [ -z "$resumed" ] || [ -z "$audio" ]; then
    echo "restart $i: not back within 4 s (resumed: ${resumed:-no}, audio: ${audio:-no}); the recorder said:"
    awk -v after="$killed" '$1 > after' "$work/err" | cut -d' ' -f2- | sed 's/^/  /'
    failures=$((failures + 1))
    continue
  fi
  line=$(awk -v m="$mic" -v r="${resumed:-0}" -v s="$server" -v a="${audio:-0}" \
    'BEGIN { printf "%.0f %.0f", (r - m) * 1000, (a - s) * 1000 }')
  echo "restart $i: mic->resumed ${line% *} ms, server->audio ${line#* } ms"
  results+=("$line")
done
printf '%s\n' "${results[@]}" | awk '
  { a[NR] = $1; b[NR] = $2 }
  function median(x, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
    return n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
  }
  END { printf "median of %d: mic->resumed %.0f ms, server->audio %.0f ms\n", NR, median(a, NR), median(b, NR) }'
echo "restarts not back within 4 s: $failures"
echo '{"cmd":"stop"}' >"$work/in" || true
grep -c '"device_changed"' "$work/out" | sed 's/^/device_changed warnings: /'
