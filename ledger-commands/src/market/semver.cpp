/*
 * Parses semantic-version text into a Version and puts two Versions in a total order that counts
 * build metadata too. Version::parse cuts off the build and pre-release parts, splits the rest at
 * dots, and hands the pieces to parse_number and parse_identifiers, whose first error becomes its
 * own. compare leans on what those parsers guarantee: an empty list means the part was absent, and
 * numeric pre-release identifiers carry no leading zeros. No state is kept between calls.
 */
#include "ledger_commands/market/semver.h"

#include <algorithm>

namespace ledger_commands::market {

using ledger_core::make_unexpected;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// The text checks come first, so the loop meets digits only and `c - '0'` stays within 0 to 9.
// `what` serves only to name the part in errors.
ledger_core::Result<std::uint64_t, std::string> parse_number(std::string_view part,
                                                             std::string_view what) {
  if (part.empty()) return make_unexpected("empty " + std::string(what) + " version number");
  if (!all_digits(part))
    return make_unexpected("invalid character in " + std::string(what) + " version number");
  if (part.size() > 1 && part[0] == '0')
    return make_unexpected("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t value = 0;
  for (char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 so far, a next digit of 5 passes and gives UINT64_MAX, while a 6 lowers
    // the bound to 1844674407370955160 and fails.
    if (value > (UINT64_MAX - digit) / 10)
      return make_unexpected("value of " + std::string(what) + " version number exceeds u64::MAX");
    value = value * 10 + digit;
  }
  return value;
}

// Splits at dots and keeps the order. Success yields at least one identifier, because empty text
// is itself an empty segment and fails; so do "a..b" and "a.".
ledger_core::Result<std::vector<std::string>, std::string> parse_identifiers(std::string_view part,
                                                                             bool pre) {
  const std::string what = pre ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = part.find('.', start);
    const std::string_view ident =
        part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ident.empty()) return make_unexpected("empty identifier segment in " + what);
    if (!std::all_of(ident.begin(), ident.end(), is_ident_char))
      return make_unexpected("unexpected character in " + what + " identifier");
    // "01" is refused here, while "0" and "0a" pass. Build metadata may keep its zeros, which is
    // why compare_build strips them and compare_pre need not.
    if (pre && ident.size() > 1 && ident[0] == '0' && all_digits(ident))
      return make_unexpected("invalid leading zero in pre-release identifier");
    out.emplace_back(ident);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Digit strings without leading zeros by numeric value.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  // More digits means a larger number: "10" beats "9" by length. Nothing is converted, so
  // identifiers too long for 64 bits compare correctly as well.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// A string of zeros becomes empty, which compare_digits ranks below every nonzero number.
std::string_view strip_zeros(std::string_view s) {
  const std::size_t first = s.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

std::strong_ordering compare_pre(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) return compare_digits(a, b);
  // A numeric identifier ranks below one with letters or hyphens, whatever its value: 999 comes
  // before "a".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_build(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (auto c = compare_digits(strip_zeros(a), strip_zeros(b)); c != 0) return c;
    // Equal values are told apart by their zeros, so "1" < "01" < "2" and different texts never
    // compare equal.
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// The first difference decides. If one list is the start of the other, the shorter is less:
// "alpha" < "alpha.1".
template <class F>
std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, F&& each) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = each(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

ledger_core::Result<Version, std::string> Version::parse(std::string_view text) {
  if (text.empty()) return make_unexpected(std::string("empty string, expected a semver version"));
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // '+' is cut off before '-' is looked for, because build metadata may hold hyphens: in
  // "1.0.0+a-b" the hyphen must not start a pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Only the first hyphen separates, so "1.0.0-x-y" has the pre-release "x-y". The flag keeps
  // "1.0.0-", an error, apart from "1.0.0".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  Version v;
  std::string_view parts[3];
  std::size_t count = 0, start = 0;
  for (;;) {
    const std::size_t dot = core.find('.', start);
    if (count == 3)
      return make_unexpected(std::string("unexpected character '.' after patch version number"));
    parts[count++] =
        core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  static const char* names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  // The pieces present are checked before the missing ones are reported, so "1.x" complains of the
  // minor number, not of the absent patch.
  for (std::size_t i = 0; i < count; ++i) {
    auto n = parse_number(parts[i], names[i]);
    if (!n) return make_unexpected(std::move(n.error()));
    *fields[i] = *n;
  }
  if (count < 3) {
    return make_unexpected("unexpected end of input while parsing " + std::string(names[count]) +
                           " version number");
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return make_unexpected(std::move(ids.error()));
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return make_unexpected(std::move(ids.error()));
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases: 1.0.0-rc < 1.0.0.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre, compare_pre); c != 0) return c;
  // Here the rule is reversed: having build metadata ranks higher, so 1.0.0 < 1.0.0+1.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_lists(a.build, b.build, compare_build);
}

}  // namespace ledger_commands::market
