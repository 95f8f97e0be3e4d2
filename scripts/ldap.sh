#!/usr/bin/env bash
# Starts a local OpenLDAP server (slapd) for the local run, without systemd or debconf, with its own
# configuration built by slapadd. Idempotent. Users are POSIX accounts, groups list members by
# memberUid, as the LDAP sign-in expects:
#   suffix dc=corvik,dc=local; service account cn=admin,dc=corvik,dc=local
#   user uid=corvik-admin in the group cn=corvik-admins (administrators); its address is in "email",
#   the attribute the sign-in reads (a directory made before that keeps "mail" only: remove
#   $CORVIK_RUN_DIR/ldap to have it made again; the user record keeps what its first sign-in read)
# The passwords are generated on first start and kept (mode 0600) in $CORVIK_RUN_DIR/ldap.
# Source it to get CORVIK_LDAP_PORT, CORVIK_LDAP_BIND_PASSWORD and CORVIK_LDAP_USER_PASSWORD.
set -euo pipefail

RUN=${CORVIK_RUN_DIR:-/tmp/corvik-run}
LDAP_PORT=${CORVIK_LDAP_PORT:-53389}
D=$RUN/ldap
SUFFIX=dc=corvik,dc=local

# shellcheck source=scripts/slapd_config.sh
. "$(dirname "${BASH_SOURCE[0]}")/slapd_config.sh"

ldap_up() { ldapwhoami -x -H "ldap://127.0.0.1:$LDAP_PORT" >/dev/null 2>&1; }

if ! ldap_up; then
  if [ ! -f "$D/slapd.d/cn=config.ldif" ]; then
    rm -rf "$D"
    mkdir -p "$D/slapd.d" "$D/db"
    chmod 700 "$D"
    head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$D/admin-password"
    head -c 12 /dev/urandom | base64 | tr -d '/+=' >"$D/user-password"
    chmod 600 "$D/admin-password" "$D/user-password"
    slapd_config_ldif "$D" "$SUFFIX" "$(cat "$D/admin-password")" \
      "to * by dn.exact=gidNumber=0+uidNumber=0,cn=peercred,cn=external,cn=auth manage by * none" \
      "olcArgsFile: $D/slapd.args
" "olcDbIndex: objectClass eq
olcDbIndex: uid eq
olcDbIndex: memberUid eq
" >"$D/config.ldif"
    cat >"$D/data.ldif" <<LDIF
dn: $SUFFIX
objectClass: dcObject
objectClass: organization
dc: corvik
o: Corvik

dn: ou=people,$SUFFIX
objectClass: organizationalUnit
ou: people

dn: ou=groups,$SUFFIX
objectClass: organizationalUnit
ou: groups

dn: uid=corvik-admin,ou=people,$SUFFIX
objectClass: inetOrgPerson
objectClass: posixAccount
objectClass: extensibleObject
uid: corvik-admin
cn: Corvik Administrator
sn: Administrator
mail: corvik-admin@corvik.local
email: corvik-admin@corvik.local
uidNumber: 10001
gidNumber: 10001
homeDirectory: /home/corvik-admin
userPassword: $(slappasswd -s "$(cat "$D/user-password")")

dn: cn=corvik-admins,ou=groups,$SUFFIX
objectClass: posixGroup
cn: corvik-admins
gidNumber: 10001
memberUid: corvik-admin

dn: cn=corvik-users,ou=groups,$SUFFIX
objectClass: posixGroup
cn: corvik-users
gidNumber: 10002
LDIF
    slapadd -q -n 0 -F "$D/slapd.d" -l "$D/config.ldif"
    slapadd -q -n 1 -F "$D/slapd.d" -l "$D/data.ldif"
  fi
  slapd -F "$D/slapd.d" -h "ldap://127.0.0.1:$LDAP_PORT/"
  for _ in $(seq 100); do
    ldap_up && break
    sleep 0.1
  done
fi

export CORVIK_LDAP_PORT=$LDAP_PORT
CORVIK_LDAP_BIND_PASSWORD=$(cat "$D/admin-password")
CORVIK_LDAP_USER_PASSWORD=$(cat "$D/user-password")
export CORVIK_LDAP_BIND_PASSWORD CORVIK_LDAP_USER_PASSWORD
