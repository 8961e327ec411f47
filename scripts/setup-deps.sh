#!/usr/bin/env bash
# Installs the Debian packages the project needs: with --run only what building
# and running the programs needs (run.sh), without an argument also what the tests
# need (test.sh), with --bench also the benchmarks' peers.
# Idempotent: packages already present are not touched, and apt-get update runs at most once.
set -euo pipefail

# What building and running the programs needs (run.sh: --run): the build
# tools, the libraries, python3 and ss for run.sh's port checks.
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev zlib1g-dev libcjson-dev libhttp-parser-dev libasio-dev
  python3 iproute2
)
# The tests and their real clients (test.sh).
if [ "${1:-}" != "--run" ]; then
  PACKAGES+=(
    libgtest-dev libgmock-dev googletest
    libjpeg-dev
    curl openssl python3-websockets
    chromium
    clang-format
    clang libclang-rt-dev
  )
fi
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=(wrk nginx-light)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
