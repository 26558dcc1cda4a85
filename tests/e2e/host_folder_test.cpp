// A host serves exactly its own ledger folder: no spelling of a root reaches another folder, and
// no second host serves the same folder under another path.

#include <sys/stat.h>

#include "host_harness.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
using ledger_commands::descriptor::Scope;

std::string error_of(const ostrel::protocol::Response& r) {
  return r.response.error ? r.response.error->code + ": " + r.response.error->message : "none";
}

constexpr const char* kMismatch = "invalid_argument: 账本根目录与宿主不一致，请连接该账本的宿主";

class HostFolder : public HostSandbox {
 protected:
  void SetUp() override {
    HostSandbox::SetUp();
    other_ = make_temp_dir("ostrel-other");
    fs::create_directories(other_ / "sub");
    std::ofstream(other_ / "main.bean") << "; another ledger\n";
  }
  void TearDown() override {
    HostSandbox::TearDown();
    std::error_code ec;
    fs::remove_all(other_, ec);
  }
  // The names in a folder, hidden ones included.
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path other_;
};

TEST_F(HostFolder, EveryFormOfAnotherRootIsRefusedAndNothingRuns) {
  start();
  // A link inside this ledger into the other one: "<ledger>/lk/.." is the other folder once the
  // link is followed, as the store follows it.
  fs::create_symlink(other_ / "sub", ledger_ / "lk");
  const std::string through_link = (ledger_ / "lk" / "..").string();
  const std::string day = "2024-01-01";
  auto cli = connect("cli", {Scope::FileWrite});
  struct Case {
    std::string command;
    json input;
  } cases[] = {
      {"core.load", json::array({other_.string()})},
      {"core.load", {{"root", through_link}}},
      {"core.load", json::array({through_link})},
      {"core.init_ledger", json::array({other_.string(), day})},
      {"core.init_ledger", {{"root", through_link}, {"day", day}}},
      {"core.init_ledger", {{"root", ""}, {"day", day}}},
  };
  for (const auto& c : cases) {
    for (bool confirmed : {false, true}) {
      SCOPED_TRACE(c.command + " " + c.input.dump() + (confirmed ? " confirmed" : ""));
      auto answer = cli.execute_confirmed(c.command, c.input, confirmed);
      ASSERT_TRUE(answer) << answer.error().message();
      // Unconfirmed init has no interface to approve it; confirmed, the root is refused.
      if (c.command == "core.init_ledger" && !confirmed) {
        EXPECT_EQ(error_of(*answer), "confirmation_required: 写操作需要 --yes 或 UI 审批");
      } else {
        EXPECT_EQ(error_of(*answer), kMismatch);
      }
    }
  }
  // Nothing was loaded, so nothing can be written anywhere.
  auto write = cli.execute_confirmed("core.file_write", {{"path", "x.bean"}, {"text", "x"}}, true);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->response.error->code, "ledger_not_loaded");
  EXPECT_EQ(names(other_), (std::vector<std::string>{"main.bean", "sub"}));
  EXPECT_EQ(read_file(other_ / "main.bean"), "; another ledger\n");
  auto status = cli.execute("core.host_status", json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status->response.data)["root"], ledger_.string());
  EXPECT_EQ((*status->response.data)["ledgerLoaded"], false);
  // The refused writes are on record, under this host's own ledger.
  std::istringstream audit(read_file(ledger_ / ".ledger" / "audit.log"));
  int refused = 0;
  for (std::string line; std::getline(audit, line);) {
    auto entry = json::parse(line);
    EXPECT_EQ(entry["ledger"], ledger_.string());
    refused += entry["code"] == "invalid_argument" && entry["command"] == "core.init_ledger";
  }
  EXPECT_EQ(refused, 3);
}

TEST_F(HostFolder, AnyPathToTheHostsOwnFolderIsTheSameLedger) {
  start();
  const fs::path alias = home_ / "alias";
  fs::create_symlink(ledger_, alias);
  auto ui = connect("ui");
  auto made = ui.execute("core.init_ledger", {{"root", alias.string()}, {"day", "2024-01-01"}});
  ASSERT_TRUE(made && made->response.ok) << (made ? error_of(*made) : made.error().message());
  auto loaded = ui.execute("core.load", json::array({(ledger_ / "." / "").string()}));
  ASSERT_TRUE(loaded && loaded->response.ok) << (loaded ? error_of(*loaded) : "");
  EXPECT_EQ((*loaded->response.data)["root"], fs::canonical(ledger_).string());
}

TEST_F(HostFolder, ASecondHostOfTheSameFolderByAnotherPathIsRefused) {
  start();
  const std::string token_before = token();
  const fs::path alias = home_ / "alias";
  fs::create_symlink(ledger_, alias);
  for (const fs::path& spelling : {alias, fs::path("/proc/self/root") / ledger_.relative_path()}) {
    SCOPED_TRACE(spelling);
    HostProcess second({"--root", spelling.string()});
    EXPECT_EQ(second.wait_exit(), 4);
    auto line = json::parse(second.err().rest(), nullptr, false);
    EXPECT_EQ(line["error"]["code"], "ledger_locked") << line.dump();
    EXPECT_EQ(line["error"]["message"], "账本已被其他宿主锁定：" + fs::canonical(ledger_).string());
    EXPECT_FALSE(fs::exists(ostrel::endpoint::token_path(ostrel::device::state_dir(spelling))));
  }
  EXPECT_EQ(token(), token_before);
  // Holding the folder put nothing into it: a new ledger can still be made there.
  EXPECT_TRUE(fs::is_empty(ledger_));
  auto ui = connect("ui");
  auto made = ui.execute("core.init_ledger", {{"root", ledger_.string()}, {"day", "2024-01-01"}});
  ASSERT_TRUE(made && made->response.ok) << (made ? error_of(*made) : "");
}

TEST_F(HostFolder, AFolderMadeAfterStartUpIsHeldByTheHostThatMadeIt) {
  // Two hosts, under two paths, for a folder that does not exist yet: both start.
  fs::remove(ledger_);
  const fs::path alias = home_ / "alias";
  fs::create_symlink(ledger_.parent_path(), alias);
  const fs::path other_path = alias / ledger_.filename();
  start();
  HostProcess second({"--root", other_path.string()});
  ASSERT_TRUE(second.out().line().has_value()) << second.err().rest(1s);

  auto ui = connect("ui");
  auto made = ui.execute("core.init_ledger", {{"root", ledger_.string()}, {"day", "2024-01-01"}});
  ASSERT_TRUE(made && made->response.ok) << (made ? error_of(*made) : "");
  auto other_ui = ostrel::client::HostClient::connect_at_with_scopes(
      other_path, ostrel::device::state_dir(other_path), "ui", {});
  ASSERT_TRUE(other_ui) << other_ui.error().message();
  auto loaded = other_ui->execute("core.load", {{"root", other_path.string()}});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(error_of(*loaded), "ledger_locked: 账本已被其他宿主锁定：" + ledger_.string());
  auto own = ui.execute("core.load", {{"root", ledger_.string()}});
  EXPECT_TRUE(own && own->response.ok);
}

}  // namespace
}  // namespace tarnwick::e2e
