#!/usr/bin/env bash
# HTTP serving benchmark: wrk against a trivial route of the serving loop (the fixture program
# tests/process/server/fixture, which runs the same ServeAndListen code and default headers as
# `server`), and against nginx serving the same bytes with the same headers, in the same run on
# the same machine. Prints both figures and their ratio, and the idle resident memory of `server`.
#
#   bash bench/http/run.sh            # build dir: $CORVIK_BUILD_DIR or ./build
#
# Targets: at least 0.8x nginx's requests per second with a median latency at most 1.5x nginx's;
# idle RSS of `server` under 30 MB. Run it confined to a few cores, wrk included, for figures that
# other work on the machine disturbs less:  taskset -c 4-7 bash bench/http/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${CORVIK_BUILD_DIR:-$ROOT/build}
DURATION=${BENCH_DURATION:-10s}
THREADS=${BENCH_THREADS:-4}
CONNECTIONS=${BENCH_CONNECTIONS:-64}

command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx is not installed (Debian package nginx-light)"; exit 1; }

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target server corvik_http_fixture >/dev/null
FIXTURE=$(find "$BUILD_DIR/tests/process/server" -name corvik_http_fixture -type f | head -1)

# shellcheck source=bench/lib/server.sh
. bench/lib/server.sh
bench_workdir http

rps() { awk '/Requests\/sec:/ {print $2}'; }
# The median of wrk's latency distribution, in microseconds.
p50us() {
  awk '$1 == "50%" {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : 0;
    print v * f }'
}

# Idle resident memory of the real `server`, in a scratch working directory with a configuration
# on the local PostgreSQL and Redis (scripts/services.sh), the stand-in for Terraform and key files.
start_server http "$BUILD_DIR/server"
curl -s -o /dev/null "http://127.0.0.1:$SERVER_PORT/"
sleep 2
RSS_KB=$(awk '/VmRSS:/ {print $2}' "/proc/$SERVER_PID/status")
kill -INT "$SERVER_PID"
wait "$SERVER_PID" || true
drop_db

# The serving loop under load.
FIXTURE_PORT=$(free_port)
(cd "$WORK" && CORVIK_CONNECTION_PORT=$FIXTURE_PORT exec "$FIXTURE" >"$WORK/fixture.log" 2>&1) &
PIDS+=("$!")
wait_port "$FIXTURE_PORT"

# nginx with the same body and the same six headers, one worker per usable core as the serving loop
# has one I/O thread per usable core (nginx's "auto" counts every core of the machine, also under
# taskset).
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/logs"
CSP=$(grep -A8 'kContentSecurityPolicy =' internal/corvik_server/default_headers.h | grep -o '"[^"]*"' | tr -d '"' | tr -d '\n')
cat >"$WORK/nginx/nginx.conf" <<NGINX
worker_processes $(nproc);
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /hello {
      default_type text/plain;
      add_header X-Frame-Options sameorigin;
      add_header X-XSS-Protection "1; mode=block";
      add_header Strict-Transport-Security max-age=31536000;
      add_header X-Content-Type-Options nosniff;
      add_header Content-Security-Policy "$CSP";
      add_header X-Corvik-Backend-Session-ID 1700000000000000000;
      return 200 "Hello, World!\n";
    }
  }
}
NGINX
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS+=("$!")
wait_port "$NGINX_PORT"

OURS_BODY=$(curl -s "http://127.0.0.1:$FIXTURE_PORT/hello")
NGINX_BODY=$(curl -s "http://127.0.0.1:$NGINX_PORT/hello")
[ "$OURS_BODY" = "$NGINX_BODY" ] || { echo "the two servers answer differently" >&2; exit 1; }

run_wrk() { wrk --latency -t"$THREADS" -c"$CONNECTIONS" -d"$1" "http://127.0.0.1:$2/hello"; }
# Warm-up, then the measured runs, alternating so that a change in the machine's other load hits
# both servers alike; the median of each side counts.
ROUNDS=${BENCH_ROUNDS:-3}
run_wrk 2s "$FIXTURE_PORT" >/dev/null
run_wrk 2s "$NGINX_PORT" >/dev/null
: >"$WORK/ours.rps"; : >"$WORK/ours.p50"; : >"$WORK/nginx.rps"; : >"$WORK/nginx.p50"
for _ in $(seq "$ROUNDS"); do
  run_wrk "$DURATION" "$FIXTURE_PORT" >"$WORK/ours.txt"
  run_wrk "$DURATION" "$NGINX_PORT" >"$WORK/nginx.txt"
  rps <"$WORK/ours.txt" >>"$WORK/ours.rps"
  p50us <"$WORK/ours.txt" >>"$WORK/ours.p50"
  rps <"$WORK/nginx.txt" >>"$WORK/nginx.rps"
  p50us <"$WORK/nginx.txt" >>"$WORK/nginx.p50"
done
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
OURS=$(median "$WORK/ours.rps")
NGINX_RPS=$(median "$WORK/nginx.rps")
OURS_P50=$(median "$WORK/ours.p50")
NGINX_P50=$(median "$WORK/nginx.p50")

echo "wrk --latency -t$THREADS -c$CONNECTIONS -d$DURATION GET /hello on $(nproc) cores, median of $ROUNDS rounds"
printf 'corvik serving loop: %12.0f requests/s   p50 %8.1f us\n' "$OURS" "$OURS_P50"
printf 'nginx:               %12.0f requests/s   p50 %8.1f us\n' "$NGINX_RPS" "$NGINX_P50"
awk -v a="$OURS" -v b="$NGINX_RPS" 'BEGIN { r = a / b; printf "requests/s ratio:    %12.2f   (target >= 0.80: %s)\n", r, (r >= 0.8 ? "met" : "MISSED") }'
awk -v a="$OURS_P50" -v b="$NGINX_P50" 'BEGIN { r = a / b; printf "p50 ratio:           %12.2f   (target <= 1.50: %s)\n", r, (r <= 1.5 ? "met" : "MISSED") }'
awk -v kb="$RSS_KB" 'BEGIN { mb = kb / 1024; printf "idle RSS of server:  %12.1f MB (target < 30 MB: %s)\n", mb, (mb < 30 ? "met" : "MISSED") }'
