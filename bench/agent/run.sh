#!/usr/bin/env bash
# The live preview of the fingerprint agent as browsers receive it.
# Usage: bench/agent/run.sh [commands per case] (default 32; BUILD_DIR overrides the build directory)
# Builds the service program, the agent and the simulated reader (Release) and the client
# agent_bench.cpp, lays out a runtime in a temporary folder (state root included), installs
# the agent, starts the service program in console mode (it starts the agent), and runs CAPTURE
# commands of 10 frames of 260x300 from browser sessions: 1 session, then 16 sessions queued on
# the one reader, each with the reader pacing frames 20 ms apart and with no pause at all.
# NODELAY=1 preloads bench/agent/nodelay_preload.c into both programs (TCP_NODELAY on every
# TCP socket), to show what Nagle's algorithm costs the notifications.
# Per case: frames per second that reach a poll, latency from the frame callback to the poll's
# answer (p50, p99), the load average at the start, and the CPU time of each program per frame.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build-agent-bench}"
commands="${1:-32}"

. "$here/../runtime.sh"
runtime_build "$root" "$build"
cmake -S "$here" -B "$build/agent_client" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build/agent_client" -j 3 > /dev/null
bench_bin="$build/agent_client/agent_bench"

work="$(mktemp -d /tmp/vo_bench_agent_XXXXXX)"
shm="$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp )/vo_bench_frames_XXXXXX")"
cleanup() {
  runtime_cleanup
  rm -rf "$work" "$shm"
}
trap cleanup EXIT
runtime_lay_out "$build" "$work"

# Three fingertip frames of 260x300 in one PGM: the reader copies them, so a frame costs the
# reader nothing and what is measured is the road from the callback to the browser.
/usr/bin/python3 - "$work/frames.pgm" <<'PY'
import math, sys
w, h = 260, 300
with open(sys.argv[1], "wb") as f:
    for k in range(3):
        px = bytearray(b"\xff" * (w * h))
        cx, cy = w / 2 + 3 * k, h * 0.55
        for y in range(h):
            for x in range(w):
                dx, dy = x - cx, y - cy
                e = dx * dx / (w * 0.4) ** 2 + dy * dy / (h * 0.46) ** 2
                if e < 1:
                    v = math.sin(math.hypot(dx, dy * 0.8) * 0.62 + k)
                    px[y * w + x] = max(0, min(255, int(255 - (1 - max(0, e - 0.8) * 5) * (110 + 100 * v))))
        f.write(b"P5\n%d %d\n255\n" % (w, h) + bytes(px))
PY
scenario() {
  printf 'device=present\nwidth=260\nheight=300\nframes=10\nframe_ms=%s\nframes_pgm=%s\nfinger=right-index\n' \
    "$1" "$work/frames.pgm" > "$work/vo_reader.scenario"
}
scenario 20

export VO_READER_FRAMES="$shm"
if [ "${NODELAY:-0}" = 1 ]; then
  export LD_PRELOAD="$build/agent_client/libnodelay_preload.so"
fi
runtime_start "$work" || exit 1

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

unset LD_PRELOAD
echo "TCP_NODELAY forced: ${NODELAY:-0}"
echo "cpus: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "| frame pause | sessions | commands | frames | fps at the polls | fps within a command | p50 ms | p99 ms | max ms | load avg | service CPU ms/frame | agent CPU ms/frame |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for pause in 20 0; do
  scenario "$pause"
  for sessions in 1 16; do
    per=$(( (commands + sessions - 1) / sessions ))
    load=$(cut -d' ' -f1 /proc/loadavg)
    s0=$(cpu_ticks "$service_pid_real"); a0=$(cpu_ticks "$agent_pid")
    out=$("$bench_bin" "$svc_port" "$sessions" "$per" "$shm") || { echo "run failed: $out" >&2; exit 1; }
    s1=$(cpu_ticks "$service_pid_real"); a1=$(cpu_ticks "$agent_pid")
    rm -f "$shm"/frame_*
    eval "$(echo "$out" | tr ' ' '\n' | sed 's/^/r_/')"
    awk -v pause="$pause" -v s="$sessions" -v c="$r_commands" -v f="$r_frames" -v fps="$r_fps" \
      -v fic="$r_fps_in_command" -v p50="$r_p50_ms" -v p99="$r_p99_ms" -v mx="$r_max_ms" -v load="$load" \
      -v sc=$((s1 - s0)) -v ac=$((a1 - a0)) -v hz="$hz" 'BEGIN {
        printf "| %s ms | %d | %d | %d | %.1f | %.1f | %.2f | %.2f | %.2f | %s | %.3f | %.3f |\n",
          pause, s, c, f, fps, fic, p50, p99, mx, load, sc * 1000 / hz / f, ac * 1000 / hz / f }'
  done
done
runtime_stop "$work"
