/*
 * Edits journal text line by line to change, rename, close or reopen an account, without touching
 * files. Lines are split into code and comment, and matching is done on whole tokens of the code,
 * so text inside comments is never taken for a reference. The functions that edit a whole text
 * split it, change single lines and join it again; most return nullopt when there was nothing to
 * edit, which lets the caller skip the write.
 */
#include "ledger_core/write/account_lines.h"

#include <iterator>
#include <set>

#include "ledger_core/date.h"
#include "ledger_core/engine/journal_reader.h"
#include "ledger_core/write/lines.h"

namespace ledger_core::write {

namespace {

// The key of a metadata line: the code part after its indentation up to the first ":", when
// that text is not empty and holds no white space.
std::optional<std::string_view> metadata_key(std::string_view line) {
  // The comment is cut off first, so a colon inside it cannot pass for the end of a key.
  std::string_view code = split_comment(line).code;
  auto spans = token_spans(code);
  if (spans.empty()) return std::nullopt;
  std::string_view rest = code.substr(spans.front().start);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view key = rest.substr(0, colon);
  auto key_spans = token_spans(key);
  // One token must cover the whole key. "  note: x" yields "note", while "note : x" fails because
  // the token ends before the space, and "my note: x" fails because there are two tokens.
  if (key_spans.size() != 1 || key_spans.front().start != 0 ||
      key_spans.front().end != key.size()) {
    return std::nullopt;
  }
  return key;
}

}  // namespace

// Returns the index one past the block. A blank or unindented line ends it, and an open line with
// nothing indented below gives open_index + 1, an empty block.
std::size_t metadata_block_end(const std::vector<std::string>& lines, std::size_t open_index) {
  std::size_t i = open_index + 1;
  while (i < lines.size() && !is_blank(lines[i]) && starts_with_space(lines[i])) ++i;
  return i;
}

// A patch entry with a value sets the key, one without a value removes it, and lines whose key is
// not in the patch stay untouched. With lines a, b, a and a patch setting a and c, the first a is
// rewritten in place, b is kept, the second a is dropped and c is appended.
std::vector<std::string> apply_metadata_patch(const std::vector<std::string>& block,
                                              const MetadataPatch& patch) {
  std::set<std::string, std::less<>> handled;
  std::vector<std::string> out;
  out.reserve(block.size() + patch.size());
  for (const std::string& line : block) {
    std::optional<std::string_view> key;
    if (starts_with_space(line)) key = metadata_key(line);
    auto entry = key ? patch.find(std::string(*key)) : patch.end();
    if (entry == patch.end()) {
      out.push_back(line);
      continue;
    }
    // The key is recorded even when the entry removes it, so each further line with that key is
    // dropped as well.
    const bool first = handled.insert(entry->first).second;
    if (!first || !entry->second) continue;  // removed, or a repeat of a key already written
    std::string replaced = format_metadata_line(entry->first, *entry->second);
    std::string_view comment = split_comment(line).comment;
    if (!comment.empty()) {
      replaced += ' ';
      replaced += comment;
    }
    out.push_back(std::move(replaced));
  }
  // Keys with no line in the block are added at its end, in the order of the patch. Removing a key
  // that is absent does nothing.
  for (const auto& [key, value] : patch) {
    if (value && !handled.contains(key)) out.push_back(format_metadata_line(key, *value));
  }
  return out;
}

// Replaces the account only where the line's form puts one: token 2 of open, close and balance,
// tokens 2 and 3 of pad, and token 0 of an indented line. Whole tokens are compared, so renaming
// "Assets:Bank" leaves "Assets:Bank:Card" alone. Spacing and comment are copied as they were.
std::optional<std::string> rewrite_reference(std::string_view line, std::string_view old_name,
                                             std::string_view new_name) {
  const CodeAndComment parts = split_comment(line);
  const std::string_view code = parts.code;
  const auto spans = token_spans(code);
  if (spans.empty()) return std::nullopt;
  auto text = [&](std::size_t i) {
    return code.substr(spans[i].start, spans[i].end - spans[i].start);
  };

  std::vector<std::size_t> positions;
  if (engine::journal::parse_date_text(text(0))) {
    if (spans.size() >= 2) {
      const std::string_view kind = text(1);
      if (kind == "open" || kind == "close" || kind == "balance") {
        positions = {2};
      } else if (kind == "pad") {
        positions = {2, 3};
      }
    }
  } else if (starts_with_space(line)) {
    positions = {0};
  }

  std::string out;
  // Offset in code up to which the text is already in out. It only moves forward, so positions
  // must stay in ascending order.
  std::size_t copied = 0;
  bool any = false;
  for (std::size_t pos : positions) {
    if (pos >= spans.size() || text(pos) != old_name) continue;
    out.append(code.substr(copied, spans[pos].start - copied));
    out.append(new_name);
    copied = spans[pos].end;
    any = true;
  }
  if (!any) return std::nullopt;
  out.append(code.substr(copied));
  out.append(parts.comment);
  return out;
}

// The first token is not checked to be a date; the line only has to be unindented with "close" and
// the account as its second and third tokens.
bool is_close_line(std::string_view line, std::string_view account) {
  const std::string_view code = split_comment(line).code;
  if (starts_with_space(code)) return false;
  const auto toks = tokens(code);
  return toks.size() >= 3 && toks[1] == "close" && toks[2] == account;
}

// Keeps file order and repeats, so the size of the result is the number of open lines, which
// rename_account_file relies on.
std::vector<std::string> opened_accounts(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const std::string_view code = split_comment(line).code;
    if (starts_with_space(code)) continue;
    const auto toks = tokens(code);
    if (toks.size() >= 3 && toks[1] == "open") out.emplace_back(toks[2]);
  }
  return out;
}

