#include "ostrel/headless/discovery.h"

#include <algorithm>
#include <system_error>

#include "headless/files.h"
#include "ledger_commands/market/package.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/store/local_store.h"

namespace ostrel::headless {

namespace fs = std::filesystem;
using ledger_core::make_unexpected;

namespace {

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

// The entry for one plugin folder (a canonical path), or none when it is skipped.
std::optional<PluginEntry> read_entry(const fs::path& dir) {
  auto bytes = read_plugin_file(dir / "manifest.json", ledger_commands::market::kMaxManifestBytes);
  if (!bytes || bytes->size() > ledger_commands::market::kMaxManifestBytes ||
      ledger_core::json::utf8_error(*bytes))
    return std::nullopt;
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

// Where several folders declare one id, the folder named after the id comes first, then the
// folders by name; so the folder that wins never depends on the order of the listing.
bool listed_before(const PluginEntry& a, const PluginEntry& b) {
  if (a.id != b.id) return a.id < b.id;
  const std::string an = a.dir.filename().native(), bn = b.dir.filename().native();
  if ((an == a.id) != (bn == b.id)) return an == a.id;
  return an < bn;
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

ledger_commands::market::Gate read_load_gate(const fs::path& root) {
  auto store = ledger_core::store::LocalStore::create(root);
  if (!store) return {};
  return ledger_commands::market::read_gate(ledger_core::assets::LedgerAssets(*store));
}

bool load_gate(const fs::path& root) { return read_load_gate(root).enabled; }

bool switched_off(const ledger_commands::market::Gate& gate, std::string_view id) {
  return std::find(gate.disabled.begin(), gate.disabled.end(), id) != gate.disabled.end();
}

ledger_core::Result<std::vector<PluginEntry>, std::string> scan_plugins(const fs::path& root) {
  const fs::path folder = root / ".ledger" / "plugins";
  std::error_code ec;
  // A linked plugins folder is not followed: it counts as missing, as every plugin file that is a
  // link does.
  if (fs::is_symlink(fs::symlink_status(folder, ec))) return std::vector<PluginEntry>{};
  ec.clear();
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
    // Hidden folders are the package manager's: an install not yet committed, or the old copy of
    // a plugin being updated or removed. Neither may run.
    if (entry.path().filename().native().starts_with('.')) continue;
    // The manifest is read from the resolved folder, so no link on the way is followed later.
    fs::path dir = fs::canonical(entry.path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    fs::path base = fs::canonical(folder, ec);
    if (ec) return make_unexpected("无法解析插件根目录：" + ec.message());
    if (!starts_with_components(dir, base)) continue;
    if (auto plugin = read_entry(dir)) entries.push_back(std::move(*plugin));
  }
  if (ec) return make_unexpected("无法读取插件目录项：" + ec.message());
  std::sort(entries.begin(), entries.end(), listed_before);
  entries.erase(
      std::unique(entries.begin(), entries.end(),
                  [](const PluginEntry& a, const PluginEntry& b) { return a.id == b.id; }),
      entries.end());
  return entries;
}

bool has_headless_plugins(const fs::path& root) {
  const auto gate = read_load_gate(root);
  if (!gate.enabled) return false;
  auto entries = scan_plugins(root);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(),
                     [&](const PluginEntry& e) { return !switched_off(gate, e.id); });
}

}  // namespace ostrel::headless
