#!/usr/bin/env bash
# Builds (Release, in its own build directory) and runs the JPEG benchmark.
# Usage: bench/jpeg/run.sh [frames per round]   (BUILD_DIR overrides the build directory)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build-bench-jpeg}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j 3 > /dev/null
"$build/jpeg_bench" "$@"
