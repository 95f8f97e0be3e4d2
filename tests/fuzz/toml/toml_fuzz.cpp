// Any input is refused with an error or parsed, never a crash; a parsed document can be written out
// again (the storage settings are written back into a machine's config.toml). Whether the
// library's own output reads back is the library's affair, not checked here.

#include <cstdint>
#include <sstream>
#include <string_view>

#include "internal/corvik_config/toml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = corvik::config::parseTomlText(input);
  if (!doc.ok()) return 0;
  std::ostringstream out;
  out << *doc;
  return 0;
}
