# Sourced by run.sh: the checks that keep a second copy from touching the
# runtime folder of a copy that runs, and from announcing a port it cannot serve.
#
# claim_runtime DIR PORT
#   Takes the lock DIR/run.lock on descriptor 9 and writes this shell's pid into
#   it. run.sh ends by exec'ing the service program, which keeps descriptor 9
#   (and so the lock) for as long as it runs. When another copy holds the lock,
#   says so (with its pid and port) and returns 1.
# port_in_use PORT
#   Whether something listens on the TCP port (on any address): a bind to it
#   fails. Address reuse is asked for, so connections of an earlier run that
#   still linger do not count.
# check_port PORT
#   Says that the port is taken and returns 1 when port_in_use, else returns 0.

claim_runtime() {
  local dir=$1 port=$2 pid
  mkdir -p "$dir"
  # Opened for appending: opening must not wipe the pid of a copy that holds it.
  exec 9>>"$dir/run.lock"
  if ! flock -n 9; then
    pid=$(head -c 32 "$dir/run.lock" 2>/dev/null | tr -cd '0-9')
    echo "run.sh: the port $port is in use by another copy of run.sh (pid ${pid:-unknown}) that runs" \
      "from $dir; stop it first (\"quit\" at its prompt, or echo quit > $dir/console.fifo)." >&2
    exec 9>&-
    return 1
  fi
  echo $$ > "$dir/run.lock"
}

port_in_use() {
  ! python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("0.0.0.0", int(sys.argv[1])))
except OSError:
    sys.exit(1)
EOF
}

check_port() {
  if port_in_use "$1"; then
    echo "run.sh: the port $1 is in use by another program; stop it, or choose another port" \
      "with PORT=<port> ./run.sh." >&2
    return 1
  fi
}
