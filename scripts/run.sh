#!/usr/bin/env bash
# Installs what is needed, starts a local PostgreSQL, Redis and OpenLDAP, builds `server` and runs
# it on a local configuration in .run/server (created on first use, kept afterwards).
#
# The local configuration signs users in through the local LDAP directory (one administrator,
# whose generated password is printed below) and declares an AWS account with placeholder values:
# no cloud is reached from here. Terraform 0.11 is not packaged for Debian, so until
# CORVIK_TERRAFORM names a real binary, the project's stand-in answers `terraform init`.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PORT=${CORVIK_PORT:-8080}

bash scripts/install-deps.sh
# shellcheck disable=SC1091
. scripts/services.sh
# shellcheck disable=SC1091
. scripts/ldap.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target server

WORK=$ROOT/.run/server
mkdir -p "$WORK/logs" "$WORK/keys"
chmod 700 "$WORK/keys"
[ -f "$WORK/keys/id_rsa" ] || ssh-keygen -q -t rsa -b 4096 -N '' -C corvik-local -f "$WORK/keys/id_rsa"
[ -f "$WORK/../VERSION.in" ] || echo "0.1.0" >"$WORK/../VERSION.in"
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

# Placeholder credentials of the declared AWS account (nothing is called with them).
export AWS_ACCESS_KEY_ID=${AWS_ACCESS_KEY_ID:-local-placeholder}
export AWS_SECRET_ACCESS_KEY=${AWS_SECRET_ACCESS_KEY:-local-placeholder}
export AWS_REGION=${AWS_REGION:-eu-west-1}

cd "$WORK"
cat <<MSG

Corvik is starting in $WORK
  open:     http://localhost:$PORT/
  sign in:  LDAP user "corvik-admin", password "$CORVIK_LDAP_USER_PASSWORD"
  stop:     Ctrl-C

MSG
exec "$ROOT/build/server"
