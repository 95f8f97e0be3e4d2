#pragma once
// RESP2, the wire format of Redis: commands go out as arrays of bulk strings, replies come back as
// one of five types (status, error, integer, bulk, array; nil as a bulk or array of length -1).
//
// The parser is incremental: bytes arrive in any split (one at a time included) and each complete
// reply is handed out in order. Anything outside RESP2 (an unknown type byte, a bad length, a
// missing CRLF, absurd sizes or nesting) is a protocol failure; after one the stream is out of step
// and the connection that owns it must be closed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cache/redis.h"
#include "internal/corvik_errors/result.h"

namespace corvik::cache::resp {

// Limits a well-behaved server never reaches; past them the input is treated as malformed.
inline constexpr int64_t kMaxBulkLength =
    512LL * 1024 * 1024;  // the server's own proto-max-bulk-len
inline constexpr int64_t kMaxArrayLength = 1LL << 32;
inline constexpr size_t kMaxLineLength = 64 * 1024;
inline constexpr size_t kMaxDepth = 64;

// Appends one command ("*<n>\r\n" then "$<len>\r\n<arg>\r\n" per argument) to `out`.
void appendCommand(std::string& out, const std::vector<std::string>& args);
std::string encodeCommand(const std::vector<std::string>& args);

class Parser {
 public:
  Parser();

  // Adds received bytes.
  void feed(std::string_view data);
  // Zero-copy form of feed(): write up to `n` bytes at prepare(n), then commit() the count written.
  char* prepare(size_t n);
  void commit(size_t n);

  // The next complete reply, std::nullopt while more bytes are needed, or a protocol failure
  // (ErrorCode::kInternal). After a failure every later call fails the same way.
  Result<std::optional<Reply>> next();

  // Bytes received but not yet handed out as part of a reply.
  size_t buffered() const { return buf_.size() - pos_ - spare_; }
  // Whether an array has been begun but not completed: its finished elements are no longer
  // counted in buffered().
  bool insideReply() const { return !stack_.empty(); }
  // Drops all state (used when a connection is reset).
  void reset();

 private:
  struct Frame {
    Reply array;
    int64_t remaining;
  };
  enum class Step { kDone, kNeedMore, kBad };
  Step parseOne(Reply& out);
  Failure malformed(std::string what);
  void compact();

  std::string buf_;
  size_t pos_ = 0;    // first byte not yet consumed
  size_t spare_ = 0;  // bytes at the end of buf_ given out by prepare() but not committed
  std::vector<Frame> stack_;
  std::optional<Error> failed_;
};

}  // namespace corvik::cache::resp
