/*
 * Splits, recognises, edits and builds journal lines purely in memory; reading and writing files
 * is left to callers. An edit typically goes from split_lines through a change to the vector and
 * back through join_lines. Recognition rests on tokens separated by Unicode white space, and both
 * that and the validity checks walk the text with decode_at, so they agree on where characters
 * begin. The format functions return text without checking their arguments, so accounts,
 * currencies and tags must be validated beforehand.
 */
#include "ledger_core/write/lines.h"

#include <algorithm>
#include <cstdint>

#include "ledger_core/domain.h"
#include "ledger_core/engine/journal_reader.h"

namespace ledger_core::write {

namespace {

// Lies above the largest code point, 0x10FFFF, so it can't collide with a decoded character. It
// isn't white space either, which makes malformed bytes part of a token.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at text[pos]; a malformed sequence decodes as kInvalid with length
// one, so scanning always advances and never reads past the end.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  char32_t cp = 0;
  // Smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80 and therefore invalid.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // Tested before any continuation byte is read, so a sequence cut off by the end of the text is
  // malformed rather than read out of range.
  if (pos + n > text.size()) return kInvalid;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  // `len` grows only after every check has passed. For C3 A9 the lead byte gives 3, the next adds
  // 0x29, and the result is 0xE9 with length 2.
  len = n;
  return cp;
}

}  // namespace

// Drops the line endings, including a carriage return before a newline: "a\r\nb\n" gives "a" and
// "b". A final newline adds no empty element, and empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

// Ends lines with a plain newline, so text that came in with carriage returns leaves without them.
// No lines at all still give one newline.
std::string join_lines(const std::vector<std::string>& lines) {
  std::size_t total = 1;
  for (const auto& l : lines) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  // When the last element is empty, the separator before it already ends the text, so {"a", ""}
  // and {"a"} both give "a\n".
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

// A semicolon inside quotes is text, not a comment. The comment part keeps its semicolon, so code
// and comment put together give back the line.
CodeAndComment split_comment(std::string_view line) {
  bool in_string = false;
  bool escape = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (escape) {
      escape = false;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (c == '\\') {
      // A backslash escapes the next character only inside a string; outside one it is an ordinary
      // character and can't hide a following quote or semicolon.
      escape = in_string;
    } else if (c == ';' && !in_string) {
      return {line.substr(0, i), line.substr(i)};
    }
  }
  return {line, std::string_view{}};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Spans are half-open byte offsets, end excluded. They let rewrite_open_line keep the exact text
// around a token, which the token values alone could not do.
std::vector<TokenSpan> token_spans(std::string_view text) {
  std::vector<TokenSpan> spans;
  std::size_t pos = 0;
  bool in_token = false;
  std::size_t start = 0;
  while (pos < text.size()) {
    std::size_t len = 1;
    const bool space = is_white_space(decode_at(text, pos, len));
    if (space && in_token) {
      spans.push_back({start, pos});
      in_token = false;
    } else if (!space && !in_token) {
      start = pos;
      in_token = true;
    }
    pos += len;
  }
  if (in_token) spans.push_back({start, text.size()});
  return spans;
}

// The returned views point into `text`, so they are valid only while its storage lives unchanged.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  for (const auto& s : token_spans(text)) out.push_back(text.substr(s.start, s.end - s.start));
  return out;
}

bool starts_with_space(std::string_view text) {
  if (text.empty()) return false;
  std::size_t len = 1;
  return is_white_space(decode_at(text, 0, len));
}

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, pos, len))) return false;
    pos += len;
  }
  return true;
}

// The last match wins when an account is opened more than once. Comments are cut off first, so an
// open line that is commented out does not count.
std::optional<std::size_t> find_open_index(const std::vector<std::string>& lines,
                                           std::string_view account) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Cheap pre-filter: most lines of a large file are postings and never mention "open".
    if (lines[i].find("open") == std::string::npos) continue;
    auto toks = tokens(split_comment(lines[i]).code);
    if (toks.size() >= 3 && toks[1] == "open" && toks[2] == account) found = i;
  }
  return found;
}

// Expects date, keyword, account, amount and currency as separate tokens in that order; anything
// shorter yields nothing. The substring test spares other lines the cost of tokenising.
std::optional<BalanceLineParts> balance_line_parts(std::string_view line) {
  if (line.find("balance") == std::string_view::npos) return std::nullopt;
  auto toks = tokens(line);
  if (toks.size() < 5 || toks[1] != "balance") return std::nullopt;
  return BalanceLineParts{toks[0], toks[2], toks[3], toks[4]};
}

// Matches whole tokens, so a pad for "Assets:Cash" is not taken for one of "Assets:Cash:Wallet".
// The date and the source account play no part.
bool line_matches_pad(std::string_view line, std::string_view account) {
  if (line.find("pad") == std::string_view::npos) return false;
  auto toks = tokens(line);
  return toks.size() >= 3 && toks[1] == "pad" && toks[2] == account;
}

