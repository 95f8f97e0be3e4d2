// One pass of the periodic systems check over many systems, with a cloud that answers at once
// (storing the machine state as the real ones do) and products that answer at once and are busy,
// so that every started system has its idle deadline pushed.
//
// Target: the pass over 1,000 systems ends within the check's period of 60 s, that is at least
// 1000 / 60 = 16.7 systems per second. Also printed: the statements per system, counted from the
// SQL helpers' statement lines.
//
// Usage: bench_systems_check [systems]   (default 1000; the test server of scripts/services.sh)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/core.h>

#include "internal/bg/systems_check.h"
#include "internal/db/dao/daos.h"
#include "internal/product/adapters.h"
#include "tests/support/test_env.h"
#include "work/recording_enqueuer.h"

namespace {

using namespace corvik;
using Clock = std::chrono::steady_clock;
constexpr double kTargetPerSecond = 1000.0 / 60.0;

// Start, stop, scale and image deletion succeed at once and change nothing. SyncVMStatus reports
// the VM state already on the row and writes it back through SetVMStatusById, so each sync costs
// one update statement, which the statement count includes.
class InstantCloud final : public cloud::CloudOperations {
 public:
  explicit InstantCloud(const dao::SystemDao& systems) : systems_(systems) {}
  Status StartSystem(const cloud::Deadline&, dao::SystemDO&) override { return {}; }
  Status StopSystem(const cloud::Deadline&, dao::SystemDO&) override { return {}; }
  Status ScaleSystem(const cloud::Deadline&, dao::SystemDO&) override { return {}; }
  VmStatus SyncVMStatus(const cloud::Deadline&, dao::SystemDO& s) override {
    VmStatus out;
    out.status = s.VMStatus.value;
    // A failed store goes into the returned VmStatus's error field, while the status it read is
    // still reported.
    if (Status st = systems_.SetVMStatusById(s.Id, out.status); !st.ok()) out.error = st.error();
    return out;
  }
  // Hands back the row's stored CloudId as it stands, so the pass never asks for a new one.
  Result<std::optional<std::string>> EnsureCloudId(dao::SystemDO& s) override { return s.CloudId; }
  Status DeleteImage(const cloud::Deadline&, const dao::ImageDO&) override { return {}; }

 private:
  // Held by reference, so the SystemDao passed in must outlive this object; main passes
  // daos.system, which is declared before the cloud.
  const dao::SystemDao& systems_;
};

// IsIdle answers false for every system. Readiness, config upload and restart succeed at once.
// RefreshZULModels returns an empty optional rather than an empty vector, so no model list comes
// back.
class BusyProduct final : public product::ProductAdapter {
 public:
  Status WaitForReady(dao::SystemDO&, const std::string&) override { return {}; }
  Result<bool> IsIdle(dao::SystemDO&, const std::string&) override { return false; }
  Result<std::optional<std::vector<dao::ZULModelJSON>>> RefreshZULModels(
      dao::SystemDO&, const std::string&) override {
    return std::optional<std::vector<dao::ZULModelJSON>>();
  }
  Status UploadConfigToml(dao::SystemDO&) override { return {}; }
  Status RestartZUL(dao::SystemDO&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  int systems = argc > 1 ? std::atoi(argv[1]) : 1000;
  // Created before the database, so every statement line from setup onward is captured; only lines
  // logged after the index taken before the pass are counted.
  testing::LogCapture logs;  // also counts the statements
  auto tdb = testing::TestDatabase::migrated("corvik_bench");
  db::Database database(tdb->params());
  // Even n gets one status and VM state and odd n the other. Only the even half (status = 299)
  // gets a session. Every system's idle deadline lies one minute ahead, with an idle interval of
  // 30.
  std::string setup = fmt::format(R"(
    INSERT INTO users(name, email, registration_source) VALUES ('bench', 'b@x', 'ldap');
    INSERT INTO instance_types(cloud_identifier, text, price_per_hour, compute_units,
      update_version, entity_id, cloud) VALUES ('m5.large', 'Large', 1.5, 4, 1, 'it', 'aws');
    INSERT INTO images(cloud_identifier, text, version, build_number, product, update_version,
      entity_id, cloud) VALUES ('ami-1', 'Zul 1.9', '1.9', '7', 'zul', 1, 'img', 'aws');
    INSERT INTO systems(owner, instance_type, image, name, status, vm_status, private_ip,
      cloud_id, object_version, ssh_auth_method, idle_timeout_interval, idle_timeout, created_at,
      in_transition)
    SELECT (SELECT id FROM users), (SELECT id FROM instance_types), (SELECT id FROM images),
      'system-' || n, CASE WHEN n % 2 = 0 THEN 299 ELSE 399 END,
      CASE WHEN n % 2 = 0 THEN 399 ELSE 499 END, '10.0.' || (n / 250) || '.' || (n % 250),
      'i-' || n, 2, 'custom-ssh-keys', 30, now_utc() + interval '1 minute',
      now_utc() - n * interval '1 second', false
    FROM generate_series(1, {}) AS n;
    INSERT INTO sessions(system, status, instance_type, price_per_hour,
      instance_type_cloud_identifier, compute_units, gpu)
    SELECT id, 100, instance_type, 1.5, 'm5.large', 4, false FROM systems WHERE status = 299;
    ANALYZE)",
                                  systems);
  // Each statement goes to database.run on its own, cut at ';', so no literal in the script may
  // hold a semicolon. The final ANALYZE has no semicolon and is taken when find returns npos.
  for (size_t at = 0; at < setup.size();) {
    size_t end = setup.find(';', at);
    if (end == std::string::npos) end = setup.size();
    auto done = database.run(setup.substr(at, end - at), {});
    if (!done.ok()) {
      fmt::print(stderr, "setup: {}\n", done.error().text());
      return 1;
    }
    // Steps past the semicolon. After the last piece, at exceeds setup.size() and the loop ends.
    at = end + 1;
  }

  dao::Daos daos(database, dao::SystemSettings{});
  work::RecordingEnqueuer enqueuer;
  InstantCloud cloud(daos.system);
  BusyProduct product;
  bg::SystemJobOptions jobs;
  jobs.cloud = &cloud;
  jobs.product = &product;
  // jobs holds raw pointers to cloud and product, so both must outlive check; all three live to
  // the end of main.
  bg::SystemsCheck check{database, daos, enqueuer, jobs};

  // Lines logged while seeding sit before this index and are left out of the count.
  size_t before = logs.lines().size();
  auto start = Clock::now();
  check.run();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  size_t statements = 0;
  auto lines = logs.lines();
  for (size_t i = before; i < lines.size(); ++i) {
    // The SQL helpers' statement lines are JSON with a query key; any other line is ignored.
    if (lines[i].find("\"query\":") != std::string::npos) ++statements;
  }
  // For example, 1,000 systems in 20 s gives 50 systems/s, which is above the 16.7 target.
  double rate = systems / seconds;
  std::printf("systems check: %d systems in %.3f s: %.1f systems/s (target >= %.1f) %s\n", systems,
              seconds, rate, kTargetPerSecond, rate >= kTargetPerSecond ? "OK" : "MISSED");
  std::printf("statements per system: %.2f (%zu statements)\n",
              static_cast<double>(statements) / systems, statements);
  return 0;
}
