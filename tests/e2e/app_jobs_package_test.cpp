// The application's scheduler and package export against the real host: a job of another ledger
// never takes the user's host away, and an installed plugin of the open ledger is exported.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "corvane_app_lib/commands.h"
#include "corvane_app_lib/jobs.h"
#include "corvane_app_lib/package_dialogs.h"
#include "corvane_app_lib/relay.h"
#include "corvane_app_lib/state.h"
#include "host_harness.h"

namespace tarnwick::e2e {
namespace {

using corvane_app_lib::AppHandle;
using corvane_app_lib::DialogChoice;
using corvane_app_lib::DialogRequest;
using json = nlohmann::json;
namespace commands = corvane_app_lib::commands;
namespace jobs = corvane_app_lib::jobs;

// A window shell without a window: dialogs answer from a script and are recorded.
class ScriptedHandle final : public AppHandle {
 public:
  bool emit(std::string_view, const json&) override { return true; }
  // Runs the task inline on the calling thread, so its effects are complete when this returns and
  // no event loop is needed.
  bool run_on_main_thread(std::function<void()> task) override {
    task();
    return true;
  }
  DialogChoice pick_folder(const DialogRequest& r) override { return next(r); }
  DialogChoice pick_file(const DialogRequest& r) override { return next(r); }
  DialogChoice save_file(const DialogRequest& r) override { return next(r); }

  std::vector<DialogChoice> script;
  std::vector<DialogRequest> shown;

 private:
  // Records the request before it looks at the script, so a dialog that ends up cancelled still
  // counts in `shown`. Answers are used up front to back, one per dialog, whichever of the three
  // pickers asked.
  DialogChoice next(const DialogRequest& r) {
    shown.push_back(r);
    // An empty optional stands for a dismissed dialog; the commands report it as
    // cancelled_dialog(). Tests rely on this by leaving the script empty.
    if (script.empty()) return std::optional<fs::path>();
    DialogChoice c = script.front();
    script.erase(script.begin());
    return c;
  }
};

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Joins the bytes of the .bean files in directory iteration order, which is unspecified. The
// result therefore suits a search for text within one file, not a comparison of whole trees.
std::string contents_of_tree(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".bean") all += read_file(e.path());
  }
  return all;
}

class AppWithHosts : public HostSandbox {
 protected:
  void SetUp() override {
    HostSandbox::SetUp();
    other_ = make_temp_dir("ostrel-ledger-b");
    ::setenv("TARNWICK_HOST_BIN", OSTREL_BIN, 1);
    // Created after TARNWICK_HOST_BIN is set, so a host started through this state already finds
    // the variable in the environment.
    state_ = std::make_unique<commands::AppState>();
    state_->set_app_handle(handle_);
  }
  void TearDown() override {
    // The state goes first, while the variable and both ledger folders still exist.
    state_.reset();
    ::unsetenv("TARNWICK_HOST_BIN");
    // With an error code remove_all reports failure without throwing, so the base class TearDown()
    // still runs.
    std::error_code ec;
    fs::remove_all(other_, ec);
    HostSandbox::TearDown();
  }
  // Checks two layers: whether the call itself came back, and whether the response it carries says
  // ok. Both checks are non-fatal, so after a failure the test goes on with null or whatever data
  // there was.
  json ok(std::string_view command, json input) {
    auto r = commands::execute_raw(*state_, command, std::move(input));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r) return nullptr;
    EXPECT_TRUE(r->ok) << (r->error ? r->error->message : "");
    return r->data.value_or(nullptr);
  }
  // Attaches the host of ledger A and gives the ledger two accounts.
  void open_ledger_a() {
    // A fatal assertion in a helper leaves only the helper: the calling test would continue
    // without the two accounts.
    ASSERT_TRUE(commands::ensure_host(*state_, ledger_.string()));
    ok("core.init_ledger", {{"root", ledger_.string()}, {"day", "2024-01-01"}});
    ok("core.load", {{"root", ledger_.string()}});
    for (const char* account : {"Assets:Bank", "Expenses:Food"}) {
      ok("core.create_account", {{"account", account},
                                 {"currencies", {"CNY"}},
                                 {"day", "2024-01-01"},
                                 {"metadata", json::object()}});
    }
  }
  // Copies the root out while the guard is still held. With no host attached it records a failure
  // and returns an empty path, so callers need no check of their own.
  fs::path attached_root() {
    auto guard = commands::lock_state(*state_);
    EXPECT_TRUE(guard && guard->slot());
    return guard && guard->slot() ? guard->slot()->root : fs::path();
  }

  fs::path other_;
  // The fixture keeps its own reference so that tests can refill the script and inspect the
  // recorded requests while the state uses the same handle.
  std::shared_ptr<ScriptedHandle> handle_ = std::make_shared<ScriptedHandle>();
  std::unique_ptr<commands::AppState> state_;
};

