# The slapd configuration (cn=config as LDIF) that the local run and the directory tests share:
# the back_mdb module, the core, cosine, nis and inetOrgPerson schemas, one mdb database whose
# password attribute only serves binds. Sourced; prints the LDIF on standard output.
#   slapd_config_ldif DIR SUFFIX ROOT_PASSWORD CONFIG_ACCESS [GLOBAL_LINES] [DATABASE_LINES]
# DIR holds the pid file and the database; the extra lines go into the global entry (TLS files,
# args file) and the database entry (indexes).
slapd_config_ldif() {
  local dir=$1 suffix=$2 rootpw=$3 access=$4 global=${5:-} database=${6:-}
  cat <<LDIF
dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: $dir/slapd.pid
${global}
dn: cn=module{0},cn=config
objectClass: olcModuleList
cn: module{0}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif
include: file:///etc/ldap/schema/cosine.ldif
include: file:///etc/ldap/schema/nis.ldif
include: file:///etc/ldap/schema/inetorgperson.ldif

dn: olcDatabase={-1}frontend,cn=config
objectClass: olcDatabaseConfig
objectClass: olcFrontendConfig
olcDatabase: {-1}frontend

dn: olcDatabase={0}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {0}config
olcAccess: $access

dn: olcDatabase={1}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {1}mdb
olcDbDirectory: $dir/db
olcDbMaxSize: 104857600
olcSuffix: $suffix
olcRootDN: cn=admin,$suffix
olcRootPW: $(slappasswd -s "$rootpw")
${database}olcAccess: to attrs=userPassword by self write by anonymous auth by * none
olcAccess: to * by * read
LDIF
}
