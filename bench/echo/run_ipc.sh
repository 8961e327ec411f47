#!/usr/bin/env bash
# Local IPC echo: round trips of one connection (one message in flight) over
# the engine's local IPC transport, beside the engine over TCP loopback and a
# plain Unix-domain-socket echo, in one run.
# Usage: bench/echo/run_ipc.sh [seconds per run]   (default 5; BUILD_DIR overrides
#   the build directory; BEFORE_DIR=<another build directory of bench/echo> adds
#   that build's engine over local IPC, server and client, as "engine before").
#   Message sizes: 64 bytes and 64 KiB. The engine's rows connect with data areas
#   of 20480 bytes (the engine's own connect), so that a 64 KiB message crosses
#   in four slices each way; at 64 KiB one more row connects with areas that hold
#   the whole message (its size and the 20-byte header), one slice each way.
# Prints one table: messages/s, p50/p99 round trip and the load average per case.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build-echo-bench}"
seconds="${1:-5}"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j 3 > /dev/null

work="$(mktemp -d /tmp/vo_bench_ipc_XXXXXX)"
# Named objects of this run stay in a root of its own.
export VANTREL_ORVASK_ROOT="$work/root"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server and waits for its first line to match $2; sets $pid and $line.
start() {
  local name="$1" pattern="$2"; shift 2
  "$@" > "$work/$name.out" 2> "$work/$name.err" &
  pid=$!
  pids+=("$pid")
  line=""
  for _ in $(seq 100); do
    line="$(grep -m1 "$pattern" "$work/$name.out" 2> /dev/null || true)"
    [ -n "$line" ] && return 0
    sleep 0.1
  done
  echo "$name did not start: $(cat "$work/$name.err")" >&2
  return 1
}

cd "$work"
start tcp '^port ' "$build/zvn_echo_server"
tcp_port="${line#port }"
name="vo_bench_$$"
start ipc '^ipc ' "$build/zvn_echo_server" --ipc "$name"
start uds '^ready' "$build/ipc_echo_client" uds-server "$work/echo.sock"
if [ -n "${BEFORE_DIR:-}" ]; then
  start before '^ipc ' "$BEFORE_DIR/zvn_echo_server" --ipc "${name}_before"
fi

. "$here/../proc_counts.sh"
figures() { awk '{print $2, $4, $6}'; }
echo "| message | transport | messages/s | p50 ms | p99 ms | load avg |"
echo "|---:|---|---:|---:|---:|---:|"
for size in 64 65536; do
  load="$(load_average)"
  read -r rate p50 p99 <<< "$("$build/echo_client" loop "$tcp_port" 1 "$seconds" "$size" 1 \
    | awk '{print $4, $8, $10}')"
  echo "| $size B | engine, TCP loopback | $rate | $p50 | $p99 | $load |"
  load="$(load_average)"
  read -r rate p50 p99 <<< "$("$build/ipc_echo_client" ipc "$name" "$seconds" "$size" | figures)"
  echo "| $size B | engine, local IPC | $rate | $p50 | $p99 | $load |"
  if [ "$size" -gt 20460 ]; then
    load="$(load_average)"
    read -r rate p50 p99 <<< "$("$build/ipc_echo_client" ipc "$name" "$seconds" "$size" \
      $((size + 20)) | figures)"
    echo "| $size B | engine, local IPC, area of one message | $rate | $p50 | $p99 | $load |"
  fi
  if [ -n "${BEFORE_DIR:-}" ]; then
    load="$(load_average)"
    read -r rate p50 p99 <<< "$("$BEFORE_DIR/ipc_echo_client" ipc "${name}_before" "$seconds" \
      "$size" | figures)"
    echo "| $size B | engine before, local IPC | $rate | $p50 | $p99 | $load |"
  fi
  load="$(load_average)"
  read -r rate p50 p99 <<< "$("$build/ipc_echo_client" uds "$work/echo.sock" "$seconds" "$size" \
    | figures)"
  echo "| $size B | plain Unix-domain socket | $rate | $p50 | $p99 | $load |"
done
echo
echo "(one connection, one message in flight, ${seconds} s per run after 1 s warm-up)"
