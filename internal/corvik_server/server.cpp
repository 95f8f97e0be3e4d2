#include "internal/corvik_server/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/corvik_config/settings.h"
#include "internal/corvik_logs/log.h"
#include "internal/corvik_server/handler_pool.h"
#include "internal/corvik_server/wire.h"
#include "internal/utils/interrupt.h"

namespace corvik::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Socket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;
using TlsStream = ssl::stream<Socket>;

// After a response that closes the connection, how long the client may take to notice before the
// socket is closed under it. Closing at once would reset a connection whose client is still
// sending (a body past the limit), and the client would lose the answer.
constexpr std::chrono::seconds kLingerTimeout{1};
constexpr size_t kFirstReadBytes = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date value, formatted at most once a second per thread.
std::string_view currentDate() {
  thread_local time_t second = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != second) {
    second = now;
    text = wire::httpDate(now);
  }
  return text;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// System error texts in the lower-case form operators know from other servers' logs.
std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string openSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  // Only HTTP/1.1 is spoken; a client that offers only h2 gets no protocol rather than h2.
  static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inLen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inLen) break;
    if (len == sizeof kHttp11 && std::equal(kHttp11, kHttp11 + len, in + i + 1)) {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Result<std::unique_ptr<ssl::context>> makeTlsContext(const std::string& certFile,
                                                     const std::string& keyFile) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                             SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set1_groups_list(c, "P-521:P-384:P-256") != 1) {
    return fail("tls: cannot set curves: " + openSslError());
  }
  // TLS 1.2 suites in the server's order of preference; TLS 1.3 keeps the library's suites.
  if (SSL_CTX_set_cipher_list(c, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:"
                                 "AES256-GCM-SHA384:AES256-SHA") != 1) {
    return fail("tls: cannot set cipher suites: " + openSslError());
  }
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);
  if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1) {
    return fail("tls: cannot load certificate file \"" + certFile + "\": " + openSslError());
  }
  if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("tls: cannot load key file \"" + keyFile + "\": " + openSslError());
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    return fail("tls: private key does not match certificate: " + openSslError());
  }
  return ctx;
}

// What a handler thread needs from the connection to send its response.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Writes a part of the response and waits until the client took it; false once the connection
  // failed.
  virtual bool sendPart(std::string bytes) = 0;
  // Writes the rest of the response and returns at once; the connection then reads the next
  // request or, with `close`, closes.
  virtual void sendLast(std::string bytes, bool close) = 0;
};

struct RequestInfo {
  bool head = false;
  bool http11 = true;
  bool keepAlive = true;
};

// The writer a handler gets. Small responses are buffered and sent with Content-Length when the
// handler returns; past kStreamThreshold (or on flush()) the head is committed and the body goes out
// in pieces while the handler waits.
class ConnResponseWriter final : public http::ResponseWriter {
 public:
  ConnResponseWriter(ResponseSink& sink, RequestInfo info, const std::atomic<bool>& shuttingDown)
      : sink_(sink), info_(info), shuttingDown_(shuttingDown) {}

