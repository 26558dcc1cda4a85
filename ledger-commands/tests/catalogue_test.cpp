/*
 * Holds the command catalogue to hand-written expectations: a table compared row by row, then id
 * sets, exact text and filtered lists. A table row names its schemas by title; golden_text looks
 * the title up, and the schemas are compared in their text form. The comparison goes by index, so
 * the order of the commands is checked as well as their content. Adding a command or changing a
 * flag therefore means editing expected_catalogue together with the counts and id lists in the
 * later tests. The last test leaves the catalogue aside and checks the flags that the four builder
 * functions give.
 */
#include "ledger_commands/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "golden_schemas.h"
#include "ledger_commands/context.h"
#include "ledger_commands/dto.h"

namespace ledger_commands::descriptor {
namespace {

using context::CommandContext;
using context::Principal;
using ledger_core::json::to_text;

// Output schema of core.capabilities, the one core schema that has no golden title here. It is
// compared as text, so key order and the absence of spaces count. Both the row comparison and the
// exact descriptor text use it.
constexpr std::string_view kCapabilitiesOutput =
    R"({"properties":{"apiVersion":{"type":"integer"},"commands":{"items":{"type":"object"},"type":"array"}},)"
    R"("required":["apiVersion","commands"],"type":"object"})";

// Searches from the front and returns the first entry whose title matches exactly. An unknown
// title does not fail here: it yields a marker that is not JSON, so a mistyped title in a row
// surfaces later as a schema mismatch.
std::string_view golden_text(std::string_view title) {
  for (const auto& g : golden::kSchemas) {
    if (g.title == title) return g.text;
  }
  return "<no such document>";
}

// One expected descriptor. Rows are filled by position, so the order of these fields must match
// the order of the values in the table. The long-running flag and the platforms have no column
// because they are the same for every core command; the loop checks them as constants.
struct Expected {
  std::string_view id;
  std::string_view title;
  std::string_view description;
  std::vector<Scope> scopes;
  bool headless;
  Interactive interactive;
  bool idempotent;
  std::uint32_t version;
  std::string_view input;   // title of the input document
  std::string_view output;  // title of the output document; empty for the hand-written one
};

// The rows stand in the order in which core_descriptors() must return them. The table is built on
// the first call and then shared; its string views point at literals, so they stay valid as long
// as the program runs.
const std::vector<Expected>& expected_catalogue() {
  // clang-format off
  static const std::vector<Expected> rows = {
    {"core.load", "读取账本",
     "打开账本根目录，返回文件列表、账户列表与读取诊断",
     {Scope::LedgerRead}, true, Interactive::None, true, 1, "LoadRequest", "LoadResponse"},
    {"core.accounts", "账户列表",
     "返回每个账户的币种、元属性与最近断言日",
     {Scope::LedgerRead}, true, Interactive::None, true, 2, "EmptyInput", "Array_of_AccountRow"},
    {"core.balance", "查询余额",
     "返回账户在指定日期结束时的余额",
     {Scope::LedgerRead}, true, Interactive::None, true, 2, "BalanceRequest", "BalanceRow"},
    {"core.entries", "查询条目",
     "返回账户自指定日期起的条目视图",
     {Scope::LedgerRead}, true, Interactive::None, true, 1, "EntriesRequest", "Array_of_EntryRow"},
    {"core.preview_calibration", "预览校准",
     "只读预览：账本余额、差额与分档",
     {Scope::LedgerRead}, true, Interactive::None, true, 1, "PreviewRequest", "PreviewResponse"},
    {"core.diagnostics", "读取诊断",
     "返回当前账本的读取与语义诊断",
     {Scope::LedgerRead}, true, Interactive::None, true, 1, "EmptyInput", "Array_of_DiagnosticRow"},
    {"core.doctor", "账本诊断",
     "返回账本加载状态、账户数量与读取诊断",
     {Scope::LedgerRead}, true, Interactive::None, true, 1, "EmptyInput", "DoctorResponse"},
    {"core.plugin_state", "插件状态",
     "返回加载门、已安装插件、版本与来源；安装日志与锁记录可审计",
     {Scope::LedgerRead}, true, Interactive::None, true, 1, "EmptyInput", "PluginStateResponse"},
    {"core.market_catalog", "插件目录",
     "读取内置与缓存的插件索引；不产生安装副作用",
     {Scope::LedgerRead}, true, Interactive::None, true, 1, "EmptyInput", "MarketCatalogResponse"},
    {"core.init_ledger", "初始化账本",
     "空目录生成默认布局与系统账户",
     {Scope::LedgerWrite}, true, Interactive::Confirm, false, 1, "InitLedgerRequest", "WriteResponse"},
    {"core.add_entry", "写入条目",
     "追加一笔条目；写入后自动归集以维护既有断言",
     {Scope::LedgerWrite}, true, Interactive::Confirm, false, 1, "AddEntryRequest", "WriteResponse"},
    {"core.create_account", "创建账户",
     "写入账户文件、open 与 metadata",
     {Scope::LedgerWrite}, true, Interactive::Confirm, false, 2, "CreateAccountRequest", "WriteResponse"},
    {"core.update_account", "更新账户",
     "更新账户 metadata、开立日期或币种",
     {Scope::LedgerWrite}, true, Interactive::Confirm, true, 1, "UpdateAccountRequest", "WriteResponse"},
    {"core.rename_account", "重命名账户",
     "重写全账本对该账户的引用；中断后可重跑补齐",
     {Scope::LedgerWrite}, true, Interactive::Confirm, true, 1, "RenameAccountRequest", "WriteResponse"},
    {"core.close_account", "归档账户",
     "写入 close 指令；账户默认不再出现在余额视图，历史与余额保留",
     {Scope::LedgerWrite}, true, Interactive::Confirm, false, 1, "CloseAccountRequest", "WriteResponse"},
    {"core.reopen_account", "取消归档",
     "删除 close 指令；账户恢复可记账与校准",
     {Scope::LedgerWrite}, true, Interactive::Confirm, false, 1, "ReopenAccountRequest", "WriteResponse"},
    {"core.calibrate", "校准",
     "写入断言并处理差额：只写断言、整笔归集或拆分为条目",
     {Scope::LedgerCalibrate}, true, Interactive::Confirm, false, 1, "CalibrateRequest", "WriteResponse"},
    {"core.remove_pad", "撤销归集",
     "删除指定校准日断言前的归集；撤销本身不触发自动归集",
     {Scope::LedgerWrite}, true, Interactive::Confirm, false, 2, "RemovePadRequest", "WriteResponse"},
    {"core.plugin_install", "安装插件",
     "从本地目录或 .tarnplugin 安装；不自动启用，只写 .ledger",
     {Scope::PluginManage}, true, Interactive::None, false, 1, "PluginInstallRequest", "PluginStateResponse"},
    {"core.plugin_update", "更新插件",
     "显式给出本地目录或 .tarnplugin 来源更新；版本必须更高，保留 data.json 与 settings.json",
     {Scope::PluginManage}, true, Interactive::None, false, 1, "PluginUpdateRequest", "PluginStateResponse"},
    {"core.plugin_uninstall", "卸载插件",
     "删除插件目录与版本锁记录；不触碰 .bean",
     {Scope::PluginManage}, true, Interactive::None, true, 1, "PluginIdRequest", "PluginStateResponse"},
    {"core.plugin_set_enabled", "启停插件",
     "带 id 时只改逐项开关，缺省 id 切换加载门总开关；加载门关闭时不执行插件",
     {Scope::PluginManage}, true, Interactive::None, true, 1, "PluginSetEnabledRequest", "PluginStateResponse"},
    {"core.file_read", "读取文件",
     "读取账本根目录内的原始文本，不经过语义层",
     {Scope::FileWrite}, false, Interactive::None, true, 1, "FileReadRequest", "FileReadResponse"},
    {"core.file_write", "写入文件",
     "覆盖写账本根目录内的文件；写入后重新加载并自动归集",
     {Scope::FileWrite}, false, Interactive::None, false, 1, "FileWriteRequest", "FileWriteResponse"},
    {"core.file_delete", "删除文件",
     "删除账本根目录内的文件；删除后重新加载并自动归集",
     {Scope::FileWrite}, false, Interactive::None, false, 1, "FileDeleteRequest", "FileWriteResponse"},
    {"core.file_rename", "重命名文件",
     "重命名账本根目录内的文件；目标已存在时拒绝",
     {Scope::FileWrite}, false, Interactive::None, false, 1, "FileRenameRequest", "FileWriteResponse"},
    {"core.capabilities", "能力发现",
     "返回当前可用的核心命令、scope 与运行约束",
     {}, true, Interactive::None, true, 1, "EmptyInput", ""},
  };
  // clang-format on
  return rows;
}

TEST(CoreCatalogue, ListsEveryCommandInOrderWithItsDescriptor) {
  auto list = core_descriptors();
  const auto& expected = expected_catalogue();
  // Must stop the test on a mismatch: the loop uses the index of one list for both, so a list
  // longer than the table would read past the table's end.
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& d = list[i];
    const auto& e = expected[i];
    // Every row runs through the same checks, so without the id in the trace a failure would not
    // tell which command is wrong.
    SCOPED_TRACE(std::string(e.id));
    EXPECT_EQ(d.id, e.id);
    EXPECT_EQ(d.title, e.title);
    EXPECT_EQ(d.description, e.description);
    EXPECT_EQ(d.scopes, e.scopes);
    EXPECT_EQ(d.headless, e.headless);
    EXPECT_EQ(d.interactive, e.interactive);
    EXPECT_EQ(d.idempotent, e.idempotent);
    EXPECT_FALSE(d.long_running);
    EXPECT_EQ(d.platforms,
              (std::vector<Platform>{Platform::Desktop, Platform::Mobile, Platform::Server}));
    EXPECT_EQ(d.version, e.version);
    EXPECT_EQ(to_text(d.input_schema), golden_text(e.input));
    // An empty output title selects the hand-written schema; only the core.capabilities row has
    // one. Looking up the empty title instead would compare against whatever golden_text returns
    // for it.
    EXPECT_EQ(to_text(d.output_schema),
              e.output.empty() ? kCapabilitiesOutput : golden_text(e.output));
  }
}

// Collects the exceptions to the usual flags as sets, so a change to one command shows up as a
// named difference. The sets ignore order, which the row comparison already covers.
TEST(CoreCatalogue, VersionsConfirmationAndHeadlessAtAGlance) {
  std::set<std::string> version_two, confirm, not_headless, ids;
  for (const auto& d : core_descriptors()) {
    ids.insert(d.id);
    // A command with a version other than 2 is simply left out here; its exact number is checked
    // by the row comparison.
    if (d.version == 2) version_two.insert(d.id);
    if (d.interactive == Interactive::Confirm) confirm.insert(d.id);
    if (!d.headless) not_headless.insert(d.id);
  }
  // A set drops repeats, so 27 distinct ids, together with the 27 rows of the table, mean that no
  // id occurs twice.
  EXPECT_EQ(ids.size(), 27u);
  EXPECT_EQ(version_two, (std::set<std::string>{"core.accounts", "core.balance",
                                                "core.create_account", "core.remove_pad"}));
  // These nine are exactly the table rows with the LedgerWrite or LedgerCalibrate scope. The file
  // and plugin commands carry Interactive::None, even those that change or delete something.
  EXPECT_EQ(confirm, (std::set<std::string>{
                         "core.init_ledger", "core.add_entry", "core.create_account",
                         "core.update_account", "core.rename_account", "core.close_account",
                         "core.reopen_account", "core.calibrate", "core.remove_pad"}));
  // These are the four rows with the FileWrite scope. core.file_read is among them although it
  // only reads: it needs the same scope and is not headless either.
  EXPECT_EQ(not_headless, (std::set<std::string>{"core.file_read", "core.file_write",
                                                 "core.file_delete", "core.file_rename"}));
}

// Pins the whole serialized form, including the order of the members and the spelling of the enum
// texts. Comparing field by field, as the row test does, would miss a renamed or reordered JSON
// key.
TEST(CoreCatalogue, CapabilitiesDescriptorIsWrittenExactly) {
  auto list = core_descriptors();
  // The pointer leads into the list, so the list has to be kept in a variable; searching a
  // temporary would leave it dangling.
  const auto* caps = find(list, "core.capabilities");
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(
      to_text(*caps),
      std::string(
          R"({"id":"core.capabilities","title":"能力发现","description":"返回当前可用的核心命令、scope 与运行约束",)") +
          R"("inputSchema":)" + std::string(golden_text("EmptyInput")) + R"(,"outputSchema":)" +
          std::string(kCapabilitiesOutput) +
          R"(,"scopes":[],"headless":true,"interactive":"none","idempotent":true,"longRunning":false,)"
          R"("platforms":["desktop","mobile","server"],"version":1})");
}

// A caller may change the list it got without affecting later callers. The test alters a title, a
// nested schema value and the length of one list, then asks for a new one.
TEST(CoreCatalogue, CallsReturnEqualButIndependentLists) {
  auto a = core_descriptors();
  auto b = core_descriptors();
  EXPECT_EQ(a, b);
  a[0].title = "changed";
  a[0].input_schema["title"] = "changed";
  a.pop_back();
  // Fetched after the changes on purpose: the list b was made before them, so comparing only a and
  // b could not reveal damage to shared source data.
  auto c = core_descriptors();
  EXPECT_EQ(c, b);
  EXPECT_EQ(c[0].title, "读取账本");
}

// Filtering keeps the catalogue order. A read-only caller gets the nine commands that ask for
// LedgerRead alone, plus core.capabilities, whose empty scope list leaves nothing to refuse.
TEST(CoreCatalogue, FilteredForAReadOnlyCallerKeepsReadCommandsAndCapabilities) {
  auto kept = filter_for(core_descriptors(), CommandContext::read_only(Principal::Cli));
  std::vector<std::string> ids;
  for (const auto& d : kept) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"core.load", "core.accounts", "core.balance",
                                           "core.entries", "core.preview_calibration",
                                           "core.diagnostics", "core.doctor", "core.plugin_state",
                                           "core.market_catalog", "core.capabilities"}));
  // The Ui principal gets the full catalogue even with an empty scope list, while the Mcp
  // principal with the same empty list keeps only the command that demands no scope.
  EXPECT_EQ(filter_for(core_descriptors(), CommandContext{{}, Principal::Ui}).size(), 27u);
  auto none = filter_for(core_descriptors(), CommandContext{{}, Principal::Mcp});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].id, "core.capabilities");
}

