/*
 * Delivers one composed message over SMTP. transmitMessage splits the configured server into host
 * and port, checks the sender and recipients, then runs session. session drives one Connection
 * through greeting, EHLO or HELO, TLS (implicit on port 465, STARTTLS when offered), optional
 * authentication, MAIL FROM, RCPT TO and DATA. Connection owns the socket, the OpenSSL context and
 * session, and a single read buffer used both before and after TLS starts; its reply reading joins
 * multi-line replies. The message text is rendered only after DATA is accepted, so its Date header
 * carries the send time.
 */
#include "internal/mailing/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "internal/corvik_logs/log.h"
#include "internal/text/base64.h"
#include "internal/text/hex.h"

namespace corvik::mailing {
namespace {

// Upper-cases ASCII letters byte by byte; extension keywords and mechanism names are compared in
// this form.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Takes the oldest queued OpenSSL error, then clears the queue so that no stale entry shows up in
// a later message.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "TLS failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// One SMTP connection: a socket, TLS on top once started, and reply reading.
class Connection {
 public:
  // Frees the TLS session before its context, then closes the socket.
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // timeout limits each connection attempt; ioTimeout limits each later read and write.
  Status connect(const std::string& host, const std::string& port, std::chrono::seconds timeout,
                 std::chrono::seconds ioTimeout) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Hints leave the family open, so both IPv4 and IPv6 addresses of the host are tried.
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return fail("dial tcp " + host + ":" + port + ": " + gai_strerror(rc));
    Status last = fail("dial tcp " + host + ":" + port + ": no address");
    // Addresses are tried in resolver order until one connects; if none does, the error of the
    // last attempt is reported.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      last = connectOne(ai, timeout);
      if (last.ok()) {
        // Whether the connected peer is a loopback address later decides if readable passwords may
        // be sent without TLS.
        loopback_ = isLoopback(ai->ai_addr);
        break;
      }
    }
    ::freeaddrinfo(res);
    if (!last.ok()) return fail("dial tcp " + host + ":" + port + ": " + last.error().text());
    // The socket is blocking again at this point, so these time-outs make a stalled read or write
    // fail instead of hanging.
    timeval tv{.tv_sec = static_cast<time_t>(ioTimeout.count()), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return {};
  }

