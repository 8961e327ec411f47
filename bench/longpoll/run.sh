#!/usr/bin/env bash
# Long polling through the JSON session server's echo session.
# Usage: bench/longpoll/run.sh [seconds] [loop sessions] [idle sessions] [paced rate]
#   (defaults 10, 1000, 10000, 70000; BUILD_DIR overrides the server's build directory)
# Builds tests/http_servers/json_echo_server (Release, -O3) and the load generator, then:
#   1. <loop sessions> sessions, one keep-alive connection each, loop "execute" then
#      "polling" for <seconds> after a 2 s warm-up: round trips/s, p50 and p99 latency;
#   2. a fresh server, the same sessions with their round trips started on a fixed
#      schedule, <paced rate> round trips/s together: the latency at that rate, each
#      round trip's counted from its place in the schedule;
#   3. a fresh server, <idle sessions> sessions each leaving one "polling" request
#      waiting: the server's resident memory.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build-longpoll-bench}"
seconds="${1:-10}"
loop_sessions="${2:-1000}"
idle_sessions="${3:-10000}"
paced_rate="${4:-70000}"

ulimit -n "$(ulimit -Hn)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVO_BUILD_TESTS=ON > /dev/null
cmake --build "$build" --target json_echo_server -j 3 > /dev/null
cmake -S "$here" -B "$build/longpoll" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build/longpoll" -j 3 > /dev/null
server_bin="$build/tests/json_echo_server"
bench_bin="$build/longpoll/longpoll_bench"

work="$(mktemp -d /tmp/vo_bench_longpoll_XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {
  # Room for every session of the run beyond the service's bound of live
  # sessions and the share of one peer (the load generator sends no Origin).
  most="$((loop_sessions > idle_sessions ? loop_sessions : idle_sessions))"
  "$server_bin" --no-stdin --polling-timeout 3600 --workdir "$work" \
    --max-sessions "$most" --max-per-origin "$most" > "$work/port" &
  server_pid=$!
  port=""
  for _ in $(seq 100); do
    port="$(awk '/^port /{print $2; exit}' "$work/port" 2> /dev/null || true)"
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "json_echo_server did not start" >&2
  return 1
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

echo "cpus: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
. "$here/../proc_counts.sh"
# Runs the load generator with the arguments after its mode and port against the
# server, and prints the server's CPU time and context switches over the
# measured seconds (the generator warms up for 2 s before them).
measured() {
  local mode="$1"
  shift
  echo "load average at the start: $(load_average)"
  sample_counts 2 "$seconds" "$work/counts" "$server_pid" &
  local sampler=$!
  "$bench_bin" "$mode" "$port" "$@"
  wait "$sampler"
  read -r t0 s0 t1 s1 < "$work/counts"
  echo "server during the measured seconds: $(awk -v t="$((t1 - t0))" -v k="$(getconf CLK_TCK)" \
    'BEGIN{printf "%.2f", t / k}') s of CPU, $((s1 - s0)) context switches"
}
start_server
measured loop "$loop_sessions" "$seconds" 4
echo "server threads after the loop: $(ls /proc/$server_pid/task | wc -l)"
stop_server

start_server
measured paced "$loop_sessions" "$seconds" "$paced_rate" 4
stop_server

start_server
"$bench_bin" idle "$port" "$idle_sessions" "$server_pid"
stop_server
