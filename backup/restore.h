#pragma once
// The restore: unpacks an archive written by the backup into "tmp-restore" and replaces the
// database, the Redis contents, the five working directories and the configuration file from it.
//
// Everything the restore replaces is kept until every stage has succeeded: the current database
// under a set-aside name, the Redis contents as a dump in memory, each working directory and the
// configuration file as a copy beside it ("<path>-backup"). A failure in any stage puts all of them
// back before it is returned, so a failed restore leaves the service's state as it found it. A
// "<path>-backup" found at the start, left by a rollback that could not put it back, may be the
// only copy of that path's content: the restore then stops before touching anything, naming it.

#include <filesystem>
#include <string>
#include <vector>

#include "backup/options.h"
#include "internal/corvik_errors/result.h"

namespace corvik::backup {

// The commands of a Redis dump, checked whole: a dump that cannot be read to its end, or that
// holds a command the dump format does not write, is refused before anything is replayed.
Result<std::vector<std::vector<std::string>>> readRedisDump(std::string_view dump);

// Each stage announces itself at info level ("%d/%d ..."). A failure is the fatal stop, see stop.h.
Status runRestore(const Options& options, const std::filesystem::path& inFile);

}  // namespace corvik::backup
