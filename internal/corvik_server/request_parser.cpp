/*
 * Implements the callbacks of a Beast request parser so that one request ends up in plain strings
 * and headers, while counting head and trailer bytes against maxHeaderBytes. feed hands bytes to
 * put; the callbacks record the request line, the fields and the body. A check that fails stores a
 * status and text through refuse and sets bad_field so put stops; refusal() later turns that, or
 * Beast's own error, into the answer. Whether the route streams its body is decided from the
 * request line, before any field, so the body limit is lifted in time. refusePending covers an
 * over-long chunk line or trailer section that put has not finished yet.
 */
#include "internal/corvik_server/request_parser.h"

#include <algorithm>
#include <cctype>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "internal/corvik_server/server_options.h"

namespace corvik::server {
namespace {

namespace bhttp = boost::beast::http;

// A chunk line: the size in hex, the extensions and CRLF.
constexpr size_t kMaxChunkLineBytes = kMaxChunkExtensionBytes + 32;

// Lower-cases ASCII letters, passing each byte through unsigned char so bytes above 127 do not
// reach tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

RequestParser::RequestParser(size_t maxHeaderBytes, size_t maxBodyBytes, StreamsBody streams)
    : maxHeaderBytes_(maxHeaderBytes), maxBodyBytes_(maxBodyBytes), streams_(std::move(streams)) {
  // Beast takes the header limit as a 32-bit count, so a larger bound is clamped to UINT32_MAX
  // instead of wrapping to a small number.
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxHeaderBytes, UINT32_MAX)));
  body_limit(maxBodyBytes);
  eager(true);
}

size_t RequestParser::feed(std::string_view bytes, error_code& ec) {
  return put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
}

// Every refusal uses bad_field only to make Beast stop; refusal() returns the stored status and
// text, not this code's message.
void RequestParser::refuse(int status, std::string text, error_code& ec) {
  refusal_ = {status, std::move(text)};
  ec = bhttp::error::bad_field;
}

size_t RequestParser::trailerRoom() const {
  // The head bytes still free for trailers, but never less than one chunk line. For example, a
  // bound of 8192 with 8000 head bytes leaves 192.
  size_t room = maxHeaderBytes_ > headBytes_ ? maxHeaderBytes_ - headBytes_ : 0;
  return std::max(room, kMaxChunkLineBytes);
}

bool RequestParser::refusePending(std::string_view pending) {
  // Only a chunked body that is in progress and not yet refused can have pending bytes that need
  // checking here.
  if (!is_header_done() || is_done() || !chunked() || refusal_.status != 0) return false;
  // Body bytes are always taken at once, so what is left is a chunk line, or the last one with
  // the trailers behind it.
  std::string_view line = pending.substr(0, 2) == "\r\n" ? pending.substr(2) : pending;
  // Drops the CRLF that ends the previous chunk's data, then measures up to the first LF, or all
  // of it while no LF has arrived. For example, "\r\n5;x\r\nhel" gives a line length of 4.
  size_t lf = line.find('\n');
  error_code ignored;
  // The error code from refuse is not needed here: the caller acts on the true result and reads
  // the answer through refusal().
  if ((lf == std::string_view::npos ? line.size() : lf) > kMaxChunkLineBytes) {
    refuse(400, "chunk extension too long", ignored);
    return true;
  }
  // Pending bytes beyond the trailer room mean the last chunk's trailers could not fit, so they
  // are refused before more is read.
  if (pending.size() > trailerRoom()) {
    refuse(431, "request header fields too large", ignored);
    return true;
  }
  return false;
}

RequestParser::Refusal RequestParser::refusal(const error_code& ec) const {
  // A stored refusal wins, since its bad_field code says nothing about the real cause.
  if (refusal_.status != 0) return refusal_;
  if (ec == bhttp::error::header_limit) return {431, "request header fields too large"};
  if (ec == bhttp::error::body_limit) return {413, "request body too large"};
  return {400, "malformed request: " + ec.message()};
}

