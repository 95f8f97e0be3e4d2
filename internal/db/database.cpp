#include "internal/db/database.h"

#include <fmt/core.h>

#include <atomic>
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

// The result of one statement: its rows, or its failure with the server's message.
Result<Rows> resultOf(PGconn* conn, PGresult* res) {
  Rows rows(res);
  auto status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
  if (!res) return fail(trimmed(PQerrorMessage(conn)), ErrorCode::kUnavailable);
  std::string msg = trimmed(PQresultErrorMessage(res));
  if (msg.empty()) msg = trimmed(PQerrorMessage(conn));
  ErrorCode code = codeForState(PQresultErrorField(res, PG_DIAG_SQLSTATE));
  if (PQstatus(conn) != CONNECTION_OK) code = ErrorCode::kUnavailable;
  return fail(msg, code);
}

// FNV-1a: stable across runs and builds, so a statement keeps its name in the server's views.
std::string statementName(std::string_view sql) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : sql) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("corvik_{:016x}", h);
}

// A prepared statement that no longer fits the server's schema ("cached plan must not change
// result type" after a table changed) or that the server no longer knows.
bool preparedGone(const PGresult* res) {
  if (!res || PQresultStatus(res) != PGRES_FATAL_ERROR) return false;
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (!state) return false;
  if (strcmp(state, "26000") == 0) return true;  // invalid_sql_statement_name
  const char* msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  return strcmp(state, "0A000") == 0 && msg &&
         strstr(msg, "cached plan must not change result type") != nullptr;
}

bool outsideTransaction(PGconn* conn) {
  return PQtransactionStatus(conn) == PQTRANS_IDLE;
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

Session::Session(Database* db, Connection conn) : db_(db), conn_(std::move(conn)) {}
Session::Session(Session&& o) noexcept : db_(o.db_), conn_(std::move(o.conn_)) {}
Session::~Session() {
  release();
}

Status Session::control(const char* sql) {
  if (!conn_.pg) return fail("the session was given back", ErrorCode::kInternal);
  auto r = resultOf(conn_.pg.get(), PQexec(conn_.pg.get(), sql));
  if (!r.ok()) return r.error();
  return {};
}

void Session::release() {
  if (conn_.pg && db_) db_->giveBack(std::move(conn_));
  conn_ = Connection{};
}

void Session::forget(const std::string& sql) {
  auto it = conn_.prepared.find(sql);
  if (it == conn_.prepared.end()) return;
  conn_.stale.push_back(it->second);
  conn_.prepared.erase(it);
}

Result<std::string> Session::preparedName(const std::string& sql) {
  if (auto it = conn_.prepared.find(sql); it != conn_.prepared.end()) return it->second;
  PGconn* pg = conn_.pg.get();
  // A failed transaction only takes its end; that runs unprepared.
  if (PQtransactionStatus(pg) == PQTRANS_INERROR) return std::string();
  if (!conn_.stale.empty() && outsideTransaction(pg)) {
    // Outside a transaction a failed DEALLOCATE (of a name the server already dropped) harms
    // nothing.
    for (const auto& name : conn_.stale) {
      Rows(PQexec(pg, ("DEALLOCATE " + name).c_str()));
      conn_.names.erase(name);
    }
    conn_.stale.clear();
  }
  if (conn_.prepared.size() >= kMaxPreparedPerConnection) return std::string();
  std::string name = statementName(sql);
  // A name still held (a stale one inside a transaction, or another text's with the same hash)
  // would fail the prepare and with it the caller's transaction.
  if (conn_.names.count(name)) return std::string();
  // No parameter types: the server infers them, as it does for an unprepared statement.
  auto prepared = resultOf(pg, PQprepare(pg, name.c_str(), sql.c_str(), 0, nullptr));
  if (!prepared.ok()) return prepared.error();
  conn_.names.insert(name);
  conn_.prepared.emplace(sql, name);
  return name;
}

namespace {
// The parameters' texts and the pointers libpq takes to them.
struct ParamTexts {
  explicit ParamTexts(const Args& args) {
    texts.reserve(args.size());
    for (const auto& a : args) texts.push_back(a.paramText());
    values.reserve(args.size());
    for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
  }
  int count() const { return static_cast<int>(values.size()); }
  std::vector<std::optional<std::string>> texts;
  std::vector<const char*> values;
};
}  // namespace

Result<Rows> Session::run(std::string_view sql, const Args& args) {
  if (!conn_.pg) return fail("the session was given back", ErrorCode::kInternal);
  ParamTexts params(args);
  const int n = params.count();
  PGconn* pg = conn_.pg.get();
  std::string query(sql);
  const bool wasOutside = outsideTransaction(pg);
  for (int attempt = 0;; ++attempt) {
    auto name = preparedName(query);
    if (!name.ok()) return name.error();
    PGresult* res =
        name->empty()
            ? PQexecParams(pg, query.c_str(), n, nullptr, params.values.data(), nullptr, nullptr, 0)
            : PQexecPrepared(pg, name->c_str(), n, params.values.data(), nullptr, nullptr, 0);
    if (!name->empty() && preparedGone(res)) {
      forget(query);
      // Outside a transaction the failure cost nothing, so the statement is prepared anew and run
      // once more; inside one the transaction is already lost and the caller sees the failure.
      if (wasOutside && attempt == 0) {
        PQclear(res);
        continue;
      }
    }
    return resultOf(pg, res);
  }
}

Status Session::stream(std::string_view sql, const Args& args, const RowSink& each) {
  if (!conn_.pg) return fail("the session was given back", ErrorCode::kInternal);
  ParamTexts params(args);
  const int n = params.count();
  PGconn* pg = conn_.pg.get();
  std::string query(sql);
  const bool wasOutside = outsideTransaction(pg);
  for (int attempt = 0;; ++attempt) {
    auto name = preparedName(query);
    if (!name.ok()) return name.error();
    int sent = name->empty() ? PQsendQueryParams(pg, query.c_str(), n, nullptr,
                                                 params.values.data(), nullptr, nullptr, 0)
                             : PQsendQueryPrepared(pg, name->c_str(), n, params.values.data(),
                                                   nullptr, nullptr, 0);
    if (!sent) return fail(trimmed(PQerrorMessage(pg)), ErrorCode::kUnavailable);
    if (!PQsetSingleRowMode(pg)) {
      // The rows would come as one result that never reaches `each`: an empty success. The
      // result is read and dropped so that the session can run its next statement.
      while (PGresult* res = PQgetResult(pg)) PQclear(res);
      return fail("cannot read the result row by row (single-row mode refused)",
                  ErrorCode::kInternal);
    }
    Status outcome;
    bool sinkFailed = false;
    bool handed = false;
    bool again = false;
    // Every result is taken, also after a failure, so the session is ready for its next statement.
    while (PGresult* res = PQgetResult(pg)) {
      if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
        Rows row(res);
        if (sinkFailed) continue;
        handed = true;
        if (Status st = each(row); !st.ok()) {
          sinkFailed = true;
          outcome = st;
        }
        continue;
      }
      if (!name->empty() && preparedGone(res)) {
        forget(query);
        // As in run(); a retry is only safe before any row went out.
        if (wasOutside && attempt == 0 && !handed) {
          PQclear(res);
          again = true;
          continue;
        }
      }
      auto done = resultOf(pg, res);
      if (!done.ok() && !sinkFailed) outcome = done.error();
    }
    if (again) continue;
    return outcome;
  }
}