  http::Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (status_ != 0 || (status >= 100 && status < 200)) return;
    if (status < 100 || status > 999) {
      log::error().i64("status", status).msg("Invalid HTTP status written by a handler");
      status = 500;
    }
    status_ = status;
  }

  void write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    written_ += data.size();
    if (failed_ || info_.head || !wire::statusAllowsBody(status_)) return;
    buf_.append(data);
    if (buf_.size() >= kStreamThreshold) sendBuffered();
  }

  int status() const override { return status_; }

  void flush() override {
    if (status_ == 0) status_ = 200;
    if (failed_ || info_.head) return;
    sendBuffered();
  }

  // The handler threw: answer 500 when nothing was sent yet, otherwise cut the connection so the
  // client sees an incomplete response.
  void abort() {
    if (!committed_) {
      status_ = 500;
      buf_.clear();
      written_ = 0;
      headers_.set("Content-Type", "text/plain; charset=utf-8");
      std::string_view text = "Internal Server Error\n";
      written_ = text.size();
      if (!info_.head) buf_ = text;
      close_ = true;
    } else {
      buf_.clear();
      aborted_ = true;
      close_ = true;
    }
  }

  // After the handler returned.
  void finish() {
    if (status_ == 0) status_ = 200;
    if (!committed_) {
      sendWhole();
      return;
    }
    std::string out;
    if (!aborted_ && !failed_) {
      appendBody(out, buf_);
      if (framing_ == wire::Framing::kChunked) out += "0\r\n\r\n";
      if (framing_ == wire::Framing::kLength && sentBody_ != declared_) close_ = true;
    }
    sink_.sendLast(std::move(out), close_ || failed_);
  }

 private:
  bool wantsClose() const {
    if (!info_.keepAlive || shuttingDown_.load()) return true;
    for (const std::string& v : headers_.values("Connection")) {
      if (strcasecmp(v.c_str(), "close") == 0) return true;
    }
    return false;
  }

  void fillHead(wire::Head& head) {
    close_ = close_ || wantsClose();
    head.status = status_;
    head.headers = &headers_;
    head.close = close_;
    head.keepAlive10 = !close_ && !info_.http11;
    head.date = currentDate();
  }

  void sendWhole() {
    wire::Head head;
    bool body = wire::statusAllowsBody(status_);
    if (body && !info_.head && !buf_.empty() && !headers_.has("Content-Type")) {
      headers_.set("Content-Type", wire::sniffContentType(buf_));
    }
    if (!body) {
      head.framing = wire::Framing::kNone;
    } else if (info_.head) {
      std::optional<uint64_t> declared = declaredLength();
      head.framing = declared || written_ > 0 ? wire::Framing::kLength : wire::Framing::kNone;
      head.contentLength = declared ? *declared : written_;
    } else {
      head.framing = wire::Framing::kLength;
      head.contentLength = buf_.size();
    }
    fillHead(head);
    std::string out;
    out.reserve(512 + (info_.head ? 0 : buf_.size()));
    wire::appendHead(out, head);
    if (!info_.head && body) out += buf_;
    sink_.sendLast(std::move(out), close_);
  }

  std::optional<uint64_t> declaredLength() const {
    std::string v = headers_.get("Content-Length");
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 18) {
      return std::nullopt;
    }
    return std::stoull(v);
  }

  void sendBuffered() {
    std::string out;
    if (!committed_) {
      committed_ = true;
      wire::Head head;
      if (std::optional<uint64_t> declared = declaredLength()) {
        framing_ = wire::Framing::kLength;
        declared_ = *declared;
        head.contentLength = declared_;
      } else if (info_.http11) {
        framing_ = wire::Framing::kChunked;
      } else {
        framing_ = wire::Framing::kUntilClose;
        close_ = true;
      }
      if (!headers_.has("Content-Type") && !buf_.empty()) {
        headers_.set("Content-Type", wire::sniffContentType(buf_));
      }
      head.framing = framing_;
      fillHead(head);
      wire::appendHead(out, head);
    }
    appendBody(out, buf_);
    buf_.clear();
    if (!out.empty() && !sink_.sendPart(std::move(out))) failed_ = true;
  }

  void appendBody(std::string& out, std::string_view data) {
    if (framing_ == wire::Framing::kLength) {
      // More than the handler announced would corrupt the next response on this connection.
      uint64_t room = declared_ - sentBody_;
      if (data.size() > room) {
        data = data.substr(0, room);
        close_ = true;
      }
    }
    if (data.empty()) return;
    sentBody_ += data.size();
    if (framing_ == wire::Framing::kChunked) {
      char size[24];
      int n = snprintf(size, sizeof size, "%zx\r\n", data.size());
      out.append(size, static_cast<size_t>(n));
      out += data;
      out += "\r\n";
    } else {
      out += data;
    }
  }

  ResponseSink& sink_;
  RequestInfo info_;
  const std::atomic<bool>& shuttingDown_;
  http::Headers headers_;
  int status_ = 0;
  std::string buf_;
  uint64_t written_ = 0;  // everything the handler wrote (also for HEAD)
  bool committed_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  bool close_ = false;
  wire::Framing framing_ = wire::Framing::kLength;
  uint64_t declared_ = 0;
  uint64_t sentBody_ = 0;
};

