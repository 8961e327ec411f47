#!/usr/bin/env bash
# One long run of a fuzz target: its corpus, then fuzzing until N executions
# (default 10 million) or S seconds (default: no bound) have passed. Log, new
# inputs and crashes go to DIR (default /tmp/vo_fuzz_long): DIR/<target>.log,
# DIR/<target>/, DIR/<target>-crash-...
#
#   tests/fuzz/run_long.sh <build dir> <target> [executions] [seconds] [DIR] [workers]
#
# With W workers (default 1), W processes share the one corpus folder DIR/<target>/
# (each takes up what the others add, every second) and make N/W executions each;
# worker i logs to DIR/<target>.<i>.log. VO_FUZZ_CPUS="c0 c1 ..." pins worker i to
# core ci: a process on one core hands its work items between its threads on that
# core, which on a virtual machine costs far less than waking another core.
#
# Each log ends with libFuzzer's figures (executions, time, coverage, features);
# the run's executions are the sum of its workers'.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 <build dir> <target> [executions] [seconds] [DIR] [workers]" >&2; exit 2; }
build=$1
target=$2
runs=${3:-10000000}
seconds=${4:-0}
work=${5:-/tmp/vo_fuzz_long}
workers=${6:-1}
read -r -a cpus <<<"${VO_FUZZ_CPUS:-}"
if [ "$workers" -le 1 ] && [ ${#cpus[@]} -eq 0 ]; then
  exec "$here/run.sh" "$build" --seconds "$seconds" --runs "$runs" --work "$work" "$target"
fi

build=$(cd "$build" && pwd)
bin="$build/fuzz/fuzz_$target"
[ -x "$bin" ] || { echo "no fuzz target $bin" >&2; exit 2; }
mkdir -p "$work/$target"
work=$(cd "$work" && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
each=$(((runs + workers - 1) / workers))
pids=()
for ((i = 0; i < workers; i++)); do
  pin=()
  if [ ${#cpus[@]} -gt 0 ]; then
    pin=(taskset -c "${cpus[$((i % ${#cpus[@]}))]}")
  fi
  "${pin[@]}" "$bin" "$work/$target" "$here/corpus/$target" -max_total_time="$seconds" \
    -runs="$each" -reload=1 -timeout=20 -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$work/$target-" ${VO_FUZZ_FLAGS:-} >"$work/$target.$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < workers; i++)); do
  if ! wait "${pids[$i]}"; then
    if grep -q "libFuzzer: run interrupted" "$work/$target.$i.log"; then
      echo "fuzz_$target worker $i stopped by hand" >&2
      continue
    fi
    echo "fuzz_$target worker $i FAILED; log: $work/$target.$i.log" >&2
    tail -n 60 "$work/$target.$i.log" >&2
    failed=1
  fi
done
total=0
for ((i = 0; i < workers; i++)); do
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.$i.log" | tail -n 1)
  total=$((total + ${n:-0}))
done
echo "fuzz_$target: $workers workers, $total executions"
exit $failed
