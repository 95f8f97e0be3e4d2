#pragma once
// The shared, pooled database handle. Safe for use by many threads: each statement or transaction
// borrows one session and gives it back. Sessions that broke are dropped instead of kept.
//
// Each pooled connection prepares the statements it runs once, under a name made from a hash of
// the statement text, and runs them by name afterwards, so the server parses and plans them once
// per connection instead of on every call. The prepared names live and die with the connection.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "internal/db/connect.h"
#include "internal/db/value.h"

namespace corvik::db {

class Database;

// The rows of one result, read as text cells by column name or index.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* res);
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;

  int size() const;
  int columns() const;
  std::string_view columnName(int col) const;
  int columnIndex(std::string_view name) const;  // -1 when absent
  bool isNull(int row, int col) const;
  std::string_view text(int row, int col) const;

 private:
  struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> res_;
};

// Takes the rows of a result as they arrive.
using RowSink = std::function<Status(const Rows&)>;

// One open connection and the statements prepared on it.
struct Connection {
  PgConnPtr pg;
  std::unordered_map<std::string, std::string> prepared;  // statement text -> prepared name
  std::unordered_set<std::string> names;                  // names in use on the server
  // Names that no longer match their table (dropped when the connection is next outside a
  // transaction, since a failed transaction cannot run DEALLOCATE).
  std::vector<std::string> stale;
};

// How many statements one connection keeps prepared; statements built with a varying number of
// placeholders beyond it run unprepared.
inline constexpr size_t kMaxPreparedPerConnection = 512;

// A session lent out of the pool; goes back (or is closed when broken) when it ends.
class Session {
 public:
  Session(Database* db, Connection conn);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) = delete;
  ~Session();

  // Runs one statement with bound parameters. Database failures carry the server's message;
  // constraint violations have ErrorCode::kAlreadyExists (unique) or kFailedPrecondition.
  Result<Rows> run(std::string_view sql, const Args& args);
  // Runs one statement and hands its rows to `each` one at a time as they arrive (each Rows holds
  // one row), so a large result is never held whole. A failure of `each` stops the handing; the
  // rest of the result is read and dropped, and that failure is returned.
  Status stream(std::string_view sql, const Args& args, const RowSink& each);
  // Runs a statement without parameters and without preparing it: transaction control, which has
  // no plan worth keeping and must reach the server also when the connection's prepared names are
  // gone (a ROLLBACK that failed would leave the session in its failed transaction).
  Status control(const char* sql);
  // Gives the connection back to the pool now rather than when the session ends; the session can
  // run nothing afterwards.
  void release();
  PGconn* raw() { return conn_.pg.get(); }
  // How many statements this connection has prepared.
  size_t preparedCount() const { return conn_.prepared.size(); }

 private:
  // The prepared name for `sql`, preparing it first when new; empty when it is to run unprepared.
  Result<std::string> preparedName(const std::string& sql);
  void forget(const std::string& sql);
  Database* db_;
  Connection conn_;
};

// A transaction owned by the thread that began it. Rolled back on destruction unless committed.
// Its end (commit or rollback) gives the session back to the pool at once, so that a caller that
// goes on reading on the shared handle never holds two connections.
class Tx {
 public:
  explicit Tx(Session session);
  Tx(Tx&& o) noexcept : session_(std::move(o.session_)), done_(o.done_) { o.done_ = true; }
  ~Tx();

  Result<Rows> run(std::string_view sql, const Args& args);
  Status stream(std::string_view sql, const Args& args, const RowSink& each);
  Session& session() { return session_; }
  Status commit();
  Status rollback();

 private:
  Session session_;
  bool done_ = false;
};

struct PoolOptions {
  // Open sessions are not limited; idle ones beyond this are closed. The composition root sets it
  // to the number of threads that read the database, so a steady load never reconnects.
  int maxIdle = 8;
};

class Database {
 public:
  explicit Database(ConnParams params, PoolOptions options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Borrows a session (an idle one, or a new one). Fails when the server cannot be reached.
  Result<Session> session();
  Result<Tx> begin();
  // A transaction that only reads, all of its statements seeing one snapshot.
  Result<Tx> beginReadOnly();
  // One statement outside any transaction.
  Result<Rows> run(std::string_view sql, const Args& args);
  Status stream(std::string_view sql, const Args& args, const RowSink& each);
  // Closes the idle sessions; sessions still lent out close when they come back.
  void close();

  const ConnParams& params() const { return params_; }
  const PoolOptions& options() const { return options_; }
  // Connections opened so far (for the benchmarks and tests that check reuse).
  int64_t connectionsOpened() const;

 private:
  friend class Session;
  Result<Tx> beginWith(const char* sql);
  void giveBack(Connection conn);
  struct Impl;
  ConnParams params_;
  PoolOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvik::db
