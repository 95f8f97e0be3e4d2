#include "internal/corvik_logs/filter.h"

namespace corvik::log {

// Placeholder until the masking rules land.
std::string filterMsg(std::string_view line) { return std::string(line); }
void setSettingReader(SettingReader) {}

}  // namespace corvik::log
