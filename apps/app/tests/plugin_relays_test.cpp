/*
 * Checks what the plugin relay commands answer when no ledger host is attached or running. The
 * fixture points the environment at a temporary directory, and the tests call commands by name
 * through a TestShell and compare the JSON result. There are three kinds of outcome: a fixed
 * success value, an error object with a code, and a plain string when the arguments do not decode.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "test_shell.h"

namespace corvane_app_lib::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PluginRelaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/app-relays-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("TARNWICK_HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    // A host must never be started by these commands: make any start fail loudly.
    ::setenv("TARNWICK_HOST_BIN", "/nonexistent/ostrel", 1);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(PluginRelaysTest, WithoutAnAttachedHostEachCommandAnswersItsFixedValue) {
  TestShell shell;
  // The descriptor is complete so that decoding succeeds and the absent host decides the answer;
  // the last test sends one with only an id and is refused earlier.
  const json descriptor = {{"id", "plugin.p.run"},
                           {"title", "Run"},
                           {"description", ""},
                           {"inputSchema", json::object()},
                           {"outputSchema", json::object()},
                           {"scopes", json::array()},
                           {"headless", false},
                           {"interactive", "none"},
                           {"idempotent", false},
                           {"longRunning", false},
                           {"platforms", json::array()},
                           {"version", 1}};
  // Registrations succeed with an empty result, while unregistering, status and progress answer
  // null; only enabling or disabling a parser is an error.
  struct Case {
    const char* name;
    json args;
    bool ok;
    json answer;
  } cases[] = {
      {"parser_register",
       {{"root", "/L"}, {"pluginId", "p"}, {"provider", {{"id", "x"}}}},
       true,
       {{"active", false}, {"errors", json::array()}, {"registered", false}}},
      {"parser_unregister", {{"root", "/L"}, {"pluginId", "p"}}, true, nullptr},
      {"parser_enable",
       {{"root", "/L"}, {"providerId", "x"}},
       false,
       api_error("host_unavailable", "账本宿主未附着")},
      {"parser_disable", {{"root", "/L"}}, false, api_error("host_unavailable", "账本宿主未附着")},
      {"parser_status", {{"root", "/L"}}, true, nullptr},
      {"plugin_register_commands",
       {{"root", "/L"}, {"pluginId", "p"}, {"commands", json::array({descriptor})}},
       true,
       {{"errors", json::array()}, {"registered", json::array()}}},
      {"plugin_unregister_commands", {{"root", "/L"}, {"pluginId", "p"}}, true, nullptr},
      {"job_progress", {{"root", "/L"}, {"jobId", 1}, {"progress", 50}}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shell.call(c.name, c.args);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.value, c.answer);
  }
  auto guard = commands::lock_state(shell.state());
  ASSERT_TRUE(guard);
  // No command may have attached a host as a side effect; the slot is read under the state lock.
  EXPECT_FALSE(guard->slot().has_value());
}

TEST_F(PluginRelaysTest, RepliesToARootWithoutHostAnswerHostUnavailable) {
  TestShell shell;
  // Complete enough to decode, so that the call gets as far as looking for the host.
  const json response = {{"ok", true}, {"diagnostics", json::array()}, {"warnings", json::array()}};
  for (auto [name, args] : std::vector<std::pair<const char*, json>>{
           {"approval_result", {{"root", dir_.string()}, {"requestId", 1}, {"approved", true}}},
           {"plugin_command_result",
            {{"root", dir_.string()}, {"requestId", 1}, {"response", response}}},
           {"plugin_parser_result", {{"root", dir_.string()}, {"requestId", 1}}}}) {
    SCOPED_TRACE(name);
    auto r = shell.call(name, args);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "host_unavailable");
    // The code alone would also fit the unattached case above, whose message ends in 未附着, so the
    // text is checked as well.
    EXPECT_NE(r.value["message"].get<std::string>().find("账本宿主未运行"), std::string::npos)
        << r.value;
  }
}

TEST_F(PluginRelaysTest, ArgumentsTheShellRefusesSendNothing) {
  TestShell shell;
  // "diagnostics" missing from the response; a descriptor without "version".
  auto r = shell.call("plugin_command_result",
                      {{"root", dir_.string()},
                       {"requestId", 1},
                       {"response", {{"ok", true}, {"warnings", json::array()}}}});
  ASSERT_FALSE(r.ok);
  // A decoding failure is a bare string, whereas a failure of the command itself is an object with
  // a code.
  ASSERT_TRUE(r.value.is_string());
  EXPECT_NE(r.value.get<std::string>().find("invalid args `response` for command "
                                            "`plugin_command_result`"),
            std::string::npos)
      << r.value;
  auto d =
      shell.call("plugin_register_commands",
                 {{"root", "/L"}, {"pluginId", "p"}, {"commands", json::array({{{"id", "x"}}})}});
  ASSERT_FALSE(d.ok);
  EXPECT_TRUE(d.value.is_string()) << d.value;
}

}  // namespace
}  // namespace corvane_app_lib::testing
