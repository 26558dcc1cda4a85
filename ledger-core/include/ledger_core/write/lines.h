#pragma once

// Text tools for the lines of journal files, shared by every writer operation.
//
// What is here:
// - cutting a file's text into lines and joining edited lines back (split_lines, join_lines);
// - the code and comment parts of a line (split_comment), Unicode white space, token spans and
//   tokens, indentation and blank tests;
// - recognisers: open lines (find_open_index), balance lines (balance_line_parts), pad lines
//   (line_matches_pad);
// - rebuilding an open line while keeping its indentation, tail and comment (rewrite_open_line);
// - the exact texts of the lines the system writes: quoted texts, open, metadata, transaction,
//   balance and pad lines;
// - input checks that keep new lines well-formed (line-breaking characters, tags, currencies).
//
// All functions are pure; none touches a file.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_core/date.h"
#include "ledger_core/decimal.h"

namespace ledger_core::write {

// ---- lines ----------------------------------------------------------------------------------

// Cuts text at each "\n"; a "\r" right before a "\n" is dropped; a final "\n" yields no empty
// last line; a last line without "\n" is still a line. The empty text has no lines.
std::vector<std::string> split_lines(std::string_view text);

// Joins lines with "\n" and ends the result with exactly one added "\n" unless the joined text
// already ends with one; no lines (or one empty line) give "\n".
std::string join_lines(const std::vector<std::string>& lines);

// ---- comments, white space, tokens ----------------------------------------------------------

struct CodeAndComment {
  std::string_view code;     // everything before the comment
  std::string_view comment;  // the first ";" outside a double-quoted string and the rest, or ""
};

// Splits a line at its first ";" outside a double-quoted string. Inside a string a backslash
// makes the next character ordinary; outside a string a backslash means nothing.
CodeAndComment split_comment(std::string_view line);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

struct TokenSpan {
  std::size_t start = 0;  // byte offset of the first byte
  std::size_t end = 0;    // byte offset one past the last byte
  bool operator==(const TokenSpan&) const = default;
};

// Byte spans of the maximal runs of non-white-space characters, in order. Bytes that are not
// valid UTF-8 count as non-white-space characters.
std::vector<TokenSpan> token_spans(std::string_view text);

// The tokens themselves, as views of text.
std::vector<std::string_view> tokens(std::string_view text);

// True when the first character of text is white space; false for the empty text.
bool starts_with_space(std::string_view text);

// True when text is empty or holds only white space.
bool is_blank(std::string_view text);

// ---- recognisers ----------------------------------------------------------------------------

// Index of the last line whose code part has at least three tokens, the second "open" and the
// third exactly the account; none when no line matches.
std::optional<std::size_t> find_open_index(const std::vector<std::string>& lines,
                                           std::string_view account);

struct BalanceLineParts {
  std::string_view date;
  std::string_view account;
  std::string_view amount;
  std::string_view currency;
};

// A line with at least five tokens (comment not split off) whose second token is "balance":
// its first, third, fourth and fifth tokens. None for any other line.
std::optional<BalanceLineParts> balance_line_parts(std::string_view line);

// True for a line with at least three tokens (comment not split off) whose second token is
// "pad" and whose third is exactly the account.
bool line_matches_pad(std::string_view line, std::string_view account);

// ---- open lines -----------------------------------------------------------------------------

// Rebuilds an open line: its indentation, then the new date text (or the old first token),
// " open ", the account, then either the old text after the third token (no currencies given)
// or the currencies joined by "," after one space (an empty list writes none); the comment
// part is kept, one space before it when needed. A line with fewer than three code tokens is
// returned unchanged.
std::string rewrite_open_line(std::string_view line, std::optional<std::string_view> new_date_text,
                              std::string_view account,
                              const std::optional<std::vector<std::string>>& currencies);

// ---- written lines (no line terminator unless said) -----------------------------------------

// A double-quoted text: each '"' becomes '\'', and a trailing run of backslashes is doubled so
// that the closing quote is never escaped.
std::string quote_text(std::string_view value);

// "{date} open {account}" plus " " and the currencies joined by "," when there are any.
std::string format_open_line(std::string_view date_text, std::string_view account,
                             const std::vector<std::string>& currencies);

// "  {key}: " followed by quote_text(value).
std::string format_metadata_line(std::string_view key, std::string_view value);

// "{date} balance {account} {amount} {currency}".
std::string format_balance_line(std::string_view date_text, std::string_view account,
                                std::string_view amount_text, std::string_view currency);

// "{date} pad {account} Equity:Adjustments".
std::string format_pad_line(std::string_view date_text, std::string_view account);

// The three lines of a two-posting transaction, each ended by "\n":
//   {date} * {quote_text(description)}[ #{tag}...]
//     {account} {amount} {currency}
//     {counter} {-amount} {currency}
// Amounts in the decimal's plain form with their own scale; the counter amount is the same
// number with the sign flipped (0.00 gives -0.00). Checks nothing.
std::string format_transaction(const Date& date, std::string_view description,
                               std::string_view account, const Decimal& amount,
                               std::string_view currency, std::string_view counter_account,
                               const std::vector<std::string>& tags);

// The calendar day before a date (1 March 2024 gives 29 February 2024; 1 January gives 31
// December of the year before).
Date previous_day(const Date& date);

// ---- edits of a file's text or lines -------------------------------------------------------

// `text` followed by the blocks: a non-empty text first gets line feeds until it ends with a
// blank line ("\n\n"); each block is followed by "\n" unless it ends with one.
std::string append_blocks_to_text(std::string text, const std::vector<std::string>& blocks);

// Replaces the first balance line of (account, date text, currency) with `new_line`, drops the
// further ones, and appends `new_line` at the end when there was none.
void upsert_balance_lines(std::vector<std::string>& lines, std::string_view account,
                          std::string_view date_text, std::string_view currency,
                          const std::string& new_line);

// Erases the directive line at `index` together with its own indented lines below it (metadata,
// postings), so none is left behind outside a directive. Blank lines and comment lines that
// start at the beginning of the line do not end a directive and stay; the first other line that
// is not indented ends it.
void erase_directive(std::vector<std::string>& lines, std::size_t index);

// Puts `pad_line` directly above the balance lines of (account, date text), removing the pad
// lines of the account that stand right above any of them (blank lines between kept), and
// orders those balance lines so that the currencies in `currencies` come first (file order
// otherwise kept). False, with lines untouched, when there is no such balance line.
bool normalize_pad_lines(std::vector<std::string>& lines, std::string_view account,
                         std::string_view date_text, const std::set<std::string>& currencies,
                         const std::string& pad_line);

// ---- input checks ---------------------------------------------------------------------------

// True when text holds a character that would break a journal line: U+0000-U+001F, U+007F,
// U+0085, U+2028 or U+2029, or bytes that are not valid UTF-8.
bool has_line_breaking_char(std::string_view text);

// A currency that may be written: it passes the engine's currency rule and the journal reader
// reads it back ("B-" and "Z." pass the first but not the second).
bool is_writable_currency(std::string_view currency);

// True when text is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// A tag is non-empty and holds no white space, no line-breaking character and none of
// '"', ';', '#', '^'.
bool is_valid_tag(std::string_view tag);

}  // namespace ledger_core::write
