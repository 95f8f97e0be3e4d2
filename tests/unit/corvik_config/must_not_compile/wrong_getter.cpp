// A text key handed to the integer getter stops the build.
#include "internal/corvik_config/settings.h"

namespace corvik::config {

int64_t readWithTheWrongGetter() {
  return getInt(keys::kLogsDir);
}

}  // namespace corvik::config
