#!/usr/bin/env bash
# Runs the fuzz targets of a build made with -DVO_FUZZ=ON.
#
#   tests/fuzz/run.sh <build dir> [--seconds S] [--runs N] [--work DIR] [--workers W] [target...]
#
# Each target first replays its whole seed corpus (tests/fuzz/corpus/<target>/,
# every crash ever found included), then fuzzes until S seconds (default 5; 0:
# no bound) or N executions (default unbounded) have passed. What the run finds
# that is new goes to DIR/<target>/ (default: a temporary folder, removed at the
# end), never into the repository; a crash leaves its input as
# DIR/<target>-crash-... and fails the run. Without targets, all of them run,
# one after the other. VO_FUZZ_FLAGS adds libFuzzer flags of its own (e.g.
# -detect_leaks=0).
#
# With W workers (default 1), W processes run each target at once, sharing its
# corpus folder DIR/<target>/ (each takes up what the others add, every second)
# and making N/W executions each; worker i logs to DIR/<target>.<i>.log (one
# worker: DIR/<target>.log), and the target's executions are the sum of its
# workers'. VO_FUZZ_CPUS="c0 c1 ..." pins worker i to core ci: a process on one
# core hands its work items between its threads on that core, which on a
# virtual machine costs far less than waking another core. A worker stopped by
# hand (SIGINT) is reported as such and does not fail the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: $0 <build dir> [--seconds S] [--runs N] [--work DIR] [--workers W] [target...]"
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
seconds=5
runs=-1
work=""
workers=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ "$workers" =~ ^[1-9][0-9]*$ ]] || { echo "workers must be a number above 0" >&2; exit 2; }
[ ${#targets[@]} -gt 0 ] || targets=(http websocket framing ini config codifier jpeg)
read -r -a cpus <<<"${VO_FUZZ_CPUS:-}"
keep=1
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/vo_fuzz_XXXXXX")
  keep=0
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
each=$runs
[ "$runs" -lt 0 ] || each=$(((runs + workers - 1) / workers))

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "no fuzz target $bin" >&2; exit 2; }
  mkdir -p "$work/$t"
  bound="${seconds}s"
  [ "$seconds" != 0 ] || bound="no time bound"
  [ "$runs" -lt 0 ] || bound="$bound, $runs executions"
  echo "== fuzz_$t: corpus, then $bound, $workers worker(s)"
  logs=()
  pids=()
  for ((i = 0; i < workers; i++)); do
    log="$work/$t.log"
    [ "$workers" -eq 1 ] || log="$work/$t.$i.log"
    pin=()
    [ ${#cpus[@]} -eq 0 ] || pin=(taskset -c "${cpus[$((i % ${#cpus[@]}))]}")
    "${pin[@]}" "$bin" "$work/$t" "$here/corpus/$t" -max_total_time="$seconds" -runs="$each" \
      -timeout=20 -rss_limit_mb=3072 -print_final_stats=1 \
      -artifact_prefix="$work/$t-" ${VO_FUZZ_FLAGS:-} >"$log" 2>&1 &
    pids+=($!)
    logs+=("$log")
  done
  total=0
  for ((i = 0; i < workers; i++)); do
    log=${logs[$i]}
    set +e
    wait "${pids[$i]}"
    rc=$?
    set -e
    grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)|stat::number_of_executed_units|stat::peak_rss_mb" "$log" || true
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    total=$((total + ${n:-0}))
    [ $rc -ne 0 ] || continue
    if grep -q "libFuzzer: run interrupted" "$log"; then
      echo "fuzz_$t worker $i stopped by hand" >&2
      continue
    fi
    echo "fuzz_$t FAILED (exit $rc); log: $log" >&2
    tail -n 60 "$log" >&2
    failed+=("$t")
  done
  [ "$workers" -eq 1 ] || echo "fuzz_$t: $workers workers, $total executions"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (inputs and logs kept in $work)" >&2
  exit 1
fi
[ $keep -eq 1 ] || rm -rf "$work"
