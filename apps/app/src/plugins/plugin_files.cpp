#include "corvane_app_lib/plugins/plugin_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include "ledger_core/fd.h"
#include "ledger_core/json/reader.h"

namespace corvane_app_lib::plugins {

namespace fs = std::filesystem;
using ledger_core::IoErrorKind;
using ledger_core::make_unexpected;

namespace {

fs::path plugin_file(std::string_view plugin_id, std::string_view file) {
  return fs::path("plugins") / std::string(plugin_id) / std::string(file);
}

// True when a component of `rel` below the folder `base` is a link; a component that is missing,
// or that cannot be looked at, ends the look.
bool link_below(const fs::path& base, const fs::path& rel) {
  ledger_core::Fd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return false;
  std::vector<std::string> names;
  for (const auto& part : rel) {
    if (!part.empty() && part != ".") names.push_back(part.native());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    struct stat st {};
    if (::fstatat(dir.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    if (i + 1 == names.size()) break;
    ledger_core::Fd next(
        ::openat(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return false;
    dir = std::move(next);
  }
  return false;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || !is_ascii_alnum(id.front())) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

Result<void, ApiError> validate_plugin_id(std::string_view id) {
  if (!is_plugin_id(id))
    return make_unexpected(ApiError::make("invalid_plugin_id", "非法插件 id：" + std::string(id)));
  return {};
}

ApiError asset_error(const fs::path& rel, const ledger_core::IoError& error) {
  if (error.kind == IoErrorKind::PermissionDenied) {
    return ApiError::make("path_outside_ledger", "路径越界：" + rel.string());
  }
  return ApiError::make("plugin_unavailable", rel.string() + "：" + error.message);
}

Result<nlohmann::json, ApiError> load_json(const LedgerAssets& assets, std::string_view plugin_id,
                                           std::string_view file, std::string_view invalid_code) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) return make_unexpected(ok.error());
  const fs::path rel = plugin_file(plugin_id, file);
  // A plugin's files are read as placed by others: a link reads as a missing file.
  auto read = assets.read_placed_text(rel, std::numeric_limits<std::uint64_t>::max());
  if (!read) {
    if (read.error().kind == IoErrorKind::NotFound) return nlohmann::json();
    return make_unexpected(asset_error(rel, read.error()));
  }
  auto value = ledger_core::json::parse(*read);
  if (!value) {
    return make_unexpected(
        ApiError::make(invalid_code, "插件数据不是合法 JSON：" + value.error().text()));
  }
  return std::move(*value);
}

Result<void, ApiError> save_json(const LedgerAssets& assets, std::string_view plugin_id,
                                 std::string_view file, const nlohmann::json& value) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) return make_unexpected(ok.error());
  // Written as the file's one value: deeper than that, the next load could not read it.
  if (ledger_core::json::nesting_depth(value) > ledger_core::json::max_nesting(0)) {
    return make_unexpected(ApiError::too_deep("插件数据", ledger_core::json::max_nesting(0)));
  }
  const fs::path rel = plugin_file(plugin_id, file);
  // The load reads a file reached through a link as missing; the save does not write through
  // one either, wherever it points.
  if (auto mapped = assets.path(rel); mapped && link_below(assets.store()->root(), *mapped)) {
    // A link that leads out of the ledger is refused as every path out of it is.
    auto reached = assets.stat(rel);
    if (!reached && reached.error().kind == IoErrorKind::PermissionDenied) {
      return make_unexpected(ApiError::make("path_outside_ledger", "路径越界：" + rel.string()));
    }
    return make_unexpected(ApiError::make("plugin_unavailable", rel.string() + "：不跟随符号链接"));
  }
  auto written = assets.write_json(rel, value);
  if (!written) {
    const auto& error = written.error();
    if (error.kind == ledger_core::assets::AssetError::Kind::Io &&
        error.io.kind == IoErrorKind::PermissionDenied) {
      return make_unexpected(ApiError::make("path_outside_ledger", "路径越界：" + rel.string()));
    }
    return make_unexpected(ApiError::make("plugin_unavailable", error.to_string()));
  }
  return {};
}

Result<std::string, ApiError> plugin_script_impl(const LedgerAssets& assets,
                                                 std::string_view plugin_id) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) return make_unexpected(ok.error());
  const fs::path rel = plugin_file(plugin_id, "main.js");
  // Only a regular file is read, no link is followed, and nothing past one byte over the limit:
  // a file swapped in or grown since it was looked at is never read whole.
  auto read = assets.read_placed_text(rel, kMaxScriptBytes);
  if (!read) return make_unexpected(asset_error(rel, read.error()));
  if (read->size() > kMaxScriptBytes) {
    return make_unexpected(ApiError::make(
        "plugin_too_large",
        "插件脚本超过 " + std::to_string(kMaxScriptBytes) + " 字节：" + std::string(plugin_id)));
  }
  return std::move(*read);
}

Result<nlohmann::json, ApiError> plugin_data_load_impl(const LedgerAssets& assets,
                                                       std::string_view plugin_id) {
  return load_json(assets, plugin_id, "data.json", "plugin_data_invalid");
}

Result<nlohmann::json, ApiError> plugin_settings_load_impl(const LedgerAssets& assets,
                                                           std::string_view plugin_id) {
  return load_json(assets, plugin_id, "settings.json", "plugin_settings_invalid");
}

Result<void, ApiError> plugin_data_save_impl(const LedgerAssets& assets, std::string_view plugin_id,
                                             const nlohmann::json& value) {
  return save_json(assets, plugin_id, "data.json", value);
}

Result<void, ApiError> plugin_settings_save_impl(const LedgerAssets& assets,
                                                 std::string_view plugin_id,
                                                 const nlohmann::json& value) {
  return save_json(assets, plugin_id, "settings.json", value);
}

}  // namespace corvane_app_lib::plugins
