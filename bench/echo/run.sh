#!/usr/bin/env bash
# Loopback echo: the engine (context manager, TCP transport, no protocol chain)
# against a plain Asio echo server, driven by the same client.
# Usage: bench/echo/run.sh [seconds per run] [message bytes] [idle connections]
#   (defaults 5, 64, 10000; BUILD_DIR overrides the build directory)
# Builds bench/echo (the two servers and echo_client) in Release and, for 1, 64 and
# 1024 connections (one message in flight each): messages/s, MB/s, p50/p99 round trip.
# The Asio server runs with as many threads as our server's process has after a 2 s
# warm-up at 64 connections (the workers that the load grew, plus the monitor),
# and once more with one thread per core. A second engine server runs every completion in
# the I/O callback (--io-thread) instead of on a work item that follows it: not the service's
# configuration, it shows what the hand-over to the work item costs. Then a fresh server of each kind holds
# <idle connections> idle connections: its resident memory (VmRSS).
# BEFORE_DIR=<build dir of another revision's bench/echo> adds rows for that revision's engine
# server ("ours before"), run in the same loop, for a before/after comparison at the same load.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build-echo-bench}"
seconds="${1:-5}"
size="${2:-64}"
idle="${3:-10000}"

# Client and server each hold every idle connection.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((idle + 100)) ]; then
  echo "ulimit -n is $(ulimit -n): too low for $idle idle connections" >&2
  exit 1
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j 3 > /dev/null
client="$build/echo_client"
. "$here/../proc_counts.sh"