  // Runs the TLS handshake over the socket that is already connected; session calls it either
  // right after connecting (port 465) or after a 220 reply to STARTTLS.
  Status startTls(const std::string& host, const std::string& caFile) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return fail(opensslError());
    // Refuses anything below TLS 1.2 and fails the handshake when the certificate does not verify.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // An empty caFile means the system's default trust store.
    int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                : SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    if (loaded != 1) return fail("cannot load trusted certificates: " + opensslError());
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return fail(opensslError());
    // SNI carries the host name; the certificate is checked against an IP address when the host is
    // a literal address, and against the name otherwise.
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    in6_addr ip6;
    in_addr ip4;
    if (inet_pton(AF_INET, host.c_str(), &ip4) == 1 ||
        inet_pton(AF_INET6, host.c_str(), &ip6) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      // Verification failures are reported with the certificate reason, which is more specific
      // than the generic OpenSSL error.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        return fail(std::string("tls: ") + X509_verify_cert_error_string(verify));
      }
      return fail("tls: " + opensslError());
    }
    tls_ = true;
    // Bytes read before the handshake are dropped, so nothing that arrived unencrypted is ever
    // taken as a reply of the encrypted session.
    buffer_.clear();
    return {};
  }

  bool tls() const { return tls_; }
  bool loopback() const { return loopback_; }

  Status send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (tls_) {
        // SSL_write takes an int length, so at most 1 MiB is written per call; the loop sends the
        // rest.
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) return fail("write: " + opensslError());
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE; partial
        // writes are continued by the loop.
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(std::string("write: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // A whole reply: its code and its lines' texts.
  struct Reply {
    int code = 0;
    std::vector<std::string> lines;
    std::string text() const {
      std::string t;
      for (const auto& l : lines) t += (t.empty() ? "" : "\n") + l;
      return t;
    }
  };

  // Reads lines until one without a '-' after the code. Example: "250-SIZE 1000" then "250 AUTH
  // PLAIN" gives code 250 and lines "SIZE 1000" and "AUTH PLAIN".
  Result<Reply> reply() {
    Reply r;
    for (;;) {
      auto line = readLine();
      if (!line.ok()) return line.error();
      if (line->size() < 3) return fail("short response: " + *line);
      // A line like "2x0" yields 2 from atoi and is refused by the range check.
      int code = std::atoi(line->substr(0, 3).c_str());
      if (code < 100 || code > 599) return fail("malformed response: " + *line);
      r.code = code;
      // The text starts after the code and its separator; a bare "250" or "250 " gives an empty
      // line.
      r.lines.push_back(line->size() > 4 ? line->substr(4) : "");
      if (line->size() == 3 || (*line)[3] != '-') return r;
    }
  }

  // Sends a command and checks the reply's code.
  Result<Reply> command(const std::string& cmd, int expect) {
    Status st = send(cmd + "\r\n");
    if (!st.ok()) return st.error();
    auto r = reply();
    if (!r.ok()) return r;
    // Only the exact expected code is accepted; otherwise the error is the code followed by the
    // reply's lines.
    if (r->code != expect) return fail(std::to_string(r->code) + " " + r->text());
    return r;
  }

 private:
  Status connectOne(addrinfo* ai, std::chrono::seconds timeout) {
    // The socket is made non-blocking so the connection attempt can be bounded by poll; CLOEXEC
    // keeps it out of child processes.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(std::strerror(errno));
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      pollfd p{.fd = fd, .events = POLLOUT};
      // Waits until the socket becomes writable, which marks the end of the connection attempt;
      // the time-out is given in milliseconds.
      rc = ::poll(&p, 1, static_cast<int>(timeout.count() * 1000));
      if (rc == 0) {
        ::close(fd);
        return fail("i/o timeout");
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // SO_ERROR holds the attempt's outcome; copying it to errno lets the shared failure path
      // below report it.
      rc = err ? -1 : 0;
      errno = err;
    }
    if (rc < 0) {
      std::string e = std::strerror(errno);
      ::close(fd);
      return fail(e);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    return {};
  }

  static bool isLoopback(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
  }

  // Returns one line without its LF or CR; data after it stays in buffer_ for the next call.
  Result<std::string> readLine() {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Bounds buffer growth when the server never sends a line end.
      if (buffer_.size() > 64 * 1024) return fail("response line too long");
      char buf[4096];
      ssize_t n;
      if (tls_) {
        n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) return fail("read: " + opensslError());
      } else {
        n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string("read: ") + std::strerror(errno));
        // A closed connection in the middle of a reply is an error, never an empty line.
        if (n == 0) return fail("EOF");
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool tls_ = false;
  bool loopback_ = false;
  std::string buffer_;
};

// The EHLO reply's extensions, upper-cased keyword first.
struct Extensions {
  // Lines of the EHLO reply after the first, which only greets.
  std::vector<std::string> lines;
  bool has(const std::string& keyword) const {
    for (const auto& l : lines) {
      // The keyword is the first word, upper-cased, so "starttls" matches; the argument must be
      // given in upper case.
      if (upper(l.substr(0, l.find(' '))) == keyword) return true;
    }
    return false;
  }
  std::vector<std::string> authMechanisms() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      std::string u = upper(l);
      // Both "AUTH PLAIN LOGIN" and the older "AUTH=LOGIN" form are read; offset 5 skips either
      // prefix.
      if (u.rfind("AUTH ", 0) != 0 && u.rfind("AUTH=", 0) != 0) continue;
      size_t pos = 5;
      while (pos < u.size()) {
        size_t end = u.find(' ', pos);
        if (end == std::string::npos) end = u.size();
        // Empty words from repeated spaces are skipped; several AUTH lines add to the same list,
        // repeats included.
        if (end > pos) out.push_back(u.substr(pos, end - pos));
        pos = end + 1;
      }
    }
    return out;
  }
};

// A server that refuses EHLO gets HELO and yields no extensions, so the session then uses neither
// STARTTLS nor authentication.
Result<Extensions> hello(Connection& c) {
  auto r = c.command("EHLO localhost", 250);
  if (!r.ok()) {
    auto h = c.command("HELO localhost", 250);
    if (!h.ok()) return h.error();
    return Extensions{};
  }
  Extensions ext;
  // Index 0 is the greeting line, which holds no extension.
  for (size_t i = 1; i < r->lines.size(); ++i) ext.lines.push_back(r->lines[i]);
  return ext;
}

