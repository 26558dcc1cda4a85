#include "ostrel/headless/discovery.h"

#include <algorithm>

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

// The entry for the plugin folder `name` in ".ledger/plugins", or none when it is skipped. The
// manifest is read without following any link below the ledger root, so a folder or manifest that
// is a link reads as missing.
std::optional<PluginEntry> read_entry(const ledger_core::assets::LedgerAssets& assets,
                                      const std::string& name) {
  const fs::path folder = fs::path(".ledger") / "plugins" / name;
  auto bytes = assets.store()->read_placed(folder / "manifest.json",
                                           ledger_commands::market::kMaxManifestBytes);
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
                     assets.store()->root() / folder};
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
  return read_load_gate(ledger_core::assets::LedgerAssets(*store));
}

ledger_commands::market::Gate read_load_gate(const ledger_core::assets::LedgerAssets& assets) {
  return ledger_commands::market::read_gate(assets);
}

bool load_gate(const fs::path& root) { return read_load_gate(root).enabled; }

bool switched_off(const ledger_commands::market::Gate& gate, std::string_view id) {
  return std::find(gate.disabled.begin(), gate.disabled.end(), id) != gate.disabled.end();
}

ledger_core::Result<std::vector<PluginEntry>, std::string> scan_plugins(const fs::path& root) {
  auto store = ledger_core::store::LocalStore::create(root);
  if (!store) return make_unexpected("无法读取插件目录：" + store.error().message);
  return scan_plugins(ledger_core::assets::LedgerAssets(*store));
}

ledger_core::Result<std::vector<PluginEntry>, std::string> scan_plugins(
    const ledger_core::assets::LedgerAssets& assets) {
  const fs::path folder = fs::path(".ledger") / "plugins";
  // A linked plugins folder (or ".ledger") is not followed: it counts as missing, as every plugin
  // file that is a link does.
  auto resolved = assets.store()->resolve_links(folder, true);
  if (!resolved || *resolved != folder) return std::vector<PluginEntry>{};
  auto names = assets.store()->read_dir(folder);
  if (!names) {
    if (names.error().kind == ledger_core::IoErrorKind::NotFound) return std::vector<PluginEntry>{};
    return make_unexpected("无法读取插件目录：" + names.error().message);
  }
  std::vector<PluginEntry> entries;
  for (const std::string& name : *names) {
    // Hidden folders are the package manager's: an install not yet committed, or the old copy of
    // a plugin being updated or removed. Neither may run.
    if (name.starts_with('.')) continue;
    if (auto plugin = read_entry(assets, name)) entries.push_back(std::move(*plugin));
  }
  std::sort(entries.begin(), entries.end(), listed_before);
  entries.erase(
      std::unique(entries.begin(), entries.end(),
                  [](const PluginEntry& a, const PluginEntry& b) { return a.id == b.id; }),
      entries.end());
  return entries;
}

bool has_headless_plugins(const fs::path& root) {
  auto store = ledger_core::store::LocalStore::create(root);
  if (!store) return false;
  return has_headless_plugins(ledger_core::assets::LedgerAssets(*store));
}

bool has_headless_plugins(const ledger_core::assets::LedgerAssets& assets) {
  const auto gate = read_load_gate(assets);
  if (!gate.enabled) return false;
  auto entries = scan_plugins(assets);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(),
                     [&](const PluginEntry& e) { return !switched_off(gate, e.id); });
}

}  // namespace ostrel::headless
