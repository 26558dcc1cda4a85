/*
 * Defines plain value structs that carry command results, and maps each to JSON through a
 * ledger_core::json::Record specialization further down. A command fills a struct, and its record
 * then pairs each JSON key with a pointer to the member holding the value. Rows such as
 * AccountRow, BalanceRow and AutoPadRow are nested inside the larger responses, so changing one
 * changes each response that contains it. The structs hold their data by value, share no state and
 * check nothing, so rules between members are up to the code that fills them.
 */
#pragma once

// Result records of the core commands: the "data" of a successful response. Dates and amounts
// are texts; every key is always written, a none as null.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ledger_commands/descriptor.h"
#include "ledger_commands/dto/diagnostic_row.h"
#include "ledger_core/json/record.h"

namespace ledger_commands::dto {

// One account: declared and used currencies, metadata, latest assertion dates, open and close
// dates.
struct AccountRow {
  std::string account;
  std::vector<std::string> currencies;
  // std::map holds each key once and iterates in byte order of the keys, so the order in which
  // entries were inserted is lost.
  std::map<std::string, std::string> metadata;
  std::optional<std::string> last_assertion;
  std::map<std::string, std::string> last_assertion_dates;
  std::vector<std::string> used_currencies;
  std::string open_date;
  std::optional<std::string> close_date;
  // The defaulted comparison takes in every member, so a new field joins it without further work.
  // Vectors compare element by element: the same currencies in another order make two rows
  // unequal.
  bool operator==(const AccountRow&) const = default;
};

// Output of "core.balance": an amount as decimal text with its currency.
struct BalanceRow {
  // Held as text, so no binary rounding can creep in. Equality is textual too: "1.0" and "1.00"
  // are different values here.
  std::string value;
  std::string currency;
  bool operator==(const BalanceRow&) const = default;
};

// One posting of the queried account; `amount` and `currency` are none together.
struct EntryRow {
  std::string date;
  std::string description;
  // The type does not enforce the pairing with `currency`; code that fills a row must set both or
  // neither.
  std::optional<std::string> amount;
  std::optional<std::string> currency;
  std::string file;
  std::uint32_t line = 0;
  bool operator==(const EntryRow&) const = default;
};

// Output of "core.load"; `files` are relative to the root with "/" separators.
struct LoadResponse {
  std::string root;
  std::vector<std::string> files;
  std::vector<AccountRow> accounts;
  DiagnosticRows diagnostics;
  bool operator==(const LoadResponse&) const = default;
};

// Output of "core.preview_calibration"; `tier` is "rounding" or "difference".
struct PreviewResponse {
  BalanceRow ledger;
  BalanceRow real;
  // Plain text with no currency beside it; the currencies stand only in `ledger` and `real`.
  std::string delta;
  std::string tier;
  bool operator==(const PreviewResponse&) const = default;
};

// Output of "core.doctor".
struct DoctorResponse {
  // Capabilities and HostStatusResponse repeat this default as their own literal. No constant ties
  // the three together, so a change of version has to be made in each.
  std::uint32_t api_version = 1;
  bool ledger_loaded = false;
  // Optional, unlike the root in LoadResponse and HostStatusResponse, so a report can be given
  // without any root.
  std::optional<std::string> root;
  std::size_t account_count = 0;
  std::vector<DiagnosticRow> diagnostics;
  bool operator==(const DoctorResponse&) const = default;
};

// Output of "core.capabilities": the descriptors offered to the caller.
struct Capabilities {
  std::uint32_t api_version = 1;
  std::vector<descriptor::CommandDescriptor> commands;
  bool operator==(const Capabilities&) const = default;
};

// Output of "core.host_status", answered by the host itself.
struct HostStatusResponse {
  std::uint32_t api_version = 1;
  std::uint32_t pid = 0;
  std::string root;
  std::string endpoint;
  std::size_t clients = 0;
  std::size_t jobs_running = 0;
  bool ledger_loaded = false;
  std::uint64_t uptime_seconds = 0;
  bool operator==(const HostStatusResponse&) const = default;
};

// A pad that the writer's finishing pass inserted before a failing balance assertion.
struct AutoPadRow {
  std::string account;
  std::string currency;
  std::string assertion_date;
  std::string amount;
  bool operator==(const AutoPadRow&) const = default;
};

// Output of every ledger write command.
struct WriteResponse {
  // Same row type as in FileWriteResponse; an empty vector means that no pad was reported.
  std::vector<AutoPadRow> auto_padded;
  std::vector<DiagnosticRow> diagnostics;
  bool pad_removed = false;
  bool operator==(const WriteResponse&) const = default;
};

// Output of "core.file_read": the content and its version token.
struct FileReadResponse {
  std::string path;
  std::string text;
  std::string fingerprint;
  bool operator==(const FileReadResponse&) const = default;
};

// Output of "core.file_write", "core.file_delete" and "core.file_rename".
struct FileWriteResponse {
  std::vector<AutoPadRow> auto_padded;
  std::vector<DiagnosticRow> diagnostics;
  bool operator==(const FileWriteResponse&) const = default;
};

}  // namespace ledger_commands::dto