TEST_F(AppWithHosts, DueJobOfAnotherLedgerLeavesTheUserHostAttached) {
  open_ledger_a();
  auto assets_b = corvane_app_lib::state::ledger_assets(other_.string());
  ASSERT_TRUE(assets_b);
  auto job = jobs::jobs_schedule_impl(*assets_b, "p", "plugin.p.sync", std::nullopt, 5, true,
                                      jobs::MissedRun::Skip);
  ASSERT_TRUE(job);
  jobs::jobs_watch(*state_, other_.string());

  // The tick is driven by hand and the job is read back straight afterwards, so the outcome of the
  // run has to be stored by the time tick() returns.
  jobs::Ticker ticker(*state_, jobs::host_runner(*state_));
  ticker.tick();

  // The job reached B's own host, which answered it (there is no such plugin command there).
  const auto after = jobs::read_jobs(*assets_b).at(0);
  ASSERT_TRUE(after.last_run.has_value());
  ASSERT_TRUE(after.last_error.has_value());
  // This text is the complaint that no ledger is open. An error is expected here, but not that
  // one: it would mean the job ran on a host without B loaded.
  EXPECT_EQ(after.last_error->find("尚未打开账本"), std::string::npos) << *after.last_error;
  EXPECT_TRUE(commands::connect_ui(commands::normalize_root(other_)));

  // A stays attached, and the user's next entry lands in A.
  EXPECT_TRUE(commands::same_root(attached_root(), commands::normalize_root(ledger_)));
  ok("core.add_entry", {{"account", "Expenses:Food"},
                        {"description", "Lunch after the tick"},
                        {"amount", {{"value", "12.50"}, {"currency", "CNY"}}},
                        {"date", "2024-01-05"},
                        {"counterAccount", "Assets:Bank"},
                        {"tags", json::array()}});
  // Both trees are searched because an entry routed to the wrong host would still be reported as
  // ok.
  EXPECT_NE(contents_of_tree(ledger_).find("Lunch after the tick"), std::string::npos);
  EXPECT_EQ(contents_of_tree(other_).find("Lunch after the tick"), std::string::npos);
}

TEST_F(AppWithHosts, ExportWritesTheInstalledPluginIntoThePickedFile) {
  // Nothing open: refused before any dialog.
  EXPECT_EQ(commands::plugin_export_dialog(*handle_, *state_, "demo").error(),
            commands::ApiError::ledger_not_loaded());
  EXPECT_TRUE(handle_->shown.empty());

  // Attaching the host is enough for an export; the plugin below is put on disk by hand, which is
  // why it has no lock entry.
  ASSERT_TRUE(commands::ensure_host(*state_, ledger_.string()));
  const fs::path plugin = ledger_ / ".ledger/plugins/demo";
  fs::create_directories(plugin);
  write_file(plugin / "manifest.json",
             R"({"id":"demo","name":"Demo","version":"1.2.3","apiVersion":1})");
  write_file(plugin / "main.js", "export function activate() {}\n");

  // Only the first id names nothing. Joined to the plugins folder, ".." leads to .ledger, which
  // exists, and an absolute path such as "/etc" replaces the folder altogether, so an existence
  // check alone would accept both.
  for (const std::string id : {"missing", "..", "/etc"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(commands::plugin_export_dialog(*handle_, *state_, id).error(),
              commands::ApiError::make("plugin_not_found", "插件未安装：" + id));
  }
  EXPECT_TRUE(handle_->shown.empty());

  // Without a lock entry the proposed name carries 0.0.0; a name without extension gets one.
  const fs::path out = other_ / "exported";
  // One answer for one dialog: the export below uses it up, and the later export finds the script
  // empty and is cancelled.
  handle_->script = {std::optional<fs::path>(out)};
  auto saved = commands::plugin_export_dialog(*handle_, *state_, "demo");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, out.string() + ".tarnplugin");
  EXPECT_GT(fs::file_size(out.string() + ".tarnplugin"), 0u);
  ASSERT_EQ(handle_->shown.size(), 1u);
  EXPECT_EQ(handle_->shown[0].title, "导出插件包");
  // The manifest says 1.2.3, yet that version does not reach the proposed name.
  EXPECT_EQ(handle_->shown[0].default_name, std::optional<std::string>("demo-0.0.0.tarnplugin"));
  ASSERT_EQ(handle_->shown[0].filters.size(), 1u);
  EXPECT_EQ(handle_->shown[0].filters[0].name, "Tarnwick插件包");
  EXPECT_EQ(handle_->shown[0].filters[0].extensions, std::vector<std::string>{"tarnplugin"});

  // Cancelling writes nothing; the picked package goes back as a path.
  EXPECT_EQ(commands::plugin_export_dialog(*handle_, *state_, "demo").error(),
            commands::cancelled_dialog());
  handle_->script = {std::optional<fs::path>(out.string() + ".tarnplugin")};
  EXPECT_EQ(*commands::pick_plugin_package(*handle_), fs::path(out.string() + ".tarnplugin"));
  EXPECT_EQ(handle_->shown.back().title, "选择插件包");
  // Here the dialog itself fails, which is different from a cancel: its text is appended to the
  // invalid_path message.
  handle_->script = {ledger_core::make_unexpected(std::string("not local"))};
  EXPECT_EQ(commands::pick_plugin_package(*handle_).error(),
            commands::ApiError::make("invalid_path", "无法读取所选文件：not local"));
  EXPECT_EQ(commands::pick_plugin_package(*handle_).error(), commands::cancelled_dialog());
}

}  // namespace
}  // namespace tarnwick::e2e
