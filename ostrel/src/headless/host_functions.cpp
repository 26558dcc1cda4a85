/*
 * Answers the calls that plugin scripts make into the host: running core commands, registering
 * commands, keeping state, logging and listing plugins. The HostFunctions methods that serve
 * scripts reply with a JSON text envelope, which the script side unwraps into a value or a thrown
 * Error. Each of them compares the plugin id it is given with acting_, so it does its work only
 * while that plugin is the acting one. Registrations are not applied here: they collect in the
 * shared PendingRegistrations, which the loader empties before each plugin and takes over after
 * its activation. Files are reached through LedgerAssets, from a shared store or one opened on
 * demand.
 */
#include "ostrel/headless/host_functions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "headless/files.h"
#include "ledger_commands/context.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/json/writer.h"
#include "ledger_core/plain_file.h"
#include "ledger_core/store/local_store.h"
#include "ledger_core/unicode.h"
#include "ostrel/headless/discovery.h"
#include "ostrel/transport.h"

namespace ostrel::headless {

namespace fs = std::filesystem;
using ledger_commands::descriptor::CommandDescriptor;
using ledger_commands::descriptor::Interactive;
using ledger_commands::descriptor::Platform;
using ledger_core::make_unexpected;

namespace {

// A JSON value from text, or null for text that is not JSON.
nlohmann::json json_or_null(std::string_view text) {
  // The parse error is dropped, so malformed text and the literal null give the same result.
  auto value = ledger_core::json::parse(text);
  if (!value) return nullptr;
  return std::move(*value);
}

// Reduces a store failure to its message text, so that callers can put it behind a prefix of their
// own.
ledger_core::Result<ledger_core::assets::LedgerAssets, std::string> open_assets(
    const fs::path& root) {
  auto store = ledger_core::store::LocalStore::create(root);
  if (!store) return make_unexpected(store.error().message);
  return ledger_core::assets::LedgerAssets(*store);
}

std::string_view known_level(std::string_view level) {
  // The match is exact, so "WARN" is logged as "info". The view returned is either the argument
  // itself or a literal, so it lives as long as the caller's text.
  if (level == "debug" || level == "info" || level == "warn" || level == "error") return level;
  return "info";
}

// The end of `bytes` from the first character boundary at or after `keep` bytes before the end.
std::string_view log_tail(std::string_view bytes) {
  if (bytes.size() <= kLogKeep) return bytes;
  // The size check above keeps this unsigned subtraction from wrapping. The loop then skips UTF-8
  // continuation bytes, those of the form 10xxxxxx: if the cut lands on the A9 of "é" (C3 A9), A9
  // & C0 is 80, so the tail starts one byte later. The result can therefore be a few bytes shorter
  // than kLogKeep.
  std::size_t at = bytes.size() - kLogKeep;
  while (at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) ++at;
  return bytes.substr(at);
}

}  // namespace

// A null `data` still appears as a key, so the script side reads null rather than undefined from
// it.
std::string success_envelope(const nlohmann::json& data) {
  return ledger_core::json::to_text(nlohmann::json{{"data", data}, {"ok", true}});
}

// The prelude's envelope function turns this into a thrown Error that carries `message` as its
// text and `code` as its code property.
std::string error_envelope(std::string_view code, std::string_view message) {
  return ledger_core::json::to_text(nlohmann::json{
      {"error", {{"code", std::string(code)}, {"message", std::string(message)}}}, {"ok", false}});
}

// Only builds the path; nothing is checked or created. An absolute right-hand side replaces
// everything to its left in fs::path's operator/, so the id and the file must be plain relative
// names.
fs::path state_path(const fs::path& root, std::string_view plugin_id, std::string_view file) {
  return root / ".ledger" / "plugins" / fs::path(std::string(plugin_id)) /
         fs::path(std::string(file));
}

ledger_core::Result<void, std::string> append_host_log(const fs::path& root,
                                                       std::string_view plugin_id,
                                                       std::string_view level,
                                                       std::string_view message,
                                                       std::string_view details_text) {
  // For a caller that holds only a root: a store is opened for this one line and the overload
  // below does the work.
  auto assets = open_assets(root);
  if (!assets) return make_unexpected("无法创建日志目录：" + assets.error());
  return append_host_log(*assets, plugin_id, level, message, details_text);
}

// Appends one JSON record to the log and shortens the file when it has grown past kLogLimit. An
// error from the read or the cut at the end comes after the append, so the new line may already be
// in the log when this fails.
ledger_core::Result<void, std::string> append_host_log(
    const ledger_core::assets::LedgerAssets& assets, std::string_view plugin_id,
    std::string_view level, std::string_view message, std::string_view details_text) {
  if (auto made = assets.create_dir_all("logs"); !made)
    return make_unexpected("无法创建日志目录：" + made.error().message);

  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Details that are not JSON are stored as null, so they never cost the line itself. A clock set
  // before 1970 gives a negative count, which the unsigned cast would turn into a huge number; it
  // is written as 0.
  nlohmann::json line{{"details", json_or_null(details_text)},
                      {"level", std::string(known_level(level))},
                      {"message", std::string(message)},
                      {"source", "plugin:" + std::string(plugin_id)},
                      {"time", seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds)}};
  std::string text = ledger_core::json::to_text(line);
  // The newline joins the text before the append, so the record and its terminator go out in one
  // call.
  text.push_back('\n');

