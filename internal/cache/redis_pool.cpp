/*
 * Lends Redis connections from a mutex-guarded idle list, wrapped in PooledConnection handles that
 * give them back through put() when they are destroyed or overwritten. get() discards idle entries
 * older than idleTimeout, reuses the newest one that answers PING and otherwise dials a new one.
 * put() caps the list at maxIdle, and after close() it drops everything it receives. Connections
 * leaving the pool are destroyed only after the mutex is released.
 */
#include <deque>
#include <mutex>

#include "internal/cache/redis.h"
#include "internal/corvik_logs/log.h"

namespace corvik::cache {

using Clock = std::chrono::steady_clock;

struct RedisPool::Impl {
  struct Idle {
    std::unique_ptr<RedisConnection> conn;
    Clock::time_point since;
  };
  std::mutex mu;
  std::deque<Idle> idle;  // oldest first; lending takes from the back
  bool closed = false;
};

RedisPool::RedisPool(RedisOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

RedisPool::~RedisPool() {
  close();
}

PooledConnection RedisPool::get() {
  for (;;) {
    std::unique_ptr<RedisConnection> conn;
    std::vector<std::unique_ptr<RedisConnection>> expired;
    {
      std::lock_guard lock(impl_->mu);
      if (options_.idleTimeout.count() > 0) {
        const auto oldest = Clock::now() - options_.idleTimeout;
        // Entries are pushed at the back, so the stale ones sit at the front: with a 30s timeout,
        // an entry idle for 40s has since < now-30s and is removed.
        while (!impl_->idle.empty() && impl_->idle.front().since < oldest) {
          expired.push_back(std::move(impl_->idle.front().conn));
          impl_->idle.pop_front();
        }
      }
      if (!impl_->idle.empty()) {
        conn = std::move(impl_->idle.back().conn);
        impl_->idle.pop_back();
      }
    }
    expired.clear();  // closed outside the lock
    if (!conn) break;
    auto pong = conn->command({"PING"});
    if (pong) return PooledConnection(this, std::move(conn));
    // Typically a connection the server dropped while it sat idle; the borrower never sees it.
    log::debug()
        .str("address", options_.address)
        .err(pong.error())
        .msg("Dropping a dead redis connection");
  }
  // A failed dial is not logged here: the borrower gets it as the failure of its command and
  // reports it in its own words.
  auto conn = dial(options_);
  // A dial failure still yields a handle; the error surfaces when the borrower runs its first
  // command.
  if (!conn) return PooledConnection(this, failedConnection(conn.error()));
  return PooledConnection(this, std::move(*conn));
}

void RedisPool::put(std::unique_ptr<RedisConnection> conn) {
  if (!conn || !conn->reusable()) return;
  std::unique_ptr<RedisConnection> dropped;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || options_.maxIdle <= 0) {
      dropped = std::move(conn);
    } else {
      impl_->idle.push_back({std::move(conn), Clock::now()});
      // Over the cap, the oldest idle entry is evicted rather than the one just returned.
      if (impl_->idle.size() > static_cast<size_t>(options_.maxIdle)) {
        dropped = std::move(impl_->idle.front().conn);
        impl_->idle.pop_front();
      }
    }
  }
}

void RedisPool::close() {
  std::deque<Impl::Idle> idle;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    idle.swap(impl_->idle);
  }
}

PooledConnection::PooledConnection(RedisPool* pool, std::unique_ptr<RedisConnection> conn)
    : pool_(pool), conn_(std::move(conn)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)) {}

// The connection this handle held goes back to the pool before the other's is taken over; the pool
// must outlive every handle, since put() is reached through the raw pointer.
PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    if (pool_ && conn_) pool_->put(std::move(conn_));
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->put(std::move(conn_));
}

std::unique_ptr<RedisPool> initRedis(RedisOptions options) {
  log::debug().msgf("Connecting to redis at '{}://{}'", options.network, options.address);
  return std::make_unique<RedisPool>(std::move(options));
}

}  // namespace corvik::cache
