#include "internal/corvik_server/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/corvik_logs/log.h"
#include "internal/corvik_server/body_pipe.h"
#include "internal/corvik_server/request_parser.h"
#include "internal/corvik_server/response_writer.h"
#include "internal/corvik_server/wire.h"

namespace corvik::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<Socket>;

// After a response that closes the connection, how long the client may take to notice before the
// socket is closed under it. Closing at once would reset a connection whose client is still
// sending (a body past the limit), and the client would lose the answer.
constexpr std::chrono::seconds kLingerTimeout{1};
constexpr size_t kFirstReadBytes = 4096;
constexpr size_t kReadBytes = 64 * 1024;
// A request that read or wrote at least this much is followed by a trim of the allocator: building
// or taking such an amount leaves many more freed small blocks behind (rows, records, messages),
// which the allocator would keep otherwise. The size of a piece the allocator maps on its own.
constexpr size_t kTrimAfterBytes = 1024 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The most one step of a write hands the socket, as asio's own default.
constexpr size_t kWriteBytes = 64 * 1024;

std::string formatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// What of `out` is still to be written once `sent` bytes of it went out.
std::array<std::string_view, 2> unsent(const Outgoing& out, size_t sent) {
  std::string_view bytes = out.bytes;
  std::string_view tail = out.tail();
  size_t fromBytes = std::min(sent, bytes.size());
  bytes.remove_prefix(fromBytes);
  tail.remove_prefix(std::min(sent - fromBytes, tail.size()));
  return {bytes, tail};
}

template <class Stream>
class Connection final : public ConnectionBase, public ResponseSink {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Connection(ServingState& server, Stream stream, std::string remote)
      : ConnectionBase(server),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        linger_(lowest().get_executor()),
        // Room for a whole head, or for one chunk line or trailer section; body bytes are taken
        // as they come, so the buffer never holds more.
        buffer_(server.options.maxHeaderBytes + kMaxChunkExtensionBytes + 64) {}

  void start() {
    guarded([&] {
      if (!server_.add(shared_from_this())) {
        closeNow();
        return;
      }
      // A client that connects and stays silent holds a descriptor: the first head's time runs
      // from here, through the TLS handshake.
      setDeadline(server_.options.headTimeout);
      if constexpr (kTls) {
        state_ = State::kHandshake;
        stream_.async_handshake(ssl::stream_base::server,
                                [self = self()](const boost::system::error_code& ec) {
                                  self->guarded([&] { self->onHandshake(ec); });
                                });
      } else {
        readRequest();
      }
    });
  }

  asio::io_context::executor_type executor() override { return lowest().get_executor(); }

  void closeIfIdle() override {
    std::lock_guard lock(handoff_);
    if (state_ == State::kIdle || state_ == State::kHandshake || state_ == State::kClosing) {
      closeNow();
    }
  }

