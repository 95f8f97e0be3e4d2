// corvik_backup: backs up the service's database, Redis contents, working directories and
// configuration file into one archive, and restores them from such an archive. The entry is the
// tool's composition root: it alone reads the settings and builds the procedures' options.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/command_line.h"
#include "backup/options.h"
#include "backup/restore.h"
#include "backup/stop.h"
#include "build_info/build_info.h"
#include "internal/corvik_config/settings.h"
#include "internal/corvik_logs/log.h"
#include "internal/corvik_logs/setup.h"

namespace {

using namespace corvik;

backup::Options optionsFromSettings() {
  backup::Options o;
  o.configDir = config::getString(config::keys::kConfigDir);
  o.db.host = config::getString(config::keys::kDbConnectionHost);
  o.db.port = config::getString(config::keys::kDbConnectionPort);
  o.db.user = config::getString(config::keys::kDbConnectionUser);
  o.db.dbname = config::getString(config::keys::kDbConnectionDbname);
  o.db.sslmode = config::getString(config::keys::kDbConnectionSslmode);
  o.db.password = config::getString(config::keys::kDbConnectionPassword);
  const std::string network = config::getString(config::keys::kRedisConnectionProtocol);
  if (!network.empty()) o.redis.network = network;
  o.redis.address = config::getString(config::keys::kRedisConnectionAddress);
  o.redis.password = config::getString(config::keys::kRedisConnectionPassword);
  o.redis.tls = config::getBool(config::keys::kRedisConnectionTls);
  return o;
}

void write(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

[[noreturn]] void fatal(const Error& e) {
  if (e.cause()) log::fatal().err(*e.cause()).msg(backup::stopMessage(e));
  log::fatal().msg(e.text());
}

}  // namespace

int main(int argc, char** argv) {
  log::setupConsole();
  config::initConfig(config::ConfigType::kBackup);
  build_info::initBuildInfo();
  build_info::printBuildInfo();

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const auto& info = build_info::get();
  const std::string folder = backup::folderName(info.version, info.buildNumber, local);

  const backup::CommandLine cmd =
      backup::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), folder);
  // Each case in a block of its own, so that no temporary of one case is in scope at another's
  // return: clang's AddressSanitizer saw the backup case's log event destroyed, out of its scope,
  // when the restore case returned.
  switch (cmd.action) {
    case backup::CommandLine::Action::kFatal: {
      log::fatal().msg(cmd.fatalMessage);
    }
    case backup::CommandLine::Action::kExit: {
      write(STDOUT_FILENO, cmd.out);
      write(STDERR_FILENO, cmd.err);
      return cmd.exitStatus;
    }
    case backup::CommandLine::Action::kBackup: {
      if (Status st = backup::runBackup(optionsFromSettings(), folder, cmd.path); !st.ok())
        fatal(st.error());
      log::info().msgf("Backup file {} successfully created", cmd.path);
      return 0;
    }
    case backup::CommandLine::Action::kRestore: {
      if (Status st = backup::runRestore(optionsFromSettings(), cmd.path); !st.ok())
        fatal(st.error());
      return 0;
    }
  }
  return 1;
}
