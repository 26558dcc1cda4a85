/*
 * Feeds JSON text through read_params and checks what comes out: a filled params struct or an
 * exact refusal text. The first test covers accepted input, as objects and as arrays, with fields
 * left out and with nested records. The second runs error_of over refused input and compares whole
 * messages, so a change of wording breaks it as surely as a change of behaviour.
 */
#include "ostrel/params.h"

#include <gtest/gtest.h>


namespace ostrel::protocol {
namespace {

using json = nlohmann::json;

// The reader's error for `params`, or "" when it reads.
template <class T>
std::string error_of(const char* params) {
  // json::parse throws on malformed text, so `params` must be valid JSON; only the reading into T
  // is under test.
  auto got = read_params<T>(json::parse(params));
  return got ? "" : got.error();
}

TEST(ParamsTest, DefaultsAndArrayForms) {
  // Only the token is given, once as a key and once as the first array element, and both forms
  // must yield the same defaults. A short array is accepted as long as what it leaves out has a
  // default.
  for (const char* text : {R"({"token":"t"})", R"(["t"])"}) {
    SCOPED_TRACE(text);
    auto hello = read_params<HelloParams>(json::parse(text));
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->token, "t");
    EXPECT_EQ(hello->client, "ui");
    EXPECT_EQ(hello->api_version, 0u);
    EXPECT_TRUE(hello->scopes.empty());
  }

  auto plain = read_params<ExecuteParams>(json::parse(R"({"command":"core.accounts"})"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->input.is_null());
  EXPECT_FALSE(plain->dry_run);
  EXPECT_FALSE(plain->confirmed);
  // Array elements go by position: command, input, dryRun, confirmed. The two flags differ here so
  // that swapping them would show.
  auto listed = read_params<ExecuteParams>(json::parse(R"(["core.accounts",{"x":1},false,true])"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->input, (json{{"x", 1}}));
  EXPECT_FALSE(listed->dry_run);
  EXPECT_TRUE(listed->confirmed);

  // An unknown key in an object is passed over, whereas a surplus array element is refused, as
  // "[1,true,3]" shows in RefusalTexts.
  auto approval = read_params<ApprovalResultParams>(
      json::parse(R"({"requestId":5,"approved":true,"extra":1})"));
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->request_id, 5u);
  EXPECT_TRUE(approval->approved);

  auto reg = read_params<RegisterCommandsParams>(json::parse(R"({"pluginId":"p"})"));
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->commands.empty());

  // For the optional ledger and error, a missing key, a null and a short array all mean unset.
  for (const char* text : {R"({"requestId":3})", R"({"requestId":3,"ledger":null,"error":null})",
                           R"({"requestId":3,"apiVersion":1})", "[3]"}) {
    SCOPED_TRACE(text);
    auto result = read_params<ParserResultParams>(json::parse(text));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->request_id, 3u);
    EXPECT_FALSE(result->ledger);
    EXPECT_FALSE(result->error);
  }
  // A ledger and an error may arrive together; the reader keeps both and lets neither displace the
  // other.
  auto parsed = read_params<ParserResultParams>(json::parse(
      R"({"requestId":4,"ledger":{"apiVersion":1,"accounts":[],"transactions":[],)"
      R"("balanceAssertions":[],"pads":[],"diagnostics":[]},"error":"ignored"})"));
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(parsed->ledger);
  EXPECT_EQ(parsed->ledger->api_version, 1u);
  EXPECT_EQ(parsed->error, "ignored");

  // A model that does not fit its records is refused with the model reader's own text.
  auto bad = read_params<ParserResultParams>(json::parse(R"({"requestId":4,"ledger":{"apiVersion":1}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing field `accounts`");

  // The JSON integer 50 is accepted for a floating-point field and becomes 50.0, but the string
  // "50" is refused in RefusalTexts.
  auto progress = read_params<JobProgressParams>(json::parse(R"({"jobId":2,"progress":50})"));
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->progress, 50.0);
  EXPECT_FALSE(progress->message);
  // Two of the three elements are enough because the last, message, is optional; "[2]" also lacks
  // progress and is refused.
  auto short_progress = read_params<JobProgressParams>(json::parse("[2,0.5]"));
  ASSERT_TRUE(short_progress);
  EXPECT_EQ(short_progress->progress, 0.5);

