/*
 * Parses, prints and steps calendar dates of the form YYYY-MM-DD, with `days_in_month` setting the
 * day limit for both `parse` and `next_day`.
 */
#include "ledger_core/date.h"

namespace ledger_core {
namespace {

// Does no bounds check: `parse` must confirm the length of 10 first. `out` changes only on
// success.
bool digits(std::string_view s, size_t from, size_t count, unsigned& out) {
  unsigned v = 0;
  for (size_t i = from; i < from + count; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

// Pads but never cuts, so year 65535 prints five digits, which `parse` refuses.
void put_padded(std::string& out, unsigned value, size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

std::optional<Date> Date::parse(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  unsigned y = 0, m = 0, d = 0;
  if (!digits(text, 0, 4, y) || !digits(text, 5, 2, m) || !digits(text, 8, 2, d)) {
    return std::nullopt;
  }
  // The month is tested before `days_in_month`, which answers 31 for numbers outside 1 to 12. Year
  // 0 passes and counts as leap, so "0000-02-29" is accepted.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return Date{static_cast<uint16_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
}

std::string Date::to_string() const {
  std::string out;
  out.reserve(10);
  put_padded(out, year, 4);
  out.push_back('-');
  put_padded(out, month, 2);
  out.push_back('-');
  put_padded(out, day, 2);
  return out;
}

bool Date::is_leap_year(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint8_t Date::days_in_month(uint32_t y, uint32_t m) {
  switch (m) {
    case 2:
      return is_leap_year(y) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

Date Date::next_day() const {
  // 2023-02-28 fails this test, as 29 > 28, and moves to 2023-03-01; 2024-02-28 passes and gives
  // the 29th.
  if (day + 1 <= days_in_month(year, month)) {
    return Date{year, month, static_cast<uint8_t>(day + 1)};
  }
  if (month < 12) return Date{year, static_cast<uint8_t>(month + 1), 1};
  // The last day of the largest year returns itself instead of wrapping to year 0, so a loop over
  // days must not count on the date advancing.
  if (year == UINT16_MAX) return *this;
  return Date{static_cast<uint16_t>(year + 1), 1, 1};
}

}  // namespace ledger_core
