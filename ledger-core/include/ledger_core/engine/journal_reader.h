#pragma once

// The reader of journal text: a hand-written scanner over one file's text that yields the file's
// entries in order. It never allocates per token: every text it returns is a view into the given
// text (or into the result's own storage for strings that held escapes), and lists are kept in
// flat pools that the entries index into.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledger_core::engine::journal {

enum class EntryKind : std::uint8_t {
  Transaction,
  Open,
  Close,
  Balance,
  Pad,
  Price,
  Commodity,
  Event,
  Note,
  Document,
  Query,
  Custom,
  Option,
  Include,
  Plugin,
};

// A calendar date as written; the reader has checked that the day exists.
struct DateParts {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
};

// A number as written: one literal or an arithmetic expression (+ - * / and parentheses),
// thousands separators included. `evaluate_number` turns it into a value.
struct NumberText {
  std::string_view text;
  bool is_literal = true;  // digits, "," and "." only (after an optional sign)
};

struct AmountText {
  NumberText number;
  std::string_view currency;
};

// A half-open range into one of the pools of a `JournalFile`.
struct Span {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

enum class MetaKind : std::uint8_t { String, Number, Currency, Other };

struct MetaEntry {
  std::string_view key;
  std::string_view value;  // a string without its quotes, a number as written, a currency code, or
                           // the source text of any other value
  MetaKind kind = MetaKind::Other;
};

struct Posting {
  std::string_view account;
  // Present when a number was written. A number written without a currency carries the one
  // currency of the transaction's other amounts (without a single one the transaction is a
  // syntax error).
  std::optional<AmountText> amount;
  bool has_cost_or_price = false;
};

// One entry of a file. Which fields are set depends on the kind:
// Transaction: payee/narration (optional), postings. Open: account, currencies, booking.
// Close, Note, Document: account (and text). Balance: account, amount, tolerance. Pad: account,
// other_account. Price: currency, amount. Commodity: currency. Event, Query: text, text2.
// Custom: text. Option: text (name), text2 (value). Include, Plugin: text.
struct Entry {
  EntryKind kind = EntryKind::Transaction;
  std::uint32_t line = 0;  // 1-based line of the entry's first token
  DateParts date;          // dated directives only
  std::string_view account;
  std::string_view other_account;
  std::string_view currency;
  std::optional<std::string_view> payee;
  std::optional<std::string_view> narration;
  std::string_view text;
  std::string_view text2;
  std::optional<AmountText> amount;
  std::optional<NumberText> tolerance;
  Span postings;
  Span currencies;
  Span metadata;
};

struct ParseError {
  std::uint32_t line = 0;
  std::string message;
};

// Everything read from one file. The views refer to the text handed to `read_journal` and to
// `owned`, so the text must outlive this value.
struct JournalFile {
  std::vector<Entry> entries;
  std::vector<Posting> postings;
  std::vector<std::string_view> currencies;
  std::vector<MetaEntry> metadata;
  std::deque<std::string> owned;    // unescaped strings; a deque keeps their addresses stable
  std::optional<ParseError> error;  // reading stops at the first error; entries before it stay
  // Metadata was pushed and not popped when the reading stopped: entries read after the text
  // would carry it. Set with the entries themselves; on a batch before the last, what is pushed
  // where the batch ends.
  bool meta_pushed = false;
  std::vector<MetaEntry> pushed_meta;
  // The number of the line after the last one read, and the bytes of the text read, as of the
  // end of the batch.
  std::uint32_t next_line = 1;
  std::size_t read_bytes = 0;

  // Convenience views of an entry's lists.
  const Posting* postings_begin(const Entry& e) const { return postings.data() + e.postings.first; }
  const Posting* postings_end(const Entry& e) const {
    return postings.data() + e.postings.first + e.postings.count;
  }
};

// Reads the entries of one file's text in order (a leading byte order mark skipped), stopping at
// the first syntax error. Never throws on any input and always terminates.
JournalFile read_journal(std::string_view text);

// As `read_journal`, but the entries are handed on as they are read, in order, so that a large file
// never has all of them in memory: `take` sees the file holding only the entries read since its
// previous call (about `batch` of them, with their lists), which are dropped when it returns. The
// last call comes at the end of the text or at the syntax error, which it then carries. Reading
// stops early when `take` answers false.
using EntryBatches = std::function<bool(const JournalFile&)>;
void read_journal(std::string_view text, std::size_t batch, const EntryBatches& take);

// Where a reading of part of a file begins: the number of its first line and the metadata pushed
// before it (views into texts that outlive the reading). Only the start of a file may hold a byte
// order mark.
struct ReadStart {
  std::uint32_t line = 1;
  std::vector<MetaEntry> pushed_meta;
  bool file_start = true;
};
void read_journal(std::string_view text, std::size_t batch, const EntryBatches& take,
                  const ReadStart& start);

namespace detail {
// The bytes of room this thread keeps for its next batched reading.
std::size_t kept_list_bytes();
}  // namespace detail

// True when the reader takes the text as a currency: an ASCII capital letter, then capitals,
// digits, "'", ".", "_" or "-", the last character a capital or a digit.
bool is_currency_text(std::string_view text);

// Parses a date written as YYYY-MM-DD or YYYY/MM/DD (four year digits, one or two for month and
// day) that names a real calendar day; none for any other text.
std::optional<DateParts> parse_date_text(std::string_view text);

}  // namespace ledger_core::engine::journal