  // The application appends to and cuts the same file: both hold this lock around an append with
  // its size check and cut, so neither loses the other's lines.
  auto lock = assets.lock("logs/app.log");
  if (!lock) return make_unexpected("无法打开日志：" + lock.error().message);
  auto rel = assets.path("logs/app.log");
  if (!rel) return make_unexpected("无法打开日志：" + rel.error().message);
  // The whole line or nothing, so the log never holds a torn line; through the store, so it goes
  // into the folder the store works in whatever the root's path leads to.
  auto size = assets.store()->append(*rel, text);
  if (!size) return make_unexpected("无法写入日志：" + size.error().message);
  // A file of exactly kLogLimit bytes is left alone; beyond that, at most its last kLogKeep bytes
  // stay.
  if (*size <= kLogLimit) return {};

  auto bytes = assets.read("logs/app.log");
  if (!bytes) return make_unexpected("无法读取日志：" + bytes.error().message);
  if (auto cut = assets.write("logs/app.log", log_tail(*bytes)); !cut)
    return make_unexpected("无法截断日志：" + cut.error().message);
  return {};
}

nlohmann::json list_plugins(const fs::path& root,
                            const std::set<std::string, std::less<>>& loaded) {
  auto assets = open_assets(root);
  if (!assets) {
    // A ledger that cannot be opened still gives an answer of the usual shape, so a reader finds
    // `enabled` and `plugins` in either case.
    return nlohmann::json{
        {"enabled", false},
        {"errors", nlohmann::json::array({"无法读取插件目录：" + assets.error()})},
        {"plugins", nlohmann::json::array()}};
  }
  return list_plugins(*assets, loaded);
}

nlohmann::json list_plugins(const ledger_core::assets::LedgerAssets& assets,
                            const std::set<std::string, std::less<>>& loaded) {
  // The gate is read once, so every entry in the answer is judged by the same settings.
  const auto gate = read_load_gate(assets);
  nlohmann::json answer{{"enabled", gate.enabled}, {"plugins", nlohmann::json::array()}};
  auto entries = scan_plugins(assets);
  if (!entries) {
    // The `errors` key exists only when something failed. `enabled` keeps the gate's value here,
    // and `plugins` stays an empty array.
    answer["errors"] = nlohmann::json::array({entries.error()});
    return answer;
  }
  for (const auto& entry : *entries) {
    // With the gate off, each plugin shows as disabled whatever its own switch says. `loaded` is
    // independent of that: a plugin whose activation failed is enabled but not loaded, because the
    // loader marks a plugin only after it has activated.
    answer["plugins"].push_back({{"enabled", gate.enabled && !switched_off(gate, entry.id)},
                                 {"id", entry.id},
                                 {"loaded", loaded.contains(entry.id)},
                                 {"name", entry.name},
                                 {"version", entry.version}});
  }
  return answer;
}

