// Any input either fails to decode with an error, or decodes to a message whose JSON form reads
// back to the same message, through JSON and through the binary form alike.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "twirp/json_codec.h"
#include "twirp/json_writer.h"
#include "twirptest.json.h"

using corvik::twirptest::Everything;
namespace json = corvik::twirp::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Everything m;
  if (!json::unmarshal(input, m).ok()) return 0;

  std::string out = json::marshal(m);
  Everything again;
  if (!json::unmarshal(out, again).ok()) std::abort();
  if (json::marshal(again) != out) std::abort();

  std::string wire;
  if (!m.SerializeToString(&wire)) std::abort();
  Everything fromWire;
  if (!fromWire.ParseFromString(wire)) std::abort();
  if (json::marshal(fromWire) != out) std::abort();
  return 0;
}
