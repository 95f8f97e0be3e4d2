#pragma once
// A read-only HTTP file server over one embedded file set, with the usual behaviour of a static
// file server: directory redirects ("dir" -> "dir/", "file/" -> "file", ".../index.html" -> "./"),
// index pages, plain listings, Content-Type by extension or content, Last-Modified and
// If-Modified-Since / If-Unmodified-Since, byte ranges (single and multipart), 404 and 500.

#include <filesystem>

#include "internal/corvik_server/http.h"
#include "internal/embedded/file_set.h"

namespace corvik::embedded {

// The set must outlive the handler and its server: its files are sent from where the set keeps
// them.
http::Handler fileServer(const FileSet& set);

// Answers with `content` as the file `name` modified at `modTime` (Unix seconds; 0: unknown):
// Content-Type by extension or content, Last-Modified, conditional requests and byte ranges.
void serveContent(http::Request& r, http::ResponseWriter& w, const std::string& name,
                  int64_t modTime, std::string_view content);

// One file from disk, served as serveContent does: 404 when it does not exist, 403 when it cannot
// be read.
void serveFile(http::Request& r, http::ResponseWriter& w, const std::filesystem::path& file);

// "Mon, 02 Jan 2006 15:04:05 GMT" form of Unix seconds, and its parser (-1 when invalid).
std::string httpDate(int64_t unixSeconds);
int64_t parseHttpDate(std::string_view text);

}  // namespace corvik::embedded
