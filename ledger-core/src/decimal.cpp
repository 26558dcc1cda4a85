#include "ledger_core/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ledger_core {
namespace {

using Magnitude = Decimal::Magnitude;
constexpr Magnitude kMax = Decimal::kMaxMagnitude;

// 10^0 .. 10^28; every scale difference fits in this table.
constexpr auto kPow10 = [] {
  struct Table {
    Magnitude v[Decimal::kMaxScale + 1];
  } t{};
  Magnitude p = 1;
  for (uint32_t i = 0; i <= Decimal::kMaxScale; ++i) {
    t.v[i] = p;
    p *= 10;
  }
  return t;
}();

// magnitude * 10^exp, or none when the product exceeds 96 bits.
std::optional<Magnitude> scale_up(Magnitude magnitude, uint64_t exp) {
  if (magnitude == 0 || exp == 0) return magnitude;
  if (exp > Decimal::kMaxScale) return std::nullopt;  // 10^29 alone exceeds 96 bits
  if (exp <= 19 && (magnitude >> 64) == 0) {
    // Two factors below 2^64: their product fits in 128 bits, no overflow to watch for.
    const Magnitude product = static_cast<Magnitude>(static_cast<uint64_t>(magnitude)) *
                              static_cast<uint64_t>(kPow10.v[exp]);
    if (product > kMax) return std::nullopt;
    return product;
  }
  Magnitude product = 0;
  // Both factors are below 2^97, so the product might exceed 128 bits; let the builtin tell.
  if (__builtin_mul_overflow(magnitude, kPow10.v[exp], &product)) return std::nullopt;
  if (product > kMax) return std::nullopt;
  return product;
}

// The digits of a mantissa, with trailing zeros counted apart so that long runs of them do not
// overflow before we know whether they can be dropped.
struct Mantissa {
  bool negative = false;
  Magnitude significant = 0;    // the digits up to the last non-zero one
  uint64_t trailing_zeros = 0;  // zeros after the last non-zero digit
  uint64_t places = 0;          // digits after the "."
  bool overflow = false;
};

Result<Mantissa, DecimalError> read_mantissa(std::string_view text, bool underscores) {
  using Kind = DecimalError::Kind;
  if (text.empty()) return make_unexpected(DecimalError{Kind::Empty});
  Mantissa m;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    m.negative = text[0] == '-';
    i = 1;
  }
  bool seen_digit = false;
  bool seen_dot = false;
  bool prev_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      seen_digit = true;
      prev_digit = true;
      if (seen_dot) ++m.places;
      unsigned d = static_cast<unsigned>(c - '0');
      if (d == 0) {
        if (m.significant != 0) ++m.trailing_zeros;
        continue;
      }
      if (m.overflow) continue;
      auto shifted = scale_up(m.significant, m.trailing_zeros + 1);
      if (!shifted || *shifted + d > kMax) {
        m.overflow = true;
        continue;
      }
      m.significant = *shifted + d;
      m.trailing_zeros = 0;
    } else if (c == '.' && !seen_dot) {
      seen_dot = true;
      prev_digit = false;
    } else if (c == '_' && underscores && prev_digit) {
      // A separator stands only right after a digit; "1__0" and "_1" stay refused.
      prev_digit = false;
    } else {
      return make_unexpected(DecimalError{Kind::Syntax});
    }
  }
  if (!seen_digit) return make_unexpected(DecimalError{Kind::Syntax});
  return m;
}

// Builds the value significant * 10^trailing_zeros / 10^scale with scale = places - exponent.
Result<Decimal, DecimalError> finish(const Mantissa& m, int64_t scale) {
  using Kind = DecimalError::Kind;
  if (m.overflow) {
    return make_unexpected(DecimalError{
        scale > static_cast<int64_t>(Decimal::kMaxScale) ? Kind::Precision : Kind::Overflow});
  }
  uint64_t zeros = m.significant == 0 ? 0 : m.trailing_zeros;
  if (scale < 0) {
    zeros += static_cast<uint64_t>(-scale);
    scale = 0;
  }
  if (scale > static_cast<int64_t>(Decimal::kMaxScale)) {
    if (m.significant == 0) {
      scale = Decimal::kMaxScale;
    } else {
      // Dropping trailing zeros keeps the value exact; dropping any other digit would round.
      uint64_t excess = static_cast<uint64_t>(scale) - Decimal::kMaxScale;
      uint64_t drop = std::min(zeros, excess);
      zeros -= drop;
      scale -= static_cast<int64_t>(drop);
      if (scale > static_cast<int64_t>(Decimal::kMaxScale)) {
        return make_unexpected(DecimalError{Kind::Precision});
      }
    }
  }
  auto magnitude = scale_up(m.significant, zeros);
  if (!magnitude) return make_unexpected(DecimalError{Kind::Overflow});
  auto d = Decimal::from_parts(m.negative, *magnitude, static_cast<uint32_t>(scale));
  if (!d) return make_unexpected(DecimalError{Kind::Overflow});
  return *d;
}

// An optional sign, then at most 19 digits with at most one "." among them (one digit at least),
// read into one word, or none: most amounts are that short.
std::optional<Decimal> parse_short(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  uint64_t value = 0;  // below 10^19 with 19 digits: no overflow
  uint32_t digits = 0;
  uint32_t before_dot = 0;
  bool dot = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (digits == 19) return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
    } else if (c == '.' && !dot) {
      dot = true;
      before_dot = digits;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  return Decimal::from_parts(negative, value, dot ? digits - before_dot : 0);
}

