/*
 * Exercises the SSH key download handler against a real database and a scratch directory holding a
 * shared key file and one key file per system under data/systems/<id>/id_rsa. SetUp moves the
 * process working directory into that directory and TearDown moves it back, so the per-system
 * files sit where the handler reads them. `systemWith` creates a system with a given SSH auth
 * method and writes its key file, `token` mints a session token, and `get` calls the handler with
 * the system id as path and a raw query. The tests cover who may download which key and how
 * refusals and failures map to statuses.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/auth/token.h"
#include "internal/corvik_server/handlers/ssh_keys.h"
#include "internal/db/dao/user.h"
#include "tests/integration/dao/dao_fixture.h"

namespace corvik::testing {
namespace {

// Key downloads in a scratch working directory that holds the systems' key files.
class SshKeysTest : public DaoTest {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    std::ofstream(dir_.path() / "shared_id_rsa") << "SHARED KEY\n";
    owner_ = user("owner");
    other_ = user("other");
    admin_ = user("admin");
    // admin_ gets role 1000; in the cases this user may download every key except a password
    // system's.
    exec("UPDATE users SET role = 1000 WHERE id = $1", {admin_});
    small_ = instanceType("small", 1, 2);
  }
  void TearDown() override { std::filesystem::current_path(old_); }

  std::string systemWith(const std::string& method, const std::string& product = "zul",
                         int objectVersion = 2) {
    std::string id = system({.owner = owner_,
                             .instanceType = small_,
                             .image = image(product),
                             .name = "keys-" + randomHex(3),
                             .objectVersion = objectVersion});
    exec("UPDATE systems SET ssh_auth_method = $1 WHERE id = $2", {method, id});
    std::filesystem::create_directories(dir_.path() / "data" / "systems" / id);
    std::ofstream(dir_.path() / "data" / "systems" / id / "id_rsa") << "KEY OF " << id << "\n";
    return id;
  }
  std::string token(const std::string& userId) { return *tokens_.GenerateJwtToken(userId); }
  http::BufferedResponse get(const std::string& systemId, const std::string& query) {
    http::Request r;
    r.method = "GET";
    r.path = systemId;
    r.rawQuery = query;
    http::BufferedResponse w;
    handler_(r, w);
    return w;
  }

  TempDir dir_;
  std::filesystem::path old_;
  // Member order initialises this after dir_, so the shared key path points into the scratch
  // directory.
  dao::SystemSettings settings_ = [this] {
    dao::SystemSettings s;
    s.sshPrivateKey = (dir_.path() / "shared_id_rsa").string();
    return s;
  }();
  dao::SystemDao systems_{db_, settings_};
  dao::InstanceTypeLimitDao limits_{db_};
  dao::UserDao users_{db_, limits_};
  // A fixed key supplier, so tokens minted by `token` verify in the handler built from the same
  // object.
  auth::SessionTokens tokens_{[] { return std::string(40, 'k'); }, timing::systemClock()};
  // Declared after the DAOs and tokens it takes, since members initialise in declaration order.
  http::Handler handler_ = server::handlers::sshKeysHandler(tokens_, users_, systems_);
  std::string owner_, other_, admin_, small_;
};

TEST_F(SshKeysTest, WhoGetsWhichKey) {
  std::string own = systemWith("custom-ssh-keys");
  std::string shared = systemWith("static-ssh-keys", "zul", 1);
  std::string aad = systemWith("aad-login-extension");
  std::string storage = systemWith("custom-ssh-keys", "storage");
  std::string odd = systemWith("password");
  struct Case {
    std::string system, user;
    int status;
  };
  // Owners get only their own custom keys; another user gets 401. Shared, AAD and storage keys go
  // only to the administrator, and a password system refuses even the administrator. The shared
  // system's body is the shared key file.
  const Case cases[] = {
      {own, owner_, 200},     {own, other_, 401}, {own, admin_, 200}, {shared, owner_, 401},
      {shared, admin_, 200},  {aad, owner_, 401}, {aad, admin_, 200}, {storage, owner_, 401},
      {storage, admin_, 200}, {odd, admin_, 401},
  };
  for (const Case& c : cases) {
    auto w = get(c.system, "token=" + token(c.user));
    EXPECT_EQ(w.status(), c.status) << c.system << " as " << c.user;
    // These two headers are expected on refusals as well as on downloads.
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    EXPECT_EQ(w.headers().get("Referrer-Policy"), "no-referrer");
    if (c.status == 200) {
      EXPECT_THAT(w.headers().get("Content-Disposition"),
                  ::testing::MatchesRegex("attachment; filename=keys-[0-9a-f]+\\.id_rsa"));
      EXPECT_EQ(w.body(), c.system == shared ? "SHARED KEY\n" : "KEY OF " + c.system + "\n");
    } else {
      EXPECT_TRUE(w.body().empty());
    }
  }
}

TEST_F(SshKeysTest, RefusalsAndFailures) {
  std::string own = systemWith("custom-ssh-keys");
  std::string locked = user("locked");
  std::string lockedToken = token(locked);
  // The token is minted before the status change, so only the user's status can explain the
  // refusal.
  exec("UPDATE users SET status = -100 WHERE id = $1", {locked});
  struct Case {
    std::string path, query;
    int status;
  };
  // Missing, empty, malformed or locked-user tokens, unknown users and unknown systems all give
  // 401 with an empty body; a path that is not a UUID gives 500.
  const Case cases[] = {
      {own, "", 401},
      {own, "token=", 401},
      {own, "token=not.a.token", 401},
      {own, "token=" + lockedToken, 401},
      {own, "token=" + token("00000000-0000-4000-8000-000000000001"), 401},     // no such user
      {"00000000-0000-4000-8000-0000000000aa", "token=" + token(owner_), 401},  // no such system
      {"not-a-uuid", "token=" + token(owner_), 500},
  };
  for (const Case& c : cases) {
    auto w = get(c.path, c.query);
    EXPECT_EQ(w.status(), c.status) << c.path << "?" << c.query;
    EXPECT_TRUE(w.body().empty());
  }
  // Once the key file is gone, an otherwise allowed download gives 404.
  std::filesystem::remove(dir_.path() / "data" / "systems" / own / "id_rsa");
  EXPECT_EQ(get(own, "token=" + token(owner_)).status(), 404);
}

}  // namespace
}  // namespace corvik::testing
