#pragma once
// Reads one HTTP/1.1 request from the bytes of a connection, within the server's bounds, and
// refuses what would let a request be read two ways:
//  - the head, and the trailers of a chunked body with it, at most `maxHeaderBytes` (431);
//  - a body of at most `maxBodyBytes` (413), except on a route that streams its body: there the
//    body is handed on as it is parsed (bodyBytes()/clearBody()) and has no bound;
//  - chunk extensions of at most kMaxChunkExtensionBytes per chunk (400);
//  - Transfer-Encoding only as a single final "chunked" (400; 501 for other codings before it);
//  - exactly one Host header (none allowed for HTTP/1.0);
//  - every Connection header counts for "close" and "keep-alive".
// Nothing here throws on hostile input; a refusal is a status and a text for the answer.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "internal/corvik_server/http.h"

namespace corvik::server {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  struct Refusal {
    int status = 0;  // 0: none
    std::string text;
  };

  // Tells from the request line (method, target) whether the route streams its body.
  using StreamsBody = std::function<bool(std::string_view, std::string_view)>;

  RequestParser(size_t maxHeaderBytes, size_t maxBodyBytes, StreamsBody streams = nullptr);

  // Feeds bytes; returns how many were used. `ec` is need_more while the request is incomplete.
  size_t feed(std::string_view bytes, error_code& ec);
  // Called with the bytes left unused after need_more: refuses an over-long chunk line or
  // trailer section before more is read. True when refused.
  bool refusePending(std::string_view pending);
  // The answer for a parse error: the parser's own refusal, or one derived from `ec`.
  Refusal refusal(const error_code& ec) const;

  // The request, once the head is done (body and trailers once done()).
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  bool http11() const { return version_ >= 11; }
  bool keepAlive() const;
  const http::Headers& headers() const { return headers_; }
  std::string_view expect() const { return expect_; }
  const std::string& host() const { return host_; }
  http::Headers takeHeaders() { return std::move(headers_); }
  std::string takeBody() { return std::move(body_); }
  // Whether the body is streamed; known once the request line is parsed.
  bool streamed() const { return streamed_; }
  // Of a streamed body: the bytes parsed since the last clearBody().
  const std::string& bodyBytes() const { return body_; }
  void clearBody() { body_.clear(); }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  void refuse(int status, std::string text, error_code& ec);
  size_t trailerRoom() const;

  const size_t maxHeaderBytes_;
  const size_t maxBodyBytes_;
  StreamsBody streams_;
  bool streamed_ = false;
  std::string method_;
  std::string target_;
  int version_ = 11;
  http::Headers headers_;
  std::string host_;
  std::string expect_;
  std::string body_;
  int hosts_ = 0;
  std::vector<std::string> codings_;  // Transfer-Encoding, in order, lower case
  bool close_ = false;
  bool keepAliveToken_ = false;
  size_t headBytes_ = 0;
  size_t trailerBytes_ = 0;
  Refusal refusal_;
};

}  // namespace corvik::server
