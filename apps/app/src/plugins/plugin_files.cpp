#include "corvane_app_lib/plugins/plugin_files.h"

#include "ledger_core/json/reader.h"

namespace corvane_app_lib::plugins {

namespace fs = std::filesystem;
using ledger_core::IoErrorKind;
using ledger_core::make_unexpected;

namespace {

fs::path plugin_file(std::string_view plugin_id, std::string_view file) {
  return fs::path("plugins") / std::string(plugin_id) / std::string(file);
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
  auto text = assets.read_to_string(rel);
  if (!text) {
    if (text.error().kind == IoErrorKind::NotFound) return nlohmann::json();
    return make_unexpected(asset_error(rel, text.error()));
  }
  auto value = ledger_core::json::parse(*text);
  if (!value) {
    return make_unexpected(
        ApiError::make(invalid_code, "插件数据不是合法 JSON：" + value.error().text()));
  }
  return std::move(*value);
}

Result<void, ApiError> save_json(const LedgerAssets& assets, std::string_view plugin_id,
                                 std::string_view file, const nlohmann::json& value) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) return make_unexpected(ok.error());
  const fs::path rel = plugin_file(plugin_id, file);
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
  auto info = assets.stat(rel);
  if (!info) return make_unexpected(asset_error(rel, info.error()));
  // Only a regular file has a size that bounds the read; a pipe or device would not.
  if (!info->is_file)
    return make_unexpected(asset_error(rel, ledger_core::IoError::other("不是普通文件")));
  auto too_large = [&] {
    return ApiError::make("plugin_too_large", "插件脚本超过 " + std::to_string(kMaxScriptBytes) +
                                                  " 字节：" + std::string(plugin_id));
  };
  if (info->size > kMaxScriptBytes) return make_unexpected(too_large());
  auto text = assets.read_to_string(rel);
  if (!text) return make_unexpected(asset_error(rel, text.error()));
  // The file may have grown between the size check and the read.
  if (text->size() > kMaxScriptBytes) return make_unexpected(too_large());
  return std::move(*text);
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
