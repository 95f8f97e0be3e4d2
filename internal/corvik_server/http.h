#pragma once
// The one request/response/handler abstraction that every route uses: the RPC servers, the file
// servers, the proxy and the plain download handlers. Handlers run on worker threads and may block.
// A handler sets headers, then the status, then writes the body; the server sends the response when
// the handler returns.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/request/context.h"

namespace corvik::http {

// Header fields with case-insensitive names, in the order they were added.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or empty text.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<Field>& all() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;
  std::string target;    // as received, path and query
  std::string path;      // percent-decoded path
  std::string rawPath;   // path as received
  std::string rawQuery;  // after '?', undecoded
  std::string host;
  Headers headers;
  std::string body;
  std::string remoteAddr;
  bool tls = false;
  // What outer layers hand to inner ones, such as the caller.
  request::Context context;

  // The first value of a query parameter, decoded; empty when absent.
  std::string queryParam(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts. write() without it implies 200.
  virtual void writeHeader(int status) = 0;
  virtual void write(std::string_view data) = 0;
  // The status so far (0 before writeHeader or write).
  virtual int status() const = 0;
  // Sends what was written so far to the client now (commits the status and headers). Writers
  // that only buffer ignore it.
  virtual void flush() {}
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// A response kept in memory; what the server uses internally and what tests call handlers with.
class BufferedResponse final : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  int status() const override { return status_; }

  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  std::string& mutableBody() { return body_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

// Percent-decoding of a path ('+' stays) or of a query component ('+' is a blank). Invalid escapes
// are kept as they are.
std::string percentDecode(std::string_view text, bool queryComponent);

// Lexical clean of a slash path: "//a/./b/../c/" -> "/a/c", "" -> ".", "a/../.." -> "..".
std::string cleanPath(const std::string& path);

// The reason phrase of a status code ("Not Found"); empty for unknown codes.
std::string_view statusText(int status);

// Writes a plain-text error answer: the status, Content-Type text/plain, the text and a newline.
void writeError(ResponseWriter& w, int status, std::string_view text);

}  // namespace corvik::http
