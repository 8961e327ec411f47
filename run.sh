#!/usr/bin/env bash
# Sets up and runs the service program and the fingerprint agent with their
# default configuration:
#  1. installs the Debian packages they need (scripts/setup-deps.sh);
#  2. builds a release in build-release/: the service program, the fingerprint
#     agent and the reader library (the simulated reader unless
#     VO_READER_LIBRARY names another one);
#  3. lays out runtime/: both programs and the reader library side by side, a
#     default vantrel_orvask_service.ini (port 8080 or PORT=..., an agent
#     section "nitgen" of type 2 on port 8081 or NITGEN_PORT=...; written once,
#     then kept), the document root www/ with temp/, and for the simulated
#     reader its scenario file vo_reader.scenario (written once, then kept);
#  4. installs the agent as a service of our service manager in the state root
#     runtime/state (once), and runs the service program in console mode
#     ("-dv"), which starts the agent ("vantrel_orvask_nitgen -a"); prints the URL
#     once the service program listens (a start that fails says why instead).
# Type "stop", "start" or "quit" at the prompt; Ctrl-C stops it too, and the
# agent ends with it. Without a terminal the commands can be written to
# runtime/console.fifo (echo quit > runtime/console.fifo), or SIGTERM ends it.
# One copy at a time: while a copy's service program runs it holds
# runtime/run.lock, and a second copy says so and stops before it touches
# runtime/; a port that is not a number, or that another program holds (the
# service program's or the agent's), stops it before the programs start.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/run-guard.sh

PORT_GIVEN=${PORT:+yes}
PORT=${PORT:-8080}
NITGEN_PORT_GIVEN=${NITGEN_PORT:+yes}
NITGEN_PORT=${NITGEN_PORT:-8081}
BUILD=build-release
RUNTIME=$PWD/runtime
READER_LIBRARY=${VO_READER_LIBRARY:-vo_reader_sim}

