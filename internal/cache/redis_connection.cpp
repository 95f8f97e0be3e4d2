// Connections over TCP, Unix sockets and TLS on blocking Asio sockets. Each connection owns its
// io_context; asynchronous operations are used only where a deadline applies (dialling, and reads
// and writes when RedisOptions::ioTimeout is set), everything else is a plain blocking call.
//
// An asynchronous operation leaves the descriptor in non-blocking mode, and Asio's blocking read
// on such a descriptor is recv (EAGAIN), poll, recv: three system calls and a second wake-up per
// reply. Without an I/O deadline the descriptor is put back into blocking mode once dialled, so a
// reply costs one recv.

#include <algorithm>
#include <cctype>
#include <span>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "internal/cache/redis.h"
#include "internal/cache/resp.h"
#include "internal/text/ascii.h"
#include "internal/text/hex.h"

namespace corvik::cache {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 16 * 1024;

// The server's text of an error reply, so callers can match "NOSCRIPT", "WRONGTYPE", ...
Error serverError(const Reply& reply) {
  return Error(reply.str, ErrorCode::kUnknown);
}

// ---------------------------------------------------------------------------------------------
// The protocol side of a connection, independent of the transport.

class ConnectionBase : public RedisConnection {
 public:
  Result<Reply> command(const std::vector<std::string>& args) override {
    if (broken_) return fail(*failure_);
    out_.clear();
    resp::appendCommand(out_, args);
    track(args);
    if (auto st = send(); !st) return st.error();
    auto reply = receive();
    if (!reply) return reply.error();
    if (reply->isError()) return serverError(*reply);
    return reply;
  }

  Result<std::vector<Reply>> pipeline(const std::vector<std::vector<std::string>>& cmds) override {
    if (broken_) return fail(*failure_);
    out_.clear();
    for (const auto& c : cmds) {
      resp::appendCommand(out_, c);
      track(c);
    }
    if (auto st = send(); !st) return st.error();
    std::vector<Reply> replies;
    replies.reserve(cmds.size());
    for (size_t i = 0; i < cmds.size(); ++i) {
      auto reply = receive();
      if (!reply) return reply.error();
      replies.push_back(std::move(*reply));
    }
    return replies;
  }

  bool broken() const override { return broken_; }

  bool reusable() const override {
    return !broken_ && !inMulti_ && !watching_ && !otherDatabase_ && !subscribed_;
  }

 protected:
  virtual Status writeAll(std::string_view data) = 0;
  virtual Result<size_t> readSome(char* data, size_t size) = 0;

  Failure breakWith(Error e) {
    broken_ = true;
    failure_ = e;
    return fail(std::move(e));
  }

 private:
  Status send() {
    if (auto st = writeAll(out_); !st) return breakWith(st.error());
    return {};
  }

  Result<Reply> receive() {
    for (;;) {
      auto next = parser_.next();
      if (!next) return breakWith(next.error());
      if (*next) return std::move(**next);
      char* at = parser_.prepare(kReadChunk);
      auto n = readSome(at, kReadChunk);
      parser_.commit(n ? *n : 0);
      if (!n) return breakWith(n.error());
    }
  }

  // Commands that leave state behind on the connection. Such a connection must not be lent to the
  // next borrower, who would otherwise write into another database, run inside a stray MULTI, see
  // its transaction aborted by someone else's WATCH, or read pushed messages as replies.
  void track(const std::vector<std::string>& args) {
    if (args.empty()) return;
    const std::string& name = args[0];
    if (name.size() < 4 || name.size() > 10) return;
    if (text::equalFold(name, "select")) {
      otherDatabase_ = args.size() < 2 || args[1] != "0";
    } else if (text::equalFold(name, "multi")) {
      inMulti_ = true;
    } else if (text::equalFold(name, "exec") || text::equalFold(name, "discard")) {
      inMulti_ = false;
      watching_ = false;
    } else if (text::equalFold(name, "watch")) {
      watching_ = true;
    } else if (text::equalFold(name, "unwatch")) {
      watching_ = false;
    } else if (text::equalFold(name, "subscribe") || text::equalFold(name, "psubscribe") ||
               text::equalFold(name, "ssubscribe") || text::equalFold(name, "monitor")) {
      subscribed_ = true;
    }
  }

