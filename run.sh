#!/usr/bin/env bash
# Sets up and runs the service program with its default configuration:
#  1. installs the Debian packages it needs (scripts/setup-deps.sh);
#  2. builds a release in build-release/;
#  3. lays out runtime/: the program, a default vantrel_orvask_service.ini
#     (port 8080, or PORT=...; written once, then kept), the document root
#     www/ with temp/;
#  4. runs the program in console mode ("-dv") and prints the URL.
# Type "stop", "start" or "quit" at the prompt; Ctrl-C stops it too. Without a
# terminal the commands can be written to runtime/console.fifo.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup-deps.sh

PORT_GIVEN=${PORT:+yes}
PORT=${PORT:-8080}
BUILD=build-release
RUNTIME=$PWD/runtime

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVO_SANITIZE=none -DVO_BUILD_TESTS=OFF
cmake --build "$BUILD" --target vantrel_orvask_service -j "$(nproc)"

mkdir -p "$RUNTIME/www/temp"
cp -f "$BUILD/bin/vantrel_orvask_service" "$RUNTIME/"
for f in www/*; do
  [ -f "$f" ] && cp -f "$f" "$RUNTIME/www/"
done
# The configuration is written once (the browser may rewrite it); PORT= sets its port.
INI=$RUNTIME/vantrel_orvask_service.ini
if [ ! -f "$INI" ]; then
  sed -e "s|@ROOT_PATH@|www/|" -e "s|@PORT@|$PORT|" scripts/vantrel_orvask_service.ini.in > "$INI"
elif [ -n "$PORT_GIVEN" ]; then
  sed -i -e "s|^port=.*|port=$PORT|" "$INI"
else
  PORT=$(sed -n 's/^port=[[:space:]]*\([0-9]*\).*/\1/p' "$INI" | head -n 1)
fi

# Named objects, the event log and the service records of this run.
export VANTREL_ORVASK_ROOT=${VANTREL_ORVASK_ROOT:-$RUNTIME/state}

echo "Vantrel Orvask service: http://localhost:$PORT/"
if [ -t 0 ]; then
  exec "$RUNTIME/vantrel_orvask_service" -dv
fi
# No terminal: the console reads from a FIFO that never reaches its end.
rm -f "$RUNTIME/console.fifo"
mkfifo "$RUNTIME/console.fifo"
exec "$RUNTIME/vantrel_orvask_service" -dv 0<>"$RUNTIME/console.fifo"
