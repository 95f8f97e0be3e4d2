/*
 * Implements the POSIX-account sign-in. ldapAuthenticate connects, binds as the service account
 * when one is configured, finds the single entry whose uid matches, then binds as that entry with
 * the user's password. ldapAuthorize opens its own connection to list groups by memberUid, and
 * ldapRole maps those group names to a role. Client result codes become Errors through ldapError,
 * and the type strings let callers tell wrong credentials and refused authorisation apart from
 * other failures.
 */
#include "internal/auth/directory/ldap_directory.h"

#include <ldap.h>

#include <cstdio>
#include <memory>

#include "internal/auth/directory/ldap_client.h"
#include "internal/corvik_logs/log.h"

namespace corvik::auth {
namespace {

constexpr const char* kWrongCredentialsType = "WrongCredentialsError";
constexpr const char* kAuthorizationType = "LDAPAuthorizationError";

// An invalid-credentials code maps to kUnauthenticated and every other code to kUnavailable; the
// text adds the client's message for the code.
Error ldapError(const std::string& what, int rc) {
  return Error(what + ": " + ldap_err2string(rc), rc == LDAP_INVALID_CREDENTIALS
                                                      ? ErrorCode::kUnauthenticated
                                                      : ErrorCode::kUnavailable);
}

// A connection with the time-outs and the transport security of the options; for "start_tls" the
// upgrade happens here, before the caller's first bind.
Result<LdapHandle> connect(const LdapOptions& o) {
  // Starts as plain and is upgraded below from the security string; any value other than the three
  // known ones fails before connecting.
  LdapTarget target{o.host, o.port, LdapTransport::kPlain, o.caFile, o.timeout};
  if (o.security == "tls") {
    target.transport = LdapTransport::kTls;
  } else if (o.security == "start_tls") {
    target.transport = LdapTransport::kStartTls;
  } else if (o.security != "none") {
    return fail("unknown security type " + o.security);
  }
  LdapHandle ld;
  bool atStartTls = false;
  if (int rc = ldapConnect(target, ld, atStartTls); rc != LDAP_SUCCESS) {
    // A failed upgrade is worded as StartTLS; any other failure is prefixed with its numeric
    // result code.
    return ldapError(atStartTls ? "StartTLS" : "LDAP Result Code " + std::to_string(rc), rc);
  }
  return ld;
}

Status simpleBind(LDAP* ld, const std::string& dn, const std::string& password) {
  berval cred{.bv_len = password.size(), .bv_val = const_cast<char*>(password.data())};
  int rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return ldapError("bind", rc);
  return {};
}

Result<LdapMessage> search(LDAP* ld, const std::string& base, const std::string& filter,
                           const std::vector<std::string>& attrs) {
  LdapMessage res;
  if (int rc = ldapSearch(ld, base, filter, attrs, res); rc != LDAP_SUCCESS) {
    return ldapError("search", rc);
  }
  return res;
}

std::string firstValue(LDAP* ld, LDAPMessage* entry, const char* attr) {
  auto values = ldapValues(ld, entry, attr);
  // Only the first of several values is kept, and a missing attribute gives an empty string.
  return values.empty() ? "" : values.front();
}

Result<LDAPUserObject> authenticate(const LdapOptions& o, const std::string& user,
                                    const std::string& password) {
  auto ld = connect(o);
  if (!ld.ok()) return ld.error();
  // The service account is used only when both its DN and its password are set; otherwise the
  // search runs on the connection as opened.
  const bool serviceBind = !o.bindDN.empty() && !o.bindPassword.empty();
  if (serviceBind) {
    Status st = simpleBind(ld->get(), o.bindDN, o.bindPassword);
    if (!st.ok()) return st.error();
  }
  auto res = search(ld->get(), o.baseDN, "(uid=" + escapeFilterValue(user) + ")",
                    {"cn", "uid", "uidNumber", "email"});
  if (!res.ok()) return res.error();
  // Exactly one entry must match. Zero or several fail, and ldapAuthenticate turns either case
  // into the wrong-credentials failure.
  int count = ldap_count_entries(ld->get(), res->get());
  if (count != 1) {
    return fail(count == 0 ? "User does not exist" : "Too many entries returned");
  }
  LDAPMessage* entry = ldap_first_entry(ld->get(), res->get());
  LDAPUserObject u{firstValue(ld->get(), entry, "cn"), firstValue(ld->get(), entry, "uid"),
                   firstValue(ld->get(), entry, "uidNumber"),
                   firstValue(ld->get(), entry, "email")};
  // This bind as the found entry's DN is the password check. An empty password never reaches it,
  // because ldapAuthenticate rejects one first.
  Status st = simpleBind(ld->get(), ldapEntryDN(ld->get(), entry), password);
  if (!st.ok()) return st.error();
  // Rebinds as the service account; a failure here fails the sign-in even though the password was
  // accepted.
  if (serviceBind) {
    st = simpleBind(ld->get(), o.bindDN, o.bindPassword);
    if (!st.ok()) return st.error();
  }
  return u;
}

}  // namespace

Error wrongCredentialsError(std::string text) {
  return Error::base(kWrongCredentialsType, text, Error(text, ErrorCode::kUnauthenticated));
}

bool isWrongCredentials(const Error& e) {
  return e.type() == kWrongCredentialsType;
}
bool isAuthorizationError(const Error& e) {
  return e.type() == kAuthorizationType;
}

// Example: the user name a*(b) becomes a\2a\28b\29, so it cannot widen or close the (uid=...)
// filter it is placed in.
std::string escapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '*': out += "\\2a"; break;
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '\\': out += "\\5c"; break;
      case '\0': out += "\\00"; break;
      default: out += c;
    }
  }
  return out;
}

