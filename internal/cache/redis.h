#pragma once
// The project's own RESP2 client and the one Redis pool of the process (shared by the job queue,
// the log download links, the worker monitor, the health check and the backup tool).
//
// A connection is used by one thread at a time: the pool lends it out and takes it back when the
// lease ends. All calls block; they run on worker threads, never on the HTTP I/O threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "internal/timing/timings.h"

namespace corvik::cache {

struct Reply {
  enum class Type { kStatus, kError, kInteger, kBulk, kNil, kArray };
  Type type = Type::kNil;
  std::string str;              // kStatus, kError, kBulk
  int64_t integer = 0;          // kInteger
  std::vector<Reply> elements;  // kArray

  bool isNil() const { return type == Type::kNil; }
  bool isError() const { return type == Type::kError; }
};

struct RedisOptions {
  std::string network = "tcp";  // "tcp" or "unix"
  std::string address;          // host:port, or the socket path
  std::string password;         // AUTH only when not empty
  bool tls = false;             // TLS with the system's certificate store and host name check
  std::string tlsCaFile;        // extra trust anchor (tests use a locally made CA)
  int maxIdle = 3;
  std::chrono::seconds idleTimeout = timing::Timings{}.redisIdleTimeout;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds ioTimeout{0};  // 0: no limit
};

class RedisConnection {
 public:
  virtual ~RedisConnection() = default;

  // One command and its reply. An error reply from the server is a failure with the server's text;
  // only I/O and protocol failures mark the connection broken.
  virtual Result<Reply> command(const std::vector<std::string>& args) = 0;

  // All commands in one write, then every reply in order. Error replies stay in the list as
  // Reply::Type::kError; the result fails only when the exchange itself fails.
  virtual Result<std::vector<Reply>> pipeline(
      const std::vector<std::vector<std::string>>& cmds) = 0;

  // MULTI, the commands, EXEC in one round trip; gives EXEC's replies (nil array: aborted by
  // WATCH).
  Result<Reply> transaction(const std::vector<std::vector<std::string>>& cmds);

  // True once an I/O or protocol failure happened; the pool closes such a connection on return.
  virtual bool broken() const = 0;

  // False when the connection is broken or carries state a later borrower must not inherit (a
  // SELECT of another database, an open MULTI, a WATCH, a subscription); the pool closes it then.
  virtual bool reusable() const { return !broken(); }
};

// A Lua script run by its SHA-1 digest (EVALSHA), sent in full (EVAL) when the server lacks it.
class Script {
 public:
  Script(int keyCount, std::string source);
  const std::string& sha1() const { return sha1_; }
  const std::string& source() const { return source_; }
  int keyCount() const { return keyCount_; }
  // keysAndArgs: the first keyCount() entries are keys, the rest arguments.
  Result<Reply> run(RedisConnection& conn, const std::vector<std::string>& keysAndArgs) const;
  // The EVALSHA command for use inside a pipeline or transaction.
  std::vector<std::string> evalShaCommand(const std::vector<std::string>& keysAndArgs) const;
  // SCRIPT LOAD on this connection.
  Status load(RedisConnection& conn) const;

 private:
  int keyCount_;
  std::string source_;
  std::string sha1_;
};

class RedisPool;

// A lent connection; goes back to the pool (or is closed when it is not reusable) when the lease
// ends. The pool must outlive its leases (it is built once at start-up and closed at exit).
class PooledConnection {
 public:
  PooledConnection(RedisPool* pool, std::unique_ptr<RedisConnection> conn);
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();
  RedisConnection* operator->() { return conn_.get(); }
  RedisConnection& operator*() { return *conn_; }

 private:
  RedisPool* pool_;
  std::unique_ptr<RedisConnection> conn_;
};

class RedisPool {
 public:
  explicit RedisPool(RedisOptions options);
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // Never fails: an idle connection that answers PING, or a new one. A dial failure gives a
  // connection whose every command returns that failure.
  PooledConnection get();
  // Closes the idle connections; connections returned afterwards are closed, not kept. Later
  // get() calls still work (they dial).
  void close();
  const RedisOptions& options() const { return options_; }

 private:
  friend class PooledConnection;
  void put(std::unique_ptr<RedisConnection> conn);
  struct Impl;
  RedisOptions options_;
  std::unique_ptr<Impl> impl_;
};

// Opens a single connection (no pool); what the pool dials. Sends AUTH when a password is set.
Result<std::unique_ptr<RedisConnection>> dial(const RedisOptions& options);

// A connection whose every command gives `error` (what the pool lends when dialling fails).
std::unique_ptr<RedisConnection> failedConnection(Error error);

// The pool of `server` and `corvik_backup`, with the options their wiring read from the settings.
// Opens no connection yet, so an unreachable server does not fail here.
std::unique_ptr<RedisPool> initRedis(RedisOptions options);

}  // namespace corvik::cache
