// The schema that the scripts build: the reviewed snapshot of version 29, the down scripts, the
// data fix-ups on a database that already holds systems, and the rules the tables enforce.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "internal/db/migration/migrate.h"
#include "tests/integration/migration/migration_test_util.h"
#include "tests/support/test_env.h"
#include "tests/support/files.h"

namespace corvik::testing {
namespace {

using db::migration::migrateDatabaseToVersion;

const char* kSnapshot = CORVIK_SOURCE_DIR "/tests/integration/migration/schema_v29.txt";

// A failed migration records the error text and returns from this helper only; the calling test
// keeps running, so later checks in that test may report failures too.
void migrateTo(const TestDatabase& db, uint64_t version, bool force = false) {
  // The force flag is passed through unchanged; only the downward steps in
  // DownScriptsUndoTheirUpScripts set it.
  Status st = migrateDatabaseToVersion(sourceTreeScripts(), db.params(), version, force);
  ASSERT_TRUE(st.ok()) << st.error().text();
}

// Drops the lines that contain any of the needles.
std::string without(const std::string& dump, const std::vector<std::string>& needles) {
  // Works line by line, so a needle can only drop whole lines of the dump and never part of one.
  std::istringstream in(dump);
  std::string out, line;
  while (std::getline(in, line)) {
    bool drop = false;
    // The match is by substring, so each needle must be exact enough not to hit other lines; the
    // trailing space in "column systems.username " keeps it from matching a longer column name
    // that starts the same way.
    for (const auto& n : needles) drop = drop || line.find(n) != std::string::npos;
    // Every kept line gets a newline, including a last line that had none: "a\nb" with needle "b"
    // gives "a\n", and "a" with no needles gives "a\n".
    if (!drop) out += line + "\n";
  }
  return out;
}

// CORVIK_UPDATE_SCHEMA_SNAPSHOT=1 rewrites the snapshot; review its diff before committing.
void expectMatchesSnapshot(const std::string& actual) {
  // Only the exact value "1" switches to update mode; "true" or "yes" fall through to the
  // comparison.
  if (const char* u = getenv("CORVIK_UPDATE_SCHEMA_SNAPSHOT"); u && std::string(u) == "1") {
    // Update mode writes the dump into the source tree and returns without comparing, so the test
    // passes whatever the schema is.
    std::ofstream(kSnapshot) << actual;
    return;
  }
  std::string expected = readFile(kSnapshot);
  // The comparison is byte for byte, so even a whitespace change in the dump counts as a
  // difference.
  if (actual != expected) {
    // The differing dump goes to the build tree so it can be diffed against the snapshot.
    // ADD_FAILURE is non-fatal, so the calling test continues with its other checks.
    std::string actualPath = CORVIK_BINARY_DIR "/schema_v29.actual.txt";
    std::ofstream(actualPath) << actual;
    ADD_FAILURE() << "schema differs from " << kSnapshot << "; actual schema written to "
                  << actualPath;
  }
}

TEST(Schema, FreshDatabaseMatchesReviewedSnapshot) {
  TestDatabase db("corvik_mig");
  // This database has never held data, so the dump shows only what the up scripts build.
  migrateTo(db, 29);
  auto conn = open(db.params());
  expectMatchesSnapshot(schemaDump(conn.get()));
  // Exactly one row is expected in the version table: version 29 with dirty false, which
  // PostgreSQL prints as "f".
  EXPECT_EQ(query(conn.get(), "SELECT version, dirty FROM schema_migrations"), (Rows{{"29", "f"}}));
  // 18 tables of the service beside the version table.
  EXPECT_EQ(one(conn.get(),
                "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' "
                "AND tablename <> 'schema_migrations'"),
            "18");
}

// Going down one version at a time gives back the schema of every earlier version, and going up
// again gives the snapshot. Two differences are by design: script 10 has no down script, so the
// systems credentials stay until the systems table goes, and the extension outlives script 1.
TEST(Schema, DownScriptsUndoTheirUpScripts) {
  TestDatabase db("corvik_mig");
  auto conn = open(db.params());
  // Index v holds the dump taken after migrating up to version v. That needs 30 slots, for
  // versions 0 through 29.
  std::vector<std::string> up(30);
  for (uint64_t v = 0; v <= 29; ++v) {
    migrateTo(db, v);
    up[v] = schemaDump(conn.get());
  }
  // Starts at 28 because the database is already at 29. Each step lowers the version by one, so
  // every down script runs on its own and its result is compared with the matching up dump.
  for (int v = 28; v >= 0; --v) {
    migrateTo(db, static_cast<uint64_t>(v), /*force=*/true);
    std::string down = schemaDump(conn.get());
    // Below version 10 the two credential columns that script 10 added are still in the dump.
    // Removing those lines lets the rest be compared exactly; at version 9 and below nothing else
    // may differ.
    if (v < 10) down = without(down, {"column systems.username ", "column systems.password "});
    // Only the step to version 0 drops the extension line; at every other version the extension is
    // present in both dumps.
    if (v == 0) down = without(down, {"extension uuid-ossp"});
    EXPECT_EQ(down, up[v]) << "after stepping down to version " << v;
  }
  // Climbing back from 0 to 29 in a single call shows that the up scripts still run cleanly on a
  // database whose schema the down scripts produced.
  migrateTo(db, 29);
  expectMatchesSnapshot(schemaDump(conn.get()));
}

// A database at version 9 with users, catalogue entries, update plans, limits, systems, sessions
// and models goes to 29 with the data fix-ups of the scripts in between.
TEST(Schema, DatabaseAtVersion9KeepsAndFixesItsData) {
  TestDatabase db("corvik_mig");
  // The rows below use the table names as they are at version 9 (azure_instance_types,
  // azure_images, update_plan_azure_*). Script 15 renames them, and the later checks read them
  // under their new names.
  migrateTo(db, 9);
  db.exec(R"SQL(
    INSERT INTO users (id, name, email, registration_source) VALUES
      ('00000000-0000-0000-0000-0000000000a1', 'Ann', 'ann@example.org', 'azure-ad'),
      ('00000000-0000-0000-0000-0000000000a2', 'Bob', 'bob@example.org', 'ldap');
    INSERT INTO azure_instance_types (id, azure_identifier, text, gpu, price_per_hour,
                                      compute_units, update_version, entity_id) VALUES
      ('00000000-0000-0000-0000-0000000000b1', 'Standard_NC6', 'GPU', true, 2.5, 6, 1, 'it-gpu'),
      ('00000000-0000-0000-0000-0000000000b2', 'Standard_D4', 'CPU', false, 0.5, 4, 1, 'it-cpu');
    INSERT INTO azure_images (id, azure_identifier, text, version, build_number, product,
                              update_version, entity_id) VALUES
      ('00000000-0000-0000-0000-0000000000c1', '/img/zul', 'Zul 1', '1.0', '7', 'zul', 1, 'img-zul'),
      ('00000000-0000-0000-0000-0000000000c2', '/img/b3', 'B3 2', '2.0', '9', 'brisel-3', 1, 'img-b3');
    INSERT INTO systems (id, azure_instance_type, azure_image, name, status, owner, updated_at) VALUES
      ('00000000-0000-0000-0000-0000000000d1', '00000000-0000-0000-0000-0000000000b1',
       '00000000-0000-0000-0000-0000000000c1', 'zul box', 299,
       '00000000-0000-0000-0000-0000000000a1', '2000-01-01'),
      ('00000000-0000-0000-0000-0000000000d2', '00000000-0000-0000-0000-0000000000b2',
       '00000000-0000-0000-0000-0000000000c2', 'b3 box', 298,
       '00000000-0000-0000-0000-0000000000a2', '2000-01-01'),
      ('00000000-0000-0000-0000-0000000000d3', '00000000-0000-0000-0000-0000000000b2',
       NULL, 'bare', 400, '00000000-0000-0000-0000-0000000000a2', '2000-01-01');
    INSERT INTO sessions (id, system, status) VALUES
      ('00000000-0000-0000-0000-0000000000e1', '00000000-0000-0000-0000-0000000000d1', 200),
      ('00000000-0000-0000-0000-0000000000e2', '00000000-0000-0000-0000-0000000000d2', 100);
    INSERT INTO zul_models (id, system, key, status) VALUES
      ('00000000-0000-0000-0000-0000000000f1', '00000000-0000-0000-0000-0000000000d1', 'm1', 0);
    INSERT INTO user_azure_instance_type_limits ("user", azure_instance_type, "limit") VALUES
      ('00000000-0000-0000-0000-0000000000a1', '00000000-0000-0000-0000-0000000000b1', 3);
    INSERT INTO update_plans (id, schema_version, update_number) VALUES
      ('00000000-0000-0000-0000-000000000101', '1', 1);
    INSERT INTO update_plan_azure_images (text, version, build_number, product, update_plan,
                                          status, update_version, entity_id) VALUES
      ('Zul 2', '2.0', '1', 'zul', '00000000-0000-0000-0000-000000000101', 100, 2, 'img-zul');
    INSERT INTO update_plan_azure_instance_types (azure_identifier, text, price_per_hour,
        compute_units, update_plan, status, update_version, entity_id) VALUES
      ('Standard_D8', 'CPU 8', 1.0, 8, '00000000-0000-0000-0000-000000000101', 100, 1, 'it-8');
  )SQL");

  // The database goes from 9 to 29 in one call, so every data fix-up of scripts 10 to 29 runs on
  // these rows in order.
  migrateTo(db, 29);
  auto conn = open(db.params());
  PGconn* c = conn.get();

  // Script 10: every system logs in as "ostrel" with a random password of its own; the "zul"
  // system gets no built-in one.
  Rows creds = query(c, "SELECT id, username, password FROM systems ORDER BY id");
  // ASSERT rather than EXPECT, because the loop below reads r[1] and r[2], and the set-size check
  // depends on exactly three rows.
  ASSERT_EQ(creds.size(), 3u);
  std::set<std::string> passwords;
  for (const auto& r : creds) {
    EXPECT_EQ(r[1], "ostrel") << r[0];
    // The password must be exactly 15 lowercase hexadecimal characters, with nothing before or
    // after, since regex_match must cover the whole string.
    EXPECT_TRUE(std::regex_match(r[2], std::regex("[0-9a-f]{15}"))) << r[2];
    passwords.insert(r[2]);
  }
  // A set keeps only distinct values, so a size of 3 proves the three systems got three different
  // passwords.
  EXPECT_EQ(passwords.size(), 3u);

  // Scripts 13, 18, 19, 20, 22, 25, 26.
  EXPECT_EQ(query(c, R"(SELECT name, vm_status, product_status, object_version, ssh_auth_method,
                               provisioned, updated_at > '2000-01-01', can_fail,
                               storage_system IS NULL, new_instance_type IS NULL,
                               public_key IS NULL, private_key IS NULL
                        FROM systems ORDER BY id)"),
            (Rows{{"zul box", "-1000", "400", "1", "aad-login-extension", "t", "t", "f", "t", "t",
                   "t", "t"},
                  {"b3 box", "-1000", "400", "1", "aad-login-extension", "f", "f", "f", "t", "t",
                   "t", "t"},
                  {"bare", "-1000", "400", "1", "aad-login-extension", "t", "t", "f", "t", "t", "t",
                   "t"}}));

  // Script 15: renamed tables and columns, cloud "azure" everywhere; script 24: web_version.
  EXPECT_EQ(
      query(c,
            "SELECT entity_id, cloud_identifier, cloud, web_version, locked "
            "FROM images ORDER BY entity_id"),
      (Rows{{"img-b3", "/img/b3", "azure", "", "f"}, {"img-zul", "/img/zul", "azure", "", "f"}}));
  // Ordered by entity_id, so "it-cpu" comes before "it-gpu", whatever order the rows were inserted
  // in.
  EXPECT_EQ(query(c,
                  "SELECT entity_id, cloud_identifier, cloud FROM instance_types "
                  "ORDER BY entity_id"),
            (Rows{{"it-cpu", "Standard_D4", "azure"}, {"it-gpu", "Standard_NC6", "azure"}}));
  // Each update_plan table holds a single row here, so these queries need no ORDER BY.
  EXPECT_EQ(query(c, "SELECT entity_id, cloud, web_version FROM update_plan_images"),
            (Rows{{"img-zul", "azure", ""}}));
  EXPECT_EQ(query(c, "SELECT entity_id, cloud_identifier, cloud FROM update_plan_instance_types"),
            (Rows{{"it-8", "Standard_D8", "azure"}}));
  // "user" and "limit" are quoted because both are reserved words in SQL.
  EXPECT_EQ(query(c, "SELECT \"user\", instance_type, \"limit\" FROM user_instance_type_limits"),
            (Rows{{"00000000-0000-0000-0000-0000000000a1", "00000000-0000-0000-0000-0000000000b1",
                   "3"}}));

  // Script 21: each user has a key pair of their own; earlier columns are untouched.
  Rows users = query(c,
                     "SELECT registration_source, api_key_id, api_secret_key FROM users "
                     "ORDER BY id");
  // Ordered by id, so row 0 is user …a1 and row 1 is user …a2. The registration sources inserted
  // at version 9 must come back unchanged.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0][0], "azure-ad");
  EXPECT_EQ(users[1][0], "ldap");
  // query renders NULL as "<null>", so this proves the first user received an api_key_id.
  EXPECT_NE(users[0][1], "<null>");
  EXPECT_NE(users[0][1], users[1][1]);
  EXPECT_NE(users[0][2], users[1][2]);
  for (const auto& u : users) {
    // Each secret must be exactly 32 lowercase hexadecimal characters.
    EXPECT_TRUE(std::regex_match(u[2], std::regex("[0-9a-f]{32}"))) << u[2];
  }

  // Scripts 27 and 28: sessions carry their system's instance type.
  EXPECT_EQ(query(c, R"(SELECT id, instance_type, price_per_hour, instance_type_cloud_identifier,
                               compute_units, gpu FROM sessions ORDER BY id)"),
            (Rows{{"00000000-0000-0000-0000-0000000000e1", "00000000-0000-0000-0000-0000000000b1",
                   "2.5", "Standard_NC6", "6", "t"},
                  {"00000000-0000-0000-0000-0000000000e2", "00000000-0000-0000-0000-0000000000b2",
                   "0.5", "Standard_D4", "4", "f"}}));

  // Script 29: models too, without a session.
  EXPECT_EQ(
      query(c, R"(SELECT session, instance_type, instance_type_cloud_identifier,
                               price_per_hour, compute_units, gpu FROM zul_models)"),
      (Rows{{"<null>", "00000000-0000-0000-0000-0000000000b1", "Standard_NC6", "2.5", "6", "t"}}));
}

// The rules that the version-29 tables enforce, each tried on a small fixture.
class SchemaRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test in this fixture starts from a fresh database at version 29. The rows inserted
    // below (two users, three instance types, one image, two update plans) are what the tests
    // refer to by id.
    migrateTo(db_, 29);
    conn_ = open(db_.params());
    db_.exec(R"SQL(
      INSERT INTO users (id, name, email, registration_source) VALUES
        ('00000000-0000-0000-0000-0000000000a1', 'Ann', 'ann@example.org', 'ldap'),
        ('00000000-0000-0000-0000-0000000000a2', 'Bob', 'bob@example.org', 'ldap');
      INSERT INTO instance_types (id, cloud_identifier, text, price_per_hour, compute_units,
                                  update_version, entity_id, cloud) VALUES
        ('00000000-0000-0000-0000-0000000000b1', 't3.large', 'L', 0.1, 2, 1, 'it-1', 'aws'),
        ('00000000-0000-0000-0000-0000000000b2', 't3.small', 'S', 0.05, 1, 1, 'it-2', 'aws'),
        ('00000000-0000-0000-0000-0000000000b3', 't3.micro', 'XS', 0.01, 1, 1, 'it-3', 'aws');
      INSERT INTO images (id, text, version, build_number, product, update_version, entity_id,
                          cloud) VALUES
        ('00000000-0000-0000-0000-0000000000c1', 'Zul', '1.0', '1', 'zul', 1, 'img-1', 'aws');
      INSERT INTO update_plans (id, schema_version, update_number) VALUES
        ('00000000-0000-0000-0000-000000000101', '1', 1),
        ('00000000-0000-0000-0000-000000000102', '1', 2);
    )SQL");
  }

