# shellcheck shell=bash
# What the shell benchmarks share: a scratch directory removed on exit (with every process listed
# in PIDS and the benchmark's database), free loopback ports, and the real `server` on the local
# PostgreSQL and Redis (scripts/services.sh) with a throwaway database, the Terraform stand-in and
# placeholder keys. Source it from the repository root with ROOT set.

# bench_workdir <name>: WORK, PIDS and the clean-up on exit.
bench_workdir() {
  WORK=$(mktemp -d "/tmp/corvik-bench-$1.XXXXXX")
  PIDS=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  declare -F drop_db >/dev/null && drop_db
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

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

# start_server <name> <server binary> [VAR=value...]: runs it in $WORK/server/work on a database
# of its own; sets SERVER_PORT, SERVER_PID and BENCH_DB, and drop_db for the clean-up.
start_server() {
  local name=$1 bin=$2
  shift 2
  # shellcheck disable=SC1091
  . scripts/services.sh >/dev/null
  BENCH_DB=corvik_bench_${name}_$$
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
  (cd "$WORK/server/work" && exec env -u CORVIK_TEST_PG_PASSWORD AWS_ACCESS_KEY_ID=AKIABENCHFAKEKEY0000 \
    AWS_SECRET_ACCESS_KEY=bench-fake-secret-key AWS_REGION=eu-west-1 \
    CORVIK_CONNECTION_PORT="$SERVER_PORT" "$@" "$bin" >"$WORK/server.log" 2>&1) &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_port "$SERVER_PORT" || { tail -5 "$WORK/server.log"; return 1; }
}

# The server's resident memory now, in MB; and a sampler of it every 50 ms until stopped, which
# prints the largest sample, the peak.
rss_mb() { awk '/VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$SERVER_PID/status"; }
start_sampler() {
  : >"$WORK/samples"
  (while :; do awk '/VmRSS:/ { print $2 }' "/proc/$SERVER_PID/status" >>"$WORK/samples"; sleep 0.05; done) &
  SAMPLER=$!
}
stop_sampler() {
  kill "$SAMPLER"; wait "$SAMPLER" 2>/dev/null || true
  sort -n "$WORK/samples" | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'
}