// Gives nothing when the call may go on, otherwise the envelope that the caller must return at
// once.
std::optional<std::string> HostFunctions::refuse_other(std::string_view plugin_id) const {
  // Without the second test an empty id would match an empty acting_, that is, a moment when no
  // plugin is acting.
  if (plugin_id == acting_ && !acting_.empty()) return std::nullopt;
  return error_envelope("permission_denied", "插件只能以自己的身份调用");
}

// The lock is held for the whole command, so commands through this runner run one at a time.
// std::mutex is not recursive: a command run here must not call back into the same runner on its
// thread. The plugin id is ignored, and each command gets the ui context.
BusRunner locked_bus_runner(SharedBus bus) {
  return [bus = std::move(bus)](std::string_view, std::string_view id, nlohmann::json input) {
    std::lock_guard<std::mutex> guard(bus->mutex);
    return bus->bus.execute(id, std::move(input), ledger_commands::context::CommandContext::ui());
  };
}

// `store` may be null; assets() then opens one from the root whenever it is called.
HostFunctions::HostFunctions(fs::path root, BusRunner bus,
                             std::shared_ptr<PendingRegistrations> pending,
                             std::shared_ptr<ledger_core::store::Store> store)
    : root_(std::move(root)),
      store_(std::move(store)),
      bus_(std::move(bus)),
      pending_(std::move(pending)) {}

ledger_core::Result<ledger_core::assets::LedgerAssets, std::string> HostFunctions::assets() const {
  // With a shared store, opening cannot fail here. Without one, each call opens the root anew, so
  // callers must handle an error every time.
  if (store_) return ledger_core::assets::LedgerAssets(store_);
  return open_assets(root_);
}

std::string HostFunctions::bus(std::string_view plugin_id, std::string_view command_id,
                               std::string_view input_text) {
  if (auto refused = refuse_other(plugin_id)) return std::move(*refused);
  // The prefix also keeps a plugin from running another plugin's commands, whose ids start with
  // "plugin.". The two named core commands are refused although they have the right prefix.
  if (!command_id.starts_with("core.") || command_id == "core.load" ||
      command_id == "core.init_ledger") {
    return error_envelope("command_unavailable", "headless 插件只能调用账本范围核心命令");
  }
  // An input no client could send (one nested deeper than the reader takes inside a request) is
  // refused rather than run as null; text that is not JSON at all still runs with null.
  constexpr std::size_t kInputLevels = ledger_core::json::max_nesting(2);
  nlohmann::json input = nullptr;
  // Depth is judged in two ways: a value that parsed is measured against kInputLevels, while one
  // the reader gave up on leaves no value to measure, so its error kind tells.
  auto parsed = ledger_core::json::parse(input_text);
  if ((parsed && ledger_core::json::nesting_depth(*parsed) > kInputLevels) ||
      (!parsed && parsed.error().kind == ledger_core::json::Error::Kind::TooDeep)) {
    return error_envelope("invalid_argument",
                          "命令输入嵌套过深：最多 " + std::to_string(kInputLevels) + " 层");
  }
  if (parsed) input = std::move(*parsed);
  ledger_commands::bus::CommandResponse response = bus_(acting_, command_id, std::move(input));
  try {
    return ledger_core::json::to_text(response);
  } catch (const std::exception& e) {
    // The command has already run at this point, so this error says that its result could not be
    // written as text, not that nothing happened.
    return error_envelope("internal_error", std::string("无法序列化命令结果：") + e.what());
  }
}