  void closeIfExpired() override {
    std::lock_guard lock(handoff_);
    if (state_ == State::kClosed) return;
    int64_t now = steadyNowNs();
    if (!expired(now)) return;
    if (writeExpired(now)) {
      closeCause_ = "the client took nothing of the response for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       server_.options.writeTimeout)
                                       .count()) +
                    " s";
      // Reset rather than closed: a closed socket would keep the untaken bytes and try to deliver
      // them for minutes more.
      boost::system::error_code ignored;
      lowest().set_option(asio::socket_base::linger(true, 0), ignored);
    }
    log::debug()
        .str("remoteAddr", remote_)
        .msg(writeExpired(now) ? "HTTP response not taken, connection closed"
             : streaming_ || state_ == State::kReading
                 ? "HTTP request body stalled, connection closed"
             : state_ == State::kIdle && !parser_ && !fresh_
                 ? "Idle HTTP connection closed"
                 : "HTTP request head too slow, connection closed");
    closeNow();
  }

  Status sendPart(std::string bytes) override {
    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> result = done->get_future();
    asio::post(executor(), [self = self(), bytes = std::move(bytes), done]() mutable {
      self->guarded([&] {
        if (self->state_ == State::kClosed) {
          done->set_value(fail(self->closedText()));
          return;
        }
        self->state_ = State::kWriting;
        auto data = std::make_shared<std::string>(std::move(bytes));
        self->writeAll(asio::buffer(*data), data,
                       [self, done](const boost::system::error_code& ec) {
                         if (!ec) {
                           done->set_value({});
                           return;
                         }
                         done->set_value(fail(self->writeFailure(ec)));
                         self->closeNow();
                       });
      });
    });
    try {
      return result.get();
    } catch (const std::future_error&) {
      return fail("the server stopped");  // the I/O threads ended without running the write
    }
  }

  void sendLast(Outgoing out, bool close) override {
    size_t sent = 0;
    if constexpr (!kTls) {
      // A streamed body is read by the I/O thread while the handler runs, so the connection is
      // never the handler's alone.
      if (!close && !streamed_.load() && finishOnHandlerThread(out, sent)) return;
    }
    asio::post(executor(), [self = self(), out = std::move(out), sent, close]() mutable {
      self->guarded([&] {
        if (self->state_ == State::kClosed) return;
        self->state_ = State::kWriting;
        auto data = std::make_shared<Outgoing>(std::move(out));
        std::array<std::string_view, 2> rest = unsent(*data, sent);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(rest[0]), asio::buffer(rest[1])};
        self->writeAll(buffers, data, [self, close](const boost::system::error_code& ec) {
          if (ec) {
            self->closeNow();
          } else if (close) {
            self->lingerClose();
          } else {
            self->readRequest();
          }
        });
      });
    });
  }

 private:
  enum class State { kHandshake, kIdle, kReading, kHandling, kWriting, kClosing, kClosed };

  std::shared_ptr<Connection> self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }
  Socket& lowest() { return beast::get_lowest_layer(stream_); }
  // At most `want` bytes, as far as the buffer's bound allows.
  size_t room(size_t want) const { return std::min(want, buffer_.max_size() - buffer_.size()); }

  // Every completion handler runs inside this: an exception (hostile input the parser did not
  // foresee, memory) fails this connection only, never the I/O thread.
  template <class F>
  void guarded(F&& f) noexcept {
    try {
      f();
    } catch (const std::exception& e) {
      failed(e.what(), dynamic_cast<const std::length_error*>(&e) != nullptr);
    } catch (...) {
      failed("unknown exception", false);
    }
  }

  void failed(const char* what, bool tooLarge) noexcept {
    try {
      log::error().str("remoteAddr", remote_).err(what).msg("HTTP connection failed");
      if (parser_ && (state_ == State::kIdle || state_ == State::kReading)) {
        sendErrorAndClose(tooLarge ? 431 : 400,
                          tooLarge ? "request header fields too large" : "malformed request");
      } else {
        closeNow();
      }
    } catch (...) {
      state_ = State::kClosed;
      boost::system::error_code ignored;
      lowest().close(ignored);
    }
  }

  void setDeadline(std::chrono::milliseconds after) {
    deadlineNs_.store(steadyNowNs() + std::chrono::nanoseconds(after).count(),
                      std::memory_order_relaxed);
  }
  void clearDeadline() { deadlineNs_.store(0, std::memory_order_relaxed); }

  // Writes `buffers` whole, then calls `done(ec)`; `keep` holds what they point into until then.
  // Each step the socket takes moves the write's deadline on, so the limit is on a stall, not on
  // the answer: the connection goes when the socket takes nothing of it for writeTimeout. A
  // socket whose buffer is full takes more once the client has read about half of it, so a
  // reader must read that much per writeTimeout (a few megabytes at most).
  template <class Buffers, class Keep, class Done>
  void writeAll(const Buffers& buffers, Keep keep, Done done) {
    auto moveDeadline = [this] {
      writeDeadlineNs_.store(
          steadyNowNs() + std::chrono::nanoseconds(server_.options.writeTimeout).count(),
          std::memory_order_relaxed);
    };
    moveDeadline();
    asio::async_write(
        stream_, buffers,
        [self = self(), moveDeadline](const boost::system::error_code& ec, size_t) -> size_t {
          if (ec) return 0;
          moveDeadline();
          return kWriteBytes;
        },
        [self = self(), keep = std::move(keep), done = std::move(done)](
            const boost::system::error_code& ec, size_t) mutable {
          (void)keep;  // held until here
          self->writeDeadlineNs_.store(0, std::memory_order_relaxed);
          self->guarded([&] { done(ec); });
        });
  }

  // The text a handler's write fails with: why the connection was closed, or the write's error.
  std::string writeFailure(const boost::system::error_code& ec) const {
    return closeCause_.empty() ? errorText(ec) : closeCause_;
  }
  std::string closedText() const {
    return closeCause_.empty() ? "the client connection was closed" : closeCause_;
  }

  void onHandshake(const boost::system::error_code& ec) {
    if (ec) {
      log::debug().str("remoteAddr", remote_).err(errorText(ec)).msg("TLS handshake failed");
      closeNow();
      return;
    }
    readRequest();
  }

  // The common end of a plain keep-alive request, done by the handler's thread itself: the
  // response goes straight into the socket and the wait for the next request is registered from
  // here, which spares the I/O thread a wake-up per request. Only while the connection is the
  // handler's alone: nothing pipelined, nothing pending, no shutdown; otherwise, and for what the
  // socket does not take at once, the I/O thread carries on as usual. False then; `sent` tells
  // how much of `out` went out.
  bool finishOnHandlerThread(const Outgoing& out, size_t& sent) {
    if (buffer_.size() > 0) return false;
    std::lock_guard lock(handoff_);
    if (server_.shuttingDown.load() || state_ != State::kHandling) return false;
    int fd = lowest().native_handle();
    const size_t total = out.size();
    while (sent < total) {
      std::array<std::string_view, 2> rest = unsent(out, sent);
      iovec parts[2] = {{const_cast<char*>(rest[0].data()), rest[0].size()},
                        {const_cast<char*>(rest[1].data()), rest[1].size()}};
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = 2;
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (sent < total) return false;
    waitForRequest();  // the last touch of the connection on this thread
    return true;
  }

  void readRequest() {
    if (server_.shuttingDown.load()) {
      closeNow();
      return;
    }
    if (buffer_.size() > 0) {  // a pipelined request is already here
      beginRequest();
      return;
    }
    waitForRequest();
  }

  void waitForRequest() {
    state_ = State::kIdle;
    if (!fresh_) setDeadline(server_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(room(kFirstReadBytes)),
                            [self = self()](const boost::system::error_code& ec, size_t n) {
                              self->guarded([&] {
                                if (ec) {
                                  self->closeNow();
                                  return;
                                }
                                self->buffer_.commit(n);
                                self->beginRequest();
                              });
                            });
  }

  void beginRequest() {
    // Until its head is complete a request has reached no handler, so the shutdown may close the
    // connection as idle.
    state_ = State::kIdle;
    if (!fresh_) setDeadline(server_.options.headTimeout);
    headDone_ = false;
    pipe_.reset();
    streaming_ = false;
    streamed_.store(false);
    RequestParser::StreamsBody streams;
    if (server_.options.streamsBody) {
      streams = [&server = server_](std::string_view method, std::string_view target) {
        http::Request line;
        line.method = method;
        fillTarget(line, std::string(target));
        return server.options.streamsBody(line);
      };
    }
    parser_.emplace(server_.options.maxHeaderBytes, server_.options.maxBodyBytes,
                    std::move(streams));
    parse();
  }

  // Feeds what the buffer holds to the parser, then dispatches the request or reads more. A
  // streamed request is dispatched once its head is read; its body then goes to the handler's
  // pipe, and reading pauses while the pipe is full.
  void parse() {
    if (headDone_ && parser_->streamed() && !pipe_) startStream();
    while (buffer_.size() > 0) {
      if (streaming_ && pauseForRoom()) return;
      beast::error_code ec;
      auto data = buffer_.data();
      size_t used =
          parser_->feed(std::string_view(static_cast<const char*>(data.data()), data.size()), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        auto rest = buffer_.data();
        if (parser_->refusePending(
                std::string_view(static_cast<const char*>(rest.data()), rest.size()))) {
          refuse(ec);
          return;
        }
        break;
      }
      if (ec) {
        refuse(ec);
        return;
      }
      if (!headDone_ && parser_->is_header_done()) {
        headDone_ = true;
        if (!onHeadDone()) return;
        if (parser_->streamed()) startStream();
      }
      if (streaming_) {
        // A handler may answer as soon as it has read the last bytes: had the end come in a step
        // of its own, its answer could find the body unread and close the connection.
        pipe_->push(parser_->bodyBytes(), parser_->is_done());
        parser_->clearBody();
        if (parser_->is_done()) {
          endStream();
          return;
        }
      } else if (parser_->is_done()) {
        dispatch();
        return;
      }
      if (used == 0) break;
    }
    if (streaming_ && pauseForRoom()) return;
    // A client that stops sending mid-body holds a descriptor, and for a streamed body a
    // handler's thread too: each read must bring something within bodyTimeout. A head keeps the
    // deadline it started with, so trickling it byte by byte gains nothing.
    if (headDone_) setDeadline(server_.options.bodyTimeout);
    readMore();
  }

  // Dispatches a streamed request as soon as its head is read.
  void startStream() {
    pipe_ = std::make_shared<BodyPipe>();
    streaming_ = true;
    streamed_.store(true);
    auto req = takeRequest();
    req->bodyReader = pipe_;
    RequestInfo info = requestInfo(*req);
    info.body = pipe_.get();
    state_ = State::kHandling;
    server_.pool.post([self = self(), req = std::move(req), info, pipe = pipe_]() {
      self->runHandler(*req, info);
      // Whatever of the body the handler left is read and dropped, or the answer closes the
      // connection; either way reading must go on.
      pipe->abandon();
    });
  }

  // The streamed body is complete; the connection goes on once the handler answered.
  void endStream() {
    clearDeadline();
    pipe_->finish();
    streaming_ = false;
    parser_.reset();
  }

  // True when the handler's pipe is full; reading resumes once the handler made room.
  bool pauseForRoom() {
    clearDeadline();  // waiting for the handler, not for the client
    return pipe_->waitForRoom([self = self()] {
      asio::post(self->executor(), [self] {
        self->guarded([&] {
          if (self->streaming_ && self->state_ != State::kClosed &&
              self->state_ != State::kClosing) {
            self->parse();
          }
        });
      });
    });
  }

  void readMore() {
    size_t n = room(beast::read_size(buffer_, kReadBytes));
    if (n == 0) {  // the parser's own bounds stop a request before this
      if (streaming_) {
        pipe_->fail("request body framing too large");
        closeNow();
        return;
      }
      sendErrorAndClose(431, "request header fields too large");
      return;
    }
    reading_ = true;
    stream_.async_read_some(buffer_.prepare(n),
                            [self = self()](const boost::system::error_code& ec, size_t n) {
                              self->guarded([&] {
                                self->reading_ = false;
                                if (self->state_ == State::kClosed) return;
                                if (self->state_ == State::kClosing) {
                                  // The answer of a streamed request closed the connection
                                  // while its body still came in.
                                  if (ec) {
                                    self->closeNow();
                                  } else {
                                    self->drain();
                                  }
                                  return;
                                }
                                if (ec) {
                                  // The client went away mid-request.
                                  if (self->streaming_) {
                                    self->pipe_->fail(
                                        "the client closed the connection before the end of the "
                                        "request body");
                                  }
                                  self->closeNow();
                                  return;
                                }
                                self->buffer_.commit(n);
                                self->parse();
                              });
                            });
  }

  // False when the parse stops here (an interim answer is being written).
  bool onHeadDone() {
    clearDeadline();  // set again while the body is awaited; a handler may take its time
    fresh_ = false;
    state_ = State::kReading;
    if (!parser_->is_done() && parser_->http11() &&
        beast::iequals(parser_->expect(), "100-continue") && buffer_.size() == 0) {
      state_ = State::kWriting;
      writeAll(asio::buffer(kContinue.data(), kContinue.size()), nullptr,
               [self = self()](const boost::system::error_code& ec) {
                 if (ec) {
                   self->closeNow();
                   return;
                 }
                 self->state_ = State::kReading;
                 self->parse();
               });
      return false;
    }
    return true;
  }

  void refuse(const beast::error_code& ec) {
    RequestParser::Refusal r = parser_->refusal(ec);
    if (streaming_) {
      // The handler owns the answer by now: it sees a failed body, the client a closed connection.
      log::debug()
          .str("remoteAddr", remote_)
          .err(r.text)
          .msg("HTTP request body refused, connection closed");
      pipe_->fail(r.text);
      closeNow();
      return;
    }
    if (r.status == 413)
      r.text += " (the limit is " + std::to_string(server_.options.maxBodyBytes) + " bytes)";
    log::debug()
        .str("remoteAddr", remote_)
        .i64("status", r.status)
        .err(r.text)
        .msg("HTTP request refused");
    sendErrorAndClose(r.status, r.text);
  }

  // Target, paths and query of a request from its target text; the authority of an absolute
  // target, if any.
  static std::string fillTarget(http::Request& req, std::string target) {
    req.target = std::move(target);
    wire::Target parts = wire::splitTarget(req.target);
    req.rawPath = std::move(parts.rawPath);
    req.rawQuery = std::move(parts.rawQuery);
    req.path = http::percentDecode(req.rawPath, false);
    return std::move(parts.authority);
  }

  // The request as its head gave it.
  std::shared_ptr<http::Request> takeRequest() {
    auto req = std::make_shared<http::Request>();
    req->method = parser_->method();
    std::string authority = fillTarget(*req, parser_->target());
    req->host = authority.empty() ? parser_->host() : std::move(authority);
    req->headers = parser_->takeHeaders();
    req->remoteAddr = remote_;
    req->tls = kTls;
    return req;
  }

  RequestInfo requestInfo(const http::Request& req) const {
    return RequestInfo{.head = req.method == "HEAD",
                       .http11 = parser_->http11(),
                       .keepAlive = parser_->keepAlive()};
  }

  void dispatch() {
    state_ = State::kHandling;
    clearDeadline();  // the body's; the handler has no time limit
    auto req = takeRequest();
    req->body = parser_->takeBody();
    RequestInfo info = requestInfo(*req);
    parser_.reset();

    if (server_.options.neverBlocks && server_.options.neverBlocks(*req)) {
      info.onIoThread = true;
      runHandler(*req, info);
      return;
    }
    server_.pool.post(
        [self = self(), req = std::move(req), info]() { self->runHandler(*req, info); });
  }

  // On a handler thread, or on the I/O thread for a request that never blocks.
  void runHandler(http::Request& req, RequestInfo info) {
    bool large = false;
    {
      ConnResponseWriter w(*this, info, server_.shuttingDown);
      try {
        server_.handler(req, w);
      } catch (const std::exception& e) {
        log::error()
            .str("method", req.method)
            .str("path", req.path)
            .str("remoteAddr", remote_)
            .err(e.what())
            .msg("HTTP handler failed");
        w.abort();
      } catch (...) {
        log::error()
            .str("method", req.method)
            .str("path", req.path)
            .str("remoteAddr", remote_)
            .err("unknown exception")
            .msg("HTTP handler failed");
        w.abort();
      }
      w.finish();
      // What never blocks serves files and short answers, whose large pieces are mapped blocks.
      large = !info.onIoThread && w.written() >= kTrimAfterBytes;
    }
    if (req.body.capacity() >= kTrimAfterBytes) {
      std::string().swap(req.body);
      large = true;
    }
    if (large) server_.trimmer.requestDone();
  }

  void sendErrorAndClose(int status, const std::string& text) {
    state_ = State::kWriting;
    clearDeadline();
    parser_.reset();
    http::Headers headers;
    headers.set("Content-Type", "text/plain; charset=utf-8");
    std::string body =
        std::to_string(status) + " " + std::string(http::statusText(status)) + ": " + text + "\n";
    wire::Head head{.status = status,
                    .headers = &headers,
                    .framing = wire::Framing::kLength,
                    .contentLength = body.size(),
                    .close = true,
                    .date = currentDate()};
    auto out = std::make_shared<std::string>();
    wire::appendHead(*out, head);
    *out += body;
    writeAll(asio::buffer(*out), out, [self = self()](const boost::system::error_code& ec) {
      if (ec) {
        self->closeNow();
      } else {
        self->lingerClose();
      }
    });
  }

  // Lets the client read the last response before the socket goes: TLS sends close_notify, plain
  // TCP shuts its sending side and drains what the client still sends, both for kLingerTimeout
  // at most.
  void lingerClose() {
    if (server_.shuttingDown.load()) {
      closeNow();
      return;
    }
    if constexpr (kTls) {
      // The close_notify exchange cannot run beside a body read still under way.
      if (reading_) {
        closeNow();
        return;
      }
    }
    state_ = State::kClosing;
    linger_.expires_after(kLingerTimeout);
    linger_.async_wait([self = self()](const boost::system::error_code& ec) {
      if (!ec) self->guarded([&] { self->closeNow(); });
    });
    if constexpr (kTls) {
      stream_.async_shutdown([self = self()](const boost::system::error_code&) {
        self->guarded([&] { self->closeNow(); });
      });
    } else {
      boost::system::error_code ignored;
      lowest().shutdown(tcp::socket::shutdown_send, ignored);
      if (!reading_) drain();  // otherwise the body read under way goes on as the drain
    }
  }

  void drain() {
    buffer_.consume(buffer_.size());
    reading_ = true;
    lowest().async_read_some(buffer_.prepare(room(kFirstReadBytes)),
                             [self = self()](const boost::system::error_code& ec, size_t) {
                               self->guarded([&] {
                                 self->reading_ = false;
                                 if (ec || self->state_ != State::kClosing) {
                                   self->closeNow();
                                   return;
                                 }
                                 self->drain();
                               });
                             });
  }

  void closeNow() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    clearDeadline();
    writeDeadlineNs_.store(0, std::memory_order_relaxed);
    if (pipe_) pipe_->fail("the client connection was closed");
    boost::system::error_code ignored;
    linger_.cancel();
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

  Stream stream_;
  std::string remote_;
  asio::steady_timer linger_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  bool headDone_ = false;
  // No request head has been read yet: the deadline set at the accept still runs.
  bool fresh_ = true;
  // The body of the streamed request under way, and whether it is still being read; I/O thread.
  std::shared_ptr<BodyPipe> pipe_;
  bool streaming_ = false;
  // An asynchronous read of the socket is under way; I/O thread.
  bool reading_ = false;
  // The request under way streams its body; read by the handler thread too.
  std::atomic<bool> streamed_{false};
  // Written on the I/O thread, and by a handler thread while the connection is its own; read by
  // closeIfIdle() during the shutdown.
  std::atomic<State> state_{State::kIdle};
  // Keeps closeIfIdle() and closeIfExpired() from closing the socket while a handler thread
  // registers the next read.
  std::mutex handoff_;
  // Why the server closed the connection, when a handler's write should tell; I/O thread.
  std::string closeCause_;
};

}  // namespace

