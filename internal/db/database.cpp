#include "internal/db/database.h"

#include <cstring>
#include <mutex>

namespace corvik::db {
namespace {

// SQLSTATE classes that callers may want to tell apart.
ErrorCode codeForState(const char* state) {
  if (!state) return ErrorCode::kUnknown;
  if (strcmp(state, "23505") == 0) return ErrorCode::kAlreadyExists;        // unique_violation
  if (strncmp(state, "23", 2) == 0) return ErrorCode::kFailedPrecondition;  // integrity
  if (strncmp(state, "08", 2) == 0) return ErrorCode::kUnavailable;         // connection exception
  return ErrorCode::kUnknown;
}

std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// ---- Rows ----

Rows::Rows(PGresult* res) : res_(res) {}
int Rows::size() const {
  return res_ ? PQntuples(res_.get()) : 0;
}
int Rows::columns() const {
  return res_ ? PQnfields(res_.get()) : 0;
}
std::string_view Rows::columnName(int col) const {
  return PQfname(res_.get(), col);
}
int Rows::columnIndex(std::string_view name) const {
  for (int c = 0; c < columns(); ++c)
    if (columnName(c) == name) return c;
  return -1;
}
bool Rows::isNull(int row, int col) const {
  return PQgetisnull(res_.get(), row, col) != 0;
}
std::string_view Rows::text(int row, int col) const {
  return {PQgetvalue(res_.get(), row, col), static_cast<size_t>(PQgetlength(res_.get(), row, col))};
}

// ---- Session ----

Session::Session(Database* db, PgConnPtr conn) : db_(db), conn_(std::move(conn)) {}
Session::Session(Session&& o) noexcept : db_(o.db_), conn_(std::move(o.conn_)) {}
Session::~Session() {
  if (conn_ && db_) db_->giveBack(std::move(conn_));
}

Result<Rows> Session::run(std::string_view sql, const Args& args) {
  std::vector<std::optional<std::string>> texts;
  texts.reserve(args.size());
  for (const auto& a : args) texts.push_back(a.paramText());
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
  std::string query(sql);
  PGresult* res = PQexecParams(conn_.get(), query.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
  Rows rows(res);
  auto status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
  if (!res) return fail(trimmed(PQerrorMessage(conn_.get())), ErrorCode::kUnavailable);
  std::string msg = trimmed(PQresultErrorMessage(res));
  if (msg.empty()) msg = trimmed(PQerrorMessage(conn_.get()));
  ErrorCode code = codeForState(PQresultErrorField(res, PG_DIAG_SQLSTATE));
  if (PQstatus(conn_.get()) != CONNECTION_OK) code = ErrorCode::kUnavailable;
  return fail(msg, code);
}

// ---- Tx ----

Tx::Tx(Session session) : session_(std::move(session)) {}
Tx::~Tx() {
  if (!done_) (void)rollback();
}
Result<Rows> Tx::run(std::string_view sql, const Args& args) {
  return session_.run(sql, args);
}
Status Tx::commit() {
  done_ = true;
  auto r = session_.run("COMMIT", {});
  if (!r.ok()) return r.error();
  return {};
}
Status Tx::rollback() {
  done_ = true;
  auto r = session_.run("ROLLBACK", {});
  if (!r.ok()) return r.error();
  return {};
}

// ---- Database ----

struct Database::Impl {
  std::mutex mu;
  std::vector<PgConnPtr> idle;  // guarded by mu
  bool closed = false;          // guarded by mu
};

Database::Database(ConnParams params, PoolOptions options)
    : params_(std::move(params)), options_(options), impl_(std::make_unique<Impl>()) {}

Database::~Database() {
  close();
}

Result<Session> Database::session() {
  for (;;) {
    PgConnPtr conn;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->idle.empty()) break;
      conn = std::move(impl_->idle.back());
      impl_->idle.pop_back();
    }
    if (PQstatus(conn.get()) == CONNECTION_OK) return Session(this, std::move(conn));
  }
  auto conn = connect(params_);
  if (!conn.ok()) return conn.error();
  return Session(this, std::move(*conn));
}

Result<Tx> Database::begin() {
  auto s = session();
  if (!s.ok()) return s.error();
  auto r = s->run("BEGIN", {});
  if (!r.ok()) return r.error();
  return Tx(std::move(*s));
}

Result<Rows> Database::run(std::string_view sql, const Args& args) {
  auto s = session();
  if (!s.ok()) return s.error();
  return s->run(sql, args);
}

void Database::close() {
  std::vector<PgConnPtr> idle;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    idle.swap(impl_->idle);
  }
}

void Database::giveBack(PgConnPtr conn) {
  // A session left inside a failed or open transaction, or one whose link broke, is not reused.
  if (PQstatus(conn.get()) != CONNECTION_OK || PQtransactionStatus(conn.get()) != PQTRANS_IDLE) {
    return;
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->closed || static_cast<int>(impl_->idle.size()) >= options_.maxIdle) return;
  impl_->idle.push_back(std::move(conn));
}

}  // namespace corvik::db
