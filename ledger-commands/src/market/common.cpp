#include "ledger_commands/market/common.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>

namespace ledger_commands::market {

using error::CommandError;

namespace {

// A read-only file system is a ledger that takes no writes, never a path out of bounds.
CommandError not_writable(const std::filesystem::path& path) {
  return CommandError::from_engine(ledger_core::engine::error::EngineError::NotWritable{path});
}

}  // namespace

CommandError map_io_error(const std::filesystem::path& path, const ledger_core::IoError& error) {
  if (error.kind == ledger_core::IoErrorKind::ReadOnlyFilesystem) return not_writable(path);
  if (error.kind == ledger_core::IoErrorKind::PermissionDenied)
    return CommandError::make("path_outside_ledger", "路径越界：" + path.string());
  return CommandError::make("market_io_error", path.string() + "：" + error.message);
}

CommandError map_asset_error(const ledger_core::assets::AssetError& error) {
  using Kind = ledger_core::assets::AssetError::Kind;
  if (error.kind == Kind::Json)
    return CommandError::make("market_index_invalid", error.to_string());
  if (error.io.kind == ledger_core::IoErrorKind::ReadOnlyFilesystem)
    return not_writable(error.path);
  if (error.io.kind == ledger_core::IoErrorKind::PermissionDenied)
    return CommandError::make("path_outside_ledger", error.to_string());
  return CommandError::make("market_io_error", error.to_string());
}

bool is_valid_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id.front())) return false;
  for (char c : id) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

ledger_core::Result<void, CommandError> valid_plugin_id(std::string_view id) {
  if (is_valid_plugin_id(id)) return {};
  return ledger_core::make_unexpected(
      CommandError::invalid_argument("非法插件 id：" + std::string(id)));
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return std::string();
  return hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::int64_t unix_seconds_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::string iso8601_utc(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::chrono::sys_days days{std::chrono::days{seconds / 86400}};
  const std::chrono::year_month_day date{days};
  const std::int64_t rest = seconds % 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return buf;
}

std::string iso8601_now() { return iso8601_utc(unix_seconds_now()); }

}  // namespace ledger_commands::market
