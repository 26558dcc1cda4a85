// What the page gets, byte for byte, compared with what the host writes: records come with their
// keys in declared order, a relayed host response comes as the host wrote it, and commands that
// name a ledger ask for "root" first. One window run serves the suite.

#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "ledger_core/json/reader.h"
#include "ledger_core/json/writer.h"
#include "ostrel/device.h"
#include "ostrel/endpoint.h"
#include "ostrel/transport.h"
#include "window_harness.h"

namespace tarnwick_gui {
namespace {

using Keys = std::vector<std::string>;
using Step = std::variant<std::size_t, std::string>;

// A "ui" connection of our own to the ledger's host that keeps each answer line as the host
// wrote it.
class HostLines {
 public:
  // Token and socket are both found from the normalized root, so any spelling of the folder leads
  // to the same host. If a step fails, the constructor returns with connected_ false and the
  // streams null; request() and execute() must not be called then.
  explicit HostLines(const fs::path& root) {
    const fs::path norm = ostrel::endpoint::normalize_root(root);
    auto token = ostrel::transport::read_private_file(
        ostrel::endpoint::token_path(ostrel::device::state_dir(norm)));
    auto stream = ostrel::transport::Stream::connect(ostrel::endpoint::socket_path(
        ostrel::endpoint::default_runtime_dir(), ostrel::endpoint::identity(norm)));
    if (!token || !stream) return;
    // A second handle on the same connection, so that writing and reading each own a stream.
    auto read_end = stream->try_clone();
    if (!read_end) return;
    write_ = std::make_unique<ostrel::transport::Stream>(std::move(*stream));
    read_ = std::make_unique<ostrel::transport::Stream>(std::move(*read_end));
    reader_ = std::make_unique<ostrel::transport::LineReader>(*read_);
    // The greeting goes out before any other request and carries the token. It takes id 1, since
    // next_id_ is initialized before this body runs.
    const std::string hello = request(
        "hello",
        json{{"apiVersion", 1}, {"client", "ui"}, {"scopes", json::array()}, {"token", *token}});
    // A plain text search is enough here. A failed exchange gives an empty string, which does not
    // match and leaves the connection marked as not connected.
    connected_ = hello.find(R"("ok":true)") != std::string::npos;
  }

  bool connected() const { return connected_; }

  // The host's answer line to one request, without its line feed.
  std::string request(const std::string& method, const json& params) {
    // One request is one line. The next line read is taken as its answer without comparing ids, so
    // requests must go one at a time.
    const std::string line = ledger_core::json::to_text(
        json{{"id", next_id_++}, {"method", method}, {"params", params}});
    if (!write_->write_all(line + "\n")) return {};
    std::string answer;
    auto n = reader_->read_line(answer, std::size_t{1} << 26);
    // A read error and the end of the stream both give an empty string, the same as a failed
    // write.
    if (!n || *n == 0) return {};
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
  }

  // An "execute" answer as the envelope that it carries: the line less its leading "id".
  std::string execute(const std::string& command, const json& input) {
    std::string line =
        request("execute", json{{"command", command}, {"confirmed", false}, {"input", input}});
    // The id is a number and holds no comma, so the first comma ends it. For example,
    // {"id":2,"ok":true,"data":[]} becomes {"ok":true,"data":[]}, with every later byte untouched.
    const std::size_t comma = line.find(',');
    // Searching backwards from position 0 can match only at the start. This guards the cut below,
    // which would drop the wrong key if the id did not come first.
    EXPECT_EQ(line.rfind(R"({"id":)", 0), 0u) << line;
    // Appended: a literal prepended to a temporary draws a false -Wrestrict warning from GCC 12.
    return comma == std::string::npos ? line : std::string("{").append(line, comma + 1);
  }

