#pragma once
// The backup archive: a zip file of the regular files below one directory, each entry named
// "<top folder>/<relative path>", deflated, dated zero, and carrying the file's permission bits so
// a restore can give each file back its mode (private keys stay private). Directories get no
// entries of their own.

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "internal/corvik_errors/result.h"

namespace corvik::backup {

namespace fs = std::filesystem;

// The mode recorded for a file, given its path below the archived directory.
using ModeOf = std::function<unsigned(const fs::path& file)>;
// Whether a file is deflated; files that are compressed already are stored as they are.
using Compress = std::function<bool(const fs::path& file)>;

// Writes the archive of `baseDir` at `outFile` (created 0600, or truncated). Failures that stop:
// the output cannot be created ("Cannot create zip file") or a directory cannot be listed ("Cannot
// read tmp backup dir"); an unreadable file is logged and archived empty.
Status writeArchive(const fs::path& outFile, const fs::path& baseDir, const std::string& topFolder,
                    const ModeOf& modeOf, const Compress& compress);

// The permission bits an entry records; nothing for an entry that records none.
using EntryModes = std::map<fs::path, unsigned>;

// Unpacks every entry below `target` (created 0700 by the caller), files 0600 and directories
// 0700, refusing names that leave `target` after resolving "." and ".." and entries that are
// links. `shownTarget` is how `target` is named in messages. Fills `modes` with each unpacked
// file's recorded permission bits.
Status unpackArchive(const fs::path& inFile, const fs::path& target, const std::string& shownTarget,
                     EntryModes& modes);

}  // namespace corvik::backup
