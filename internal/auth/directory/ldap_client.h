#pragma once
// What the LDAP and the Active Directory sign-ins share of the OpenLDAP client: owned handles, a
// connection with the time-outs and the transport security, subtree searches and the values of
// an entry. Failures come back as the client's result code; each sign-in words its own errors.

#include <ldap.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace corvik::auth {

struct LdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapHandle = std::unique_ptr<LDAP, LdapCloser>;

struct LdapMessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using LdapMessage = std::unique_ptr<LDAPMessage, LdapMessageFree>;

enum class LdapTransport { kPlain, kTls, kStartTls };

struct LdapTarget {
  std::string host;
  int port = 389;
  LdapTransport transport = LdapTransport::kPlain;
  std::string caFile;  // trusted roots instead of the system's
  std::chrono::seconds timeout{10};

  std::string uri() const;
};

// LDAP version 3, no referrals, the time-out on connecting and on every request; with TLS the
// certificate is required and checked, and StartTLS upgrades before the caller's first bind.
// LDAP_SUCCESS, or the code of the call that failed: `startTlsFailed` tells whether that was the
// upgrade.
int ldapConnect(const LdapTarget& target, LdapHandle& out, bool& startTlsFailed);

// A subtree search for `attrs` under `base`; LDAP_SUCCESS or the failure's code.
int ldapSearch(LDAP* ld, const std::string& base, const std::string& filter,
               const std::vector<std::string>& attrs, LdapMessage& out);

// Every value of the attribute, as raw bytes.
std::vector<std::string> ldapValues(LDAP* ld, LDAPMessage* entry, const char* attr);

// The entry's distinguished name; empty when the client cannot give it.
std::string ldapEntryDN(LDAP* ld, LDAPMessage* entry);

}  // namespace corvik::auth
