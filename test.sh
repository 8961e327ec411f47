#!/usr/bin/env bash
# Sets up the machine and runs the whole test suite:
#  1. installs the Debian packages the project needs;
#  2. builds with AddressSanitizer + UndefinedBehaviorSanitizer in build/ and runs every test;
#  3. builds with ThreadSanitizer in build-tsan/ and runs the tests labelled "tsan";
#  4. builds the libFuzzer targets with clang in build-fuzz/ and runs each on its seed
#     corpus (every crash ever found) and then for a few seconds;
#  5. builds the whole tree, tests with it, as a release without sanitizer
#     (warnings as errors, the reader simulator linked as ./run.sh links it) in
#     build-release-check/ and runs every test there, so that a fault only the
#     optimiser sees, in the programs or in the tests, fails here.
# The last line says what passed: each stage with its test count and time, the whole
# time, and the build folders. JOBS= sets the parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup-deps.sh

JOBS=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

START=$SECONDS
SUMMARY=()

# The seconds since the stage began, for the summary.
stage_began() { STAGE_START=$SECONDS; }
stage_took() { echo "$((SECONDS - STAGE_START))s"; }

# run_ctest BUILD [ctest arguments]: runs the tests and echoes their output; adds the
# number of tests that passed (from ctest's own count) to the summary line.
run_ctest() {
  local build=$1 log
  shift
  log=$(mktemp "${TMPDIR:-/tmp}/vo_ctest_XXXXXX")
  local rc=0
  (cd "$build" && ctest --output-on-failure -j "$JOBS" "$@") 2>&1 | tee "$log" || rc=$?
  CTEST_COUNT=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9][0-9]*\).*/\1/p' "$log" | tail -1)
  rm -f "$log"
  return "$rc"
}

stage_began
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVO_SANITIZE=address
cmake --build build -j "$JOBS"
run_ctest build
SUMMARY+=("ASan+UBSan ${CTEST_COUNT:-?} tests in $(stage_took)")

stage_began
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVO_SANITIZE=thread
cmake --build build-tsan -j "$JOBS"
run_ctest build-tsan -L tsan
SUMMARY+=("TSan ${CTEST_COUNT:-?} tests in $(stage_took)")

stage_began
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVO_FUZZ=ON -DVO_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz -j "$JOBS" --target fuzz
FUZZ_LOG=$(mktemp "${TMPDIR:-/tmp}/vo_fuzz_XXXXXX")
FUZZ_RC=0
tests/fuzz/run.sh build-fuzz --seconds 5 2>&1 | tee "$FUZZ_LOG" || FUZZ_RC=$?
FUZZ_COUNT=$(grep -c '^== fuzz_' "$FUZZ_LOG" || true)
rm -f "$FUZZ_LOG"
[ "$FUZZ_RC" -eq 0 ] || exit "$FUZZ_RC"
SUMMARY+=("fuzz ${FUZZ_COUNT} targets in $(stage_took)")

stage_began
cmake -S . -B build-release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DVO_SANITIZE=none \
  -DVO_BUILD_TESTS=ON -DVO_READER_LIBRARY=vo_reader_sim
cmake --build build-release-check -j "$JOBS"
run_ctest build-release-check
SUMMARY+=("Release ${CTEST_COUNT:-?} tests in $(stage_took)")

TOTAL=$((SECONDS - START))
LINE="test.sh: all passed: ${SUMMARY[0]}"
for s in "${SUMMARY[@]:1}"; do LINE+="; $s"; done
echo "$LINE; $((TOTAL / 60))m$((TOTAL % 60))s in all; builds in build/, build-tsan/, build-fuzz/, build-release-check/"