class ConnectionBase;

// Threads woken at once for queued requests; more join only when these block (see HandlerPool).
size_t eagerHandlerThreads() {
  return std::max<size_t>(2, std::thread::hardware_concurrency() / 4);
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions opts, http::Handler h);
  ~Impl();

  Status listen();
  void serve();
  Status shutdown(std::chrono::milliseconds deadline);

  void doAccept();
  template <class Stream>
  void startConnection(Socket socket);
  // False once the shutdown began; the connection then closes at once.
  bool registerConnection(const std::shared_ptr<ConnectionBase>& conn);
  void unregisterConnection(ConnectionBase* conn);
  void stopIo();

  ServerOptions options;
  http::Handler handler;

  std::atomic<bool> shuttingDown{false};
  std::mutex mu;  // guards what follows up to the I/O part
  std::condition_variable connectionsGone;
  std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> connections;
  bool listening = false;
  bool shutdownRequested = false;

  // Declared after the connection registry, which connections still use while the I/O contexts
  // and the handler pool destroy them.
  std::vector<std::unique_ptr<asio::io_context>> ioContexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> workGuards;
  size_t nextContext = 0;
  std::unique_ptr<ssl::context> tlsContext;
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
  int boundPort = 0;
  HandlerPool handlerPool;
};

namespace {

class ConnectionBase : public std::enable_shared_from_this<ConnectionBase>, public ResponseSink {
 public:
  explicit ConnectionBase(Server::Impl& server) : server_(server) {}
  ~ConnectionBase() override { server_.unregisterConnection(this); }
  // Runs on the connection's I/O thread.
  virtual void closeIfIdle() = 0;
  virtual asio::io_context::executor_type executor() = 0;

 protected:
  Server::Impl& server_;
};

template <class Stream>
class Connection final : public ConnectionBase {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Connection(Server::Impl& server, Stream stream, std::string remote)
      : ConnectionBase(server),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        linger_(lowest().get_executor()) {}

  void start() {
    if (!server_.registerConnection(shared_from_this())) {
      closeNow();
      return;
    }
    if constexpr (kTls) {
      state_ = State::kHandshake;
      stream_.async_handshake(ssl::stream_base::server,
                              [self = self()](const boost::system::error_code& ec) {
                                if (ec) {
                                  log::debug().str("remoteAddr", self->remote_).err(errorText(ec))
                                      .msg("TLS handshake failed");
                                  self->closeNow();
                                  return;
                                }
                                self->readRequest();
                              });
    } else {
      readRequest();
    }
  }

  asio::io_context::executor_type executor() override { return lowest().get_executor(); }

  void closeIfIdle() override {
    std::lock_guard lock(handoff_);
    if (state_ == State::kIdle || state_ == State::kHandshake || state_ == State::kClosing) {
      closeNow();
    }
  }

  bool sendPart(std::string bytes) override {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    asio::post(executor(), [self = self(), bytes = std::move(bytes), done]() mutable {
      if (self->state_ == State::kClosed) {
        done->set_value(false);
        return;
      }
      self->state_ = State::kWriting;
      auto data = std::make_shared<std::string>(std::move(bytes));
      asio::async_write(self->stream_, asio::buffer(*data),
                        [self, data, done](const boost::system::error_code& ec, size_t) {
                          done->set_value(!ec);
                          if (ec) self->closeNow();
                        });
    });
    try {
      return result.get();
    } catch (const std::future_error&) {
      return false;  // the I/O threads ended without running the write
    }
  }

