#pragma once
// The backup: the database (pg_dump's custom format), every Redis database (the RESP dump), the
// five working directories and the configuration file, gathered in "tmp-backup" and packed into
// one zip archive whose top folder is `folderName` without its leading "./".

#include <filesystem>
#include <string>

#include "backup/options.h"
#include "internal/corvik_errors/result.h"

namespace corvik::backup {

// Each stage announces itself at info level ("%d/%d ..."). A failure is the fatal stop, see stop.h;
// "tmp-backup" is removed on every way out, since it holds the database and the keys.
Status runBackup(const Options& options, const std::string& folderName,
                 const std::filesystem::path& outFilePath);

}  // namespace corvik::backup
