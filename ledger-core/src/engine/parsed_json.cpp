/*
 * Decodes the JSON form of a parsed ledger, given as text, as a nlohmann value or as a Node. Each
 * record type has a constexpr table that pairs field names with reader functions, and read_record
 * applies it to an object by name or to an array by position. Readers nest from read_ledger down
 * to single values, and the first error travels straight back up. A failed read can leave its
 * target partly filled, so the public functions hand out the ledger only after the whole read
 * succeeds. The one function for the other direction writes the file list as JSON.
 */
#include "ledger_core/engine/parsed_json.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "ledger_core/engine/journal_reader.h"
#include "ledger_core/json/reader.h"

namespace ledger_core::engine::parsed {
namespace {

using json::Error;
using json::Kind;
using json::Node;
using Status = Result<void, Error>;

// Shared by the wrong-kind and bad-value errors of read_decimal, so both name the same
// expectation.
constexpr std::string_view kDecimalExpected = "a Decimal type representing a fixed-point number";

// ---- values ------------------------------------------------------------------------------------

Status read_string(const Node& node, std::string& out) {
  return json::Codec<std::string>::decode(node, out, {});
}

Status read_u32(const Node& node, std::uint32_t& out) {
  return json::Codec<std::uint32_t>::decode(node, out, {});
}

Status read_strings(const Node& node, std::vector<std::string>& out) {
  return json::Codec<std::vector<std::string>>::decode(node, out, {});
}

Status read_metadata(const Node& node, std::map<std::string, std::string>& out) {
  return json::Codec<std::map<std::string, std::string>>::decode(node, out, {});
}

Status read_date(const Node& node, Date& out) {
  if (node.kind() != Kind::String) return make_unexpected(node.invalid_type("a string"));
  std::string_view text = node.string_value();
  // Dates are read as the journal reader reads them, so a model speaks of the same days.
  auto date = journal::parse_date_text(text);
  if (!date) return make_unexpected(node.error_after("无法解析日期：" + std::string(text)));
  // Copied field by field from the journal parser's result into the model's Date; out stays
  // untouched when the text is no date.
  out = Date{date->year, date->month, date->day};
  return {};
}

// Takes a decimal from a string or from a JSON number, and writes out only on success. The string
// form spares the value a trip through a double.
Status read_decimal(const Node& node, Decimal& out) {
  switch (node.kind()) {
    case Kind::String: {
      std::string_view text = node.string_value();
      auto plain = Decimal::parse(text);
      if (plain) {
        out = *plain;
        return {};
      }
      // Exponent notation is tried only after plain notation fails, so a text the first parser
      // accepts never reaches this one.
      auto scientific = Decimal::parse_scientific(text);
      if (scientific) {
        out = *scientific;
        return {};
      }
      return make_unexpected(node.invalid_value(kDecimalExpected));
    }
    // Integers skip the floating-point branch. As a double, 9007199254740993 would become
    // 9007199254740992.
    case Kind::Unsigned:
      out = Decimal::from_u64(node.unsigned_value());
      return {};
    case Kind::Signed:
      out = Decimal::from_i64(node.signed_value());
      return {};
    case Kind::Float: {
      // The shortest text that reads back to the same double, so 0.1 is exactly 0.1.
      auto value = Decimal::from_f64(node.float_value());
      // The kind is right but this number has no Decimal form, hence an invalid value and not an
      // invalid type.
      if (!value) return make_unexpected(node.invalid_value(kDecimalExpected));
      out = *value;
      return {};
    }
    // Null lands here too, so a decimal that may be null has to be read through read_optional, as
    // the tolerance is.
    default:
      return make_unexpected(node.invalid_type(kDecimalExpected));
  }
}

Status read_code(const Node& node, model::ErrorCode& out) {
  if (node.kind() != Kind::String) return make_unexpected(node.invalid_type("a string"));
  std::string_view text = node.string_value();
  auto code = model::ErrorCode::parse(text);
  // An unknown code fails the whole read; it is not kept as plain text or mapped to a general
  // code.
  if (!code) return make_unexpected(node.error_after("未知错误码：" + std::string(text)));
  out = *code;
  return {};
}

template <class T, Status (*Read)(const Node&, T&)>
Status read_optional(const Node& node, std::optional<T>& out) {
  // Null empties the target. In the object form a missing key never calls this reader, so in a
  // fresh record both a missing key and a null end as an empty optional.
  if (node.is_null()) {
    out.reset();
    return {};
  }
  // Decoded into a local first, so a failed read leaves out as it was.
  T value{};
  auto st = Read(node, value);
  if (!st) return st;
  out = std::move(value);
  return {};
}

template <class T, Status (*Read)(const Node&, T&)>
Status read_list(const Node& node, std::vector<T>& out) {
  // An empty array gives an empty vector, but null is an error. A list that may be null needs its
  // own test before the call, as "closes" has.
  if (node.kind() != Kind::Array) return make_unexpected(node.invalid_type("a sequence"));
  std::vector<T> items;
  items.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    // A fresh item for each element, so an optional field set by one element cannot show up in the
    // next.
    T item{};
    auto st = Read(node.element(i), item);
    if (!st) return st;
    items.push_back(std::move(item));
  }
  // Replaces the old contents in one step; if an element fails, out keeps what it had.
  out = std::move(items);
  return {};
}

// ---- records -----------------------------------------------------------------------------------

template <class T>
struct Key {
  // Compared exactly, including case. The place in the table is also the element's position in the
  // array form, so reordering entries changes which arrays can be read.
  std::string_view name;
  // Looked at only in the object form. Arrays go by array_min instead.
  bool required;
  // A plain function pointer, so the lambdas in the tables must not capture anything; that also
  // lets the tables be constexpr.
  Status (*read)(const Node&, T&);
};

// Reads one record by its key table. `array_min` is the element count an array must at least
// have; keys past it are optional trailing values that an array may leave out.
template <class T, std::size_t N>
Status read_record(const Node& node, T& out, std::string_view name,
                   const std::array<Key<T>, N>& keys, std::size_t array_min = N) {
  if (node.kind() == Kind::Object) {
    // One flag per table entry, used both to refuse repeated keys and to find missing ones.
    std::array<bool, N> seen{};
    Status st;
    node.each_member([&](std::size_t m, std::string_view key, const Node& value) {
      // N is no valid index and stands for "not in the table".
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (keys[i].name == key) {
          index = i;
          break;
        }
      }
      // Unknown keys are skipped without decoding their values, so a model may carry extra fields.
      if (index == N) return true;
      // Only known names are tested: a second "line" in one record fails, while an unknown key met
      // twice passes.
      if (seen[index]) {
        st = make_unexpected(node.error_after_key(m, "duplicate field `" + std::string(key) + "`"));
        return false;
      }
      seen[index] = true;
      st = keys[index].read(value, out);
      // False ends the walk, so st still holds the first error when it is tested below.
      return st.has_value();
    });
    // An error inside a member wins over a missing field. For an empty object st is still a
    // success, and the loop below names the first required key in table order: `value` for an
    // amount.
    if (!st) return st;
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && keys[i].required) {
        return make_unexpected(
            node.error_after("missing field `" + std::string(keys[i].name) + "`"));
      }
    }
    return {};
  }
  if (node.kind() == Kind::Array) {
    const std::size_t given = node.size();
    // Elements are read before the length is judged, so a bad element is reported ahead of a wrong
    // count. Elements past N are never decoded.
    for (std::size_t i = 0; i < N && i < given; ++i) {
      auto st = keys[i].read(node.element(i), out);
      if (!st) return st;
    }
    // With 7 keys and array_min 6, as for the ledger, 5 elements fail here, 6 and 7 pass, and 8
    // fail below. Where array_min keeps its default N, optional keys also need an element: a
    // posting may be {"account": "A"} but not ["A"], which has to be ["A", null].
    if (given < array_min) {
      return make_unexpected(node.error_after("invalid length " + std::to_string(given) +
                                              ", expected struct " + std::string(name) + " with " +
                                              std::to_string(array_min) + " elements"));
    }
    if (given > N) {
      return make_unexpected(node.error_after("invalid length " + std::to_string(given) +
                                              ", expected fewer elements in array"));
    }
    return {};
  }
  return make_unexpected(node.invalid_type("struct " + std::string(name)));
}