  void sendLast(std::string bytes, bool close) override {
    if constexpr (!kTls) {
      if (!close && finishOnHandlerThread(bytes)) return;
    }
    asio::post(executor(), [self = self(), bytes = std::move(bytes), close]() mutable {
      if (self->state_ == State::kClosed) return;
      self->state_ = State::kWriting;
      auto data = std::make_shared<std::string>(std::move(bytes));
      asio::async_write(self->stream_, asio::buffer(*data),
                        [self, data, close](const boost::system::error_code& ec, size_t) {
                          if (ec) {
                            self->closeNow();
                          } else if (close) {
                            self->lingerClose();
                          } else {
                            self->readRequest();
                          }
                        });
    });
  }

 private:
  enum class State { kHandshake, kIdle, kReading, kHandling, kWriting, kClosing, kClosed };

  std::shared_ptr<Connection> self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }
  Socket& lowest() { return beast::get_lowest_layer(stream_); }

  // The common end of a plain keep-alive request, done by the handler thread itself: the response
  // goes straight into the socket and the wait for the next request is registered from here, which
  // spares the I/O thread a wake-up per request. Only while the connection is the handler's alone:
  // nothing pipelined, nothing pending, no shutdown; otherwise, and for what the socket does not
  // take at once, the I/O thread carries on as usual. False then; `bytes` keeps what is left.
  bool finishOnHandlerThread(std::string& bytes) {
    if (buffer_.size() > 0) return false;
    std::lock_guard lock(handoff_);
    if (server_.shuttingDown.load() || state_ != State::kHandling) return false;
    int fd = lowest().native_handle();
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (sent < bytes.size()) {
      bytes.erase(0, sent);
      return false;
    }
    waitForRequest();  // the last touch of the connection on this thread
    return true;
  }

  void readRequest() {
    if (server_.shuttingDown.load()) {
      closeNow();
      return;
    }
    if (buffer_.size() > 0) {  // a pipelined request is already here
      readHeader();
      return;
    }
    waitForRequest();
  }

