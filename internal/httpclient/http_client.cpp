/*
 * Wraps libcurl's easy interface for outbound calls. send() and stream() each build a Transfer
 * holding the caller's request and handlers, let Call::prepare set every option and callback on a
 * fresh handle, then run Call::perform. Call::perform turns the flags the callbacks left in the
 * Transfer, together with curl's result code, into one error. The header callback collects the
 * head of the latest answer, the write callback enforces the body cap and passes pieces on after
 * delivering the head once, and the read callback pulls the request body from the caller's reader.
 * Each call has its own handle; only the library's global setup is shared between calls.
 */
#include "internal/httpclient/http_client.h"
#include "internal/text/ascii.h"
#include "internal/text/url_userinfo.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace corvik::httpclient {
namespace {

// Pieces of a streamed answer; the client's default is 16 KiB.
constexpr long kStreamBufferBytes = 64 * 1024;

// curl_global_init must run once per process before any handle is made; call_once makes concurrent
// first calls wait for that single run.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One call in progress: the state the callbacks share, for both kinds of call.
struct Transfer {
  // Bound to the caller's Request, which outlives the call because send() and stream() keep it as
  // a parameter until they return.
  const Request& request;
  ResponseHead head;
  // Bytes accepted so far; it only grows by pieces that fit, so it never exceeds
  // request.maxBodyBytes.
  size_t received = 0;
  bool overflow = false;
  // Makes onHead fire at most once, whether from the first body piece or after perform() for a
  // bodiless answer.
  bool headDelivered = false;
  bool stopped = false;  // a handler ended the call
  std::optional<Error> readFailure;
  std::function<bool(const ResponseHead&)> onHead;
  std::function<bool(std::string_view)> onBody;
  // Null unless stream() got a reader; only onRead dereferences it, and curl calls onRead only
  // when prepare installed it.
  const std::function<Result<size_t>(char*, size_t)>* readBody = nullptr;

  // Returns true on later calls without calling onHead again, so a head that was accepted once
  // does not stop the call afterwards.
  bool deliverHead() {
    if (headDelivered) return true;
    headDelivered = true;
    return !onHead || onHead(head);
  }
};

// Write callback: curl hands the answer body here in pieces, and returning anything other than n
// makes curl end the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Subtracting from the cap keeps the comparison free of overflow, also with kNoBodyCap. Example:
  // cap 10, received 8, a piece of 3 bytes gives 3 > 2, so the piece is refused.
  if (n > t->request.maxBodyBytes - t->received) {
    t->overflow = true;
    return 0;  // ends the transfer
  }
  t->received += n;
  // The head goes out before the first piece, so onHead always sees the final status and headers
  // before any body arrives.
  if (!t->deliverHead() || !t->onBody(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

// Header callback: curl passes each header line of every answer (interim, redirect, final) with
// its line end, and finally trailers.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // After the head went out, further lines belong to trailers and are not added to it.
  if (t->headDelivered) return n;  // trailers
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer: an interim one or one after a redirect came before.
    t->head.headers.clear();
    size_t blank = line.find(' ');
    // "HTTP/1.1 200 OK" has its first blank at index 8, so atol reads "200 OK" and gives 200; a
    // status line without a blank gives 0.
    t->head.status = blank == std::string_view::npos ? 0 : std::atol(line.data() + blank + 1);
    return n;
  }
  size_t colon = line.find(':');
  // The blank line that ends a head, and any other line without a colon, is skipped.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  // Names keep their case as sent; ResponseHead::header compares them case-insensitively.
  t->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// Read callback for a streamed request body; a returned count of 0 tells curl the body has ended.
size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Result<size_t> n = (*t->readBody)(buffer, size * count);
  if (!n) {
    t->readFailure = n.error();
    // The reader's error is kept so perform() can report it instead of curl's generic abort.
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

using Curl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The options every call shares: address, protocols, redirects, time-outs, headers, method, body
// and the cap.
struct Call {
  Curl curl{nullptr, curl_easy_cleanup};
  HeaderList headers{nullptr, curl_slist_free_all};
  // CURLOPT_ERRORBUFFER needs CURL_ERROR_SIZE bytes that live as long as the handle; as a member
  // it does. Starting zeroed lets perform() tell whether curl wrote a message.
  char errorText[CURL_ERROR_SIZE] = {0};

  // Makes a fresh handle per call and points all callbacks at the given Transfer, which must stay
  // alive until perform() returns.
  Status prepare(const Request& request, Transfer& transfer, bool bodyFromReader,
                 std::optional<uint64_t> readerLength) {
    globalInit();
    curl.reset(curl_easy_init());
    if (!curl) return fail("cannot create an HTTP client", ErrorCode::kInternal);
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next) list = next;
      return next != nullptr;
    };
    bool ok = true;
    auto given = [&](std::string_view name) {
      for (const auto& [k, v] : request.headers)
        if (text::equalFold(k, name)) return true;
      return false;
    };
    for (const auto& [k, v] : request.headers) {
      // "Name:" would remove the header; "Name;" sends it empty.
      ok = ok && append(v.empty() ? k + ";" : k + ": " + v);
    }
    // Curl adds Accept, Content-Type (for POST) and Expect headers on its own; "Name:" with no
    // value removes each one the caller did not give.
    if (request.onlyGivenHeaders) {
      for (const char* name : {"Accept", "Content-Type", "Expect"}) {
        if (!given(name)) ok = ok && append(std::string(name) + ":");
      }
    }
    // The list is handed to its owner before the failure check, so a partial list is freed too;
    // once an append fails, later appends are skipped by "ok &&".
    headers.reset(list);
    if (!ok) return fail("cannot build the request headers", ErrorCode::kInternal);

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
    // Keeps curl from using signals for its time-outs, which matters in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    // The four callbacks all share one Transfer, which is how overflow, stop and read failures
    // reach perform().
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // With a cap, curl also refuses an answer whose announced length exceeds it, before any body
    // arrives, and reports CURLE_FILESIZE_EXCEEDED.
    if (request.maxBodyBytes != kNoBodyCap) {
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
    }

    const std::string& method = request.method;
    // POST and PUT count as having a body even when it is empty, so they are sent with a
    // zero-length body. Example: a PUT with no body sets CURLOPT_POST with size 0 and then the
    // custom method PUT.
    bool hasBody = bodyFromReader || !request.body.empty() || method == "POST" || method == "PUT";
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);  // the answer's head announces a body never sent
    } else if (method == "GET" && !hasBody) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      if (hasBody) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        if (bodyFromReader) {
          curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
          curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
          // -1: unknown, sent chunked.
          curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                           readerLength ? static_cast<curl_off_t>(*readerLength) : curl_off_t{-1});
        } else {
          // Curl keeps this pointer rather than a copy, so request.body must stay unchanged until
          // perform() ends; send() and stream() hold the request for that long.
          curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
          curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.size()));
        }
      }
      // The custom method only replaces the method word; the body handling set above stays. A
      // DELETE without a body goes through this branch with no body options at all.
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return {};
  }

  Status perform(const Request& request, Transfer& transfer) {
    // Redirect answers are taken up inside this single call; onHeader clears the collected headers
    // at each new status line.
    CURLcode rc = curl_easy_perform(curl.get());
    // Failures reach logs and answers: a password in the URL stays out of them.
    std::string what = request.method + " " + text::withoutUrlUserInfo(request.url) + ": ";
    // Flags are checked before the result code, because a callback returning 0 makes curl report a
    // generic write or abort error that would hide the real cause.
    if (transfer.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
      return fail(what + "response body exceeds " + std::to_string(request.maxBodyBytes) +
                  " bytes");
    }
    if (transfer.readFailure) return Error::wrap(what + "request body", *transfer.readFailure);
    if (transfer.stopped) return fail(what + "ended by the receiver", ErrorCode::kInterrupted);
    if (rc != CURLE_OK) {
      // Curl's own message can contain the URL, so user info is stripped from it as well.
      std::string why = text::withoutUrlUserInfo(errorText[0] ? errorText : curl_easy_strerror(rc));
      // Only a time-out gets kTimeout; every other transport failure is kUnavailable.
      return fail(what + why,
                  rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kUnavailable);
    }
    return {};
  }
};

}  // namespace

