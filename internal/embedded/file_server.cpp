/*
 * Serves files over HTTP, either from an in-process file set or from a single file read from disk.
 * The fileServer handler cleans the request path, redirects paths ending in /index.html and
 * trailing-slash mismatches, then opens the entry. For a directory it serves its index.html or a
 * listing. Everything else goes to serve, which picks a Content-Type, checks If-Unmodified-Since,
 * If-Modified-Since and If-Range, and answers with the whole body (200), one range (206) or a
 * multipart set of ranges. File-set bodies go out through writeShared; other bodies are written in
 * pieces.
 */
#include "internal/embedded/file_server.h"

#include <fstream>
#include <sstream>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>

#include "internal/text/hex.h"
#include "internal/text/html.h"

namespace corvik::embedded {
namespace {

// Trailing slashes are dropped and the last segment is returned: "/a/b/" gives "b", while "/"
// gives an empty string.
std::string baseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Only a dot in the last segment counts, and the result keeps the dot and is lowercased: "A.PNG"
// gives ".png", and "dir.v1/file" gives "".
std::string extension(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  return ext;
}

// An unknown extension returns an empty string, which serve takes as the cue to sniff the content.
std::string typeByExtension(const std::string& ext) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".map", "application/json"},
      {".whl", "application/zip"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return {};
}

// A small content sniffer for files without a known extension.
std::string sniff(std::string_view data) {
  // Only the first 512 bytes are inspected, so a large file costs no more to sniff than a small
  // one.
  std::string_view head = data.substr(0, 512);
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x1f\x8b\x08")) return "application/x-gzip";
  if (starts("%PDF-")) return "application/pdf";
  size_t ws = head.find_first_not_of(" \t\r\n");
  std::string_view trimmed = ws == std::string_view::npos ? "" : head.substr(ws);
  // Leading whitespace is skipped, and 14 characters are lowercased, which is exactly the length
  // of "<!doctype html"; the HTML check is therefore case-insensitive.
  std::string lower(trimmed.substr(0, 14));
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0) {
    return "text/html; charset=utf-8";
  }
  // Any control byte other than tab, LF, CR, FF and ESC in the inspected head marks the content as
  // binary.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Percent-encodes what a relative URL path may not hold as it is.
std::string urlPathEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    // Letters, digits, the unreserved marks, the sub-delimiters and / : @ pass through unchanged;
    // every other byte becomes %XX in uppercase hex, so "a b" becomes "a%20b".
    if (isalnum(c) || strchr("-._~/!$&'()*+,;=:@", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      text::appendHex(out, c, 2, text::HexCase::kUpper);
    }
  }
  // "a:b" as the first segment would read as a scheme.
  size_t colon = out.find(':'), slash = out.find('/');
  // "a:b/c" becomes "./a:b/c", while "x/a:b" is left unchanged because its colon comes after the
  // first slash.
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) out = "./" + out;
  return out;
}

void localRedirect(http::Request& r, http::ResponseWriter& w, const std::string& target) {
  std::string location = target;
  // The Location is relative to the request path, and the original query string is carried over.
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().set("Location", location);
  w.writeHeader(301);
}

void writeNotModified(http::ResponseWriter& w) {
  // These headers may already have been set by serve, and a 304 carries no body for them to
  // describe.
  w.header().del("Content-Type");
  w.header().del("Content-Length");
  w.writeHeader(304);
}

