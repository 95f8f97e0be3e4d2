#include "internal/corvik_logs/filter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>

namespace corvik::log {
namespace {

constexpr const char* kSecretVars[] = {"AZURE_SUBSCRIPTION_ID", "AZURE_TENANT_ID",
                                       "AZURE_CLIENT_ID",       "AZURE_CLIENT_SECRET",
                                       "AWS_ACCESS_KEY_ID",     "AWS_SECRET_ACCESS_KEY"};

std::map<std::string, std::string, std::less<>>& settings() {
  static std::map<std::string, std::string, std::less<>> values;
  return values;
}

ProxyUrls readProxies() {
  auto read = [](std::string_view key) {
    auto it = settings().find(key);
    return it == settings().end() ? "" : it->second;
  };
  return {read("proxy.http"), read("proxy.https")};
}

// A JSON string literal's body, as the logger writes it.
std::string esc(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out.substr(1, out.size() - 2);
}

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSecretVars) unsetenv(name);
    settings().clear();
    setProxyReader(&readProxies);
  }
  void TearDown() override {
    for (const char* name : kSecretVars) unsetenv(name);
    settings().clear();
    setProxyReader(nullptr);
  }
};

struct Case {
  const char* name;
  std::vector<std::pair<const char*, std::string>> env;
  std::vector<std::pair<const char*, std::string>> proxies;
  std::string in;
  std::string want;
};

