#!/usr/bin/env bash
# Sets up the machine and runs the whole test suite:
#  1. installs the Debian packages the project needs;
#  2. builds with AddressSanitizer + UndefinedBehaviorSanitizer in build/ and runs every test;
#  3. builds with ThreadSanitizer in build-tsan/ and runs the tests labelled "tsan";
#  4. builds the libFuzzer targets with clang in build-fuzz/ and runs each on its seed
#     corpus (every crash ever found) and then for a few seconds.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup-deps.sh

JOBS=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVO_SANITIZE=address
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS")

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVO_SANITIZE=thread
cmake --build build-tsan -j "$JOBS"
(cd build-tsan && ctest --output-on-failure -j "$JOBS" -L tsan)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVO_FUZZ=ON -DVO_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz -j "$JOBS" --target fuzz
tests/fuzz/run.sh build-fuzz --seconds 5
