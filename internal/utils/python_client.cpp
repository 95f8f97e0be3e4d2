#include "internal/utils/python_client.h"

#include "internal/corvik_logs/log.h"

namespace corvik::utils {

Result<std::string> GetWhlFileName(const std::vector<std::string>& assetNames) {
  for (const auto& name : assetNames) {
    size_t slash = name.rfind('/');
    std::string_view base = slash == std::string::npos ? std::string_view(name)
                                                       : std::string_view(name).substr(slash + 1);
    if (base.starts_with("corvik_client") && base.ends_with(".whl")) return name;
  }
  Error e("whl file cannot be found", ErrorCode::kNotFound);
  log::error().err(e).msg("Cannot locate python client whl file");
  return e;
}

}  // namespace corvik::utils