// Each filter rule and the faults the filter must not have: masking never breaks the JSON of a
// line, a masked parameter value stops at a backslash, escaped environment values are found.
TEST_F(FilterTest, MasksEachRule) {
  // The base64 body of 64 bytes, ending in "==".
  const std::string key =
      "KvipEEs/ZO1kDYx+KY0tSA8Do2EMvCszR0Mh7FkCSkhZLqhUXkHgnV0RCHWd9I7eAFTyJd851PDzEkUOCqndJQ";
  const std::vector<Case> cases = {
      {"env value inside a word, a field name and the message",
       {{"AZURE_CLIENT_SECRET", "s3cr3t"}},
       {},
       R"({"level":"info","xs3cr3ty":"as3cr3t","message":"s3cr3t"})",
       R"({"level":"info","x[FILTERED]y":"a[FILTERED]","message":"[FILTERED]"})"},
      {"every credential variable",
       {{"AZURE_SUBSCRIPTION_ID", "sub1"},
        {"AZURE_TENANT_ID", "ten2"},
        {"AZURE_CLIENT_ID", "cli3"},
        {"AZURE_CLIENT_SECRET", "sec4"},
        {"AWS_ACCESS_KEY_ID", "AKIA5"},
        {"AWS_SECRET_ACCESS_KEY", "wJal6"}},
       {},
       R"({"m":"sub1 ten2 cli3 sec4 AKIA5 wJal6"})",
       R"({"m":"[FILTERED] [FILTERED] [FILTERED] [FILTERED] [FILTERED] [FILTERED]"})"},
      {"empty variable masks nothing",
       {{"AZURE_CLIENT_SECRET", ""}},
       {},
       R"({"m":"abc"})",
       R"({"m":"abc"})"},
      {"value with quote and backslash is found escaped",
       {{"AWS_SECRET_ACCESS_KEY", "a\"b\\c"}},
       {},
       R"({"m":"x)" + esc("a\"b\\c") + R"(y"})",
       R"({"m":"x[FILTERED]y"})"},
      {"value with a backslash is also found as written",
       {{"AZURE_CLIENT_ID", "ab\\ncd"}},
       {},
       R"({"m":"ab\ncd","n":"ab\\ncd"})",
       R"({"m":"[FILTERED]","n":"[FILTERED]"})"},
      {"a match that would split an escape is left alone",
       {{"AZURE_CLIENT_ID", "a\\"}},
       {},
       R"({"m":"a\n"})",
       R"({"m":"a\n"})"},
      {"raw form of an escaped value is structure, left alone",
       {{"AWS_ACCESS_KEY_ID", "\",\""}},
       {},
       R"({"a":"1","b":"2"})",
       R"({"a":"1","b":"2"})"},
      {"value inside a number becomes a string",
       {{"AWS_ACCESS_KEY_ID", "2345"}},
       {},
       R"({"n":123456,"m":"x"})",
       R"({"n":"[FILTERED]","m":"x"})"},
      {"value never taken from inside an escape",
       {{"AZURE_TENANT_ID", "nfoo"}},
       {},
       R"({"m":"a\nfoo b\\nfoo"})",
       R"({"m":"a\nfoo b\\[FILTERED]"})"},
      {"two parameters joined by &",
       {},
       {},
       R"({"url":"http://h/p?password=abc&user=bob&x=1"})",
       R"({"url":"http://h/p?password=[FILTERED]&user=[FILTERED]&x=1"})"},
      {"name keeps its capitals",
       {},
       {},
       R"({"m":"PassWord=abc USER=x"})",
       R"({"m":"PassWord=[FILTERED] USER=[FILTERED]"})"},
      {"value ends at blank and at the string's end",
       {},
       {},
       R"({"m":"username=bob is in"})",
       R"({"m":"username=[FILTERED] is in"})"},
      {"empty value",
       {},
       {},
       R"({"m":"password=&user= x"})",
       R"({"m":"password=[FILTERED]&user=[FILTERED] x"})"},
      {"name at the end of a longer word",
       {},
       {},
       R"({"m":"zul_password=p1 zul_username=u1 dbuser=u2"})",
       R"({"m":"zul_password=[FILTERED] zul_username=[FILTERED] dbuser=[FILTERED]"})"},
      {"value stops at a backslash, keeping the escape",
       {},
       {},
       R"({"m":"password=ab\"cd","n":"user=x\\y"})",
       R"({"m":"password=[FILTERED]\"cd","n":"user=[FILTERED]\\y"})"},
      {"session token in a query",
       {},
       {},
       R"({"link":"/logs/abc?token=eyJ.a.b&dl=1"})",
       R"({"link":"/logs/abc?token=[FILTERED]&dl=1"})"},
      {"other names untouched",
       {},
       {},
       R"({"m":"passwords=1 user_id=5 tokens=2"})",
       R"({"m":"passwords=1 user_id=5 tokens=2"})"},
      {"proxy with user and password",
       {},
       {{"proxy.http", "http://bob:pw@proxy.local:3128"}},
       R"({"m":"via http://bob:pw@proxy.local:3128 ok"})",
       R"({"m":"via http://[FILTERED]:[FILTERED]@proxy.local:3128 ok"})"},
      {"proxy with user only",
       {},
       {{"proxy.https", "https://bob@proxy.local:3129"}},
       R"({"m":"https://bob@proxy.local:3129"})",
       R"({"m":"https://[FILTERED]@proxy.local:3129"})"},
      {"both proxies",
       {},
       {{"proxy.http", "http://a:b@p1:1"}, {"proxy.https", "http://c:d@p2:2"}},
       R"({"h":"http://a:b@p1:1","s":"http://c:d@p2:2"})",
       R"({"h":"http://[FILTERED]:[FILTERED]@p1:1","s":"http://[FILTERED]:[FILTERED]@p2:2"})"},
      {"proxy without user information unchanged",
       {},
       {{"proxy.http", "http://proxy.local:3128"}},
       R"({"m":"http://proxy.local:3128"})",
       R"({"m":"http://proxy.local:3128"})"},
      {"proxy without a scheme still masked",
       {},
       {{"proxy.http", "bob:pw@proxy.local:3128"}},
       R"({"m":"bob:pw@proxy.local:3128"})",
       R"({"m":"[FILTERED]:[FILTERED]@proxy.local:3128"})"},
      {"proxy password holding & inside a masked parameter",
       {},
       {{"proxy.http", "http://u:p&q@h:1"}},
       R"({"m":"proxy password=http://u:p&q@h:1 x"})",
       R"({"m":"proxy password=[FILTERED] x"})"},
      {"user information of any URL, not only the proxies'",
       {},
       {},
       R"({"updatePlanUrl":"http://user:pass@host/x","m":"get https://tok@h:8/p?q=1 or ftp://a:b@c"})",
       R"({"updatePlanUrl":"http://[FILTERED]:[FILTERED]@host/x","m":"get https://[FILTERED]@h:8/p?q=1 or ftp://[FILTERED]:[FILTERED]@c"})"},
      {"an @ outside a URL's authority is no user information",
       {},
       {},
       R"({"m":"http://host/a@b?c@d mail me@x.org "http://h"@x"})",
       R"({"m":"http://host/a@b?c@d mail me@x.org "http://h"@x"})"},
      {"ssh key keeps its comment",
       {},
       {},
       R"({"key":"ssh-rsa )" + key + R"(== me@host"})",
       R"({"key":"ssh-rsa [FILTERED] me@host"})"},
      {"ssh key padding forms",
       {},
       {},
       R"({"a":"ssh-rsa AB==","b":"ssh-rsa ABC=","c":"ssh-rsa ABCD","d":"ssh-rsa ABCDE x"})",
       R"({"a":"ssh-rsa [FILTERED]","b":"ssh-rsa [FILTERED]","c":"ssh-rsa [FILTERED]","d":"ssh-rsa [FILTERED]E x"})"},
      {"too short or other key types untouched",
       {},
       {},
       R"({"a":"ssh-rsa AB","b":"ssh-ed25519 AAAAC3Nz","c":"ssh-rsa  AAAA"})",
       R"({"a":"ssh-rsa AB","b":"ssh-ed25519 AAAAC3Nz","c":"ssh-rsa  AAAA"})"},
      {"ssh key ends at an escape",
       {},
       {},
       R"({"k":"ssh-rsa AAAA\nnext"})",
       R"({"k":"ssh-rsa [FILTERED]\nnext"})"},
      {"line without secrets unchanged",
       {{"AWS_ACCESS_KEY_ID", "AKIAXYZ"}},
       {},
       "{\"level\":\"info\",\"n\":3,\"ok\":true,\"l\":[1,{\"a\":null}],\"message\":\"hi\"}\n",
       "{\"level\":\"info\",\"n\":3,\"ok\":true,\"l\":[1,{\"a\":null}],\"message\":\"hi\"}\n"},
      {"not JSON at all is still masked",
       {},
       {},
       "password=abc and \"user=bob",
       "\"[FILTERED]\" and \"user=[FILTERED]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kSecretVars) unsetenv(name);
    settings().clear();
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    for (const auto& [k, v] : c.proxies) settings()[k] = v;
    std::string got = filterMsg(c.in);
    EXPECT_EQ(got, c.want);
    if (nlohmann::json::accept(c.in)) {
      EXPECT_TRUE(nlohmann::json::accept(got)) << got;
    }
  }
}

TEST(MaskProxyUrlTest, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:p@h:3128", "http://[FILTERED]:[FILTERED]@h:3128"},
      {"HTTP://u:p@h:3128/path?q=1", "http://[FILTERED]:[FILTERED]@h:3128"},
      {"http://u@h", "http://[FILTERED]@h"},
      {"http://:p@h", "http://[FILTERED]:[FILTERED]@h"},
      {"http://u:p@[::1]:8080", "http://[FILTERED]:[FILTERED]@[::1]:8080"},
      {"http://u:p@ss@h:1", "http://[FILTERED]:[FILTERED]@h:1"},  // the last @ ends the user
      {"u:p@h:1", "[FILTERED]:[FILTERED]@h:1"},
      {"http://h:3128", ""},
      {"", ""},
      {"http://h/a@b", ""},  // an @ in the path is no user information
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskProxyUrl(in), want) << in;
}

TEST_F(FilterTest, ReadsEnvironmentAndSettingsAtEveryLine) {
  // A proxy written without a scheme is found only through the setting.
  const std::string line = R"({"m":"k1 u:p@h:1"})";
  EXPECT_EQ(filterMsg(line), line);
  setenv("AWS_ACCESS_KEY_ID", "k1", 1);
  settings()["proxy.http"] = "u:p@h:1";
  EXPECT_EQ(filterMsg(line), R"({"m":"[FILTERED] [FILTERED]:[FILTERED]@h:1"})");
  setProxyReader(nullptr);
  unsetenv("AWS_ACCESS_KEY_ID");
  EXPECT_EQ(filterMsg(line), line);
}

// A settings reader that itself logs must not send the filter round in circles.
TEST_F(FilterTest, AReaderThatLogsDoesNotRecurse) {
  struct Sink : Writer {
    std::vector<std::string> lines;
    Status write(std::string_view line) override {
      lines.emplace_back(line);
      return {};
    }
  };
  auto sink = std::make_shared<Sink>();
  setOutputs({sink});
  setProxyReader([] {
    info().msg("reading");
    return ProxyUrls{"http://u:p@h:1", "http://u:p@h:1"};
  });
  info().msg("via http://u:p@h:1");
  setOutputs({});
  ASSERT_FALSE(sink->lines.empty());
  EXPECT_NE(sink->lines.back().find("via http://[FILTERED]:[FILTERED]@h:1"), std::string::npos)
      << sink->lines.back();
}

// Random events of hostile texts: the filtered line stays valid JSON and keeps no secret.
TEST_F(FilterTest, NeverBreaksJsonNorLeaksSecrets) {
  const std::string secret = "Q\\u\"9/+";
  setenv("AZURE_CLIENT_SECRET", secret.c_str(), 1);
  setenv("AWS_ACCESS_KEY_ID", "7", 1);
  settings()["proxy.http"] = "http://us\"er:p\\w@proxy:1";
  const std::vector<std::string> pieces = {secret,
                                           "7",
                                           "password=",
                                           "Token=",
                                           "user=",
                                           "&",
                                           " ",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\t",
                                           "\x01",
                                           "u",
                                           "0041",
                                           "ssh-rsa ",
                                           "AAAA",
                                           "==",
                                           "=",
                                           "http://us\"er:p\\w@proxy:1",
                                           "é",
                                           "x"};
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 3000; ++iter) {
    nlohmann::json event = nlohmann::json::object();
    event["level"] = "info";
    int fields = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < fields; ++f) {
      std::string k, v;
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        k += pieces[rng() % pieces.size()];
      for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i)
        v += pieces[rng() % pieces.size()];
      if (rng() % 5 == 0) {
        event[k] = static_cast<int64_t>(rng() % 100000);
      } else {
        event[k] = v;
      }
    }
    std::string line = event.dump() + "\n";
    std::string got = filterMsg(line);
    ASSERT_TRUE(nlohmann::json::accept(got)) << line << " -> " << got;
    nlohmann::json parsed = nlohmann::json::parse(got);
    for (auto& [k, v] : parsed.items()) {
      EXPECT_EQ(k.find(secret), std::string::npos) << got;
      if (v.is_string()) {
        EXPECT_EQ(v.get<std::string>().find(secret), std::string::npos) << got;
        EXPECT_EQ(v.get<std::string>().find("er:p\\w"), std::string::npos) << got;
      }
      if (v.is_number()) {
        EXPECT_EQ(v.dump().find('7'), std::string::npos) << got;
      }
    }
  }
}

// Hostile 64 KiB lines: each rule scans once, so these finish at once (the benchmark measures
// the per-byte cost at two sizes).
TEST_F(FilterTest, LongLines) {
  const size_t size = 64 * 1024;
  setenv("AWS_SECRET_ACCESS_KEY", (std::string(40, 'a') + "b").c_str(), 1);
  settings()["proxy.http"] = "http://" + std::string(30, 'a') + ":x@h:1";

  std::string as = std::string(size, 'a');
  EXPECT_TRUE(filterMsg("{\"m\":\"" + as + "\"}") == "{\"m\":\"" + as + "\"}");

  std::string params;
  while (params.size() < size) params += "user=";
  std::string got = filterMsg("{\"m\":\"" + params + "\"}");
  EXPECT_EQ(got, "{\"m\":\"user=[FILTERED]\"}");

  std::string keys;
  while (keys.size() < size) keys += "ssh-rsa ";
  EXPECT_TRUE(filterMsg("{\"m\":\"" + keys + "\"}") == "{\"m\":\"" + keys + "\"}");

  std::string escapes;
  while (escapes.size() < size) escapes += "\\\\\\\"";
  EXPECT_TRUE(filterMsg("{\"m\":\"" + escapes + "\"}") == "{\"m\":\"" + escapes + "\"}");

  std::string many, want;
  while (many.size() < size) {
    many += "password=x&";
    want += "password=[FILTERED]&";
  }
  got = filterMsg("{\"m\":\"" + many + "\"}");
  EXPECT_TRUE(got == "{\"m\":\"" + want + "\"}") << got.substr(0, 200);
}

TEST_F(FilterTest, FilteredWriterPassesTheMaskedLineOn) {
  struct Sink : Writer {
    std::string got;
    Status write(std::string_view line) override {
      got += line;
      return {};
    }
  };
  auto sink = std::make_shared<Sink>();
  WriterPtr w = newFilteredWriter(sink);
  ASSERT_TRUE(w->write("{\"m\":\"password=x\"}\n").ok());
  EXPECT_EQ(sink->got, "{\"m\":\"password=[FILTERED]\"}\n");
}

}  // namespace
}  // namespace corvik::log
