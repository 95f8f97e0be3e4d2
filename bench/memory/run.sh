#!/usr/bin/env bash
# Resident memory of the real `server` around large request bodies: idle, the peak during each
# load, and 30 s after it.
#
#   load 1: 40 sequential requests with a 31 MiB body
#   load 2: 16 concurrent requests with a 31 MiB body each
#   load 3: 64 connections calling the administrators' system list over 10,000 systems of 100
#           users for 60 s (wrk)
#
# The bodies go to an RPC route, which reads each whole before its handler runs.
#
#   bash bench/memory/run.sh     # build dir: $CORVIK_BUILD_DIR or ./build, or CORVIK_SERVER_BIN
#   BENCH_SERVER_ENV="LD_PRELOAD=..." bash bench/memory/run.sh   # to compare allocator settings
#   BENCH_LOADS="3" bash bench/memory/run.sh   # only the loads named (default "1 2 3")
#
# Targets: back under 64 MB 30 s after each load; the peak under twice the bodies a load has under
# way at once (62 MiB for load 1, 992 MiB for load 2; load 3 sends no body and has no peak target).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${CORVIK_BUILD_DIR:-$ROOT/build}
SETTLE=${BENCH_SETTLE:-30}
LOADS=" ${BENCH_LOADS:-1 2 3} "
BODY_MIB=31

SERVER_BIN=${CORVIK_SERVER_BIN:-}
if [ -z "$SERVER_BIN" ]; then
  cmake --build "$BUILD_DIR" --target server >/dev/null
  SERVER_BIN=$BUILD_DIR/server
fi

# shellcheck source=bench/lib/server.sh
. bench/lib/server.sh
bench_workdir memory

# shellcheck disable=SC2086
start_server memory "$SERVER_BIN" ${BENCH_SERVER_ENV:-}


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

if [[ $LOADS == *" 1 "* ]]; then
  start_sampler
  for _ in $(seq 40); do post >>"$WORK/codes"; done
  PEAK=$(stop_sampler)
  sleep "$SETTLE"
  report "40 sequential ${BODY_MIB} MiB bodies" "$PEAK" "$(rss_mb)" $((2 * BODY_MIB * 1048576 / 1000000))
fi

if [[ $LOADS == *" 2 "* ]]; then
  start_sampler
  CLIENTS=()
  for _ in $(seq 16); do post >>"$WORK/codes" & CLIENTS+=("$!"); done
  wait "${CLIENTS[@]}"
  PEAK=$(stop_sampler)
  sleep "$SETTLE"
  report "16 concurrent ${BODY_MIB} MiB bodies" "$PEAK" "$(rss_mb)" $((2 * 16 * BODY_MIB * 1048576 / 1000000))
fi

[ -s "$WORK/codes" ] && echo "answers: $(sort "$WORK/codes" | uniq -c | tr '\n' ' ')"
[[ $LOADS == *" 3 "* ]] || exit 0

# Load 3: the rows of bench/seeded_systems.h, the first user an administrator, and a session token
# signed with the configuration's secret.
psql_bench() {
  PGPASSWORD=$CORVIK_TEST_PG_PASSWORD psql -q -v ON_ERROR_STOP=1 -h "$CORVIK_TEST_PG_HOST" \
    -p "$CORVIK_TEST_PG_PORT" -U "$CORVIK_TEST_PG_USER" -d "$BENCH_DB" "$@"
}
psql_bench >/dev/null <<'SQL'
INSERT INTO users(name, email, registration_source, role)
SELECT CASE WHEN k = 0 THEN 'bench' ELSE 'bench-' || k END, 'b' || k || '@x', 'ldap',
  CASE WHEN k = 0 THEN 1000 ELSE 100 END
FROM generate_series(0, 99) AS k;
INSERT INTO instance_types(cloud_identifier, text, price_per_hour, compute_units,
  update_version, entity_id, cloud) VALUES ('m5.large', 'Large', 1.5, 4, 1, 'it', 'aws');
INSERT INTO images(cloud_identifier, text, version, build_number, product, update_version,
  entity_id, cloud, status) VALUES ('ami-1', 'Zul 1.9', '1.9', '7', 'zul', 1, 'img', 'aws', 299);
INSERT INTO tags(label, input_type, required) VALUES ('team', 'text', false);
INSERT INTO systems(owner, instance_type, image, name, status, private_ip, public_ip,
  cloud_id, object_version, ssh_auth_method, created_at)
SELECT (SELECT id FROM users ORDER BY email OFFSET n % 100 LIMIT 1),
  (SELECT id FROM instance_types), (SELECT id FROM images),
  'system-' || n, CASE WHEN n % 2 = 0 THEN 299 ELSE 399 END, '10.0.' || (n / 250) || '.' ||
  (n % 250), '34.0.0.1', 'i-' || n, 2, 'custom-ssh-keys', now_utc() - n * interval '1 second'
FROM generate_series(1, 10000) AS n;
INSERT INTO sessions(system, status, cost, instance_type, price_per_hour,
  instance_type_cloud_identifier, compute_units, gpu)
SELECT id, 200, 1.25, instance_type, 1.5, 'm5.large', 4, false FROM systems;
INSERT INTO tag_data(tag, system, value) SELECT (SELECT id FROM tags), id, 'blue' FROM systems;
ANALYZE;
SQL
ADMIN_ID=$(psql_bench -At -c "SELECT id FROM users WHERE name = 'bench'")
TOKEN=$(python3 - "$ADMIN_ID" <<'PY'
import base64, hashlib, hmac, json, sys, time
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=")
now = int(time.time())
head = b64(b'{"alg":"HS256","typ":"JWT"}') + b"." + b64(json.dumps(
    {"userId": sys.argv[1], "exp": now + 3600, "iat": now}, separators=(",", ":")).encode())
print((head + b"." + b64(hmac.new(b"bench-token-secret", head, hashlib.sha256).digest())).decode())
PY
)
cat >"$WORK/list_all.lua" <<LUA
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Corvik-Token"] = "$TOKEN"
LUA
LIST_ALL="http://127.0.0.1:$SERVER_PORT/twirp/api.brisel.corvik.internal.SystemService/ListAll"
CHECK=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  -H "X-Corvik-Token: $TOKEN" -d '{}' "$LIST_ALL")
[ "$CHECK" = 200 ] || { echo "administrators' list answered $CHECK"; tail -5 "$WORK/server.log"; exit 1; }
start_sampler
wrk -t4 -c64 -d60s --timeout 30s -s "$WORK/list_all.lua" "$LIST_ALL" >"$WORK/wrk.txt"
PEAK=$(stop_sampler)
sleep "$SETTLE"
awk -v p="$PEAK" -v a="$(rss_mb)" -v s="$SETTLE" 'BEGIN {
  printf "%-34s peak %7.1f MB                          %ss after %6.1f MB (target < 64 MB: %s)\n",
    "64 connections, admin list 60 s", p, s, a, (a < 64 ? "met" : "MISSED") }'
grep -E 'Requests/sec|Non-2xx' "$WORK/wrk.txt" || true
