#pragma once

// Request records of the core commands: the input of each ledger and raw file command. Dates and
// amounts stay texts here; the command bus parses them when it runs the command.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ledger_core/json/record.h"

namespace ledger_commands::dto {

// The input of commands without arguments; those commands ignore whatever they are given.
struct EmptyInput {
  bool operator==(const EmptyInput&) const = default;
};

// Input of "core.load": the ledger root folder to open.
struct LoadRequest {
  std::string root;
  bool operator==(const LoadRequest&) const = default;
};

// Input of "core.balance": the balance of `account` in `currency` at the end of `as_of`.
struct BalanceRequest {
  std::string account;
  std::string as_of;
  std::string currency;
  bool operator==(const BalanceRequest&) const = default;
};

// Input of "core.entries": the account's entries from `since` on (none or empty: all).
struct EntriesRequest {
  std::string account;
  std::optional<std::string> since;
  bool operator==(const EntriesRequest&) const = default;
};

// An amount as decimal text with its currency.
struct AmountInput {
  std::string value;
  std::string currency;
  bool operator==(const AmountInput&) const = default;
};

// Input of "core.preview_calibration".
struct PreviewRequest {
  std::string account;
  std::string day;
  AmountInput real;
  bool operator==(const PreviewRequest&) const = default;
};

// Input of "core.init_ledger": an empty folder and the date of the system accounts' open lines.
struct InitLedgerRequest {
  std::string root;
  std::string day;
  bool operator==(const InitLedgerRequest&) const = default;
};

// Input of "core.add_entry"; no counter account lets the writer pick its default one.
struct AddEntryRequest {
  std::string account;
  std::string description;
  AmountInput amount;
  std::string date;
  std::optional<std::string> counter_account;
  std::vector<std::string> tags;
  bool operator==(const AddEntryRequest&) const = default;
};

// Input of "core.create_account".
struct CreateAccountRequest {
  std::string account;
  std::vector<std::string> currencies;
  std::string day;
  std::map<std::string, std::string> metadata;
  bool operator==(const CreateAccountRequest&) const = default;
};

// Input of "core.update_account": a metadata value of none removes that key; an absent open
// date or currency list leaves it unchanged.
struct UpdateAccountRequest {
  std::string account;
  std::map<std::string, std::optional<std::string>> metadata;
  std::optional<std::string> open_date;
  std::optional<std::vector<std::string>> currencies;
  bool operator==(const UpdateAccountRequest&) const = default;
};

// Input of "core.rename_account".
struct RenameAccountRequest {
  std::string account;
  std::string new_account;
  bool operator==(const RenameAccountRequest&) const = default;
};

// Input of "core.close_account".
struct CloseAccountRequest {
  std::string account;
  std::string day;
  bool operator==(const CloseAccountRequest&) const = default;
};

// Input of "core.reopen_account".
struct ReopenAccountRequest {
  std::string account;
  bool operator==(const ReopenAccountRequest&) const = default;
};

// One part of a calibration's difference, booked as its own entry.
struct SplitInput {
  std::string description;
  std::optional<std::string> amount;
  std::optional<std::string> counter_account;
  bool operator==(const SplitInput&) const = default;
};

// Input of "core.calibrate"; every field, `splits` and `pad_remainder` included, is required.
struct CalibrateRequest {
  std::string account;
  std::string day;
  AmountInput real;
  std::vector<SplitInput> splits;
  bool pad_remainder = false;
  bool operator==(const CalibrateRequest&) const = default;
};

// Input of "core.remove_pad": `day` is the calibration day; the assertion lies on the next day.
struct RemovePadRequest {
  std::string account;
  std::string day;
  std::string currency;
  bool operator==(const RemovePadRequest&) const = default;
};

// Input of "core.file_read": a path relative to the ledger root.
struct FileReadRequest {
  std::string path;
  bool operator==(const FileReadRequest&) const = default;
};

// Input of "core.file_write"; with `expected_fingerprint` the write is refused when the file's
// current token differs.
struct FileWriteRequest {
  std::string path;
  std::string text;
  std::optional<std::string> expected_fingerprint;
  bool operator==(const FileWriteRequest&) const = default;
};

// Input of "core.file_delete".
struct FileDeleteRequest {
  std::string path;
  bool operator==(const FileDeleteRequest&) const = default;
};

// Input of "core.file_rename".
struct FileRenameRequest {
  std::string from;
  std::string to;
  bool operator==(const FileRenameRequest&) const = default;
};

}  // namespace ledger_commands::dto

