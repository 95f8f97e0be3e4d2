#pragma once
// Embedded file sets: every set of files the program carries (schema migrations, Terraform, Packer,
// product and mail templates, the browser client, the Python client package) is generated at build
// time from a directory under assets/ into gzip-compressed constant data plus a name table and a
// directory tree. One class serves all sets. The facts of a file (size, mode, time) are fixed at
// build time, so they are answered without touching the content. asset() decompresses anew on each
// call (start-up restores read each file once); open(), the path of the HTTP file server, keeps a
// file's decompressed content once read, as served files are asked for again and again and a
// served set is small.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::embedded {

// What the generator emits for each file.
struct StoredFile {
  const char* name;           // relative path, "/" separated, no leading "/"
  const unsigned char* data;  // gzip (RFC 1952)
  size_t dataSize;
  int64_t size;     // uncompressed length
  uint32_t mode;    // permission bits
  int64_t modTime;  // Unix seconds
};

inline constexpr uint32_t kModeDir = 0x80000000u;  // the directory flag in the top bit

struct FileInfo {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t modTime = 0;  // Unix seconds; 0 for made-up directory facts
  bool isDir() const { return (mode & kModeDir) != 0; }
};

class FileSet {
 public:
  explicit FileSet(std::span<const StoredFile> files);

  // Decompressed content; "Asset <name> not found" / "Asset <name> can't read by error: ...".
  Result<std::string> asset(std::string_view name) const;
  // The stored facts; "AssetInfo <name> not found".
  Result<FileInfo> assetInfo(std::string_view name) const;
  std::vector<std::string> assetNames() const;
  // Direct entries of a directory ("" is the root); "Asset <name> not found" for files and
  // unknown paths.
  Result<std::vector<std::string>> assetDir(std::string_view name) const;
  // Writes one file below dir (directories 0755, the stored mode, the stored times).
  Status restoreAsset(const std::string& dir, std::string_view name) const;
  // Writes a file, or a directory with everything below it, below dir.
  Status restoreAssets(const std::string& dir, std::string_view name) const;

  // An opened file or directory, as the HTTP file server sees it.
  struct OpenFile {
    std::string name;  // as opened, without the leading "/"
    bool isDir = false;
    std::string_view content;        // files only; held by the set for its lifetime
    FileInfo info;                   // Stat()
    std::vector<FileInfo> children;  // directories: entries with their full paths as names
  };
  // Fails with ErrorCode::kNotFound when the name is neither a file nor a directory.
  Result<OpenFile> open(std::string_view name) const;

 private:
  // A file's decompressed content, filled on its first open().
  struct Loaded {
    std::once_flag once;
    std::string bytes;
    std::optional<Error> error;
  };
  struct Node {
    const StoredFile* file = nullptr;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  };
  const StoredFile* find(const std::string& normalized) const;
  static Result<std::string> read(const StoredFile& f);
  const Loaded& loaded(const StoredFile& f) const;
  std::string filePath(const std::string& dir, std::string_view name) const;

  std::span<const StoredFile> files_;
  std::unique_ptr<Loaded[]> loaded_;  // one per file, in the order of files_
  std::map<std::string, const StoredFile*, std::less<>> byName_;
  Node root_;
};

}  // namespace corvik::embedded
