/*
 * Turns the text of a number into an exact Decimal, or into an error message that quotes the
 * input. A literal goes straight to parse_literal; other text goes through a recursive-descent
 * parser in which expression calls term, term calls factor, and factor calls expression again for
 * parentheses. These methods share one cursor that only moves forward, and each computes its value
 * as it reads, so no tree is built. Nothing is rounded: a step whose exact result cannot be held
 * ends the evaluation, and the first error is passed up unchanged.
 */
#include "number_eval.h"

#include <optional>

namespace ledger_core::engine::journal {
namespace {

using Magnitude = Decimal::Magnitude;

std::string decimal_reason(const DecimalError& e) {
  switch (e.kind) {
    case DecimalError::Kind::Overflow:
      return "number too large";
    case DecimalError::Kind::Precision:
      return "number has too many decimal places";
    default:
      return "invalid number";
  }
}

// Literal without its thousands separators, read exactly.
Result<Decimal, std::string> parse_literal(std::string_view text) {
  if (text.find(',') == std::string_view::npos) {
    auto d = Decimal::parse(text);
    if (!d) return make_unexpected(decimal_reason(d.error()) + " '" + std::string(text) + "'");
    return *d;
  }
  std::string plain;
  plain.reserve(text.size());
  for (char c : text)
    if (c != ',') plain += c;
  auto d = Decimal::parse(plain);
  // Quotes `text` rather than `plain`, so the message shows the separators as they were written.
  if (!d) return make_unexpected(decimal_reason(d.error()) + " '" + std::string(text) + "'");
  return *d;
}

// Drops trailing zero places while the scale is above `target`.
void trim_scale(Magnitude& m, uint32_t& scale, uint32_t target) {
  while (scale > target && m % 10 == 0) {
    m /= 10;
    --scale;
  }
}

std::optional<Decimal> multiply(const Decimal& a, const Decimal& b) {
  Magnitude x = a.magnitude();
  Magnitude y = b.magnitude();
  uint32_t scale = a.scale() + b.scale();
  // Dividing the limit by x tests the product before it is computed, so x * y cannot wrap; x == 0
  // is excluded because it would be the divisor.
  if (x != 0 && y > Decimal::kMaxMagnitude / x) return std::nullopt;
  Magnitude m = x * y;
  trim_scale(m, scale, Decimal::kMaxScale);
  if (scale > Decimal::kMaxScale) return std::nullopt;
  return Decimal::from_parts(a.is_negative() != b.is_negative(), m, scale);
}

// Exact division: refuses a quotient that does not end within the largest scale.
std::optional<Decimal> divide(const Decimal& a, const Decimal& b) {
  if (b.is_zero()) return std::nullopt;
  // a/b = (ma / 10^sa) / (mb / 10^sb) = (ma * 10^sb) / (mb * 10^sa)
  Magnitude num = a.magnitude();
  Magnitude den = b.magnitude();
  uint32_t sa = a.scale();
  uint32_t sb = b.scale();
  // Bring both to the same scale by scaling the smaller one, within 128 bits.
  while (sb > sa) {
    if (num > (~Magnitude{0}) / 10) return std::nullopt;
    num *= 10;
    ++sa;
  }
  while (sa > sb) {
    if (den > (~Magnitude{0}) / 10) return std::nullopt;
    den *= 10;
    ++sb;
  }
  Magnitude q = num / den;
  Magnitude r = num % den;
  uint32_t scale = 0;
  // Long division, one decimal place per pass. For 1/8 the remainders 1, 2, 4, 0 build q = 1, 12,
  // 125 at scale 3, which is 0.125. For 1/3 the remainder stays 1, so the scale limit is what ends
  // the loop.
  while (r != 0) {
    if (scale == Decimal::kMaxScale || q > (~Magnitude{0}) / 10 || r > (~Magnitude{0}) / 10)
      return std::nullopt;
    r *= 10;
    q = q * 10 + r / den;
    r %= den;
    ++scale;
  }
  if (q > Decimal::kMaxMagnitude) return std::nullopt;
  return Decimal::from_parts(a.is_negative() != b.is_negative(), q, scale);
}

class Evaluator {
 public:
  explicit Evaluator(std::string_view t) : t_(t) {}

  Result<Decimal, std::string> run() {
    auto v = expression();
    if (!v) return v;
    skip();
    // Text left after a complete expression is an error: "2 3" stops at the 3.
    if (i_ != t_.size()) return make_unexpected("invalid number '" + std::string(t_) + "'");
    return v;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;

  void skip() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
  }

  Result<Decimal, std::string> overflow() const {
    return make_unexpected("amount expression overflows '" + std::string(t_) + "'");
  }

  Result<Decimal, std::string> factor() {
    skip();
    if (i_ >= t_.size()) return make_unexpected("invalid number '" + std::string(t_) + "'");
    char c = t_[i_];
    if (c == '-' || c == '+') {
      ++i_;
      // Recursing into factor binds a sign tighter than * and /, and accepts "2*-3".
      auto v = factor();
      if (!v) return v;
      return c == '-' ? v->negated() : *v;
    }
    if (c == '(') {
      ++i_;
      auto v = expression();
      if (!v) return v;
      skip();
      if (i_ >= t_.size() || t_[i_] != ')')
        return make_unexpected("invalid number '" + std::string(t_) + "'");
      ++i_;
      return v;
    }
    std::size_t s = i_;
    // Only collects characters; "1.2.3" is taken whole and left for Decimal::parse to judge.
    while (i_ < t_.size() && ((t_[i_] >= '0' && t_[i_] <= '9') || t_[i_] == ',' || t_[i_] == '.'))
      ++i_;
    return parse_literal(t_.substr(s, i_ - s));
  }

  Result<Decimal, std::string> term() {
    auto v = factor();
    if (!v) return v;
    while (true) {
      skip();
      if (i_ >= t_.size() || (t_[i_] != '*' && t_[i_] != '/')) return v;
      char op = t_[i_++];
      auto w = factor();
      if (!w) return w;
      // Tested before divide, whose empty result would otherwise be reported as an inexact
      // division.
      if (op == '/' && w->is_zero())
        return make_unexpected("division by zero in '" + std::string(t_) + "'");
      auto r = op == '*' ? multiply(*v, *w) : divide(*v, *w);
      if (!r) {
        if (op == '/') return make_unexpected("division is not exact in '" + std::string(t_) + "'");
        return overflow();
      }
      // Folds from the left, so 8/4/2 is 1. Each intermediate must be exact: 1/3*3 fails, while
      // 1*3/3 gives 1.
      v = *r;
    }
  }

  Result<Decimal, std::string> expression() {
    auto v = term();
    if (!v) return v;
    while (true) {
      skip();
      if (i_ >= t_.size() || (t_[i_] != '+' && t_[i_] != '-')) return v;
      char op = t_[i_++];
      auto w = term();
      if (!w) return w;
      auto r = op == '+' ? v->checked_add(*w) : v->checked_sub(*w);
      if (!r) return overflow();
      // Also folds left: 10-4-3 is 3.
      v = *r;
    }
  }
};

}  // namespace

Result<Decimal, std::string> evaluate_number(std::string_view text, bool is_literal) {
  if (is_literal) return parse_literal(text);
  return Evaluator(text).run();
}

}  // namespace ledger_core::engine::journal