  resp::Parser parser_;
  std::string out_;
  bool broken_ = false;
  std::optional<Error> failure_;
  bool inMulti_ = false;
  bool watching_ = false;
  bool otherDatabase_ = false;
  bool subscribed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Transports.

template <typename Stream>
class AsioConnection final : public ConnectionBase {
 public:
  template <typename... Args>
  AsioConnection(std::string label, std::chrono::milliseconds ioTimeout, Args&&... args)
      : label_(std::move(label)),
        ioTimeout_(ioTimeout),
        stream_(io_, std::forward<Args>(args)...) {}

  ~AsioConnection() override {
    error_code ec;
    stream_.lowest_layer().close(ec);
  }

  Stream& stream() { return stream_; }

  // After dialling: without an I/O deadline every later call is a plain blocking one (see top).
  void useBlockingCalls() {
    if (ioTimeout_.count() > 0) return;
    error_code ignored;
    stream_.lowest_layer().native_non_blocking(false, ignored);
  }
  asio::io_context& io() { return io_; }
  const std::string& label() const { return label_; }

  // Runs one asynchronous operation to completion or until `limit` passes (0: no limit); a late
  // operation is cancelled by closing the socket, which leaves the connection unusable.
  template <typename Start>
  error_code runWithin(std::chrono::milliseconds limit, size_t* transferred, Start&& start) {
    error_code result = asio::error::would_block;
    bool done = false;
    io_.restart();
    start([&](error_code ec, size_t n = 0) {
      result = ec;
      if (transferred) *transferred = n;
      done = true;
    });
    if (limit.count() > 0) {
      io_.run_for(limit);
    } else {
      io_.run();
    }
    if (!done) {
      error_code ignored;
      stream_.lowest_layer().close(ignored);
      io_.restart();
      io_.run();
      return asio::error::timed_out;
    }
    return result;
  }

 protected:
  Status writeAll(std::string_view data) override {
    error_code ec;
    if (ioTimeout_.count() > 0) {
      ec = runWithin(ioTimeout_, nullptr, [&](auto handler) {
        asio::async_write(stream_, asio::buffer(data),
                          [handler](error_code e, size_t n) mutable { handler(e, n); });
      });
    } else {
      asio::write(stream_, asio::buffer(data), ec);
    }
    if (ec)
      return fail(Error("redis " + label_ + ": write: " + ec.message(), ErrorCode::kUnavailable));
    return {};
  }

  Result<size_t> readSome(char* data, size_t size) override {
    error_code ec;
    size_t n = 0;
    if (ioTimeout_.count() > 0) {
      ec = runWithin(ioTimeout_, &n, [&](auto handler) {
        stream_.async_read_some(asio::buffer(data, size),
                                [handler](error_code e, size_t k) mutable { handler(e, k); });
      });
    } else {
      n = stream_.read_some(asio::buffer(data, size), ec);
    }
    if (ec) {
      std::string why = ec == asio::error::eof || ec == ssl::error::stream_truncated
                            ? "connection closed by the server"
                            : ec.message();
      return fail(Error("redis " + label_ + ": read: " + why, ErrorCode::kUnavailable));
    }
    return n;
  }

 private:
  std::string label_;
  std::chrono::milliseconds ioTimeout_;
  asio::io_context io_{1};
  Stream stream_;
};

using TcpConnection = AsioConnection<tcp::socket>;
using UnixConnection = AsioConnection<asio::local::stream_protocol::socket>;
using TlsConnection = AsioConnection<ssl::stream<tcp::socket>>;

// The connection handed out when dialling failed: every command gives the dial failure.
class FailedConnection final : public RedisConnection {
 public:
  explicit FailedConnection(Error e) : error_(std::move(e)) {}
  Result<Reply> command(const std::vector<std::string>&) override { return error_; }
  Result<std::vector<Reply>> pipeline(const std::vector<std::vector<std::string>>&) override {
    return error_;
  }
  bool broken() const override { return true; }