 private:
  std::unique_ptr<ostrel::transport::Stream> write_;
  std::unique_ptr<ostrel::transport::Stream> read_;
  // Members are destroyed in reverse order, so the reader goes before the stream it was built on.
  // Keep it declared after read_.
  std::unique_ptr<ostrel::transport::LineReader> reader_;
  std::uint64_t next_id_ = 1;
  bool connected_ = false;
};

// The keys of the object at `path` inside the JSON text, in the order the text lists them.
Keys keys_at(const std::string& text, const std::vector<Step>& path) {
  // The result stays empty when the text does not parse or a step of the path is not found.
  // Callers compare it with a non-empty list, so a missing object fails the test.
  Keys keys;
  auto doc = ledger_core::json::parse_document(text);
  if (!doc) {
    ADD_FAILURE() << "not JSON: " << text;
    return keys;
  }
  ledger_core::json::Node node(*doc);
  for (const Step& step : path) {
    // A number in the path picks an array element and a string picks an object member:
    // {"accounts", 0} is the first row of the accounts array.
    if (const auto* index = std::get_if<std::size_t>(&step)) {
      if (*index >= node.size()) return keys;
      node = node.element(*index);
      continue;
    }
    bool found = false;
    for (std::size_t i = 0; i < node.size() && !found; ++i) {
      if (node.key(i) == std::get<std::string>(step)) {
        // node now stands for the member, so the loop must end here. Without found, the next pass
        // would search the keys of that member.
        node = node.member(i);
        found = true;
      }
    }
    if (!found) return keys;
  }
  node.each_member([&](std::size_t, std::string_view key, const auto&) {
    keys.emplace_back(key);
    return true;
  });
  return keys;
}

// The tests share one host, one connection and one finished window run, and only read from them. A
// fatal failure during the suite's set-up leaves run_ null, and SetUp then fails each test.
class WindowAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folders_ = new WindowFolders();
    // Started before the window, so that the window finds a running host to adopt.
    host_ = folders_->start_host();
    ASSERT_GT(host_, 0);
    // Ours keeps the host running after the window, which adopts it, has gone.
    host_lines_ = new HostLines(folders_->ledger());
    ASSERT_TRUE(host_lines_->connected());
    run_ = new WindowRun(folders_->run_page(test_page("answers.html"), screenshot_path("answers")));
  }
  static void TearDownTestSuite() {
    // Undone in reverse: the connection closes before the host is told to stop, and the folders go
    // last, after the wait for the host. Deleting a null pointer does nothing, so this also works
    // after a set-up that stopped halfway.
    delete run_;
    delete host_lines_;
    // The guard matters: host_ starts at -1, and kill() with -1 signals every process that the
    // caller may signal.
    if (host_ > 0) {
      kill(host_, SIGTERM);
      wait_for(host_, std::chrono::seconds(10));
    }
    delete folders_;
  }
  void SetUp() override {
    // Must come first, as the next line dereferences run_.
    ASSERT_NE(run_, nullptr);
    ASSERT_TRUE(run_->exited_normally()) << "status " << run_->status;
  }

  static std::string root() { return folders_->ledger().string(); }

  static inline WindowFolders* folders_ = nullptr;
  static inline pid_t host_ = -1;
  static inline HostLines* host_lines_ = nullptr;
  static inline WindowRun* run_ = nullptr;
};