template <>
struct ledger_core::json::Record<ledger_commands::dto::EmptyInput> {
  using T = ledger_commands::dto::EmptyInput;
  static constexpr std::string_view name = "EmptyInput";
  static constexpr std::string_view description =
      "无输入命令的占位 schema（账户列表、诊断、能力发现）。";
  static constexpr auto fields = std::tuple{};
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::LoadRequest> {
  using T = ledger_commands::dto::LoadRequest;
  static constexpr std::string_view name = "LoadRequest";
  static constexpr auto fields = std::tuple{
      field("root", &T::root),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::BalanceRequest> {
  using T = ledger_commands::dto::BalanceRequest;
  static constexpr std::string_view name = "BalanceRequest";
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
      field("asOf", &T::as_of),
      field("currency", &T::currency),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::EntriesRequest> {
  using T = ledger_commands::dto::EntriesRequest;
  static constexpr std::string_view name = "EntriesRequest";
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
      field("since", &T::since),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::AmountInput> {
  using T = ledger_commands::dto::AmountInput;
  static constexpr std::string_view name = "AmountInput";
  static constexpr auto fields = std::tuple{
      field("value", &T::value),
      field("currency", &T::currency),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::PreviewRequest> {
  using T = ledger_commands::dto::PreviewRequest;
  static constexpr std::string_view name = "PreviewRequest";
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
      field("day", &T::day),
      field("real", &T::real),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::InitLedgerRequest> {
  using T = ledger_commands::dto::InitLedgerRequest;
  static constexpr std::string_view name = "InitLedgerRequest";
  static constexpr auto fields = std::tuple{
      field("root", &T::root),
      field("day", &T::day),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::AddEntryRequest> {
  using T = ledger_commands::dto::AddEntryRequest;
  static constexpr std::string_view name = "AddEntryRequest";
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
      field("description", &T::description),
      field("amount", &T::amount),
      field("date", &T::date),
      field("counterAccount", &T::counter_account),
      field("tags", &T::tags),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::CreateAccountRequest> {
  using T = ledger_commands::dto::CreateAccountRequest;
  static constexpr std::string_view name = "CreateAccountRequest";
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
      field("currencies", &T::currencies),
      field("day", &T::day),
      field("metadata", &T::metadata),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::UpdateAccountRequest> {
  using T = ledger_commands::dto::UpdateAccountRequest;
  static constexpr std::string_view name = "UpdateAccountRequest";
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
      field("metadata", &T::metadata),
      field("openDate", &T::open_date),
      field("currencies", &T::currencies),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::RenameAccountRequest> {
  using T = ledger_commands::dto::RenameAccountRequest;
  static constexpr std::string_view name = "RenameAccountRequest";
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
      field("newAccount", &T::new_account),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::CloseAccountRequest> {
  using T = ledger_commands::dto::CloseAccountRequest;
  static constexpr std::string_view name = "CloseAccountRequest";
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
      field("day", &T::day),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::ReopenAccountRequest> {
  using T = ledger_commands::dto::ReopenAccountRequest;
  static constexpr std::string_view name = "ReopenAccountRequest";
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::SplitInput> {
  using T = ledger_commands::dto::SplitInput;
  static constexpr std::string_view name = "SplitInput";
  static constexpr auto fields = std::tuple{
      field("description", &T::description),
      field("amount", &T::amount),
      field("counterAccount", &T::counter_account),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::CalibrateRequest> {
  using T = ledger_commands::dto::CalibrateRequest;
  static constexpr std::string_view name = "CalibrateRequest";
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
      field("day", &T::day),
      field("real", &T::real),
      field("splits", &T::splits),
      field("padRemainder", &T::pad_remainder),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::RemovePadRequest> {
  using T = ledger_commands::dto::RemovePadRequest;
  static constexpr std::string_view name = "RemovePadRequest";
  static constexpr std::string_view description =
      "`day` 为校准日；断言位于次日，删除的是该断言前的 `pad`。";
  static constexpr auto fields = std::tuple{
      field("account", &T::account),
      field("day", &T::day),
      field("currency", &T::currency),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::FileReadRequest> {
  using T = ledger_commands::dto::FileReadRequest;
  static constexpr std::string_view name = "FileReadRequest";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::FileWriteRequest> {
  using T = ledger_commands::dto::FileWriteRequest;
  static constexpr std::string_view name = "FileWriteRequest";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),
      field("text", &T::text),
      field("expectedFingerprint", &T::expected_fingerprint),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::FileDeleteRequest> {
  using T = ledger_commands::dto::FileDeleteRequest;
  static constexpr std::string_view name = "FileDeleteRequest";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::FileRenameRequest> {
  using T = ledger_commands::dto::FileRenameRequest;
  static constexpr std::string_view name = "FileRenameRequest";
  static constexpr auto fields = std::tuple{
      field("from", &T::from),
      field("to", &T::to),
  };
};
