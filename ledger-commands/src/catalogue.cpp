/*
 * Builds the descriptors that tell callers which ledger commands exist, with their JSON schemas,
 * required scopes and run constraints. Four helpers, one per family of commands (read, write,
 * file, plugin management), fix what the family has in common and pass the rest to one private
 * function that fills in the shared defaults. The core list is assembled through them, then kept
 * in a static from which each caller receives a copy. The single host command lives in a separate
 * list that is rebuilt on each call.
 */
#include "ledger_commands/catalogue.h"

#include <string>
#include <utility>

#include "ledger_commands/dto.h"

namespace ledger_commands::descriptor {
namespace {

using namespace ledger_commands::dto;

// Single place where a descriptor is filled in. The two schemas and the scopes are taken by value
// and moved into the result, so the temporaries passed in by the helpers are not deep-copied.
CommandDescriptor make(std::string_view id, std::string_view title, std::string_view description,
                       nlohmann::json input_schema, nlohmann::json output_schema,
                       std::vector<Scope> scopes, bool headless, Interactive interactive,
                       bool idempotent) {
  CommandDescriptor d;
  d.id = std::string(id);
  d.title = std::string(title);
  d.description = std::string(description);
  d.input_schema = std::move(input_schema);
  d.output_schema = std::move(output_schema);
  d.scopes = std::move(scopes);
  d.headless = headless;
  d.interactive = interactive;
  d.idempotent = idempotent;
  // The next three values are defaults that no helper can override: not long-running, offered on
  // all three platforms, version 1. A command that differs has to be changed after it is built, as
  // build_core() does for some versions.
  d.long_running = false;
  d.platforms = {Platform::Desktop, Platform::Mobile, Platform::Server};
  d.version = 1;
  return d;
}

// The result of "core.capabilities" carries descriptors whose shape is described elsewhere, so its
// schema is written out rather than generated.
nlohmann::json capabilities_output_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["apiVersion"] = {{"type", "integer"}};
  // In nlohmann::json a braced list whose elements are all pairs starting with a string becomes an
  // object. The doubled braces around "type" are therefore needed to get
  // {"items":{"type":"object"},"type":"array"}.
  properties["commands"] = {{"items", {{"type", "object"}}}, {"type", "array"}};
  nlohmann::json node = nlohmann::json::object();
  node["properties"] = std::move(properties);
  node["required"] = nlohmann::json::array({"apiVersion", "commands"});
  node["type"] = "object";
  return node;
}

// Order matters only for presentation: lookups go by id, and filtering keeps the order given here.
// Ids should stay unique, because find() returns the first match.
std::vector<CommandDescriptor> build_core() {
  std::vector<CommandDescriptor> list;
  // 9 read, 9 write, 4 plugin and 4 file commands plus "core.capabilities" make 27. The number
  // only avoids regrowth, so a longer list would still work.
  list.reserve(27);
  list.push_back(read_command("core.load", "读取账本",
                              "打开账本根目录，返回文件列表、账户列表与读取诊断",
                              schema<LoadRequest>(), schema<LoadResponse>()));
  list.push_back(read_command("core.accounts", "账户列表", "返回每个账户的币种、元属性与最近断言日",
                              schema<EmptyInput>(), schema<std::vector<AccountRow>>()));
  list.push_back(read_command("core.balance", "查询余额", "返回账户在指定日期结束时的余额",
                              schema<BalanceRequest>(), schema<BalanceRow>()));
  list.push_back(read_command("core.entries", "查询条目", "返回账户自指定日期起的条目视图",
                              schema<EntriesRequest>(), schema<std::vector<EntryRow>>()));
  // Registered as a read command, so a caller holding just LedgerRead can preview a calibration,
  // while carrying it out needs LedgerCalibrate.
  list.push_back(read_command("core.preview_calibration", "预览校准",
                              "只读预览：账本余额、差额与分档", schema<PreviewRequest>(),
                              schema<PreviewResponse>()));
  list.push_back(read_command("core.diagnostics", "读取诊断", "返回当前账本的读取与语义诊断",
                              schema<EmptyInput>(), schema<std::vector<DiagnosticRow>>()));
  list.push_back(read_command("core.doctor", "账本诊断", "返回账本加载状态、账户数量与读取诊断",
                              schema<EmptyInput>(), schema<DoctorResponse>()));
  list.push_back(read_command("core.plugin_state", "插件状态",
                              "返回加载门、已安装插件、版本与来源；安装日志与锁记录可审计",
                              schema<EmptyInput>(), schema<PluginStateResponse>()));
  list.push_back(read_command("core.market_catalog", "插件目录",
                              "读取内置与缓存的插件索引；不产生安装副作用", schema<EmptyInput>(),
                              schema<MarketCatalogResponse>()));

  list.push_back(write_command("core.init_ledger", "初始化账本", "空目录生成默认布局与系统账户",
                               schema<InitLedgerRequest>(), schema<WriteResponse>(),
                               Scope::LedgerWrite, false));
  list.push_back(
      write_command("core.add_entry", "写入条目", "追加一笔条目；写入后自动归集以维护既有断言",
                    schema<AddEntryRequest>(), schema<WriteResponse>(), Scope::LedgerWrite, false));
  list.push_back(write_command("core.create_account", "创建账户", "写入账户文件、open 与 metadata",
                               schema<CreateAccountRequest>(), schema<WriteResponse>(),
                               Scope::LedgerWrite, false));
  // The last argument is the idempotent flag. It is true here and for the rename, whose
  // description allows a rerun after an interruption; the other write commands pass false.
  list.push_back(write_command("core.update_account", "更新账户",
                               "更新账户 metadata、开立日期或币种", schema<UpdateAccountRequest>(),
                               schema<WriteResponse>(), Scope::LedgerWrite, true));
  list.push_back(write_command(
      "core.rename_account", "重命名账户", "重写全账本对该账户的引用；中断后可重跑补齐",
      schema<RenameAccountRequest>(), schema<WriteResponse>(), Scope::LedgerWrite, true));
  list.push_back(write_command("core.close_account", "归档账户",
                               "写入 close 指令；账户默认不再出现在余额视图，历史与余额保留",
                               schema<CloseAccountRequest>(), schema<WriteResponse>(),
                               Scope::LedgerWrite, false));
  list.push_back(write_command(
      "core.reopen_account", "取消归档", "删除 close 指令；账户恢复可记账与校准",
      schema<ReopenAccountRequest>(), schema<WriteResponse>(), Scope::LedgerWrite, false));
  // The one write command that asks for LedgerCalibrate instead of LedgerWrite. A non-Ui caller
  // holding only LedgerWrite does not get it from filter_for().
  list.push_back(write_command(
      "core.calibrate", "校准", "写入断言并处理差额：只写断言、整笔归集或拆分为条目",
      schema<CalibrateRequest>(), schema<WriteResponse>(), Scope::LedgerCalibrate, false));
  // Removing a pad needs LedgerWrite, not LedgerCalibrate, although it acts on what a calibration
  // produced.
  list.push_back(write_command(
      "core.remove_pad", "撤销归集", "删除指定校准日断言前的归集；撤销本身不触发自动归集",
      schema<RemovePadRequest>(), schema<WriteResponse>(), Scope::LedgerWrite, false));

  list.push_back(manage_command(
      "core.plugin_install", "安装插件", "从本地目录或 .tarnplugin 安装；不自动启用，只写 .ledger",
      schema<PluginInstallRequest>(), schema<PluginStateResponse>(), false));
  list.push_back(manage_command(
      "core.plugin_update", "更新插件",
      "显式给出本地目录或 .tarnplugin 来源更新；版本必须更高，保留 data.json 与 settings.json",
      schema<PluginUpdateRequest>(), schema<PluginStateResponse>(), false));
  // Uninstalling and switching on or off are marked idempotent, whereas install and update above
  // are not.
  list.push_back(manage_command("core.plugin_uninstall", "卸载插件",
                                "删除插件目录与版本锁记录；不触碰 .bean", schema<PluginIdRequest>(),
                                schema<PluginStateResponse>(), true));
  list.push_back(
      manage_command("core.plugin_set_enabled", "启停插件",
                     "带 id 时只改逐项开关，缺省 id 切换加载门总开关；加载门关闭时不执行插件",
                     schema<PluginSetEnabledRequest>(), schema<PluginStateResponse>(), true));

  // Reading raw text goes through file_command too, so it requires FileWrite. A caller with only
  // LedgerRead therefore does not see it, and has_write_scope() returns true for it.
  list.push_back(file_command("core.file_read", "读取文件",
                              "读取账本根目录内的原始文本，不经过语义层", schema<FileReadRequest>(),
                              schema<FileReadResponse>(), true));
  list.push_back(file_command("core.file_write", "写入文件",
                              "覆盖写账本根目录内的文件；写入后重新加载并自动归集",
                              schema<FileWriteRequest>(), schema<FileWriteResponse>(), false));
  list.push_back(file_command("core.file_delete", "删除文件",
                              "删除账本根目录内的文件；删除后重新加载并自动归集",
                              schema<FileDeleteRequest>(), schema<FileWriteResponse>(), false));
  list.push_back(file_command("core.file_rename", "重命名文件",
                              "重命名账本根目录内的文件；目标已存在时拒绝",
                              schema<FileRenameRequest>(), schema<FileWriteResponse>(), false));

  // Built with make() directly because it has no scopes, which none of the helpers can express. An
  // empty scope list passes the all_of test in filter_for(), so every principal can discover the
  // commands.
  list.push_back(make("core.capabilities", "能力发现", "返回当前可用的核心命令、scope 与运行约束",
                      schema<EmptyInput>(), capabilities_output_schema(), {}, true,
                      Interactive::None, true));

  // Runs after the whole list is built, since make() sets version 1 on everything. A command whose
  // contract changes gets its new version here; the ids not named stay at 1.
  for (auto& d : list) {
    if (d.id == "core.balance" || d.id == "core.accounts" || d.id == "core.remove_pad" ||
        d.id == "core.create_account") {
      d.version = 2;
    }
  }
  return list;
}

}  // namespace

