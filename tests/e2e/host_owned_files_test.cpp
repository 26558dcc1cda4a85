// The files of ".ledger" that have writers of their own (the audit log, the application log, the
// plugin switches, the record of installed plugins, the plugins) are out of reach of the raw file
// commands for every client: a client sees exactly what the host answers, and the audit log and
// the application log stay as they were.

#include <sstream>

#include "host_harness.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
using ledger_commands::descriptor::Scope;

std::string error_of(const ostrel::protocol::Response& r) {
  return r.response.error ? r.response.error->code + ": " + r.response.error->message : "none";
}

class HostOwnedFiles : public HostSandbox {};

TEST_F(HostOwnedFiles, RawWritesLeaveTheAuditLogAsItWas) {
  start();
  auto ui = connect("ui");
  auto made = ui.execute("core.init_ledger", {{"root", ledger_.string()}, {"day", "2024-01-01"}});
  ASSERT_TRUE(made && made->response.ok) << (made ? error_of(*made) : made.error().message());
  auto loaded = ui.execute("core.load", {{"root", ledger_.string()}});
  ASSERT_TRUE(loaded && loaded->response.ok) << (loaded ? error_of(*loaded) : "");
  auto cli = connect("cli", {Scope::FileWrite});
  // A confirmed write of a "cli" client puts a line on record.
  auto noted =
      cli.execute_confirmed("core.file_write", {{"path", "notes.txt"}, {"text", "n"}}, true);
  ASSERT_TRUE(noted && noted->response.ok) << (noted ? error_of(*noted) : "");
  const fs::path audit = ledger_ / ".ledger" / "audit.log";
  const std::string before = read_file(audit);
  ASSERT_NE(before.find("\"command\":\"core.file_write\""), std::string::npos) << before;
  fs::create_directory_symlink(".ledger", ledger_ / "meta");
  const fs::path app_log = ledger_ / ".ledger/logs/app.log";
  fs::create_directories(app_log.parent_path());
  const std::string logged =
      R"({"details":null,"level":"info","message":"m","source":"plugin:p","time":1})" "\n";
  std::ofstream(app_log) << logged;

  const std::string refused = "ledger_not_writable: ledger not writable: ";
  struct Case {
    const char* command;
    json input;
    std::string expected;
  } cases[] = {
      {"core.file_write",
       {{"path", ".ledger/audit.log"}, {"text", ""}},
       refused + (ledger_ / ".ledger/audit.log").string()},
      {"core.file_write",
       {{"path", "meta\\audit.log"}, {"text", "{}\n"}},
       refused + (ledger_ / "meta/audit.log").string()},
      {"core.file_delete",
       {{"path", ".ledger/audit.log"}},
       refused + (ledger_ / ".ledger/audit.log").string()},
      {"core.file_rename",
       {{"from", "meta/audit.log"}, {"to", "old.log"}},
       refused + (ledger_ / "meta/audit.log").string()},
      {"core.file_rename",
       {{"from", "notes.txt"}, {"to", ".ledger/plugins.json"}},
       refused + (ledger_ / ".ledger/plugins.json").string()},
      {"core.file_write",
       {{"path", ".ledger/logs/app.log"}, {"text", R"({"source":"plugin:other"})"}},
       refused + app_log.string()},
      {"core.file_delete", {{"path", "meta/logs/app.log"}}, refused + (ledger_ / "meta/logs/app.log").string()},
      {"core.file_rename",
       {{"from", ".ledger/logs/app.log"}, {"to", "old.log"}},
       refused + app_log.string()},
      {"core.file_rename",
       {{"from", "notes.txt"}, {"to", ".ledger/logs/app.log"}},
       refused + app_log.string()},
  };
  for (const auto& c : cases) {
    // Appended: a literal prepended to a temporary draws a false -Wrestrict warning from GCC 12.
    SCOPED_TRACE(std::string(c.command).append(" ").append(c.input.dump()));
    auto by_ui = ui.execute(c.command, c.input);
    ASSERT_TRUE(by_ui);
    EXPECT_EQ(error_of(*by_ui), c.expected);
    auto by_cli = cli.execute_confirmed(c.command, c.input, true);
    ASSERT_TRUE(by_cli);
    EXPECT_EQ(error_of(*by_cli), c.expected);
  }

  // What was on record is still there, followed only by the record of the refused attempts.
  const std::string after = read_file(audit);
  ASSERT_EQ(after.substr(0, before.size()), before);
  std::istringstream added(after.substr(before.size()));
  int lines = 0;
  for (std::string line; std::getline(added, line); ++lines) {
    auto entry = json::parse(line);
    EXPECT_EQ(entry["code"], "ledger_not_writable") << line;
    EXPECT_EQ(entry["principal"], "cli") << line;
  }
  EXPECT_EQ(lines, static_cast<int>(std::size(cases)));
  EXPECT_FALSE(fs::exists(ledger_ / ".ledger/plugins.json"));
  EXPECT_EQ(read_file(ledger_ / "notes.txt"), "n");
  EXPECT_EQ(read_file(app_log), logged);

  // Reading it stays allowed.
  auto read = ui.execute("core.file_read", {{"path", ".ledger/audit.log"}});
  ASSERT_TRUE(read && read->response.ok) << (read ? error_of(*read) : "");
  EXPECT_EQ((*read->response.data)["text"], after);
}

}  // namespace
}  // namespace tarnwick::e2e