Status authenticate(Connection& c, const Extensions& ext, const SmtpOptions& opts) {
  std::string mech = chooseAuthMechanism(ext.authMechanisms());
  // CRAM-MD5 never sends the password itself, so it is allowed on a plain connection.
  if (mech == "CRAM-MD5") {
    auto challenge = c.command("AUTH CRAM-MD5", 334);
    if (!challenge.ok()) return challenge.error();
    // The challenge is the base64 text of the 334 reply; a reply without text is decoded as empty.
    auto decoded = text::base64Decode(challenge->lines.empty() ? "" : challenge->lines[0]);
    if (!decoded.ok()) return fail("malformed base64 challenge");
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    // The response is the user name, a space and the hex HMAC-MD5 of the challenge keyed with the
    // password, all base64-encoded.
    HMAC(EVP_md5(), opts.password.data(), static_cast<int>(opts.password.size()),
         reinterpret_cast<const unsigned char*>(decoded->data()), decoded->size(), mac, &macLen);
    std::string hex = text::hexEncode(std::string_view(reinterpret_cast<char*>(mac), macLen));
    auto done = c.command(text::base64Encode(opts.username + " " + hex), 235);
    return done.ok() ? Status{} : Status(done.error());
  }
  // LOGIN and PLAIN carry the password readable.
  if (!c.tls() && !c.loopback()) return fail("unencrypted connection");
  // LOGIN sends the base64 user name and password in two steps, each answered by 334 until the
  // final 235.
  if (mech == "LOGIN") {
    auto user = c.command("AUTH LOGIN", 334);
    if (!user.ok()) return user.error();
    auto pass = c.command(text::base64Encode(opts.username), 334);
    if (!pass.ok()) return pass.error();
    auto done = c.command(text::base64Encode(opts.password), 235);
    return done.ok() ? Status{} : Status(done.error());
  }
  // PLAIN is "\0user\0password": the authorization identity is left empty.
  std::string plain = std::string(1, '\0') + opts.username + '\0' + opts.password;
  auto done = c.command("AUTH PLAIN " + text::base64Encode(plain), 235);
  return done.ok() ? Status{} : Status(done.error());
}

// Lines that start with a dot get a second one, and the data ends with a lone dot.
std::string dotStuffed(const std::string& data) {
  std::string out;
  out.reserve(data.size() + data.size() / 64 + 8);
  bool lineStart = true;
  for (char ch : data) {
    // Only a dot at the very start of a line is doubled: ".x\r\n" becomes "..x\r\n" followed by
    // the final ".\r\n".
    if (lineStart && ch == '.') out += '.';
    out += ch;
    lineStart = ch == '\n';
  }
  // Ensures the terminating dot stands on a line of its own even when the data lacks a final line
  // end; empty data gives just ".\r\n".
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out + ".\r\n";
}

Status session(const SmtpOptions& opts, const std::string& host, const std::string& port,
               const Message& message) {
  Connection c;
  Status st = c.connect(host, port, opts.connectTimeout, opts.ioTimeout);
  if (!st.ok()) return st;
  // Port 465 means implicit TLS, so the handshake happens before the greeting is read.
  // transmitMessage passes the port after number conversion, so "0465" also arrives as "465".
  if (port == "465") {
    st = c.startTls(host, opts.caFile);
    if (!st.ok()) return st;
  }
  auto greeting = c.reply();
  if (!greeting.ok()) return greeting.error();
  if (greeting->code != 220) return fail(std::to_string(greeting->code) + " " + greeting->text());
  auto ext = hello(c);
  if (!ext.ok()) return ext.error();
  // STARTTLS is used only when offered; without it the session goes on unencrypted, and
  // authenticate then refuses LOGIN and PLAIN unless the peer is loopback.
  if (!c.tls() && ext->has("STARTTLS")) {
    auto ready = c.command("STARTTLS", 220);
    if (!ready.ok()) return ready.error();
    st = c.startTls(host, opts.caFile);
    if (!st.ok()) return st;
    // Extensions are asked for again over TLS, since the server may offer different ones, AUTH
    // among them, only there.
    ext = hello(c);
    if (!ext.ok()) return ext.error();
  }
  // Without a user name, or when the server offers no mechanism, the mail is sent unauthenticated.
  if (!opts.username.empty() && !ext->authMechanisms().empty()) {
    st = authenticate(c, *ext, opts);
    if (!st.ok()) return st;
  }
  auto from = c.command("MAIL FROM:<" + message.fromAddress + ">", 250);
  if (!from.ok()) return from.error();
  std::set<std::string> seen;
  for (const auto& rcpt : message.to) {
    // Identical addresses get one RCPT each; the comparison is exact, so case variants count as
    // different addresses.
    if (!seen.insert(rcpt).second) continue;
    auto r = c.command("RCPT TO:<" + rcpt + ">", 250);
    if (!r.ok()) return r.error();
  }
  auto data = c.command("DATA", 354);
  if (!data.ok()) return data.error();
  // Rendering happens after DATA is accepted, so the Date header holds the sending time and the
  // image files are read only now.
  auto text = renderMessage(message, rfc5322Date(std::time(nullptr)));
  if (!text.ok()) return text.error();
  st = c.send(dotStuffed(*text));
  if (!st.ok()) return st;
  auto accepted = c.reply();
  if (!accepted.ok()) return accepted.error();
  if (accepted->code != 250) return fail(std::to_string(accepted->code) + " " + accepted->text());
  (void)c.command("QUIT", 221);
  // Reached whatever QUIT's reply was, since the server already accepted the message with 250.
  return {};
}

