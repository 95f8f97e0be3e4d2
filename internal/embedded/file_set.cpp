/*
 * Indexes the stored files by full name in a map and by path segment in a tree; files are looked
 * up in the map, directories in the tree. asset() inflates the gzip data on each call, while
 * open() goes through loaded(), which inflates each file at most once and keeps the bytes or the
 * error in a slot matched by the file's position in the span. The restore methods write files
 * below a directory, walking directories with assetDir().
 */
#include "internal/embedded/file_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace corvik::embedded {
namespace {

std::string normalize(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Keeps empty segments: "a//b" gives {"a", "", "b"}, "a/" gives {"a", ""} and "" gives {""}. On
// the last segment slash is npos, so substr takes the rest of the string.
std::vector<std::string> split(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The facts name a file by its full path within the set.
FileInfo infoOf(const StoredFile& f) {
  return FileInfo{f.name, f.size, f.mode, f.modTime};
}

FileInfo dirInfo(std::string name) {
  return FileInfo{std::move(name), 0, kModeDir | 0644, 0};
}

// Reads errno when called, so the error must be built before another call can change errno;
// restoreAsset builds it before close() for that reason.
Error errnoError(const std::string& what) {
  return Error(what + ": " + strerror(errno));
}

}  // namespace

// Stores pointers into `files`, so that storage must outlive the set. Each name segment gets a
// Node the first time it is seen, and the node of the last segment points at the file.
FileSet::FileSet(std::span<const StoredFile> files)
    : files_(files), loaded_(std::make_unique<Loaded[]>(files.size())) {
  for (const auto& f : files) {
    byName_.emplace(f.name, &f);
    Node* node = &root_;
    for (const auto& part : split(f.name)) {
      auto& child = node->children[part];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    node->file = &f;
  }
}

const StoredFile* FileSet::find(const std::string& normalized) const {
  auto it = byName_.find(normalized);
  return it == byName_.end() ? nullptr : it->second;
}

// 16 + MAX_WBITS makes zlib expect gzip framing. The buffer starts at the stored length, so a
// correct entry fits without growing; if it fills before the stream ends it grows to twice its
// size plus 4096. Z_BUF_ERROR with no input left means the stream is truncated and ends the loop,
// failing with zlib's message or "unexpected EOF".
Result<std::string> FileSet::read(const StoredFile& f) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return fail("read " + quoted(f.name) + ": cannot start decompression");
  }
  std::string out;
  out.resize(static_cast<size_t>(std::max<int64_t>(f.size, 0)));
  zs.next_in = const_cast<Bytef*>(f.data);
  zs.avail_in = static_cast<uInt>(f.dataSize);
  int rc = Z_OK;
  size_t produced = 0;
  while (rc == Z_OK) {
    if (produced == out.size()) out.resize(out.size() * 2 + 4096);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return fail("read " + quoted(f.name) + ": " + (zs.msg ? zs.msg : "unexpected EOF"));
  }
  out.resize(produced);
  return out;
}

Result<std::string> FileSet::asset(std::string_view name) const {
  const StoredFile* f = find(normalize(name));
  if (!f) return fail("Asset " + std::string(name) + " not found", ErrorCode::kNotFound);
  auto bytes = read(*f);
  if (!bytes.ok()) {
    return fail("Asset " + std::string(name) + " can't read by error: " + bytes.error().text());
  }
  return bytes;
}

Result<FileInfo> FileSet::assetInfo(std::string_view name) const {
  const StoredFile* f = find(normalize(name));
  if (!f) return fail("AssetInfo " + std::string(name) + " not found", ErrorCode::kNotFound);
  return infoOf(*f);
}

// f must be an element of files_, not a copy, since its offset picks the slot. call_once makes
// concurrent first opens inflate only once; a failure is stored and returned on every later call
// without retrying.
const FileSet::Loaded& FileSet::loaded(const StoredFile& f) const {
  Loaded& slot = loaded_[static_cast<size_t>(&f - files_.data())];
  std::call_once(slot.once, [&] {
    auto bytes = read(f);
    if (bytes.ok()) {
      slot.bytes = std::move(*bytes);
    } else {
      slot.error = bytes.error();
    }
  });
  return slot;
}

std::vector<std::string> FileSet::assetNames() const {
  std::vector<std::string> names;
  names.reserve(byName_.size());
  for (const auto& [n, f] : byName_) names.push_back(n);
  return names;
}

// A name that ends on a file node fails as not found, so only directories are listed. Entries come
// out in the map's sorted order.
Result<std::vector<std::string>> FileSet::assetDir(std::string_view name) const {
  const Node* node = &root_;
  if (!name.empty()) {
    for (const auto& part : split(normalize(name))) {
      auto it = node->children.find(part);
      if (it == node->children.end()) {
        return fail("Asset " + std::string(name) + " not found", ErrorCode::kNotFound);
      }
      node = it->second.get();
    }
  }
  if (node->file) return fail("Asset " + std::string(name) + " not found", ErrorCode::kNotFound);
  std::vector<std::string> out;
  for (const auto& [k, v] : node->children) out.push_back(k);
  return out;
}

// Joins the non-empty segments onto dir and normalizes lexically, without touching the disk.
// Example: dir "out/" and name "a\b/" give "out/a/b".
std::string FileSet::filePath(const std::string& dir, std::string_view name) const {
  std::filesystem::path p(dir);
  for (const auto& part : split(normalize(name))) {
    if (!part.empty()) p /= part;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// Content and facts are read before anything is created, so an unknown name writes nothing. The
// stored mode (07777 drops kModeDir) applies only when open creates the file, minus the umask; the
// loop handles short writes and EINTR, and the stored time becomes both access and modification
// time.
Status FileSet::restoreAsset(const std::string& dir, std::string_view name) const {
  auto data = asset(name);
  if (!data.ok()) return data.error();
  auto info = assetInfo(name);
  if (!info.ok()) return info.error();

  std::string norm = normalize(name);
  size_t slash = norm.rfind('/');
  std::string parent = filePath(dir, slash == std::string::npos ? "" : norm.substr(0, slash));
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail("mkdir " + parent + ": " + ec.message());

  std::string path = filePath(dir, name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info->mode & 07777);
  if (fd < 0) return errnoError("open " + path);
  const std::string& bytes = *data;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errnoError("write " + path);
      ::close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errnoError("close " + path);

  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(info->modTime);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return errnoError("chtimes " + path);
  return {};
}

// Whatever assetDir rejects, a file or an unknown name, goes to restoreAsset, so unknown names
// fail there. Directories recurse, stopping at the first failure; "" restores the whole set.
Status FileSet::restoreAssets(const std::string& dir, std::string_view name) const {
  auto children = assetDir(name);
  if (!children.ok()) return restoreAsset(dir, name);
  for (const auto& child : *children) {
    std::string childName = name.empty() ? child : std::string(name) + "/" + child;
    Status st = restoreAssets(dir, childName);
    if (!st.ok()) return st;
  }
  return {};
}

// Files are tried first, and their content views the loaded slot's bytes, which live as long as
// the set. Children of a directory get their stored facts, or made-up directory facts when the
// child is itself a directory.
Result<FileSet::OpenFile> FileSet::open(std::string_view rawName) const {
  std::string_view name = rawName;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  OpenFile out;
  out.name = std::string(name);
  if (const StoredFile* f = find(normalize(name))) {
    const Loaded& l = loaded(*f);
    if (l.error) {
      return fail("Asset " + std::string(name) + " can't read by error: " + l.error->text());
    }
    out.content = l.bytes;
    out.info = infoOf(*f);
    return out;
  }
  auto children = assetDir(name);
  if (!children.ok()) {
    // assetDir's failures are told apart by their text; a "not found" one becomes a kNotFound
    // error.
    if (children.error().text().find("not found") != std::string::npos) {
      return fail("open " + std::string(name) + ": file does not exist", ErrorCode::kNotFound);
    }
    return children.error();
  }
  out.isDir = true;
  out.info = dirInfo(out.name);
  for (const auto& child : *children) {
    std::string full = name.empty() ? child : std::string(name) + "/" + child;
    auto info = assetInfo(full);
    out.children.push_back(info.ok() ? *info : dirInfo(full));
  }
  return out;
}

}  // namespace corvik::embedded
