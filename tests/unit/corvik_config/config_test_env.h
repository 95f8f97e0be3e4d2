#pragma once
// A clean settings store and environment for each test: the store is emptied, and every variable
// the store or the checks read (CORVIK_*, the proxy, Azure and AWS variables) is removed for the
// test and restored afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/corvik_config/readers.h"
#include "internal/corvik_config/settings.h"
#include "internal/corvik_config/store.h"

extern char** environ;

namespace corvik::config::testing {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      std::string name(entry.substr(0, entry.find('=')));
      if (isManaged(name)) names.push_back(name);
    }
    for (const auto& name : names) {
      saved_[name] = getenv(name.c_str());
      unsetenv(name.c_str());
    }
    resetForTest();
  }

  void TearDown() override {
    for (const auto& name : touched_) unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    saved_.clear();
    touched_.clear();
    resetForTest();
  }

  // Sets a variable for this test; its earlier value (or absence) comes back afterwards.
  void setEnv(const std::string& name, const std::string& value) {
    if (!saved_.count(name) &&
        std::find(touched_.begin(), touched_.end(), name) == touched_.end()) {
      if (const char* old = getenv(name.c_str())) {
        saved_[name] = old;
      } else {
        touched_.push_back(name);
      }
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unsetEnv(const std::string& name) { unsetenv(name.c_str()); }

  // Loads YAML text as the store's file layer.
  void loadYaml(std::string_view text) {
    auto parsed = parseYaml(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    store::replaceFileValues(store::flatten(*parsed));
  }

 private:
  static bool isManaged(std::string_view name) {
    return name.starts_with("CORVIK_") || name.starts_with("AZURE_") || name.starts_with("AWS_") ||
           name == "http_proxy" || name == "https_proxy" || name == "no_proxy";
  }

  std::map<std::string, std::string> saved_;
  std::vector<std::string> touched_;
};

}  // namespace corvik::config::testing
