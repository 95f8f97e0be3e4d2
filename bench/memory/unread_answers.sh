#!/usr/bin/env bash
# Resident memory of the real `server` while clients that read nothing hold answers of the browser
# client's script bundle (no sign-in needed): each of BENCH_CLIENTS connections sends twenty
# pipelined requests for it and never reads. Prints the resident size idle, its peak while the
# clients hold on, how many connections the server closed and when, and the size BENCH_SETTLE
# seconds after the clients are gone (closed by the server, or given up by the clients after
# BENCH_GIVE_UP seconds).
#
#   bash bench/memory/unread_answers.sh   # build dir: $CORVIK_BUILD_DIR or ./build, or CORVIK_SERVER_BIN
#   BENCH_CLIENTS=200 BENCH_GIVE_UP=150 BENCH_SETTLE=30 bash bench/memory/unread_answers.sh
#
# Targets: every connection closed by the server within 75 s; the peak under idle + 32 MB; back
# under 64 MB once they are gone.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${CORVIK_BUILD_DIR:-$ROOT/build}
CLIENTS=${BENCH_CLIENTS:-200}
GIVE_UP=${BENCH_GIVE_UP:-150}
SETTLE=${BENCH_SETTLE:-30}

SERVER_BIN=${CORVIK_SERVER_BIN:-}
if [ -z "$SERVER_BIN" ]; then
  cmake --build "$BUILD_DIR" --target server >/dev/null
  SERVER_BIN=$BUILD_DIR/server
fi
BUNDLE=/$(cd assets/webclient_assets && ls dist/app.bundle.*.js | head -1)

# shellcheck source=bench/lib/server.sh
. bench/lib/server.sh
bench_workdir unread

# shellcheck disable=SC2086
start_server unread "$SERVER_BIN" ${BENCH_SERVER_ENV:-}


# The bundle once, so that the idle figure holds the file set's copy of it.
SIZE=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$SERVER_PORT$BUNDLE")
sleep 2
IDLE=$(rss_mb)
echo "server idle: $IDLE MB   (bundle $SIZE bytes; $CLIENTS clients x 20 pipelined requests;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg))"

start_sampler
# Holds the connections without reading, watching for the server to close them (POLLRDHUP also
# reports a close while unread bytes wait); closes what is still open after GIVE_UP seconds.
python3 - "$SERVER_PORT" "$BUNDLE" "$CLIENTS" "$GIVE_UP" >"$WORK/clients.txt" <<'PY'
import select, socket, sys, time
port, path, clients, give_up = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
request = ("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode() * 20
held, poll = {}, select.poll()
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    held[s.fileno()] = s
    poll.register(s, select.POLLRDHUP)
start, closed = time.time(), []
while len(closed) < clients and time.time() - start < give_up:
    for fd, events in poll.poll(200):
        if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
            closed.append(time.time() - start)
            poll.unregister(fd)
for s in held.values():
    s.close()
met = "met" if len(closed) == clients and max(closed) <= 75 else "MISSED"
if closed:
    print("closed by the server: %d of %d, the first after %.1f s, the last after %.1f s"
          " (target: all within 75 s: %s)" % (len(closed), clients, min(closed), max(closed), met))
else:
    print("closed by the server: 0 of %d; the clients gave up after %.0f s (target: all within"
          " 75 s: %s)" % (clients, give_up, met))
PY
PEAK=$(stop_sampler)
cat "$WORK/clients.txt"
sleep "$SETTLE"
AFTER=$(rss_mb)
awk -v i="$IDLE" -v p="$PEAK" -v a="$AFTER" -v s="$SETTLE" 'BEGIN {
  printf "peak %7.1f MB (target < idle + 32 = %.1f MB: %s)   %ss after the clients are gone %6.1f MB (target < 64 MB: %s)\n",
    p, i + 32, (p < i + 32 ? "met" : "MISSED"), s, a, (a < 64 ? "met" : "MISSED") }'
