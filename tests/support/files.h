#pragma once
// The whole content of a file, or empty text when it cannot be read.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corvik::testing {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace corvik::testing
