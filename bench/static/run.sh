#!/usr/bin/env bash
# Static files: the HTTP layer's test server against nginx on the same document root.
# Usage: bench/static/run.sh [seconds per run]   (BUILD_DIR overrides the build directory)
# Needs wrk and nginx (scripts/setup-deps.sh --bench). Builds tests/zvn/lp_http_server in
# Release, starts it and nginx (with as many workers as the server's process has threads
# once it has been loaded) on free loopback ports, and runs wrk with 64 keep-alive
# connections for a 1 KiB file, a 1 MiB file and a 100 KiB text file sent gzip-compressed, and
# for the 1 KiB file over TLS 1.3 (a second instance of our server with --tls, and a TLS server
# block of nginx, both with the same self-signed certificate made for the run).
# NGINX_WORKERS=<n or auto> sets nginx's workers (default: our server's thread count).
# BASELINE_SERVER=<path of another build of lp_http_server> adds that build ("ours before")
# to every case of the same run (TLS included, as a second instance with --tls), so that a
# change is measured against it under one load.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build-lphttp-bench}"
seconds="${1:-10}"
connections=64
wrk_threads=4

for tool in wrk nginx; do
  if ! command -v "$tool" > /dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "$tool is missing: run scripts/setup-deps.sh --bench" >&2
    exit 1
  fi
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target lp_http_server -j 3 > /dev/null

work="$(mktemp -d /tmp/vo_bench_static_XXXXXX)"
server_pid=""
tls_pid=""
nginx_pid=""
base_pid=""
base_tls_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2> /dev/null && wait "$server_pid" 2> /dev/null || true
  [ -n "$tls_pid" ] && kill "$tls_pid" 2> /dev/null && wait "$tls_pid" 2> /dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2> /dev/null && wait "$nginx_pid" 2> /dev/null || true
  [ -n "$base_pid" ] && kill "$base_pid" 2> /dev/null && wait "$base_pid" 2> /dev/null || true
  [ -n "$base_tls_pid" ] && kill "$base_tls_pid" 2> /dev/null && wait "$base_tls_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"
docroot="$work/www"
mkdir -p "$docroot/upload"
head -c 1024 /dev/urandom > "$docroot/1k.bin"
head -c 1048576 /dev/urandom > "$docroot/1m.bin"
python3 -c "
import random
random.seed(7)
words = 'the quick brown fox jumps over lazy dog session agent finger print reader'.split()
print(' '.join(random.choice(words) for _ in range(20000))[:102400], end='')
" > "$docroot/100k.txt"
echo "<html>bench</html>" > "$docroot/index.html"
printf 'txt=text/plain\nbin=application/octet-stream\nhtml=text/html\n' > "$work/types.ini"

. "$here/../proc_counts.sh"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts a test server (the command after the output file), waits for the port
# it prints, and leaves its pid in started_pid and its port in started_port;
# what names the server goes with a failure.
start_server() {
  local what=$1 out=$2
  shift 2
  "$@" > "$out" &
  started_pid=$!
  for _ in $(seq 100); do grep -q '^port ' "$out" 2> /dev/null && break; sleep 0.1; done
  started_port="$(awk '/^port /{print $2}' "$out")"
  [ -n "$started_port" ] || { echo "$what did not start" >&2; exit 1; }
}

# Our server.
start_server "the test server" "$work/server.out" \
  "$build/tests/lp_http_server" "$docroot" "$work/types.ini" --no-stdin
server_pid=$started_pid ours_port=$started_port

# Our server over TLS, with a certificate made for this run.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
start_server "the TLS test server" "$work/server_tls.out" \
  "$build/tests/lp_http_server" "$docroot" "$work/types.ini" --no-stdin \
  --tls "$work/cert.pem" "$work/key.pem"
tls_pid=$started_pid ours_tls_port=$started_port

# The baseline build, when one is given.
base_port=""
if [ -n "${BASELINE_SERVER:-}" ]; then
  start_server "the baseline server" "$work/server_base.out" \
    "$BASELINE_SERVER" "$docroot" "$work/types.ini" --no-stdin
  base_pid=$started_pid base_port=$started_port
  start_server "the baseline TLS server" "$work/server_base_tls.out" \
    "$BASELINE_SERVER" "$docroot" "$work/types.ini" --no-stdin \
    --tls "$work/cert.pem" "$work/key.pem"
  base_tls_pid=$started_pid base_tls_port=$started_port
fi

# wrk script for the gzip case.
cat > "$work/gzip.lua" <<'LUA'
wrk.headers["Accept-Encoding"] = "gzip, deflate"
LUA

# One run: prints "requests/s p99 cpu_us/request switches/request load" (p99 in ms),
# counting the CPU time and context switches of the server's processes.
run_wrk() {
  local url="$1" extra="$2"
  shift 2
  local out load
  load="$(load_average)"
  sample_counts 0 "$seconds" "$work/counts" "$@" &
  local sampler=$!
  out="$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency $extra "$url")"
  wait "$sampler"
  local rps p99
  rps="$(awk '/^Requests\/sec:/{print $2}' <<< "$out")"
  p99="$(awk '$1=="99%"{print $2}' <<< "$out")"
  # wrk prints us, ms or s.
  p99="$(python3 -c "
v='$p99'
f = float(v[:-2]) / 1000 if v.endswith('us') else float(v[:-2]) if v.endswith('ms') else float(v[:-1]) * 1000
print('%.2f' % f)")"
  echo "$rps $p99 $(per_message "$work/counts" "$seconds" "$rps") $load"
}