// Linear scan in arrival order, so with repeated headers the first one wins.
std::string ResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::equalFold(k, name)) return v;
  }
  return {};
}

Result<Response> send(const Request& request) {
  Response response;
  Transfer transfer{.request = request};
  // The whole answer is collected in memory; the cap set in prepare() limits how large it can
  // grow.
  transfer.onBody = [&](std::string_view piece) {
    response.body.append(piece);
    return true;
  };
  Call call;
  if (Status st = call.prepare(request, transfer, false, std::nullopt); !st) return st.error();
  if (Status st = call.perform(request, transfer); !st) return st.error();
  // Assigning through the base part moves status and headers in and leaves the collected body
  // untouched.
  static_cast<ResponseHead&>(response) = std::move(transfer.head);
  // The status is then replaced by curl's own record of the last answer's code.
  curl_easy_getinfo(call.curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<ResponseHead> stream(const Request& request, const StreamHandlers& handlers) {
  Transfer transfer{.request = request};
  transfer.onHead = handlers.onHead;
  // An onBody always exists, so the write callback can call it without a check; onHead may stay
  // empty, which deliverHead allows.
  transfer.onBody = handlers.onBody ? handlers.onBody : [](std::string_view) { return true; };
  bool fromReader = static_cast<bool>(handlers.readBody);
  // The pointer stays valid because handlers is a reference held for the whole call.
  if (fromReader) transfer.readBody = &handlers.readBody;
  Call call;
  if (Status st = call.prepare(request, transfer, fromReader, handlers.bodyLength); !st) {
    return st.error();
  }
  // Set after prepare() because the handle only exists from there on; larger pieces mean fewer
  // onBody calls.
  curl_easy_setopt(call.curl.get(), CURLOPT_BUFFERSIZE, kStreamBufferBytes);
  if (Status st = call.perform(request, transfer); !st) return st.error();
  // An answer without a body (HEAD, 204, 304, an empty one) has its head told only now.
  if (!transfer.deliverHead())
    return fail(
        request.method + " " + text::withoutUrlUserInfo(request.url) + ": ended by the receiver",
        ErrorCode::kInterrupted);
  return transfer.head;
}

}  // namespace corvik::httpclient