// Reads {"value": "12.50", "currency": "CNY"} or the short form ["12.50", "CNY"] into the same
// amount.
Status read_amount(const Node& node, model::AmountView& out) {
  static constexpr std::array<Key<model::AmountView>, 2> keys{{
      {"value", true, [](const Node& n, model::AmountView& r) { return read_decimal(n, r.value); }},
      {"currency", true,
       [](const Node& n, model::AmountView& r) { return read_string(n, r.currency); }},
  }};
  return read_record(node, out, "AmountView", keys);
}

// All six keys are required, so an account without currencies or metadata still has to send them
// as empty containers.
Status read_account(const Node& node, ParsedAccount& out) {
  static constexpr std::array<Key<ParsedAccount>, 6> keys{{
      {"account", true, [](const Node& n, ParsedAccount& r) { return read_string(n, r.account); }},
      {"currencies", true,
       [](const Node& n, ParsedAccount& r) { return read_strings(n, r.currencies); }},
      {"metadata", true,
       [](const Node& n, ParsedAccount& r) { return read_metadata(n, r.metadata); }},
      {"date", true, [](const Node& n, ParsedAccount& r) { return read_date(n, r.date); }},
      {"file", true, [](const Node& n, ParsedAccount& r) { return read_string(n, r.file); }},
      {"line", true, [](const Node& n, ParsedAccount& r) { return read_u32(n, r.line); }},
  }};
  return read_record(node, out, "ParsedAccount", keys);
}

