/*
 * Thin wrappers over the OpenLDAP client for the directory sign-ins. ldapConnect builds a handle
 * for an LdapTarget; callers then bind, run ldapSearch and read entries with ldapValues and
 * ldapEntryDN. Each function returns the client's result code rather than an error, and handles
 * and messages free themselves through the unique_ptr deleters.
 */
#include "internal/auth/directory/ldap_client.h"

namespace corvik::auth {

std::string LdapTarget::uri() const {
  return std::string(transport == LdapTransport::kTls ? "ldaps" : "ldap") + "://" + host + ":" +
         std::to_string(port);
}

int ldapConnect(const LdapTarget& t, LdapHandle& out, bool& startTlsFailed) {
  startTlsFailed = false;
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, t.uri().c_str());
  if (rc != LDAP_SUCCESS) return rc;
  // Owned from here so any early return, such as a failed StartTLS, unbinds and frees the handle;
  // `out` is assigned only on success.
  LdapHandle ld(raw);
  int version = LDAP_VERSION3;
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval tv{.tv_sec = static_cast<time_t>(t.timeout.count()), .tv_usec = 0};
  ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(raw, LDAP_OPT_TIMEOUT, &tv);
  if (t.transport != LdapTransport::kPlain) {
    int demand = LDAP_OPT_X_TLS_HARD;
    ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (!t.caFile.empty()) ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, t.caFile.c_str());
    int newCtx = 0;
    // Creates a fresh TLS context so that the certificate options set just above apply to this
    // handle.
    ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &newCtx);
  }
  if (t.transport == LdapTransport::kStartTls) {
    rc = ldap_start_tls_s(raw, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      startTlsFailed = true;
      return rc;
    }
  }
  out = std::move(ld);
  return LDAP_SUCCESS;
}

int ldapSearch(LDAP* ld, const std::string& base, const std::string& filter,
               const std::vector<std::string>& attrs, LdapMessage& out) {
  std::vector<const char*> names;
  for (const auto& a : attrs) names.push_back(a.c_str());
  names.push_back(nullptr);
  LDAPMessage* res = nullptr;
  int rc =
      ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                        const_cast<char**>(names.data()), 0, nullptr, nullptr, nullptr, 0, &res);
  out.reset(res);
  return rc;
}

std::vector<std::string> ldapValues(LDAP* ld, LDAPMessage* entry, const char* attr) {
  std::vector<std::string> out;
  berval** vals = ldap_get_values_len(ld, entry, attr);
  if (!vals) return out;
  // Each value keeps its length, so binary values such as a GUID with zero bytes come through
  // whole.
  for (berval** v = vals; *v; ++v) out.emplace_back((*v)->bv_val, (*v)->bv_len);
  ldap_value_free_len(vals);
  return out;
}

std::string ldapEntryDN(LDAP* ld, LDAPMessage* entry) {
  char* dn = ldap_get_dn(ld, entry);
  std::string out = dn ? dn : "";
  ldap_memfree(dn);
  return out;
}

}  // namespace corvik::auth
