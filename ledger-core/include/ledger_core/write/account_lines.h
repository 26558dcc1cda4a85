#pragma once

// Line tools of the account operations: the metadata block under an open line and its patching,
// references to an account name (for renaming), close lines, and the accounts a file opens.
// All functions are pure; lines are those of split_lines (no terminator).

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_core/date.h"

namespace ledger_core::write {

// Metadata changes by key (ordered by key bytes): a value sets or replaces the key, none removes
// it. Keys not in the patch are untouched.
using MetadataPatch = std::map<std::string, std::optional<std::string>>;

// One past the last line of the metadata block under the open line at `open_index`: the run of
// indented, non-blank lines right below it.
std::size_t metadata_block_end(const std::vector<std::string>& lines, std::size_t open_index);

// The block after the patch: a set key keeps its first line's place and comment (its later
// lines go), a removed key loses all its lines, new keys are appended in key order. Lines
// without a key ("key:" with no white space before the colon) are kept unchanged.
std::vector<std::string> apply_metadata_patch(const std::vector<std::string>& block,
                                              const MetadataPatch& patch);

// The line with every reference to `old_name` replaced by `new_name`, or none when it holds no
// reference. References are the account positions of dated open, close, balance and pad lines
// and the first token of an indented posting line; comments, quoted texts, sub-accounts and
// other directives are never touched, and all spacing stays as it was.
std::optional<std::string> rewrite_reference(std::string_view line, std::string_view old_name,
                                             std::string_view new_name);

// True for a not indented line whose code part has at least three tokens, the second "close"
// and the third exactly `account`.
bool is_close_line(std::string_view line, std::string_view account);

// The accounts opened by the not indented open lines of `lines`, in file order.
std::vector<std::string> opened_accounts(const std::vector<std::string>& lines);

// ---- whole-file edits (text in, new text out) -----------------------------------------------

// The file text with the account's open line rebuilt (new date and/or currencies, when given)
// and its metadata block patched; none when the text has no open line of the account. Lines
// are rejoined with "\n" and a final "\n".
std::optional<std::string> patch_account_text(
    std::string_view text, std::string_view account, const std::optional<Date>& open_date,
    const std::optional<std::vector<std::string>>& currencies, const MetadataPatch& patch);

// The file text with every reference to `old_name` renamed; none when no line holds one (the
// file is then left as it is, whatever its line ends).
std::optional<std::string> rename_references(std::string_view text, std::string_view old_name,
                                             std::string_view new_name);

// The text with "{day} close {account}\n" appended (after a "\n" when the text lacks a final one).
std::string append_close_line(std::string_view text, const Date& day, std::string_view account);

// The text without the account's close lines; none when it has none. The remaining lines are
// joined with "\n" and end with one, except that nothing left gives the empty text.
std::optional<std::string> remove_close_lines(std::string_view text, std::string_view account);

// The text without the pad line of `account` that stands right above (blank lines aside) the
// first balance line of (account, date); none when no balance line of that group is in
// `currency` or no such pad line is there.
std::optional<std::string> remove_pad_line(std::string_view text, std::string_view account,
                                           const Date& date, std::string_view currency);

}  // namespace ledger_core::write