bool RequestParser::keepAlive() const {
  // Any "close" token wins; otherwise HTTP/1.1 keeps the connection by default and HTTP/1.0 only
  // with a "keep-alive" token.
  if (close_) return false;
  return http11() || keepAliveToken_;
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
  // Starts the header byte count with the request line, so the line and the fields share the
  // maxHeaderBytes bound.
  headBytes_ = method.size() + target.size() + 11;  // blanks, version and CRLF
  // Decided before the fields, since a Content-Length over the bound is refused with them.
  if (streams_ && streams_(method_, target_)) {
    streamed_ = true;
    body_limit(boost::none);
  }
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  // The parser is a request parser (basic_parser<true>), so a status line is treated as an error.
  ec = bhttp::error::bad_version;  // never called for requests
}

void RequestParser::on_field_impl(bhttp::field name, string_view nameText, string_view value,
                                  error_code& ec) {
  // Name, value, ": " and CRLF. For example, "Host: a.b" counts 4 + 3 + 4 = 11.
  size_t bytes = nameText.size() + value.size() + 4;
  // Fields after the head are trailers. They are counted together with the head against the same
  // bound and are not inspected further.
  if (is_header_done()) {  // a trailer
    trailerBytes_ += bytes;
    if (headBytes_ + trailerBytes_ > maxHeaderBytes_) {
      refuse(431, "request header fields too large", ec);
      return;
    }
  } else {
    headBytes_ += bytes;
    switch (name) {
      case bhttp::field::host:
        // Counts every Host field but keeps only the first value; on_header_impl refuses a count
        // above one.
        if (++hosts_ == 1) host_.assign(value.data(), value.size());
        break;
      case bhttp::field::expect:
        if (expect_.empty()) expect_.assign(value.data(), value.size());
        break;
      case bhttp::field::transfer_encoding:
        // Collects the codings of all Transfer-Encoding fields, in order across repeated fields.
        for (auto coding : bhttp::token_list(value)) codings_.push_back(lower(coding));
        // An empty value adds an empty coding, so it fails the final-"chunked" check instead of
        // being ignored.
        if (bhttp::token_list(value).begin() == bhttp::token_list(value).end()) {
          codings_.push_back("");
        }
        break;
      case bhttp::field::connection:
        for (auto token : bhttp::token_list(value)) {
          std::string t = lower(token);
          if (t == "close") close_ = true;
          if (t == "keep-alive") keepAliveToken_ = true;
        }
        break;
      default: break;
    }
  }
  // Every field, trailers and duplicates included, is kept in arrival order.
  headers_.add(std::string_view(nameText.data(), nameText.size()),
               std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  if (hosts_ > 1) {
    refuse(400, "too many Host headers", ec);
    return;
  }
  if (http11() && hosts_ == 0) {
    refuse(400, "missing required Host header", ec);
    return;
  }
  if (!codings_.empty()) {
    // Anything but one final "chunked" leaves the end of the body in doubt: refused, never
    // guessed, so a proxy in front cannot read the bytes differently.
    size_t chunkedCount = std::count(codings_.begin(), codings_.end(), "chunked");
    // "chunked, gzip" and "chunked, chunked" get 400 here; "gzip, chunked" passes this check and
    // gets 501 below.
    if (codings_.back() != "chunked" || chunkedCount != 1) {
      refuse(400, "invalid Transfer-Encoding", ec);
      return;
    }
    if (codings_.size() > 1) {
      refuse(501, "unsupported transfer coding \"" + codings_.front() + "\"", ec);
      return;
    }
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // Reserves only for a declared length within the bound on a buffered route; a chunked body has
  // no length and grows as it arrives.
  if (length && *length <= maxBodyBytes_ && !streamed_) body_.reserve(static_cast<size_t>(*length));
}

size_t RequestParser::on_body_impl(string_view body, error_code&) {
  // Takes every byte offered, so none are left in the caller's pending bytes.
  body_.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
  // Beast checks this per chunk once it has the whole chunk line; a line still arriving is caught
  // by refusePending.
  if (extensions.size() > kMaxChunkExtensionBytes) refuse(400, "chunk extension too long", ec);
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

}  // namespace corvik::server