 private:
  Error error_;
};

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("address " + address + ": missing port in address");
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string::npos) {
    return fail("address " + address + ": too many colons in address");
  }
  if (hp.port.empty()) return fail("address " + address + ": missing port in address");
  return hp;
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Failure dialFailure(const RedisOptions& o, const std::string& what) {
  return fail(Error("dial " + o.network + " " + o.address + ": " + what, ErrorCode::kUnavailable));
}

// Resolves and connects the TCP socket under the connect deadline.
template <typename Conn>
Status connectTcp(Conn& conn, tcp::socket& socket, const RedisOptions& o, const HostPort& hp) {
  tcp::resolver resolver(conn.io());
  error_code ec;
  auto flags = tcp::resolver::numeric_service;
  tcp::resolver::results_type endpoints;
  if (o.network == "tcp4") {
    endpoints = resolver.resolve(tcp::v4(), hp.host, hp.port, flags, ec);
  } else if (o.network == "tcp6") {
    endpoints = resolver.resolve(tcp::v6(), hp.host, hp.port, flags, ec);
  } else {
    endpoints = resolver.resolve(hp.host, hp.port, flags, ec);
  }
  if (ec) return dialFailure(o, ec.message());
  ec = conn.runWithin(o.connectTimeout, nullptr, [&](auto handler) {
    asio::async_connect(socket, endpoints,
                        [handler](error_code e, const tcp::endpoint&) mutable { handler(e, 0); });
  });
  if (ec) return dialFailure(o, ec.message());
  socket.set_option(tcp::no_delay(true), ec);
  return {};
}

Result<std::unique_ptr<ConnectionBase>> open(const RedisOptions& o) {
  if (o.network == "unix") {
    if (o.tls) return dialFailure(o, "TLS over a unix socket is not supported");
    auto conn = std::make_unique<UnixConnection>("unix " + o.address, o.ioTimeout);
    asio::local::stream_protocol::endpoint ep(o.address);
    error_code ec = conn->runWithin(o.connectTimeout, nullptr, [&](auto handler) {
      conn->stream().async_connect(ep, [handler](error_code e) mutable { handler(e, 0); });
    });
    if (ec) return dialFailure(o, ec.message());
    conn->useBlockingCalls();
    return std::unique_ptr<ConnectionBase>(std::move(conn));
  }
  if (o.network != "tcp" && o.network != "tcp4" && o.network != "tcp6") {
    return dialFailure(o, "unknown network " + o.network);
  }
  auto hp = splitHostPort(o.address);
  if (!hp) return dialFailure(o, hp.error().text());
  const std::string label = o.network + " " + o.address;

  if (!o.tls) {
    auto conn = std::make_unique<TcpConnection>(label, o.ioTimeout);
    if (auto st = connectTcp(*conn, conn->stream(), o, *hp); !st) return st.error();
    conn->useBlockingCalls();
    return std::unique_ptr<ConnectionBase>(std::move(conn));
  }

  // TLS: the system's trust store plus the optional extra CA, peer verification on, and the
  // certificate must name the host of the address (a DNS name or an IP address).
  ssl::context ctx(ssl::context::tls_client);
  error_code ec;
  ctx.set_default_verify_paths(ec);
  if (!o.tlsCaFile.empty()) {
    ctx.load_verify_file(o.tlsCaFile, ec);
    if (ec) return dialFailure(o, "cannot load CA file " + o.tlsCaFile + ": " + ec.message());
  }
  ctx.set_verify_mode(ssl::verify_peer, ec);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);