// Without a new date the old one stays, and without `currencies` everything after the account
// stays as written; an empty list instead removes the currencies. Indentation and the trailing
// comment survive. A line with fewer than three tokens comes back unchanged.
std::string rewrite_open_line(std::string_view line, std::optional<std::string_view> new_date_text,
                              std::string_view account,
                              const std::optional<std::vector<std::string>>& currencies) {
  const auto [code, comment] = split_comment(line);
  const auto spans = token_spans(code);
  if (spans.size() < 3) return std::string(line);
  std::string out(code.substr(0, spans[0].start));
  if (new_date_text) {
    out += *new_date_text;
  } else {
    out += code.substr(spans[0].start, spans[0].end - spans[0].start);
  }
  out += " open ";
  out += account;
  if (currencies) {
    for (std::size_t i = 0; i < currencies->size(); ++i) {
      out += i == 0 ? ' ' : ',';
      out += (*currencies)[i];
    }
  } else {
    out += code.substr(spans[2].end);
  }
  if (!comment.empty()) {
    std::size_t last_len = 1;
    bool ends_with_space = false;
    // Find the start of the last character to test it for white space.
    if (!out.empty()) {
      std::size_t p = out.size() - 1;
      while (p > 0 && (static_cast<unsigned char>(out[p]) & 0xC0) == 0x80) --p;
      ends_with_space = is_white_space(decode_at(out, p, last_len));
    }
    // The comment needs white space before it, but kept text may already end with some.
    // "2024-01-05 open A:B CNY ; x" therefore keeps its single space, while a rebuilt currency
    // list gets one added.
    if (!ends_with_space) out += ' ';
    out += comment;
  }
  return out;
}

// Double quotes become single quotes, so the value can't end the string early. Backslashes inside
// the value are copied as they are.
std::string quote_text(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) out += c == '"' ? '\'' : c;
  // Backslashes at the very end are doubled, because an odd number of them would escape the
  // closing quote. A value ending in one backslash is written with two.
  std::size_t run = 0;
  while (run < value.size() && value[value.size() - 1 - run] == '\\') ++run;
  out.append(run, '\\');
  out += '"';
  return out;
}

std::string format_open_line(std::string_view date_text, std::string_view account,
                             const std::vector<std::string>& currencies) {
  std::string out(date_text);
  out += " open ";
  out += account;
  for (std::size_t i = 0; i < currencies.size(); ++i) {
    out += i == 0 ? ' ' : ',';
    out += currencies[i];
  }
  return out;
}

std::string format_metadata_line(std::string_view key, std::string_view value) {
  std::string out("  ");
  out += key;
  out += ": ";
  out += quote_text(value);
  return out;
}

std::string format_balance_line(std::string_view date_text, std::string_view account,
                                std::string_view amount_text, std::string_view currency) {
  std::string out(date_text);
  out += " balance ";
  out += account;
  out += ' ';
  out += amount_text;
  out += ' ';
  out += currency;
  return out;
}

// The source account is fixed here and must be open in the ledger; init_ledger_store opens it for
// new ones.
std::string format_pad_line(std::string_view date_text, std::string_view account) {
  std::string out(date_text);
  out += " pad ";
  out += account;
  out += " Equity:Adjustments";
  return out;
}

// Both postings use the same currency and opposite amounts, so the entry sums to zero: 12.50 on
// `account` puts -12.50 on `counter_account`. Tags belong on the header line, before the first
// posting.
std::string format_transaction(const Date& date, std::string_view description,
                               std::string_view account, const Decimal& amount,
                               std::string_view currency, std::string_view counter_account,
                               const std::vector<std::string>& tags) {
  std::string out = date.to_string();
  out += " * ";
  out += quote_text(description);
  for (const auto& tag : tags) {
    out += " #";
    out += tag;
  }
  out += "\n  ";
  out += account;
  out += ' ';
  out += amount.to_string();
  out += ' ';
  out += currency;
  out += "\n  ";
  out += counter_account;
  out += ' ';
  out += amount.negated().to_string();
  out += ' ';
  out += currency;
  out += '\n';
  return out;
}

// Borrows from the month and then the year: 1 January 2024 becomes 31 December 2023. The month
// length is asked for with the year because February varies.
Date previous_day(const Date& date) {
  if (date.day > 1) return Date{date.year, date.month, static_cast<uint8_t>(date.day - 1)};
  if (date.month > 1) {
    const auto month = static_cast<uint8_t>(date.month - 1);
    return Date{date.year, month, Date::days_in_month(date.year, month)};
  }
  // 1 January of year 0 has no representable predecessor; it stays where it is.
  if (date.year == 0) return date;
  return Date{static_cast<uint16_t>(date.year - 1), 12, 31};
}

// Existing text is first brought to end with a blank line: "a" and "a\n" both become "a\n\n".
// Empty text gets no leading blank line. Blocks follow one another without blank lines between
// them, each ending in a newline.
std::string append_blocks_to_text(std::string text, const std::vector<std::string>& blocks) {
  if (!text.empty()) {
    if (text.back() != '\n') text += '\n';
    if (text.size() < 2 || text[text.size() - 2] != '\n') text += '\n';
  }
  for (const auto& block : blocks) {
    text += block;
    if (text.empty() || text.back() != '\n') text += '\n';
  }
  return text;
}