// The specializations stand outside the dto namespace because they belong to ledger_core::json,
// which encloses neither dto nor its types. Names used inside them, such as the unqualified
// `field`, are looked up from there. Each must be declared before the first use that would
// instantiate Record for its type.
template <>
struct ledger_core::json::Record<ledger_commands::dto::AccountRow> {
  using T = ledger_commands::dto::AccountRow;
  // A text of its own, not derived from the struct: renaming the C++ type leaves it as it is.
  static constexpr std::string_view name = "AccountRow";
  // Keys are spelled by hand in camel case, so `last_assertion` becomes "lastAssertion". A member
  // missing from this list would still count in operator== but would have no key in the record.
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
      field("currencies", &T::currencies),
      field("metadata", &T::metadata),
      field("lastAssertion", &T::last_assertion),
      field("lastAssertionDates", &T::last_assertion_dates),
      field("usedCurrencies", &T::used_currencies),
      field("openDate", &T::open_date),
      field("closeDate", &T::close_date),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::BalanceRow> {
  using T = ledger_commands::dto::BalanceRow;
  static constexpr std::string_view name = "BalanceRow";
  // For example, value "10.50" with currency "CNY" becomes {"value": "10.50", "currency": "CNY"};
  // the amount stays a JSON string, not a number.
  static constexpr auto fields = std::tuple{
      field("value", &T::value),
      field("currency", &T::currency),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::EntryRow> {
  using T = ledger_commands::dto::EntryRow;
  static constexpr std::string_view name = "EntryRow";
  // Neither optional is marked omit_if_none(), unlike "details" of CommandError, so a posting
  // without an amount still has "amount": null and "currency": null.
  static constexpr auto fields = std::tuple{
      field("date", &T::date),     field("description", &T::description),
      field("amount", &T::amount), field("currency", &T::currency),
      field("file", &T::file),     field("line", &T::line),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::LoadResponse> {
  using T = ledger_commands::dto::LoadResponse;
  static constexpr std::string_view name = "LoadResponse";
  // "accounts" holds AccountRow elements, each with the keys of its own record above. Keep the
  // records of nested rows ahead of the responses that contain them.
  static constexpr auto fields = std::tuple{
      field("root", &T::root),
      field("files", &T::files),
      field("accounts", &T::accounts),
      field("diagnostics", &T::diagnostics),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::PreviewResponse> {
  using T = ledger_commands::dto::PreviewResponse;
  static constexpr std::string_view name = "PreviewResponse";
  static constexpr auto fields = std::tuple{
      field("ledger", &T::ledger),
      field("real", &T::real),
      field("delta", &T::delta),
      field("tier", &T::tier),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::DoctorResponse> {
  using T = ledger_commands::dto::DoctorResponse;
  static constexpr std::string_view name = "DoctorResponse";
  // The count is marked usize() because std::size_t can be the very same type as a fixed-width
  // integer, so the member's type alone cannot tell them apart. Mark any further std::size_t
  // member likewise.
  static constexpr auto fields = std::tuple{
      field("apiVersion", &T::api_version),
      field("ledgerLoaded", &T::ledger_loaded),
      field("root", &T::root),
      field("accountCount", &T::account_count).usize(),
      field("diagnostics", &T::diagnostics),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::Capabilities> {
  using T = ledger_commands::dto::Capabilities;
  static constexpr std::string_view name = "Capabilities";
  static constexpr auto fields = std::tuple{
      field("apiVersion", &T::api_version),
      field("commands", &T::commands),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::HostStatusResponse> {
  using T = ledger_commands::dto::HostStatusResponse;
  static constexpr std::string_view name = "HostStatusResponse";
  // Runtime text, not a comment: it says that the host answers directly and that the status is
  // available even before a ledger is loaded. That is why the response carries "ledgerLoaded" as a
  // flag instead of failing.
  static constexpr std::string_view description =
      "宿主运行时状态；由宿主直接回答，账本未加载时也可用。";
  // The two std::size_t counts carry usize(); `uptime_seconds` is a fixed 64-bit integer and does
  // not.
  static constexpr auto fields = std::tuple{
      field("apiVersion", &T::api_version),
      field("pid", &T::pid),
      field("root", &T::root),
      field("endpoint", &T::endpoint),
      field("clients", &T::clients).usize(),
      field("jobsRunning", &T::jobs_running).usize(),
      field("ledgerLoaded", &T::ledger_loaded),
      field("uptimeSeconds", &T::uptime_seconds),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::AutoPadRow> {
  using T = ledger_commands::dto::AutoPadRow;
  static constexpr std::string_view name = "AutoPadRow";
  // The amount and its currency are separate keys here, not a nested BalanceRow, so a reader has
  // to join them itself.
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
      field("currency", &T::currency),
      field("assertionDate", &T::assertion_date),
      field("amount", &T::amount),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::WriteResponse> {
  using T = ledger_commands::dto::WriteResponse;
  static constexpr std::string_view name = "WriteResponse";
  // "padRemoved" is a plain bool and therefore present even when false; a reader need not treat a
  // missing key as false.
  static constexpr auto fields = std::tuple{
      field("autoPadded", &T::auto_padded),
      field("diagnostics", &T::diagnostics),
      field("padRemoved", &T::pad_removed),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::FileReadResponse> {
  using T = ledger_commands::dto::FileReadResponse;
  static constexpr std::string_view name = "FileReadResponse";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),
      field("text", &T::text),
      field("fingerprint", &T::fingerprint),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::FileWriteResponse> {
  using T = ledger_commands::dto::FileWriteResponse;
  static constexpr std::string_view name = "FileWriteResponse";
  // Has the first two keys of WriteResponse but no "padRemoved", so code that reads both kinds of
  // answer cannot rely on that key.
  static constexpr auto fields = std::tuple{
      field("autoPadded", &T::auto_padded),
      field("diagnostics", &T::diagnostics),
  };
};
