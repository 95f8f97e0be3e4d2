#pragma once
// The identities the directory sign-ins read, as the login data records store them.

#include <cstdint>
#include <string>

namespace corvik::auth {

// An LDAP account: its `cn`, `uid`, `uidNumber` and `mail`.
struct LDAPUserObject {
  std::string Cn;
  std::string Uid;
  std::string UidNumber;
  std::string Email;
};

// An Active Directory entry. `ObjectGUID` holds the raw bytes of the attribute; `Role` is derived
// from the groups by the sign-in and not stored with the identity.
struct ActiveDirectoryData {
  std::string ObjectGUID;
  std::string DisplayName;
  int32_t Role = -1000;
};

}  // namespace corvik::auth
