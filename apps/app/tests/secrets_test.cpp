/*
 * Checks how a ledger root, a plugin id and a secret name become one store key, and how get, set
 * and delete work through that key. The first test fixes the key's text and the refusals, the
 * second makes a round trip over an in-memory store, and the third lets the store fail to check
 * how its errors are passed on.
 */
#include "corvane_app_lib/secrets.h"

#include "support.h"

namespace corvane_app_lib::secrets {
namespace {

TEST(SecretKey, BuildsAndChecks) {
  const ApiError empty = ApiError::make("invalid_input", "插件 id 与密钥名不能为空");
  const ApiError bad_name =
      ApiError::make("invalid_input", "密钥名只允许字母、数字、点、横线与下划线");
  // The rows pin the edges. Trailing slashes of the root are dropped, so /l// gives /l|p|token,
  // while a backslash stays. A name of 128 characters passes and 129 fails. A blank name counts as
  // empty, but " token" is a bad name because its space is not trimmed away.
  const struct {
    std::string root, plugin, name;
    // A row fills in either key or error, and the loop picks its checks by whether key is set.
    std::optional<std::string> key;
    std::optional<ApiError> error;
  } cases[] = {
      {"/l", "p", "token", "/l|p|token", {}},
      {"/l//", "p", "token", "/l|p|token", {}},
      {"/l\\", "p", "token", "/l\\|p|token", {}},
      {"", "p", "a.b-c_D9", "|p|a.b-c_D9", {}},
      {"/l", "p", std::string(128, 'n'), "/l|p|" + std::string(128, 'n'), {}},
      {"/l", "   ", "token", {}, empty},
      {"/l", "p", " \t", {}, empty},
      {"/l", "p", std::string(129, 'n'), {}, bad_name},
      {"/l", "p", "a b", {}, bad_name},
      {"/l", "p", "a/b", {}, bad_name},
      {"/l", "p", "a|b", {}, bad_name},
      {"/l", "p", "clé", {}, bad_name},
      {"/l", "p", " token", {}, bad_name},
      // Keys must never collide, so the plugin id follows its rule and the root holds no "|".
      {"/l", " p", "token", {}, ApiError::make("invalid_input", "非法插件 id： p")},
      {"/l", "p|q", "token", {}, ApiError::make("invalid_input", "非法插件 id：p|q")},
      {"/l|p", "q", "token", {}, ApiError::make("invalid_input", "账本路径不能包含 |")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " / " + c.plugin + " / " + c.name);
    auto got = secret_key(c.root, c.plugin, c.name);
    if (c.key) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.key);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

TEST(Secrets, GetSetDeleteOverAStore) {
  MemorySecretStore store;
  // A missing secret is a success that holds nullopt, and deleting a missing one succeeds too.
  EXPECT_EQ(*secret_get(store, "/l", "p", "k"), std::nullopt);
  EXPECT_TRUE(secret_delete(store, "/l", "p", "k"));
  ASSERT_TRUE(secret_set(store, "/l/", "p", "k", "one"));
  // /l/ and /l give the same key, so this replaces "one".
  ASSERT_TRUE(secret_set(store, "/l", "p", "k", "two"));
  EXPECT_EQ(*secret_get(store, "/l", "p", "k"), std::optional<std::string>("two"));
  EXPECT_EQ(*store.get("/l|p|k"), std::optional<std::string>("two"));
  ASSERT_TRUE(secret_delete(store, "/l", "p", "k"));
  EXPECT_EQ(*secret_get(store, "/l", "p", "k"), std::nullopt);
  EXPECT_EQ(secret_set(store, "/l", "", "k", "v").error().code, "invalid_input");
}

TEST(Secrets, StoreFailuresKeepTheirText) {
  // Gives each operation its own text, so a message from the wrong one would fail below.
  struct Broken final : SecretStore {
    Result<std::optional<std::string>, std::string> get(const std::string&) override {
      return ledger_core::make_unexpected(std::string("locked"));
    }
    Result<void, std::string> set(const std::string&, const std::string&) override {
      return ledger_core::make_unexpected(std::string("refused"));
    }
    Result<void, std::string> remove(const std::string&) override {
      return ledger_core::make_unexpected(std::string("gone away"));
    }
  } broken;
  EXPECT_EQ(secret_get(broken, "/l", "p", "k").error(),
            ApiError::make("secret_store_unavailable", "locked"));
  EXPECT_EQ(secret_set(broken, "/l", "p", "k", "v").error(),
            ApiError::make("secret_store_unavailable", "refused"));
  EXPECT_EQ(secret_delete(broken, "/l", "p", "k").error(),
            ApiError::make("secret_store_unavailable", "gone away"));
}

}  // namespace
}  // namespace corvane_app_lib::secrets