TEST_F(WindowAnswers, RecordsReachThePageInTheirDeclaredKeyOrderWithTheHostsValues) {
  // Keys is a vector, so the comparison covers order as well as content; a record with the right
  // keys in another order fails.
  const Keys account_row{"account",       "currencies",         "metadata",
                         "lastAssertion", "lastAssertionDates", "usedCurrencies",
                         "openDate",      "closeDate"};
  const Keys balance_row{"value", "currency"};
  const Keys descriptor{"id",           "title",       "description", "inputSchema",
                        "outputSchema", "scopes",      "headless",    "interactive",
                        "idempotent",   "longRunning", "platforms",   "version"};
  // These inputs must select the same records as the page's own calls did, because the two answers
  // are compared in full below.
  const json entries_input{{"account", "Assets:Bank"}, {"since", nullptr}};
  const json balance_input{{"account", "Assets:Bank"}, {"asOf", "2024-12-31"}, {"currency", "CNY"}};
  const json preview_input{{"account", "Assets:Bank"},
                           {"day", "2024-12-31"},
                           {"real", {{"value", "20.00"}, {"currency", "CNY"}}}};
  // Each case pairs the page's command with the host's command for the same record. In objects, an
  // empty path means the top level of the answer.
  const struct {
    const char* command;
    const char* core;  // the host's command for the same record, with `input`
    json input;
    std::vector<std::pair<std::vector<Step>, Keys>> objects;
  } cases[] = {
      {"load_ledger",
       "core.load",
       {{"root", root()}},
       {{{}, {"root", "files", "accounts", "diagnostics"}},
        {{std::string("accounts"), std::size_t{0}}, account_row}}},
      {"accounts", "core.accounts", json::object(), {{{std::size_t{0}}, account_row}}},
      {"entries",
       "core.entries",
       entries_input,
       {{{std::size_t{0}}, {"date", "description", "amount", "currency", "file", "line"}}}},
      {"balance", "core.balance", balance_input, {{{}, balance_row}}},
      {"preview_calibration",
       "core.preview_calibration",
       preview_input,
       {{{}, {"ledger", "real", "delta", "tier"}}, {{std::string("ledger")}, balance_row}}},
      {"capabilities",
       "core.capabilities",
       json::object(),
       {{{}, {"apiVersion", "commands"}}, {{std::string("commands"), std::size_t{0}}, descriptor}}},
      {"plugin_file_read",
       "core.file_read",
       {{"path", "main.bean"}},
       {{{}, {"path", "text", "fingerprint"}}}},
      {"plugins_state",
       "core.plugin_state",
       json::object(),
       {{{}, {"enabled", "plugins", "errors"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const PageAnswer answer = run_->last(c.command);
    ASSERT_TRUE(answer.ok) << answer.text;
    // Checked on the answer's text, where the order of the keys is still as it was sent.
    for (const auto& [path, keys] : c.objects) EXPECT_EQ(keys_at(answer.text, path), keys);
    const json host = json::parse(host_lines_->execute(c.core, c.input), nullptr, false);
    ASSERT_EQ(host.value("ok", false), true) << host;
    // Compares the whole record by value with the data part of the host's envelope, since the page
    // gets the record without that envelope.
    EXPECT_EQ(json::parse(answer.text), host["data"]);
  }
  // Kept out of the table: running core.add_entry on the host for comparison would write another
  // entry to the ledger. Only the key order is checked.
  EXPECT_EQ(keys_at(run_->last("add_entry").text, {}),
            (Keys{"autoPadded", "diagnostics", "padRemoved"}));
}

TEST_F(WindowAnswers, ARelayedHostResponseReachesThePageAsTheHostWroteIt) {
  std::vector<std::string> relayed;
  for (const auto& a : run_->answers) {
    if (a.command == "execute_command") relayed.push_back(a.text);
  }
  // Fatal, because the checks below index both elements. They also rely on the page having sent
  // the successful command before the failing one.
  ASSERT_EQ(relayed.size(), 2u);
  // A success with its data, and a failure with the host's error record.
  EXPECT_EQ(relayed[0], host_lines_->execute("core.accounts", json::object()));
  EXPECT_EQ(relayed[1], host_lines_->execute("core.no_such_command", json{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(keys_at(relayed[0], {}), (Keys{"ok", "data", "diagnostics", "warnings"}));
  // A failure has no data key and ends with error; a success has data right after ok and no error
  // key.
  EXPECT_EQ(keys_at(relayed[1], {}), (Keys{"ok", "diagnostics", "warnings", "error"}));
}

TEST_F(WindowAnswers, CommandsThatNameALedgerAskForRootFirst) {
  // For each of these commands the missing root is what gets reported, whatever else the call may
  // lack.
  for (const char* command :
       {"parser_register", "parser_unregister", "parser_enable", "plugin_register_commands",
        "plugin_unregister_commands", "job_progress", "approval_result", "plugin_command_result",
        "plugin_parser_result"}) {
    SCOPED_TRACE(command);
    const PageAnswer answer = run_->last(command);
    EXPECT_FALSE(answer.ok);
    std::string expected;
    // Built as JSON text, because answer.text is compared raw. For job_progress the message reads:
    // invalid args `root` for command `job_progress`: command job_progress missing required key
    // root.
    ledger_core::json::append_string(expected, "invalid args `root` for command `" +
                                                   std::string(command) + "`: command " + command +
                                                   " missing required key root");
    EXPECT_EQ(answer.text, expected);
  }
}

}  // namespace
}  // namespace tarnwick_gui
