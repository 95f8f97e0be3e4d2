#pragma once
// The queue between a connection that reads a streamed request body and the handler that consumes
// it. The connection's I/O thread pushes what the parser gives and pauses its socket reads while
// the queue holds `limit` bytes or more; the handler's reads make room and resume it. Each push is
// at most one read buffer, so the queue never holds much more than `limit`.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/corvik_server/http.h"

namespace corvik::server {

// The bytes of a streamed body one connection may queue for its handler.
inline constexpr size_t kMaxQueuedBodyBytes = 1024 * 1024;

class BodyPipe final : public http::BodyReader {
 public:
  explicit BodyPipe(size_t limit = kMaxQueuedBodyBytes) : limit_(limit) {}

  // The connection's side.
  // `last`: these are the body's final bytes; the body is complete with them, in the same step, so
  // that a reader who took them never finds it incomplete.
  void push(std::string_view bytes, bool last = false);
  // The body is complete: the reader gets 0 once it took the rest.
  void finish();
  // The body will not be complete (client gone, broken body): the reader gets `why`.
  void fail(std::string why);
  // Keeps `resume` to be called (on the reader's thread) once the queue has room again; false,
  // keeping nothing, when it has room now.
  bool waitForRoom(std::function<void()> resume);
  // Whether the whole body arrived.
  bool complete() const;

  // The handler's side.
  Result<size_t> read(char* buffer, size_t size) override;
  // The handler is done with the body: what is queued or still arrives is dropped, and a paused
  // connection goes on reading (to find the end of the body or to close).
  void abandon();

  // Bytes queued now (for tests).
  size_t queued() const;

 private:
  std::function<void()> takeResumeIfRoom();  // with mu_ held

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0;  // into chunks_.front()
  size_t queued_ = 0;
  bool complete_ = false;
  bool abandoned_ = false;
  std::string failure_;  // non-empty once failed
  std::function<void()> resume_;
};

}  // namespace corvik::server
