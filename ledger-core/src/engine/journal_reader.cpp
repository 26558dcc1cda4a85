#include "ledger_core/engine/journal_reader.h"

#include <algorithm>
#include <cstring>

#include "ledger_core/pages.h"

namespace ledger_core::engine::journal {
namespace {

constexpr int kMaxExpressionDepth = 64;
constexpr std::size_t kSnippetLength = 24;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool is_inline_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Characters that may appear inside an account, a currency or a bare word.
bool is_word_char(char c) {
  return is_alnum(c) || c == ':' || c == '-' || c == '_' || c == '.' || c == '\'' ||
         is_non_ascii(c);
}

bool is_currency_char(char c) {
  return is_upper(c) || is_digit(c) || c == '\'' || c == '.' || c == '_' || c == '-';
}

bool is_currency(std::string_view w) {
  if (w.empty() || !is_upper(w.front())) return false;
  for (char c : w)
    if (!is_currency_char(c)) return false;
  char last = w.back();
  return is_upper(last) || is_digit(last);
}

bool is_account(std::string_view w) {
  // Components joined by ":"; the first starts with a capital (or a non-ASCII letter), the others
  // with a capital, a digit or a non-ASCII letter; inside, letters, digits and "-".
  std::size_t i = 0;
  int components = 0;
  while (true) {
    if (i >= w.size()) return false;
    char first = w[i];
    bool ok_first = components == 0 ? (is_upper(first) || is_non_ascii(first))
                                    : (is_upper(first) || is_digit(first) || is_non_ascii(first));
    if (!ok_first) return false;
    ++i;
    while (i < w.size() && w[i] != ':') {
      char c = w[i];
      if (!(is_alnum(c) || c == '-' || is_non_ascii(c))) return false;
      ++i;
    }
    ++components;
    if (i >= w.size()) break;
    ++i;  // the ":"
  }
  return components >= 2;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && is_leap(y)) return 29;
  return kDays[m - 1];
}

class Scanner {
 public:
  Scanner(std::string_view text, JournalFile& out)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), out_(out) {}
  Scanner(std::string_view text, JournalFile& out, const ReadStart& start) : Scanner(text, out) {
    // Editors on some systems start a UTF-8 file with a byte order mark; it is not journal text.
    if (start.file_start && text.substr(0, 3) == "\xEF\xBB\xBF") p_ += 3;
    line_ = start.line;
    pushed_meta_ = start.pushed_meta;
  }

  void run() {
    while (p_ < end_ && !failed_) step();
    note_end();
  }

  // As `run`, handing the entries on whenever `batch` of them are read, and once more at the end.
  // Entries with many postings are handed on sooner, once their postings come near the room the
  // list has (or four a batch's entry): grown, the list would take fresh memory, a page fault for
  // each 4 KiB, and be given back as too large at the end of the reading.
  void run(std::size_t batch, const EntryBatches& take) {
    constexpr std::size_t kLongTransaction = 32;  // postings that one more entry may well add
    const std::size_t posting_room = std::max(out_.postings.capacity(), batch * 4);
    while (p_ < end_ && !failed_) {
      if (out_.entries.size() >= batch ||
          (!out_.entries.empty() && out_.postings.size() + kLongTransaction > posting_room)) {
        note_end();
        if (!take(out_)) return;
        // Unescaped strings stay: metadata pushed for later entries may refer to them.
        out_.entries.clear();
        out_.postings.clear();
        out_.currencies.clear();
        out_.metadata.clear();
      }
      step();
    }
    note_end();
    take(out_);
  }

 private:
  void note_end() {
    out_.meta_pushed = !pushed_meta_.empty();
    out_.pushed_meta = pushed_meta_;
    out_.next_line = line_;
    out_.read_bytes = static_cast<std::size_t>(p_ - begin_);
  }

