// Names of a system's cloud resources, its local files and key pair, and its logging.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "internal/db/dao/system.h"
#include "internal/utils/fs.h"

namespace corvik::dao {

namespace fs = std::filesystem;

namespace {

// The absolute, cleaned form of a path (no trailing "/"), as the working directory resolves it.
Result<std::string> absPath(const std::string& path) {
  std::error_code ec;
  // fs::absolute prefixes the process's current working directory to a relative path, so the same
  // relative input resolves differently if the process runs from another directory.
  fs::path p = fs::absolute(path, ec);
  if (ec) return fail(ec.message());
  // lexically_normal collapses "." and ".." segments and repeated separators without touching the
  // filesystem, but it keeps a trailing separator. For example, "tmp/systems/7/" becomes
  // "<cwd>/tmp/systems/7/", and the loop below trims the final "/"; stopping at size 1 keeps a
  // bare "/" intact.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Joins the non-empty parts with a single "/" and adds none after a part that already ends in one.
// For example, {"/a/", "", "b"} gives "/a/b", because the empty part is skipped and "/a/" already
// ends in a separator.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

// Replaces the file's content; the text goes to a fresh file of mode 0600 that is renamed over
// the old one, so the key never sits in a file of wider mode, not even for a moment.
Status writeKeyFile(const std::string& path, const std::string& text) {
  // mkstemp replaces the six X's in place, so tmp holds the real file name afterwards. The
  // temporary file sits in the same directory as the target, which keeps the rename below inside
  // one directory.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return fail(fmt::format("create {}: {}", tmp, strerror(errno)));
  // On a failed write, the descriptor is closed and the partial temporary file is unlinked before
  // returning, so nothing is left beside the target.
  if (int err = utils::writeAll(fd, text); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(fmt::format("write {}: {}", tmp, strerror(err)));
  }
  // A failed close is treated as a failed write. The Error is built before unlink because unlink
  // may overwrite errno.
  if (::close(fd) != 0) {
    Error e(fmt::format("close {}: {}", tmp, strerror(errno)));
    ::unlink(tmp.c_str());
    return e;
  }
  // rename replaces any existing file at path in one step, so a reader sees either the previous
  // key file or the complete new one, never a partly written file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e(fmt::format("rename {}: {}", path, strerror(errno)));
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

// The key directory: its parents with the usual mode, the directory itself created 0700.
Status createKeyDir(const std::string& dir) {
  struct stat st {};
  // Any existing entry at dir counts as success, whatever its type or mode; this function neither
  // checks nor changes it.
  if (::stat(dir.c_str(), &st) == 0) return {};
  std::string parent = fs::path(dir).parent_path().string();
  // Only the parent goes through createDirIfNotExists; the last component is created here so that
  // it gets mode 0700.
  corvik::Status made = utils::createDirIfNotExists(parent);
  if (!made.ok()) return made;
  // EEXIST is accepted because the directory may have been created between the stat above and this
  // mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    Error e(fmt::format("mkdir {}: {}", dir, strerror(errno)));
    log::error().err(e).msg("Cannot create dir " + dir);
    return e;
  }
  return {};
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  // remove_all on a path that does not exist removes nothing and sets no error, so deleting an
  // already absent directory succeeds.
  fs::remove_all(path, ec);
  if (ec) return fail(fmt::format("remove {}: {}", path, ec.message()));
  return {};
}

// Every per-system event carries the id under "systemId", and loc is the caller's location passed
// through unchanged.
log::Event systemEvent(log::Level level, const std::string& id, std::source_location loc) {
  log::Event e(level, loc);
  e.str("systemId", id);
  return e;
}

}  // namespace

// The VM, public IP and NIC names depend only on Name, so two systems with the same Name get the
// same three names; only the key pair name also includes Id.
std::string SystemDO::VMName() const {
  return "corvik-" + Name;
}
std::string SystemDO::PipName() const {
  return VMName() + "-ip";
}
std::string SystemDO::NicName() const {
  return VMName() + "-nic";
}
std::string SystemDO::KeyPairName() const {
  return fmt::format("corvik-keypair-{}-{}", Name, Id);
}
std::string SystemDO::StorageUrl() const {
  // With no private IP the result is just ":9999", with no host part.
  return PrivateIp.value_or("") + ":9999";
}

corvik::Status SystemDO::PersistSSHKeys(db::Database& db, const std::string& publicKey,
                                        const std::string& privateKey) {
  // The database row is written first. The in-memory fields are set only after it succeeds, and
  // the disk files are written last, so a disk failure leaves the new keys in the database and on
  // this object but not on disk.
  corvik::Status saved = db::execWithTransaction(
      db,
      "UPDATE systems SET public_key = $1, private_key = $2, updated_at = now_utc() WHERE id = $3",
      {db::sensitive(publicKey), db::sensitive(privateKey), Id});
  if (!saved.ok()) return saved;
  PublicKey = publicKey;
  PrivateKey = privateKey;

  auto publicFile = WritablePublicKeyFile();
  if (!publicFile.ok()) return publicFile.error();
  auto privateFile = WritablePrivateKeyFile();
  if (!privateFile.ok()) return privateFile.error();
  // Both key files live in TmpDir(), so the public file's parent is the directory for both.
  corvik::Status dir = createKeyDir(fs::path(*publicFile).parent_path().string());
  if (!dir.ok()) {
    LogError().err(dir.error()).msg("Cannot create dir to store ssh keys");
    return dir;
  }
  corvik::Status pub = writeKeyFile(*publicFile, publicKey);
  if (!pub.ok()) {
    LogError().err(pub.error()).msg("Cannot write ssh public key to disk");
    return pub;
  }
  // The public key is written first, so if this write fails the new public key is already on disk
  // next to the old private key.
  corvik::Status priv = writeKeyFile(*privateFile, privateKey);
  if (!priv.ok()) {
    LogError().err(priv.error()).msg("Cannot write ssh private key to disk");
    return priv;
  }
  return {};
}

Result<std::string> SystemDO::TmpDir() const {
  // Resolves data/systems/<Id> against the working directory. This is the key file directory,
  // separate from the tmp/systems tree that TmpDirPath returns.
  std::string rel = fmt::format("data/systems/{}", Id);
  auto abs = absPath(rel);
  if (!abs.ok()) log::error().err(abs.error()).msg("Cannot get abspath from " + rel);
  return abs;
}

Result<std::string> SystemDO::WritablePrivateKeyFile() const {
  auto dir = TmpDir();
  if (!dir.ok()) return dir.error();
  return join({*dir, "id_rsa"});
}

Result<std::string> SystemDO::WritablePublicKeyFile() const {
  auto dir = TmpDir();
  if (!dir.ok()) return dir.error();
  return join({*dir, "id_rsa.pub"});
}

Result<std::string> SystemDO::ReadOnlyPrivateKeyFile(const SystemSettings& settings) const {
  // Systems of the old object version without their own keys return the settings' sshPrivateKey;
  // every other version returns the per-system file.
  if (ObjectVersion == SystemObjectVersionOldNoSSHKeys) return settings.sshPrivateKey;
  return WritablePrivateKeyFile();
}

Result<std::string> SystemDO::ReadOnlyPublicKeyFile(const SystemSettings& settings) const {
  if (ObjectVersion == SystemObjectVersionOldNoSSHKeys) return settings.sshPublicKey;
  return WritablePublicKeyFile();
}

Result<std::string> SystemDO::TmpDirPath() const {
  // The trailing "/" here is removed by absPath.
  std::string rel = fmt::format("tmp/systems/{}/", Id);
  auto abs = absPath(rel);
  if (!abs.ok()) log::error().err(abs.error()).msgf("Cannot convert {} to abs path", rel);
  return abs;
}

Result<std::string> SystemDO::TmpConfigTomlPath(const std::string& subdir) const {
  auto dir = TmpDirPath();
  if (!dir.ok()) return dir.error();
  // join skips an empty subdir, giving <tmp dir>/config.toml. The result goes through absPath
  // again, so a subdir of "a/../b" ends as <tmp dir>/b/config.toml.
  std::string joined = join({*dir, subdir, "config.toml"});
  auto abs = absPath(joined);
  if (!abs.ok()) log::error().err(abs.error()).msgf("Cannot convert {} to abs path", joined);
  return abs;
}

Result<std::string> SystemDO::KnownHostsFile() const {
  auto dir = TmpDirPath();
  if (!dir.ok()) return dir.error();
  return join({*dir, "known_hosts"});
}

// Unlike the other path getters, this one creates the directory if it is missing before returning
// it.
Result<std::string> SystemDO::getTerraformStateDir() const {
  std::string rel = join({"terraform", "states", Id});
  auto abs = absPath(rel);
  if (!abs.ok()) {
    LogError().err(abs.error()).msgf("Cannot get abs path from {}", rel);
    return abs;
  }
  corvik::Status made = utils::createDirIfNotExists(*abs);
  if (!made.ok()) return made.error();
  return abs;
}

Result<std::string> SystemDO::GetTerraformStateFile(const std::string& stateSuffix) const {
  auto dir = getTerraformStateDir();
  if (!dir.ok()) return dir.error();
  // For example, stateSuffix "net" gives <cwd>/terraform/states/<Id>/net.tfstate.
  return join({*dir, stateSuffix + ".tfstate"});
}

Result<std::string> SystemDO::GetSystemLogDir(const SystemSettings& settings) const {
  // A relative logsDir resolves against the working directory; an empty one is skipped by join,
  // leaving systems/<Id>.
  std::string joined = join({settings.logsDir, "systems", Id});
  auto abs = absPath(joined);
  if (!abs.ok()) log::error().err(abs.error()).msgf("Cannot create abspath from {}", joined);
  return abs;
}

corvik::Status SystemDO::DeleteLocalFiles(const SystemSettings& settings) const {
  // Removal order is the key directory, Terraform state, logs, then tmp. The first failure returns
  // at once and leaves the later directories in place. Old-version systems have no per-system key
  // directory, so that step is skipped for them.
  if (ObjectVersion > SystemObjectVersionOldNoSSHKeys) {
    auto keys = TmpDir();
    if (!keys.ok()) return keys.error();
    corvik::Status st = removeAll(*keys);
    if (!st.ok()) return st;
  }
  // getTerraformStateDir creates the state directory if it is missing, just before it is removed
  // here.
  auto state = getTerraformStateDir();
  if (!state.ok()) return state.error();
  if (corvik::Status st = removeAll(*state); !st.ok()) {
    LogError().err(st.error()).msg("Cannot remove state dir");
    return st;
  }
  auto logs = GetSystemLogDir(settings);
  if (!logs.ok()) return logs.error();
  if (corvik::Status st = removeAll(*logs); !st.ok()) {
    LogError().err(st.error()).msg("Cannot remove logs dir");
    return st;
  }
  auto tmp = TmpDirPath();
  if (!tmp.ok()) return tmp.error();
  if (corvik::Status st = removeAll(*tmp); !st.ok()) {
    LogError().err(st.error()).msg("Cannot remove tmp dir");
    return st;
  }
  return {};
}

log::Event SystemDO::LogDebug(std::source_location loc) const {
  // The four level getters all go through systemEvent and differ only in the level.
  return systemEvent(log::Level::kDebug, Id, loc);
}
log::Event SystemDO::LogInfo(std::source_location loc) const {
  return systemEvent(log::Level::kInfo, Id, loc);
}
log::Event SystemDO::LogWarn(std::source_location loc) const {
  return systemEvent(log::Level::kWarn, Id, loc);
}
log::Event SystemDO::LogError(std::source_location loc) const {
  return systemEvent(log::Level::kError, Id, loc);
}
void SystemDO::LogDebugMsg(std::string_view message, std::source_location loc) const {
  LogDebug(loc).msg(message);
}
void SystemDO::LogInfoMsg(std::string_view message, std::source_location loc) const {
  LogInfo(loc).msg(message);
}
void SystemDO::LogErrorErr(const Error& e, std::source_location loc) const {
  // The error is logged with an empty message text.
  LogError(loc).err(e).msg("");
}

}  // namespace corvik::dao
