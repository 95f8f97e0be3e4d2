#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/utils/exec.h"
#include "internal/utils/fs.h"
#include "internal/utils/ssh_keys.h"
#include "tests/support/test_env.h"

namespace corvik::utils {
namespace {

TEST(CreateDirIfNotExists, CreatesMissingLevelsWith0755AndLeavesFilesAlone) {
  corvik::testing::TempDir dir;
  auto deep = dir.path() / "a" / "b";
  ::umask(077);  // the mode is fixed regardless of the process's mask
  ASSERT_TRUE(createDirIfNotExists(deep.string()).ok());
  ::umask(022);
  for (auto p : {dir.path() / "a", deep}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  auto file = dir.path() / "plain";
  std::ofstream(file) << "x";
  EXPECT_TRUE(createDirIfNotExists(file.string()).ok());
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST(CreatePrivateDir, MakesMissingLevelsAndNarrowsAnExistingDirectory) {
  corvik::testing::TempDir dir;
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  auto deep = dir.path() / "a" / "b";
  ASSERT_TRUE(createPrivateDir(deep.string()).ok());
  EXPECT_EQ(mode(dir.path() / "a"), 0755u);  // only the last level holds the private files
  EXPECT_EQ(mode(deep), 0700u);

  ::chmod(deep.c_str(), 0777);
  ASSERT_TRUE(createPrivateDir(deep.string()).ok());
  EXPECT_EQ(mode(deep), 0700u);

  auto file = dir.path() / "plain";
  std::ofstream(file) << "x";
  EXPECT_FALSE(createPrivateDir((file / "sub").string()).ok());
}

TEST(WritePrivateFile, ReplacesContentAndNarrowsAnOlderFile) {
  corvik::testing::TempDir dir;
  auto file = dir.path() / "secret.json";
  std::ofstream(file) << "an older and longer content";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(writePrivateFile(file.string(), "new").ok());
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = dir.path() / "no-dir" / "f";
  Status failed = writePrivateFile(missing.string(), "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(),
            "cannot create " + missing.string() + ": No such file or directory");
}

TEST(LastElement, SplitsAtEverySeparator) {
  struct Case {
    std::string text, sep, want;
  } cases[] = {
      {"/subscriptions/x/resourceGroups/rg1", "/", "rg1"},
      {"no-separator", "/", "no-separator"},
      {"", "/", ""},
      {"trailing/", "/", ""},
      {"a::b::c", "::", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastElement(c.text, c.sep), c.want) << c.text;
}

TEST(SshKeys, GeneratedPairReadsBackAsA4096BitKeyAndAValidOpenSshLine) {
  auto pair = generateSSHKeyPair();
  ASSERT_TRUE(pair.ok());

  std::string pem = encodePrivateKeyToPEM(pair->privateKey);
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* back = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(back), 4096);
  EXPECT_EQ(EVP_PKEY_eq(back, pair->publicKey.get()), 1);
  EVP_PKEY_free(back);

  auto pub = encodePublicKeyToPEM(pair->publicKey);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->rfind("ssh-rsa ", 0), 0u);
  EXPECT_EQ(pub->back(), '\n');
  EXPECT_EQ(std::count(pub->begin(), pub->end(), '\n'), 1);

  // ssh-keygen accepts the line and agrees on the size.
  corvik::testing::TempDir dir;
  auto path = dir.path() / "id.pub";
  std::ofstream(path) << *pub;
  auto fp = runCombined("ssh-keygen", {"-l", "-f", path.string()}, "", std::chrono::seconds(10));
  ASSERT_TRUE(fp.ok()) << (fp.ok() ? "" : fp.error().text());
  EXPECT_EQ(fp->output.rfind("4096 SHA256:", 0), 0u) << fp->output;
}

TEST(SshKeys, EncodingAnEmptyKeyFails) {
  corvik::testing::LogCapture cap;
  EXPECT_FALSE(encodePublicKeyToPEM(RsaKey()).ok());
  EXPECT_TRUE(cap.contains("Cannot create ssh public key"));
}

}  // namespace
}  // namespace corvik::utils