  // Reads one line at the top level, with the indented lines of the entry it starts.
  void step() {
    {
      char c = *p_;
      if (c == '\n') {
        ++line_;
        ++p_;
      } else if (is_inline_space(c)) {
        skip_inline_space();
        if (at_line_end()) {
          finish_line();
        } else {
          fail("unexpected indented line outside a directive");
        }
      } else if (c == ';' || c == '*' || c == '#' || c == ':' || c == '!' || c == '&' || c == '?' ||
                 c == '%') {
        // Comments and outline headings at the start of a line.
        skip_to_line_end();
      } else if (is_digit(c)) {
        dated_directive();
      } else if (is_lower(c)) {
        undated_directive();
      } else {
        fail_unexpected("unexpected text at the start of a line");
      }
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  JournalFile& out_;
  std::uint32_t line_ = 1;
  bool failed_ = false;
  std::vector<MetaEntry> pushed_meta_;
  // Postings of the current transaction whose number was written without a currency.
  struct BareNumber {
    std::uint32_t posting = 0;
    std::uint32_t line = 0;
  };
  std::vector<BareNumber> bare_numbers_;

  // ---- errors ----

  void fail(std::string message) { fail_at(line_, std::move(message)); }

  void fail_at(std::uint32_t line, std::string message) {
    if (failed_) return;
    failed_ = true;
    out_.error = ParseError{line, "syntax error: " + std::move(message)};
  }

  std::string snippet() const {
    const char* q = p_;
    while (q < end_ && *q != '\n' && static_cast<std::size_t>(q - p_) < kSnippetLength) ++q;
    // Do not cut a UTF-8 sequence in half.
    while (q > p_ && q < end_ && (static_cast<unsigned char>(*q) & 0xC0) == 0x80) --q;
    std::string s(p_, q);
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
  }

  void fail_unexpected(std::string what) {
    if (p_ >= end_ || *p_ == '\n') {
      fail(what + " (end of line)");
    } else {
      fail(what + " near \"" + snippet() + "\"");
    }
  }

  // ---- low-level scanning ----

  void skip_inline_space() {
    while (p_ < end_ && is_inline_space(*p_)) ++p_;
  }

  bool at_line_end() const { return p_ >= end_ || *p_ == '\n' || *p_ == ';'; }

  void skip_to_line_end() {
    while (p_ < end_ && *p_ != '\n') ++p_;
  }

  // Consumes a comment and the line feed at the end of the current line.
  void finish_line() {
    skip_to_line_end();
    if (p_ < end_) {
      ++p_;
      ++line_;
    }
  }

  // Expects only white space or a comment up to the end of the line, then consumes it.
  bool expect_line_end() {
    skip_inline_space();
    if (!at_line_end()) {
      fail_unexpected("unexpected text");
      return false;
    }
    finish_line();
    return true;
  }

  // Requires at least one blank before the next token.
  bool require_space() {
    if (p_ < end_ && is_inline_space(*p_)) {
      skip_inline_space();
      return true;
    }
    if (at_line_end()) return true;
    fail_unexpected("expected a blank");
    return false;
  }

  std::string_view word() {
    const char* s = p_;
    while (p_ < end_ && is_word_char(*p_)) ++p_;
    return {s, static_cast<std::size_t>(p_ - s)};
  }

  std::string_view lower_word() {
    const char* s = p_;
    while (p_ < end_ && (is_alpha(*p_) || is_digit(*p_) || *p_ == '_' || *p_ == '-')) ++p_;
    return {s, static_cast<std::size_t>(p_ - s)};
  }

  bool account(std::string_view& out) {
    const char* s = p_;
    std::string_view w = word();
    if (!is_account(w)) {
      p_ = s;
      fail_unexpected("expected an account");
      return false;
    }
    out = w;
    return true;
  }

  bool currency(std::string_view& out) {
    const char* s = p_;
    std::string_view w = word();
    if (!is_currency(w)) {
      p_ = s;
      fail_unexpected("expected a currency");
      return false;
    }
    out = w;
    return true;
  }

  // A double-quoted string; it may span lines. Backslash escapes a quote or a backslash.
  bool string(std::string_view& out) {
    if (p_ >= end_ || *p_ != '"') {
      fail_unexpected("expected a string");
      return false;
    }
    std::uint32_t start_line = line_;
    ++p_;
    const char* s = p_;
    bool escaped = false;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' && p_ + 1 < end_) {
        escaped = true;
        ++p_;
      }
      if (*p_ == '\n') ++line_;
      ++p_;
    }
    if (p_ >= end_) {
      fail_at(start_line, "unterminated string");
      return false;
    }
    std::string_view raw(s, static_cast<std::size_t>(p_ - s));
    ++p_;
    if (!escaped) {
      out = raw;
      return true;
    }
    std::string& u = out_.owned.emplace_back();
    u.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '\\' && i + 1 < raw.size()) {
        char n = raw[++i];
        switch (n) {
          case '"':
          case '\\':
            u += n;
            break;
          case 'n':
            u += '\n';
            break;
          case 't':
            u += '\t';
            break;
          default:
            u += '\\';
            u += n;
        }
      } else {
        u += c;
      }
    }
    out = u;
    return true;
  }

  // A tag (#...) or link (^...): the marker and a run of characters up to a blank.
  bool tag_or_link() {
    const char* s = p_;
    ++p_;
    while (p_ < end_ && !is_inline_space(*p_) && *p_ != '\n' && *p_ != ';' && *p_ != '"' &&
           *p_ != '#' && *p_ != '^')
      ++p_;
    if (p_ - s < 2) {
      p_ = s;
      fail_unexpected("empty tag or link");
      return false;
    }
    return true;
  }

  // ---- numbers ----

  bool literal() {
    const char* s = p_;
    if (p_ < end_ && is_digit(*p_)) {
      while (p_ < end_ && (is_digit(*p_) || *p_ == ',')) ++p_;
      if (p_ < end_ && *p_ == '.') {
        ++p_;
        while (p_ < end_ && is_digit(*p_)) ++p_;
      }
    } else if (p_ + 1 < end_ && *p_ == '.' && is_digit(p_[1])) {
      ++p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ == s) {
      fail_unexpected("expected a number");
      return false;
    }
    if (p_[-1] == ',') {
      fail_unexpected("misplaced thousands separator");
      return false;
    }
    return true;
  }

  bool factor(int depth, int& literals) {
    if (depth > kMaxExpressionDepth) {
      fail("expression nested too deeply");
      return false;
    }
    skip_inline_space();
    if (p_ < end_ && (*p_ == '-' || *p_ == '+')) {
      ++p_;
      return factor(depth + 1, literals);
    }
    if (p_ < end_ && *p_ == '(') {
      ++p_;
      literals += 2;  // a parenthesised value is never a plain literal
      if (!expression(depth + 1, literals)) return false;
      skip_inline_space();
      if (p_ >= end_ || *p_ != ')') {
        fail_unexpected("expected \")\"");
        return false;
      }
      ++p_;
      return true;
    }
    ++literals;
    return literal();
  }

  bool term(int depth, int& literals) {
    if (!factor(depth, literals)) return false;
    while (true) {
      const char* save = p_;
      skip_inline_space();
      if (p_ < end_ && (*p_ == '*' || *p_ == '/')) {
        ++p_;
        if (!factor(depth, literals)) return false;
      } else {
        p_ = save;
        return true;
      }
    }
  }

  bool expression(int depth, int& literals) {
    if (!term(depth, literals)) return false;
    while (true) {
      const char* save = p_;
      skip_inline_space();
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
        ++p_;
        if (!term(depth, literals)) return false;
      } else {
        p_ = save;
        return true;
      }
    }
  }

  static bool starts_number(const char* p, const char* end) {
    if (p >= end) return false;
    char c = *p;
    return is_digit(c) || c == '-' || c == '+' || c == '(' ||
           (c == '.' && p + 1 < end && is_digit(p[1]));
  }

  bool number(NumberText& out) {
    const char* s = p_;
    int literals = 0;
    if (!expression(0, literals)) return false;
    out.text = std::string_view(s, static_cast<std::size_t>(p_ - s));
    out.is_literal = literals == 1 &&
                     out.text.find_first_of("*/()+ \t") == std::string_view::npos &&
                     out.text.find('-', 1) == std::string_view::npos;
    return true;
  }

  // A number followed by a currency.
  bool amount(AmountText& out) {
    if (!number(out.number)) return false;
    skip_inline_space();
    return currency(out.currency);
  }

  // ---- dates ----

  bool date(DateParts& out) {
    const char* s = p_;
    while (p_ < end_ && (is_digit(*p_) || *p_ == '-' || *p_ == '/')) ++p_;
    std::string_view text(s, static_cast<std::size_t>(p_ - s));
    auto d = parse_date_text(text);
    if (!d) {
      p_ = s;
      fail_unexpected("invalid date");
      return false;
    }
    out = *d;
    return true;
  }

  // ---- directives ----

  void undated_directive() {
    std::uint32_t start_line = line_;
    const char* s = p_;
    std::string_view kw = lower_word();
    if (kw == "option") {
      Entry e;
      e.kind = EntryKind::Option;
      e.line = start_line;
      if (!require_space() || !string(e.text)) return;
      skip_inline_space();
      if (!string(e.text2)) return;
      if (!expect_line_end()) return;
      out_.entries.push_back(e);
    } else if (kw == "include" || kw == "plugin") {
      Entry e;
      e.kind = kw == "include" ? EntryKind::Include : EntryKind::Plugin;
      e.line = start_line;
      if (!require_space() || !string(e.text)) return;
      skip_inline_space();
      if (e.kind == EntryKind::Plugin && p_ < end_ && *p_ == '"') {
        if (!string(e.text2)) return;
      }
      if (!expect_line_end()) return;
      out_.entries.push_back(e);
    } else if (kw == "pushtag" || kw == "poptag") {
      if (!require_space()) return;
      if (p_ >= end_ || *p_ != '#') {
        fail_unexpected("expected a tag");
        return;
      }
      if (!tag_or_link()) return;
      expect_line_end();
    } else if (kw == "pushmeta") {
      if (!require_space()) return;
      MetaEntry m;
      if (!meta_key(m.key)) return;
      if (!meta_value(m)) return;
      pushed_meta_.push_back(m);
      expect_line_end();
    } else if (kw == "popmeta") {
      if (!require_space()) return;
      std::string_view key;
      if (!meta_key(key)) return;
      for (auto it = pushed_meta_.rbegin(); it != pushed_meta_.rend(); ++it) {
        if (it->key == key) {
          pushed_meta_.erase(std::next(it).base());
          break;
        }
      }
      expect_line_end();
    } else {
      p_ = s;
      fail_unexpected("unknown directive");
    }
  }

  // Reads "key:" (the key starts with a small letter) and the blank after it.
  bool meta_key(std::string_view& key) {
    const char* s = p_;
    if (p_ >= end_ || !is_lower(*p_)) {
      fail_unexpected("expected a metadata key");
      return false;
    }
    std::string_view w = lower_word();
    if (p_ >= end_ || *p_ != ':') {
      p_ = s;
      fail_unexpected("expected a metadata key");
      return false;
    }
    ++p_;
    key = w;
    return true;
  }

  // A metadata value up to the end of the line (which is not consumed); may be empty.
  bool meta_value(MetaEntry& m) {
    skip_inline_space();
    if (at_line_end()) {
      m.value = {};
      m.kind = MetaKind::Other;
      return true;
    }
    const char* s = p_;
    char c = *p_;
    if (c == '"') {
      m.kind = MetaKind::String;
      return string(m.value);
    }
    if (c == '#' || c == '^') {
      if (!tag_or_link()) return false;
      m.kind = MetaKind::Other;
      m.value = std::string_view(s, static_cast<std::size_t>(p_ - s));
      return true;
    }
    if (is_digit(c)) {
      // A date, or a number (possibly followed by a currency).
      const char* q = p_;
      while (q < end_ && is_digit(*q)) ++q;
      if (q - p_ == 4 && q < end_ && (*q == '-' || *q == '/')) {
        DateParts d;
        if (!date(d)) return false;
        m.kind = MetaKind::Other;
        m.value = std::string_view(s, static_cast<std::size_t>(p_ - s));
        return true;
      }
    }
    if (starts_number(p_, end_)) {
      NumberText n;
      if (!number(n)) return false;
      const char* after = p_;
      skip_inline_space();
      if (p_ < end_ && is_upper(*p_)) {
        std::string_view cur;
        if (!currency(cur)) return false;
        m.kind = MetaKind::Other;
        m.value = std::string_view(s, static_cast<std::size_t>(p_ - s));
        return true;
      }
      p_ = after;
      m.kind = MetaKind::Number;
      m.value = n.text;
      return true;
    }
    if (is_upper(c) || is_non_ascii(c)) {
      std::string_view w = word();
      if (is_account(w) || w == "TRUE" || w == "FALSE" || w == "NULL") {
        m.kind = MetaKind::Other;
        m.value = w;
        return true;
      }
      if (is_currency(w)) {
        m.kind = MetaKind::Currency;
        m.value = w;
        return true;
      }
      p_ = s;
    }
    fail_unexpected("invalid metadata value");
    return false;
  }

  // Skips any run of values (strings, amounts, dates, words, tags) up to the end of the line.
  bool values() {
    while (true) {
      skip_inline_space();
      if (at_line_end()) return true;
      char c = *p_;
      if (c == '"') {
        std::string_view ignored;
        if (!string(ignored)) return false;
      } else if (c == '#' || c == '^') {
        if (!tag_or_link()) return false;
      } else if (c == ',') {
        ++p_;
      } else {
        MetaEntry m;
        if (!meta_value(m)) return false;
      }
    }
  }

  void dated_directive() {
    Entry e;
    e.line = line_;
    if (!date(e.date)) return;
    if (!require_space()) return;
    if (at_line_end()) {
      fail_unexpected("expected a directive after the date");
      return;
    }
    char c = *p_;
    bool is_flag = (c == '*' || c == '!' || c == '&' || c == '#' || c == '?' || c == '%') &&
                   (p_ + 1 >= end_ || is_inline_space(p_[1]) || p_[1] == '\n' || p_[1] == '"');
    bool is_letter_flag =
        is_upper(c) && (p_ + 1 >= end_ || is_inline_space(p_[1]) || p_[1] == '\n' || p_[1] == '"');
    if (is_flag || is_letter_flag) {
      ++p_;
      transaction(e);
      return;
    }
    if (c == '\'' && p_ + 1 < end_ && is_upper(p_[1])) {
      p_ += 2;
      transaction(e);
      return;
    }
    if (c == '"') {
      transaction(e);
      return;
    }
    const char* s = p_;
    std::string_view kw = lower_word();
    auto space_then = [&]() { return require_space(); };
    if (kw == "txn") {
      transaction(e);
      return;
    }
    if (kw == "open") {
      e.kind = EntryKind::Open;
      if (!space_then() || !account(e.account)) return;
      e.currencies.first = static_cast<std::uint32_t>(out_.currencies.size());
      skip_inline_space();
      while (p_ < end_ && is_upper(*p_)) {
        std::string_view cur;
        if (!currency(cur)) return;
        out_.currencies.push_back(cur);
        skip_inline_space();
        // Currencies are separated by commas; blanks alone are accepted as well.
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          skip_inline_space();
          if (p_ >= end_ || !is_upper(*p_)) {
            fail_unexpected("expected a currency");
            return;
          }
        }
      }
      e.currencies.count = static_cast<std::uint32_t>(out_.currencies.size()) - e.currencies.first;
      skip_inline_space();
      if (p_ < end_ && *p_ == '"') {
        if (!string(e.text)) return;
      }
    } else if (kw == "close") {
      e.kind = EntryKind::Close;
      if (!space_then() || !account(e.account)) return;
    } else if (kw == "balance") {
      e.kind = EntryKind::Balance;
      if (!space_then() || !account(e.account)) return;
      skip_inline_space();
      AmountText a;
      if (!number(a.number)) return;
      skip_inline_space();
      if (p_ < end_ && *p_ == '~') {
        ++p_;
        skip_inline_space();
        NumberText tol;
        if (!number(tol)) return;
        e.tolerance = tol;
        skip_inline_space();
      }
      if (!currency(a.currency)) return;
      e.amount = a;
    } else if (kw == "pad") {
      e.kind = EntryKind::Pad;
      if (!space_then() || !account(e.account)) return;
      skip_inline_space();
      if (!account(e.other_account)) return;
    } else if (kw == "price") {
      e.kind = EntryKind::Price;
      if (!space_then() || !currency(e.currency)) return;
      skip_inline_space();
      AmountText a;
      if (!amount(a)) return;
      e.amount = a;
    } else if (kw == "commodity") {
      e.kind = EntryKind::Commodity;
      if (!space_then() || !currency(e.currency)) return;
    } else if (kw == "event" || kw == "query") {
      e.kind = kw == "event" ? EntryKind::Event : EntryKind::Query;
      if (!space_then() || !string(e.text)) return;
      skip_inline_space();
      if (!string(e.text2)) return;
    } else if (kw == "note" || kw == "document") {
      e.kind = kw == "note" ? EntryKind::Note : EntryKind::Document;
      if (!space_then() || !account(e.account)) return;
      skip_inline_space();
      if (!string(e.text)) return;
      if (!tags_and_links()) return;
    } else if (kw == "custom") {
      e.kind = EntryKind::Custom;
      if (!space_then() || !string(e.text)) return;
      if (!values()) return;
    } else {
      p_ = s;
      fail_unexpected("unknown directive");
      return;
    }
    if (!expect_line_end()) return;
    body(e, false);
  }

  bool tags_and_links() {
    while (true) {
      skip_inline_space();
      if (p_ < end_ && (*p_ == '#' || *p_ == '^')) {
        if (!tag_or_link()) return false;
      } else {
        return true;
      }
    }
  }

  void transaction(Entry& e) {
    e.kind = EntryKind::Transaction;
    std::string_view strings[2];
    int count = 0;
    while (true) {
      skip_inline_space();
      if (at_line_end()) break;
      char c = *p_;
      if (c == '"') {
        std::string_view s;
        if (!string(s)) return;
        if (count == 2) {
          fail("a transaction takes at most a payee and a narration");
          return;
        }
        strings[count++] = s;
      } else if (c == '#' || c == '^') {
        if (!tag_or_link()) return;
      } else if (c == '|') {
        ++p_;  // an old separator between payee and narration
      } else {
        fail_unexpected("unexpected text in transaction header");
        return;
      }
    }
    if (count == 1) {
      e.narration = strings[0];
    } else if (count == 2) {
      e.payee = strings[0];
      e.narration = strings[1];
    }
    finish_line();
    body(e, true);
  }

  // Continuation lines: indented metadata, postings (transactions only), tag and link lines and
  // comments. Blank lines and comments at the start of a line do not end the directive.
  void body(Entry& e, bool is_transaction) {
    e.postings.first = static_cast<std::uint32_t>(out_.postings.size());
    e.metadata.first = static_cast<std::uint32_t>(out_.metadata.size());
    bool seen_posting = false;
    std::vector<MetaEntry>* sink = nullptr;
    (void)sink;
    while (p_ < end_ && !failed_) {
      char c = *p_;
      if (c == '\n') {
        ++line_;
        ++p_;
        continue;
      }
      if (c == ';') {
        finish_line();
        continue;
      }
      if (!is_inline_space(c)) break;
      const char* line_start = p_;
      std::uint32_t line_no = line_;
      skip_inline_space();
      if (at_line_end()) {
        finish_line();
        continue;
      }
      c = *p_;
      if (is_lower(c)) {
        MetaEntry m;
        if (!meta_key(m.key)) return;
        if (!meta_value(m)) return;
        if (!seen_posting) out_.metadata.push_back(m);  // posting metadata is read and dropped
        if (!expect_line_end()) return;
        continue;
      }
      if (!is_transaction) {
        p_ = line_start;
        line_ = line_no;
        fail_unexpected("unexpected indented line in a directive");
        return;
      }
      if (c == '#' || c == '^') {
        if (!tags_and_links()) return;
        if (!expect_line_end()) return;
        continue;
      }
      if (!posting()) return;
      seen_posting = true;
    }
    e.postings.count = static_cast<std::uint32_t>(out_.postings.size()) - e.postings.first;
    if (!failed_ && !bare_numbers_.empty()) give_bare_numbers_a_currency(e);
    e.metadata.count = static_cast<std::uint32_t>(out_.metadata.size()) - e.metadata.first;
    for (const MetaEntry& m : pushed_meta_) out_.metadata.push_back(m), ++e.metadata.count;
    if (!failed_) out_.entries.push_back(e);
  }

  // A written number is never dropped: when every other amount of the transaction carries one
  // and the same currency, a number written without one takes it; otherwise the posting is a
  // syntax error.
  void give_bare_numbers_a_currency(const Entry& e) {
    std::string_view shared;
    bool single = true;
    for (std::uint32_t i = e.postings.first; i < e.postings.first + e.postings.count; ++i) {
      const auto& amount = out_.postings[i].amount;
      if (!amount || amount->currency.empty()) continue;
      if (shared.empty()) {
        shared = amount->currency;
      } else if (shared != amount->currency) {
        single = false;
      }
    }
    if (shared.empty() || !single) {
      fail_at(bare_numbers_.front().line, "amount without a currency");
    } else {
      for (const BareNumber& bare : bare_numbers_)
        out_.postings[bare.posting].amount->currency = shared;
    }
    bare_numbers_.clear();
  }

  bool posting() {
    Posting post;
    char c = *p_;
    // An optional flag before the account.
    if ((c == '*' || c == '!' || c == '&' || c == '#' || c == '?' || c == '%' || is_upper(c)) &&
        p_ + 1 < end_ && is_inline_space(p_[1])) {
      ++p_;
      skip_inline_space();
    } else if (c == '\'' && p_ + 1 < end_ && is_upper(p_[1])) {
      p_ += 2;
      skip_inline_space();
    }
    if (!account(post.account)) return false;
    skip_inline_space();
    if (starts_number(p_, end_)) {
      AmountText a;
      if (!number(a.number)) return false;
      skip_inline_space();
      if (p_ < end_ && is_upper(*p_)) {
        if (!currency(a.currency)) return false;
      } else {
        // A number without a currency: the transaction supplies the currency once all its
        // postings are read (see `body`).
        bare_numbers_.push_back({static_cast<std::uint32_t>(out_.postings.size()), line_});
      }
      post.amount = a;
    } else if (p_ < end_ && is_upper(*p_)) {
      std::string_view ignored;
      if (!currency(ignored)) return false;  // a currency alone: the number is left to inference
    }
    skip_inline_space();
    if (p_ < end_ && *p_ == '{') {
      post.has_cost_or_price = true;
      if (!cost()) return false;
      skip_inline_space();
    }
    if (p_ < end_ && *p_ == '@') {
      post.has_cost_or_price = true;
      ++p_;
      if (p_ < end_ && *p_ == '@') ++p_;
      skip_inline_space();
      if (starts_number(p_, end_)) {
        NumberText n;
        if (!number(n)) return false;
        skip_inline_space();
      }
      if (p_ < end_ && is_upper(*p_)) {
        std::string_view ignored;
        if (!currency(ignored)) return false;
      }
    }
    if (!expect_line_end()) return false;
    out_.postings.push_back(post);
    return true;
  }

  // A cost in "{...}" or "{{...}}" on one line; its contents are checked loosely.
  bool cost() {
    std::uint32_t start_line = line_;
    ++p_;
    bool doubled = p_ < end_ && *p_ == '{';
    if (doubled) ++p_;
    while (p_ < end_ && *p_ != '\n') {
      if (*p_ == '"') {
        std::string_view ignored;
        if (!string(ignored)) return false;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        if (doubled) {
          if (p_ >= end_ || *p_ != '}') {
            fail_unexpected("expected \"}}\"");
            return false;
          }
          ++p_;
        }
        return true;
      }
      if (*p_ == '{') break;
      ++p_;
    }
    fail_at(start_line, "unterminated cost");
    return false;
  }
};

}  // namespace

