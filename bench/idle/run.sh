#!/usr/bin/env bash
# What the programs cost while nobody uses them.
# Usage: bench/idle/run.sh [seconds] (default 30; BUILD_DIR overrides the build directory)
# Builds the service program, the agent and the simulated reader (Release) and the plain Asio
# echo server of bench/echo, lays out a runtime in a temporary folder (state root included),
# installs the agent, starts the service program in console mode (it starts the agent) and the
# Asio server beside them, waits until the agent listens and a few seconds more, then counts,
# over the given seconds with no client: the CPU time of each process per 10 s (user and system,
# every thread, from /proc/<pid>/stat) and its wake-ups per second (voluntary and involuntary
# context switches summed over its threads, from /proc/<pid>/task/*/status). With THREADS=1
# it also prints the wake-ups per second of each thread name. The load average is printed
# before and after.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build-idle-bench}"
seconds="${1:-30}"
settle="${SETTLE:-5}"

. "$here/../runtime.sh"
runtime_build "$root" "$build"
cmake -S "$root/bench/echo" -B "$build/echo" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build/echo" --target asio_echo_server -j 3 > /dev/null

work="$(mktemp -d /tmp/vo_bench_idle_XXXXXX)"
asio_pid=""
cleanup() {
  if [ -n "$asio_pid" ]; then
    kill "$asio_pid" 2> /dev/null || true
    wait "$asio_pid" 2> /dev/null || true
  fi
  runtime_cleanup
  rm -rf "$work"
}
trap cleanup EXIT
runtime_lay_out "$build" "$work"
printf 'device=present\nwidth=260\nheight=300\nframes=20\nframe_ms=50\nfinger=right-index\n' > "$work/vo_reader.scenario"
runtime_start "$work" || exit 1

# The peer: an idle Asio server with a thread per processor.
"$build/echo/asio_echo_server" "$(nproc)" > "$work/asio.out" 2>&1 &
asio_pid=$!
for _ in $(seq 100); do
  grep -q '^port ' "$work/asio.out" 2> /dev/null && break
  sleep 0.1
done

. "$here/../proc_counts.sh"
hz=$(getconf CLK_TCK)
# thread_counts PID prints "tid name switches" for each thread of the process.
thread_counts() {
  local s
  for s in /proc/"$1"/task/*/status; do
    awk '/^Name:/{n = $2} /^Pid:/{t = $2} /ctxt_switches/{c += $2} END{if (n != "") print t, n, c + 0}' "$s" 2> /dev/null || true
  done
}
names=(service agent asio)
pids=("$service_pid_real" "$agent_pid" "$asio_pid")
sleep "$settle"
echo "cpus: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); ${seconds} s idle"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
before=()
for i in "${!pids[@]}"; do
  before+=("$(proc_counts "${pids[$i]}")")
  thread_counts "${pids[$i]}" > "$work/threads0.$i"
done
sleep "$seconds"
echo "| program | threads | CPU s per 10 s | wake-ups per s |"
echo "|---|---:|---:|---:|"
for i in "${!pids[@]}"; do
  after="$(proc_counts "${pids[$i]}")"
  threads=$(ls /proc/"${pids[$i]}"/task | wc -l)
  awk -v b="${before[$i]}" -v a="$after" -v s="$seconds" -v hz="$hz" -v n="${names[$i]}" -v t="$threads" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    printf "| %s | %d | %.3f | %.1f |\n", n, t, (y[1] - x[1]) / hz * 10 / s, (y[2] - x[2]) / s }'
  if [ "${THREADS:-0}" = 1 ]; then
    thread_counts "${pids[$i]}" > "$work/threads1.$i"
    # Per thread name: wake-ups per second of the threads of that name that lived throughout.
    awk -v s="$seconds" -v n="${names[$i]}" 'NR == FNR { b[$1] = $3; next }
      $1 in b { w[$2] += $3 - b[$1]; c[$2]++ }
      END { for (k in w) printf "    %s %s x%d: %.1f/s\n", n, k, c[k], w[k] / s }' \
      "$work/threads0.$i" "$work/threads1.$i"
  fi
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
runtime_stop "$work"
