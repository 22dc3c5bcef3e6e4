#!/usr/bin/env bash
# Load run: navoq-server itself (embedded database, access token set) against nginx serving the
# same bytes, with wrk at 1, 16 and 64 connections on "/healthz" and on the guarded JSON route
# "/api/auth/me" (access-token check and local user). Prints requests/s and latency percentiles
# side by side and the throughput ratio. Then 2,000 concurrent one-second event streams against
# the bench server (the same router and server options), with its peak memory.
#   bench/http/run.sh [build-dir]        (default: build/release under the source root)
# Environment: DURATION (seconds per run, 4), THREADS (nginx workers and wrk threads, 4),
# CONNS ("1 16 64"), STREAMS (2000), PORT_NAVOQ (18081), PORT_NGINX (18082), PORT_BENCH (18083).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
server="$build/bin/navoq-server"
bench="$build/bin/navoq_http_bench_server"
sse="$build/bin/navoq_http_sse_client"
duration="${DURATION:-4}"
threads="${THREADS:-4}"
conns="${CONNS:-1 16 64}"
streams="${STREAMS:-2000}"
port_a="${PORT_NAVOQ:-18081}"
port_b="${PORT_NGINX:-18082}"
port_c="${PORT_BENCH:-18083}"

for b in "$server" "$bench" "$sse"; do
  [[ -x "$b" ]] || { echo "missing $b (build with -DNAVOQ_BUILD_BENCH=ON)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d "${TMPDIR:-/tmp}/httpbench-XXXXXX")"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

token="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
mkdir -p "$work/navoq"
cat >"$work/navoq/config.toml" <<TOML
[server]
host = "127.0.0.1"
port = $port_a
access_token = "$token"
shutdown_on_stdin_eof = false

[database.embedded]
runtime_dir = "$root/runtime/postgres"
data_dir = "$work/navoq/pg"
password = "bench-password-0123456789"

[storage]
local_directory = "$work/navoq/storage"
TOML
if [[ "$(id -u)" -eq 0 ]]; then chown -R navoq "$work/navoq"; fi
# PostgreSQL refuses to run as root: then the server runs as the project's unprivileged user.
if [[ "$(id -u)" -eq 0 ]]; then run_as=(runuser -u navoq --); else run_as=(); fi
(cd "$work/navoq" && exec "${run_as[@]}" "$server") >"$work/navoq.out" 2>"$work/navoq.log" &
pids+=($!)
# The bench server needs no database and may run as the caller.
"$bench" "$port_c" 2>"$work/bench.log" &
pids+=($!)
bench_pid=$!

auth="X-Navoq-Access: $token"
for _ in $(seq 600); do
  curl -fsS -H "$auth" "http://127.0.0.1:$port_a/api/auth/me" >/dev/null 2>&1 && break
  sleep 0.1
done
health="$(curl -fsS "http://127.0.0.1:$port_a/healthz")" || {
  echo "navoq-server did not start:" >&2; cat "$work/navoq.log" >&2; exit 1; }
me="$(curl -fsS -H "$auth" "http://127.0.0.1:$port_a/api/auth/me")"
# nginx answers the same bytes; a single quote cannot occur in them unescaped for its config.
quote() { printf "%s" "$1" | sed "s/'/\\\\'/g"; }

mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log $work/nginx/logs/access.log;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port_b;
    default_type "application/json; charset=utf-8";
    location = /healthz { return 200 '$(quote "$health")'; }
    location = /api/auth/me { return 200 '$(quote "$me")'; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 50); do
  curl -fsS "http://127.0.0.1:$port_b/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
for path in /healthz /api/auth/me; do
  a="$(curl -fsS -H "$auth" "http://127.0.0.1:$port_a$path")"
  b="$(curl -fsS "http://127.0.0.1:$port_b$path")"
  [[ "$a" == "$b" ]] || { echo "answers differ for $path: $a vs $b" >&2; exit 1; }
done

# Runs wrk and prints "rps p50 p90 p99" (latencies in ms).
measure() {
  local url="$1" c="$2" t
  t=$(( c < threads ? c : threads ))
  wrk -t"$t" -c"$c" -d"${duration}s" --latency -H "$auth" "$url" | awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
      return v
    }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) } $1 == "90%" { p90 = ms($2) } $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.3f %.3f %.3f\n", rps, p50, p90, p99 }'
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
printf "%-14s %5s | %10s %8s %8s %8s | %10s %8s %8s %8s | %6s\n" path conns \
  "navoq r/s" p50ms p90ms p99ms "nginx r/s" p50ms p90ms p99ms ratio
for path in /healthz /api/auth/me; do
  for c in $conns; do
    read -r ra a50 a90 a99 < <(measure "http://127.0.0.1:$port_a$path" "$c")
    read -r rb b50 b90 b99 < <(measure "http://127.0.0.1:$port_b$path" "$c")
    ratio=$(awk -v a="$ra" -v b="$rb" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
    printf "%-14s %5s | %10s %8s %8s %8s | %10s %8s %8s %8s | %6s\n" "$path" "$c" \
      "$ra" "$a50" "$a90" "$a99" "$rb" "$b50" "$b90" "$b99" "$ratio"
  done
done
echo "ratio = nginx r/s / navoq r/s (targets: <= 1.5 at 16 connections, <= 2 at 64; p99 < 1 ms at 16)"

# Event streams: each sends ten events a tenth of a second apart and ends.
for _ in $(seq 50); do
  curl -fsS "http://127.0.0.1:$port_c/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
# The client holds one descriptor per stream.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
result="$("$sse" "$port_c" "$streams" /api/bench/events || true)"
peak="$(awk '/VmHWM/ { print $2 / 1024 " MB" }' "/proc/$bench_pid/status" 2>/dev/null || echo "?")"
echo "event streams: $result; bench server peak RSS $peak"
