/*
 * Reads JSON text into a flat TextDocument in one pass, and checks UTF-8 and nesting depth. Parser
 * keeps finished values on a stack until their container closes, then moves them as one block into
 * the node array; decoded strings all go into one shared buffer and are referred to by offset. The
 * first error ends the parse and travels up through the returned results. parse() goes through the
 * same document and converts it into an nlohmann value.
 */
#include "ledger_core/json/reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ledger_core/unicode.h"

namespace ledger_core::json {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over the text; recursion is bounded by the depth limit. Error positions
// follow one rule: "after" errors point at the last character read, "peek" errors at the
// character the reader was looking at.
class Parser {
 public:
  // `s_` refers to the document's own copy of the text, which must not change while the parser
  // runs.
  explicit Parser(TextDocument& doc) : doc_(doc), s_(doc.text) {}

  Result<void, Error> run() {
    auto st = value();
    if (!st) return st;
    // The root has no container to move it, so it is added last: [1,2] gives nodes 1 and 2 at 0
    // and 1 and the root at 2.
    doc_.nodes.push_back(stack_.back());
    doc_.root = doc_.nodes.size() - 1;
    skip_blanks();
    if (i_ < s_.size()) return peek_error("trailing characters");
    return {};
  }

 private:
  using Status = Result<void, Error>;

  tl::unexpected<Error> after_error(std::string message) const {
    // For errors found after a character was consumed: `i_` is already past it, so the column
    // falls on it.
    return make_unexpected(doc_.error_at(std::move(message), i_));
  }
  tl::unexpected<Error> peek_error(std::string message) const {
    // The character looked at is not consumed yet, hence the one more. In [1 2] the reader stops
    // at offset 3 and reports column 4, the "2". At the end of the text the position stays on the
    // last character.
    return make_unexpected(doc_.error_at(std::move(message), std::min(s_.size(), i_ + 1)));
  }

  void skip_blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }

