// Outside clients' writes: confirmation, approval by the user interface, and the audit trail.

#include <signal.h>
#include <sys/resource.h>

#include <future>

#include "host_harness.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
using ledger_commands::descriptor::Scope;

// The next approval request on a subscribed interface connection; change events are skipped.
ostrel::protocol::EventMessage next_approval(ostrel::client::HostClient& ui) {
  for (;;) {
    auto e = ui.read_event();
    if (!e) {
      ADD_FAILURE() << e.error().message();
      return {};
    }
    if (e->event == "approval.request") return *e;
  }
}

std::string error_of(const ostrel::protocol::Response& r) {
  return r.response.error ? r.response.error->code + ": " + r.response.error->message : "none";
}

const json kEntry = {{"account", "Expenses:Food"},
                     {"description", "Lunch"},
                     {"amount", {{"value", "12.50"}, {"currency", "CNY"}}},
                     {"date", "2024-01-05"},
                     {"counterAccount", "Assets:Bank"},
                     {"tags", json::array()}};

class HostApproval : public HostSandbox {
 protected:
  // A loaded ledger with two accounts, set up by the user interface.
  void prepare() {
    start();
    auto ui = connect("ui");
    make_ledger(ui, {"Assets:Bank", "Expenses:Food"});
  }
  std::vector<json> audit_lines() {
    std::istringstream in(read_file(ledger_ / ".ledger" / "audit.log"));
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::size_t transfers() {
    const std::string text = read_file(ledger_ / "transfers.bean");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '*'));
  }
};

TEST_F(HostApproval, WithoutAnInterfaceOnlyConfirmedWritesRunAndBothAreAudited) {
  prepare();
  fs::remove_all(ledger_ / ".ledger");
  auto cli = connect("cli");
  const auto start = std::chrono::steady_clock::now();
  auto refused = cli.execute("core.add_entry", kEntry);
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_of(*refused), "confirmation_required: 写操作需要 --yes 或 UI 审批");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto confirmed = cli.execute_confirmed("core.add_entry", kEntry, true);
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(confirmed->response.ok) << error_of(*confirmed);
  EXPECT_EQ(transfers(), 1u);
  // Confirmation grants ledger writes only, never raw files.
  auto raw_write =
      cli.execute_confirmed("core.file_write", {{"path", "x.bean"}, {"text", ""}}, true);
  ASSERT_TRUE(raw_write);
  EXPECT_EQ(error_of(*raw_write), "permission_denied: 客户端 cli 缺少 file:write 权限");
  ASSERT_TRUE(cli.execute("core.accounts", json::object()));
  auto reader = connect("cli", {Scope::FileWrite});
  ASSERT_TRUE(reader.execute("core.file_read", {{"path", "main.bean"}}));

  auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"confirmation_required", "core.add_entry"},
      {"ok", "core.add_entry"},
      {"permission_denied", "core.file_write"},
      {"ok", "core.file_read"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> keys;
    for (auto& [k, v] : lines[i].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "command", "ledger", "principal", "time"}));
    EXPECT_EQ(lines[i]["code"], want[i].first);
    EXPECT_EQ(lines[i]["command"], want[i].second);
    EXPECT_EQ(lines[i]["ledger"], ledger_.string());
    EXPECT_EQ(lines[i]["principal"], "cli");
  }
}

TEST_F(HostApproval, TheInterfaceApprovesOrRefuses) {
  prepare();
  auto ui = connect("ui");
  ASSERT_TRUE(ui.subscribe());
  auto cli = connect("cli");
  auto mcp = connect("mcp");

  // Approved: the command runs.
  auto approved =
      std::async(std::launch::async, [&] { return cli.execute("core.add_entry", kEntry); });
  auto request = std::optional(next_approval(ui));
  EXPECT_EQ(request->data["command"], "core.add_entry");
  EXPECT_EQ(request->data["input"], kEntry);
  EXPECT_EQ(request->data["principal"], "cli");
  const auto first_id = request->data["requestId"].get<std::uint64_t>();
  auto accepted = ui.request("approval.result", {{"requestId", first_id}, {"approved", true}});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->response.data, (json{{"accepted", true}}));
  auto ran = approved.get();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->response.ok) << error_of(*ran);
  EXPECT_EQ(transfers(), 1u);

  // A repeated answer, and an answer from an outside client, are refused.
  auto again = ui.request("approval.result", {{"requestId", first_id}, {"approved", true}});
  EXPECT_EQ(error_of(*again), "invalid_argument: 没有等待中的审批请求");
  auto not_ui = mcp.request("approval.result", {{"requestId", first_id}, {"approved", true}});
  EXPECT_EQ(error_of(*not_ui), "permission_denied: 只有 UI 可以返回审批结果");

  // Two at once get distinct ids; refusing one fails it at once and leaves the other waiting.
  auto by_cli =
      std::async(std::launch::async, [&] { return cli.execute("core.add_entry", kEntry); });
  auto by_mcp =
      std::async(std::launch::async, [&] { return mcp.execute("core.add_entry", kEntry); });
  std::map<std::string, std::uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto e = next_approval(ui);
    ids[e.data["principal"]] = e.data["requestId"];
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids["cli"], ids["mcp"]);
  EXPECT_GT(std::min(ids["cli"], ids["mcp"]), first_id);
  ASSERT_TRUE(ui.request("approval.result", {{"requestId", ids["mcp"]}, {"approved", false}}));
  auto refused = by_mcp.get();
  EXPECT_EQ(error_of(*refused), "confirmation_required: 写操作需要 --yes 或 UI 审批");
  EXPECT_EQ(by_cli.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(ui.request("approval.result", {{"requestId", ids["cli"]}, {"approved", true}}));
  EXPECT_TRUE(by_cli.get()->response.ok);
  EXPECT_EQ(transfers(), 2u);
}

