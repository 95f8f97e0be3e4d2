/*
 * Builds libpq connection keyword lists and opens PostgreSQL sessions from them. serviceParams
 * turns the service options into a ConnParams, with can replace single keywords on a copy, and
 * connect hands the pairs to libpq as parallel key and value arrays. quoteIdentifier double-quotes
 * a name for statements that cannot take parameters.
 */
#include "internal/db/connect.h"

namespace corvik::db {

// Works on a copy, so the original is unchanged. Only the first pair with a matching key is
// replaced; if no key matches, the pair is appended at the end.
ConnParams ConnParams::with(const std::string& key, std::string value) const {
  ConnParams out = *this;
  for (auto& [k, v] : out.keywords) {
    if (k == key) {
      v = std::move(value);
      return out;
    }
  }
  out.keywords.emplace_back(key, std::move(value));
  return out;
}

std::string ConnParams::get(const std::string& key) const {
  for (const auto& [k, v] : keywords)
    if (k == key) return v;
  // A missing key and a key whose value is empty both give an empty string.
  return {};
}

ConnParams serviceParams(const ConnOptions& options) {
  ConnParams p;
  // Empty option values stay in the list; connect drops them, so libpq falls back to its own
  // defaults.
  p.keywords = {
      {"host", options.host},         {"port", options.port},     {"user", options.user},
      {"password", options.password}, {"dbname", options.dbname}, {"sslmode", options.sslmode},
      {"options", "-c TimeZone=UTC"}, {"connect_timeout", "10"},
  };
  return p;
}

Result<PgConnPtr> connect(const ConnParams& params) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params.keywords) {
    // The pointers stay valid only while params is alive and unmodified, which holds for the whole
    // call.
    if (v.empty()) continue;  // libpq's own default then applies
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // libpq reads both arrays up to a null entry, so the terminators are required.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // An expand_dbname of 0 keeps libpq from parsing dbname as a connection string.
  PgConnPtr conn(PQconnectdbParams(keys.data(), values.data(), 0));
  if (!conn) return fail("out of memory opening a database session", ErrorCode::kUnavailable);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn.get());
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return fail(msg, ErrorCode::kUnavailable);
  }
  return conn;
}

std::string quoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // Each embedded quote is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace corvik::db
