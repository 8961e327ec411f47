#!/usr/bin/env bash
# Every benchmark of this folder in one run, one after the other, so that their
# figures come from the same machine at the same time.
# Usage: bench/run_all.sh [output folder]   (default bench-results-<UTC time>)
# Each benchmark's output goes to <folder>/<name>.txt; the load average, the
# number of CPUs and the time are written before and after each one to
# <folder>/load.txt. Durations are the ones the README's tables use; a
# benchmark that fails is reported and the others still run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-bench-results-$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

runs=(
  "echo|$here/echo/run.sh 3"
  "echo_ipc|$here/echo/run_ipc.sh 3"
  "static|$here/static/run.sh 5"
  "longpoll|$here/longpoll/run.sh 5"
  "websocket|$here/websocket/run.sh 3 16 4 2"
  "agent|$here/agent/run.sh"
  "jpeg|$here/jpeg/run.sh"
  "socket_owner|$here/socket_owner/run.sh"
  "idle|$here/idle/run.sh 30"
)
failed=()
note() { echo "$(date -u +%FT%TZ) $1 load: $(cut -d' ' -f1-3 /proc/loadavg) cpus: $(nproc)" >>"$out/load.txt"; }
for entry in "${runs[@]}"; do
  name=${entry%%|*}
  command=${entry#*|}
  echo "== $name: $command"
  note "$name start"
  if ! $command >"$out/$name.txt" 2>&1; then
    failed+=("$name")
    echo "   $name FAILED (see $out/$name.txt)"
  fi
  note "$name end"
done
echo "results in $out"
[ ${#failed[@]} -eq 0 ] || { echo "failed: ${failed[*]}" >&2; exit 1; }