bool is_currency_text(std::string_view text) { return is_currency(text); }

std::optional<DateParts> parse_date_text(std::string_view t) {
  if (t.size() < 8 || t.size() > 10) return std::nullopt;
  for (int i = 0; i < 4; ++i)
    if (!is_digit(t[i])) return std::nullopt;
  char sep = t[4];
  if (sep != '-' && sep != '/') return std::nullopt;
  std::size_t i = 5;
  auto two = [&](int& v) {
    v = 0;
    std::size_t s = i;
    while (i < t.size() && is_digit(t[i]) && i - s < 2) v = v * 10 + (t[i++] - '0');
    return i > s;
  };
  int y = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  int m = 0;
  int d = 0;
  if (!two(m) || i >= t.size() || t[i] != sep) return std::nullopt;
  ++i;
  if (!two(d) || i != t.size()) return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return DateParts{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(m),
                   static_cast<std::uint8_t>(d)};
}

namespace {

// Editors on some systems start a UTF-8 file with a byte order mark; it is not journal text.
std::string_view without_bom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

}  // namespace

JournalFile read_journal(std::string_view text) {
  JournalFile out;
  Scanner(without_bom(text), out).run();
  return out;
}

void read_journal(std::string_view text, std::size_t batch, const EntryBatches& take) {
  read_journal(text, batch, take, ReadStart{});
}