  // Parses one value and pushes its node onto the stack.
  Status value() {
    skip_blanks();
    if (i_ >= s_.size()) return peek_error("EOF while parsing a value");
    TextNode out;
    out.begin = static_cast<std::uint32_t>(i_);
    char c = s_[i_];
    Status st;
    switch (c) {
      case 'n':
        out.kind = Kind::Null;
        ++i_;
        st = ident("ull");
        break;
      case 't':
        out.kind = Kind::Bool;
        out.boolean = true;
        ++i_;
        st = ident("rue");
        break;
      case 'f':
        out.kind = Kind::Bool;
        out.boolean = false;
        ++i_;
        st = ident("alse");
        break;
      case '"':
        out.kind = Kind::String;
        ++i_;
        // An offset and not a pointer, as the buffer may move when it grows.
        out.text_at = static_cast<std::uint32_t>(doc_.strings.size());
        st = string(doc_.strings);
        out.text_size = static_cast<std::uint32_t>(doc_.strings.size() - out.text_at);
        break;
      case '[':
      case '{':
        // Counted down before the test, so the container that brings it to 0 is refused: a limit
        // of 3 would accept two levels.
        if (--remaining_depth_ == 0) {
          auto deep = peek_error("recursion limit exceeded");
          // Lets a caller tell too deep a text from a malformed one.
          deep.value().kind = Error::Kind::TooDeep;
          return deep;
        }
        ++i_;
        st = c == '[' ? array(out) : object(out);
        // Given back on leaving, so containers side by side do not add up, only nested ones.
        ++remaining_depth_;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          st = number(out);
        } else {
          return peek_error("expected value");
        }
    }
    if (!st) return st;
    out.end = static_cast<std::uint32_t>(i_);
    // Pushed only once complete and after its own children have left the stack. What lies above a
    // container's base is therefore exactly its direct children.
    stack_.push_back(out);
    return {};
  }

  // Moves the children parsed since `base` into one block of the document.
  void close(TextNode& container, std::size_t base) {
    // Inner containers closed earlier, so their children are already stored. For [[1],2], the 1
    // goes to index 0, then the inner array and the 2 to indexes 1 and 2, and the root follows at
    // 3.
    container.first = static_cast<std::uint32_t>(doc_.nodes.size());
    container.count = static_cast<std::uint32_t>(stack_.size() - base);
    doc_.nodes.insert(doc_.nodes.end(), stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end());
    stack_.resize(base);
  }

  // The caller has consumed the first letter. What follows the word is not looked at: in "nullx"
  // the "x" is reported by whoever reads on.
  Status ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return after_error("EOF while parsing a value");
      char got = s_[i_++];
      if (got != expected) return after_error("expected ident");
    }
    return {};
  }

  Status array(TextNode& out) {
    out.kind = Kind::Array;
    std::size_t base = stack_.size();
    bool first = true;
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size()) return peek_error("EOF while parsing a list");
      char c = s_[i_];
      // Checked before the comma, so an empty array closes at once with a count of 0.
      if (c == ']') {
        ++i_;
        close(out, base);
        return {};
      }
      if (!first) {
        if (c != ',') return peek_error("expected `,` or `]`");
        ++i_;
        skip_blanks();
        // Only the bracket is handled here; the end of the text after a comma is left to value(),
        // which reports it.
        if (i_ < s_.size() && s_[i_] == ']') return peek_error("trailing comma");
      }
      first = false;
      auto st = value();
      if (!st) return st;
    }
  }

  Status object(TextNode& out) {
    out.kind = Kind::Object;
    std::size_t base = stack_.size();
    bool first = true;
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size()) return peek_error("EOF while parsing an object");
      char c = s_[i_];
      if (c == '}') {
        ++i_;
        close(out, base);
        return {};
      }
      if (!first) {
        if (c != ',') return peek_error("expected `,` or `}`");
        ++i_;
        skip_blanks();
        // Must come before the next line, which reads the character.
        if (i_ >= s_.size()) return peek_error("EOF while parsing a value");
        c = s_[i_];
        if (c == '}') return peek_error("trailing comma");
      }
      first = false;
      if (c != '"') return peek_error("key must be a string");
      ++i_;
      // Taken before the key is decoded, as its text is appended at this offset.
      std::size_t key_at = doc_.strings.size();
      auto st = string(doc_.strings);
      if (!st) return st;
      std::size_t key_size = doc_.strings.size() - key_at;
      skip_blanks();
      // Taken after the blanks, so it is the offset of the colon; errors about the key are placed
      // by it.
      std::size_t key_end = i_;
      if (i_ >= s_.size()) return peek_error("EOF while parsing an object");
      if (s_[i_] != ':') return peek_error("expected `:`");
      ++i_;
      st = value();
      if (!st) return st;
      // value() has just pushed the member's node and knows nothing of its key, so the key is
      // added here. Repeated keys are not refused: each gets a node of its own.
      TextNode& member = stack_.back();
      member.key_at = static_cast<std::uint32_t>(key_at);
      member.key_size = static_cast<std::uint32_t>(key_size);
      member.key_end = static_cast<std::uint32_t>(key_end);
    }
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Status hex4(unsigned& out) {
    // `i_` never exceeds the size, so the subtraction cannot wrap. Moving to the end places the
    // error on the last character of the text.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return after_error("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[i_++]);
      if (h < 0) return after_error("invalid escape");
      // The first digit read ends up highest: "00e9" gives 0xE9.
      out = out * 16 + static_cast<unsigned>(h);
    }
    return {};
  }

  // Entered with `i_` just past the backslash. Every successful path leaves it past the whole
  // escape, where string() starts its next run.
  Status escape(std::string& out) {
    if (i_ >= s_.size()) return after_error("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': break;
      default: return after_error("invalid escape");
    }
    unsigned cp = 0;
    auto st = hex4(cp);
    if (!st) return st;
    // The second half of a pair with no first half before it stands for no character.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return after_error("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A leading surrogate must be followed by "\u"; the character that breaks the pair is read
      // before the failure is reported, and the end of the text is an unfinished string.
      for (char expected : {'\\', 'u'}) {
        if (i_ >= s_.size()) return after_error("EOF while parsing a string");
        if (s_[i_++] != expected) return after_error("unexpected end of hex escape");
      }
      unsigned low = 0;
      st = hex4(low);
      if (!st) return st;
      if (low < 0xDC00 || low > 0xDFFF) return after_error("lone leading surrogate in hex escape");
      // Each half carries 10 bits. D83D and DE00 give 0x3D << 10 = 0xF400 and 0x200, which with
      // 0x10000 make U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    unicode::append_utf8(out, static_cast<char32_t>(cp));
    return {};
  }

  // Appends the string's text to `out`.
  Status string(std::string& out) {
    // `out` already holds the strings read before; only the part from here on is checked at the
    // end.
    std::size_t start = out.size();
    // Start of the characters not copied yet. Plain ones are only passed over and are copied in
    // one go at the next escape or at the closing quote.
    std::size_t run = i_;
    for (;;) {
      if (i_ >= s_.size()) return after_error("EOF while parsing a string");
      // Unsigned, or the bytes of non-ASCII characters could be negative and be refused as control
      // characters.
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_, run, i_ - run);
        ++i_;
        break;
      }
      if (c == '\\') {
        out.append(s_, run, i_ - run);
        ++i_;
        auto st = escape(out);
        if (!st) return st;
        run = i_;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return after_error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++i_;
    }
    // Checks the decoded text. Escapes append whole characters, so a failure comes from bytes that
    // stood in the text as they are. The error is placed at the closing quote.
    if (utf8_error(std::string_view(out).substr(start))) return after_error("invalid unicode code point");
    return {};
  }

  // Integers are gathered exactly in 64 bits. A fraction, an exponent or an overflow turns the
  // number into a float, which is then read again from its characters.
  Status number(TextNode& out) {
    std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return after_error("EOF while parsing a value");
    char c = s_[i_++];
    bool overflow = false;
    std::uint64_t significand = 0;
    if (c == '0') {
      // A leading zero must stand alone: 01 is refused, while 0, 0.5 and 0e1 go on.
      if (i_ < s_.size() && is_digit(s_[i_])) return peek_error("invalid number");
    } else if (is_digit(c)) {
      significand = static_cast<std::uint64_t>(c - '0');
      while (i_ < s_.size() && is_digit(s_[i_])) {
        auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests before multiplying, as the product itself could wrap. At 1844674407370955161 a
        // further digit 5 still fits and gives the 64-bit maximum; a 6 lowers the bound to ...160
        // and overflows.
        if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + d;
        // Digits are consumed after an overflow too, so that the token below holds the whole
        // number.
        ++i_;
      }
    } else {
      return after_error("invalid number");
    }
    bool is_float = overflow;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return peek_error("EOF while parsing a value");
      if (!is_digit(s_[i_])) return peek_error("invalid number");
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return after_error("EOF while parsing a value");
      // Consumes the first exponent digit while testing it; at least one is required.
      if (!is_digit(s_[i_++])) return after_error("invalid number");
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (!is_float) {
      if (!negative) {
        out.kind = Kind::Unsigned;
        out.unsigned_value = significand;
        return {};
      }
      // The negative range reaches 2^63, one further than the positive one. Zero is left out
      // because an integer cannot hold the sign of "-0".
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        out.kind = Kind::Signed;
        // 2^63 does not fit a signed 64-bit integer, so it cannot be converted and then negated
        // like the rest.
        out.signed_value = significand == (std::uint64_t{1} << 63)
                               ? INT64_MIN
                               : -static_cast<std::int64_t>(significand);
        return {};
      }
      // "-0" and integers below the signed range are held as floats.
    }
    // The copy ends in a null, which strtod needs. The characters already follow the number
    // grammar, so no check of where it stopped is made.
    std::string token(s_, start, i_ - start);
    double v = std::strtod(token.c_str(), nullptr);
    // 1e999 ends here. A number too small for a double, such as 1e-999, is not an error.
    if (std::isinf(v)) return after_error("number out of range");
    out.kind = Kind::Float;
    out.float_value = v;
    return {};
  }

  TextDocument& doc_;
  const std::string& s_;
  std::size_t i_ = 0;
  std::size_t remaining_depth_ = kDepthLimit;
  // Parsed values whose container is still open.
  std::vector<TextNode> stack_;
};

}  // namespace

