// The built corvik_backup: configuration first, then the sub-command; the exit statuses 0, 1 and 2;
// the default archive name; and a backup then restore through the program against the test
// PostgreSQL (a database of the test's own) and a redis-server of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <regex>

#include "tests/support/own_redis.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace corvik::testing {
namespace {

namespace fs = std::filesystem;

// The entry names of a zip archive, one a line.
std::string entryNames(const fs::path& archive) {
  std::string out;
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    out += zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    out += "\n";
  }
  zip_discard(z);
  return out;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class CorvikBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.running());
    work_ = dir_.path() / "work";
    fs::create_directories(work_);
    std::ofstream(dir_.path() / "VERSION.in") << "7.1.0\n";
    Process::writeConfig(work_, dir_.path() / "logs", db_.name(), redis_.address());
    for (const char* d : {"assets", "terraform", "tmp", "deps", "ssh"})
      fs::create_directories(work_ / d);
    std::ofstream(work_ / "ssh" / "key") << "secret";
    db_.exec("CREATE TABLE t (v text); INSERT INTO t VALUES ('kept');");
  }

  Outcome run(const std::vector<std::string>& args) {
    const fs::path out = dir_.path() / "stdout", err = dir_.path() / "stderr";
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("CORVIK_", 0) != 0) envText.emplace_back(*e);
    }
    envText.push_back("CORVIK_REDIS_CONNECTION_ADDRESS=" + redis_.address());
    envText.push_back("CORVIK_REDIS_CONNECTION_TLS=false");
    std::vector<char*> envp;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string binary = std::string(CORVIK_BINARY_DIR) + "/cmd/corvik_backup/corvik_backup";
    std::vector<std::string> argvText = {binary};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      if (chdir(work_.c_str()) != 0) _exit(127);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
  }

  std::string rows() {
    auto conn = db::connect(db_.params());
    if (!conn) return "";
    PGresult* res = PQexec(conn->get(), "SELECT string_agg(v, ',' ORDER BY v) FROM t");
    std::string out = PQntuples(res) == 1 ? PQgetvalue(res, 0, 0) : "";
    PQclear(res);
    return out;
  }

  TempDir dir_;
  fs::path work_;
  TestDatabase db_{"corvik_backup_process"};
  OwnRedis redis_;
};

TEST_F(CorvikBackupTest, ExitStatusesAndMessages) {
  Outcome none = run({});
  EXPECT_EQ(none.status, 1);
  size_t info = none.out.find("Build Information");
  size_t fatal = none.out.find("expected backup of restore sub-commands");
  EXPECT_NE(info, std::string::npos) << none.out;
  EXPECT_NE(fatal, std::string::npos) << none.out;
  EXPECT_LT(info, fatal);

  Outcome capital = run({"Backup"});
  EXPECT_EQ(capital.status, 1);
  EXPECT_NE(capital.out.find("\nexpected 'backup' or 'restore' subcommands\n"), std::string::npos)
      << capital.out;

  Outcome help = run({"backup", "-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_EQ(help.err.rfind(
                "Usage of backup:\n  -output_path string\n    \tpath where to store backup file "
                "(default \"././corvik-backup-7.1.0-SNAPSHOT-local-",
                0),
            0u)
      << help.err;

  Outcome undefined = run({"restore", "-x"});
  EXPECT_EQ(undefined.status, 2);
  EXPECT_EQ(undefined.err.rfind("flag provided but not defined: -x\nUsage of restore:\n", 0), 0u)
      << undefined.err;

  Outcome noInput = run({"restore"});
  EXPECT_EQ(noInput.status, 1);
  EXPECT_NE(noInput.out.find("input_path must be set"), std::string::npos) << noInput.out;

  Outcome missing = run({"restore", "--input_path", "missing.xbk"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("Cannot read input file"), std::string::npos) << missing.out;

  // The configuration is read before the sub-command is looked at.
  fs::remove(work_ / "config.yaml");
  Outcome noConfig = run({"backup"});
  EXPECT_EQ(noConfig.status, 1);
  EXPECT_NE(noConfig.out.find("Cannot read config"), std::string::npos) << noConfig.out;
  EXPECT_EQ(noConfig.out.find("Build Information"), std::string::npos);
}

TEST_F(CorvikBackupTest, BackupToDefaultPathThenRestore) {
  Outcome backup = run({"backup"});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  std::smatch m;
  const std::regex created(R"(Backup file (\S+) successfully created)");
  ASSERT_TRUE(std::regex_search(backup.out, m, created)) << backup.out;
  const std::string path = m[1];
  EXPECT_TRUE(std::regex_match(
      path,
      std::regex(
          R"(\./\./corvik-backup-7\.1\.0-SNAPSHOT-local-\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d\.xbk)")))
      << path;
  struct stat st {};
  ASSERT_EQ(::stat((work_ / path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The top folder carries the same start time as the default name.
  const std::string top = fs::path(path).stem().string();
  EXPECT_NE(entryNames(work_ / path).find(top + "/ssh/key"), std::string::npos);

  db_.exec("DELETE FROM t; INSERT INTO t VALUES ('changed');");
  std::ofstream(work_ / "ssh" / "key") << "other";
  Outcome restore = run({"restore", "-input_path=" + path});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(rows(), "kept");
  EXPECT_EQ(readFile(work_ / "ssh" / "key"), "secret");
  EXPECT_NE(restore.out.find("9/9 Restore config.yaml..."), std::string::npos);
}

}  // namespace
}  // namespace corvik::testing
