#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the service program need.
# Idempotent: packages already present are not touched, and apt-get update runs at most once.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev zlib1g-dev libcjson-dev libhttp-parser-dev libasio-dev
  libgtest-dev libgmock-dev googletest
  libjpeg-dev
  curl openssl python3 python3-websockets
  chromium
  clang-format
  clang libclang-rt-dev
)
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
