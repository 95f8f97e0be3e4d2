#!/usr/bin/env bash
# A throwaway slapd for the directory sign-in tests: prepares DIR, then becomes slapd (same process)
# and runs in the foreground until it is signalled.
#   slapd_fixture.sh DIR PORT TLS_PORT
# The test starts it as its own child, waits until PORT accepts connections (or the child ended)
# and stops it with a signal to that child, which it has not reaped: a process id written to a
# file could by then belong to another process.
# Suffix dc=corvik,dc=test; service account cn=admin,dc=corvik,dc=test with password "service-pw";
# every person's password is "<uid>-pw". A CA and a certificate for the address 127.0.0.1 are made in DIR
# (ca.pem, server.pem); ldap:// listens on PORT (StartTLS offered), ldaps:// on TLS_PORT. The
# operations log (BIND, SRCH lines) goes to DIR/slapd.log; the preparation's errors to standard error.
set -euo pipefail
D=$1
PORT=$2
TLS_PORT=$3
SUFFIX=dc=corvik,dc=test
mkdir -p "$D/slapd.d" "$D/db"
# shellcheck source=scripts/slapd_config.sh
. "$(dirname "$0")/../../scripts/slapd_config.sh"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Corvik Test CA" \
  -keyout "$D/ca-key.pem" -out "$D/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$D/server-key.pem" \
  -out "$D/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$D/san.ext"
openssl x509 -req -in "$D/server.csr" -CA "$D/ca.pem" -CAkey "$D/ca-key.pem" -CAcreateserial \
  -days 2 -extfile "$D/san.ext" -out "$D/server.pem" 2>/dev/null
chmod 644 "$D/server-key.pem"

slapd_config_ldif "$D" "$SUFFIX" service-pw "to * by * none" "olcTLSCACertificateFile: $D/ca.pem
olcTLSCertificateFile: $D/server.pem
olcTLSCertificateKeyFile: $D/server-key.pem
" >"$D/config.ldif"

person() {  # uid cn uidNumber [email]
  cat <<LDIF
dn: uid=$1,ou=people,$SUFFIX
objectClass: inetOrgPerson
objectClass: posixAccount
objectClass: extensibleObject
uid: $1
cn: $2
sn: $2
uidNumber: $3
gidNumber: $3
homeDirectory: /home/$3
userPassword: $(slappasswd -s "$1-pw")
${4:+email: $4}

LDIF
}
{
  printf 'dn: %s\nobjectClass: dcObject\nobjectClass: organization\ndc: corvik\no: Corvik\n\n' "$SUFFIX"
  printf 'dn: ou=people,%s\nobjectClass: organizationalUnit\nou: people\n\n' "$SUFFIX"
  printf 'dn: ou=others,%s\nobjectClass: organizationalUnit\nou: others\n\n' "$SUFFIX"
  printf 'dn: ou=groups,%s\nobjectClass: organizationalUnit\nou: groups\n\n' "$SUFFIX"
  person alice "Alice Admin" 10001 alice@corvik.test
  person bob "Bob User" 10002
  person carol "Carol Nobody" 10003
  person 'st*r' "Star Name" 10004
  person dup "Dup One" 10005
  printf 'dn: uid=dup,ou=others,%s\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: dup\ncn: Dup Two\nsn: Two\nuidNumber: 10006\ngidNumber: 10006\nhomeDirectory: /home/dup\nuserPassword: %s\n\n' "$SUFFIX" "$(slappasswd -s dup-pw)"
  printf 'dn: cn=corvik-admins,ou=groups,%s\nobjectClass: posixGroup\ncn: corvik-admins\ngidNumber: 20001\nmemberUid: alice\n\n' "$SUFFIX"
  printf 'dn: cn=corvik-users,ou=groups,%s\nobjectClass: posixGroup\ncn: corvik-users\ngidNumber: 20002\nmemberUid: alice\nmemberUid: bob\nmemberUid: st*r\n\n' "$SUFFIX"
} >"$D/data.ldif"

slapadd -q -n 0 -F "$D/slapd.d" -l "$D/config.ldif"
slapadd -q -n 1 -F "$D/slapd.d" -l "$D/data.ldif"
# -d keeps slapd in the foreground and writes the operations log to its standard error.
exec slapd -F "$D/slapd.d" -h "ldap://127.0.0.1:$PORT/ ldaps://127.0.0.1:$TLS_PORT/" -d 256 \
  </dev/null >/dev/null 2>"$D/slapd.log"
