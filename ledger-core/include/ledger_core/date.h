#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ledger_core {

// A calendar date of the journal: year, month 1-12, day 1-31. Ordered by year, month, day.
struct Date {
  uint16_t year = 1970;
  uint8_t month = 1;
  uint8_t day = 1;

  // The journal's date form: exactly four digits, "-", two digits of month 01-12, "-", two
  // digits of a day that exists in that month (2024-02-29 is read, 2023-02-29 and 2024-04-31
  // are not), nothing before or after. The year 0000 is accepted.
  static std::optional<Date> parse(std::string_view text);

  // "YYYY-MM-DD", the year zero-padded to at least four digits (987-01-05 -> "0987-01-05").
  std::string to_string() const;

  // The following day of the Gregorian calendar; after 31 December comes 1 January. A day past
  // the month's length (2024-02-30) is followed by the first of the next month. The last
  // representable day (65535-12-31) is its own successor rather than wrapping to year 0.
  Date next_day() const;

  static bool is_leap_year(uint32_t year);
  // 28 to 31; 31 for a month outside 1-12.
  static uint8_t days_in_month(uint32_t year, uint32_t month);

  bool operator==(const Date&) const = default;
  // One comparison of the packed fields: dates are compared in every sort and hot loop.
  constexpr std::strong_ordering operator<=>(const Date& other) const {
    return packed() <=> other.packed();
  }

 private:
  constexpr uint32_t packed() const {
    return (static_cast<uint32_t>(year) << 16) | (static_cast<uint32_t>(month) << 8) | day;
  }
};

}  // namespace ledger_core
