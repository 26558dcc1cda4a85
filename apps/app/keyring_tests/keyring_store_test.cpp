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

}  // namespace
}  // namespace corvane_app_lib::secrets