  void waitForRequest() {
    state_ = State::kIdle;
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                            [self = self()](const boost::system::error_code& ec, size_t n) {
                              if (ec) {
                                self->closeNow();
                                return;
                              }
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    // Until its head is complete a request has reached no handler, so the shutdown may close the
    // connection as idle.
    state_ = State::kIdle;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
    parser_->body_limit(server_.options.maxBodyBytes);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = self()](const boost::system::error_code& ec, size_t) {
                               self->onHeader(ec);
                             });
  }

  void onHeader(const boost::system::error_code& ec) {
    if (ec) {
      onReadError(ec);
      return;
    }
    state_ = State::kReading;
    const auto& req = parser_->get();
    if (req.version() >= 11 && req.find(bhttp::field::host) == req.end()) {
      sendErrorAndClose(400, "missing required Host header");
      return;
    }
    if (!parser_->is_done() && req.version() >= 11 &&
        beast::iequals(req[bhttp::field::expect], "100-continue")) {
      state_ = State::kWriting;
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = self()](const boost::system::error_code& ec, size_t) {
                          if (ec) {
                            self->closeNow();
                            return;
                          }
                          self->state_ = State::kReading;
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = self()](const boost::system::error_code& ec, size_t) {
                        if (ec) {
                          self->onReadError(ec);
                          return;
                        }
                        self->dispatch();
                      });
  }

  void onReadError(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit) {
      sendErrorAndClose(431, "request header fields too large");
    } else if (ec == bhttp::error::body_limit) {
      sendErrorAndClose(413, "request body too large (the limit is " +
                                 std::to_string(server_.options.maxBodyBytes) + " bytes)");
    } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
               ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
      closeNow();  // the client went away or the transport failed
    } else {
      sendErrorAndClose(400, "malformed request: " + ec.message());
    }
  }

  void dispatch() {
    state_ = State::kHandling;
    bhttp::request<bhttp::string_body> msg = parser_->release();
    parser_.reset();

    auto req = std::make_unique<http::Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    wire::Target target = wire::splitTarget(req->target);
    req->rawPath = std::move(target.rawPath);
    req->rawQuery = std::move(target.rawQuery);
    req->path = http::percentDecode(req->rawPath, false);
    for (const auto& field : msg) req->headers.add(field.name_string(), field.value());
    req->host = target.authority.empty() ? std::string(msg[bhttp::field::host])
                                         : std::move(target.authority);
    req->body = std::move(msg.body());
    req->remoteAddr = remote_;
    req->tls = kTls;

    RequestInfo info{.head = msg.method() == bhttp::verb::head,
                     .http11 = msg.version() >= 11,
                     .keepAlive = msg.keep_alive()};
    server_.handlerPool.post([self = self(), req = std::shared_ptr<http::Request>(std::move(req)),
                              info]() { self->runHandler(*req, info); });
  }

  // On a handler thread.
  void runHandler(http::Request& req, RequestInfo info) {
    ConnResponseWriter w(*this, info, server_.shuttingDown);
    try {
      server_.handler(req, w);
    } catch (const std::exception& e) {
      log::error().str("method", req.method).str("path", req.path).str("remoteAddr", remote_)
          .err(e.what()).msg("HTTP handler failed");
      w.abort();
    } catch (...) {
      log::error().str("method", req.method).str("path", req.path).str("remoteAddr", remote_)
          .err("unknown exception").msg("HTTP handler failed");
      w.abort();
    }
    w.finish();
  }

  void sendErrorAndClose(int status, const std::string& text) {
    state_ = State::kWriting;
    parser_.reset();
    http::Headers headers;
    headers.set("Content-Type", "text/plain; charset=utf-8");
    std::string body = std::to_string(status) + " " + std::string(http::statusText(status)) +
                       ": " + text + "\n";
    wire::Head head{.status = status,
                    .headers = &headers,
                    .framing = wire::Framing::kLength,
                    .contentLength = body.size(),
                    .close = true,
                    .date = currentDate()};
    auto out = std::make_shared<std::string>();
    wire::appendHead(*out, head);
    *out += body;
    asio::async_write(stream_, asio::buffer(*out),
                      [self = self(), out](const boost::system::error_code& ec, size_t) {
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
    state_ = State::kClosing;
    linger_.expires_after(kLingerTimeout);
    linger_.async_wait([self = self()](const boost::system::error_code& ec) {
      if (!ec) self->closeNow();
    });
    if constexpr (kTls) {
      stream_.async_shutdown([self = self()](const boost::system::error_code&) { self->closeNow(); });
    } else {
      boost::system::error_code ignored;
      lowest().shutdown(tcp::socket::shutdown_send, ignored);
      drain();
    }
  }

  void drain() {
    buffer_.consume(buffer_.size());
    lowest().async_read_some(buffer_.prepare(kFirstReadBytes),
                             [self = self()](const boost::system::error_code& ec, size_t) {
                               if (ec || self->state_ != State::kClosing) {
                                 self->closeNow();
                                 return;
                               }
                               self->drain();
                             });
  }

  void closeNow() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    boost::system::error_code ignored;
    linger_.cancel();
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

  Stream stream_;
  std::string remote_;
  asio::steady_timer linger_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // Written on the I/O thread, and by a handler thread while the connection is its own; read by
  // closeIfIdle() during the shutdown.
  std::atomic<State> state_{State::kIdle};
  // Keeps closeIfIdle() from closing the socket while a handler thread registers the next read.
  std::mutex handoff_;
};

}  // namespace

