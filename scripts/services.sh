#!/usr/bin/env bash
# Starts the local servers that the service and its tests use, without systemd, and writes their
# addresses to $CORVIK_RUN_DIR/env.sh. Idempotent: running servers are left alone.
#   PostgreSQL 15: a throwaway cluster on 127.0.0.1:${CORVIK_PG_PORT:-55432}, password auth
#   Redis 7:       127.0.0.1:${CORVIK_REDIS_PORT:-56379}, persistence off
# Source it (". scripts/services.sh") to get the variables in the current shell.
set -euo pipefail

RUN=${CORVIK_RUN_DIR:-/tmp/corvik-run}
PG_PORT=${CORVIK_PG_PORT:-55432}
REDIS_PORT=${CORVIK_REDIS_PORT:-56379}
PG_BIN=/usr/lib/postgresql/15/bin
mkdir -p "$RUN"
chmod 755 "$RUN"

# --- PostgreSQL: its own cluster, owned by the postgres user (initdb refuses root).
PG_DIR=$RUN/pg
if [ ! -s "$PG_DIR/data/PG_VERSION" ]; then
  rm -rf "$PG_DIR"
  install -d -o postgres -g postgres -m 700 "$PG_DIR"
  head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$PG_DIR/password"
  chown postgres "$PG_DIR/password"
  runuser -u postgres -- "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres -E UTF8 \
    --auth-local=trust --auth-host=scram-sha-256 --pwfile="$PG_DIR/password" >"$PG_DIR/initdb.log"
fi
# A cluster already running keeps its port (the fourth line of its postmaster.pid), whatever port
# this call asks for, and env.sh names that one.
if runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$PG_DIR/data" status >/dev/null 2>&1; then
  PG_PORT=$(sed -n 4p "$PG_DIR/data/postmaster.pid")
else
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/pg.log" -w -t 60 \
    -o "-p $PG_PORT -k $PG_DIR -c listen_addresses=127.0.0.1 -c max_connections=400 -c fsync=off" \
    start >/dev/null
fi

# --- Redis: no persistence. One already running for this directory keeps its port, as above.
mkdir -p "$RUN/redis"
if [ -s "$RUN/redis/port" ] && [ -s "$RUN/redis/redis.pid" ] &&
  kill -0 "$(cat "$RUN/redis/redis.pid")" 2>/dev/null; then
  REDIS_PORT=$(cat "$RUN/redis/port")
fi
if ! redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping >/dev/null 2>&1; then
  echo "$REDIS_PORT" >"$RUN/redis/port"
  redis-server --daemonize yes --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly no \
    --dir "$RUN/redis" --logfile "$RUN/redis/redis.log" --pidfile "$RUN/redis/redis.pid"
  for _ in $(seq 100); do
    redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

cat >"$RUN/env.sh" <<ENV
export CORVIK_RUN_DIR=$RUN
export CORVIK_TEST_PG_HOST=127.0.0.1
export CORVIK_TEST_PG_PORT=$PG_PORT
export CORVIK_TEST_PG_USER=postgres
export CORVIK_TEST_PG_PASSWORD=$(cat "$PG_DIR/password")
export CORVIK_TEST_REDIS_ADDRESS=127.0.0.1:$REDIS_PORT
ENV
# shellcheck disable=SC1091
. "$RUN/env.sh"