// Commands that need LedgerRead, run headless, ask for no confirmation and are always marked
// idempotent.
CommandDescriptor read_command(std::string_view id, std::string_view title,
                               std::string_view description, nlohmann::json input_schema,
                               nlohmann::json output_schema) {
  return make(id, title, description, std::move(input_schema), std::move(output_schema),
              {Scope::LedgerRead}, true, Interactive::None, true);
}

// The only helper that sets Interactive::Confirm. The scope is a parameter because calibration has
// one of its own; idempotence is decided per command.
CommandDescriptor write_command(std::string_view id, std::string_view title,
                                std::string_view description, nlohmann::json input_schema,
                                nlohmann::json output_schema, Scope scope, bool idempotent) {
  return make(id, title, description, std::move(input_schema), std::move(output_schema), {scope},
              true, Interactive::Confirm, idempotent);
}

// Raw file commands are the only family with headless set to false. They share the FileWrite scope
// whether they read or change a file, and only the idempotent flag tells them apart.
CommandDescriptor file_command(std::string_view id, std::string_view title,
                               std::string_view description, nlohmann::json input_schema,
                               nlohmann::json output_schema, bool idempotent) {
  return make(id, title, description, std::move(input_schema), std::move(output_schema),
              {Scope::FileWrite}, false, Interactive::None, idempotent);
}