// Has three outcomes: an error envelope, which throws in the script; `registered` false, which
// skips the command quietly; and `registered` true with the final id. The prelude stores the
// handler only in the last case, under that id.
std::string HostFunctions::register_command(std::string_view plugin_id,
                                            std::string_view descriptor_text) {
  auto input = read_descriptor_input(descriptor_text);
  if (!input) return error_envelope("invalid_argument", "命令描述符不合法：" + input.error());
  if (!valid_plugin_id(plugin_id))
    return error_envelope("invalid_command", "非法插件 id：" + std::string(plugin_id));
  if (auto refused = refuse_other(plugin_id)) return std::move(*refused);
  // A registration made while registering_ does not name this plugin is dropped without an error,
  // so the script's code carries on.
  if (registering_.empty() || registering_ != plugin_id)
    return success_envelope(nlohmann::json{{"registered", false}});

  const std::string prefix = "plugin." + std::string(plugin_id) + ".";
  std::string id(ledger_core::unicode::trim_white_space(input->id));
  if (id.empty()) return error_envelope("invalid_command", "命令缺少 id");
  // For plugin `demo`, "sync" becomes "plugin.demo.sync". "plugin.other.sync" is left as it is and
  // fails the prefix test below, and "plugin.demo." fails the length test because no name follows
  // the prefix.
  if (!id.starts_with("plugin.")) id = prefix + id;
  if (!id.starts_with(prefix) || id.size() <= prefix.size()) {
    return error_envelope("invalid_command",
                          "命令 id 必须属于插件 " + std::string(plugin_id) + "：" + id);
  }
  const Interactive interactive = input->interactive.value_or(Interactive::None);
  // Comes before the title, version and platform checks, so a command that cannot run headless is
  // skipped rather than refused for one of those. A missing `interactive` counts as None.
  if (!input->headless || interactive != Interactive::None)
    return success_envelope(nlohmann::json{{"registered", false}});
  // Trimming serves only this test; the title is stored as the plugin wrote it.
  if (ledger_core::unicode::trim_white_space(input->title).empty())
    return error_envelope("invalid_command", "命令缺少标题：" + id);
  if (input->version == 0) return error_envelope("invalid_command", "命令版本不合法：" + id);
  std::vector<Platform> platforms = input->platforms;
  // An empty list means both platforms and so passes the next check, while a list holding only
  // Mobile is refused.
  if (platforms.empty()) platforms = {Platform::Desktop, Platform::Mobile};
  if (std::find(platforms.begin(), platforms.end(), Platform::Desktop) == platforms.end())
    return error_envelope("invalid_command", "命令未声明桌面平台：" + id);

  // `id` is copied rather than moved, because the answer at the end still needs it.
  CommandDescriptor descriptor{id,
                               std::move(input->title),
                               std::move(input->description),
                               std::move(input->input_schema),
                               std::move(input->output_schema),
                               std::move(input->scopes),
                               input->headless,
                               interactive,
                               input->idempotent,
                               input->long_running,
                               std::move(platforms),
                               input->version};
  {
    // The loader clears and takes this queue under the same mutex. The budget counts descriptor
    // text as received, summed over one plugin, since the loader resets `bytes` before each. A
    // refused descriptor leaves the sum unchanged, so a smaller one may still fit. Duplicate ids
    // are not looked for here: the loader keeps the first and reports the others.
    std::lock_guard<std::mutex> guard(pending_->mutex);
    if (pending_->bytes + descriptor_text.size() > kDescriptorBudget)
      return error_envelope("payload_too_large", "插件注册的命令描述符共超过 8MB");
    pending_->bytes += descriptor_text.size();
    pending_->descriptors.push_back(std::move(descriptor));
  }
  return success_envelope(nlohmann::json{{"id", id}, {"registered", true}});
}

// Once the id checks have passed, each failure reads as null: a store that does not open, a
// missing or oversized file, or text that is not JSON. A script cannot tell these from a state
// that was never saved.
std::string HostFunctions::load_state(std::string_view plugin_id, std::string_view file) {
  if (!valid_plugin_id(plugin_id))
    return error_envelope("invalid_plugin_id", "非法插件 id：" + std::string(plugin_id));
  if (auto refused = refuse_other(plugin_id)) return std::move(*refused);
  // Read from the plugin's own folder without following a link on the way: a link reads as a
  // missing file, so a plugin never reads a file outside its folder through one. Nothing larger
  // than a save may write is read.
  auto assets = this->assets();
  if (!assets) return success_envelope(nullptr);
  auto bytes = assets->read_placed_text(
      fs::path("plugins") / std::string(plugin_id) / std::string(file), kStateLimit);
  // The size is tested here as well, so text over the limit gives null even if the read hands it
  // back.
  if (!bytes || bytes->size() > kStateLimit) return success_envelope(nullptr);
  return success_envelope(json_or_null(*bytes));
}

