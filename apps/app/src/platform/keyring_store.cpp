// The one place that talks to the desktop keyring (Secret Service through libsecret).
#include <libsecret/secret.h>

#include "corvane_app_lib/secrets.h"

namespace corvane_app_lib::secrets {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.tarnwick.PluginSecret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &s;
}

std::string take_error(GError*& error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "凭据存储失败";
  g_clear_error(&error);
  return text;
}

// The keyring takes the key as a C string: a key cut short at a NUL byte would address the entry
// of another key, so such a key is refused before the keyring is asked.
Result<void, std::string> whole_key(const std::string& key) {
  if (key.find('\0') != std::string::npos)
    return ledger_core::make_unexpected(std::string("凭据键不能包含 NUL 字符"));
  return {};
}

// Every call addresses the entry ("Tarnwick", key) anew; nothing is kept between calls.
class KeyringStore final : public SecretStore {
 public:
  Result<std::optional<std::string>, std::string> get(const std::string& key) override {
    if (auto whole = whole_key(key); !whole) return ledger_core::make_unexpected(whole.error());
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", kService.data(), "user", key.c_str(), nullptr);
    if (error != nullptr) return ledger_core::make_unexpected(take_error(error));
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes, length);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(text));
  }

  Result<void, std::string> set(const std::string& key, const std::string& value) override {
    if (auto whole = whole_key(key); !whole) return whole;
    GError* error = nullptr;
    // The value travels with its length, so a text holding NUL characters is kept whole.
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    const std::string label = std::string(kService) + " " + key;
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error, "service",
        kService.data(), "user", key.c_str(), nullptr);
    secret_value_unref(secret);
    if (!stored || error != nullptr) return ledger_core::make_unexpected(take_error(error));
    return {};
  }

  Result<void, std::string> remove(const std::string& key) override {
    if (auto whole = whole_key(key); !whole) return whole;
    GError* error = nullptr;
    // False without an error means there was no entry, which counts as removed.
    secret_password_clear_sync(schema(), nullptr, &error, "service", kService.data(), "user",
                               key.c_str(), nullptr);
    if (error != nullptr) return ledger_core::make_unexpected(take_error(error));
    return {};
  }
};

}  // namespace

SecretStore& store() {
  static KeyringStore instance;
  return instance;
}

}  // namespace corvane_app_lib::secrets
