#!/usr/bin/env bash
# The owner lookup of a loopback connection with many sockets open.
# Usage: bench/socket_owner/run.sh [lookups per row] (default 200; BUILD_DIR overrides the build directory)
# Builds socket_owner_bench.cpp (Release) and runs it with tables of a few to about 29,000
# sockets (open connections up to the descriptor limit, the rest closed ones in TIME_WAIT);
# per row: the entries of /proc/net/tcp, the median and 99th percentile of one lookup, and the
# median of one read of the whole /proc/net/tcp (the least that a scan of the text table costs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build-socket-owner-bench}"
lookups="${1:-200}"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j 3 > /dev/null

echo "| open connections | closed connections | table entries | lookup p50 ms | lookup p99 ms | /proc/net/tcp read p50 ms | load avg |"
echo "|---:|---:|---:|---:|---:|---:|---:|"
# The row with closed connections comes last: their TIME_WAIT leftovers stay for a minute.
for row in "1 0" "1000 0" "9000 0" "9000 11000"; do
  read -r open closed <<< "$row"
  read -r entries p50 p99 scan < <("$build/socket_owner_bench" "$open" "$closed" "$lookups")
  load="$(cut -d' ' -f1 /proc/loadavg)"
  echo "| $open | $closed | $entries | $p50 | $p99 | $scan | $load |"
done