// Puts the text together from four parts: the lines before the open line, the open line, its
// patched metadata block and the rest. Returns nullopt when the account has no open line here.
std::optional<std::string> patch_account_text(
    std::string_view text, std::string_view account, const std::optional<Date>& open_date,
    const std::optional<std::vector<std::string>>& currencies, const MetadataPatch& patch) {
  std::vector<std::string> lines = split_lines(text);
  const auto open = find_open_index(lines, account);
  if (!open) return std::nullopt;
  const std::size_t end = metadata_block_end(lines, *open);

  std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(*open));
  // Without a new date or currency list the open line is copied as it stands, so its formatting
  // survives a metadata-only update.
  if (open_date || currencies) {
    // Held in a named variable because the string_view passed to rewrite_open_line points into it.
    const std::string date_text = open_date ? open_date->to_string() : std::string();
    out.push_back(rewrite_open_line(
        lines[*open], open_date ? std::optional<std::string_view>(date_text) : std::nullopt,
        account, currencies));
  } else {
    out.push_back(lines[*open]);
  }
  const std::vector<std::string> block(lines.begin() + static_cast<std::ptrdiff_t>(*open) + 1,
                                       lines.begin() + static_cast<std::ptrdiff_t>(end));
  for (std::string& line : apply_metadata_patch(block, patch)) out.push_back(std::move(line));
  // The tail can be moved because lines is not read again; the parts before it were copied.
  out.insert(out.end(), std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(end)),
             std::make_move_iterator(lines.end()));
  return join_lines(out);
}

std::optional<std::string> rename_references(std::string_view text, std::string_view old_name,
                                             std::string_view new_name) {
  std::vector<std::string> lines = split_lines(text);
  bool changed = false;
  for (std::string& line : lines) {
    if (auto renamed = rewrite_reference(line, old_name, new_name)) {
      line = std::move(*renamed);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return join_lines(lines);
}

std::string append_close_line(std::string_view text, const Date& day, std::string_view account) {
  std::string out(text);
  // Text lacking a final newline gets one first, or the close entry would be glued to the last
  // line. Empty text gets no leading blank line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += day.to_string();
  out += " close ";
  out += account;
  out += '\n';
  return out;
}

std::optional<std::string> remove_close_lines(std::string_view text, std::string_view account) {
  std::vector<std::string> kept;
  bool removed = false;
  for (std::string& line : split_lines(text)) {
    if (is_close_line(line, account)) {
      removed = true;
    } else {
      kept.push_back(std::move(line));
    }
  }
  if (!removed) return std::nullopt;
  // Lines that join to nothing (none, or one empty line) leave an empty file, not a lone "\n".
  if (kept.empty() || (kept.size() == 1 && kept.front().empty())) return std::string();
  return join_lines(kept);
}

// Removes the pad that stands before the account's balance lines of that date; the balance lines
// stay. For a pad, a blank line, then balances in CNY and USD, asking for USD starts from the CNY
// line, steps back over the blank and erases the pad. Without a balance in the given currency
// nothing is changed.
std::optional<std::string> remove_pad_line(std::string_view text, std::string_view account,
                                           const Date& date, std::string_view currency) {
  std::vector<std::string> lines = split_lines(text);
  const std::string date_text = date.to_string();
  std::optional<std::size_t> first;
  bool has_currency = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto parts = balance_line_parts(lines[i]);
    if (!parts || parts->date != date_text || parts->account != account) continue;
    // The first balance is the anchor even if its currency differs, since the pad is looked for
    // above the whole group.
    if (!first) first = i;
    if (parts->currency == currency) has_currency = true;
  }
  if (!first || !has_currency) return std::nullopt;
  std::size_t i = *first;
  while (i > 0 && is_blank(lines[i - 1])) --i;
  if (i == 0 || !line_matches_pad(lines[i - 1], account)) return std::nullopt;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i - 1));
  return join_lines(lines);
}

}  // namespace ledger_core::write