  auto provider = read_params<ParserRegisterParams>(json::parse(R"(["p",["x","y",1]])"));
  ASSERT_TRUE(provider) << provider.error();
  EXPECT_EQ(provider->plugin_id, "p");
  EXPECT_EQ(provider->provider.id, "x");
  EXPECT_EQ(provider->provider.version, "y");
  EXPECT_EQ(provider->provider.api_version, 1u);

  auto plugin_result = read_params<PluginResultParams>(json::parse(
      R"({"requestId":9,"response":{"ok":false,"diagnostics":[],"warnings":[],"error":{"code":"c","message":"m"}}})"));
  ASSERT_TRUE(plugin_result) << plugin_result.error();
  ASSERT_TRUE(plugin_result->response.error);
  EXPECT_EQ(plugin_result->response.error->code, "c");
}

// Leaving out client, scopes, dryRun or commands gives a default, but an explicit null for them is
// refused. -1 fails on its value, 1.0 on its type although it is a whole number. Length errors
// name the full field count, not the least that would do: "[]" for HelloParams says 4 although one
// element is enough.
TEST(ParamsTest, RefusalTexts) {
  struct {
    std::string error;
    std::string want;
  } cases[] = {
      {error_of<HelloParams>("null"), "invalid type: null, expected struct HelloParams"},
      {error_of<HelloParams>(R"({"token":"t","client":null})"),
       "invalid type: null, expected a string"},
      {error_of<HelloParams>(R"({"token":"t","scopes":null})"),
       "invalid type: null, expected a sequence"},
      {error_of<HelloParams>(R"({"token":"t","apiVersion":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {error_of<HelloParams>("[]"),
       "invalid length 0, expected struct HelloParams with 4 elements"},
      {error_of<ExecuteParams>(R"({"command":"core.accounts","dryRun":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {error_of<ExecuteParams>(R"({"command":"core.accounts","dryRun":null})"),
       "invalid type: null, expected a boolean"},
      {error_of<ApprovalResultParams>(R"({"approved":true})"), "missing field `requestId`"},
      {error_of<ApprovalResultParams>("{}"), "missing field `requestId`"},
      {error_of<ApprovalResultParams>(R"({"requestId":1.0,"approved":true})"),
       "invalid type: floating point `1.0`, expected u64"},
      {error_of<ApprovalResultParams>("[1,true,3]"),
       "invalid length 3, expected fewer elements in array"},
      {error_of<ApprovalResultParams>("[1]"),
       "invalid length 1, expected struct ApprovalResultParams with 2 elements"},
      {error_of<RegisterCommandsParams>(R"({"pluginId":"p","commands":null})"),
       "invalid type: null, expected a sequence"},
      {error_of<RegisterCommandsParams>(R"({"pluginId":"p","commands":[{"id":"x"}]})"),
       "missing field `title`"},
      {error_of<UnregisterCommandsParams>("[]"),
       "invalid length 0, expected struct UnregisterCommandsParams with 1 element"},
      {error_of<PluginResultParams>(R"({"requestId":1,"response":{"ok":true,"diagnostics":[]}})"),
       "missing field `warnings`"},
      {error_of<ParserRegisterParams>(R"(["p",["x","y"]])"),
       "invalid length 2, expected struct ParserProviderDescriptor with 3 elements"},
      {error_of<ParserEnableParams>(R"({"providerId":7})"),
       "invalid type: integer `7`, expected a string"},
      {error_of<ParserResultParams>(R"({"requestId":3,"error":5})"),
       "invalid type: integer `5`, expected a string"},
      {error_of<JobParams>(R"({"jobId":"2"})"), "invalid type: string \"2\", expected u64"},
      {error_of<JobProgressParams>(R"({"jobId":2,"progress":"50"})"),
       "invalid type: string \"50\", expected f64"},
      {error_of<JobProgressParams>(R"({"jobId":2})"), "missing field `progress`"},
      {error_of<JobProgressParams>("[2]"),
       "invalid length 1, expected struct JobProgressParams with 3 elements"},
  };
  for (const auto& c : cases) {
    // A row keeps no input, so the expected text is its only label; two rows may share one, as
    // with the missing `requestId`.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.error, c.want);
  }
}

}  // namespace
}  // namespace ostrel::protocol
