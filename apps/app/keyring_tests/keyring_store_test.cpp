// Runs the credential store against a real Secret Service: a private D-Bus session with an
// unlocked gnome-keyring (see run_with_keyring.sh).
#include <gtest/gtest.h>

#include <cstdlib>

#include "corvane_app_lib/secrets.h"

namespace corvane_app_lib::secrets {
namespace {

TEST(KeyringStore, KeepsReplacesAndDeletesSecrets) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "needs a session bus with a keyring";
  SecretStore& keyring = store();
  EXPECT_EQ(*secret_get(keyring, "/ledgers/a", "p", "never-set"), std::nullopt);
  EXPECT_TRUE(secret_delete(keyring, "/ledgers/a", "p", "never-set"));

  ASSERT_TRUE(secret_set(keyring, "/ledgers/a/", "p", "token", "first"));
  ASSERT_TRUE(secret_set(keyring, "/ledgers/a", "p", "token", std::string("sec\0ret 密", 11)));
  ASSERT_TRUE(secret_set(keyring, "/ledgers/b", "p", "token", "other ledger"));
  auto got = secret_get(keyring, "/ledgers/a", "p", "token");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::optional<std::string>(std::string("sec\0ret 密", 11)));
  EXPECT_EQ(*secret_get(keyring, "/ledgers/b", "p", "token"),
            std::optional<std::string>("other ledger"));

  ASSERT_TRUE(secret_delete(keyring, "/ledgers/a", "p", "token"));
  EXPECT_EQ(*secret_get(keyring, "/ledgers/a", "p", "token"), std::nullopt);
  EXPECT_EQ(*secret_get(keyring, "/ledgers/b", "p", "token"),
            std::optional<std::string>("other ledger"));
}

// The keyring addresses entries by C strings: a root holding a NUL byte must not reach the entry
// of the key cut short there, which another plugin's call would share.
TEST(KeyringStore, AKeyWithANulByteIsRefused) {
  SecretStore& keyring = store();
  const std::string root_a("/ledgers/c\0a", 12);
  const std::string root_b("/ledgers/c\0b", 12);
  const ApiError refused = ApiError::make("secret_store_unavailable", "凭据键不能包含 NUL 字符");
  auto set = secret_set(keyring, root_a, "p", "token", "of p");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), refused);
  auto got = secret_get(keyring, root_b, "q", "other");
  ASSERT_FALSE(got) << "another plugin's key answered " << got->value_or("(none)");
  EXPECT_EQ(got.error(), refused);
  auto removed = secret_delete(keyring, root_b, "q", "other");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), refused);
}

}  // namespace
}  // namespace corvane_app_lib::secrets