// ---- Tx ----

Tx::Tx(Session session) : session_(std::move(session)) {}
Tx::~Tx() {
  if (!done_) (void)rollback();
}
Result<Rows> Tx::run(std::string_view sql, const Args& args) {
  return session_.run(sql, args);
}
Status Tx::stream(std::string_view sql, const Args& args, const RowSink& each) {
  return session_.stream(sql, args, each);
}
Status Tx::commit() {
  done_ = true;
  Status st = session_.control("COMMIT");
  session_.release();
  return st;
}
Status Tx::rollback() {
  done_ = true;
  Status st = session_.control("ROLLBACK");
  session_.release();
  return st;
}

// ---- Database ----

struct Database::Impl {
  std::mutex mu;
  std::vector<Connection> idle;  // guarded by mu
  bool closed = false;           // guarded by mu
  std::atomic<int64_t> opened{0};
};

Database::Database(ConnParams params, PoolOptions options)
    : params_(std::move(params)), options_(options), impl_(std::make_unique<Impl>()) {}

Database::~Database() {
  close();
}

Result<Session> Database::session() {
  for (;;) {
    Connection conn;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->idle.empty()) break;
      conn = std::move(impl_->idle.back());
      impl_->idle.pop_back();
    }
    if (PQstatus(conn.pg.get()) == CONNECTION_OK) return Session(this, std::move(conn));
  }
  auto conn = connect(params_);
  if (!conn.ok()) return conn.error();
  impl_->opened.fetch_add(1, std::memory_order_relaxed);
  Connection fresh;
  fresh.pg = std::move(*conn);
  return Session(this, std::move(fresh));
}

int64_t Database::connectionsOpened() const {
  return impl_->opened.load(std::memory_order_relaxed);
}

Result<Tx> Database::beginWith(const char* sql) {
  auto s = session();
  if (!s.ok()) return s.error();
  if (Status st = s->control(sql); !st.ok()) return st.error();
  return Tx(std::move(*s));
}

Result<Tx> Database::begin() {
  return beginWith("BEGIN");
}

Result<Tx> Database::beginReadOnly() {
  return beginWith("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
}

Result<Rows> Database::run(std::string_view sql, const Args& args) {
  auto s = session();
  if (!s.ok()) return s.error();
  return s->run(sql, args);
}

Status Database::stream(std::string_view sql, const Args& args, const RowSink& each) {
  auto s = session();
  if (!s.ok()) return s.error();
  return s->stream(sql, args, each);
}

void Database::close() {
  std::vector<Connection> idle;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    idle.swap(impl_->idle);
  }
}

void Database::giveBack(Connection conn) {
  // A session left inside a failed or open transaction, or one whose link broke, is not reused.
  if (PQstatus(conn.pg.get()) != CONNECTION_OK ||
      PQtransactionStatus(conn.pg.get()) != PQTRANS_IDLE) {
    return;
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->closed || static_cast<int>(impl_->idle.size()) >= options_.maxIdle) return;
  impl_->idle.push_back(std::move(conn));
}

}  // namespace corvik::db
