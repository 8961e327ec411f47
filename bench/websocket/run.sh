#!/usr/bin/env bash
# WebSocket echo: the HTTP layer's test server (upgrade on "/ajax", echo application)
# against peer echo servers, driven by the same client.
# Usage: bench/websocket/run.sh [seconds per run] [connections] [messages in flight] [client threads]
#   (BUILD_DIR overrides the build directory; NO_NODE=1 leaves Node's ws out)
# Builds tests/zvn/lp_http_server and bench/websocket/ws_bench.cpp in Release, starts the
# test server with --websocket-echo, a Python websockets echo server and, when npm can
# install it, a Node ws echo server, each on a free loopback port, and runs ws_bench
# (N connections on a few epoll client threads, D masked text messages in flight per
# connection; D = 1 is the closed loop of one message at a time) with 100-byte and 64 KiB
# messages. Prints a Markdown table: messages/s and p50/p99 latency.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build-ws-bench}"
seconds="${1:-5}"
connections="${2:-16}"
depth="${3:-4}"
client_threads="${4:-2}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target lp_http_server -j 3 > /dev/null
g++ -std=c++20 -O2 -pthread -o "$build/ws_bench" "$here/ws_bench.cpp"

work="$(mktemp -d /tmp/vo_bench_ws_XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server that prints "port N"; sets $port.
start() {
  local name="$1"; shift
  "$@" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
  port=""
  for _ in $(seq 100); do
    port="$(awk '/^port /{print $2; exit}' "$work/$name.out" 2> /dev/null || true)"
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "$name did not start: $(cat "$work/$name.err")" >&2
  return 1
}

mkdir -p "$work/www"
echo "<html>bench</html>" > "$work/www/index.html"
printf 'html=text/html\n' > "$work/types.ini"
# The server's library log goes to its working folder.
cd "$work"
start ours "$build/tests/lp_http_server" "$work/www" "$work/types.ini" --no-stdin --websocket-echo
ours_port="$port"
ours_pid="${pids[-1]}"

start python /usr/bin/python3 "$here/echo_server.py"
python_port="$port"
python_pid="${pids[-1]}"

node_port=""
node_pid=""
if [ -z "${NO_NODE:-}" ] && command -v node > /dev/null && command -v npm > /dev/null; then
  node_dir="$build/node"
  if [ ! -d "$node_dir/node_modules/ws" ]; then
    mkdir -p "$node_dir"
    (cd "$node_dir" && npm install --silent --no-audit --no-fund ws@8 > /dev/null 2>&1) || true
  fi
  if [ -d "$node_dir/node_modules/ws" ]; then
    NODE_PATH="$node_dir/node_modules" start node node "$here/echo_server.js" && node_port="$port" && node_pid="${pids[-1]}"
  fi
fi

. "$here/../proc_counts.sh"

# One run: "rate p50 p99 cpu_us/message switches/message load" (the counts of the
# server's process pid).
run() {
  local port="$1" path="$2" size="$3" pid="$4"
  local out load
  load="$(load_average)"
  sample_counts 0 "$seconds" "$work/counts" "$pid" &
  local sampler=$!
  out="$("$build/ws_bench" "$port" "$path" "$connections" "$size" "$seconds" "$depth" "$client_threads")" || {
    echo "ws_bench failed: $out" >&2
    return 1
  }
  wait "$sampler"
  echo "$(awk '{print $4, $6, $8}' <<< "$out") $(per_message "$work/counts" "$seconds" "$(awk '{print $4}' <<< "$out")") $load"
}

echo "| message | server | messages/s | p50 ms | p99 ms | CPU us/msg | switches/msg | load avg |"
echo "|---|---|---:|---:|---:|---:|---:|---:|"
for size in 100 65536; do
  label="$size bytes"
  [ "$size" = 65536 ] && label="64 KiB"
  read -r rate p50 p99 cpu sw load <<< "$(run "$ours_port" /ajax "$size" "$ours_pid")"
  echo "| $label | ours | $rate | $p50 | $p99 | $cpu | $sw | $load |"
  read -r rate p50 p99 cpu sw load <<< "$(run "$python_port" / "$size" "$python_pid")"
  echo "| $label | python3-websockets | $rate | $p50 | $p99 | $cpu | $sw | $load |"
  if [ -n "$node_port" ]; then
    read -r rate p50 p99 cpu sw load <<< "$(run "$node_port" / "$size" "$node_pid")"
    echo "| $label | node ws | $rate | $p50 | $p99 | $cpu | $sw | $load |"
  fi
done
echo
echo "($connections connections, $depth messages in flight each, $client_threads client threads," \
  "${seconds} s per run; our server had" \
  "$(ls /proc/"$ours_pid"/task 2> /dev/null | wc -l) threads)"