# ini_get SECTION KEY / ini_set SECTION KEY VALUE: one key of one section of the
# configuration (section names without regard to case, as the programs read them).
INI=$RUNTIME/vantrel_orvask_service.ini
ini_get() {
  awk -v s="$1" -v k="$2" '
    /^\[/ { name = tolower($0); gsub(/^\[|\][ \t\r]*$/, "", name); inside = (name == tolower(s)); next }
    inside { line = $0; sub(/\r$/, "", line); eq = index(line, "=")
             if (eq && substr(line, 1, eq - 1) == k) { v = substr(line, eq + 1); gsub(/^ +| +$/, "", v); print v; exit } }' "$INI"
}
ini_set() {
  awk -v s="$1" -v k="$2" -v v="$3" '
    function add() { if (inside && !done) { print k "=" v cr }; done = done || inside }
    /^\[/ { add(); name = tolower($0); gsub(/^\[|\][ \t\r]*$/, "", name); inside = (name == tolower(s)); cr = ($0 ~ /\r$/) ? "\r" : ""; print; next }
    inside && index($0, k "=") == 1 { print k "=" v cr; done = 1; next }
    { print }
    END { add() }' "$INI" > "$INI.new"
  mv -f "$INI.new" "$INI"
}

# One copy at a time: a copy that runs keeps runtime/run.lock until its service
# program ends, and nothing of runtime/ is touched while it does.
RUNNING_PORT=$PORT
[ -f "$INI" ] && RUNNING_PORT=$(ini_get vantrel_orvask_service port)
claim_runtime "$RUNTIME" "${RUNNING_PORT:-$PORT}" || exit 1
if [ -n "$PORT_GIVEN" ]; then check_port_number "$PORT" "PORT=" PORT || exit 1; fi
if [ -n "$NITGEN_PORT_GIVEN" ]; then check_port_number "$NITGEN_PORT" "NITGEN_PORT=" NITGEN_PORT || exit 1; fi

./scripts/setup-deps.sh --run

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVO_SANITIZE=none -DVO_BUILD_TESTS=OFF \
  -DVO_READER_LIBRARY="$READER_LIBRARY"
TARGETS=(vantrel_orvask_service vantrel_orvask_nitgen)
if [ "$READER_LIBRARY" = vo_reader_sim ]; then
  TARGETS+=(vo_reader_sim)
  READER=simulated
  READER_FILE=$BUILD/bin/libvo_reader_sim.so
else
  READER=device
  READER_FILE=$READER_LIBRARY # a path of a shared library with the reader's interface
fi
cmake --build "$BUILD" --target "${TARGETS[@]}" -j "${JOBS:-$(nproc)}"

# Copies beside the running ones and renames over them: a program that still
# runs keeps its old file.
put() {
  cp -f "$1" "$2.new"
  mv -f "$2.new" "$2"
}
mkdir -p "$RUNTIME/www/temp"
put "$BUILD/bin/vantrel_orvask_service" "$RUNTIME/vantrel_orvask_service"
put "$BUILD/bin/vantrel_orvask_nitgen" "$RUNTIME/vantrel_orvask_nitgen"
put "$READER_FILE" "$RUNTIME/$(basename "$READER_FILE")"
for f in www/*; do
  [ -f "$f" ] && cp -f "$f" "$RUNTIME/www/"
done

fill_template() {
  sed -e "s|@ROOT_PATH@|www/|" -e "s|@PORT@|$PORT|" -e "s|@NITGEN_PORT@|$NITGEN_PORT|" \
    -e "s|@READER@|$READER|" scripts/vantrel_orvask_service.ini.in
}

# The configuration is written once (the browser may rewrite it); PORT= and
# NITGEN_PORT= set its ports; a configuration without the agent's section gets it.
if [ ! -f "$INI" ]; then
  fill_template > "$INI"
else
  if ! grep -qi '^\[nitgen\]' "$INI"; then
    { echo; fill_template | sed -n '/^\[nitgen\]/,$p'; } >> "$INI"
  fi
  [ -n "$PORT_GIVEN" ] && ini_set vantrel_orvask_service port "$PORT"
  [ -n "$NITGEN_PORT_GIVEN" ] && ini_set nitgen port "$NITGEN_PORT"
  # What the page shows about the reader follows the library of this build.
  ini_set nitgen reader "$READER"
fi
PORT=$(ini_get vantrel_orvask_service port)
NITGEN_PORT=$(ini_get nitgen port)
check_port_number "$PORT" "the section [vantrel_orvask_service] of $INI" PORT || exit 1
check_port_number "$NITGEN_PORT" "the section [nitgen] of $INI" NITGEN_PORT || exit 1

# The simulated reader reads vo_reader.scenario beside the agent (re-read when it
# changes): a finger on the reader, 20 live frames 50 ms apart.
SCENARIO=$RUNTIME/vo_reader.scenario
if [ "$READER" = simulated ] && [ ! -f "$SCENARIO" ]; then
  cat > "$SCENARIO" <<'EOF'
# The simulated fingerprint reader (see README.md, "The reader simulator").
device=present
width=260
height=300
frames=20
frame_ms=50
finger=right-index
EOF
fi

# Named objects, the event log, the registry and the service records of this run.
export VANTREL_ORVASK_ROOT=${VANTREL_ORVASK_ROOT:-$RUNTIME/state}

# The agent is a service of our service manager; the service program starts it
# with "-a". It is installed once ("-q" fails while it is not).
if ! "$RUNTIME/vantrel_orvask_nitgen" -q > /dev/null 2>&1; then
  "$RUNTIME/vantrel_orvask_nitgen" -i
fi

# A port that something else holds would fail the service program's start, or
# the agent's (which the page would only show as a failed command).
check_port "$PORT" || exit 1
check_port "$NITGEN_PORT" "the agent's port $NITGEN_PORT (section [nitgen])" NITGEN_PORT || exit 1

# The URL comes once the service program listens: a configuration that it
# refuses ends it first, with its own report on the console, and no URL.
announce_when_listening $$ "$PORT" \
  "Vantrel Orvask service: http://localhost:$PORT/ (fingerprint agent on port $NITGEN_PORT, reader: $READER)"
if [ -t 0 ]; then
  note_console "$RUNTIME" terminal
  exec "$RUNTIME/vantrel_orvask_service" -dv
fi
# No terminal: the console reads from a FIFO that never reaches its end.
rm -f "$RUNTIME/console.fifo"
mkfifo -m 600 "$RUNTIME/console.fifo"
note_console "$RUNTIME" fifo
exec "$RUNTIME/vantrel_orvask_service" -dv 0<>"$RUNTIME/console.fifo"
