/*
 * Implements the connection's ResponseWriter. Status, headers and body collect in buf_ (or stay in
 * shared_ after writeShared) until one of two paths sends them. On the first path, finish calls
 * sendWhole, which sends everything in one sendLast with Content-Length. On the second, the buffer
 * reaches kStreamThreshold or flush is called, and sendBuffered commits the head and fixes the
 * framing: the handler's Content-Length, chunked for HTTP/1.1, or until-close for HTTP/1.0. After
 * that, appendBody frames each piece and finish sends the rest. close_ gathers the reasons to
 * close the connection, and failed_ records a failed sendPart so later bytes are dropped.
 */
#include "internal/corvik_server/response_writer.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "internal/corvik_logs/log.h"
#include "internal/corvik_server/server_options.h"

namespace corvik::server {
namespace {

// A body up to this size joins the head, so that the answer leaves in one write (and one TLS
// record); a larger one is sent from where it is.
constexpr size_t kJoinedBodyBytes = 16 * 1024;

}  // namespace

// Formats Date only when the second changes, once per thread. The returned view points into
// thread-local text, which is replaced on this thread's next call in a new second.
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

void ConnResponseWriter::writeHeader(int status) {
  // The first final status wins; 1xx codes are ignored, so a later real status can still be set.
  if (status_ != 0 || (status >= 100 && status < 200)) return;
  if (status < 100 || status > 999) {
    log::error().i64("status", status).msg("Invalid HTTP status written by a handler");
    status = 500;
  }
  status_ = status;
}

void ConnResponseWriter::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  // written_ counts bytes that are then dropped too, so a HEAD answer can give the length the body
  // would have had.
  written_ += data.size();
  if (failed_ || info_.head || !wire::statusAllowsBody(status_)) return;
  // A body given by writeShared and followed by more writes is copied into buf_ first, so the
  // bytes keep their order.
  if (!shared_.empty()) buffer(std::exchange(shared_, {}));
  buffer(data);
}

bool ConnResponseWriter::takesWhole() const {
  // A body is taken whole only when nothing is buffered, shared or sent; otherwise it is copied
  // through write.
  return !committed_ && buf_.empty() && shared_.empty();
}

void ConnResponseWriter::writeOwned(std::string data) {
  if (!takesWhole()) return write(data);
  if (status_ == 0) status_ = 200;
  written_ += data.size();
  if (failed_ || info_.head || !wire::statusAllowsBody(status_)) return;
  buf_ = std::move(data);
}

void ConnResponseWriter::writeShared(std::string_view data) {
  if (!takesWhole()) return write(data);
  if (status_ == 0) status_ = 200;
  written_ += data.size();
  if (failed_ || info_.head || !wire::statusAllowsBody(status_)) return;
  shared_ = data;
}

void ConnResponseWriter::buffer(std::string_view data) {
  // The I/O thread never sends early, so the whole response waits for finish.
  if (info_.onIoThread) {
    buf_.append(data);
    return;
  }
  // A large answer written at once goes out a threshold at a time, so neither the buffer nor the
  // piece on its way to the socket ever copies it whole.
  while (!data.empty()) {
    // Fills buf_ just up to the threshold. For example, with the threshold T, T-10 bytes held and
    // 25 given: 10 are added and sent, then 15 are held.
    size_t take = std::min(data.size(), kStreamThreshold - std::min(buf_.size(), kStreamThreshold));
    buf_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (buf_.size() >= kStreamThreshold) {
      sendBuffered();
      if (failed_) return;
    }
  }
}

void ConnResponseWriter::flush() {
  if (status_ == 0) status_ = 200;
  // HEAD and I/O-thread answers never commit early; finish sends their head.
  if (failed_ || info_.head || info_.onIoThread) return;
  if (!shared_.empty()) buffer(std::exchange(shared_, {}));
  if (failed_) return;
  sendBuffered();
}

void ConnResponseWriter::abort() {
  // Nothing sent yet: the answer becomes a plain 500. HEAD gets only the head, whose length comes
  // from written_.
  if (!committed_) {
    status_ = 500;
    buf_.clear();
    shared_ = {};
    headers_.set("Content-Type", "text/plain; charset=utf-8");
    std::string_view text = "Internal Server Error\n";
    written_ = text.size();
    if (!info_.head) buf_ = text;
  } else {
    // Part is already sent: pending bytes are dropped and finish adds no ending, so the client
    // sees a cut answer.
    buf_.clear();
    shared_ = {};
    aborted_ = true;
  }
  close_ = true;
}

