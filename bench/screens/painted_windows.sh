# Sourced by the watch-screen benchmark scripts, after they set `build`, `work` (a folder of
# their own) and `pids` (killed on exit).
#
# start_painted_windows WIDTH HEIGHT: the test client's two windows of that size, repainted
# every 100 ms (both change all the time: the worst case for a watch that reads only on
# damage). Sets `client` (the client's pid, which owns both), `one` and `two` (window ids).
start_painted_windows() {
  mkfifo "$work/client.in"
  "$build/tests/screens/screens_x_test_client" <"$work/client.in" >"$work/client.out" &
  pids+=($!)
  client=$!
  exec 5>"$work/client.in"
  echo "open One $1 $2 ff0000" >&5
  echo "open Two $1 $2 0000ff" >&5
  for _ in $(seq 200); do [ "$(grep -c window "$work/client.out")" -ge 2 ] && break; sleep 0.05; done
  one=$(grep window "$work/client.out" | sed -n 1p | cut -d' ' -f2)
  two=$(grep window "$work/client.out" | sed -n 2p | cut -d' ' -f2)
  ( i=0; while :; do
      i=$((i + 1))
      if ((i % 2)); then echo "paint $one 00ff00"; echo "paint $two ffffff"
      else echo "paint $one ff0000"; echo "paint $two 0000ff"; fi
      sleep 0.1
    done >&5 ) &
  pids+=($!)
}

# cpu_of COMMAND...: user and system seconds of the command, from the shell's account of its
# children.
cpu_of() {
  ( "$@"; times ) | tail -1 | awk '{
    split($1, u, "m"); split($2, s, "m");
    printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}