  // The stream keeps its own reference to the SSL_CTX, so `ctx` may go when dial() returns.
  auto conn = std::make_unique<TlsConnection>(label, o.ioTimeout, ctx);
  SSL* handle = conn->stream().native_handle();
  if (isIpLiteral(hp->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), hp->host.c_str());
  } else {
    SSL_set_tlsext_host_name(handle, hp->host.c_str());
    SSL_set1_host(handle, hp->host.c_str());
  }
  if (auto st = connectTcp(*conn, conn->stream().next_layer(), o, *hp); !st) return st.error();
  ec = conn->runWithin(o.connectTimeout, nullptr, [&](auto handler) {
    conn->stream().async_handshake(ssl::stream_base::client,
                                   [handler](error_code e) mutable { handler(e, 0); });
  });
  if (ec) {
    std::string why = ec.message();
    long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    return dialFailure(o, "TLS handshake: " + why);
  }
  conn->useBlockingCalls();
  return std::unique_ptr<ConnectionBase>(std::move(conn));
}

std::string hexSha1(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
  return text::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<RedisConnection>> dial(const RedisOptions& options) {
  try {
    auto conn = open(options);
    if (!conn) return conn.error();
    if (!options.password.empty()) {
      auto auth = (*conn)->command({"AUTH", options.password});
      if (!auth) {
        return fail(Error("redis " + options.network + " " + options.address +
                              ": authentication failed: " + auth.error().text(),
                          ErrorCode::kUnauthenticated));
      }
    }
    return std::unique_ptr<RedisConnection>(std::move(*conn));
  } catch (const std::exception& e) {
    // Asio and OpenSSL throw only on resource exhaustion here; report it like any dial failure.
    return dialFailure(options, e.what());
  }
}

std::unique_ptr<RedisConnection> failedConnection(Error error) {
  return std::make_unique<FailedConnection>(std::move(error));
}

Result<Reply> RedisConnection::transaction(const std::vector<std::vector<std::string>>& cmds) {
  std::vector<std::vector<std::string>> all;
  all.reserve(cmds.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), cmds.begin(), cmds.end());
  all.push_back({"EXEC"});
  auto replies = pipeline(all);
  if (!replies) return replies.error();
  Reply& exec = replies->back();
  if (!exec.isError()) return std::move(exec);
  // EXECABORT says only that something was refused while queueing; name what was.
  for (size_t i = 0; i + 1 < replies->size(); ++i) {
    if ((*replies)[i].isError()) {
      return fail(Error(exec.str + ": " + (*replies)[i].str, ErrorCode::kUnknown));
    }
  }
  return serverError(exec);
}

Script::Script(int keyCount, std::string source)
    : keyCount_(keyCount), source_(std::move(source)), sha1_(hexSha1(source_)) {}

std::vector<std::string> Script::evalShaCommand(const std::vector<std::string>& keysAndArgs) const {
  std::vector<std::string> cmd;
  cmd.reserve(keysAndArgs.size() + 3);
  cmd.push_back("EVALSHA");
  cmd.push_back(sha1_);
  cmd.push_back(std::to_string(keyCount_));
  cmd.insert(cmd.end(), keysAndArgs.begin(), keysAndArgs.end());
  return cmd;
}

Result<Reply> Script::run(RedisConnection& conn,
                          const std::vector<std::string>& keysAndArgs) const {
  auto cmd = evalShaCommand(keysAndArgs);
  auto reply = conn.command(cmd);
  if (reply || conn.broken() || !reply.error().text().starts_with("NOSCRIPT")) return reply;
  // The server lacks the script (restarted, or SCRIPT FLUSH): send it in full, which also caches
  // it.
  cmd[0] = "EVAL";
  cmd[1] = source_;
  return conn.command(cmd);
}

Status Script::load(RedisConnection& conn) const {
  auto reply = conn.command({"SCRIPT", "LOAD", source_});
  if (!reply) return reply.error();
  if (reply->str != sha1_) {
    return fail(Error("SCRIPT LOAD gave digest " + reply->str + ", expected " + sha1_,
                      ErrorCode::kInternal));
  }
  return {};
}

}  // namespace corvik::cache
