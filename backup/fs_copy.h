#pragma once
// Copying files and directory trees for the backup and the restore. A directory copy merges into a
// destination that may exist: files of the source replace those of the same name, files only the
// destination holds stay, and a failing entry does not stop the others (all failures come back
// together, each text followed by a line end). The caller picks every mode written, so copies into
// the temporary directories stay private while restored files get their recorded modes.

#include <filesystem>
#include <functional>

#include "internal/corvik_errors/result.h"

namespace corvik::backup {

namespace fs = std::filesystem;

struct CopyModes {
  // The mode of a file written at `dst` from `src`, whose own mode is `srcMode`.
  std::function<unsigned(const fs::path& src, const fs::path& dst, unsigned srcMode)> file;
  // The mode of a directory created for a source directory of mode `srcMode`.
  std::function<unsigned(unsigned srcMode)> dir;
};

// Keeps the source's modes.
CopyModes sameModes();
// Files 0600 and directories 0700, whatever the source has.
CopyModes privateModes();

// Creates the missing parents, creates or truncates `dst` and copies the content; `dst` ends with
// the chosen mode.
Status copyFile(const fs::path& src, const fs::path& dst, const CopyModes& modes);
Status copyDir(const fs::path& src, const fs::path& dst, const CopyModes& modes);

using CopyFunc = std::function<Status(const fs::path&, const fs::path&, const CopyModes&)>;
// The copy that suits the path's type: the directory copy for a directory, else the file copy.
Result<CopyFunc> copyFuncForPath(const fs::path& path);

// `path` joined below `base` with "." and ".." resolved; an absolute `path` lands below `base`.
// Nothing when the result would leave `base`.
std::optional<fs::path> joinBelow(const fs::path& base, const fs::path& path);

}  // namespace corvik::backup