// Plugin management stays headless and asks for no confirmation; access is governed by the
// PluginManage scope alone.
CommandDescriptor manage_command(std::string_view id, std::string_view title,
                                 std::string_view description, nlohmann::json input_schema,
                                 nlohmann::json output_schema, bool idempotent) {
  return make(id, title, description, std::move(input_schema), std::move(output_schema),
              {Scope::PluginManage}, true, Interactive::None, idempotent);
}

// The static is initialised by the first call, and the language makes concurrent first callers
// wait until it is complete. Since the result is a copy, a pointer that find() returns into it is
// valid only while the caller keeps that vector.
std::vector<CommandDescriptor> core_descriptors() {
  // The bus consults the catalogue for every command it runs, so the 53 schema documents are built
  // once; each caller still gets its own copy.
  static const std::vector<CommandDescriptor> catalogue = build_core();
  return catalogue;
}

// Kept out of core_descriptors(), so a caller that wants the host command as well has to join the
// two lists itself.
std::vector<CommandDescriptor> host_descriptors() {
  std::vector<CommandDescriptor> list;
  list.push_back(read_command("core.host_status", "宿主状态",
                              "返回宿主进程、端点、客户端、长任务与账本加载状态",
                              schema<dto::EmptyInput>(), schema<dto::HostStatusResponse>()));
  return list;
}

}  // namespace ledger_commands::descriptor