ServingState::ServingState(ServerOptions opts, http::Handler h)
    : options(std::move(opts)),
      handler(std::move(h)),
      pool(static_cast<size_t>(options.handlerThreads > 0 ? options.handlerThreads
                                                          : defaultHandlerThreads()),
           // Threads woken at once for queued requests; more join only when these block.
           std::max<size_t>(2, std::thread::hardware_concurrency() / 4)),
      trimmer(kAllocatorTrimQuiet, [this] { return pool.idle(); }) {}

bool ServingState::add(const std::shared_ptr<ConnectionBase>& conn) {
  std::lock_guard lock(mu);
  if (shutdownRequested) return false;
  connections.emplace(conn.get(), conn);
  return true;
}

void ServingState::remove(ConnectionBase* conn) {
  std::lock_guard lock(mu);
  if (connections.erase(conn) > 0 && connections.empty()) connectionsGone.notify_all();
}

std::vector<std::shared_ptr<ConnectionBase>> ServingState::snapshot() {
  std::vector<std::shared_ptr<ConnectionBase>> open;
  std::lock_guard lock(mu);
  open.reserve(connections.size());
  for (auto& [raw, weak] : connections) {
    if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  return open;
}

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void startConnection(ServingState& state, Socket socket, ssl::context* tls) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string remote = formatEndpoint(socket.remote_endpoint(ec));
  auto exec = socket.get_executor();
  if (tls) {
    auto conn = std::make_shared<Connection<TlsStream>>(state, TlsStream(std::move(socket), *tls),
                                                        std::move(remote));
    asio::post(exec, [conn] { conn->start(); });
  } else {
    auto conn = std::make_shared<Connection<Socket>>(state, std::move(socket), std::move(remote));
    asio::post(exec, [conn] { conn->start(); });
  }
}

}  // namespace corvik::server
