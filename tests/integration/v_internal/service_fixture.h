#pragma once
// A migrated database per test, the data-access objects the internal services use and request
// contexts carrying an administrator or a plain user as the caller.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/cache/redis.h"
#include "internal/db/dao/alert.h"
#include "internal/db/dao/image.h"
#include "internal/db/dao/instance_type.h"
#include "internal/db/dao/instance_type_limit.h"
#include "internal/db/dao/update_plan.h"
#include "internal/db/dao/user.h"
#include "internal/request/context.h"
#include "tests/integration/dao/dao_fixture.h"
#include "twirp/errors.h"

namespace corvik::testing {

class InternalServiceTest : public DaoTest {
 protected:
  InternalServiceTest() {
    cache::RedisOptions o;
    o.address = redisAddress();
    redis_ = std::make_unique<cache::RedisPool>(o);
    adminId_ = user("root");
    exec("UPDATE users SET role = 1000 WHERE id = $1", {adminId_});
    userId_ = user("alice");
  }

  static request::Context as(const std::string& id, int32_t role) {
    request::Context ctx;
    ctx.setCaller({.id = id, .name = "caller", .role = role, .status = dao::UserStatusOk});
    return ctx;
  }
  request::Context admin() const { return as(adminId_, dao::UserRoleAdmin); }
  request::Context plainUser() const { return as(userId_, dao::UserRoleUser); }

  int count(const std::string& sql, const db::Args& args = {}) { return std::stoi(one(sql, args)); }

  // The code and message of a call's RPC error; empty for a successful call.
  template <typename R>
  static std::string failure(const R& result) {
    if (result.ok()) return "";
    return std::string(result.error()->code()) + ": " + result.error()->msg();
  }

  dao::InstanceTypeLimitDao limits_{db_};
  dao::UserDao users_{db_, limits_};
  dao::AlertDao alerts_{db_};
  dao::ImageDao images_{db_};
  dao::InstanceTypeDao types_{db_};
  dao::UpdatePlanDao plans_{db_, {.timeout = std::chrono::milliseconds(2000)}};
  std::unique_ptr<cache::RedisPool> redis_;
  std::string adminId_, userId_;
};

}  // namespace corvik::testing
