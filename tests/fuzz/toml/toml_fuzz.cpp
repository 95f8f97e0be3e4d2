// Any input is refused with an error or parsed, never a crash; a parsed document can be written out
// again (the storage settings are written back into a machine's config.toml) and what is written
// reads back.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "internal/corvik_config/toml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = corvik::config::parseTomlText(input);
  if (!doc.ok()) return 0;
  std::ostringstream out;
  out << *doc;
  if (!corvik::config::parseTomlText(out.str()).ok()) std::abort();
  return 0;
}
