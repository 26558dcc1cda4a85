#pragma once

// Named secrets of front-end plugins, per ledger and plugin, kept in the desktop's credential
// store under the service "Tarnwick" and the user name "{root}|{plugin id}|{name}".

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_app_lib/api_error.h"
#include "ledger_core/result.h"

namespace corvane_app_lib::secrets {

using commands::ApiError;
using ledger_core::Result;

inline constexpr std::string_view kService = "Tarnwick";

// A credential store; errors are the store's own texts.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The value, or none when no entry exists.
  virtual Result<std::optional<std::string>, std::string> get(const std::string& key) = 0;
  // Creates the entry or replaces its value.
  virtual Result<void, std::string> set(const std::string& key, const std::string& value) = 0;
  // Deletes the entry; a missing entry is no error.
  virtual Result<void, std::string> remove(const std::string& key) = 0;
};

// Entries in memory, for tests and tools.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>, std::string> get(const std::string& key) override;
  Result<void, std::string> set(const std::string& key, const std::string& value) override;
  Result<void, std::string> remove(const std::string& key) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// The process-wide store over the desktop keyring (Secret Service).
SecretStore& store();

// The credential key, or ("invalid_input", ...) when the plugin id or the name is empty after
// trimming, the name breaks its rule (1 to 128 bytes of ASCII letters, digits, ".", "-", "_"),
// the plugin id breaks the plugin id rule or the root holds "|" (so that keys cannot collide).
// Trailing "/" of the root are dropped.
Result<std::string, ApiError> secret_key(std::string_view root, std::string_view plugin_id,
                                         std::string_view name);

// Store failures become ("secret_store_unavailable", the store's text).
Result<std::optional<std::string>, ApiError> secret_get(SecretStore& store, std::string_view root,
                                                        std::string_view plugin_id,
                                                        std::string_view name);
Result<void, ApiError> secret_set(SecretStore& store, std::string_view root,
                                  std::string_view plugin_id, std::string_view name,
                                  const std::string& value);
Result<void, ApiError> secret_delete(SecretStore& store, std::string_view root,
                                     std::string_view plugin_id, std::string_view name);

}  // namespace corvane_app_lib::secrets
