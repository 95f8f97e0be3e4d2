#pragma once
// A Server served on a free port for the tests of the serving loop, and a latch for handlers.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/corvik_server/server.h"

namespace corvik::server {

// A latch a test opens to let a blocked handler go on.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A served Server on a free port, shut down at the end of the test.
class Served {
 public:
  explicit Served(http::Handler handler, ServerOptions options = {}) {
    server_ = std::make_unique<Server>(options, std::move(handler));
    Status st = server_->listen();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~Served() {
    if (!stopped_) {
      EXPECT_TRUE(server_->shutdown(std::chrono::seconds(5)).ok());
    }
    thread_.join();
  }
  int port() const { return server_->port(); }
  Server& server() { return *server_; }
  // The thread that called serve(): the I/O thread when the server has one.
  std::thread::id serveThread() const { return thread_.get_id(); }
  // The test shut the server down itself.
  void stopped() { stopped_ = true; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace corvik::server
