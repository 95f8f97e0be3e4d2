#!/usr/bin/env bash
# Installs what is needed, starts a local PostgreSQL, Redis and OpenLDAP, builds `server` and runs
# it on a local configuration in .run/server (created on first use, kept afterwards).
#
#   scripts/run.sh            the local run (below)
#   scripts/run.sh --standin  a local tour against stand-ins (CORVIK_STANDIN=1 does the same)
#   scripts/run.sh stop       stops the local PostgreSQL, Redis and slapd that the runs started
#
# The local configuration signs users in through the local LDAP directory (one administrator,
# whose generated password is printed below) and declares an AWS account with placeholder values:
# no cloud is reached from here. Terraform 0.11 is not packaged for Debian, so until
# CORVIK_TERRAFORM names a real binary, the project's stand-in answers `terraform init`.
#
# The local tour runs `server` inside the stand-in stack of the tests (tests/fakes/standin_stack.py):
# EC2, the products' interfaces, Terraform, Packer, ssh and scp are stand-ins on a loopback address
# (CORVIK_STANDIN_ADDRESS, default 127.0.0.90), so images "build" and systems are created, stopped,
# started and destroyed without reaching any cloud. Sign-in is the same local LDAP directory. Its
# database and Redis are fresh for each tour and removed when it ends; its files stay in
# .run/standin until the next tour.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PORT=${CORVIK_PORT:-8080}
RUN=${CORVIK_RUN_DIR:-/tmp/corvik-run}

MODE=local
case "${1:-}" in
  "") ;;
  --standin) MODE=standin ;;
  stop) MODE=stop ;;
  *) echo "usage: $0 [--standin | stop]" >&2; exit 2 ;;
esac
[ "$MODE" != local ] || [ "${CORVIK_STANDIN:-0}" != 1 ] || MODE=standin

if [ "$MODE" = stop ]; then
  # By the process ids the servers recorded, and only while that id is still theirs: a pid file
  # left by a crash may name another process by now.
  stop_recorded() {
    local pid
    pid=$(cat "$1" 2>/dev/null) || return 0
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] && kill "$pid" && echo "$2 stopped"
  }
  stop_recorded "$RUN/ldap/slapd.pid" slapd || true
  stop_recorded "$RUN/redis/redis.pid" redis-server || true
  if [ -f "$RUN/pg/data/postmaster.pid" ]; then
    runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$RUN/pg/data" -m fast -w stop \
      >/dev/null && echo "PostgreSQL stopped"
  fi
  exit 0
fi

# `server` listens on every interface; say so, with this machine's addresses.
listen_banner() {
  local addresses
  addresses=$(hostname -I 2>/dev/null | xargs -n1 2>/dev/null | grep -v ':' | paste -sd ' ' || true)
  [ -n "$addresses" ] || addresses="the addresses of this machine"
  cat <<MSG
  open:     http://localhost:$PORT/
  listens:  port $PORT on every interface (0.0.0.0 and [::]), also $addresses
            other machines can reach it unless a firewall stops them
  sign in:  LDAP user "corvik-admin", password "$CORVIK_LDAP_USER_PASSWORD"
MSG
}

bash scripts/install-deps.sh
# shellcheck disable=SC1091
. scripts/services.sh
# shellcheck disable=SC1091
. scripts/ldap.sh

# The commit, build time, builder and host, shown on the About page.
mapfile -t BUILD_INFO < <(bash scripts/build-info.sh build)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIK_SANITIZE= -DCORVIK_WERROR=OFF \
  "${BUILD_INFO[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target server

if [ "$MODE" = standin ]; then
  ADDRESS=${CORVIK_STANDIN_ADDRESS:-127.0.0.90}
  TOUR=$ROOT/.run/standin
  rm -rf "$TOUR"
  mkdir -p "$TOUR"
  set +e
  CORVIK_AUTH_LDAP_BINDPASSWORD=$CORVIK_LDAP_BIND_PASSWORD \
    /usr/bin/python3 tests/fakes/standin_stack.py --address "$ADDRESS" --dir "$TOUR" \
    --env-out "$TOUR/env.sh" --start-server "$ROOT/build/server" \
    --set CORVIK_CONNECTION_PORT="$PORT" --set CORVIK_BACKEND_BASEURL="http://127.0.0.1:$PORT" \
    --set CORVIK_AUTH_LDAP_HOST=127.0.0.1 --set CORVIK_AUTH_LDAP_PORT="$CORVIK_LDAP_PORT" \
    --set CORVIK_AUTH_LDAP_BASEDN=ou=people,dc=corvik,dc=local \
    --set CORVIK_AUTH_LDAP_BASEDNGROUP=ou=groups,dc=corvik,dc=local \
    --set CORVIK_AUTH_LDAP_BINDDN=cn=admin,dc=corvik,dc=local \
    --set CORVIK_AUTH_LDAP_BINDPASSWORD \
    --set CORVIK_AUTH_LDAP_ADMINSGROUP=corvik-admins --set CORVIK_AUTH_LDAP_USERSGROUP=corvik-users |
    while read -r line; do
      [ "$line" = ready ] || continue
      cat <<MSG