Result<Decimal, DecimalError> parse_plain(std::string_view text, bool underscores) {
  if (auto d = parse_short(text)) return *d;
  auto m = read_mantissa(text, underscores);
  if (!m) return make_unexpected(m.error());
  return finish(*m, static_cast<int64_t>(m->places));
}

// Compares magnitudes of values with different scales without leaving 96 bits: a magnitude
// that overflows when brought to the other's scale is the larger one.
int compare_magnitudes(Magnitude a, uint32_t sa, Magnitude b, uint32_t sb) {
  if (sa < sb) {
    auto up = scale_up(a, sb - sa);
    if (!up) return 1;
    a = *up;
  } else if (sb < sa) {
    auto up = scale_up(b, sa - sb);
    if (!up) return -1;
    b = *up;
  }
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

Result<Decimal, DecimalError> Decimal::parse(std::string_view text) {
  return parse_plain(text, false);
}

Result<Decimal, DecimalError> Decimal::parse_standard(std::string_view text) {
  return parse_plain(text, true);
}

Result<Decimal, DecimalError> Decimal::parse_scientific(std::string_view text) {
  using Kind = DecimalError::Kind;
  if (text.empty()) return make_unexpected(DecimalError{Kind::Empty});
  size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return make_unexpected(DecimalError{Kind::Syntax});
  auto m = read_mantissa(text.substr(0, e), true);
  if (!m) return make_unexpected(DecimalError{Kind::Syntax});

  std::string_view exp_text = text.substr(e + 1);
  bool exp_negative = false;
  if (!exp_text.empty() && (exp_text[0] == '+' || exp_text[0] == '-')) {
    exp_negative = exp_text[0] == '-';
    exp_text.remove_prefix(1);
  }
  if (exp_text.empty()) return make_unexpected(DecimalError{Kind::Syntax});
  // Saturate huge exponents: anything past this bound overflows or loses digits anyway, unless
  // the mantissa is zero, which the bound does not change.
  constexpr int64_t kExpCap = 1'000'000;
  int64_t exponent = 0;
  for (char c : exp_text) {
    if (c < '0' || c > '9') return make_unexpected(DecimalError{Kind::Syntax});
    exponent = std::min<int64_t>(exponent * 10 + (c - '0'), kExpCap);
  }
  if (exp_negative) exponent = -exponent;
  return finish(*m, static_cast<int64_t>(m->places) - exponent);
}

Decimal Decimal::from_i64(int64_t value) {
  bool negative = value < 0;
  // Negate in unsigned arithmetic so that INT64_MIN does not overflow.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return Decimal(negative, magnitude, 0);
}

Decimal Decimal::from_u64(uint64_t value) { return Decimal(false, value, 0); }

std::optional<Decimal> Decimal::from_f64(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(end - buf));
  auto plain = parse(text);
  if (plain) return *plain;
  auto sci = parse_scientific(text);
  if (sci) return *sci;
  return std::nullopt;
}

std::optional<Decimal> Decimal::from_parts(bool negative, Magnitude magnitude, uint32_t scale) {
  if (magnitude > kMaxMagnitude || scale > kMaxScale) return std::nullopt;
  return Decimal(negative, magnitude, scale);
}

static_assert(sizeof(Decimal) == 16, "a decimal is held in two words");

std::string Decimal::to_string() const {
  char digits[48];
  size_t n = 0;
  Magnitude m = magnitude();
  do {
    digits[n++] = static_cast<char>('0' + static_cast<unsigned>(m % 10));
    m /= 10;
  } while (m != 0);
  while (n < size_t{scale_} + 1) digits[n++] = '0';  // at least one integer digit

  std::string out;
  out.reserve(n + 2);
  if (negative_) out.push_back('-');
  for (size_t i = n; i-- > 0;) {
    out.push_back(digits[i]);
    if (i == size_t{scale_} && scale_ != 0) out.push_back('.');
  }
  return out;
}

std::optional<Decimal> Decimal::add_rescaled(const Decimal& other) const {
  uint32_t scale = std::max<uint32_t>(scale_, other.scale_);
  auto a = scale_up(magnitude(), scale - scale_);
  auto b = scale_up(other.magnitude(), scale - other.scale_);
  if (!a || !b) return std::nullopt;
  if (negative_ == other.negative_) {
    Magnitude sum = *a + *b;  // both below 2^96: no 128-bit overflow
    if (sum > kMaxMagnitude) return std::nullopt;
    return Decimal(negative_, sum, scale);
  }
  if (*a == *b) return Decimal(false, 0, scale);  // x + (-x) is a plain zero
  if (*a > *b) return Decimal(negative_, *a - *b, scale);
  return Decimal(other.negative_, *b - *a, scale);
}

std::optional<Decimal> Decimal::checked_sub(const Decimal& other) const {
  return checked_add(other.negated());
}

Decimal Decimal::negated() const { return Decimal(!negative_, magnitude(), scale_); }

Decimal Decimal::abs() const { return Decimal(false, magnitude(), scale_); }

Decimal Decimal::unit_of_last_place() const { return Decimal(false, 1, scale_); }

int Decimal::compare(const Decimal& other) const {
  bool a_neg = negative_ && magnitude() != 0;
  bool b_neg = other.negative_ && other.magnitude() != 0;
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  int c = compare_magnitudes(magnitude(), scale_, other.magnitude(), other.scale_);
  return a_neg ? -c : c;
}

std::weak_ordering Decimal::operator<=>(const Decimal& other) const {
  int c = compare(other);
  if (c < 0) return std::weak_ordering::less;
  if (c > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace ledger_core
