#pragma once

// Semantic versions (SemVer 2.0.0 texts) and the package manager's version order: precedence as
// SemVer defines it, then build metadata as the last tie-breaker, so two different texts never
// compare equal.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_core/result.h"

namespace ledger_commands::market {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build identifiers

  // MAJOR.MINOR.PATCH[-PRE][+BUILD]: numbers without leading zeros, identifiers of ASCII letters,
  // digits and "-", numeric pre-release identifiers without leading zeros; no "v", no blanks.
  // The error says what is wrong and where.
  static ledger_core::Result<Version, std::string> parse(std::string_view text);
};

// Major, minor and patch as numbers; then pre-release (a release is higher, identifiers in turn,
// numeric lower than alphanumeric, a prefix lower); then build metadata (none lower, identifiers
// in turn, digit-only lower than others, digit-only by value then fewer leading zeros first,
// others by bytes, a prefix lower).
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace ledger_commands::market