  // The error text of a statement that should fail; empty when it succeeded.
  std::string errorOf(const std::string& sql) {
    std::string error;
    // The query result is thrown away; only the error text is kept, and it stays empty when the
    // statement succeeds.
    queryOrError(conn_.get(), sql, {}, &error);
    return error;
  }

  std::string systemInsert(const std::string& id, const std::string& owner,
                           const std::string& extraCols, const std::string& extraVals) {
    // The SQL is built by concatenation, so extraCols and extraVals must each start with ", " or
    // be empty. For example, ", object_version" and ", 2" give "INSERT INTO systems (id,
    // instance_type, name, owner, object_version) VALUES ('<id>', '…b1', 'sys', '<owner>', 2)".
    // The instance type is always b1.
    return "INSERT INTO systems (id, instance_type, name, owner" + extraCols + ") VALUES ('" + id +
           "', '00000000-0000-0000-0000-0000000000b1', 'sys', '" + owner + "'" + extraVals + ")";
  }

  // The database object exists before SetUp runs; conn_ stays empty until SetUp opens it.
  TestDatabase db_{"corvik_mig"};
  db::PgConnPtr conn_;
};

TEST_F(SchemaRules, SystemsNeedObjectVersionAndSshAuthMethod) {
  const std::string id = "00000000-0000-0000-0000-0000000000d1";
  const std::string owner = "00000000-0000-0000-0000-0000000000a1";
  // Every case inserts the same id. Only the last case succeeds, so the failing cases never
  // collide with an existing row, and the defaults query below reads exactly one system.
  struct Case {
    std::string cols, vals, expectedError;
  } cases[] = {
      {", ssh_auth_method", ", 'custom-ssh-keys'", "\"object_version\""},
      {", object_version", ", 2", "\"ssh_auth_method\""},
      {", object_version, ssh_auth_method", ", 0, 'custom-ssh-keys'",
       "systems_object_version_check"},
      {", object_version, ssh_auth_method", ", 1, ''", "systems_ssh_auth_method_check"},
      {", object_version, ssh_auth_method", ", 2, 'custom-ssh-keys'", ""},
  };
  for (const auto& c : cases) {
    std::string err = errorOf(systemInsert(id, owner, c.cols, c.vals));
    if (c.expectedError.empty()) {
      // An empty expected error means the insert must succeed.
      EXPECT_EQ(err, "") << c.cols << c.vals;
    } else {
      // The expected text is matched as a substring of the server's error. It is either a quoted
      // column name, for a missing required value, or the name of the check constraint that
      // refused the row.
      EXPECT_NE(err.find(c.expectedError), std::string::npos) << c.cols << c.vals << ": " << err;
    }
  }
  // The defaults of a new system.
  EXPECT_EQ(query(conn_.get(), R"(SELECT status, in_transition, config_toml_status,
      idle_timeout_interval, disk_size_gb, username, length(password), vm_status, product_status,
      provisioned, can_fail, new_instance_type,
      idle_timeout - created_at BETWEEN interval '59 minutes' AND interval '61 minutes'
      FROM systems)"),
            (Rows{{"100", "t", "100", "60", "256", "ostrel", "15", "100", "100", "f", "f", "<null>",
                   "t"}}));
}

