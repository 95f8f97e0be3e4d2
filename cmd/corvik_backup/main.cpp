// corvik_backup: backs up and restores the service's state. The procedures arrive with the backup
// tool itself; until then the program only identifies itself.
#include <cstdio>

#include "build_info/build_info.h"

int main() {
  const auto& info = corvik::build_info::compiledValues();
  std::printf("corvik_backup %s\n", info.version.empty() ? "(development build)" : info.version.c_str());
  return 0;
}
