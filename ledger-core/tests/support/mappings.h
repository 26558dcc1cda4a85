#pragma once

// What the system says of the memory mappings of this process, for tests of memory given back
// or hinted.

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

namespace ledger_core::testing {

// Whether the page holding `p` is mapped at all.
inline bool mapped(const void* p) {
  unsigned char in_core = 0;
  void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{4095});
  return ::mincore(page, 1, &in_core) == 0 || errno != ENOMEM;
}

// The bounds of a mapping's heading line in /proc/self/maps or smaps ("begin-end perms ..."); false
// for any other line.
inline bool mapping_bounds(const std::string& line, std::uintptr_t& begin, std::uintptr_t& end) {
  const std::size_t dash = line.find('-');
  const std::size_t space = line.find(' ');
  if (dash == std::string::npos || space == std::string::npos || space < dash) return false;
  try {
    std::size_t used = 0;
    begin = std::stoull(line.substr(0, dash), &used, 16);
    if (used != dash) return false;
    end = std::stoull(line.substr(dash + 1, space - dash - 1), &used, 16);
    return used == space - dash - 1;
  } catch (const std::exception&) {
    return false;
  }
}

// The end of the mapping that holds `p` (0 when none does). Whether the page after a block's
// used part belongs to the block is asked this way: that page itself may be mapped again at any
// moment by anything else in the process.
inline std::uintptr_t end_of_mapping(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::uintptr_t begin = 0, end = 0;
  while (std::getline(maps, line))
    if (mapping_bounds(line, begin, end) && begin <= at && at < end) return end;
  return 0;
}

// Whether the mapping holding `p` has the huge-page hint ("hg" among its flags in smaps).
inline bool hinted(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  std::uintptr_t begin = 0, end = 0;
  while (std::getline(smaps, line)) {
    if (mapping_bounds(line, begin, end)) {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

}  // namespace ledger_core::testing