// A missing or null amount is kept as "no amount" and is not turned into zero.
Status read_posting(const Node& node, ParsedPosting& out) {
  static constexpr std::array<Key<ParsedPosting>, 2> keys{{
      {"account", true, [](const Node& n, ParsedPosting& r) { return read_string(n, r.account); }},
      {"amount", false,
       [](const Node& n, ParsedPosting& r) {
         return read_optional<model::AmountView, read_amount>(n, r.amount);
       }},
  }};
  return read_record(node, out, "ParsedPosting", keys);
}

// An empty postings array is accepted; nothing here asks for a minimum number of postings or for a
// balance.
Status read_transaction(const Node& node, ParsedTransaction& out) {
  static constexpr std::array<Key<ParsedTransaction>, 5> keys{{
      {"date", true, [](const Node& n, ParsedTransaction& r) { return read_date(n, r.date); }},
      {"description", true,
       [](const Node& n, ParsedTransaction& r) { return read_string(n, r.description); }},
      {"postings", true,
       [](const Node& n, ParsedTransaction& r) {
         return read_list<ParsedPosting, read_posting>(n, r.postings);
       }},
      {"file", true, [](const Node& n, ParsedTransaction& r) { return read_string(n, r.file); }},
      {"line", true, [](const Node& n, ParsedTransaction& r) { return read_u32(n, r.line); }},
  }};
  return read_record(node, out, "ParsedTransaction", keys);
}

// The tolerance stays empty when it is missing or null, which keeps it distinct from an explicit
// zero.
Status read_balance(const Node& node, ParsedBalanceAssertion& out) {
  using B = ParsedBalanceAssertion;
  static constexpr std::array<Key<B>, 6> keys{{
      {"date", true, [](const Node& n, B& r) { return read_date(n, r.date); }},
      {"account", true, [](const Node& n, B& r) { return read_string(n, r.account); }},
      {"amount", true, [](const Node& n, B& r) { return read_amount(n, r.amount); }},
      {"tolerance", false,
       [](const Node& n, B& r) { return read_optional<Decimal, read_decimal>(n, r.tolerance); }},
      {"file", true, [](const Node& n, B& r) { return read_string(n, r.file); }},
      {"line", true, [](const Node& n, B& r) { return read_u32(n, r.line); }},
  }};
  return read_record(node, out, "ParsedBalanceAssertion", keys);
}

// The JSON key is sourceAccount while the field is source_account; the table is the only link
// between the two spellings.
Status read_pad(const Node& node, ParsedPad& out) {
  static constexpr std::array<Key<ParsedPad>, 5> keys{{
      {"date", true, [](const Node& n, ParsedPad& r) { return read_date(n, r.date); }},
      {"account", true, [](const Node& n, ParsedPad& r) { return read_string(n, r.account); }},
      {"sourceAccount", true,
       [](const Node& n, ParsedPad& r) { return read_string(n, r.source_account); }},
      {"file", true, [](const Node& n, ParsedPad& r) { return read_string(n, r.file); }},
      {"line", true, [](const Node& n, ParsedPad& r) { return read_u32(n, r.line); }},
  }};
  return read_record(node, out, "ParsedPad", keys);
}

