#pragma once
// The dao fixture with a real job queue in a namespace of its own, and readers of what a
// lifecycle write left behind: the row's lifecycle columns, the queued jobs, the alerts.

#include <string>
#include <vector>

#include "internal/cache/redis.h"
#include "internal/db/dao/notification.h"
#include "tests/integration/dao/dao_fixture.h"
#include "work/queue.h"
#include "work/redis_enqueuer.h"

namespace corvik::testing {

class LifecycleTest : public DaoTest {
 protected:
  LifecycleTest()
      : ns_(uniqueRedisNamespace()),
        redis_(cache::RedisOptions{.address = redisAddress()}),
        enqueuer_(ns_, redis_) {}

  void SetUp() override {
    owner = user("owner");
    small = instanceType("small", 1.0, 2);
    large = instanceType("large", 4.0, 8);
    zulImage = image("zul");
  }

  // A system at rest in that status: not in transition, with both addresses.
  std::string sys(int status, const std::string& img = "", const std::string& who = "") {
    std::string id = system({.owner = who.empty() ? owner : who,
                             .instanceType = small,
                             .image = img.empty() ? zulImage : img,
                             .name = "s" + randomHex(4),
                             .status = status,
                             .privateIp = "10.0.0.5",
                             .publicIp = "52.1.2.3"});
    exec("UPDATE systems SET in_transition = false WHERE id = $1", {id});
    return id;
  }

  struct Lifecycle {
    int status = 0;
    bool inTransition = false;
    bool canFail = false;
    bool addressesCleared = false;
    std::string instanceType, newInstanceType;
  };
  Lifecycle lifecycle(const std::string& id) {
    auto rows = db_.run(
        "SELECT status, in_transition, can_fail, public_ip IS NULL AND private_ip IS NULL, "
        "instance_type, coalesce(new_instance_type::text, '') FROM systems WHERE id = $1",
        {id});
    if (!rows.ok() || rows->size() != 1) throw std::runtime_error("no system " + id);
    return Lifecycle{std::stoi(std::string(rows->text(0, 0))),
                     rows->text(0, 1) == "t",
                     rows->text(0, 2) == "t",
                     rows->text(0, 3) == "t",
                     std::string(rows->text(0, 4)),
                     std::string(rows->text(0, 5))};
  }

  // The queued jobs of that name, parsed.
  std::vector<work::Job> queued(const std::string& jobName) {
    auto conn = redis_.get();
    auto reply = conn->command({"LRANGE", work::redisKeyJobs(ns_, jobName), "0", "-1"});
    if (!reply.ok()) throw std::runtime_error(reply.error().text());
    std::vector<work::Job> out;
    for (const auto& e : reply->elements) {
      auto job = work::Job::parse(e.str);
      if (!job.ok()) throw std::runtime_error(job.error().text());
      out.push_back(std::move(*job));
    }
    return out;
  }
  // How many jobs of that name are queued for the system.
  int queuedFor(const std::string& jobName, const std::string& systemId) {
    int n = 0;
    for (auto& job : queued(jobName)) {
      if (job.argString("systemId") == systemId) ++n;
    }
    return n;
  }
  // Every job queued in the namespace, over all the lifecycle job names.
  int queuedTotal() {
    int n = 0;
    for (const char* name :
         {"create_system", "start_system", "stop_system", "reboot_system", "restart_zul",
          "destroy_system", "fail_system", "scale_system", "send_email_notification"}) {
      n += static_cast<int>(queued(name).size());
    }
    return n;
  }

  struct AlertRow {
    std::string system, user, message, error;
    int severity = 0;
  };
  std::vector<AlertRow> alerts() {
    auto rows = db_.run(
        "SELECT coalesce(system::text, ''), coalesce(\"user\"::text, ''), message, "
        "coalesce(error, '<null>'), severity FROM alerts ORDER BY created_at",
        {});
    if (!rows.ok()) throw std::runtime_error(rows.error().text());
    std::vector<AlertRow> out;
    for (int r = 0; r < rows->size(); ++r) {
      out.push_back({std::string(rows->text(r, 0)), std::string(rows->text(r, 1)),
                     std::string(rows->text(r, 2)), std::string(rows->text(r, 3)),
                     std::stoi(std::string(rows->text(r, 4)))});
    }
    return out;
  }

  dao::SystemDao lifecycleDao(bool mailingEnabled = false,
                              std::vector<std::string> recipients = {"ops@example.com"},
                              int64_t offsetHours = 24) {
    dao::SystemSettings settings;
    settings.mailing = {mailingEnabled, std::move(recipients)};
    settings.mailingOffsetHours = offsetHours;
    return dao::SystemDao(db_, settings);
  }

  std::string ns_;
  cache::RedisPool redis_;
  work::RedisEnqueuer enqueuer_;
  std::string owner, small, large, zulImage;
};

}  // namespace corvik::testing
