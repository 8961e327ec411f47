#!/usr/bin/env bash
# Runs the fuzz targets of a build made with -DVO_FUZZ=ON.
#
#   tests/fuzz/run.sh <build dir> [--seconds S] [--runs N] [--work DIR] [target...]
#
# Each target first replays its whole seed corpus (tests/fuzz/corpus/<target>/,
# every crash ever found included), then fuzzes until S seconds (default 5) or
# N executions (default unbounded) have passed. What the run finds that is new
# goes to DIR/<target>/ (default: a temporary folder, removed at the end), never
# into the repository; a crash leaves its input as DIR/<target>-crash-... and
# fails the run. Without targets, all of them run, one after the other.
# VO_FUZZ_FLAGS adds libFuzzer flags of its own (e.g. -detect_leaks=0).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 <build dir> [--seconds S] [--runs N] [--work DIR] [target...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
seconds=5
runs=-1
work=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(http websocket framing ini config codifier jpeg)
keep=1
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/vo_fuzz_XXXXXX")
  keep=0
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "no fuzz target $bin" >&2; exit 2; }
  mkdir -p "$work/$t"
  log="$work/$t.log"
  echo "== fuzz_$t: corpus, then ${seconds}s"
  set +e
  "$bin" "$work/$t" "$here/corpus/$t" -max_total_time="$seconds" -runs="$runs" \
    -timeout=20 -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$work/$t-" ${VO_FUZZ_FLAGS:-} >"$log" 2>&1
  rc=$?
  set -e
  grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)|stat::number_of_executed_units|stat::peak_rss_mb" "$log" || true
  if [ $rc -ne 0 ]; then
    echo "fuzz_$t FAILED (exit $rc); log: $log" >&2
    tail -n 60 "$log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (inputs and logs kept in $work)" >&2
  exit 1
fi
[ $keep -eq 1 ] || rm -rf "$work"