TEST_F(HostApproval, ClosingTheInterfaceRefusesAtOnce) {
  prepare();
  auto ui = std::make_unique<ostrel::client::HostClient>(connect("ui"));
  ASSERT_TRUE(ui->subscribe());
  auto cli = connect("cli");
  auto pending =
      std::async(std::launch::async, [&] { return cli.execute("core.add_entry", kEntry); });
  ASSERT_TRUE(ui->read_event());
  ui.reset();
  EXPECT_EQ(pending.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(error_of(*pending.get()), "confirmation_required: 写操作需要 --yes 或 UI 审批");
}

TEST_F(HostApproval, NoAnswerWithinTwentySecondsRefuses) {
  prepare();
  auto ui = connect("ui");
  ASSERT_TRUE(ui.subscribe());
  auto cli = connect("cli");
  const auto start = std::chrono::steady_clock::now();
  auto pending =
      std::async(std::launch::async, [&] { return cli.execute("core.add_entry", kEntry); });
  auto request = ui.read_event();
  ASSERT_TRUE(request);
  auto answer = pending.get();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error_of(*answer), "confirmation_required: 写操作需要 --yes 或 UI 审批");
  EXPECT_GE(waited, 20s);
  EXPECT_LT(waited, 25s);
  auto late = ui.request("approval.result",
                         {{"requestId", request->data["requestId"]}, {"approved", true}});
  EXPECT_EQ(error_of(*late), "invalid_argument: 没有等待中的审批请求");
  EXPECT_EQ(transfers(), 0u);
}

TEST_F(HostApproval, ACrowdOfWaitingWritesLeavesTheInterfaceServed) {
  // More outside writes wait for the user than the host has threads at work: the interface must
  // still be heard, or its answers would come only after every wait ran out.
  constexpr int kCrowd = 1100;
  if (!raise_descriptor_limit(3 * kCrowd)) GTEST_SKIP() << "too few descriptors for the crowd";
  prepare();
  auto events = connect("ui");
  ASSERT_TRUE(events.subscribe());
  auto ui = connect("ui");
  // Every connection is made first, so that the writes go out together and the first one's wait
  // for the user does not run while the others connect.
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < kCrowd; ++i) crowd.push_back(raw("cli"));
  for (int i = 0; i < kCrowd; ++i) {
    json entry = kEntry;
    entry["description"] = "Lunch " + std::to_string(i);
    json req = {{"id", 2},
                {"method", "execute"},
                {"params", {{"command", "core.add_entry"}, {"input", entry}}}};
    ASSERT_TRUE(crowd[i]->send(req.dump() + "\n"));
  }
  auto first = next_approval(events);
  const std::string description = first.data["input"]["description"];
  const int who = std::stoi(description.substr(std::string("Lunch ").size()));
  auto accepted =
      ui.request("approval.result", {{"requestId", first.data["requestId"]}, {"approved", true}});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->response.data, (json{{"accepted", true}})) << error_of(*accepted);
  auto ran = crowd[who]->lines().line(15s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(json::parse(*ran)["ok"], true) << *ran;
  EXPECT_EQ(transfers(), 1u);
  crowd.clear();
}

TEST_F(HostApproval, AnAuditLineThatCannotBeWrittenWholeLeavesNoPartOfIt) {
  // A file size limit stands in for a full disk; it must not end the host.
  auto* before = ::signal(SIGXFSZ, SIG_IGN);
  prepare();
  ::signal(SIGXFSZ, before);
  auto reader = connect("cli", {Scope::FileWrite});
  ASSERT_TRUE(reader.execute("core.file_read", {{"path", "main.bean"}}));
  const fs::path log = ledger_ / ".ledger" / "audit.log";
  const auto whole = fs::file_size(log);

  // Room for a few bytes more: the next line stops part-way.
  rlimit room{whole + 10, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_FSIZE, &room, nullptr), 0);
  auto cut = reader.execute("core.file_read", {{"path", "main.bean"}});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->response.ok);  // the trail never changes the answer
  EXPECT_EQ(fs::file_size(log), whole);

  rlimit any{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_FSIZE, &any, nullptr), 0);
  ASSERT_TRUE(reader.execute("core.file_read", {{"path", "main.bean"}}));
  auto lines = audit_lines();  // each line must read as JSON
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line["code"], "ok");
}

}  // namespace
}  // namespace tarnwick::e2e
