#pragma once
// Helpers shared by the migration tests: the scripts of the source tree, a file set that records
// which scripts the runner read, plain queries, and a text dump of the schema for comparisons.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/db/connect.h"
#include "internal/db/migration/migrate.h"
#include "tests/support/test_env.h"

namespace corvik::testing {

inline const char* kMigrationDir = CORVIK_SOURCE_DIR "/assets/migration_assets";

inline db::migration::MigrationFiles sourceTreeScripts() {
  return db::migration::directoryFiles(kMigrationDir);
}

// Wraps a file set and remembers every name read, in order.
struct ReadLog {
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(names, {});
  }
};

inline db::migration::MigrationFiles recording(db::migration::MigrationFiles inner,
                                               std::shared_ptr<ReadLog> log) {
  db::migration::MigrationFiles out;
  out.names = inner.names;
  out.read = [inner, log](const std::string& name) {
    {
      std::lock_guard lock(log->mu);
      log->names.push_back(name);
    }
    return inner.read(name);
  };
  return out;
}

// A file set held in memory.
inline db::migration::MigrationFiles memoryFiles(std::map<std::string, std::string> files) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(files));
  db::migration::MigrationFiles out;
  out.names = [shared] {
    std::vector<std::string> names;
    for (const auto& [n, _] : *shared) names.push_back(n);
    return names;
  };
  out.read = [shared](const std::string& name) -> Result<std::string> {
    auto it = shared->find(name);
    if (it == shared->end()) return fail("Asset " + name + " not found");
    return it->second;
  };
  return out;
}

inline db::PgConnPtr open(const db::ConnParams& params) {
  auto conn = db::connect(params);
  if (!conn.ok()) throw std::runtime_error("connect: " + conn.error().text());
  return std::move(conn).value();
}

using Rows = std::vector<std::vector<std::string>>;  // NULL reads as "<null>"

// Runs a statement with text parameters; an empty result and the error text on failure.
inline Rows queryOrError(PGconn* conn, const std::string& sql,
                         const std::vector<std::string>& params, std::string* error) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0);
  Rows rows;
  auto st = PQresultStatus(r);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    if (error) *error = PQresultErrorMessage(r);
    PQclear(r);
    return rows;
  }
  if (error) error->clear();
  for (int i = 0; i < PQntuples(r); ++i) {
    std::vector<std::string> row;
    for (int j = 0; j < PQnfields(r); ++j) {
      row.push_back(PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j));
    }
    rows.push_back(std::move(row));
  }
  PQclear(r);
  return rows;
}

// Like queryOrError, but a failure fails the test.
inline Rows query(PGconn* conn, const std::string& sql,
                  const std::vector<std::string>& params = {}) {
  std::string error;
  Rows rows = queryOrError(conn, sql, params, &error);
  EXPECT_EQ(error, "") << sql;
  return rows;
}

inline std::string one(PGconn* conn, const std::string& sql,
                       const std::vector<std::string>& params = {}) {
  Rows rows = query(conn, sql, params);
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << "expected one value from: " << sql;
    return {};
  }
  return rows[0][0];
}

// The schema of the public schema as text, one object per line: extensions, functions of the
// service, and for every table its columns (in order, with type, nullability and default), its
// constraints and its indexes.
inline std::string schemaDump(PGconn* conn) {
  std::string out;
  for (const auto& r : query(conn,
                             "SELECT extname FROM pg_extension WHERE extname <> 'plpgsql' "
                             "ORDER BY 1")) {
    out += "extension " + r[0] + "\n";
  }
  for (const auto& r : query(conn, R"(
      SELECT p.proname, pg_get_function_identity_arguments(p.oid), pg_get_function_result(p.oid),
             l.lanname, p.provolatile, btrim(p.prosrc, E' \n')
      FROM pg_proc p
      JOIN pg_namespace n ON n.oid = p.pronamespace
      JOIN pg_language l ON l.oid = p.prolang
      WHERE n.nspname = 'public'
        AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.objid = p.oid AND d.deptype = 'e')
      ORDER BY 1, 2)")) {
    out += "function " + r[0] + "(" + r[1] + ") returns " + r[2] + " language " + r[3] +
           " volatility " + r[4] + " body " + r[5] + "\n";
  }
  // Per table: its columns, constraints and indexes, each list in its own order.
  std::map<std::string, std::vector<std::string>> tables;
  for (const auto& r : query(conn, R"(
      SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
      WHERE n.nspname = 'public' AND c.relkind = 'r')")) {
    tables[r[0]];
  }
  for (const auto& r : query(conn, R"(
      SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod),
             CASE WHEN a.attnotnull THEN 'NOT NULL' ELSE 'NULL' END,
             coalesce(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '')
      FROM pg_attribute a
      JOIN pg_class c ON c.oid = a.attrelid
      JOIN pg_namespace n ON n.oid = c.relnamespace
      LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
      WHERE n.nspname = 'public' AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped
      ORDER BY c.relname, a.attnum)")) {
    tables[r[0]].push_back("  column " + r[0] + "." + r[1] + " " + r[2] + " " + r[3] + r[4]);
  }
  for (const auto& r : query(conn, R"(
      SELECT c.relname, con.conname, pg_get_constraintdef(con.oid)
      FROM pg_constraint con
      JOIN pg_class c ON c.oid = con.conrelid
      JOIN pg_namespace n ON n.oid = c.relnamespace
      WHERE n.nspname = 'public'
      ORDER BY c.relname, con.conname)")) {
    tables[r[0]].push_back("  constraint " + r[1] + " " + r[2]);
  }
  for (const auto& r : query(conn, R"(
      SELECT tablename, indexname, indexdef FROM pg_indexes WHERE schemaname = 'public'
      ORDER BY tablename, indexname)")) {
    tables[r[0]].push_back("  index " + r[1] + " " + r[2]);
  }
  for (const auto& [table, lines] : tables) {
    out += "table " + table + "\n";
    for (const auto& l : lines) out += l + "\n";
  }
  return out;
}

}  // namespace corvik::testing
