#pragma once
// The shared, pooled database handle. Safe for use by many threads: each statement or transaction
// borrows one session and gives it back. Sessions that broke are dropped instead of kept.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A session lent out of the pool; goes back (or is closed when broken) when it ends.
class Session {
 public:
  Session(Database* db, PgConnPtr conn);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) = delete;
  ~Session();

  // Runs one statement with bound parameters. Database failures carry the server's message;
  // constraint violations have ErrorCode::kAlreadyExists (unique) or kFailedPrecondition.
  Result<Rows> run(std::string_view sql, const Args& args);
  PGconn* raw() { return conn_.get(); }

 private:
  Database* db_;
  PgConnPtr conn_;
};

// A transaction owned by the thread that began it. Rolled back on destruction unless committed.
class Tx {
 public:
  explicit Tx(Session session);
  Tx(Tx&& o) noexcept : session_(std::move(o.session_)), done_(o.done_) { o.done_ = true; }
  ~Tx();

  Result<Rows> run(std::string_view sql, const Args& args);
  Status commit();
  Status rollback();

 private:
  Session session_;
  bool done_ = false;
};

struct PoolOptions {
  int maxIdle = 8;  // open sessions are not limited; idle ones beyond this are closed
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
  // One statement outside any transaction.
  Result<Rows> run(std::string_view sql, const Args& args);
  // Closes the idle sessions; sessions still lent out close when they come back.
  void close();

  const ConnParams& params() const { return params_; }

 private:
  friend class Session;
  void giveBack(PgConnPtr conn);
  struct Impl;
  ConnParams params_;
  PoolOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvik::db
