#pragma once

// The records a parser hands the engine in place of the built-in reading: the snapshot of the
// journal files it read and the model it made of them. Every path is the root-relative text of a
// snapshot file, compared by exact text; lines are 1-based.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ledger_core/date.h"
#include "ledger_core/decimal.h"
#include "ledger_core/engine/diagnostic.h"
#include "ledger_core/engine/model.h"

namespace ledger_core::engine::parsed {

// One journal file of the snapshot: its root-relative path and its full, unchanged content.
struct ParsedFile {
  std::string path;
  std::string text;

  bool operator==(const ParsedFile&) const = default;
};

// An open directive.
struct ParsedAccount {
  std::string account;
  std::vector<std::string> currencies;  // empty: any currency
  std::map<std::string, std::string> metadata;
  Date date;
  std::string file;
  std::uint32_t line = 0;

  bool operator==(const ParsedAccount&) const = default;
};

struct ParsedPosting {
  std::string account;
  std::optional<model::AmountView> amount;  // none: left to inference

  bool operator==(const ParsedPosting&) const = default;
};

struct ParsedTransaction {
  Date date;
  std::string description;
  std::vector<ParsedPosting> postings;
  std::string file;
  std::uint32_t line = 0;

  bool operator==(const ParsedTransaction&) const = default;
};

struct ParsedBalanceAssertion {
  Date date;
  std::string account;
  model::AmountView amount;  // the expected balance
  std::optional<Decimal> tolerance;
  std::string file;
  std::uint32_t line = 0;

  bool operator==(const ParsedBalanceAssertion&) const = default;
};

struct ParsedPad {
  Date date;
  std::string account;         // the account to fill
  std::string source_account;  // where the difference comes from
  std::string file;
  std::uint32_t line = 0;

  bool operator==(const ParsedPad&) const = default;
};

// A finding of the parser.
struct ParsedDiagnostic {
  model::ErrorCode code = model::ErrorCode::ParseError;
  std::string message;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;

  bool operator==(const ParsedDiagnostic&) const = default;
};

// A close directive.
struct ParsedClose {
  std::string account;
  Date date;
  std::string file;
  std::uint32_t line = 0;

  bool operator==(const ParsedClose&) const = default;
};

// The model a parser returns. Only version 1 is accepted by the engine.
struct ParsedLedger {
  std::uint32_t api_version = 1;
  std::vector<ParsedAccount> accounts;
  std::vector<ParsedTransaction> transactions;
  std::vector<ParsedBalanceAssertion> balance_assertions;
  std::vector<ParsedPad> pads;
  std::vector<ParsedDiagnostic> diagnostics;
  std::vector<ParsedClose> closes;

  bool operator==(const ParsedLedger&) const = default;
};

}  // namespace ledger_core::engine::parsed

namespace ledger_core::engine::parser {

// A file snapshot and the model a parser made from it.
struct ParsedInput {
  std::vector<parsed::ParsedFile> files;
  parsed::ParsedLedger ledger;

  bool operator==(const ParsedInput&) const = default;
};

}  // namespace ledger_core::engine::parser
