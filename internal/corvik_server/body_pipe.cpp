/*
 * Passes a streamed request body from the connection's thread to the handler's thread through a
 * bounded queue of chunks, with all state under mu_. read() blocks on arrived_ until bytes,
 * completion or failure arrive. When the connection finds the queue full, waitForRoom() keeps its
 * resume callback. read() and abandon() take that callback back once the queue has drained enough,
 * and call it outside the lock. fail() and abandon() discard what is queued, and bytes pushed
 * after either are dropped.
 */
#include "internal/corvik_server/body_pipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvik::server {

// An empty non-final push is ignored. A final push marks the body complete even when its bytes are
// dropped after abandon or failure.
void BodyPipe::push(std::string_view bytes, bool last) {
  if (bytes.empty() && !last) return;
  std::lock_guard lock(mu_);
  if (last) complete_ = true;
  if (!bytes.empty() && !abandoned_ && failure_.empty()) {
    chunks_.emplace_back(bytes);
    queued_ += bytes.size();
  }
  arrived_.notify_one();
}

void BodyPipe::finish() {
  std::lock_guard lock(mu_);
  complete_ = true;
  arrived_.notify_one();
}

void BodyPipe::fail(std::string why) {
  std::function<void()> resume;
  {
    std::lock_guard lock(mu_);
    // Ignored once complete or already failed, so a late close never turns a fully received body
    // into an error.
    if (complete_ || !failure_.empty()) return;
    failure_ = why.empty() ? "request body failed" : std::move(why);
    chunks_.clear();
    queued_ = 0;
    offset_ = 0;
    // resume is moved out under the lock and destroyed only when the function returns, after the
    // lock is released.
    resume = std::move(resume_);  // dropped: the connection is going away
    resume_ = nullptr;
    arrived_.notify_one();
  }
}

bool BodyPipe::waitForRoom(std::function<void()> resume) {
  std::lock_guard lock(mu_);
  // For example, with limit 1 MiB and 1 MiB queued, the callback is kept. After abandon or failure
  // it is never kept, since no reader will drain the queue.
  if (queued_ < limit_ || abandoned_ || !failure_.empty()) return false;
  resume_ = std::move(resume);
  return true;
}

bool BodyPipe::complete() const {
  std::lock_guard lock(mu_);
  return complete_;
}

size_t BodyPipe::queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

// With limit 1 MiB, the callback is returned only once 512 KiB or less is queued. After abandon it
// is returned at once.
std::function<void()> BodyPipe::takeResumeIfRoom() {
  // Half the queue is drained before the socket is read again, so a paused connection is resumed
  // once per half queue rather than once per read.
  if (!resume_ || (queued_ > limit_ / 2 && !abandoned_)) return nullptr;
  return std::exchange(resume_, nullptr);
}

Result<size_t> BodyPipe::read(char* buffer, size_t size) {
  std::function<void()> resume;
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    // Completion ends the wait even with nothing queued, which is how a read returns 0 at the end
    // of the body.
    arrived_.wait(lock, [&] { return queued_ > 0 || complete_ || !failure_.empty(); });
    if (!failure_.empty()) return corvik::fail(failure_, ErrorCode::kUnavailable);
    // Copies across chunks until the buffer is full or the queue is empty. offset_ records how far
    // a partly read front chunk was taken.
    while (n < size && !chunks_.empty()) {
      const std::string& front = chunks_.front();
      size_t take = std::min(size - n, front.size() - offset_);
      std::memcpy(buffer + n, front.data() + offset_, take);
      n += take;
      offset_ += take;
      queued_ -= take;
      if (offset_ == front.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
    }
    resume = takeResumeIfRoom();
  }
  // Called after mu_ is released, so the callback never runs while the pipe is locked.
  if (resume) resume();
  return n;
}

void BodyPipe::abandon() {
  std::function<void()> resume;
  {
    std::lock_guard lock(mu_);
    // Clearing the queue lets takeResumeIfRoom return the callback at once, so a paused connection
    // reads on.
    abandoned_ = true;
    chunks_.clear();
    queued_ = 0;
    offset_ = 0;
    resume = takeResumeIfRoom();
  }
  if (resume) resume();
}

}  // namespace corvik::server
