// A key the settings table does not list stops the build.
#include "internal/corvik_config/settings.h"

namespace corvik::config {

std::string readMisspelt() {
  return getString(TextKey("logs.dirr"));
}

}  // namespace corvik::config
