// A key made with another type than the table gives it stops the build.
#include "internal/corvik_config/settings.h"

namespace corvik::config {

int64_t readMistyped() {
  return getInt(IntKey("logs.dir"));
}

}  // namespace corvik::config
