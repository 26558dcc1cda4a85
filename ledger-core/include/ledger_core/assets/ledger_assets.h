#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ledger_core/assets/asset_error.h"
#include "ledger_core/io_error.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/json/record.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"

namespace ledger_core::assets {

// The ledger's metadata folder ".ledger", seen through the ledger's shared store. Every `path` is
// relative to ".ledger" (normalised like any store path; empty names ".ledger" itself) and is
// checked against the store's sandbox before anything else happens, so the store's refusals come
// back unchanged. Usable from any thread.
class LedgerAssets {
 public:
  explicit LedgerAssets(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  const std::shared_ptr<store::Store>& store() const { return store_; }

  // The root-relative form: ".ledger" or ".ledger/<normalised path>".
  Result<std::filesystem::path, IoError> path(const std::filesystem::path& path) const;
  // The absolute path for messages; a refused or empty path gives the root joined with ".ledger".
  std::filesystem::path display_path(const std::filesystem::path& path) const;

  Result<std::string, IoError> read(const std::filesystem::path& path) const;
  // `read`, then the bytes must be UTF-8, else invalid data "账本资产不是 UTF-8".
  Result<std::string, IoError> read_to_string(const std::filesystem::path& path) const;
  // The store's read_limited of the file: at most `limit` bytes and one more, a longer text
  // meaning a longer file. Text within the limit must be UTF-8, as for read_to_string.
  Result<std::string, IoError> read_text_limited(const std::filesystem::path& path,
                                                 std::uint64_t limit) const;
  // The same for a file that others may have placed (a plugin's files), read without following
  // any link below the ledger root, wherever it points: a link reads as a missing file.
  Result<std::string, IoError> read_placed_text(const std::filesystem::path& path,
                                                std::uint64_t limit) const;
  // All entries, in byte order.
  Result<std::vector<std::string>, IoError> read_dir(const std::filesystem::path& path) const;
  Result<store::FileStat, IoError> stat(const std::filesystem::path& path) const;
  // False when refused or on any error.
  bool exists(const std::filesystem::path& path) const;
  bool is_file(const std::filesystem::path& path) const;
  bool is_dir(const std::filesystem::path& path) const;
  // A regular file that read_placed_text would read; false on any error.
  bool is_placed_file(const std::filesystem::path& path) const;

  // Creates missing folders (".ledger" included), then replaces the file atomically.
  Result<void, IoError> write(const std::filesystem::path& path, std::string_view bytes) const;
  // Adds `text` as one line: a line feed follows unless `text` already ends with one (empty text
  // adds an empty line). A missing file counts as empty. Appenders of one file, in any thread or
  // process, take turns, so no line is ever lost; the file is replaced atomically each time.
  Result<void, IoError> append_line(const std::filesystem::path& path, std::string_view text) const;
  // Waits for and takes the exclusive lock that guards the asset `path`: one lock file per asset
  // in ".ledger/.locks", so every writer of the asset, in any thread or process, takes the same
  // lock (append_line takes it too). Not reentrant.
  Result<store::StoreLock, IoError> lock(const std::filesystem::path& path) const;
  // Creates the target's missing folders, then the store's rename.
  Result<void, IoError> rename(const std::filesystem::path& from,
                               const std::filesystem::path& to) const;
  Result<void, IoError> remove_file(const std::filesystem::path& path) const;
  Result<void, IoError> remove_dir_all(const std::filesystem::path& path) const;
  Result<void, IoError> create_dir_all(const std::filesystem::path& path) const;

  // Copies the folder tree at `source_path` of `source` to `target_path`, never overwriting an
  // existing file. Stops at the first failure; what was copied stays.
  Result<void, AssetError> copy_from(const store::Store& source,
                                     const std::filesystem::path& source_path,
                                     const std::filesystem::path& target_path) const;

  // The text of a JSON record file: none when the file is missing; other read failures (not UTF-8
  // included) are AssetError Io.
  Result<std::optional<std::string>, AssetError> read_json_text(
      const std::filesystem::path& path) const;
  // Writes pretty JSON text followed by one line feed, atomically.
  Result<void, AssetError> write_json_text(const std::filesystem::path& path,
                                           std::string_view pretty) const;

  // A record of type T (by default any JSON value) read by its own reader from the file's text:
  // one value, white space around it allowed; none when the file is missing. Reader errors carry
  // " at line L column C".
  template <class T = nlohmann::json>
  Result<std::optional<T>, AssetError> read_json(const std::filesystem::path& path) const {
    return read_json_with(path, [](std::string_view text) -> Result<T, std::string> {
      auto got = [text] {
        if constexpr (std::is_same_v<T, nlohmann::json>) {
          return json::parse(text);
        } else {
          return json::decode_text<T>(text);
        }
      }();
      if (!got) return make_unexpected(got.error().text());
      return std::move(*got);
    });
  }
  // The record (or JSON value) as pretty text with two-space indentation and a final line feed,
  // written atomically; record keys in declaration order, object values in key order.
  template <class T>
  Result<void, AssetError> write_json(const std::filesystem::path& path, const T& record) const {
    return write_json_with(path, record, [](const T& r) -> Result<std::string, std::string> {
      std::string text = json::to_pretty_text(r);
      // Text that is not UTF-8 would be unreadable JSON.
      if (auto bad = json::utf8_error(text)) return make_unexpected(std::move(*bad));
      return text;
    });
  }

  // A record through its own reader: `decode(std::string_view text)` returns Result<T, std::string>
  // with the reader's message; a failure becomes AssetError Json.
  template <class Decode>
  auto read_json_with(const std::filesystem::path& path, Decode&& decode) const
      -> Result<std::optional<typename std::invoke_result_t<Decode, std::string_view>::value_type>,
                AssetError> {
    using T = typename std::invoke_result_t<Decode, std::string_view>::value_type;
    auto text = read_json_text(path);
    if (!text) return make_unexpected(std::move(text.error()));
    if (!*text) return std::optional<T>();
    auto record = std::forward<Decode>(decode)(std::string_view(**text));
    if (!record)
      return make_unexpected(AssetError::json(path.string(), std::string(record.error())));
    return std::optional<T>(std::move(*record));
  }

  // A record through its own writer: `encode(record)` returns Result<std::string, std::string>
  // holding the pretty text (two-space indentation, no final line feed) or the writer's message.
  template <class T, class Encode>
  Result<void, AssetError> write_json_with(const std::filesystem::path& path, const T& record,
                                           Encode&& encode) const {
    auto text = std::forward<Encode>(encode)(record);
    if (!text) return make_unexpected(AssetError::json(path.string(), std::string(text.error())));
    return write_json_text(path, *text);
  }

 private:
  // The mapped path once the store's sandbox allows it.
  Result<std::filesystem::path, IoError> checked(const std::filesystem::path& path) const;

  std::shared_ptr<store::Store> store_;
};

}  // namespace ledger_core::assets
