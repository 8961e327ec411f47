# The service program and the agent as the benchmarks run them (sourced, not run).
#
# runtime_build ROOT BUILD builds the service program, the agent and the simulated reader of the
# tree ROOT (Release) in BUILD.
# runtime_lay_out BUILD WORK lays out a runtime in the folder WORK: both programs and the reader
# library side by side and a configuration with two free loopback ports ($svc_port for the
# service program, $agent_port for the agent). A scenario for the simulated reader
# (WORK/vo_reader.scenario) is the caller's to write.
# runtime_start WORK installs the agent in the state root WORK/state, starts the service program
# in console mode (it starts the agent) and returns once the agent listens; it sets service_pid
# (the shell that runs it), service_pid_real and agent_pid. The programs inherit the caller's
# environment.
# runtime_stop WORK says "quit" to the service program and waits for it; the agent ends with it.
# runtime_cleanup ends what runtime_start started (for the caller's EXIT trap).
service_pid=""
service_pid_real=""
agent_pid=""

runtime_build() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVO_SANITIZE=none \
    -DVO_BUILD_TESTS=OFF -DVO_READER_LIBRARY=vo_reader_sim > /dev/null
  cmake --build "$2" --target vantrel_orvask_service vantrel_orvask_nitgen vo_reader_sim -j 3 > /dev/null
}

runtime_free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

runtime_lay_out() {
  local build="$1" work="$2" root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  svc_port=$(runtime_free_port)
  agent_port=$(runtime_free_port)
  while [ "$agent_port" = "$svc_port" ]; do agent_port=$(runtime_free_port); done
  mkdir -p "$work/www/temp"
  cp "$build/bin/vantrel_orvask_service" "$build/bin/vantrel_orvask_nitgen" "$build/bin/libvo_reader_sim.so" "$work/"
  sed -e "s|@ROOT_PATH@|www/|" -e "s|@PORT@|$svc_port|" -e "s|@NITGEN_PORT@|$agent_port|" \
    -e "s|@READER@|simulated|" "$root/scripts/vantrel_orvask_service.ini.in" > "$work/vantrel_orvask_service.ini"
}

runtime_start() {
  local work="$1" log="$1/state/eventlog/Application.log"
  export VANTREL_ORVASK_ROOT="$work/state"
  "$work/vantrel_orvask_nitgen" -i > /dev/null
  mkfifo "$work/console"
  (cd / && exec "$work/vantrel_orvask_service" -d 0<> "$work/console" > "$work/service.out" 2>&1) &
  service_pid=$!
  for _ in $(seq 300); do
    grep -q "Agent 'nitgen' - started and listening on port $agent_port" "$log" 2> /dev/null && break
    sleep 0.1
  done
  grep -q "started and listening on port $agent_port" "$log" || { echo "the agent did not start" >&2; cat "$work/service.out" >&2; return 1; }
  # The agent's own process is the one that says it listens (the "-a" launcher may still be ending).
  agent_pid=$(sed -n "s/.*vantrel_orvask_nitgen(\([0-9]*\)), [^]]*\], Agent 'nitgen' - started and listening on port $agent_port.*/\1/p" \
    "$log" | tail -1)
  service_pid_real=$(ps -eo pid=,args= | awk -v p="$work/vantrel_orvask_service" '$2 == p { print $1; exit }')
}

runtime_stop() {
  echo quit > "$1/console"
  wait "$service_pid" || true
  service_pid=""
}

runtime_cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2> /dev/null || true
    wait "$service_pid" 2> /dev/null || true
  fi
  # The agent ends with the service program (its run mutex is abandoned).
  for _ in $(seq 100); do
    [ -n "$agent_pid" ] && [ -d "/proc/$agent_pid" ] || break
    sleep 0.1
  done
}
