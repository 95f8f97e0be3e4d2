#pragma once
// The lifecycle fixture with the five public services built on its database and job queue, and
// request contexts that carry a caller (the owner, another user, an administrator) with the
// limits the request authentication would load for him.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/db/dao/daos.h"
#include "internal/request/context.h"
#include "services/v2/image_service.h"
#include "services/v2/instance_type_service.h"
#include "services/v2/system_service.h"
#include "services/v2/tag_service.h"
#include "tests/integration/dao/lifecycle_fixture.h"

namespace corvik::testing {

class ServicesTest : public LifecycleTest {
 protected:
  ServicesTest()
      : daos_(std::make_unique<dao::Daos>(db_, dao::SystemSettings{})),
        systems_(*daos_, enqueuer_, nullptr),
        images_(daos_->image),
        types_(daos_->instanceType),
        tags_(daos_->tag) {}

  void SetUp() override {
    LifecycleTest::SetUp();
    other = user("other");
    admin = user("admin");
    exec("UPDATE users SET role = 1000 WHERE id = $1", {admin});
  }

  // A context whose caller is that user, limits read afresh from the database.
  request::Context as(const std::string& userId) {
    auto u = daos_->user.FindByIdWithInstanceLimits(userId);
    if (!u.ok()) throw std::runtime_error(u.error().text());
    request::Caller c{u->Id, u->Name, u->Email, u->Role, u->Status, {}};
    for (const auto& l : u->InstanceTypeLimits) {
      c.instanceTypeLimits.push_back({l.UserInstanceTypeLimitId, l.InstanceTypeId, l.Text, l.GPU,
                                      l.Limit, l.DefaultLimit, l.SystemCount, l.UsingDefaultLimit,
                                      l.Cloud});
    }
    request::Context ctx;
    ctx.setCaller(std::move(c));
    return ctx;
  }

  std::string tag(const std::string& label, bool required, int status = 100) {
    return one(
        "INSERT INTO tags(label, input_type, default_value, required, status) "
        "VALUES ($1, 'text', '', $2, $3) RETURNING id",
        {label, required, status});
  }
  std::string column(const std::string& id, const std::string& expr) {
    return one("SELECT coalesce((" + expr + ")::text, 'NULL') FROM systems WHERE id = $1", {id});
  }

  std::unique_ptr<dao::Daos> daos_;
  services::v2::SystemService systems_;
  services::v2::ImageService images_;
  services::v2::InstanceTypeService types_;
  services::v2::TagService tags_;
  std::string other, admin;
};

// The code and message of an RPC error, or "ok".
template <typename T>
std::string rpcError(const twirp::Result<T>& r) {
  if (r.ok()) return "ok";
  return r.error()->code() + ": " + r.error()->msg();
}

}  // namespace corvik::testing