Server::Impl::Impl(ServerOptions opts, http::Handler h)
    : options(std::move(opts)),
      handler(std::move(h)),
      ioContexts([this] {
        std::vector<std::unique_ptr<asio::io_context>> v;
        int n = options.ioThreads > 0 ? options.ioThreads : defaultIoThreads();
        for (int i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
        return v;
      }()),
      acceptor(*ioContexts.front()),
      acceptRetry(*ioContexts.front()),
      handlerPool(static_cast<size_t>(options.handlerThreads > 0 ? options.handlerThreads
                                                                  : defaultHandlerThreads()),
                  eagerHandlerThreads()) {
  for (auto& ioc : ioContexts) workGuards.push_back(asio::make_work_guard(*ioc));
}

Server::Impl::~Impl() {
  handlerPool.join();
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

Status Server::Impl::listen() {
  std::lock_guard lock(mu);
  if (shutdownRequested) return fail("http: Server closed");
  if (options.tls()) {
    auto ctx = makeTlsContext(options.certFile, options.keyFile);
    if (!ctx) return ctx.error();
    tlsContext = std::move(*ctx);
  }
  std::string where = "listen tcp :" + std::to_string(options.port);
  boost::system::error_code ec;
  auto port = static_cast<unsigned short>(options.port);
  // One dual-stack socket for IPv6 and IPv4 where the host has IPv6, IPv4 alone otherwise.
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(tcp::v6(), port), ec);
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
      return fail(where + ": bind: " + errorText(ec));
    }
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
  }
  if (ec || !acceptor.is_open()) {
    ec.clear();
    acceptor.open(tcp::v4(), ec);
    if (ec) return fail(where + ": socket: " + errorText(ec));
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(tcp::v4(), port), ec);
    if (ec) return fail(where + ": bind: " + errorText(ec));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + ": listen: " + errorText(ec));
  boundPort = acceptor.local_endpoint(ec).port();
  listening = true;
  return {};
}

void Server::Impl::serve() {
  {
    std::lock_guard lock(mu);
    if (!listening) return;
  }
  asio::post(*ioContexts.front(), [this] { doAccept(); });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < ioContexts.size(); ++i) {
    threads.emplace_back([ioc = ioContexts[i].get()] { ioc->run(); });
  }
  ioContexts.front()->run();
  for (auto& t : threads) t.join();
  handlerPool.join();
}

void Server::Impl::doAccept() {
  if (!acceptor.is_open()) return;
  asio::io_context& target = *ioContexts[nextContext];
  nextContext = (nextContext + 1) % ioContexts.size();
  acceptor.async_accept(
      target.get_executor(), [this](const boost::system::error_code& ec, Socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
          // Out of descriptors or memory, or a connection that died in the backlog: wait a
          // little, growing the wait up to a second, and go on.
          acceptBackoff = std::min(std::max(acceptBackoff * 2, std::chrono::milliseconds(5)),
                                   std::chrono::milliseconds(1000));
          log::error().err(errorText(ec)).i64("retryInMs", acceptBackoff.count())
              .msg("HTTP accept failed");
          acceptRetry.expires_after(acceptBackoff);
          acceptRetry.async_wait([this](const boost::system::error_code& e) {
            if (!e) doAccept();
          });
          return;
        }
        acceptBackoff = std::chrono::milliseconds(0);
        if (tlsContext) {
          startConnection<TlsStream>(std::move(socket));
        } else {
          startConnection<Socket>(std::move(socket));
        }
        doAccept();
      });
}

template <class Stream>
void Server::Impl::startConnection(Socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string remote = formatEndpoint(socket.remote_endpoint(ec));
  auto exec = socket.get_executor();
  std::shared_ptr<Connection<Stream>> conn;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    conn = std::make_shared<Connection<Stream>>(*this, TlsStream(std::move(socket), *tlsContext),
                                                std::move(remote));
  } else {
    conn = std::make_shared<Connection<Stream>>(*this, std::move(socket), std::move(remote));
  }
  asio::post(exec, [conn] { conn->start(); });
}

bool Server::Impl::registerConnection(const std::shared_ptr<ConnectionBase>& conn) {
  std::lock_guard lock(mu);
  if (shutdownRequested) return false;
  connections.emplace(conn.get(), conn);
  return true;
}

