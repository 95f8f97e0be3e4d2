// Any input is refused with an error or parsed, never a crash. What parses is no deeper than the
// entry's bound: the scan before the parser counts every level the parsed tree has. And a parsed
// document goes where a machine's config.toml goes when the storage settings are written into it:
// written out through the entry, it reads back through the entry as the same document.

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/corvik_config/toml_text.h"

namespace {

// Equal as documents; written apart from the entry's own read-back check, so that a fault in that
// check shows here. The one exception, a known mismatch of the library: it writes every NaN as
// "nan", its sign lost (and no NaN equals itself).
bool sameNode(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const auto* ta = a.as_table()) {
    const auto* tb = b.as_table();
    if (ta->size() != tb->size()) return false;
    for (const auto& [key, child] : *ta) {
      const toml::node* other = tb->get(key.str());
      if (!other || !sameNode(child, *other)) return false;
    }
    return true;
  }
  if (const auto* aa = a.as_array()) {
    const auto* ab = b.as_array();
    if (aa->size() != ab->size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!sameNode((*aa)[i], (*ab)[i])) return false;
    }
    return true;
  }
  if (const auto* fa = a.as_floating_point()) {
    double x = fa->get(), y = b.as_floating_point()->get();
    if (std::isnan(x) && std::isnan(y)) return true;
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (const auto* s = a.as_string()) return s->get() == b.as_string()->get();
  if (const auto* i = a.as_integer()) return i->get() == b.as_integer()->get();
  if (const auto* v = a.as_boolean()) return v->get() == b.as_boolean()->get();
  if (const auto* d = a.as_date()) return d->get() == b.as_date()->get();
  if (const auto* t = a.as_time()) return t->get() == b.as_time()->get();
  if (const auto* dt = a.as_date_time()) return dt->get() == b.as_date_time()->get();
  return false;
}

// A key of bare-key characters and at least one single quote, tab or line feed: the library
// writes it bare, as it overlooks those three when it decides whether a key needs quotes.
bool writtenBareByMistake(std::string_view key) {
  bool overlooked = false;
  for (char c : key) {
    if (c == '\'' || c == '\t' || c == '\n') {
      overlooked = true;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
      return false;
    }
  }
  return overlooked;
}

bool hasKeyWrittenBareByMistake(const toml::node& n) {
  if (const auto* table = n.as_table()) {
    for (const auto& [key, child] : *table) {
      if (writtenBareByMistake(key.str()) || hasKeyWrittenBareByMistake(child)) return true;
    }
  } else if (const auto* array = n.as_array()) {
    for (const auto& child : *array) {
      if (hasKeyWrittenBareByMistake(child)) return true;
    }
  }
  return false;
}

[[noreturn]] void fault(const char* what, const std::string& written) {
  std::fprintf(stderr, "%s; written:\n%s\n", what, written.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = corvik::config::parseTomlText(input);
  if (!doc.ok()) return 0;
  if (size_t depth = corvik::config::tomlDepth(*doc); depth > corvik::config::kMaxTomlDepth) {
    std::fprintf(stderr, "parsed %zu levels deep, over the bound\n", depth);
    std::abort();
  }
  auto text = corvik::config::writeTomlText(*doc);
  if (!text.ok()) {
    // Such a key goes out bare ("it's" = 1 as it's = 1, and "''" as '', the empty key): the entry
    // refuses the document rather than write it so.
    if (hasKeyWrittenBareByMistake(*doc)) return 0;
    fault(("cannot write: " + text.error().text()).c_str(), "");
  }
  const std::string& written = *text;
  auto back = corvik::config::parseTomlText(written);
  if (!back.ok())
    fault(("written text does not read back: " + back.error().text()).c_str(), written);
  if (!sameNode(*doc, *back)) fault("written text reads back as another document", written);
  return 0;
}