bool isGetOrHead(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// True when the client's copy is current (answer 304).
bool notModifiedSince(const http::Request& r, int64_t modTime) {
  // Only GET and HEAD with a known modification time qualify. A date that fails to parse gives -1
  // and is ignored. The check holds when the file is no newer, in whole seconds, than the client's
  // copy.
  if (!isGetOrHead(r) || modTime <= 0) return false;
  std::string ims = r.headers.get("If-Modified-Since");
  if (ims.empty()) return false;
  int64_t t = parseHttpDate(ims);
  return t >= 0 && modTime <= t;
}

struct Range {
  int64_t start, length;
};

// Parses "bytes=a-b,c-,-n" against size; nullopt for an unsatisfiable or malformed header.
std::optional<std::vector<Range>> parseRanges(const std::string& header, int64_t size,
                                              bool* malformed) {
  *malformed = false;
  const std::string prefix = "bytes=";
  if (header.rfind(prefix, 0) != 0) {
    *malformed = true;
    return std::nullopt;
  }
  std::vector<Range> out;
  bool anyOverlap = false;
  std::string rangeList = header.substr(prefix.size());
  size_t i = 0;
  // Using <= lets a trailing empty part after the last comma be reached and skipped; once no comma
  // remains, i becomes size + 1 and the loop ends.
  while (i <= rangeList.size()) {
    size_t comma = rangeList.find(',', i);
    if (comma == std::string::npos) comma = rangeList.size();
    std::string part = rangeList.substr(i, comma - i);
    i = comma + 1;
    part.erase(0, part.find_first_not_of(" \t"));
    part.erase(part.find_last_not_of(" \t") + 1);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string::npos) {
      *malformed = true;
      return std::nullopt;
    }
    std::string a = part.substr(0, dash), b = part.substr(dash + 1);
    auto num = [](const std::string& s, int64_t* v) {
      // The 18-digit cap keeps std::stoll inside the int64 range.
      if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18)
        return false;
      *v = std::stoll(s);
      return true;
    };
    Range r{};
    if (a.empty()) {
      int64_t n = 0;
      if (!num(b, &n)) {
        *malformed = true;
        return std::nullopt;
      }
      // A suffix range of "-0" asks for nothing and is skipped rather than treated as malformed.
      if (n == 0) continue;
      n = std::min(n, size);
      // A suffix larger than the file is clamped: with size 100, "-500" gives {0, 100}, and "-20"
      // gives {80, 20}.
      r = {size - n, n};
    } else {
      int64_t s = 0;
      if (!num(a, &s)) {
        *malformed = true;
        return std::nullopt;
      }
      // A start at or past the end is not malformed. If no part overlaps, the result is nullopt
      // with malformed still false, so serve answers 416 "failed to overlap".
      if (s >= size) continue;  // does not overlap
      int64_t e = size - 1;
      if (!b.empty()) {
        if (!num(b, &e) || e < s) {
          *malformed = true;
          return std::nullopt;
        }
        // The end is clamped to the last byte: with size 100, "90-500" gives {90, 10}.
        e = std::min(e, size - 1);
      }
      r = {s, e - s + 1};
    }
    anyOverlap = true;
    out.push_back(r);
  }
  if (!anyOverlap) return std::nullopt;
  return out;
}

