#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_core/result.h"

namespace ledger_core {

// Why a text was not read as a decimal. Callers turn the kind into their own message.
struct DecimalError {
  enum class Kind {
    Empty,      // no text at all
    Syntax,     // the text is not a number of the requested form
    Overflow,   // the magnitude needs more than 96 bits
    Precision,  // more than 28 decimal places that are not trailing zeros
  };
  Kind kind = Kind::Syntax;

  bool operator==(const DecimalError&) const = default;
};

// An exact fixed-point decimal: a sign, a magnitude below 2^96 and a scale (decimal places) of
// 0 to 28. The scale is kept as given ("12.50" stays "12.50") and so is the sign of a zero
// ("-0.00"). No operation rounds: what cannot be held exactly is refused.
class Decimal {
 public:
  using Magnitude = unsigned __int128;
  static constexpr uint32_t kMaxScale = 28;
  static constexpr Magnitude kMaxMagnitude = (Magnitude{1} << 96) - 1;

  // Zero with scale 0.
  constexpr Decimal() = default;

  // The journal form: an optional "+" or "-", then digits with at most one "." among them
  // (at least one digit). Trailing zeros beyond 28 places are dropped; anything else that
  // does not fit is refused.
  static Result<Decimal, DecimalError> parse(std::string_view text);
  // As parse, and an "_" directly after a digit is skipped as a digit separator ("1_000.5").
  static Result<Decimal, DecimalError> parse_standard(std::string_view text);
  // A mantissa in the standard form, "e" or "E", an exponent with optional sign ("1.25e2",
  // "5E-3"). The scale is the mantissa's places minus the exponent, at least 0.
  static Result<Decimal, DecimalError> parse_scientific(std::string_view text);

  static Decimal from_i64(int64_t value);
  static Decimal from_u64(uint64_t value);
  // The shortest decimal text that reads back to the same double (0.1 -> 0.1, 2.50 -> 2.5);
  // none for NaN, infinities and values that do not fit exactly.
  static std::optional<Decimal> from_f64(double value);
  // sign, magnitude and scale as they are; none when the magnitude or the scale is too large.
  static std::optional<Decimal> from_parts(bool negative, Magnitude magnitude, uint32_t scale);

  // The plain form: "-" when the sign is set (zero included), the integer digits (at least
  // one), and "." with exactly scale() digits when the scale is above zero. Never an exponent.
  std::string to_string() const;

  uint32_t scale() const { return scale_; }
  Magnitude magnitude() const { return (Magnitude{high_} << 64) | low_; }
  // The sign bit: true also for a negative zero.
  bool is_negative() const { return negative_; }
  bool is_zero() const { return low_ == 0 && high_ == 0; }

  // Sums keep the larger scale. None when the exact result does not fit.
  std::optional<Decimal> checked_add(const Decimal& other) const {
    // Sums of one currency mostly share their scale: no rescaling, and no product to check. Kept
    // inline: the analysis adds every posting of a ledger at least twice.
    if (scale_ != other.scale_) return add_rescaled(other);
    const Magnitude a = magnitude();
    const Magnitude b = other.magnitude();
    if (negative_ == other.negative_) {
      const Magnitude sum = a + b;  // both below 2^96: no 128-bit overflow
      if (sum > kMaxMagnitude) return std::nullopt;
      return Decimal(negative_, sum, scale_);
    }
    if (a == b) return Decimal(false, 0, scale_);  // x + (-x) is a plain zero
    if (a > b) return Decimal(negative_, a - b, scale_);
    return Decimal(other.negative_, b - a, scale_);
  }
  std::optional<Decimal> checked_sub(const Decimal& other) const;
  // Same magnitude and scale, sign flipped (0.00 gives -0.00).
  Decimal negated() const;
  Decimal abs() const;
  // One unit of the last decimal place, positive, with this scale: 12.30 gives 0.01, 12 gives 1.
  Decimal unit_of_last_place() const;

  // Numeric comparison: 1.0 equals 1.00 and -0 equals 0. Returns -1, 0 or 1.
  int compare(const Decimal& other) const;
  bool operator==(const Decimal& other) const { return compare(other) == 0; }
  std::weak_ordering operator<=>(const Decimal& other) const;
  // Same sign, magnitude and scale: 1.0 is not identical to 1.00, nor -0 to 0.
  bool identical(const Decimal& other) const {
    return negative_ == other.negative_ && low_ == other.low_ && high_ == other.high_ &&
           scale_ == other.scale_;
  }

 private:
  // checked_add of two scales: both brought to the larger one first.
  std::optional<Decimal> add_rescaled(const Decimal& other) const;

  constexpr Decimal(bool negative, Magnitude magnitude, uint32_t scale)
      : low_(static_cast<uint64_t>(magnitude)),
        high_(static_cast<uint32_t>(magnitude >> 64)),
        scale_(static_cast<uint8_t>(scale)),
        negative_(negative) {}

  // The magnitude's 96 bits in two words, so that a decimal takes 16 bytes with 8-byte alignment:
  // ledgers hold one per amount, hundreds of thousands of them.
  uint64_t low_ = 0;
  uint32_t high_ = 0;
  uint8_t scale_ = 0;  // at most kMaxScale
  bool negative_ = false;
};

}  // namespace ledger_core