void ConnResponseWriter::finish() {
  if (status_ == 0) status_ = 200;
  if (!committed_) {
    sendWhole();
    return;
  }
  // A streamed request body that was not fully read leaves unknown bytes on the connection, so it
  // cannot be reused.
  if (bodyUnread()) close_ = true;
  std::string out;
  if (!aborted_ && !failed_) {
    appendBody(out, buf_);
    if (framing_ == wire::Framing::kChunked) out += "0\r\n\r\n";
    // Less than the declared Content-Length was sent, so the connection closes rather than leave
    // the client waiting for the rest.
    if (framing_ == wire::Framing::kLength && sentBody_ != declared_) close_ = true;
  }
  sink_.sendLast(Outgoing{.bytes = std::move(out)}, close_ || failed_);
}

bool ConnResponseWriter::bodyUnread() const {
  return info_.body != nullptr && !info_.body->complete();
}

bool ConnResponseWriter::wantsClose() const {
  // Closes when the request or the handler's Connection header asks for it, or when the server is
  // shutting down.
  if (!info_.keepAlive || shuttingDown_.load()) return true;
  for (const std::string& v : headers_.values("Connection")) {
    if (strcasecmp(v.c_str(), "close") == 0) return true;
  }
  return false;
}

void ConnResponseWriter::fillHead(wire::Head& head) {
  // Decided when the head is built, so the head's Connection field matches what happens
  // afterwards.
  close_ = close_ || wantsClose() || bodyUnread();
  head.status = status_;
  head.headers = &headers_;
  head.close = close_;
  head.keepAlive10 = !close_ && !info_.http11;
  head.date = currentDate();
}

void ConnResponseWriter::sendWhole() {
  wire::Head head;
  bool body = wire::statusAllowsBody(status_);
  std::string_view content = shared_.empty() ? std::string_view(buf_) : shared_;
  if (body && !info_.head && !content.empty() && !headers_.has("Content-Type")) {
    headers_.set("Content-Type", wire::sniffContentType(content));
  }
  if (!body) {
    head.framing = wire::Framing::kNone;
  } else if (info_.head) {
    // For HEAD, uses the handler's Content-Length or else the bytes it wrote; with neither, no
    // length is sent.
    std::optional<uint64_t> declared = declaredLength();
    head.framing = declared || written_ > 0 ? wire::Framing::kLength : wire::Framing::kNone;
    head.contentLength = declared ? *declared : written_;
  } else {
    head.framing = wire::Framing::kLength;
    head.contentLength = content.size();
  }
  fillHead(head);
  Outgoing out;
  // A body of up to kJoinedBodyBytes is joined to the head. For example, a 10 KiB body is copied
  // after the head, while a 20 KiB one is sent as its own or shared bytes.
  const bool joined = info_.head || !body || content.size() <= kJoinedBodyBytes;
  // A reserve estimate only: room for the status line and standard fields, plus ": " and CRLF for
  // each field.
  size_t headBytes = 256;
  for (const auto& [name, value] : headers_.all()) headBytes += name.size() + value.size() + 4;
  out.bytes.reserve(headBytes + (joined && !info_.head && body ? content.size() : 0));
  wire::appendHead(out.bytes, head);
  if (!info_.head && body) {
    if (joined) {
      out.bytes += content;
    } else if (!shared_.empty()) {
      out.shared = shared_;
    } else {
      out.body = std::move(buf_);
    }
  }
  sink_.sendLast(std::move(out), close_);
}

std::optional<uint64_t> ConnResponseWriter::declaredLength() const {
  std::string v = headers_.get("Content-Length");
  // Digits only and at most 18 of them, so stoull cannot overflow. Anything else counts as
  // undeclared and leads to chunked or until-close framing.
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 18) {
    return std::nullopt;
  }
  return std::stoull(v);
}

void ConnResponseWriter::sendBuffered() {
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
  if (out.empty()) return;
  if (Status sent = sink_.sendPart(std::move(out)); !sent.ok()) {
    // From now on, writes are dropped and finish sends nothing more and closes.
    failed_ = true;
    failure_ = sent.error().text();
  }
}

void ConnResponseWriter::appendBody(std::string& out, std::string_view data) {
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
    // The chunk size in hex; 4096 bytes give "1000\r\n".
    int n = snprintf(size, sizeof size, "%zx\r\n", data.size());
    out.append(size, static_cast<size_t>(n));
    out += data;
    out += "\r\n";
  } else {
    out += data;
  }
}

}  // namespace corvik::server
