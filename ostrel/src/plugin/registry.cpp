/*
 * Keeps the commands and parsers that plugins have registered, each with its plugin id and the
 * owner that registered it. Registration checks the ids first, then replaces what the same owner
 * held for that plugin; removal matches on both plugin and owner, so one owner cannot drop
 * another's entries. Lookups go by full command or parser id. The methods take no lock of their
 * own, so concurrent use has to be ordered by the caller.
 */
#include "ostrel/plugin/registry.h"

#include <algorithm>
#include <iterator>

#include "ledger_core/unicode.h"
#include "ostrel/headless/discovery.h"

namespace ostrel::plugin {

using ledger_commands::descriptor::CommandDescriptor;
using ledger_commands::descriptor::Platform;
using ledger_core::make_unexpected;

namespace {

constexpr std::size_t kMaxIdBytes = 128;

// Compares explicit ASCII ranges, so the result does not depend on the locale and each byte of a
// non-ASCII character is refused.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// After the prefix: at least one character, at most 128 bytes in all, only id characters.
bool valid_rest(std::string_view id, std::string_view prefix) {
  // The first test also keeps substr in range. With the 9-byte prefix "plugin.a." the rest may be
  // 1 to 119 characters long.
  if (id.size() <= prefix.size() || id.size() > kMaxIdBytes) return false;
  std::string_view rest = id.substr(prefix.size());
  return std::all_of(rest.begin(), rest.end(), id_char);
}

// The closing dot matters: for plugin "a" the prefix is "plugin.a.", which "plugin.ab.x" does not
// match.
std::string prefix_of(std::string_view plugin_id) {
  return "plugin." + std::string(plugin_id) + ".";
}

}  // namespace

nlohmann::json RegisterOutcome::to_value() const {
  return nlohmann::json{{"errors", errors}, {"registered", registered}};
}

ledger_core::Result<void, std::string> validate_plugin_id(std::string_view plugin_id) {
  if (!headless::valid_plugin_id(plugin_id))
    return make_unexpected("非法插件 id：" + std::string(plugin_id));
  return {};
}

// Works command by command: a bad one adds an error text and is skipped, while the others are
// still registered. The outcome can therefore hold both errors and registered ids.
RegisterOutcome PluginRegistry::register_commands(std::uint64_t owner, std::string_view plugin_id,
                                                  std::vector<CommandDescriptor> commands) {
  RegisterOutcome outcome;
  // An invalid plugin id returns before anything is removed, so existing registrations stay.
  if (auto valid = validate_plugin_id(plugin_id); !valid) {
    outcome.errors.push_back(std::move(valid.error()));
    return outcome;
  }
  // A new list replaces the old one as a whole, and an empty list just removes it. Doing this
  // first also lets the same owner register its ids again without meeting them as taken below.
  std::erase_if(commands_, [&](const auto& entry) {
    return entry.second.plugin_id == plugin_id && entry.second.owner == owner;
  });
  const std::string prefix = prefix_of(plugin_id);
  for (auto& descriptor : commands) {
    const std::string& id = descriptor.id;
    if (!id.starts_with(prefix)) {
      outcome.errors.push_back("命令 id 必须以 " + prefix + " 开头：" + id);
      continue;
    }
    if (!valid_rest(id, prefix)) {
      outcome.errors.push_back("非法插件命令 id：" + id);
      continue;
    }
    if (ledger_core::unicode::trim_white_space(descriptor.title).empty()) {
      outcome.errors.push_back("插件命令缺少标题：" + id);
      continue;
    }
    if (descriptor.version == 0) {
      outcome.errors.push_back("插件命令版本不合法：" + id);
      continue;
    }
    // No platforms means both. A list that is given must include Desktop, so one with only Mobile
    // is refused.
    if (descriptor.platforms.empty()) descriptor.platforms = {Platform::Desktop, Platform::Mobile};
    if (std::find(descriptor.platforms.begin(), descriptor.platforms.end(), Platform::Desktop) ==
        descriptor.platforms.end()) {
      outcome.errors.push_back("插件命令未声明桌面平台：" + id);
      continue;
    }
    // Catches an id held under another owner, even for the same plugin, and a second use of an id
    // within this list; the first one stays.
    if (commands_.contains(id)) {
      outcome.errors.push_back("命令 id 已被占用：" + id);
      continue;
    }
    outcome.registered.push_back(id);
    // id refers into the descriptor, which is moved from in the next statement, so the key needs
    // its own copy.
    std::string key = id;
    commands_.emplace(std::move(key),
                      PluginCommand{std::string(plugin_id), std::move(descriptor), owner});
  }
  return outcome;
}

// Removes commands only; parsers have their own unregister_parsers.
void PluginRegistry::unregister(std::uint64_t owner, std::string_view plugin_id) {
  std::erase_if(commands_, [&](const auto& entry) {
    return entry.second.plugin_id == plugin_id && entry.second.owner == owner;
  });
}

// Returns a copy of the stored entry, or the text of the first check that fails.
ledger_core::Result<PluginParser, std::string> PluginRegistry::register_parser(
    std::uint64_t owner, std::string_view plugin_id,
    const protocol::ParserProviderDescriptor& provider) {
  if (auto valid = validate_plugin_id(plugin_id); !valid) return make_unexpected(valid.error());
  if (provider.api_version != 1)
    return make_unexpected("不支持的解析器 apiVersion：" + std::to_string(provider.api_version));
  const std::string prefix = prefix_of(plugin_id);
  if (!provider.id.starts_with(prefix))
    return make_unexpected("解析器 id 必须以 " + prefix + " 开头：" + provider.id);
  if (!valid_rest(provider.id, prefix)) return make_unexpected("非法解析器 id：" + provider.id);
  if (ledger_core::unicode::trim_white_space(provider.version).empty())
    return make_unexpected("解析器缺少版本：" + provider.id);
  // Only a different plugin blocks the id. The same plugin under another owner takes the entry
  // over, and from then on only the new owner's removal matches it.
  if (auto it = parsers_.find(provider.id);
      it != parsers_.end() && it->second.plugin_id != plugin_id)
    return make_unexpected("解析器 id 已被占用：" + provider.id);

  // Runs after all checks, so a refused registration leaves the current parser in place. It also
  // holds each owner to one parser per plugin: registering "plugin.a.y" drops the earlier
  // "plugin.a.x".
  unregister_parsers(owner, plugin_id);
  PluginParser stored{std::string(plugin_id), provider.id, provider.version, owner};
  parsers_.insert_or_assign(provider.id, stored);
  return stored;
}

void PluginRegistry::unregister_parsers(std::uint64_t owner, std::string_view plugin_id) {
  std::erase_if(parsers_, [&](const auto& entry) {
    return entry.second.plugin_id == plugin_id && entry.second.owner == owner;
  });
}

// The pointer leads into the registry's own storage and is null for an unknown id. Use it before
// the next change to the commands, which may remove the entry.
const PluginCommand* PluginRegistry::find(std::string_view command_id) const {
  auto it = commands_.find(command_id);
  return it == commands_.end() ? nullptr : &it->second;
}

const PluginParser* PluginRegistry::parser(std::string_view parser_id) const {
  auto it = parsers_.find(parser_id);
  return it == parsers_.end() ? nullptr : &it->second;
}

// Returns copies, which stay valid when the registry changes later.
std::vector<PluginParser> PluginRegistry::parsers() const {
  std::vector<PluginParser> all;
  all.reserve(parsers_.size());
  std::transform(parsers_.begin(), parsers_.end(), std::back_inserter(all),
                 [](const auto& entry) { return entry.second; });
  return all;
}

std::vector<CommandDescriptor> PluginRegistry::visible_to(
    const ledger_commands::context::CommandContext& caller) const {
  std::vector<CommandDescriptor> visible;
  for (const auto& [id, command] : commands_) {
    const auto& scopes = command.descriptor.scopes;
    // The caller must be allowed every scope the command lists; a command without scopes is
    // visible to all callers.
    if (std::all_of(scopes.begin(), scopes.end(), [&](auto s) { return caller.allows(s); }))
      visible.push_back(command.descriptor);
  }
  return visible;
}

// Drops the entries of all owners, unlike the unregister methods.
void PluginRegistry::clear() {
  commands_.clear();
  parsers_.clear();
}

}  // namespace ostrel::plugin
