/*
 * Gives each test a database of its own, migrated by TestDatabase under a name prefix, plus a
 * connection to it. one and exec throw std::runtime_error with the statement text on failure, so a
 * broken statement stops the test. The builders insert users, instance types, images and systems
 * with fixed column values and return the new row's id for the other builders to join.
 */
#pragma once
// A migrated database per test with small row builders for the tables the system reads join.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/db/dao/system.h"
#include "internal/db/database.h"
#include "tests/support/test_env.h"

namespace corvik::testing {

class DaoTest : public ::testing::Test {
 protected:
  // tdb_ is declared before db_, so the database exists before the connection reads its
  // parameters.
  explicit DaoTest(const char* databasePrefix = "corvik_dao")
      : tdb_(TestDatabase::migrated(databasePrefix)), db_(tdb_->params()) {}

  // The first column of the first row of a statement's result.
  std::string one(const std::string& sql, const db::Args& args = {}) {
    auto rows = db_.run(sql, args);
    if (!rows.ok()) throw std::runtime_error(rows.error().text() + " in: " + sql);
    // An empty result throws rather than returning an empty string, so a statement with no row
    // cannot pass silently.
    if (rows->size() < 1) throw std::runtime_error("no row from: " + sql);
    return std::string(rows->text(0, 0));
  }
  void exec(const std::string& sql, const db::Args& args = {}) {
    auto rows = db_.run(sql, args);
    if (!rows.ok()) throw std::runtime_error(rows.error().text() + " in: " + sql);
  }

  std::string user(const std::string& name, int status = 100, int role = 100) {
    return one(
        "INSERT INTO users(name, email, registration_source, status, role) "
        "VALUES ($1, $1 || '@example.com', 'ldap', $2, $3) RETURNING id",
        {name, status, role});
  }
  std::string instanceType(const std::string& text, double price, int computeUnits,
                           const std::string& cloud = "aws", bool gpu = false) {
    // Cloud identifier is text plus "-id" and entity_id is text plus "-" plus cloud;
    // "Standard_E8s_v3" on azure gives "Standard_E8s_v3-id" and "Standard_E8s_v3-azure".
    return one(
        "INSERT INTO instance_types(cloud_identifier, text, gpu, price_per_hour, "
        "compute_units, update_version, entity_id, cloud) "
        "VALUES ($1 || '-id', $1, $2, $3, $4, 1, $1 || '-' || $5, $5) RETURNING id",
        {text, gpu, price, computeUnits, cloud});
  }
  std::string image(const std::string& product, const std::string& cloud = "aws",
                    const std::string& text = "") {
    std::string t = text.empty() ? product + " 1.0" : text;
    // The random md5 in entity_id lets one test add several images of the same product and cloud.
    return one(
        "INSERT INTO images(cloud_identifier, text, version, build_number, product, "
        "update_version, entity_id, cloud) "
        "VALUES ('img-' || $1, $2, '1.0', '7', $1, 1, $1 || '-' || $3 || '-' || "
        "md5(random()::text), $3) RETURNING id",
        {product, t, cloud});
  }

  struct SystemRow {
    std::string owner, instanceType, image, name;
    int status = dao::SystemStatusStopped;
    std::optional<std::string> privateIp, publicIp, storageSystem;
    int objectVersion = dao::SystemObjectVersion;
    int vmStatus = dao::VMStatusDeallocated;
    // Spliced into the SQL text, not bound, so it must be a valid SQL expression.
    std::string createdAt = "now_utc()";  // SQL expression
  };
  std::string system(const SystemRow& r) {
    return one(
        "INSERT INTO systems(owner, instance_type, image, name, status, private_ip, "
        "public_ip, storage_system, object_version, ssh_auth_method, vm_status, "
        "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 'custom-ssh-keys', $10, " +
            r.createdAt + ") RETURNING id",
        {r.owner, r.instanceType, r.image, r.name, r.status, r.privateIp, r.publicIp,
         r.storageSystem, r.objectVersion, r.vmStatus});
  }

  dao::SystemDao dao(dao::SystemSettings settings = {}) { return dao::SystemDao(db_, settings); }

  std::unique_ptr<TestDatabase> tdb_;
  db::Database db_;
};

}  // namespace corvik::testing
