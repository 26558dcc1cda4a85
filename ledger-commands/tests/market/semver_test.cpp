/*
 * Pins down which texts parse as versions and how parsed versions are ordered. The ordering test
 * goes through the same parser, so a parsing fault stops it before anything is compared.
 */
#include "ledger_commands/market/semver.h"

#include <gtest/gtest.h>

#include <string>

namespace ledger_commands::market {
namespace {

// Leading zeros are refused in numbers and numeric pre-release parts ("1.0.0-01") but allowed in
// build metadata ("build.007"). The last text starts with 2^64, one more than 64 bits hold, and
// must fail instead of wrapping to 0.
TEST(SemVer, ParsesOnlySemVerTexts) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0.1.0", true},
      {"1.2.3-alpha.1+build.007", true},
      {"1.0.0-0A.is.legal", true},
      {"1.0.0+0.build.1-rc.10000", true},
      {"v1.0.0", false},
      {"1.0", false},
      {"1", false},
      {"", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"01.0.0", false},
      {"1.0.0-01", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {"1.0.0+a_b", false},
      {"1.2.3.4", false},
      {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Version::parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok);
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
}

TEST(SemVer, OrdersByPrecedenceThenBuildMetadata) {
  // Each text is lower than the next.
  const char* ascending[] = {
      "0.9.0",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",      "1.0.0+1",      "1.0.0+01",      "1.0.0+2",
      "1.0.0+10",   "1.0.0+10.a",   "1.0.0+a",       "1.0.0+b",
      "1.9.0",      "1.10.0",       "2.0.0",
  };
  const std::size_t n = std::size(ascending);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      auto a = Version::parse(ascending[i]);
      auto b = Version::parse(ascending[j]);
      ASSERT_TRUE(a && b);
      // All 19 x 19 pairs are compared, so both directions and equality with itself are covered.
      EXPECT_EQ(compare(*a, *b), i <=> j);
    }
  }
}

}  // namespace
}  // namespace ledger_commands::market
