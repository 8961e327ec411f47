#!/usr/bin/env bash
# One long run of a fuzz target: its corpus, then fuzzing until N executions
# (default 10 million) or S seconds (default: no bound) have passed. Logs, new
# inputs and crashes go to DIR (default /tmp/vo_fuzz_long): DIR/<target>.log
# (DIR/<target>.<i>.log for worker i of several), DIR/<target>/,
# DIR/<target>-crash-...
#
#   tests/fuzz/run_long.sh <build dir> <target> [executions] [seconds] [DIR] [workers]
#
# Workers and VO_FUZZ_CPUS as for run.sh: W processes share the corpus folder and
# make N/W executions each; the run's executions are the sum of its workers'.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 <build dir> <target> [executions] [seconds] [DIR] [workers]" >&2; exit 2; }
exec "$here/run.sh" "$1" --runs "${3:-10000000}" --seconds "${4:-0}" --work "${5:-/tmp/vo_fuzz_long}" \
  --workers "${6:-1}" "$2"
