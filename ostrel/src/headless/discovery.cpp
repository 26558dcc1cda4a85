#include "ostrel/headless/discovery.h"

#include <algorithm>
#include <system_error>

#include "headless/files.h"
#include "ledger_core/json/reader.h"

namespace ostrel::headless {

namespace fs = std::filesystem;
using ledger_core::make_unexpected;

namespace {

fs::path gate_path(const fs::path& root) { return root / ".ledger" / "plugins.json"; }

// The gate file as a JSON value, or none when it is missing, unreadable, not UTF-8 or not JSON.
std::optional<nlohmann::json> read_gate_value(const fs::path& root) {
  auto bytes = read_file(gate_path(root));
  if (!bytes || ledger_core::json::utf8_error(*bytes)) return std::nullopt;
  auto value = ledger_core::json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `path` lies inside `base`, compared component by component.
bool starts_with_components(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The entry for one folder of the plugins folder, or none when it is skipped.
std::optional<PluginEntry> read_entry(const fs::path& dir) {
  auto bytes = read_file(dir / "manifest.json");
  if (!bytes || ledger_core::json::utf8_error(*bytes)) return std::nullopt;
  auto manifest = read_manifest(*bytes);
  if (!manifest) return std::nullopt;
  if (manifest->api_version != 1 || !manifest->headless) return std::nullopt;
  if (!valid_plugin_id(manifest->id)) return std::nullopt;
  return PluginEntry{std::move(manifest->id),
                     std::move(manifest->name),
                     std::move(manifest->version),
                     manifest->api_version,
                     true,
                     dir};
}

}  // namespace

nlohmann::json default_schema() { return nlohmann::json{{"type", "object"}}; }

ledger_core::Result<Manifest, std::string> read_manifest(std::string_view text) {
  auto manifest = ledger_core::json::decode_text<Manifest>(text);
  if (!manifest) return make_unexpected(manifest.error().text());
  return std::move(*manifest);
}

ledger_core::Result<DescriptorInput, std::string> read_descriptor_input(std::string_view text) {
  auto input = ledger_core::json::decode_text<DescriptorInput>(text);
  if (!input) return make_unexpected(input.error().text());
  return std::move(*input);
}

bool valid_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || !is_ascii_alnum(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool load_gate(const fs::path& root) {
  auto gate = read_gate_value(root);
  if (!gate || !gate->is_object()) return false;
  auto enabled = gate->find("enabled");
  return enabled != gate->end() && enabled->is_boolean() && enabled->get<bool>();
}

std::vector<std::string> disabled_plugins(const fs::path& root) {
  std::vector<std::string> ids;
  auto gate = read_gate_value(root);
  if (!gate || !gate->is_object()) return ids;
  auto list = gate->find("disabled");
  if (list == gate->end() || !list->is_array()) return ids;
  for (const auto& id : *list) {
    if (!id.is_string()) return {};
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

ledger_core::Result<std::vector<PluginEntry>, std::string> scan_plugins(const fs::path& root) {
  const fs::path folder = root / ".ledger" / "plugins";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<PluginEntry>{};
    return make_unexpected("无法读取插件目录：" + ec.message());
  }
  std::vector<PluginEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return make_unexpected("无法读取插件目录项：" + ec.message());
    const fs::directory_entry& entry = *it;
    // A link is never followed, even when it leads to a folder.
    auto status = entry.symlink_status(ec);
    if (ec) return make_unexpected("无法读取插件目录项：" + ec.message());
    if (!fs::is_directory(status)) continue;
    auto plugin = read_entry(entry.path());
    if (!plugin) continue;
    fs::path dir = fs::canonical(entry.path(), ec);
    if (ec) continue;
    fs::path base = fs::canonical(folder, ec);
    if (ec) return make_unexpected("无法解析插件根目录：" + ec.message());
    if (!starts_with_components(dir, base)) continue;
    plugin->dir = std::move(dir);
    entries.push_back(std::move(*plugin));
  }
  if (ec) return make_unexpected("无法读取插件目录项：" + ec.message());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PluginEntry& a, const PluginEntry& b) { return a.id < b.id; });
  return entries;
}

bool has_headless_plugins(const fs::path& root) {
  if (!load_gate(root)) return false;
  auto entries = scan_plugins(root);
  if (!entries) return false;
  auto disabled = disabled_plugins(root);
  return std::any_of(entries->begin(), entries->end(), [&](const PluginEntry& e) {
    return std::find(disabled.begin(), disabled.end(), e.id) == disabled.end();
  });
}

}  // namespace ostrel::headless