Corvik is running as a local tour: EC2, Terraform, Packer, ssh and the products are stand-ins on
$ADDRESS; nothing reaches a cloud. The tour's database is removed when it ends.
$(listen_banner)
  start:    Administration > Check Updates: empty the URL field, choose the file
            $ROOT/docs/sample-update-plan.vrn, Check, Apply;
            then Administration > Images: Build; then Systems: create one
  output:   $TOUR/server.log
  stop:     Ctrl-C

MSG
    done
  status=${PIPESTATUS[0]}
  set -e
  [ "$status" != 3 ] ||
    echo "a port on $ADDRESS is in use: set CORVIK_STANDIN_ADDRESS to another 127.0.0.N" >&2
  exit "$status"
fi

WORK=$ROOT/.run/server
mkdir -p "$WORK/logs" "$WORK/keys"
chmod 700 "$WORK/keys"
[ -f "$WORK/keys/id_rsa" ] || ssh-keygen -q -t rsa -b 4096 -N '' -C corvik-local -f "$WORK/keys/id_rsa"
# Without a version fixed by the build, `server` reports that of "../VERSION.in" (with
# "-SNAPSHOT"): the checkout's, as in the tour.
cp "$ROOT/VERSION" "$WORK/../VERSION.in"
if [ ! -f "$WORK/config.yaml" ]; then
  umask 077
  cat >"$WORK/config.yaml" <<YAML
logs:
  dir: $WORK/logs
connection:
  port: $PORT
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
ssh:
  publicKey: $WORK/keys/id_rsa.pub
  privateKey: $WORK/keys/id_rsa
auth:
  token:
    secret: $(head -c 32 /dev/urandom | base64 | tr -d '/+=')
  ldap:
    enabled: true
    host: 127.0.0.1
    port: $CORVIK_LDAP_PORT
    baseDN: ou=people,dc=corvik,dc=local
    baseDNGroup: ou=groups,dc=corvik,dc=local
    bindDN: cn=admin,dc=corvik,dc=local
    bindPassword: $CORVIK_LDAP_BIND_PASSWORD
    adminsGroup: corvik-admins
    usersGroup: corvik-users
    implicitGrant: false
terraform:
  path: ${CORVIK_TERRAFORM:-$ROOT/tests/fakes/terraform}
providers:
  aws:
    owner: "000000000000"
    vpcId: vpc-local
    sgId: sg-local
    subnetId: subnet-local
YAML
  umask 022
fi

# What the environment decides on every run, whatever config.yaml was first written with: the
# port, and where the local servers of $CORVIK_RUN_DIR listen with their generated passwords.
export CORVIK_CONNECTION_PORT=$PORT
export CORVIK_DB_CONNECTION_HOST=$CORVIK_TEST_PG_HOST CORVIK_DB_CONNECTION_PORT=$CORVIK_TEST_PG_PORT
export CORVIK_DB_CONNECTION_USER=$CORVIK_TEST_PG_USER
export CORVIK_DB_CONNECTION_PASSWORD=$CORVIK_TEST_PG_PASSWORD
export CORVIK_REDIS_CONNECTION_ADDRESS=$CORVIK_TEST_REDIS_ADDRESS
export CORVIK_AUTH_LDAP_PORT=$CORVIK_LDAP_PORT CORVIK_AUTH_LDAP_BINDPASSWORD=$CORVIK_LDAP_BIND_PASSWORD

# Placeholder credentials of the declared AWS account (nothing is called with them).
export AWS_ACCESS_KEY_ID=${AWS_ACCESS_KEY_ID:-local-placeholder}
export AWS_SECRET_ACCESS_KEY=${AWS_SECRET_ACCESS_KEY:-local-placeholder}
export AWS_REGION=${AWS_REGION:-eu-west-1}

cd "$WORK"
cat <<MSG

Corvik is starting in $WORK
$(listen_banner)
  start:    the catalogue is empty until an update plan is applied: Administration > Check
            Updates, empty the URL field, choose the file $ROOT/docs/sample-update-plan.vrn
            (docs/update-plans.md); building an image needs a cloud, scripts/run.sh --standin
            is a local tour without one
  stop:     Ctrl-C stops the server; scripts/run.sh stop then stops PostgreSQL, Redis and slapd

MSG
exec "$ROOT/build/server"
