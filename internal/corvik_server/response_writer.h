#pragma once
// The ResponseWriter a handler gets from the serving loop. Small responses are buffered and sent
// with Content-Length when the handler returns; past kStreamThreshold (or on flush()) the head is
// committed and the body goes out in pieces while the handler waits for the client to take each.
// A handler on the I/O thread cannot wait, so its whole response is buffered. A body handed over
// whole (writeOwned, writeShared) is kept as it is and sent after the head once the handler is
// done.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/corvik_errors/result.h"
#include "internal/corvik_server/body_pipe.h"
#include "internal/corvik_server/http.h"
#include "internal/corvik_server/wire.h"

namespace corvik::server {

// The end of a response: the bytes the writer made (the head, a short body), then the body as
// the handler gave it: its own string, or bytes that outlive the answer. Neither is copied.
struct Outgoing {
  std::string bytes;
  std::string body;
  std::string_view shared;

  std::string_view tail() const { return body.empty() ? shared : std::string_view(body); }
  size_t size() const { return bytes.size() + tail().size(); }
};

// What the writer needs from the connection to send the response.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Writes a part of the response and waits until the client took it; fails once the connection
  // failed, with its error ("broken pipe"). Never called on the I/O thread.
  virtual Status sendPart(std::string bytes) = 0;
  // Writes the rest of the response and returns at once; the connection then reads the next
  // request or, with `close`, closes.
  virtual void sendLast(Outgoing out, bool close) = 0;
};

struct RequestInfo {
  bool head = false;
  bool http11 = true;
  bool keepAlive = true;
  bool onIoThread = false;
  // A streamed body: while it is incomplete the connection cannot be reused, so the answer closes
  // it.
  const BodyPipe* body = nullptr;
};

// The Date value, formatted at most once a second per thread.
std::string_view currentDate();

class ConnResponseWriter final : public http::ResponseWriter {
 public:
  ConnResponseWriter(ResponseSink& sink, RequestInfo info, const std::atomic<bool>& shuttingDown)
      : sink_(sink), info_(info), shuttingDown_(shuttingDown) {}

  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  void write(std::string_view data) override;
  void writeOwned(std::string data) override;
  void writeShared(std::string_view data) override;
  int status() const override { return status_; }
  void flush() override;
  bool failed() const override { return failed_; }
  std::string failure() const override { return failure_; }
  // Every byte of the body the handler wrote (also for HEAD).
  uint64_t written() const { return written_; }

  // The handler threw or gave up: answer 500 when nothing was sent yet, otherwise cut the
  // connection so the client sees an incomplete response.
  void abort() override;
  // After the handler returned: sends what is left.
  void finish();

 private:
  bool wantsClose() const;
  bool bodyUnread() const;
  void fillHead(wire::Head& head);
  void sendWhole();
  std::optional<uint64_t> declaredLength() const;
  // Whether a body handed over whole may be kept as it is.
  bool takesWhole() const;
  // Adds body bytes to what goes out next, sending a piece once kStreamThreshold is held.
  void buffer(std::string_view data);
  void sendBuffered();
  void appendBody(std::string& out, std::string_view data);

  ResponseSink& sink_;
  RequestInfo info_;
  const std::atomic<bool>& shuttingDown_;
  http::Headers headers_;
  int status_ = 0;
  std::string buf_;
  // The whole body, as writeShared gave it; sent from where it is unless more is written.
  std::string_view shared_;
  uint64_t written_ = 0;  // everything the handler wrote (also for HEAD)
  bool committed_ = false;
  bool failed_ = false;
  std::string failure_;
  bool aborted_ = false;
  bool close_ = false;
  wire::Framing framing_ = wire::Framing::kLength;
  uint64_t declared_ = 0;
  uint64_t sentBody_ = 0;
};

}  // namespace corvik::server
