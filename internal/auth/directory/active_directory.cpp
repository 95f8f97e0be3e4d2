/*
 * Checks a user's credentials against an Active Directory server over LDAP and maps the result to
 * login data and a role. activeDirectoryAuthenticate parses the security option, builds the
 * connection settings and hands them to a client. The LDAP client derives a bind name, connects,
 * binds with the password, finds the user by userPrincipalName, collects the requested attributes
 * and memberOf, and resolves each configured group to a DN to test membership. Wrong credentials
 * come back as a result that is not accepted, not as an error. Server and search failures become
 * unavailable errors, and a user in neither group without implicit grant gets an error of the
 * authorization type.
 */
#include "internal/auth/directory/active_directory.h"

#include <ldap.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "internal/auth/directory/ldap_client.h"
#include "internal/auth/directory/ldap_directory.h"
#include "internal/corvik_logs/log.h"

namespace corvik::auth {
namespace {

// The type tag that isActiveDirectoryAuthorizationError() looks for.
constexpr const char* kAuthorizationType = "ActiveDirectoryAuthorizationError";

Error adError(const std::string& what, int rc) {
  return Error(what + ": " + ldap_err2string(rc), ErrorCode::kUnavailable);
}

std::string lower(std::string s) {
  // Each char goes through unsigned char because std::tolower on a negative char value is
  // undefined.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  // Only spaces are trimmed, not tabs or line breaks.
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

bool readsAsMailAddress(const std::string& s) {
  size_t at = s.find('@');
  // Exactly one '@', neither first nor last. "a@b" passes, while "@b", "a@" and "a@b@c" do not.
  if (at == std::string::npos || at == 0 || at + 1 == s.size()) return false;
  if (s.find('@', at + 1) != std::string::npos) return false;
  // Any control byte, space, DEL or one of the listed punctuation marks rejects the name, so "j
  // doe@x" is not a mail address.
  return std::none_of(s.begin(), s.end(), [](unsigned char c) {
    return c <= ' ' || c == 0x7f ||
           std::string_view("()<>,;:\\\"[]").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The components of a DN, split at the commas that are not escaped.
std::vector<std::string> rdns(const std::string& dn) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < dn.size(); ++i) {
    // An escaped character is kept together with its backslash, so "\," stays inside its
    // component. A lone trailing backslash is copied as an ordinary character.
    if (dn[i] == '\\' && i + 1 < dn.size()) {
      cur += dn[i];
      cur += dn[++i];
    } else if (dn[i] == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += dn[i];
    }
  }
  // The last component is always pushed, so an empty DN yields one empty component.
  out.push_back(cur);
  return out;
}

Result<LdapHandle> connect(const AdConnection& c) {
  LdapTarget target{c.server, c.port, LdapTransport::kPlain, c.caFile, c.timeout};
  if (c.security == kSecurityTls) {
    target.transport = LdapTransport::kTls;
  } else if (c.security == kSecurityStartTls) {
    target.transport = LdapTransport::kStartTls;
  } else if (c.security != kSecurityNone) {
    // An unknown code fails before any network traffic.
    return fail("unknown security code " + std::to_string(c.security));
  }
  LdapHandle ld;
  bool atStartTls = false;
  if (int rc = ldapConnect(target, ld, atStartTls); rc != LDAP_SUCCESS) {
    // atStartTls tells whether the connection or the later StartTLS step failed, and the message
    // names that step.
    return adError((atStartTls ? "StartTLS with " : "connect to ") + target.uri(), rc);
  }
  return ld;
}

Result<LdapMessage> search(LDAP* ld, const std::string& base, const std::string& filter,
                           const std::vector<std::string>& attrs) {
  LdapMessage res;
  if (int rc = ldapSearch(ld, base, filter, attrs, res); rc != LDAP_SUCCESS) {
    return adError("search " + filter, rc);
  }
  return res;
}

// The one entry the filter matches; none or several is a failure.
Result<LDAPMessage*> onlyEntry(LDAP* ld, LDAPMessage* res, const std::string& what) {
  int count = ldap_count_entries(ld, res);
  if (count != 1) {
    // A negative count from the library is reported as 0 entries.
    return fail(fmt::format("{} entries found for {}, expected one", std::max(count, 0), what));
  }
  return ldap_first_entry(ld, res);
}

// The distinguished name of a configured group: as given when it ends with the base DN, otherwise
// the one entry under the base DN with that `cn`.
Result<std::string> groupDN(LDAP* ld, const std::string& baseDN, const std::string& group) {
  // Suffix test, case-sensitive. For base "dc=ex,dc=com", "cn=Admins,dc=ex,dc=com" is returned as
  // it is, while "Admins" is searched as (cn=Admins).
  if (group.size() >= baseDN.size() &&
      group.compare(group.size() - baseDN.size(), baseDN.size(), baseDN) == 0) {
    return group;
  }
  // "1.1" requests no attributes; only the entry's DN is needed.
  auto res = search(ld, baseDN, "(cn=" + escapeFilterValue(group) + ")", {"1.1"});
  if (!res.ok()) return res.error();
  auto entry = onlyEntry(ld, res->get(), "group " + group);
  if (!entry.ok()) return entry.error();
  return ldapEntryDN(ld, *entry);
}

}  // namespace

Result<int> Security(const std::string& value) {
  if (value == "none") return kSecurityNone;
  if (value == "tls") return kSecurityTls;
  if (value == "start_tls") return kSecurityStartTls;
  return fail("unknown security type " + value);
}

Result<std::string> adBindName(const std::string& user, const std::string& baseDN) {
  // Names that read as mail addresses bind unchanged.
  if (readsAsMailAddress(user)) return user;
  std::string domain;
  for (const auto& rdn : rdns(baseDN)) {
    size_t eq = rdn.find('=');
    if (eq == std::string::npos || lower(trim(rdn.substr(0, eq))) != "dc") continue;
    if (!domain.empty()) domain += '.';
    domain += lower(trim(rdn.substr(eq + 1)));
  }
  // A base DN with no dc parts cannot yield a bind name.
  if (domain.empty()) return fail("the base DN " + baseDN + " has no domain components");
  return user + "@" + domain;
}

Result<AdAuthResult> LdapActiveDirectoryClient::authenticate(
    const AdConnection& conn, const std::string& user, const std::string& password,
    const std::vector<std::string>& attributes, const std::vector<std::string>& groups) {
  // The bind name is derived before the password check, so a base DN without a domain fails even
  // with an empty password.
  auto bindName = adBindName(user, conn.baseDN);
  if (!bindName.ok()) return bindName.error();
  // An empty password would be an unauthenticated bind, which the server accepts.
  if (password.empty()) return AdAuthResult{};

  auto ld = connect(conn);
  if (!ld.ok()) return ld.error();
  berval cred{.bv_len = password.size(), .bv_val = const_cast<char*>(password.data())};
  // Simple bind with the password as the credential; no controls are passed.
  int rc = ldap_sasl_bind_s(ld->get(), bindName->c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                            nullptr);
  // Invalid credentials give a not-accepted result rather than an error, so the caller can report
  // wrong credentials.
  if (rc == LDAP_INVALID_CREDENTIALS) return AdAuthResult{};
  if (rc != LDAP_SUCCESS) return adError("bind as " + *bindName, rc);

  std::vector<std::string> asked = attributes;
  const bool memberOfAsked = std::any_of(attributes.begin(), attributes.end(),
                                         [](const auto& a) { return lower(a) == "memberof"; });
  // memberOf is added only when groups are to be checked and the caller did not already ask for
  // it, in any letter case.
  if (!groups.empty() && !memberOfAsked) asked.push_back("memberOf");
  auto res = search(ld->get(), conn.baseDN,
                    "(userPrincipalName=" + escapeFilterValue(*bindName) + ")", asked);
  if (!res.ok()) return res.error();
  auto entry = onlyEntry(ld->get(), res->get(), "user " + *bindName);
  if (!entry.ok()) return entry.error();

  AdAuthResult out{.accepted = true, .dn = ldapEntryDN(ld->get(), *entry)};
  std::vector<std::string> memberOf;
  BerElement* ber = nullptr;
  for (char* a = ldap_first_attribute(ld->get(), *entry, &ber); a;
       a = ldap_next_attribute(ld->get(), *entry, ber)) {
    std::string name = a;
    std::vector<std::string> vals = ldapValues(ld->get(), *entry, a);
    // The name is copied before the library's buffer is freed.
    ldap_memfree(a);
    if (lower(name) == "memberof") {
      memberOf = vals;
      // A memberOf that was fetched only for the group check stays out of the reported attributes.
      if (!memberOfAsked) continue;  // read for the groups only
    }
    out.attributes.push_back({std::move(name), std::move(vals)});
  }
  if (ber) ber_free(ber, 0);

  // Each configured group is resolved in turn, and one failed resolution fails the whole
  // authentication.
  for (const auto& g : groups) {
    auto dn = groupDN(ld->get(), conn.baseDN, g);
    if (!dn.ok()) return dn.error();
    // Membership needs an exact, case-sensitive match between the resolved DN and a memberOf
    // value.
    if (std::find(memberOf.begin(), memberOf.end(), *dn) != memberOf.end()) out.groups.push_back(g);
  }
  return out;
}

bool groupSet(const std::string& group, const std::vector<std::string>& groups) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

bool isActiveDirectoryAuthorizationError(const Error& e) {
  return e.type() == kAuthorizationType;
}

Result<ActiveDirectoryData> activeDirectoryAuthenticate(ActiveDirectoryClient& client,
                                                        const ActiveDirectoryOptions& opts,
                                                        const std::string& user,
                                                        const std::string& password) {
  auto security = Security(opts.security);
  if (!security.ok()) return security.error();
  AdConnection conn{.server = opts.server,
                    .port = opts.port,
                    .baseDN = opts.baseDN,
                    .security = *security,
                    .caFile = opts.caFile,
                    .timeout = opts.timeout};
  // Asks for the GUID and display-name attributes, and tests the administrators and users groups.
  auto res = client.authenticate(conn, user, password, {opts.objectGUIDAttr, opts.displayNameAttr},
                                 {opts.administratorsGroup, opts.usersGroup});
  if (!res.ok()) {
    log::error().err(res.error()).str("user", user).msg("ActiveDirectory error");
    return res.error();
  }
  if (!res->accepted) {
    Error e = wrongCredentialsError("cannot authenticate " + user);
    log::error().err(e).msg("Authentication error");
    return e;
  }

  ActiveDirectoryData data;
  bool haveGUID = false;
  // Attribute names are compared exactly as configured, so any other name falls to the warning
  // branch.
  for (const auto& attr : res->attributes) {
    if (attr.name == opts.displayNameAttr) {
      // Only the first value of a multi-valued attribute is kept.
      if (!attr.values.empty()) data.DisplayName = attr.values.front();
    } else if (attr.name == opts.objectGUIDAttr) {
      if (!attr.values.empty()) {
        data.ObjectGUID = attr.values.front();
        haveGUID = true;
      }
    } else {
      log::warn()
          .str("attribute", attr.name)
          .msg("Unknown attribute returned from Active Directory");
    }
  }
  // The object GUID is the identity key of the user's login data; an empty one would tie every
  // such account to the same user.
  if (!haveGUID || data.ObjectGUID.empty()) {
    Error e("the Active Directory entry of " + user + " has no " + opts.objectGUIDAttr +
            " attribute");
    log::error().err(e).str("dn", res->dn).msg("Cannot link the directory account to a user");
    return e;
  }

  const bool inUsers = groupSet(opts.usersGroup, res->groups);
  const bool inAdmins = groupSet(opts.administratorsGroup, res->groups);
  // With implicit grant on, a user in neither group is still let in.
  if (!inUsers && !inAdmins && !opts.implicitGrant) {
    std::string text = user + " is not present in " + opts.usersGroup + " nor " +
                       opts.administratorsGroup + " and implicit grant is disabled";
    // The error carries the authorization type plus a permission-denied cause.
    Error e = Error::base(kAuthorizationType, text, Error(text, ErrorCode::kPermissionDenied));
    log::error().err(e).msg("Authorization error");
    return e;
  }
  // Later lines overwrite this in order. A member of both groups gets 100 and then 1000, a
  // users-only member gets 100, and with implicit grant a member of neither gets 100.
  data.Role = -1000;
  if (inUsers) data.Role = 100;
  if (inAdmins) data.Role = 1000;
  if (!inUsers && !inAdmins) data.Role = 100;
  return data;
}

}  // namespace corvik::auth