namespace {

// The lists a thread reads its texts into, kept from one reading to the next (see below).
struct KeptLists {
  JournalFile file;
  bool in_use = false;
};
KeptLists& kept_lists() {
  thread_local KeptLists kept;
  return kept;
}

// The most entries and postings of a batch whose room a thread keeps for its next readings: a
// batch of long transactions (one transaction is never cut) grows its lists further, and what they
// grew is given back at its end.
constexpr std::size_t kKeptEntries = 1024;
constexpr std::size_t kKeptPostings = 4 * kKeptEntries;

template <class T>
void empty_within(std::vector<T>& list, std::size_t most) {
  if (list.capacity() > most) {
    std::vector<T>().swap(list);
  } else {
    list.clear();
  }
}

}  // namespace

void read_journal(std::string_view text, std::size_t batch, const EntryBatches& take,
                  const ReadStart& start) {
  batch = std::max<std::size_t>(batch, 1);
  // A thread that reads one piece after another reads each into the lists of the one before,
  // emptied: fresh lists took a page fault for every 4 KiB they grew, most of a small file's.
  // A reading started while the thread's lists are in use (from a batch's taker) has its own.
  KeptLists& kept = kept_lists();
  if (kept.in_use) {
    JournalFile out;
    Scanner(text, out, start).run(batch, take);
    return;
  }
  struct Release {
    KeptLists& kept;
    ~Release() {
      JournalFile& f = kept.file;
      empty_within(f.entries, kKeptEntries);
      empty_within(f.postings, kKeptPostings);
      empty_within(f.currencies, kKeptPostings);
      empty_within(f.metadata, kKeptPostings);
      empty_within(f.pushed_meta, kKeptPostings);
      f.owned.clear();
      f.error.reset();
      f.meta_pushed = false;
      f.next_line = 1;
      f.read_bytes = 0;
      kept.in_use = false;
    }
  } release{kept};
  kept.in_use = true;
  JournalFile& out = kept.file;
  // The thread's first reading (or the first after lists given back): room for a batch and a
  // few postings an entry, populated in one call each.
  const std::size_t entries = std::min(batch, kKeptEntries);
  if (out.entries.capacity() == 0) {
    out.entries.reserve(entries);
    populate_pages(out.entries.data(), out.entries.capacity() * sizeof(Entry));
  }
  if (out.postings.capacity() == 0) {
    out.postings.reserve(entries * 4);
    populate_pages(out.postings.data(), out.postings.capacity() * sizeof(Posting));
  }
  Scanner(text, out, start).run(batch, take);
}

namespace detail {
std::size_t kept_list_bytes() {
  const JournalFile& f = kept_lists().file;
  return f.entries.capacity() * sizeof(Entry) + f.postings.capacity() * sizeof(Posting) +
         f.currencies.capacity() * sizeof(std::string_view) +
         (f.metadata.capacity() + f.pushed_meta.capacity()) * sizeof(MetaEntry);
}
}  // namespace detail

}  // namespace ledger_core::engine::journal