// Unlike load_state, reports its failures to the script. The size and JSON checks come before any
// file work, so a refused value leaves the earlier state in place.
std::string HostFunctions::save_state(std::string_view plugin_id, std::string_view file,
                                      std::string_view value_text) {
  if (!valid_plugin_id(plugin_id))
    return error_envelope("invalid_plugin_id", "非法插件 id：" + std::string(plugin_id));
  if (auto refused = refuse_other(plugin_id)) return std::move(*refused);
  if (value_text.size() > kStateLimit)
    return error_envelope("payload_too_large", "插件状态超过 1MB");
  // Parsed only as a check: the text is written exactly as given, and load_state can later parse
  // it again.
  if (!ledger_core::json::parse(value_text))
    return error_envelope("invalid_argument", "插件状态不是合法 JSON");
  auto assets = this->assets();
  if (!assets) return error_envelope("state_unavailable", "无法创建插件目录：" + assets.error());
  const fs::path folder = fs::path("plugins") / std::string(plugin_id);
  if (auto made = assets->create_dir_all(folder); !made)
    return error_envelope("state_unavailable", "无法创建插件目录：" + made.error().message);
  // Replaced atomically, so a failed write never leaves half a file.
  if (auto written = assets->write(folder / std::string(file), value_text); !written)
    return error_envelope("state_unavailable", "无法写入插件状态：" + written.error().message);
  return success_envelope(nullptr);
}

std::string HostFunctions::host_info(std::string_view plugin_id) {
  if (auto refused = refuse_other(plugin_id)) return std::move(*refused);
  std::string locale = "en";
  // The value is passed on whole, so "en_US.UTF-8" keeps its encoding suffix. An unset variable,
  // or one that is not valid UTF-8 and so has no place in JSON text, leaves "en".
  if (const char* lang = std::getenv("LANG"); lang && !ledger_core::json::utf8_error(lang))
    locale = lang;
  return success_envelope(nlohmann::json{{"appVersion", "0.1.0"},
                                         {"headless", true},
                                         {"ledgerRoot", root_.string()},
                                         {"locale", locale},
                                         {"platform", "linux"},
                                         {"theme", "light"}});
}

std::string HostFunctions::host_log(std::string_view plugin_id, std::string_view level,
                                    std::string_view message, std::string_view details_text) {
  if (auto refused = refuse_other(plugin_id)) return std::move(*refused);
  // Text that is not JSON becomes the text "null" here; append_host_log takes text and parses it
  // again.
  std::string details = ledger_core::json::to_text(json_or_null(details_text));
  auto assets = this->assets();
  if (!assets) return error_envelope("log_unavailable", "无法创建日志目录：" + assets.error());
  auto logged = append_host_log(*assets, plugin_id, level, message, details);
  if (!logged) return error_envelope("log_unavailable", logged.error());
  return success_envelope(nullptr);
}

std::string HostFunctions::plugins_list(std::string_view plugin_id) {
  if (auto refused = refuse_other(plugin_id)) return std::move(*refused);
  auto assets = this->assets();
  // The overload taking a root tries to open the store once more and, if that fails too, answers
  // with a disabled, empty list and the error. The script thus gets a list to read instead of an
  // exception.
  if (!assets) return success_envelope(list_plugins(root_, loaded_));
  return success_envelope(list_plugins(*assets, loaded_));
}

// The answer is fixed: no active parser and no providers, whatever the ledger holds.
std::string HostFunctions::parser_status(std::string_view plugin_id) {
  if (auto refused = refuse_other(plugin_id)) return std::move(*refused);
  return success_envelope(
      nlohmann::json{{"active", nullptr}, {"providers", nlohmann::json::array()}});
}

}  // namespace ostrel::headless
