/*
 * Writes response heads and splits request targets. appendHead writes the status line, then the
 * handler's fields, leaving out the framing ones and turning CR, LF and NUL into spaces, then a
 * Date unless the handler gave one, and last the framing and connection fields the server chose.
 * httpDate formats a time in GMT, statusAllowsBody names the statuses that carry no body, and
 * sniffContentType guesses a type from at most the first 512 bytes. splitTarget separates
 * authority, path and query.
 */
#include "internal/corvik_server/wire.h"
#include "internal/text/ascii.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace corvik::server::wire {
namespace {

// Fields the server decides itself, whatever a handler put there.
bool isFramingField(std::string_view name) {
  // Compared without case, so a handler's "content-length" is dropped as well.
  return text::equalFold(name, "Content-Length") || text::equalFold(name, "Transfer-Encoding") ||
         text::equalFold(name, "Connection") || text::equalFold(name, "Keep-Alive");
}

void appendClean(std::string& out, std::string_view text) {
  // Every response passes here with long values (the content security policy): the common clean
  // text is found with memchr and appended whole.
  auto has = [&](char c) { return std::memchr(text.data(), c, text.size()) != nullptr; };
  if (!has('\r') && !has('\n') && !has('\0')) {
    out.append(text);
    return;
  }
  // Replacing rather than dropping keeps the text's length, and a value can never end its line and
  // start another field.
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::equalFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string httpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[40];
  int n =
      snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
               tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fixed form is 29 characters, so 40 leaves room; n is the count snprintf wrote.
  return std::string(buf, static_cast<size_t>(n));
}

bool statusAllowsBody(int status) {
  // 1xx, 204 and 304 answers never carry a body.
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string_view sniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t start = head.find_first_not_of(" \t\r\n\f");
  if (start != std::string_view::npos) {
    std::string_view rest = head.substr(start);
    // The tag must be followed by a space or '>', so "<htmlx" is not HTML and a body that is
    // exactly "<html" falls through to the byte check.
    for (std::string_view tag : {"<!DOCTYPE HTML", "<html", "<head", "<body"}) {
      if (startsWithNoCase(rest, tag) && rest.size() > tag.size() &&
          (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) {
        return "text/html; charset=utf-8";
      }
    }
  }
  for (unsigned char c : head) {
    // Tab, LF, FF, CR and ESC (0x1B) are allowed; any other control byte marks the body as binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void appendHead(std::string& out, const Head& head) {
  out += "HTTP/1.1 ";
  out += std::to_string(head.status);
  out += ' ';
  std::string_view reason = http::statusText(head.status);
  // A code with no known reason gets one like "status code 599".
  if (reason.empty()) {
    out += "status code ";
    out += std::to_string(head.status);
  } else {
    out += reason;
  }
  out += "\r\n";
  bool haveDate = false;
  if (head.headers) {
    for (const auto& [name, value] : head.headers->all()) {
      if (isFramingField(name) || name.empty()) continue;
      if (text::equalFold(name, "Date")) haveDate = true;
      appendClean(out, name);
      out += ": ";
      appendClean(out, value);
      out += "\r\n";
    }
  }
  // A Date from the handler wins over the server's.
  if (!haveDate && !head.date.empty()) {
    out += "Date: ";
    out += head.date;
    out += "\r\n";
  }
  switch (head.framing) {
    case Framing::kLength:
      out += "Content-Length: ";
      out += std::to_string(head.contentLength);
      out += "\r\n";
      break;
    case Framing::kChunked: out += "Transfer-Encoding: chunked\r\n"; break;
    // No length field in either case; with kUntilClose the end of the body is the closing of the
    // connection.
    case Framing::kNone:
    case Framing::kUntilClose: break;
  }
  // close takes precedence over keepAlive10.
  if (head.close) {
    out += "Connection: close\r\n";
  } else if (head.keepAlive10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

Target splitTarget(std::string_view target) {
  Target t;
  if (target != "*" && !target.empty() && target.front() != '/') {
    // Absolute form: scheme "://" authority path.
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      std::string_view rest = target.substr(scheme + 3);
      size_t end = rest.find_first_of("/?");
      t.authority = std::string(rest.substr(0, end));
      target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
  }
  size_t q = target.find('?');
  t.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  if (t.rawPath.empty()) t.rawPath.push_back('/');
  return t;
}

}  // namespace corvik::server::wire