namespace {

bool in_balance_group(std::string_view line, std::string_view account, std::string_view date_text) {
  auto parts = balance_line_parts(line);
  return parts && parts->date == date_text && parts->account == account;
}

}  // namespace

// The first line with the same date, account and currency is replaced where it stands, and later
// duplicates are dropped, so exactly one remains. With no match the new line goes at the end.
// Balances in other currencies are untouched.
void upsert_balance_lines(std::vector<std::string>& lines, std::string_view account,
                          std::string_view date_text, std::string_view currency,
                          const std::string& new_line) {
  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  bool replaced = false;
  for (auto& line : lines) {
    auto parts = balance_line_parts(line);
    if (parts && parts->date == date_text && parts->account == account &&
        parts->currency == currency) {
      if (!replaced) out.push_back(new_line);
      replaced = true;
      continue;
    }
    out.push_back(std::move(line));
  }
  if (!replaced) out.push_back(new_line);
  lines = std::move(out);
}

// Removes the directive together with the indented lines that belong to it, up to the next line
// that starts in the first column. Blank lines and comments starting in the first column are
// stepped over and kept, even between removed lines.
void erase_directive(std::vector<std::string>& lines, std::size_t index) {
  if (index >= lines.size()) return;
  std::vector<std::size_t> own = {index};
  for (std::size_t i = index + 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line.front() == ';' || is_blank(line)) continue;
    if (line.front() != ' ' && line.front() != '\t') break;
    own.push_back(i);
  }
  // Works from the highest index down, since each erase shifts the lines after it and would make
  // larger stored indexes wrong.
  for (auto it = own.rbegin(); it != own.rend(); ++it) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

// Leaves one pad directly above the first balance of the account on that date. Returns false with
// `lines` untouched when there is no such balance. For USD then CNY with only CNY padded, the
// result is the pad, CNY, USD.
bool normalize_pad_lines(std::vector<std::string>& lines, std::string_view account,
                         std::string_view date_text, const std::set<std::string>& currencies,
                         const std::string& pad_line) {
  std::vector<std::size_t> group;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (in_balance_group(lines[i], account, date_text)) group.push_back(i);
  }
  if (group.empty()) return false;

  // Only a pad directly above a balance line (blank lines aside) is taken away.
  std::vector<bool> removed(lines.size(), false);
  for (std::size_t i : group) {
    std::size_t j = i;
    while (j > 0) {
      --j;
      if (is_blank(lines[j])) continue;
      if (line_matches_pad(lines[j], account)) removed[j] = true;
      break;
    }
  }

  // A pad serves the next assertion of its account whatever the currency, so the padded
  // currencies must stand first in the group.
  std::vector<std::string> sorted;
  for (std::size_t i : group) sorted.push_back(lines[i]);
  // The sort is stable, so lines keep their relative order within the padded and the other
  // currencies. Dereferencing is sound because every line here already parsed as a balance line in
  // in_balance_group.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
    const bool a_out = !currencies.count(std::string(balance_line_parts(a)->currency));
    const bool b_out = !currencies.count(std::string(balance_line_parts(b)->currency));
    return !a_out && b_out;
  });

  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  std::size_t next = 0;
  std::size_t g = 0;
  std::optional<std::size_t> first_group_out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (removed[i]) continue;
    // Sorted lines go back into the slots the group held, so unrelated lines standing between them
    // keep their places.
    if (g < group.size() && group[g] == i) {
      // Records the position in the output, not in the input, because pads removed earlier shift
      // everything after them.
      if (!first_group_out) first_group_out = out.size();
      out.push_back(std::move(sorted[next++]));
      ++g;
      continue;
    }
    out.push_back(std::move(lines[i]));
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(*first_group_out), pad_line);
  lines = std::move(out);
  return true;
}

// Covers all control characters up to 0x1F, so a tab is refused as well as a newline.
bool has_line_breaking_char(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 1;
    const char32_t c = decode_at(text, pos, len);
    // A malformed sequence counts too: written into a journal it leaves a file that no longer
    // reads as UTF-8.
    if (c == kInvalid || c <= 0x1F || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029) {
      return true;
    }
    pos += len;
  }
  return false;
}

// Both rules must accept the text: one belongs to the domain, the other to the journal reader that
// has to read the written line back.
bool is_writable_currency(std::string_view currency) {
  return domain::validate_currency(currency) && engine::journal::is_currency_text(currency);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 1;
    if (decode_at(text, pos, len) == kInvalid) return false;
    pos += len;
  }
  return true;
}

// White space, quotes, semicolons and the markers '#' and '^' would end the tag or start something
// else on the header line. Malformed UTF-8 has already been refused by the first check, so the
// loop sees only decoded characters.
bool is_valid_tag(std::string_view tag) {
  if (tag.empty() || has_line_breaking_char(tag)) return false;
  std::size_t pos = 0;
  while (pos < tag.size()) {
    std::size_t len = 1;
    const char32_t c = decode_at(tag, pos, len);
    if (is_white_space(c) || c == '"' || c == ';' || c == '#' || c == '^') return false;
    pos += len;
  }
  return true;
}

}  // namespace ledger_core::write
