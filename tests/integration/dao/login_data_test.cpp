#include <gtest/gtest.h>

#include <regex>

#include "internal/db/dao/login_data.h"
#include "internal/db/dao/secrets.h"
#include "tests/integration/dao/dao_fixture.h"

namespace corvik::testing {
namespace {

using namespace corvik::dao;

class LoginDataTest : public DaoTest {
 protected:
  InstanceTypeLimitDao limits_{db_};
  UserDao users_{db_, limits_};
  ActiveDirectoryUserDataDao ad_{db_, users_};
  AwsCognitoUserDataDao cognito_{db_, users_};
  AzureADUserDataDao azure_{db_, users_};
  LDAPUserDataDao ldap_{db_, users_};
};

TEST_F(LoginDataTest, EachMethodCreatesTheUserWithItsLoginRow) {
  const std::string guid("\x01\x00\xff\x7f", 4);
  auto adUser = ad_.CreateUserByActiveDirectoryUserData({guid, "Ada", UserRoleAdmin});
  ASSERT_TRUE(adUser.ok()) << adUser.error().text();
  EXPECT_EQ(adUser->Name, "Ada");
  EXPECT_EQ(adUser->Email, "");
  EXPECT_EQ(adUser->RegistrationSource, "active-directory");
  EXPECT_EQ(adUser->Role, UserRoleUser);  // the login sets the role afterwards
  EXPECT_EQ(adUser->Status, UserStatusOk);
  auto adRow = ad_.FindByObjectGuid(guid);
  ASSERT_TRUE(adRow.ok() && adRow->has_value());
  EXPECT_EQ((*adRow)->OwnerId, adUser->Id);
  EXPECT_EQ((*adRow)->ObjectGuid.data, guid);

  auto cUser = cognito_.CreateUserFromAwsCognitoData({"c@example.com", "Cog", "cog-1", {}});
  ASSERT_TRUE(cUser.ok());
  auto cRow = cognito_.FindByCognitoUsername("cog-1");
  ASSERT_TRUE(cRow.ok() && cRow->has_value());
  EXPECT_EQ((*cRow)->Name, cUser->Name);
  EXPECT_EQ((*cRow)->Email, cUser->Email);
  EXPECT_EQ(cUser->Email, "c@example.com");
  EXPECT_EQ(cUser->RegistrationSource, "aws-cognito");

  struct Case {
    GraphResponse profile;
    std::string wantEmail;
  } cases[] = {
      {{"Zed", "zed@corp.example", "", "az-1"}, "zed@corp.example"},
      {{"Yan", "yan@corp.example", "yan@mail.example", "az-2"}, "yan@mail.example"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    auto u = azure_.CreateUserByAzureADUserData(c.profile);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->Email, c.wantEmail);
    EXPECT_EQ(u->RegistrationSource, "azure-ad");
    EXPECT_TRUE(capture.contains("Created new USER " + u->Id));
    auto row = azure_.FindByAzureID(c.profile.Id);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->OwnerId, u->Id);
    EXPECT_EQ((*azure_.FindByUserId(u->Id))->AzureId, c.profile.Id);
  }
  EXPECT_FALSE(azure_.FindByUserId(cUser->Id)->has_value());

  auto lUser = ldap_.CreateUserByLDAPUserData({"Lee", "lee", "1001", "lee@example.com"});
  ASSERT_TRUE(lUser.ok());
  auto lRow = ldap_.FindByUidAndUidNumber("lee", "1001");
  ASSERT_TRUE(lRow.ok() && lRow->has_value());
  EXPECT_EQ((*lRow)->Owner, lUser->Id);
  EXPECT_FALSE(ldap_.FindByUidAndUidNumber("lee", "1002")->has_value());
}

TEST_F(LoginDataTest, ASecondCreationForOneIdentityLeavesNoUserBehind) {
  ASSERT_TRUE(ldap_.CreateUserByLDAPUserData({"Lee", "lee", "1001", "l@x"}).ok());
  ASSERT_TRUE(cognito_.CreateUserFromAwsCognitoData({"c@x", "C", "cog", {}}).ok());
  ASSERT_TRUE(azure_.CreateUserByAzureADUserData({"Z", "z@x", "", "az"}).ok());
  EXPECT_EQ(one("SELECT count(*) FROM users"), "3");
  EXPECT_FALSE(ldap_.CreateUserByLDAPUserData({"Lee 2", "lee", "1001", "l2@x"}).ok());
  EXPECT_FALSE(cognito_.CreateUserFromAwsCognitoData({"c2@x", "C2", "cog", {}}).ok());
  EXPECT_FALSE(azure_.CreateUserByAzureADUserData({"Z2", "z2@x", "", "az"}).ok());
  EXPECT_EQ(one("SELECT count(*) FROM users"), "3");
}

TEST_F(LoginDataTest, ApiKeyPairsAreRandomInTheSchemaShapesAndNeverLogged) {
  LogCapture capture;
  auto a = ldap_.CreateUserByLDAPUserData({"A", "a", "1", "a@x"});
  auto b = ldap_.CreateUserByLDAPUserData({"B", "b", "2", "b@x"});
  ASSERT_TRUE(a.ok() && b.ok());
  const std::regex uuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex hex32("[0-9a-f]{32}");
  for (const auto* u : {&*a, &*b}) {
    EXPECT_TRUE(std::regex_match(u->ApiKeyId.value, uuidV4)) << u->ApiKeyId.value;
    EXPECT_TRUE(std::regex_match(u->ApiSecretKey.value, hex32)) << u->ApiSecretKey.value;
    EXPECT_FALSE(capture.contains(u->ApiSecretKey.value));
    EXPECT_FALSE(capture.contains(u->ApiKeyId.value));
  }
  EXPECT_NE(a->ApiSecretKey.value, b->ApiSecretKey.value);
  EXPECT_TRUE(users_.FindByApiKeys(a->ApiKeyId, a->ApiSecretKey)->has_value());

  auto password = randomHexSecret(15);
  ASSERT_TRUE(password.ok());
  EXPECT_TRUE(std::regex_match(*password, std::regex("[0-9a-f]{15}")));
}

}  // namespace
}  // namespace corvik::testing