// The cases run in order, and the second update_plan_images insert depends on the first having
// stored entity "e" in plan …101.
TEST_F(SchemaRules, TagLabelChecksAndUniqueEntityIds) {
  struct Case {
    std::string sql;
    bool ok;
  } cases[] = {
      {"INSERT INTO tags (label, input_type, required) VALUES ('', 'text', false)", false},
      {"INSERT INTO tags (label, input_type, required) VALUES (NULL, '', false)", true},
      {"INSERT INTO tags (label, input_type, required) VALUES ('team', 'text', true)", true},
      {"INSERT INTO images (text, version, build_number, product, update_version, entity_id, "
       "cloud) VALUES ('Zul', '1.1', '2', 'zul', 1, 'img-1', 'aws')",
       false},
      {"INSERT INTO instance_types (cloud_identifier, text, price_per_hour, compute_units, "
       "update_version, entity_id, cloud) VALUES ('x', 'X', 1, 1, 1, 'it-1', 'aws')",
       false},
      {"INSERT INTO update_plan_images (text, version, build_number, product, update_plan, "
       "status, update_version, entity_id, cloud) VALUES "
       "('Zul', '1', '1', 'zul', '00000000-0000-0000-0000-000000000101', 100, 1, 'e', 'aws'), "
       "('Zul', '1', '1', 'zul', '00000000-0000-0000-0000-000000000102', 100, 1, 'e', 'aws')",
       true},
      {"INSERT INTO update_plan_images (text, version, build_number, product, update_plan, "
       "status, update_version, entity_id, cloud) VALUES "
       "('Zul', '1', '1', 'zul', '00000000-0000-0000-0000-000000000101', 100, 1, 'e', 'aws')",
       false},
      {"INSERT INTO update_plan_instance_types (cloud_identifier, text, price_per_hour, "
       "compute_units, update_plan, status, update_version, entity_id, cloud) VALUES "
       "('', 'X', 1, 1, '00000000-0000-0000-0000-000000000101', 100, 1, 'x', 'aws')",
       false},
  };
  // A case is expected to fail exactly when ok is false; the error text itself is not checked
  // here.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.sql).empty(), c.ok) << c.sql;
  }
  // Both checks of `tags` test the label, so each alone refuses an empty one.
  for (const char* keep : {"tags_label_check", "tags_label_check1"}) {
    std::string other =
        std::string(keep) == "tags_label_check" ? "tags_label_check1" : "tags_label_check";
    // ALTER TABLE is transactional in PostgreSQL, so the ROLLBACK below restores the dropped
    // constraint for later statements on this connection.
    query(conn_.get(), "BEGIN");
    query(conn_.get(), "ALTER TABLE tags DROP CONSTRAINT " + other);
    std::string err =
        errorOf("INSERT INTO tags (label, input_type, required) VALUES ('', 'a', true)");
    // The refused insert also aborts the open transaction; the ROLLBACK that follows ends it in
    // either case.
    EXPECT_NE(err.find(keep), std::string::npos) << err;
    query(conn_.get(), "ROLLBACK");
  }
}