void Server::Impl::unregisterConnection(ConnectionBase* conn) {
  std::lock_guard lock(mu);
  if (connections.erase(conn) > 0 && connections.empty()) connectionsGone.notify_all();
}

Status Server::Impl::shutdown(std::chrono::milliseconds deadline) {
  std::vector<std::shared_ptr<ConnectionBase>> open;
  {
    std::lock_guard lock(mu);
    shutdownRequested = true;
    shuttingDown.store(true);
    for (auto& [raw, weak] : connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  asio::post(*ioContexts.front(), [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
  });
  for (auto& c : open) {
    asio::post(c->executor(), [c] { c->closeIfIdle(); });
  }
  open.clear();
  std::unique_lock lock(mu);
  if (!connectionsGone.wait_for(lock, deadline, [&] { return connections.empty(); })) {
    return fail("context deadline exceeded", ErrorCode::kTimeout);
  }
  lock.unlock();
  stopIo();
  return {};
}

void Server::Impl::stopIo() {
  for (auto& g : workGuards) g.reset();
  for (auto& ioc : ioContexts) ioc->stop();
}

int defaultIoThreads() { return std::thread::hardware_concurrency() >= 4 ? 2 : 1; }

int defaultHandlerThreads() {
  return std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency()));
}

ServerOptions optionsFromSettings() {
  ServerOptions o;
  bool tls = config::isTLSEnabled();
  o.port = config::isSet(config::keys::kConnectionPort)
               ? static_cast<int>(config::getInt(config::keys::kConnectionPort))
               : (tls ? config::kHTTPSPort : config::kHTTPPort);
  if (tls) {
    o.certFile = config::getString(config::keys::kTlsCertFile);
    o.keyFile = config::getString(config::keys::kTlsKeyFile);
  }
  return o;
}

Server::Server(ServerOptions options, http::Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}
Server::~Server() = default;
Status Server::listen() { return impl_->listen(); }
int Server::port() const { return impl_->boundPort; }
void Server::serve() { impl_->serve(); }
Status Server::shutdown(std::chrono::milliseconds deadline) { return impl_->shutdown(deadline); }
size_t Server::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

void startServer(const http::Handler& handler, ServerHandle& handle) {
  ServerOptions options = optionsFromSettings();
  std::string address = ":" + std::to_string(options.port);
  std::string portText =
      options.port == config::kHTTPPort || options.port == config::kHTTPSPort ? "" : address;
  auto server = std::make_shared<Server>(options, handler);
  handle.publish(server);
  log::info().msg("Server listening");
  if (options.tls()) {
    log::info().msg("Using HTTPS");
    log::info().msgf("Open https://localhost{}", portText);
  } else {
    log::warn().msg("Using HTTP");
    log::info().msgf("Open http://localhost{}", portText);
  }
  // The shutdown may have begun before the server was published; it then never serves.
  if (handle.stopping.load()) return;
  if (Status st = server->listen(); !st) {
    if (handle.stopping.load()) return;
    if (options.tls()) {
      log::error().err(st.error()).msg("ListenAndServe thrown error.");
      return;
    }
    log::fatal().err(st.error()).msg("ListenAndServe thrown error.");
  }
  server->serve();
}

void ServeAndListen(const http::Handler& handler) {
  ServerHandle handle;
  std::thread listener([&] { startServer(handler, handle); });

  // Only the first interrupt counts. The subscription stays for the rest of the process, so a
  // second interrupt during the orderly shutdown does not end the process either.
  auto interrupted = std::make_shared<std::promise<void>>();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::future<void> signal = interrupted->get_future();
  utils::onInterrupt([interrupted, fired] {
    if (!fired->exchange(true)) interrupted->set_value();
  });
  signal.wait();

  handle.stopping.store(true);
  if (std::shared_ptr<Server> server = handle.get()) {
    if (Status st = server->shutdown(kShutdownTimeout); !st) {
      log::fatal().err(st.error()).msg("Error occurred during server shutdown");
    }
  }
  listener.join();
}

}  // namespace corvik::server
