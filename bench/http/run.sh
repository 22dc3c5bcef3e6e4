#!/usr/bin/env bash
# Load run: the httpx bench server against nginx serving the same bytes, with wrk at 1, 16 and 64
# connections. Prints requests/s and latency percentiles side by side and the throughput ratio.
#   bench/http/run.sh [build-dir]        (default: build/http-release under the source root)
# Environment: DURATION (seconds per run, 5), THREADS (server I/O threads and nginx workers, 4),
# CONNS ("1 16 64"), PORT_NAVOQ (18081), PORT_NGINX (18082).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/http-release}"
bin="$build/bin/navoq_http_bench_server"
duration="${DURATION:-5}"
threads="${THREADS:-4}"
conns="${CONNS:-1 16 64}"
port_a="${PORT_NAVOQ:-18081}"
port_b="${PORT_NGINX:-18082}"

[[ -x "$bin" ]] || { echo "missing $bin (ninja -C $build navoq_http_bench_server)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d "${TMPDIR:-/tmp}/httpbench-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The reference answers: byte for byte what the bench server writes.
health='{"status":"ok"}'
json='{"id":"1024","name":"知识库","tags":["a","b"],"total":3}'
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
    location = /healthz { return 200 '$health'; }
    location = /api/bench/json { return 200 '$json'; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
"$bin" "$port_a" "$threads" 2>"$work/navoq.log" &
pids+=($!)

for port in "$port_a" "$port_b"; do
  for _ in $(seq 50); do
    curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
done
for path in /healthz /api/bench/json; do
  a="$(curl -fsS "http://127.0.0.1:$port_a$path")"
  b="$(curl -fsS "http://127.0.0.1:$port_b$path")"
  [[ "$a" == "$b" ]] || { echo "answers differ for $path: $a vs $b" >&2; exit 1; }
done

# Runs wrk and prints "rps p50 p90 p99" (latencies in ms).
measure() {
  local url="$1" c="$2" t
  t=$(( c < 4 ? c : 4 ))
  wrk -t"$t" -c"$c" -d"${duration}s" --latency "$url" | awk '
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

printf "%-16s %5s | %10s %8s %8s %8s | %10s %8s %8s %8s | %6s\n" path conns \
  "navoq r/s" p50ms p90ms p99ms "nginx r/s" p50ms p90ms p99ms ratio
for path in /healthz /api/bench/json; do
  for c in $conns; do
    read -r ra a50 a90 a99 < <(measure "http://127.0.0.1:$port_a$path" "$c")
    read -r rb b50 b90 b99 < <(measure "http://127.0.0.1:$port_b$path" "$c")
    ratio=$(awk -v a="$ra" -v b="$rb" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
    printf "%-16s %5s | %10s %8s %8s %8s | %10s %8s %8s %8s | %6s\n" "$path" "$c" \
      "$ra" "$a50" "$a90" "$a99" "$rb" "$b50" "$b90" "$b99" "$ratio"
  done
done
echo "ratio = nginx r/s / navoq r/s (target at 16 connections: <= 1.5)"
