/*
 * Checks how a SystemDO turns its stored addresses into the addresses and URLs it exposes, and how
 * its two message forms carry a row read through the DAO. The two SystemAddressChoice tests build
 * SystemDO values in memory and call SetDefaultIpAddress directly, with one flag per address. The
 * fixture tests insert full or mostly-NULL rows with raw SQL, read them back with FindById or
 * db::get, and compare field by field.
 */
#include <gtest/gtest.h>

#include "tests/integration/dao/dao_fixture.h"

namespace corvik::testing {
namespace {

using namespace corvik::dao;

// One table over the three public-address settings and the stored addresses.
TEST(SystemAddressChoice, EachSettingSwitchesOnlyItsOwnAddress) {
  // Both addresses are normally set, so each case shows which of the two a flag selects.
  const std::optional<std::string> priv = "10.0.0.5", pub = "34.1.1.1";
  struct Case {
    bool backend, terraform, webclient;
    std::optional<std::string> privateIp, publicIp;
    std::optional<std::string> wantIp, wantTerraform, wantUi;
  } cases[] = {
      {false, false, false, priv, pub, priv, priv, priv},
      {true, false, false, priv, pub, pub, priv, priv},
      {false, true, false, priv, pub, priv, pub, priv},
      {false, false, true, priv, pub, priv, priv, pub},
      {true, true, true, priv, pub, pub, pub, pub},
      // A missing address stays missing rather than falling back to the other one.
      {true, false, true, priv, std::nullopt, std::nullopt, priv, std::nullopt},
      {false, false, false, std::nullopt, pub, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SystemDO s;
    s.PrivateIp = c.privateIp;
    s.PublicIp = c.publicIp;
    s.StorageSystem = "storage-id";
    s.StorageSystemStatus = SystemStatusStarted;
    s.StoragePrivateWebAddress = "http://10.9.0.1:9990";
    s.StoragePublicWebAddress = "http://35.9.0.1:9990";
    // Each flag picks public over private for one address only: backend for IpAddress, terraform
    // for TerraformIpAddress, webclient for UiIpAddress and the storage web URL.
    s.SetDefaultIpAddress({.backendUsePublicIP = c.backend,
                           .terraformUsePublicIP = c.terraform,
                           .webclientUsePublicIP = c.webclient});
    std::string label =
        fmt::format("backend {} terraform {} webclient {}", c.backend, c.terraform, c.webclient);
    EXPECT_EQ(s.IpAddress, c.wantIp) << label;
    EXPECT_EQ(s.TerraformIpAddress, c.wantTerraform) << label;
    EXPECT_EQ(s.UiIpAddress, c.wantUi) << label;
    // With a started linked storage system, the storage URL follows the webclient flag alone.
    EXPECT_EQ(s.StorageSystemWebUrl.value_or(""),
              c.webclient ? "http://35.9.0.1:9990" : "http://10.9.0.1:9990")
        << label;
  }
}

TEST(SystemAddressChoice, StorageAddressesNeedAStartedLinkedSystem) {
  struct Case {
    std::optional<std::string> link;
    std::optional<int32_t> status;
    bool kept;
  } cases[] = {
      {std::nullopt, SystemStatusStarted, false},  // no link, whatever the join gave
      {"storage-id", std::nullopt, false},
      {"storage-id", SystemStatusStopped, false},
      {"storage-id", SystemStatusStarted, true},
  };
  for (const auto& c : cases) {
    SystemDO s;
    s.StorageSystem = c.link;
    s.StorageSystemStatus = c.status;
    s.StoragePrivateWebAddress = "http://10.9.0.1:9990";
    s.StoragePublicWebAddress = "http://:9990";
    // Storage addresses survive only when a link is set and the joined status is started; in the
    // other three cases all three storage fields are cleared, whatever addresses were given.
    s.SetDefaultIpAddress({});
    EXPECT_EQ(s.StoragePrivateWebAddress.has_value(), c.kept);
    EXPECT_EQ(s.StoragePublicWebAddress.has_value(), c.kept);
    EXPECT_EQ(s.StorageSystemWebUrl.has_value(), c.kept);
  }
}

class SystemMessagesTest : public DaoTest {};

TEST_F(SystemMessagesTest, BothMessagesCarryTheRecordAsRead) {
  // Owner status -100, which reaches the messages as owner_status.
  std::string owner = user("carol", -100);
  std::string it = instanceType("Large GPU", 3.5, 16, "azure", true);
  std::string img = image("zul", "azure", "Zul 1.9");
  // Every column is given explicitly, so each message field checked below has a known source.
  std::string id =
      one("INSERT INTO systems(owner, instance_type, image, name, status, private_ip, public_ip, "
          "cloud_id, config_toml, config_toml_status, idle_timeout_interval, idle_timeout, "
          "disk_size_gb, username, password, object_version, ssh_auth_method, vm_status, "
          "product_status, provisioned, can_fail, in_transition, created_at, updated_at) "
          "VALUES ($1, $2, $3, 'full', 299, '10.0.0.5', '34.1.1.1', 'vm-7', 'a = 1', 300, -1, "
          "'0001-01-01 00:00:00', 512, 'zuluser', 'secret', 2, 'aad-login-extension', 399, 300, "
          "true, true, false, '2023-11-14 22:13:20.75', '2023-11-15 00:00:00') RETURNING id",
          {owner, it, img});
  // The webclient flag makes the public address the one shown and used in the URLs.
  auto got = dao({.webclientUsePublicIP = true}).FindById(id);
  ASSERT_TRUE(got.ok()) << got.error().text();
  const SystemDO& s = **got;
  // The helpers derive cloud identifiers from the names: "Large GPU-id" for the instance type and
  // "img-zul" for the image.
  EXPECT_EQ(s.InstanceTypeCloudIdentifier, "Large GPU-id");
  EXPECT_EQ(*s.ImageCloudIdentifier, "img-zul");
  EXPECT_EQ(s.ComputeUnits, 16);
  EXPECT_FLOAT_EQ(s.Price, 3.5f);

  // A generic lambda, so the same checks run against both message types and the list conversion.
  auto check = [&](const auto& m) {
    EXPECT_EQ(m.id(), id);
    EXPECT_EQ(m.name(), "full");
    EXPECT_EQ(m.status(), 299);
    EXPECT_EQ(m.owner_status(), -100);
    EXPECT_EQ(m.ip_address(), "34.1.1.1");  // the address shown to users
    EXPECT_EQ(m.public_ip(), "34.1.1.1");
    EXPECT_EQ(m.private_ip(), "10.0.0.5");
    EXPECT_EQ(m.config_toml(), "a = 1");
    EXPECT_EQ(m.config_toml_status(), 300);
    EXPECT_EQ(m.cloud_id(), "vm-7");
    ASSERT_EQ(m.urls_size(), 1);
    EXPECT_EQ(m.urls(0), "http://34.1.1.1:12345");
    EXPECT_EQ(m.default_url(), "http://34.1.1.1:12345");
    EXPECT_FALSE(m.in_transition());
    EXPECT_EQ(m.owner(), owner);
    EXPECT_EQ(m.owner_name(), "carol");
    EXPECT_EQ(m.idle_timeout(), -62135596800);  // the zero time
    EXPECT_EQ(m.disk_size_gb(), 512);
    EXPECT_EQ(m.version(), "Zul 1.9");
    EXPECT_EQ(m.instance_type(), "Large GPU");  // the display text, not the identifier
    EXPECT_EQ(m.current_session_cost(), 0.0f);
    EXPECT_TRUE(m.gpu());
    EXPECT_EQ(m.product(), "zul");
    EXPECT_FALSE(m.can_launch());
    // The fractional .75 second is dropped; updated lies 6400 seconds later, the gap between the
    // two stored times.
    EXPECT_EQ(m.created(), 1700000000);
    EXPECT_EQ(m.updated(), 1700006400);
    EXPECT_EQ(m.username(), "zuluser");
    EXPECT_EQ(m.password(), "secret");
    EXPECT_EQ(m.idle_timeout_interval(), -1);
    EXPECT_EQ(m.cloud(), "azure");
    EXPECT_EQ(m.ssh_auth_method(), "aad-login-extension");
    EXPECT_EQ(m.vm_status(), 399);
    EXPECT_EQ(m.product_status(), 300);
    EXPECT_TRUE(m.provisioned());
    EXPECT_TRUE(m.can_fail());
  };
  check(s.ToProto());
  check(s.ToProtoV2());
  // ListToProto converts each element; checking the second shows not only the first is filled.
  auto lists = SystemDao::ListToProto({s, s});
  ASSERT_EQ(lists.size(), 2u);
  check(lists[1]);
}

TEST_F(SystemMessagesTest, NullableColumnsOfPlainFieldsReadAsZero) {
  std::string owner = user("dave");
  std::string it = instanceType("t", 1, 1);
  std::string img =
      one("INSERT INTO images(text, version, build_number, product, update_version, "
          "entity_id, cloud) VALUES ('z', '1', '1', 'zul', 1, 'e1', 'aws') "
          "RETURNING id");
  // NULL in username, password, vm_status, product_status, provisioned and can_fail.
  std::string id =
      one("INSERT INTO systems(owner, instance_type, image, name, object_version, ssh_auth_method, "
          "username, password, vm_status, product_status, provisioned, can_fail) "
          "VALUES ($1, $2, $3, 'n', 1, 'custom-ssh-keys', NULL, NULL, NULL, NULL, NULL, NULL) "
          "RETURNING id",
          {owner, it, img});
  auto got = dao().FindById(id);
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto m = (*got)->ToProto();
  EXPECT_EQ(m.username(), "");
  EXPECT_EQ(m.password(), "");
  EXPECT_EQ(m.vm_status(), 0);
  EXPECT_EQ(m.product_status(), 0);
  EXPECT_FALSE(m.provisioned());
  EXPECT_FALSE(m.can_fail());
  // The image row inserted by hand comes back with an empty, but present, cloud identifier.
  EXPECT_EQ(*(*got)->ImageCloudIdentifier, "");
}

TEST_F(SystemMessagesTest, UserRowReadsBackWithDefaults) {
  // Only name, email and registration source are given; the rest comes from the table's defaults.
  std::string id =
      one("INSERT INTO users(name, email, registration_source) VALUES "
          "('erin', 'erin@example.com', 'azure-ad') RETURNING id");
  UserDO u;
  ASSERT_TRUE(db::get(db_, u, "SELECT * FROM users WHERE id = $1", {id}).ok());
  EXPECT_EQ(u.Id, id);
  EXPECT_EQ(u.Role, UserRoleUser);
  EXPECT_EQ(u.Status, UserStatusOk);
  EXPECT_EQ(u.RegistrationSource, "azure-ad");
  // The generated API key id has the 36-character text form of a UUID, and the secret is 32
  // characters.
  EXPECT_EQ(u.ApiKeyId->size(), 36u);
  EXPECT_EQ(u.ApiSecretKey->size(), 32u);
  EXPECT_EQ(u.PreviousSessionsCost, 0.0f);
  EXPECT_TRUE(u.InstanceTypeLimits.empty());
  EXPECT_FALSE(u.isAdmin());
}

}  // namespace
}  // namespace corvik::testing
