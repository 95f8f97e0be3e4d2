#!/usr/bin/env bash
# Browser client files: wrk against the real `server` serving its embedded browser client, and
# against nginx serving the same files from disk with the same headers, in the same run on the
# same machine. Two addresses: the page ("/") and the script bundle ("/dist/app.bundle.*.js").
# Prints requests per second, the server's CPU time per request, the ratio to nginx and the load
# average of the machine during the run.
#
#   bash bench/http/webclient.sh        # build dir: $CORVIK_BUILD_DIR or ./build
#
# Target: each address at least 0.5x nginx's requests per second. Confine it to a few cores,
# wrk included, for figures that other work disturbs less:  taskset -c 4-7 bash bench/http/webclient.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${CORVIK_BUILD_DIR:-$ROOT/build}
DURATION=${BENCH_DURATION:-10s}
THREADS=${BENCH_THREADS:-4}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
ROUNDS=${BENCH_ROUNDS:-3}

command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx is not installed (Debian package nginx-light)"; exit 1; }
[ -x "$BUILD_DIR/server" ] || { echo "build $BUILD_DIR/server first"; exit 1; }

FILES=$ROOT/assets/webclient_assets
BUNDLE=$(cd "$FILES" && ls dist/app.bundle.*.js | head -1)

# shellcheck source=bench/lib/server.sh
. bench/lib/server.sh
bench_workdir webclient

# CPU seconds (user + system) used so far by the given processes.
cpu_seconds() {
  local ticks=0 pid
  for pid in "$@"; do
    # Fields 14 and 15 of /proc/<pid>/stat, counted after the parenthesised command name.
    ticks=$((ticks + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }'
}

start_server webclient "$BUILD_DIR/server"

# nginx over the same files on disk, with the server's default headers, one worker per usable core.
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
  sendfile on;
  keepalive_requests 100000000;
  include /etc/nginx/mime.types;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $FILES;
    add_header X-Frame-Options sameorigin;
    add_header X-XSS-Protection "1; mode=block";
    add_header Strict-Transport-Security max-age=31536000;
    add_header X-Content-Type-Options nosniff;
    add_header Content-Security-Policy "$CSP";
    location = / { rewrite ^ /dist/index.html break; }
    location /dist/ { }
  }
}
NGINX
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_port "$NGINX_PORT"
sleep 0.5
NGINX_PIDS=("$NGINX_PID" $(pgrep -P "$NGINX_PID"))

for path in / "/$BUNDLE"; do
  a=$(curl -s "http://127.0.0.1:$SERVER_PORT$path" | md5sum)
  b=$(curl -s "http://127.0.0.1:$NGINX_PORT$path" | md5sum)
  [ "$a" = "$b" ] || { echo "the two servers answer $path differently" >&2; exit 1; }
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# One measured run: prints "<requests/s> <CPU microseconds per request>".
measure() {
  local port=$1 path=$2; shift 2
  local before after out
  before=$(cpu_seconds "$@")
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$port$path")
  after=$(cpu_seconds "$@")
  awk -v b="$before" -v a="$after" '
    /requests in/ { n = $1 }
    /Requests\/sec:/ { r = $2 }
    END { printf "%.0f %.1f\n", r, (a - b) * 1e6 / n }' <<<"$out"
}

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION on $(nproc) cores, median of $ROUNDS rounds"
for path in / "/$BUNDLE"; do
  wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "http://127.0.0.1:$SERVER_PORT$path" >/dev/null
  wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "http://127.0.0.1:$NGINX_PORT$path" >/dev/null
  : >"$WORK/ours.rps"; : >"$WORK/nginx.rps"; : >"$WORK/ours.cpu"; : >"$WORK/nginx.cpu"
  for _ in $(seq "$ROUNDS"); do
    read -r rps cpu < <(measure "$SERVER_PORT" "$path" "$SERVER_PID")
    echo "$rps" >>"$WORK/ours.rps"; echo "$cpu" >>"$WORK/ours.cpu"
    read -r rps cpu < <(measure "$NGINX_PORT" "$path" "${NGINX_PIDS[@]}")
    echo "$rps" >>"$WORK/nginx.rps"; echo "$cpu" >>"$WORK/nginx.cpu"
  done
  OURS=$(median <"$WORK/ours.rps"); THEIRS=$(median <"$WORK/nginx.rps")
  printf 'GET %s\n' "$path"
  printf '  corvik server: %10.0f requests/s  %8.1f us CPU per request\n' "$OURS" "$(median <"$WORK/ours.cpu")"
  printf '  nginx:         %10.0f requests/s  %8.1f us CPU per request\n' "$THEIRS" "$(median <"$WORK/nginx.cpu")"
  awk -v a="$OURS" -v b="$THEIRS" 'BEGIN { r = a / b; printf "  ratio:         %10.2f   (target >= 0.50: %s)\n", r, (r >= 0.5 ? "met" : "MISSED") }'
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