// The document gets its own copy of the text, so the caller's buffer may go once this returns.
Result<TextDocument, Error> parse_document(std::string_view text) {
  TextDocument doc;
  // Offsets are held in 32 bits; escapes only shrink texts, so the string buffer fits as well.
  if (text.size() >= UINT32_MAX) return make_unexpected(Error{"JSON text too large"});
  // Reserving and growing the buffers can throw when memory runs out; the caller gets that as an
  // error result like any other.
  try {
    doc.text.assign(text);
    // A node per 16 bytes covers typical records; the vector grows beyond that when needed.
    doc.nodes.reserve(text.size() / 16 + 1);
    doc.strings.reserve(text.size() / 2 + 1);
    Parser parser(doc);
    auto st = parser.run();
    if (!st) return make_unexpected(std::move(st.error()));
  } catch (const std::exception& e) {
    return make_unexpected(Error{std::string("JSON text could not be read: ") + e.what()});
  }
  return doc;
}

Result<nlohmann::json, Error> parse(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return make_unexpected(std::move(doc.error()));
  try {
    // The value is a full copy, so it stays good after the document is gone. Repeated keys are
    // merged here, the last one winning.
    return Node(*doc, doc->root_node()).to_value();
  } catch (const std::exception& e) {
    return make_unexpected(Error{std::string("JSON text could not be read: ") + e.what()});
  }
}

