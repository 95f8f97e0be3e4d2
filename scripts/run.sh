#!/usr/bin/env bash
# Installs what is needed, starts a local PostgreSQL and Redis, builds `server` and runs it on a
# local configuration in .run/server (created on first use).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/install-deps.sh
# shellcheck disable=SC1091
. scripts/services.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target server

WORK=$ROOT/.run/server
mkdir -p "$WORK/logs"
if [ ! -f "$WORK/config.yaml" ]; then
  cat >"$WORK/config.yaml" <<YAML
logs:
  dir: $WORK/logs
connection:
  port: 8080
db:
  connection:
    drivername: postgres
    host: $CORVIK_TEST_PG_HOST
    port: $CORVIK_TEST_PG_PORT
    user: $CORVIK_TEST_PG_USER
    password: $CORVIK_TEST_PG_PASSWORD
    dbname: corvik
    sslmode: disable
redis:
  connection:
    protocol: tcp
    address: $CORVIK_TEST_REDIS_ADDRESS
YAML
fi
cd "$WORK"
echo "Starting server in $WORK; it listens on http://localhost:8080"
exec "$ROOT/build/server"