# Warm-up, so that the server's pool has grown to what the load needs.
wrk -t"$wrk_threads" -c"$connections" -d2s "http://127.0.0.1:$ours_port/1k.bin" > /dev/null
wrk -t"$wrk_threads" -c"$connections" -d2s "https://127.0.0.1:$ours_tls_port/1k.bin" > /dev/null
[ -z "$base_port" ] || wrk -t"$wrk_threads" -c"$connections" -d2s "http://127.0.0.1:$base_port/1k.bin" > /dev/null
[ -z "$base_port" ] || wrk -t"$wrk_threads" -c"$connections" -d2s "https://127.0.0.1:$base_tls_port/1k.bin" > /dev/null
threads="$(ls "/proc/$server_pid/task" | wc -l)"
nginx_workers="${NGINX_WORKERS:-$threads}"

# nginx with the same root and as many workers as our server has threads (or
# NGINX_WORKERS, "auto" for one per core).
nginx_port="$(free_port)"
nginx_tls_port="$(free_port)"
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $nginx_workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/plain txt; application/octet-stream bin; text/html html; }
  gzip on;
  gzip_comp_level 9;
  gzip_min_length 8192;
  gzip_types text/plain;
  server {
    listen 127.0.0.1:$nginx_port;
    root $docroot;
    index index.html;
  }
  server {
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.3;
    root $docroot;
    index index.html;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/1k.bin" && break; sleep 0.1; done

# Both must serve the same bytes.
for f in 1k.bin 1m.bin; do
  cmp <(curl -s "http://127.0.0.1:$ours_port/$f") "$docroot/$f"
  cmp <(curl -s "http://127.0.0.1:$nginx_port/$f") "$docroot/$f"
  [ -z "$base_port" ] || cmp <(curl -s "http://127.0.0.1:$base_port/$f") "$docroot/$f"
done
[ "$(curl -s -H 'Accept-Encoding: gzip, deflate' "http://127.0.0.1:$ours_port/100k.txt" | gunzip | md5sum)" = "$(md5sum < "$docroot/100k.txt")" ]
# Over TLS 1.3, with the run's certificate as the only trust anchor.
for port in "$ours_tls_port" "$nginx_tls_port"; do
  cmp <(curl -s --tlsv1.3 --cacert "$work/cert.pem" "https://127.0.0.1:$port/1k.bin") "$docroot/1k.bin"
done

echo "wrk: $wrk_threads threads, $connections keep-alive connections, ${seconds}s per run;" \
  "our server: $threads threads (pool and I/O threads), nginx: $nginx_workers workers"
echo
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
echo "| case | server | requests/s | p99 ms | CPU us/req | switches/req | load avg | ours/nginx requests/s | ours/nginx p99 |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
for case in "1 KiB|1k.bin||http" "1 MiB|1m.bin||http" "100 KiB text, gzip|100k.txt|-s $work/gzip.lua|http" \
  "1 KiB, TLS 1.3|1k.bin||https"; do
  IFS='|' read -r label file extra scheme <<< "$case"
  if [ "$scheme" = https ]; then ours="$ours_tls_port"; ngx="$nginx_tls_port"; opid="$tls_pid"; else ours="$ours_port"; ngx="$nginx_port"; opid="$server_pid"; fi
  read -r ours_rps ours_p99 ours_cpu ours_sw ours_load <<< "$(run_wrk "$scheme://127.0.0.1:$ours/$file" "$extra" "$opid")"
  # shellcheck disable=SC2086
  read -r ngx_rps ngx_p99 ngx_cpu ngx_sw ngx_load <<< "$(run_wrk "$scheme://127.0.0.1:$ngx/$file" "$extra" $nginx_pids)"
  ratio="$(python3 -c "print('%.2f' % ($ours_rps / $ngx_rps))")"
  pratio="$(python3 -c "print('%.2f' % ($ours_p99 / $ngx_p99) if $ngx_p99 > 0 else 'n/a')")"
  echo "| $label | ours | $ours_rps | $ours_p99 | $ours_cpu | $ours_sw | $ours_load | x$ratio | x$pratio |"
  echo "| $label | nginx | $ngx_rps | $ngx_p99 | $ngx_cpu | $ngx_sw | $ngx_load | | |"
  if [ -n "$base_port" ]; then
    if [ "$scheme" = https ]; then bport="$base_tls_port"; bpid="$base_tls_pid"; else bport="$base_port"; bpid="$base_pid"; fi
    read -r b_rps b_p99 b_cpu b_sw b_load <<< "$(run_wrk "$scheme://127.0.0.1:$bport/$file" "$extra" "$bpid")"
    ratio="$(python3 -c "print('%.2f' % ($b_rps / $ngx_rps))")"
    pratio="$(python3 -c "print('%.2f' % ($b_p99 / $ngx_p99) if $ngx_p99 > 0 else 'n/a')")"
    echo "| $label | ours before | $b_rps | $b_p99 | $b_cpu | $b_sw | $b_load | x$ratio | x$pratio |"
  fi
done
