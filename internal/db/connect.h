#pragma once
// Opening PostgreSQL sessions. Connection parameters always travel to libpq as keyword arrays,
// never assembled into one conninfo text, so a password or database name with blanks or quotes
// reaches the server unchanged. Every session runs with TimeZone=UTC.

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::db {

struct ConnParams {
  std::vector<std::pair<std::string, std::string>> keywords;

  // Replaces (or adds) one keyword.
  ConnParams with(const std::string& key, std::string value) const;
  std::string get(const std::string& key) const;
};

// Where and as whom the service's sessions connect, as the wiring read them from the settings. An
// empty field leaves libpq's own default.
struct ConnOptions {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
  std::string sslmode;
};

// The options as session parameters, plus the UTC session zone and a 10-second connect timeout.
ConnParams serviceParams(const ConnOptions& options);

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;

// One session; the failure carries libpq's message.
Result<PgConnPtr> connect(const ConnParams& params);

// Quotes an identifier for the few statements that cannot take parameters (CREATE DATABASE).
std::string quoteIdentifier(const std::string& name);

}  // namespace corvik::db
