// A host serves exactly its own ledger folder: no spelling of a root reaches another folder, and
// no second host serves the same folder under another path.

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "host_harness.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
using ledger_commands::descriptor::Scope;

std::string error_of(const ostrel::protocol::Response& r) {
  return r.response.error ? r.response.error->code + ": " + r.response.error->message : "none";
}

constexpr const char* kMismatch = "invalid_argument: 账本根目录与宿主不一致，请连接该账本的宿主";
constexpr const char* kMoved = "io_error: 账本目录已被移动或替换，宿主不再读写它，请重新打开账本：";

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
  // Every file below a folder with its bytes, links and all, without following any link.
  static std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = fs::relative(it->path(), dir).string();
      if (it->is_symlink()) {
        out[rel] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        out[rel] = read_file(it->path());
      } else {
        out[rel] = "(folder)";
      }
    }
    return out;
  }
  // Every kind of command, from the interface and from an outside client, answers that the
  // folder was moved or replaced.
  void expect_all_refused(ostrel::client::HostClient& ui, ostrel::client::HostClient& cli) {
    struct Case {
      std::string command;
      json input;
    } cases[] = {
        {"core.file_write", {{"path", "notes.txt"}, {"text", "after"}}},
        {"core.add_entry", entry_input("Assets:Bank", "Expenses:Food")},
        {"core.create_account", account_input("Assets:Cash")},
        {"core.load", {{"root", ledger_.string()}}},
        {"core.init_ledger", {{"root", ledger_.string()}, {"day", "2024-01-01"}}},
        {"core.accounts", json::object()},
        {"core.host_status", json::object()},
    };
    for (const auto& c : cases) {
      for (auto* client : {&ui, &cli}) {
        SCOPED_TRACE(c.command + (client == &ui ? " ui" : " cli"));
        auto answer = client->execute_confirmed(c.command, c.input, true);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(error_of(*answer), kMoved + ledger_.string());
      }
    }
  }

  // The number of transactions in the ledger's transfers file.
  std::size_t transfers(const fs::path& folder) const {
    std::error_code ec;
    if (!fs::exists(folder / "transfers.bean", ec)) return 0;
    const std::string text = read_file(folder / "transfers.bean");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '*'));
  }
  // The lines of a folder's audit log whose code is `code`.
  static std::size_t audit_lines(const fs::path& folder, const std::string& code) {
    std::error_code ec;
    if (!fs::exists(folder / ".ledger" / "audit.log", ec)) return 0;
    std::istringstream in(read_file(folder / ".ledger" / "audit.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += json::parse(line)["code"] == code;
    return n;
  }
  // The bytes by which two snapshots of a folder differ: whole files added or removed, and for a
  // changed file the larger of its two sizes.
  static std::size_t bytes_differing(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
    std::size_t n = 0;
    for (const auto& [name, bytes] : after) {
      auto it = before.find(name);
      if (it == before.end())
        n += bytes.size();
      else if (it->second != bytes)
        n += std::max(bytes.size(), it->second.size());
    }
    for (const auto& [name, bytes] : before)
      if (!after.contains(name)) n += bytes.size();
    return n;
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

// The ledger folder replaced while its host runs, as a restore from a backup does it: removed
// and replaced by a link to another ledger, or moved away and copied back. The host writes only
// into the folder it holds: every command says the folder was moved or replaced, nothing lands
// in any folder, and no second host starts beside it. A folder moved back is served again.
TEST_F(HostFolder, AFolderReplacedWhileItsHostRunsIsNeverWritten) {
  const fs::path moved = ledger_.string() + ".old";
  for (bool by_link : {true, false}) {
    SCOPED_TRACE(by_link ? "rm -rf and ln -s" : "mv and cp -a");
    start();
    {
      auto ui = connect("ui");
      make_ledger(ui, {"Assets:Bank", "Expenses:Food"});
      auto cli = connect("cli", {Scope::FileWrite});
      auto before = cli.execute("core.file_write", {{"path", "notes.txt"}, {"text", "before"}});
      ASSERT_TRUE(before && before->response.ok) << (before ? error_of(*before) : "");

      if (by_link) {
        fs::remove_all(ledger_);
        fs::create_directory_symlink(other_, ledger_);
      } else {
        fs::rename(ledger_, moved);
        fs::copy(moved, ledger_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      }
      const auto other_before = contents(other_);
      const auto copy_before = contents(ledger_);
      const auto moved_before = by_link ? decltype(copy_before){} : contents(moved);

      expect_all_refused(ui, cli);
      EXPECT_EQ(contents(other_), other_before);
      EXPECT_EQ(contents(ledger_), copy_before);
      if (!by_link) {
        EXPECT_EQ(contents(moved), moved_before);
      }

      // The host still holds the ledger: a second one for the same path does not start.
      HostProcess second({"--root", ledger_.string()});
      EXPECT_EQ(second.wait_exit(), 4);
      EXPECT_EQ(json::parse(second.err().rest(), nullptr, false)["error"]["code"], "ledger_locked");

      if (!by_link) {
        // The folder back in its place: served again, as the very folder it held.
        fs::remove_all(ledger_);
        fs::rename(moved, ledger_);
        auto again = cli.execute("core.file_write", {{"path", "notes.txt"}, {"text", "back"}});
        ASSERT_TRUE(again && again->response.ok) << (again ? error_of(*again) : "");
        EXPECT_EQ(read_file(ledger_ / "notes.txt"), "back");
        auto accounts = ui.execute("core.accounts", json::object());
        ASSERT_TRUE(accounts && accounts->response.ok) << (accounts ? error_of(*accounts) : "");
      }
    }
    host_.reset();
    fs::remove_all(ledger_);
    fs::create_directory(ledger_);
  }
}

// Another folder mounted over the ledger's while its host runs: the host goes on holding the
// folder beneath and writes nothing into the one on top; uncovered, the folder is served again.
TEST_F(HostFolder, AFolderMountedOverWhileItsHostRunsIsNeverWritten) {
  // A mount namespace of this test's own, so the mount is seen by this test and its host only.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
  start();
  auto ui = connect("ui");
  make_ledger(ui, {"Assets:Bank", "Expenses:Food"});
  auto cli = connect("cli", {Scope::FileWrite});
  if (::mount(other_.c_str(), ledger_.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mounts are not allowed: " << std::strerror(errno);
  const auto other_before = contents(other_);
  expect_all_refused(ui, cli);
  EXPECT_EQ(contents(other_), other_before);
  ASSERT_EQ(::umount2(ledger_.c_str(), 0), 0) << std::strerror(errno);
  auto again = cli.execute("core.file_write", {{"path", "notes.txt"}, {"text", "back"}});
  ASSERT_TRUE(again && again->response.ok) << (again ? error_of(*again) : "");
  EXPECT_EQ(read_file(ledger_ / "notes.txt"), "back");
}

// Another process swaps the ledger folder (or only its ".ledger" folder) for a link into
// another ledger and back, over and over, while outside clients make confirmed writes. Every
// write either ran in the folder the host holds, its audit line included, or was refused as made
// in a moved folder; the other ledger never gets a byte.
TEST_F(HostFolder, SwapsForALinkToAnotherLedgerDuringWritesSendItNothing) {
  constexpr int kSwaps = 2000;
  // The other ledger has a trail of its own, where a line sent by path would be appended.
  fs::create_directories(other_ / ".ledger");
  std::ofstream(other_ / ".ledger" / "audit.log") << "{\"code\":\"ok\"}\n";
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the ledger folder swapped" : "its .ledger folder swapped");
    start();
    auto ui = connect("ui");
    make_ledger(ui, {"Assets:Bank", "Expenses:Food"});
    fs::create_directories(ledger_ / ".ledger");
    const std::size_t audited_before = audit_lines(ledger_, "ok");
    const fs::path swapped = whole ? ledger_ : ledger_ / ".ledger";
    const fs::path target = whole ? other_ : other_ / ".ledger";
    const fs::path aside = swapped.string() + ".aside";
    const auto other_before = contents(other_);

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::atomic<std::size_t> written{0};
    // The folder and a link beside it trade places at once, so the host never finds the name
    // missing (it would make a new folder there).
    ASSERT_EQ(::symlink(target.c_str(), aside.c_str()), 0) << std::strerror(errno);
    auto exchange = [&] {
      return ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE) == 0;
    };
    auto swapper = std::async(std::launch::async, [&]() -> std::string {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!stop && std::chrono::steady_clock::now() < deadline) {
        if (!exchange()) return std::string("swap: ") + std::strerror(errno);
        std::this_thread::sleep_for(100us);
        if (!exchange()) return std::string("back: ") + std::strerror(errno);
        std::this_thread::sleep_for(100us);
        // Enough swaps, and enough writes that ran among them.
        if (++swaps >= kSwaps && written >= 20) break;
      }
      return {};
    });
    auto writer = [&]() -> std::vector<std::string> {
      auto cli = connect("cli");
      std::vector<std::string> odd;
      while (swaps < kSwaps || written < 20) {
        if (swapper.wait_for(0s) == std::future_status::ready) break;
        auto answer = cli.execute_confirmed("core.add_entry",
                                            entry_input("Expenses:Food", "Assets:Bank"), true);
        if (!answer) {
          odd.push_back(answer.error().message());
          break;
        }
        // A write runs, or is refused as made in a moved folder (or, with ".ledger" swapped, as
        // one whose lock lies out of the ledger); nothing else.
        if (answer->response.ok) {
          ++written;
        } else if (const std::string error = error_of(*answer);
                   error != kMoved + ledger_.string() &&
                   (whole || !error.starts_with("ledger_not_writable: "))) {
          odd.push_back(error);
        }
      }
      return odd;
    };
    auto first = std::async(std::launch::async, writer);
    auto second = std::async(std::launch::async, writer);
    const auto odd_first = first.get();
    const auto odd_second = second.get();
    stop = true;
    const std::string swap_failure = swapper.get();
    ASSERT_EQ(swap_failure, "");
    EXPECT_EQ(odd_first, std::vector<std::string>{});
    EXPECT_EQ(odd_second, std::vector<std::string>{});
    EXPECT_GE(swaps.load(), kSwaps);

    fs::remove(aside);
    const auto other_after = contents(other_);
    std::printf("%d swaps, %zu writes acknowledged, %zu bytes outside\n", swaps.load(),
                written.load(), bytes_differing(other_before, other_after));
    EXPECT_EQ(other_after, other_before);
    // Every acknowledged write is in the ledger held; with the folder swapped whole, so is its
    // audit line (a ".ledger" swapped away cannot take one meanwhile).
    EXPECT_EQ(transfers(ledger_), written.load());
    if (whole) {
      EXPECT_EQ(audit_lines(ledger_, "ok") - audited_before, written.load());
    }
    host_.reset();
    fs::remove_all(ledger_);
    fs::create_directory(ledger_);
  }
}

// A write waiting for the user's approval when the folder is moved away is refused once
// approved: nothing goes into the folder moved, its trail included.
TEST_F(HostFolder, AWriteApprovedAfterTheFolderMovedWritesNothing) {
  start();
  auto ui = connect("ui");
  make_ledger(ui, {"Assets:Bank", "Expenses:Food"});
  ASSERT_TRUE(ui.subscribe());
  auto cli = connect("cli");
  auto waiting = std::async(std::launch::async, [&] {
    return cli.execute("core.add_entry", entry_input("Expenses:Food", "Assets:Bank"));
  });
  std::optional<ostrel::protocol::EventMessage> request;
  while (!request) {
    auto e = ui.read_event();
    ASSERT_TRUE(e) << e.error().message();
    if (e->event == "approval.request") request = *e;
  }
  const fs::path moved = ledger_.string() + ".moved";
  fs::rename(ledger_, moved);
  const auto moved_before = contents(moved);
  auto approved = ui.request("approval.result",
                             {{"requestId", request->data["requestId"]}, {"approved", true}});
  ASSERT_TRUE(approved && approved->response.ok);
  auto answer = waiting.get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(error_of(*answer), kMoved + ledger_.string());
  EXPECT_EQ(contents(moved), moved_before);
  EXPECT_FALSE(fs::exists(ledger_));
  host_.reset();
  fs::rename(moved, ledger_);
}

}  // namespace
}  // namespace tarnwick::e2e
