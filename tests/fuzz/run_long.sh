#!/usr/bin/env bash
# One long run of a fuzz target: its corpus, then fuzzing until N executions
# (default 10 million) or S seconds (default: no bound) have passed. Log, new
# inputs and crashes go to DIR (default /tmp/vo_fuzz_long): DIR/<target>.log,
# DIR/<target>/, DIR/<target>-crash-...
#
#   tests/fuzz/run_long.sh <build dir> <target> [executions] [seconds] [DIR]
#
# The log ends with libFuzzer's figures (executions, time, coverage, features).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 <build dir> <target> [executions] [seconds] [DIR]" >&2; exit 2; }
build=$1
target=$2
runs=${3:-10000000}
seconds=${4:-0}
work=${5:-/tmp/vo_fuzz_long}
exec "$here/run.sh" "$build" --seconds "$seconds" --runs "$runs" --work "$work" "$target"