Result<LDAPUserObject> ldapAuthenticate(const LdapOptions& opts, const std::string& user,
                                        const std::string& password) {
  // An empty password would be an unauthenticated bind, which many directories accept.
  if (password.empty()) return wrongCredentialsError();
  auto u = authenticate(opts, user, password);
  if (!u.ok()) {
    log::error().err(u.error()).msgf("Error authenticating user {}: {}", user, u.error().text());
    // The cause appears only in the log. The caller always gets the same failure, whether the user
    // was missing, the server unreachable or the password wrong.
    return wrongCredentialsError();
  }
  return u;
}

Result<std::vector<std::string>> ldapAuthorize(const LdapOptions& opts, const std::string& user) {
  // Wrapped in a lambda so that any failure, from connecting or from searching, is logged once
  // below with the user name; the result is returned unchanged.
  auto run = [&]() -> Result<std::vector<std::string>> {
    auto ld = connect(opts);
    if (!ld.ok()) return ld.error();
    // Searches under baseDNGroup rather than baseDN and binds no account, so the group entries
    // must be readable on the connection as opened.
    auto res =
        search(ld->get(), opts.baseDNGroup, "(memberUid=" + escapeFilterValue(user) + ")", {"cn"});
    if (!res.ok()) return res.error();
    std::vector<std::string> groups;
    for (LDAPMessage* e = ldap_first_entry(ld->get(), res->get()); e;
         e = ldap_next_entry(ld->get(), e)) {
      groups.push_back(firstValue(ld->get(), e, "cn"));
    }
    return groups;
  };
  auto groups = run();
  if (!groups.ok()) log::error().err(groups.error()).msg("Cannot get groups of user " + user);
  return groups;
}

Result<int32_t> ldapRole(const std::string& user, const std::vector<std::string>& groups,
                         const std::string& adminsGroup, const std::string& usersGroup,
                         bool implicitGrant) {
  auto member = [&](const std::string& g) {
    if (g.empty()) return false;
    for (const auto& name : groups) {
      if (name == g) return true;
    }
    return false;
  };
  const bool admin = member(adminsGroup);
  // The administrators' group wins over the users' group. Example: groups {"ops","admins"} with
  // adminsGroup "admins" give 1000; if neither group matches but implicitGrant is true, the result
  // is 100.
  if (admin || member(usersGroup) || implicitGrant) return admin ? 1000 : 100;
  std::string text =
      user + " is not in " + adminsGroup + " nor " + usersGroup + " and implicit grant is disabled";
  // Typed so that isAuthorizationError can recognise it, with kPermissionDenied as the wrapped
  // code.
  Error e = Error::base(kAuthorizationType, text, Error(text, ErrorCode::kPermissionDenied));
  log::error().err(e).msg("User not authorized");
  return e;
}

}  // namespace corvik::auth