work="$(mktemp -d /tmp/vo_bench_echo_XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server that prints "port N"; sets $port and $pid.
start() {
  local name="$1"; shift
  "$@" > "$work/$name.out" 2> "$work/$name.err" &
  pid=$!
  pids+=("$pid")
  port=""
  for _ in $(seq 100); do
    port="$(awk '/^port /{print $2; exit}' "$work/$name.out" 2> /dev/null || true)"
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "$name did not start: $(cat "$work/$name.err")" >&2
  return 1
}
stop() {
  kill "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}

# One run: "messages/s MB/s p50 p99 cpu_us/message switches/message load".
run() {
  local port="$1" connections="$2" pid="$3"
  local out load
  load="$(load_average)"
  # The client warms up for 1 s before its measured seconds.
  sample_counts 1 "$seconds" "$work/counts" "$pid" &
  local sampler=$!
  out="$("$client" loop "$port" "$connections" "$seconds" "$size" 4)" || {
    echo "echo_client failed: $out" >&2
    return 1
  }
  wait "$sampler"
  local rate
  rate="$(awk '{print $4}' <<< "$out")"
  echo "$(awk '{print $4, $6, $8, $10}' <<< "$out") $(per_message "$work/counts" "$seconds" "$rate") $load"
}

cd "$work"
start ours "$build/zvn_echo_server"
ours_port="$port"
ours_pid="$pid"
"$client" loop "$ours_port" 64 2 "$size" 4 > /dev/null
threads="$(ls /proc/"$ours_pid"/task | wc -l)"
start ours_io "$build/zvn_echo_server" --io-thread
ours_io_port="$port"
ours_io_pid="$pid"
before_pid=""
if [ -n "${BEFORE_DIR:-}" ]; then
  start ours_before "$BEFORE_DIR/zvn_echo_server"
  before_port="$port"
  before_pid="$pid"
  "$client" loop "$before_port" 64 2 "$size" 4 > /dev/null
fi
start asio "$build/asio_echo_server" "$threads"
asio_port="$port"
asio_pid="$pid"
cores="$(nproc)"
start asio_cores "$build/asio_echo_server" "$cores"
asio_cores_port="$port"
asio_cores_pid="$pid"

echo "| connections | server | messages/s | MB/s | p50 ms | p99 ms | CPU us/msg | switches/msg | load avg | ours/asio messages/s | ours/asio CPU per msg |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for connections in 1 64 1024; do
  read -r o_rate o_mb o_p50 o_p99 o_cpu o_sw o_load <<< "$(run "$ours_port" "$connections" "$ours_pid")"
  if [ -n "$before_pid" ]; then
    read -r b_rate b_mb b_p50 b_p99 b_cpu b_sw b_load <<< "$(run "$before_port" "$connections" "$before_pid")"
  fi
  read -r i_rate i_mb i_p50 i_p99 i_cpu i_sw i_load <<< "$(run "$ours_io_port" "$connections" "$ours_io_pid")"
  read -r a_rate a_mb a_p50 a_p99 a_cpu a_sw a_load <<< "$(run "$asio_port" "$connections" "$asio_pid")"
  read -r c_rate c_mb c_p50 c_p99 c_cpu c_sw c_load <<< "$(run "$asio_cores_port" "$connections" "$asio_cores_pid")"
  ratio="$(awk -v o="$o_rate" -v a="$a_rate" 'BEGIN{printf "%.2f", (a > 0 ? o / a : 0)}')"
  ratio_c="$(awk -v o="$o_rate" -v a="$c_rate" 'BEGIN{printf "%.2f", (a > 0 ? o / a : 0)}')"
  cpu_ratio="$(awk -v o="$o_cpu" -v a="$a_cpu" 'BEGIN{printf "%.2f", (a > 0 ? o / a : 0)}')"
  cpu_ratio_c="$(awk -v o="$o_cpu" -v a="$c_cpu" 'BEGIN{printf "%.2f", (a > 0 ? o / a : 0)}')"
  echo "| $connections | ours | $o_rate | $o_mb | $o_p50 | $o_p99 | $o_cpu | $o_sw | $o_load | $ratio / $ratio_c | $cpu_ratio / $cpu_ratio_c |"
  if [ -n "$before_pid" ]; then
    echo "| $connections | ours before | $b_rate | $b_mb | $b_p50 | $b_p99 | $b_cpu | $b_sw | $b_load | | |"
  fi
  echo "| $connections | ours, completions in the I/O callback | $i_rate | $i_mb | $i_p50 | $i_p99 | $i_cpu | $i_sw | $i_load | | |"
  echo "| $connections | asio, $threads threads | $a_rate | $a_mb | $a_p50 | $a_p99 | $a_cpu | $a_sw | $a_load | | |"
  echo "| $connections | asio, $cores threads | $c_rate | $c_mb | $c_p50 | $c_p99 | $c_cpu | $c_sw | $c_load | | |"
done
echo
echo "($size-byte messages, ${seconds} s per run after 1 s warm-up; our server had" \
  "$(ls /proc/"$ours_pid"/task | wc -l) threads after the runs${before_pid:+, the one before}" \
  "${before_pid:+$(ls /proc/"$before_pid"/task | wc -l)})"
stop "$ours_pid"
stop "$ours_io_pid"
[ -n "$before_pid" ] && stop "$before_pid"
stop "$asio_pid"
stop "$asio_cores_pid"

echo
echo "| server | idle connections | VmRSS before MiB | VmRSS with them MiB | KiB per connection |"
echo "|---|---:|---:|---:|---:|"
idle_row() {
  local name="$1" port="$2" pid="$3"
  local out
  out="$("$client" idle "$port" "$idle" "$pid")" || {
    echo "echo_client idle failed: $out" >&2
    return 1
  }
  awk -v n="$name" '{printf "| %s | %d | %.1f | %.1f | %.1f |\n", n, $2, $4 / 1024, $6 / 1024, $8}' \
    <<< "$out"
}
start ours_idle "$build/zvn_echo_server"
idle_row ours "$port" "$pid"
idle_threads="$(ls /proc/"$pid"/task | wc -l)"
stop "$pid"
start asio_idle "$build/asio_echo_server" "$threads"
idle_row "asio, $threads threads" "$port" "$pid"
stop "$pid"
echo
echo "(our server had $idle_threads threads with the idle connections)"
