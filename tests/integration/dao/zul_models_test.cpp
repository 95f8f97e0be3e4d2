/*
 * Integration tests for the DAO that stores the model list a system reports. SetUp builds a user,
 * two instance types, an image and one system; each test then calls PersistModels with JSON
 * decoded into ZULModelJSON records, the system record re-read from the database, and a session
 * id. Effects are checked as raw column text through column(), and through GetForSystemId and
 * ListAll. The helpers throw on any failure, so a broken precondition ends the test as an uncaught
 * exception instead of letting later assertions run on bad data.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/dao/zul_models.h"
#include "tests/integration/dao/dao_fixture.h"

namespace corvik::testing {
namespace {

class ZULModelsTest : public DaoTest {
 protected:
  // The two instance types differ in price, compute units and GPU, so a row's snapshot shows which
  // type the system had when that row was first stored.
  void SetUp() override {
    owner_ = user("ann");
    small_ = instanceType("small", 1.5, 2);
    large_ = instanceType("large", 4.0, 8, "aws", true);
    img_ = image("zul");
    system_ = system({.owner = owner_, .instanceType = small_, .image = img_, .name = "models-1"});
  }

  // Re-reads the system on every call so PersistModels sees changes made by raw SQL, such as the
  // instance type update in the first test; a lookup error and an absent row both throw.
  dao::SystemDO record(const std::string& id) {
    auto s = dao().FindById(id);
    if (!s.ok()) throw std::runtime_error(s.error().text());
    if (!*s) throw std::runtime_error("no system " + id);
    return **s;
  }
  // Inserts a session row with raw SQL using the small type's figures and returns its generated
  // id, which PersistModels then records on models it stores.
  std::string session(const std::string& systemId) {
    return one(
        "INSERT INTO sessions(system, instance_type, price_per_hour, compute_units, gpu, "
        "instance_type_cloud_identifier) VALUES ($1, $2, 1.5, 2, false, 'small-id') "
        "RETURNING id",
        {systemId, small_});
  }
  // A JSON decode failure throws, so a typo in a test's literal cannot turn into an empty model
  // list.
  std::vector<dao::ZULModelJSON> models(const std::string& json) {
    std::vector<dao::ZULModelJSON> out;
    Status st = formats::decodeJson(json, out);
    if (!st.ok()) throw std::runtime_error(st.error().text());
    return out;
  }
  // Casts the column to text and turns SQL NULL into the literal NULL, so every check is a string
  // comparison; for example a true boolean reads back as "true" and a missing target as "NULL".
  std::string column(const std::string& key, const std::string& col) {
    return one("SELECT coalesce(" + col + "::text, 'NULL') FROM zul_models WHERE key = $1", {key});
  }

  // Built from the base fixture's db_, which already exists because base classes are constructed
  // before members.
  dao::ZULModelsDao models_{db_};
  std::string owner_, small_, large_, img_, system_;
};

// First refresh inserts one and three; the second updates one, inserts two and, since three is
// absent from it, marks three deleted.
TEST_F(ZULModelsTest, RefreshInsertsUpdatesAndMarksDeleted) {
  std::string s1 = session(system_);
  ASSERT_TRUE(models_
                  .PersistModels(models(R"([{"key": "one", "status": -1, "score": 0.5},
                                                 {"key": "three", "status": 0}])"),
                                 record(system_), s1)
                  .ok());
  // The system is rescaled and a new session runs before the next refresh.
  exec("UPDATE systems SET instance_type = $1 WHERE id = $2", {large_, system_});
  std::string s2 = session(system_);
  ASSERT_TRUE(models_
                  .PersistModels(models(R"([{"key": "one", "status": 0, "score": 0.9},
                                                 {"key": "two", "status": -1}])"),
                                 record(system_), s2)
                  .ok());
  // A model missing from a refresh is kept with status -1000 rather than removed.
  EXPECT_EQ(column("three", "status"), "-1000");
  EXPECT_EQ(column("one", "status"), "0");
  EXPECT_EQ(column("one", "score"), "0.9");
  // The snapshot and the session of the first sight stay.
  EXPECT_EQ(column("one", "instance_type"), small_);
  EXPECT_EQ(column("one", "session"), s1);
  // Two is first seen after the rescale, so it snapshots the large type: 8 compute units and a
  // GPU.
  EXPECT_EQ(column("two", "instance_type"), large_);
  EXPECT_EQ(column("two", "compute_units"), "8");
  EXPECT_EQ(column("two", "gpu"), "true");
  EXPECT_EQ(column("two", "session"), s2);

  // The listing drops rows marked -1000 and joins in the owner's email and the system's name.
  auto listed = models_.GetForSystemId(record(system_));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& m : *listed) EXPECT_NE(m.Key.value_or(""), "three");
  EXPECT_EQ(listed->front().OwnerEmail, "ann@example.com");
  EXPECT_EQ(listed->front().SystemName, "models-1");

  // An empty list marks every model deleted; a listed one comes back with its status.
  ASSERT_TRUE(models_.PersistModels({}, record(system_), s2).ok());
  // An empty list marks every row -1000, so nothing is listed.
  EXPECT_TRUE(models_.GetForSystemId(record(system_))->empty());
  ASSERT_TRUE(
      models_.PersistModels(models(R"([{"key": "three", "status": 1}])"), record(system_), s2)
          .ok());
  // A deleted model that is reported again takes the new status, here 1, instead of staying at
  // -1000.
  EXPECT_EQ(column("three", "status"), "1");
}

// Without parameters, dataset and scorer come from the top-level fields and the parameter columns
// stay NULL; with parameters, dataset comes from the nested display name and scorer from
// score_f_name.
TEST_F(ZULModelsTest, DerivedValuesAndAbsentParameters) {
  ASSERT_TRUE(models_
                  .PersistModels(models(R"([
      {"key": "plain", "dataset_name": "d1", "scorer": "AUC", "status": 0},
      {"key": "params", "status": 0, "parameters": {"target_col": "y", "accuracy": 7, "time": 3,
       "interpretability": 5, "dataset": {"display_name": "d2"}, "score_f_name": "RMSE"}},
      {"key": "nostatus"}])"),
                                 record(system_), session(system_))
                  .ok());
  EXPECT_EQ(column("plain", "target"), "NULL");
  EXPECT_EQ(column("plain", "accuracy"), "NULL");
  EXPECT_EQ(column("plain", "time"), "NULL");
  EXPECT_EQ(column("plain", "dataset"), "d1");
  EXPECT_EQ(column("plain", "scorer"), "AUC");
  EXPECT_EQ(column("params", "dataset"), "d2");
  EXPECT_EQ(column("params", "scorer"), "RMSE");
  EXPECT_EQ(column("params", "target"), "y");
  EXPECT_EQ(column("params", "interpretability"), "5");
  // A model without a status is in neither list.
  auto listed = models_.GetForSystemId(record(system_));
  ASSERT_TRUE(listed.ok());
  // Three models were stored but only two are listed: the one without a status is left out.
  EXPECT_EQ(listed->size(), 2u);

  // Both proto forms carry the joined owner email and system name, not only the stored columns.
  auto proto = dao::ZULModelsDao::OneToProto(listed->front());
  auto protoV2 = dao::ZULModelsDao::OneToProtoV2(listed->front());
  EXPECT_EQ(proto.owner_email(), "ann@example.com");
  EXPECT_EQ(protoV2.system_name(), "models-1");
}

// An empty session id is stored as NULL; a later store with a real session fills it, unlike a set
// session, which stays.
TEST_F(ZULModelsTest, SessionNotYetCommittedIsFilledByTheNextStore) {
  ASSERT_TRUE(
      models_.PersistModels(models(R"([{"key": "early", "status": -1}])"), record(system_), "")
          .ok());
  EXPECT_EQ(column("early", "session"), "NULL");
  std::string s = session(system_);
  ASSERT_TRUE(
      models_.PersistModels(models(R"([{"key": "early", "status": 0}])"), record(system_), s).ok());
  EXPECT_EQ(column("early", "session"), s);
}

// Three systems: the fixture's default one, a failed one and a terminated one, each given one
// model whose key embeds its system id so keys stay distinct.
TEST_F(ZULModelsTest, ListAllSkipsTerminatedSystemsAndEveryStoreTouchesTheSystem) {
  std::string stopped = system_;
  std::string failed = system({.owner = owner_,
                               .instanceType = small_,
                               .image = img_,
                               .name = "models-2",
                               .status = dao::SystemStatusFailed});
  std::string gone = system({.owner = owner_,
                             .instanceType = small_,
                             .image = img_,
                             .name = "models-3",
                             .status = dao::SystemStatusTerminated});
  for (const auto& id : {stopped, failed, gone}) {
    ASSERT_TRUE(
        models_.PersistModels(models(R"([{"key": "k)" + id + R"(", "status": 0}])"), record(id), "")
            .ok());
  }
  auto all = models_.ListAll();
  ASSERT_TRUE(all.ok());
  // ListAll returns models of the default and failed systems only; the terminated system's model
  // is stored but not listed.
  ASSERT_EQ(all->size(), 2u);
  for (const auto& m : *all) EXPECT_NE(m.SystemId, gone);

  // Backdating updated_at makes the touch by the next store visible as a jump past 2001.
  exec("UPDATE systems SET updated_at = '2000-01-01' WHERE id = $1", {stopped});
  ASSERT_TRUE(models_
                  .PersistModels(models(R"([{"key": "k)" + stopped + R"(", "status": 0}])"),
                                 record(stopped), "")
                  .ok());
  EXPECT_EQ(one("SELECT updated_at > '2001-01-01' FROM systems WHERE id = $1", {stopped}), "t");
}

// A list with one keyless entry fails as a whole: the keyed model before it is not stored either,
// so the count stays 0.
TEST_F(ZULModelsTest, KeylessModelRefusesTheWholeListButAnEmptyKeyIsAKey) {
  EXPECT_FALSE(
      models_.PersistModels(models(R"([{"key": "a"}, {"status": 0}])"), record(system_), "").ok());
  EXPECT_EQ(one("SELECT count(*) FROM zul_models"), "0");

  ASSERT_TRUE(
      models_
          .PersistModels(models(R"([{"key": "a"}, {"key": "", "status": 0}])"), record(system_), "")
          .ok());
  // quote_literal shows the empty key as '' next to 'a', so an empty string is stored as a key and
  // not as NULL; the model without a status is stored too.
  EXPECT_EQ(one("SELECT string_agg(quote_literal(key), ',' ORDER BY key) FROM zul_models"),
            "'','a'");
}

}  // namespace
}  // namespace corvik::testing