// A scalar counts 0, an empty array 1 and {"a":[1]} 2. The work list lives on the heap, so a
// deeply nested value cannot exhaust the call stack here.
std::size_t nesting_depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    // A copy, as the entry is removed at once and the list may move as children are added.
    auto [v, above] = pending.back();
    pending.pop_back();
    if (!v->is_array() && !v->is_object()) continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& child : *v) pending.emplace_back(&child, above + 1);
  }
  return deepest;
}

// Gives nothing for valid text, otherwise a description of the first fault. "Incomplete" means
// that the bytes end inside a sequence that was good so far. "Invalid" gives the length of the
// part that was good: E2 82 41 is reported as 2 bytes from index 0.
std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  auto invalid = [](std::size_t len, std::size_t at) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
  };
  auto incomplete = [](std::size_t at) { return "incomplete utf-8 byte sequence from index " + std::to_string(at); };
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    // 0xC0 and 0xC1 are left out: they could only begin an overlong form of an ASCII character.
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n) return incomplete(start);
      if (!cont(s[i + 1])) return invalid(1, start);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return incomplete(start);
      unsigned char b1 = s[i + 1];
      // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
      // would encode a surrogate.
      bool ok = b == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF) : b == 0xED ? (b1 >= 0x80 && b1 <= 0x9F) : cont(b1);
      if (!ok) return invalid(1, start);
      if (i + 2 >= n) return incomplete(start);
      if (!cont(s[i + 2])) return invalid(2, start);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return incomplete(start);
      unsigned char b1 = s[i + 1];
      // After 0xF0 a second byte below 0x90 would be an overlong form; after 0xF4 one above 0x8F
      // would pass U+10FFFF, the last code point.
      bool ok = b == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF) : b == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F) : cont(b1);
      if (!ok) return invalid(1, start);
      if (i + 2 >= n) return incomplete(start);
      if (!cont(s[i + 2])) return invalid(2, start);
      if (i + 3 >= n) return incomplete(start);
      if (!cont(s[i + 3])) return invalid(3, start);
      i += 4;
    } else {
      // A continuation byte without a lead byte, 0xC0, 0xC1, or 0xF5 and above: none of them can
      // begin a character.
      return invalid(1, start);
    }
  }
  return std::nullopt;
}

}  // namespace ledger_core::json
