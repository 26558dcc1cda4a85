#pragma once

// Routines shared by the whole package manager: error conversion, the plugin id rule, hex digests
// and the UTC timestamp.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ledger_commands/error.h"
#include "ledger_core/assets/asset_error.h"
#include "ledger_core/io_error.h"
#include "ledger_core/result.h"

namespace ledger_commands::market {

// A file error on `path` (relative to ".ledger"): a store refusal (permission denied) is
// ("path_outside_ledger", "路径越界：{path}"), a read-only file system ("ledger_not_writable",
// "ledger not writable: {path}"), anything else ("market_io_error", "{path}：{error}").
error::CommandError map_io_error(const std::filesystem::path& path,
                                 const ledger_core::IoError& error);
// An asset error with its own text ("{path}：{error}"): permission denied "path_outside_ledger",
// a read-only file system "ledger_not_writable" (with its own text), other I/O
// "market_io_error", JSON "market_index_invalid".
error::CommandError map_asset_error(const ledger_core::assets::AssetError& error);

// The plugin id rule: 1 to 64 bytes, an ASCII letter or digit first, then ASCII letters, digits,
// "-", "." or "_". Else ("invalid_argument", "非法插件 id：{id}").
ledger_core::Result<void, error::CommandError> valid_plugin_id(std::string_view id);
bool is_valid_plugin_id(std::string_view id);

// Two lower-case hexadecimal digits per byte.
std::string hex(std::string_view bytes);

// SHA-256 of bytes given in parts. The library that computes it is loaded the first time a digest
// is made, so that a program that never hashes a package does not load it when it starts; a
// digest that could not be made (no such library, or it failed) is the internal error
// "无法计算 SHA-256：{reason}".
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits.
  ledger_core::Result<std::string, error::CommandError> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
ledger_core::Result<std::string, error::CommandError> sha256_hex(std::string_view bytes);

namespace detail {
struct DigestFunctions;
// The digest functions of the library `name` (as dlopen names it; Sha256 uses the system's
// libcrypto), loaded when first asked for. Loaded, they are kept for the life of the process; a
// failure is not kept, and the next call tries again: a host out of descriptors for a moment is
// not left without digests until it restarts. Any thread may ask.
class DigestLibrary {
 public:
  explicit DigestLibrary(std::string name);
  ~DigestLibrary();
  DigestLibrary(const DigestLibrary&) = delete;
  DigestLibrary& operator=(const DigestLibrary&) = delete;

  // The functions, or why they cannot be had.
  ledger_core::Result<const DigestFunctions*, std::string> functions();

 private:
  std::string name_;
  std::mutex mutex_;
  std::unique_ptr<const DigestFunctions> loaded_;
};
}  // namespace detail

// Whole seconds since 1970 (0 before it).
std::int64_t unix_seconds_now();
// "YYYY-MM-DDTHH:MM:SSZ" of a Unix time (proleptic Gregorian, year at least four digits).
std::string iso8601_utc(std::int64_t seconds);
// iso8601_utc of the current time.
std::string iso8601_now();

}  // namespace ledger_commands::market