void dirList(http::Request& r, http::ResponseWriter& w, std::vector<FileInfo> entries) {
  // Entries are sorted by name, and each directory gets a trailing slash. The href is
  // percent-escaped and the link text is HTML-escaped. A HEAD request receives the headers only.
  std::sort(entries.begin(), entries.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  w.header().set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.name + (e.isDir() ? "/" : "");
    body += "<a href=\"" + urlPathEscape(name) + "\">" + text::escapeHtml(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.writeHeader(200);
  if (r.method != "HEAD") w.write(body);
}

// Where a served body lives: in the file set, for the life of the process, or in memory of the
// request's own.
enum class Content { kShared, kOwn };

// A body of the file set is sent from there, so that clients slow to take a bundle hold no copy
// of it. Any other large body goes out in pieces, each sent before the next is copied: buffering a
// whole file per request costs a fresh allocation of its size (and its page faults) twice over,
// more than sending it.
void writeBody(http::ResponseWriter& w, std::string_view body, Content where) {
  if (where == Content::kShared) {
    w.writeShared(body);
    return;
  }
  constexpr size_t kPiece = 64 * 1024;
  if (body.size() <= kPiece) {
    w.write(body);
    return;
  }
  // The loop stops as soon as the writer reports a failure, and each piece is flushed before the
  // next is sliced. A 200 KiB body goes out as 64, 64, 64 and 8 KiB.
  for (size_t off = 0; off < body.size() && !w.failed(); off += kPiece) {
    w.write(body.substr(off, kPiece));
    w.flush();
  }
}

void serve(http::Request& r, http::ResponseWriter& w, const std::string& name, int64_t modTime,
           std::string_view content, Content where) {
  const bool head = r.method == "HEAD";
  // A Content-Type set by the caller wins; otherwise the extension decides, and sniffing is the
  // fallback.
  if (!w.header().has("Content-Type")) {
    std::string type = typeByExtension(extension(name));
    w.header().set("Content-Type", type.empty() ? sniff(content) : type);
  }
  // A modTime of 0 means the time is unknown, as when serveFile cannot read it; Last-Modified and
  // every date condition are then skipped.
  if (modTime > 0) w.header().set("Last-Modified", httpDate(modTime));

  // If-Unmodified-Since before If-Modified-Since, as a standard server orders them.
  if (modTime > 0) {
    std::string ius = r.headers.get("If-Unmodified-Since");
    int64_t t = ius.empty() ? -1 : parseHttpDate(ius);
    // The answer is 412 only when the header parses and the file changed after that date.
    if (t >= 0 && modTime > t) {
      w.writeHeader(412);
      return;
    }
  }
  if (notModifiedSince(r, modTime)) {
    writeNotModified(w);
    return;
  }

  const auto size = static_cast<int64_t>(content.size());
  // Ranges are honoured only for GET and HEAD; for any other method the full body is sent.
  std::string rangeHeader = isGetOrHead(r) ? r.headers.get("Range") : "";
  if (!rangeHeader.empty()) {
    std::string ifRange = r.headers.get("If-Range");
    if (!ifRange.empty()) {
      int64_t t = parseHttpDate(ifRange);
      // The range is kept only if If-Range parses as a date no older than the file's time.
      // Anything else, including a value that is not a date, drops the range, and the full body is
      // sent with 200.
      if (t < 0 || modTime <= 0 || modTime > t) rangeHeader.clear();
    }
  }
  w.header().set("Accept-Ranges", "bytes");
  if (rangeHeader.empty()) {
    w.header().set("Content-Length", std::to_string(size));
    w.writeHeader(200);
    if (!head) writeBody(w, content, where);
    return;
  }
  bool malformed = false;
  auto ranges = parseRanges(rangeHeader, size, &malformed);
  if (!ranges) {
    w.header().set("Content-Range", "bytes */" + std::to_string(size));
    http::writeError(w, 416, malformed ? "invalid range" : "invalid range: failed to overlap");
    return;
  }
  int64_t total = 0;
  for (const auto& rg : *ranges) total += rg.length;
  // With size 100, "bytes=0-99,0-99" totals 200, so the whole file is sent with 200 instead of a
  // multipart body.
  if (total > size) {  // a client asking for more than the file gets the file
    w.header().set("Content-Length", std::to_string(size));
    w.writeHeader(200);
    if (!head) writeBody(w, content, where);
    return;
  }
  if (ranges->size() == 1) {
    const Range& rg = ranges->front();
    // A single range {90, 10} of a 100-byte file gives "bytes 90-99/100".
    w.header().set("Content-Range", "bytes " + std::to_string(rg.start) + "-" +
                                        std::to_string(rg.start + rg.length - 1) + "/" +
                                        std::to_string(size));
    w.header().set("Content-Length", std::to_string(rg.length));
    w.writeHeader(206);
    if (!head) writeBody(w, content.substr(rg.start, rg.length), where);
    return;
  }
  // The boundary is 32 hex digits taken from two 64-bit draws of a per-thread generator that is
  // seeded once per thread.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char boundary[33];
  snprintf(boundary, sizeof boundary, "%016llx%016llx", static_cast<unsigned long long>(rng()),
           static_cast<unsigned long long>(rng()));
  std::string contentType = w.header().get("Content-Type");
  std::string body;
  // The multipart body is assembled whole in memory and sent with a single write, bypassing
  // writeBody.
  for (const auto& rg : *ranges) {
    body += "--" + std::string(boundary) + "\r\nContent-Range: bytes " + std::to_string(rg.start) +
            "-" + std::to_string(rg.start + rg.length - 1) + "/" + std::to_string(size) +
            "\r\nContent-Type: " + contentType + "\r\n\r\n";
    body.append(content, static_cast<size_t>(rg.start), static_cast<size_t>(rg.length));
    body += "\r\n";
  }
  body += "--" + std::string(boundary) + "--\r\n";
  w.header().set("Content-Type", "multipart/byteranges; boundary=" + std::string(boundary));
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(206);
  if (!head) w.write(body);
}

}  // namespace

void serveContent(http::Request& r, http::ResponseWriter& w, const std::string& name,
                  int64_t modTime, std::string_view content) {
  // The caller's content belongs to this request, so it is marked kOwn and written in pieces when
  // large.
  serve(r, w, name, modTime, content, Content::kOwn);
}

void serveFile(http::Request& r, http::ResponseWriter& w, const std::filesystem::path& file) {
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  // A failed status call is answered with 404, while a file that exists but cannot be opened is
  // answered with 403.
  if (ec || !std::filesystem::exists(status)) {
    http::writeError(w, 404, "404 page not found");
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    http::writeError(w, 403, "403 Forbidden");
    return;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  auto mtime = std::filesystem::last_write_time(file, ec);
  // If the modification time cannot be read, modTime stays 0, which disables Last-Modified and all
  // date conditions in serve.
  int64_t modTime = 0;
  if (!ec) {
    modTime = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                  .count();
  }
  // Only the file name is passed, because serve uses it just to pick a type by extension.
  serveContent(r, w, file.filename().string(), modTime, buf.str());
}

// The result is an HTTP date in GMT built from the UTC breakdown of unixSeconds.
std::string httpDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

int64_t parseHttpDate(std::string_view text) {
  std::string s(text);
  static const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                   "%a %b %d %H:%M:%S %Y"};
  for (const char* f : kFormats) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), f, &tm);
    // A format matches only if it consumes the whole text. timegm reads the fields as UTC, and -1
    // is returned when no format fits.
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return -1;
}