// File and line are optional independently of each other. parsed_diagnostic later handles each
// combination.
Status read_diagnostic(const Node& node, ParsedDiagnostic& out) {
  using D = ParsedDiagnostic;
  static constexpr std::array<Key<D>, 4> keys{{
      {"code", true, [](const Node& n, D& r) { return read_code(n, r.code); }},
      {"message", true, [](const Node& n, D& r) { return read_string(n, r.message); }},
      {"file", false,
       [](const Node& n, D& r) { return read_optional<std::string, read_string>(n, r.file); }},
      {"line", false,
       [](const Node& n, D& r) { return read_optional<std::uint32_t, read_u32>(n, r.line); }},
  }};
  return read_record(node, out, "ParsedDiagnostic", keys);
}

// Account comes before date here, whereas pads, transactions and balances begin with the date.
// This matters to a parser that sends arrays.
Status read_close(const Node& node, ParsedClose& out) {
  static constexpr std::array<Key<ParsedClose>, 4> keys{{
      {"account", true, [](const Node& n, ParsedClose& r) { return read_string(n, r.account); }},
      {"date", true, [](const Node& n, ParsedClose& r) { return read_date(n, r.date); }},
      {"file", true, [](const Node& n, ParsedClose& r) { return read_string(n, r.file); }},
      {"line", true, [](const Node& n, ParsedClose& r) { return read_u32(n, r.line); }},
  }};
  return read_record(node, out, "ParsedClose", keys);
}

// The version is read but not judged, so a model of another version decodes here and is refused
// later by check_parsed.
Status read_ledger(const Node& node, ParsedLedger& out) {
  using L = ParsedLedger;
  // "closes" is last and optional, so a six-element array without it is a whole model; a parser
  // that leaves closes out is caught by the engine's count of close lines.
  static constexpr std::array<Key<L>, 7> keys{{
      {"apiVersion", true, [](const Node& n, L& r) { return read_u32(n, r.api_version); }},
      {"accounts", true,
       [](const Node& n, L& r) { return read_list<ParsedAccount, read_account>(n, r.accounts); }},
      {"transactions", true,
       [](const Node& n, L& r) {
         return read_list<ParsedTransaction, read_transaction>(n, r.transactions);
       }},
      {"balanceAssertions", true,
       [](const Node& n, L& r) {
         return read_list<ParsedBalanceAssertion, read_balance>(n, r.balance_assertions);
       }},
      {"pads", true, [](const Node& n, L& r) { return read_list<ParsedPad, read_pad>(n, r.pads); }},
      {"diagnostics", true,
       [](const Node& n, L& r) {
         return read_list<ParsedDiagnostic, read_diagnostic>(n, r.diagnostics);
       }},
      {"closes", false,
       [](const Node& n, L& r) {
         // Null counts the same as leaving the key out, so a seven-element array may end in null.
         // The other lists of the ledger refuse null.
         if (n.is_null()) {
           r.closes.clear();
           return Status{};
         }
         return read_list<ParsedClose, read_close>(n, r.closes);
       }},
  }};
  // Six is the number of keys ahead of "closes". A new optional key has to go at the end with this
  // number unchanged, or existing six-element arrays stop being readable.
  return read_record(node, out, "ParsedLedger", keys, 6);
}

}  // namespace

Result<ParsedLedger, json::Error> read_parsed_ledger(const json::Node& node) {
  ParsedLedger ledger;
  auto st = read_ledger(node, ledger);
  if (!st) return make_unexpected(std::move(st.error()));
  return ledger;
}

Result<ParsedLedger, json::Error> read_parsed_ledger(const nlohmann::json& value) {
  return read_parsed_ledger(json::Node(value));
}

// Malformed JSON and a well-formed document of the wrong shape both come back as json::Error. The
// document lives in this frame until decoding is done.
Result<ParsedLedger, json::Error> read_parsed_ledger_text(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return make_unexpected(std::move(doc.error()));
  return read_parsed_ledger(json::Node(*doc));
}

nlohmann::json files_to_json(const std::vector<ParsedFile>& files) { return json::to_value(files); }

}  // namespace ledger_core::engine::parsed