// The host list is separate from the core one: core.host_status is not among the 27 rows above, so
// the two lists have to be checked and counted independently.
TEST(HostCatalogue, HoldsOnlyTheHostStatusCommand) {
  auto list = host_descriptors();
  // Has to stop the test when the list is empty, because the next line takes its first element.
  ASSERT_EQ(list.size(), 1u);
  const auto& d = list[0];
  EXPECT_EQ(d.id, "core.host_status");
  EXPECT_EQ(d.title, "宿主状态");
  EXPECT_EQ(d.description, "返回宿主进程、端点、客户端、长任务与账本加载状态");
  EXPECT_EQ(d.scopes, std::vector<Scope>{Scope::LedgerRead});
  EXPECT_TRUE(d.headless);
  EXPECT_EQ(d.interactive, Interactive::None);
  EXPECT_TRUE(d.idempotent);
  EXPECT_FALSE(d.long_running);
  EXPECT_EQ(d.platforms.size(), 3u);
  EXPECT_EQ(d.version, 1u);
  EXPECT_EQ(to_text(d.input_schema), golden_text("EmptyInput"));
  EXPECT_EQ(to_text(d.output_schema), golden_text("HostStatusResponse"));
}

// Each case pairs a built descriptor with the flags expected of it. read_command takes no flags at
// all, file_command and manage_command take only the idempotent flag, and write_command takes the
// scope too. The write case passes LedgerCalibrate and true, so a builder that ignored its
// arguments and used LedgerWrite or false would fail.
TEST(CatalogueBuilders, GiveEachKindItsFixedFlags) {
  struct {
    CommandDescriptor d;
    Scope scope;
    bool headless;
    Interactive interactive;
    bool idempotent;
  } cases[] = {
      {read_command("x.r", "t", "d", nullptr, nullptr), Scope::LedgerRead, true, Interactive::None,
       true},
      {write_command("x.w", "t", "d", nullptr, nullptr, Scope::LedgerCalibrate, true),
       Scope::LedgerCalibrate, true, Interactive::Confirm, true},
      {file_command("x.f", "t", "d", nullptr, nullptr, false), Scope::FileWrite, false,
       Interactive::None, false},
      {manage_command("x.m", "t", "d", nullptr, nullptr, true), Scope::PluginManage, true,
       Interactive::None, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.id);
    EXPECT_EQ(c.d.scopes, std::vector<Scope>{c.scope});
    EXPECT_EQ(c.d.headless, c.headless);
    EXPECT_EQ(c.d.interactive, c.interactive);
    EXPECT_EQ(c.d.idempotent, c.idempotent);
    EXPECT_FALSE(c.d.long_running);
    EXPECT_EQ(c.d.version, 1u);
    EXPECT_EQ(c.d.platforms,
              (std::vector<Platform>{Platform::Desktop, Platform::Mobile, Platform::Server}));
    // The nullptr handed to the builder becomes JSON null and is kept as it is, not replaced by an
    // empty object.
    EXPECT_TRUE(c.d.input_schema.is_null());
  }
}

}  // namespace
}  // namespace ledger_commands::descriptor
