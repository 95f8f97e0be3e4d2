#pragma once
// The one request/response/handler abstraction that every route uses: the RPC servers, the file
// servers, the proxy and the plain download handlers. Handlers run on worker threads and may block.
// A handler sets headers, then the status, then writes the body; the server sends the response when
// the handler returns. On the few routes that stream their request body, the handler reads the body
// through Request::bodyReader while it arrives instead of finding it in Request::body.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/corvik_errors/result.h"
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

// A request body read as it arrives. The serving loop stops reading the client's socket while the
// bytes not yet read here fill its bounded queue, so a slow handler slows the client down instead
// of making the server hold the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Waits for body bytes and copies at most `size` of them into `buffer`: their count, 0 once the
  // whole body was read, or a failure when the client went away or sent a broken body.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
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
  // Set on routes that stream their body (then `body` stays empty); null otherwise.
  std::shared_ptr<BodyReader> bodyReader;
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
  // The same for a body the caller no longer needs: given as the whole body, the writer takes the
  // string as it is instead of copying it.
  virtual void writeOwned(std::string data) { write(data); }
  // The same for bytes that stay unchanged for the life of the process (an embedded file): given
  // as the whole body, the server sends them from where they are instead of copying them.
  virtual void writeShared(std::string_view data) { write(data); }
  // The status so far (0 before writeHeader or write).
  virtual int status() const = 0;
  // Sends what was written so far to the client now (commits the status and headers). Writers
  // that only buffer ignore it.
  virtual void flush() {}
  // Whether the client can no longer be reached; a handler that streams its answer stops then.
  virtual bool failed() const { return false; }
  // Why, once failed() ("broken pipe").
  virtual std::string failure() const { return {}; }
  // Ends the answer as failed: a 500 while nothing was sent yet, otherwise the connection is cut
  // so that the client sees an incomplete answer rather than a short one that looks whole.
  virtual void abort() {}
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
  void writeOwned(std::string data) override {
    if (!body_.empty()) return write(data);
    if (status_ == 0) status_ = 200;
    body_ = std::move(data);
  }
  int status() const override { return status_; }
  void abort() override { aborted_ = true; }

  const Headers& headers() const { return headers_; }
  bool aborted() const { return aborted_; }
  const std::string& body() const { return body_; }
  std::string& mutableBody() { return body_; }

 private:
  Headers headers_;
  int status_ = 0;
  bool aborted_ = false;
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