TEST_F(SchemaRules, DeletingAUserRemovesWhatIsTheirs) {
  const std::string ann = "00000000-0000-0000-0000-0000000000a1";
  const std::string bob = "00000000-0000-0000-0000-0000000000a2";
  // The system …d1, owned by user …a1, is the row that the sessions, models, tag data and first
  // alert below all hang from.
  db_.exec(systemInsert("00000000-0000-0000-0000-0000000000d1", ann,
                        ", object_version, "
                        "ssh_auth_method",
                        ", 1, 'custom-ssh-keys'"));
  db_.exec(R"SQL(
    INSERT INTO ldap_user_data (owner, cn, uid, uid_number, email) VALUES
      ('00000000-0000-0000-0000-0000000000a1', 'ann', 'ann', '1', 'a@x');
    INSERT INTO aws_cognito_user_data (owner, cognito_username, email, name) VALUES
      ('00000000-0000-0000-0000-0000000000a1', 'ann', 'a@x', 'Ann');
    INSERT INTO active_directory_user_data (owner, display_name, object_guid) VALUES
      ('00000000-0000-0000-0000-0000000000a1', 'Ann', '\x0102');
    INSERT INTO azure_ad_user_data (owner, display_name, user_principal_name, azure_id) VALUES
      ('00000000-0000-0000-0000-0000000000a1', 'Ann', 'ann@x', 'az-1');
    INSERT INTO user_instance_type_limits ("user", instance_type) VALUES
      ('00000000-0000-0000-0000-0000000000a1', '00000000-0000-0000-0000-0000000000b1');
    INSERT INTO sessions (id, system, instance_type, price_per_hour, instance_type_cloud_identifier,
                          compute_units, gpu) VALUES
      ('00000000-0000-0000-0000-0000000000e1', '00000000-0000-0000-0000-0000000000d1',
       '00000000-0000-0000-0000-0000000000b1', 0.1, 't3.large', 2, false);
    INSERT INTO zul_models (system, key, instance_type, instance_type_cloud_identifier,
                            price_per_hour, compute_units, gpu, session) VALUES
      ('00000000-0000-0000-0000-0000000000d1', 'm', '00000000-0000-0000-0000-0000000000b1',
       't3.large', 0.1, 2, false, '00000000-0000-0000-0000-0000000000e1');
    INSERT INTO tags (id, label, required) VALUES ('00000000-0000-0000-0000-000000000201', 't', false);
    INSERT INTO tag_data (tag, system, value) VALUES
      ('00000000-0000-0000-0000-000000000201', '00000000-0000-0000-0000-0000000000d1', 'v');
    INSERT INTO alerts (id, system, "user", severity, message) VALUES
      ('00000000-0000-0000-0000-000000000301', '00000000-0000-0000-0000-0000000000d1',
       '00000000-0000-0000-0000-0000000000a1', 200, 'System failure.'),
      ('00000000-0000-0000-0000-000000000302', NULL, NULL, 0, 'note');
    INSERT INTO alert_views (seen_by, alert) VALUES
      ('00000000-0000-0000-0000-0000000000a1', '00000000-0000-0000-0000-000000000302');
  )SQL");

  // Bob's system uses Ann's as its storage system: Ann cannot go.
  db_.exec(systemInsert("00000000-0000-0000-0000-0000000000d2", bob,
                        ", object_version, ssh_auth_method, storage_system",
                        ", 1, 'custom-ssh-keys', '00000000-0000-0000-0000-0000000000d1'"));
  // Deleting user …a1 would also remove their system …d1, but system …d2 still points at …d1 as
  // its storage system, so the foreign key on storage_system refuses the whole delete.
  EXPECT_NE(
      errorOf("DELETE FROM users WHERE id = '" + ann + "'").find("systems_storage_system_fkey"),
      std::string::npos);
  // Removing system …d2 clears the only reference into user …a1's rows from outside them.
  db_.exec("DELETE FROM systems WHERE id = '00000000-0000-0000-0000-0000000000d2'");

  EXPECT_EQ(errorOf("DELETE FROM users WHERE id = '" + ann + "'"), "");
  // After system …d2 is gone, user …a2 owns nothing, so a count of zero in every table shows that
  // all of user …a1's rows went with the user.
  for (const char* table : {"ldap_user_data", "aws_cognito_user_data", "active_directory_user_data",
                            "azure_ad_user_data", "user_instance_type_limits", "systems",
                            "sessions", "zul_models", "tag_data", "alert_views"}) {
    EXPECT_EQ(one(conn_.get(), std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  // Only the alert about nobody is left; the tag itself stays.
  EXPECT_EQ(query(conn_.get(), "SELECT message FROM alerts"), (Rows{{"note"}}));
  EXPECT_EQ(one(conn_.get(), "SELECT count(*) FROM tags"), "1");
}

TEST_F(SchemaRules, InstanceTypesInUseCannotBeDeleted) {
  const std::string ann = "00000000-0000-0000-0000-0000000000a1";
  // System …d1 uses b1, so b1 is in use from the start.
  db_.exec(systemInsert("00000000-0000-0000-0000-0000000000d1", ann,
                        ", object_version, ssh_auth_method", ", 1, 'custom-ssh-keys'"));
  // b1: the system's type. b2: only a session's and a model's. b3: only a user's limit.
  db_.exec(R"SQL(
    INSERT INTO sessions (id, system, instance_type, price_per_hour, instance_type_cloud_identifier,
                          compute_units, gpu) VALUES
      ('00000000-0000-0000-0000-0000000000e1', '00000000-0000-0000-0000-0000000000d1',
       '00000000-0000-0000-0000-0000000000b2', 0.05, 't3.small', 1, false);
    INSERT INTO user_instance_type_limits ("user", instance_type, "limit") VALUES
      ('00000000-0000-0000-0000-0000000000a1', '00000000-0000-0000-0000-0000000000b3', 2);
  )SQL");
  // b1 is refused because system …d1 still refers to it.
  EXPECT_NE(errorOf("DELETE FROM instance_types WHERE id = '00000000-0000-0000-0000-0000000000b1'"),
            "");
  // b2 is refused only because of the session inserted above.
  EXPECT_NE(errorOf("DELETE FROM instance_types WHERE id = '00000000-0000-0000-0000-0000000000b2'"),
            "");
  // With no sessions left, only the model inserted next refers to b2, so the following refusal is
  // caused by zul_models alone.
  db_.exec("DELETE FROM sessions");
  db_.exec(R"SQL(
    INSERT INTO zul_models (system, key, instance_type, instance_type_cloud_identifier,
                            price_per_hour, compute_units, gpu) VALUES
      ('00000000-0000-0000-0000-0000000000d1', 'm', '00000000-0000-0000-0000-0000000000b2',
       't3.small', 0.05, 1, false);
  )SQL");
  EXPECT_NE(errorOf("DELETE FROM instance_types WHERE id = '00000000-0000-0000-0000-0000000000b2'"),
            "");
  db_.exec("DELETE FROM zul_models");
  // Once the model is gone, nothing refers to b2 and its delete succeeds.
  EXPECT_EQ(errorOf("DELETE FROM instance_types WHERE id = '00000000-0000-0000-0000-0000000000b2'"),
            "");
  // A user's limit does not block deleting its instance type. The limit row is removed with the
  // type, which the count of 0 below confirms.
  EXPECT_EQ(errorOf("DELETE FROM instance_types WHERE id = '00000000-0000-0000-0000-0000000000b3'"),
            "");
  EXPECT_EQ(one(conn_.get(), "SELECT count(*) FROM user_instance_type_limits"), "0");
}

TEST_F(SchemaRules, NowUtcIsTheTransactionTimeInUtc) {
  // In a session of another zone, a "with time zone" column filled by now_utc() reads the UTC
  // wall time as a time of that zone.
  query(conn_.get(), "SET TimeZone = 'Europe/Berlin'");
  // Inside one transaction now() returns the same start time on every call, so the comparisons
  // below are exact equalities with no clock drift between them.
  query(conn_.get(), "BEGIN");
  EXPECT_EQ(one(conn_.get(), "SELECT now_utc() = (now() AT TIME ZONE 'UTC')"), "t");
  EXPECT_EQ(one(conn_.get(), "SELECT pg_typeof(now_utc())::text"), "timestamp without time zone");
  query(conn_.get(),
        "INSERT INTO users (id, name, email, registration_source) VALUES "
        "('00000000-0000-0000-0000-0000000000a9', 'Z', 'z@x', 'ldap')");
  // created_at is filled in by the table, not by this insert. Reading now_utc() as a Berlin time
  // gives back the stored value, which shows the column holds the UTC wall time labelled with the
  // session's zone.
  EXPECT_EQ(one(conn_.get(),
                "SELECT created_at = (now_utc() AT TIME ZONE 'Europe/Berlin') "
                "FROM users WHERE name = 'Z'"),
            "t");
  // COMMIT ends the transaction opened above, so the connection is back outside a transaction when
  // the fixture tears down.
  query(conn_.get(), "COMMIT");
}

}  // namespace
}  // namespace corvik::testing
