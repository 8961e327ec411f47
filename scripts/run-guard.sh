# Sourced by run.sh: the checks that keep a second copy from touching the
# runtime folder of a copy that runs, and from announcing a port it cannot serve.
#
# claim_runtime DIR PORT
#   Takes the lock DIR/run.lock on descriptor 9 and writes this shell's pid into
#   it. run.sh ends by exec'ing the service program, which keeps descriptor 9
#   (and so the lock) for as long as it runs. When another copy holds the lock,
#   says so (with its pid and port, and how that copy is ended) and returns 1.
# note_console DIR MODE
#   Adds to DIR/run.lock how the running copy's console is reached: "terminal"
#   (its prompt) or "fifo" (DIR/console.fifo).
# valid_port TEXT
#   Whether TEXT is a TCP port number (1 to 65535).
# port_in_use PORT
#   Whether something listens on the TCP port (on any address): a bind to it
#   fails. Address reuse is asked for, so connections of an earlier run that
#   still linger do not count.
# port_holder PORT
#   The program that listens on the port, as "name, pid N", when this user may
#   see it; nothing otherwise.
# check_port PORT [WHAT] [SETTING]
#   Says that the port (WHAT, default "the port") is taken, by which program when
#   that can be seen, and how to choose another (SETTING, default PORT), and
#   returns 1 when port_in_use; else returns 0.
# check_port_number TEXT WHERE SETTING
#   Says that TEXT, read from WHERE ("PORT=", "the section [nitgen] of FILE"), is
#   missing or not a port number, and how to set it (SETTING=), and returns 1
#   unless valid_port.
# announce_when_listening PID PORT LINE
#   In the background: prints LINE once something accepts connections on
#   127.0.0.1:PORT, as long as the process PID runs; prints nothing when PID ends
#   first (its start failed and it has said why).

claim_runtime() {
  local dir=$1 port=$2 pid mode
  mkdir -p "$dir"
  # Opened for appending: opening must not wipe the pid of a copy that holds it.
  exec 9>>"$dir/run.lock"
  if ! flock -n 9; then
    read -r pid mode < <(head -c 64 "$dir/run.lock" 2>/dev/null) || true
    pid=$(printf '%s' "$pid" | tr -cd '0-9')
    local how
    case $mode in
      terminal) how="type quit at its prompt, in the terminal where it runs, or kill -TERM ${pid:-<pid>}" ;;
      fifo) how="echo quit > $dir/console.fifo" ;;
      *) how="quit at its prompt, or kill -TERM ${pid:-<pid>}" ;;
    esac
    echo "run.sh: the port $port is in use by another copy of run.sh (pid ${pid:-unknown}) that runs" \
      "from $dir; stop it first ($how)." >&2
    exec 9>&-
    return 1
  fi
  echo $$ > "$dir/run.lock"
}

note_console() {
  echo "$$ $2" > "$1/run.lock"
}

valid_port() {
  [[ $1 =~ ^[0-9]{1,5}$ ]] && ((10#$1 >= 1 && 10#$1 <= 65535))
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

port_holder() {
  local line
  line=$(ss -Hltnp "sport = :$1" 2>/dev/null | head -n 1) || return 0
  if [[ $line =~ users:\(\(\"([^\"]+)\",pid=([0-9]+) ]]; then
    echo "${BASH_REMATCH[1]}, pid ${BASH_REMATCH[2]}"
  fi
}

check_port() {
  local port=$1 what=${2:-the port $1} setting=${3:-PORT} holder
  if port_in_use "$port"; then
    holder=$(port_holder "$port")
    echo "run.sh: $what is in use by another program${holder:+ ($holder)}; stop it, or choose" \
      "another port with $setting=<port> ./run.sh." >&2
    return 1
  fi
}

check_port_number() {
  if [ -z "$1" ]; then
    echo "run.sh: $2 has no port; add one, or set it with $3=<port> ./run.sh." >&2
    return 1
  fi
  if ! valid_port "$1"; then
    echo "run.sh: the port \"$1\" ($2) is not a port number (1 to 65535); correct it, or set" \
      "it with $3=<port> ./run.sh." >&2
    return 1
  fi
}

announce_when_listening() {
  local pid=$1 port=$2 line=$3
  # Started from a subshell that ends at once, so that the watcher is nobody's
  # child once run.sh has become the service program.
  (
    (
      exec 9>&- 0< /dev/null # the lock stays with the service program alone
      while kill -0 "$pid" 2>/dev/null; do
        if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
          echo "$line"
          exit 0
        fi
        sleep 0.2
      done
    ) &
  )
}