// Addresses must not carry line breaks or angle brackets into the SMTP commands.
bool safeAddress(const std::string& a) {
  return !a.empty() && a.find_first_of("\r\n<>") == std::string::npos;
}

}  // namespace

// Preference order: CRAM-MD5, then LOGIN only when PLAIN is absent, otherwise PLAIN. Examples:
// LOGIN with PLAIN gives "PLAIN"; LOGIN alone gives "LOGIN"; a list without any of the three also
// gives "PLAIN".
std::string chooseAuthMechanism(const std::vector<std::string>& offered) {
  auto has = [&](const char* m) {
    return std::find(offered.begin(), offered.end(), m) != offered.end();
  };
  // An empty list gives an empty name; session skips authentication in that case anyway.
  if (offered.empty()) return "";
  if (has("CRAM-MD5")) return "CRAM-MD5";
  if (has("LOGIN") && !has("PLAIN")) return "LOGIN";
  return "PLAIN";
}

Status transmitMessage(const SmtpOptions& opts, const std::string& /*fromName*/,
                       const std::string& /*fromAddress*/, const std::vector<std::string>& /*to*/,
                       const Message& message) {
  // The last colon separates the port, so "[::1]:25" splits at the colon just after ']'.
  size_t colon = opts.server.rfind(':');
  bool bracketed = !opts.server.empty() && opts.server.front() == '[';
  // A bracketed host must close its bracket right before that colon, otherwise the address counts
  // as having no port.
  if (colon == std::string::npos || (bracketed && opts.server[colon - 1] != ']')) {
    Error e("address " + opts.server + ": missing port in address");
    log::error().err(e).msg("Cannot get host and port of " + opts.server);
    return e;
  }
  std::string host = opts.server.substr(0, colon);
  // The brackets are removed: "[::1]" becomes "::1" for the resolver and the TLS checks.
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::string port = opts.server.substr(colon + 1);
  char* end = nullptr;
  // The port must be all digits in range 0 to 65535: "25x" and "" fail, while "+25" passes and is
  // re-written as "25".
  long portNumber = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || portNumber < 0 || portNumber > 65535) {
    Error e("strconv.Atoi: parsing \"" + port + "\": invalid syntax");
    log::error().err(e).msgf("Cannot cast {} to int", port);
    return e;
  }
  // Every address is checked before connecting; the first failure is kept and the later checks are
  // skipped.
  Status st = safeAddress(message.fromAddress) ? Status{} : fail("invalid sender address");
  for (const auto& rcpt : message.to) {
    if (st.ok() && !safeAddress(rcpt)) st = fail("invalid recipient address");
  }
  // A failure in the address checks or the session is logged once here; host and port errors above
  // log their own messages and return early.
  if (st.ok()) st = session(opts, host, std::to_string(portNumber), message);
  if (!st.ok()) log::error().err(st.error()).msg("Cannot send message");
  return st;
}

}  // namespace corvik::mailing
