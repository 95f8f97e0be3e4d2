#!/usr/bin/env bash
# Resident memory of the real `server` around large request bodies: idle, the peak during each
# load, and 30 s after it.
#
#   load 1: 40 sequential requests with a 31 MiB body
#   load 2: 16 concurrent requests with a 31 MiB body each
#
# The bodies go to an RPC route, which reads each whole before its handler runs.
#
#   bash bench/memory/run.sh     # build dir: $CORVIK_BUILD_DIR or ./build, or CORVIK_SERVER_BIN
#   BENCH_SERVER_ENV="LD_PRELOAD=..." bash bench/memory/run.sh   # to compare allocator settings
#
# Targets: back under 64 MB 30 s after each load; the peak under twice the bodies a load has under
# way at once (62 MiB for load 1, 992 MiB for load 2).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${CORVIK_BUILD_DIR:-$ROOT/build}
SETTLE=${BENCH_SETTLE:-30}
BODY_MIB=31

SERVER_BIN=${CORVIK_SERVER_BIN:-}
if [ -z "$SERVER_BIN" ]; then
  cmake --build "$BUILD_DIR" --target server >/dev/null
  SERVER_BIN=$BUILD_DIR/server
fi

WORK=$(mktemp -d /tmp/corvik-bench-memory.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  declare -F drop_db >/dev/null && drop_db
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 400); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# shellcheck disable=SC1091
. scripts/services.sh >/dev/null
BENCH_DB=corvik_bench_memory_$$
drop_db() {
  PGPASSWORD=$CORVIK_TEST_PG_PASSWORD psql -q -h "$CORVIK_TEST_PG_HOST" -p "$CORVIK_TEST_PG_PORT" \
    -U "$CORVIK_TEST_PG_USER" -d postgres -c "DROP DATABASE IF EXISTS $BENCH_DB WITH (FORCE)" \
    >/dev/null 2>&1 || true
}
mkdir -p "$WORK/server/work" "$WORK/server/logs"
echo "0.0.0" >"$WORK/server/VERSION.in"
echo private >"$WORK/server/work/id_rsa"
echo public >"$WORK/server/work/id_rsa.pub"
cat >"$WORK/server/work/config.yaml" <<YAML
logs: {dir: "$WORK/server/logs"}
redis: {connection: {protocol: tcp, address: "$CORVIK_TEST_REDIS_ADDRESS"}}
db:
  connection: {drivername: postgres, host: "$CORVIK_TEST_PG_HOST", port: $CORVIK_TEST_PG_PORT,
               user: "$CORVIK_TEST_PG_USER", password: "$CORVIK_TEST_PG_PASSWORD",
               dbname: $BENCH_DB, sslmode: disable}
terraform: {path: "$ROOT/tests/fakes/terraform"}
ssh: {publicKey: id_rsa.pub, privateKey: id_rsa}
auth:
  token: {secret: bench-token-secret}
  ldap: {enabled: true, host: 127.0.0.1, port: 389, baseDN: "dc=x", baseDNGroup: "dc=x", bindDN: "cn=a,dc=x",
         bindPassword: pw, implicitGrant: false, adminsGroup: admins, usersGroup: users}
providers:
  aws: {enabled: true, owner: o, vpcId: v, sgId: s, subnetId: n, publicIpEnabled: false, packerInstanceType: t3.micro}
mailing: {enabled: false}
YAML
SERVER_PORT=$(free_port)
# shellcheck disable=SC2086
(cd "$WORK/server/work" && exec env -u CORVIK_TEST_PG_PASSWORD AWS_ACCESS_KEY_ID=AKIABENCHFAKEKEY0000 \
  AWS_SECRET_ACCESS_KEY=bench-fake-secret-key AWS_REGION=eu-west-1 CORVIK_CONNECTION_PORT=$SERVER_PORT \
  ${BENCH_SERVER_ENV:-} "$SERVER_BIN" >"$WORK/server.log" 2>&1) &
SERVER_PID=$!
PIDS+=("$SERVER_PID")
wait_port "$SERVER_PORT" || { tail -5 "$WORK/server.log"; exit 1; }

rss_mb() { awk '/VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$SERVER_PID/status"; }
# Samples the resident memory every 50 ms into a file until stopped; the largest sample is the peak.
start_sampler() {
  : >"$WORK/samples"
  (while :; do awk '/VmRSS:/ { print $2 }' "/proc/$SERVER_PID/status" >>"$WORK/samples"; sleep 0.05; done) &
  SAMPLER=$!
}
stop_sampler() {
  kill "$SAMPLER"; wait "$SAMPLER" 2>/dev/null || true
  sort -n "$WORK/samples" | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'
}

head -c $((BODY_MIB * 1024 * 1024)) /dev/zero | tr '\0' ' ' >"$WORK/body.json"
URL="http://127.0.0.1:$SERVER_PORT/twirp/ai.brisel.corvik.v2.SystemService/List"
post() {
  curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' \
    --data-binary @"$WORK/body.json" "$URL"
}

curl -s -o /dev/null "http://127.0.0.1:$SERVER_PORT/"
sleep 2
IDLE=$(rss_mb)
echo "server idle: $IDLE MB   (${BENCH_SERVER_ENV:-no extra environment}; load average $(cut -d' ' -f1-3 /proc/loadavg))"

report() {  # name, peak, after, peak target
  awk -v n="$1" -v p="$2" -v a="$3" -v t="$4" -v s="$SETTLE" 'BEGIN {
    printf "%-34s peak %7.1f MB (target < %4d MB: %s)   %ss after %6.1f MB (target < 64 MB: %s)\n",
      n, p, t, (p < t ? "met" : "MISSED"), s, a, (a < 64 ? "met" : "MISSED") }'
}

start_sampler
for _ in $(seq 40); do post >>"$WORK/codes"; done
PEAK=$(stop_sampler)
sleep "$SETTLE"
report "40 sequential ${BODY_MIB} MiB bodies" "$PEAK" "$(rss_mb)" $((2 * BODY_MIB * 1048576 / 1000000))

start_sampler
CLIENTS=()
for _ in $(seq 16); do post >>"$WORK/codes" & CLIENTS+=("$!"); done
wait "${CLIENTS[@]}"
PEAK=$(stop_sampler)
sleep "$SETTLE"
report "16 concurrent ${BODY_MIB} MiB bodies" "$PEAK" "$(rss_mb)" $((2 * 16 * BODY_MIB * 1048576 / 1000000))

echo "answers: $(sort "$WORK/codes" | uniq -c | tr '\n' ' ')"
