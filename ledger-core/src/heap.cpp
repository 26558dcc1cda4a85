#include "ledger_core/heap.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace ledger_core {

void use_huge_pages_for_heap(char** argv) {
  constexpr const char* kName = "GLIBC_TUNABLES";
  constexpr const char* kSetting = "glibc.malloc.hugetlb";
  const char* current = std::getenv(kName);
  if (current != nullptr && std::strstr(current, kSetting) != nullptr) return;
  std::string value = std::string(kSetting) + "=1";
  if (current != nullptr && *current != '\0') value = std::string(current) + ":" + value;
  if (::setenv(kName, value.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Still here: the restart failed. The setting stays in the environment, so no later program
  // of ours tries again.
}

}  // namespace ledger_core