http::Handler fileServer(const FileSet& set) {
  // The set is captured by reference, so it must outlive the returned handler.
  return [&set](http::Request& r, http::ResponseWriter& w) {
    std::string upath = r.path;
    // A leading slash is added before cleaning, so the name is always rooted.
    if (upath.empty() || upath[0] != '/') upath = "/" + upath;
    std::string name = http::cleanPath(upath);

    const std::string& urlPath = r.path;
    const std::string kIndex = "/index.html";
    // Any path ending in /index.html redirects to "./", keeping the query: /docs/index.html goes
    // to /docs/.
    if (urlPath.size() >= kIndex.size() &&
        urlPath.compare(urlPath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
      localRedirect(r, w, "./");
      return;
    }

    auto f = set.open(name);
    if (!f.ok()) {
      if (f.error().is(ErrorCode::kNotFound)) {
        http::writeError(w, 404, "404 page not found");
      } else {
        http::writeError(w, 500, "500 Internal Server Error");
      }
      return;
    }

    if (f->isDir) {
      // A directory without a trailing slash redirects to its last segment plus "/", so /docs goes
      // to "docs/" and resolves to /docs/.
      if (urlPath.empty() || urlPath.back() != '/') {
        localRedirect(r, w, baseName(urlPath) + "/");
        return;
      }
    } else if (!urlPath.empty() && urlPath.back() == '/') {
      // A file requested with a trailing slash redirects to "../name": for /a/b.txt/ this resolves
      // to /a/b.txt.
      localRedirect(r, w, "../" + baseName(urlPath));
      return;
    }

    if (f->isDir) {
      // Stripping trailing slashes lets the root "/" become "", so the index looked up is
      // "/index.html" and not "//index.html".
      std::string index = name;
      while (!index.empty() && index.back() == '/') index.pop_back();
      auto page = set.open(index + "/index.html");
      if (page.ok() && !page->isDir) {
        // The index is served under its own name and modification time, so its type comes from its
        // .html extension.
        serve(r, w, page->info.name, page->info.modTime, page->content, Content::kShared);
        return;
      }
      // The listing is conditional on the directory's own modification time.
      if (notModifiedSince(r, f->info.modTime)) {
        writeNotModified(w);
        return;
      }
      dirList(r, w, f->children);
      return;
    }
    serve(r, w, f->info.name, f->info.modTime, f->content, Content::kShared);
  };
}

}  // namespace corvik::embedded
