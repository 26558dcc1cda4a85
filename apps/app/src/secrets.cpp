/*
 * Keeps plugin secrets under a key made of the ledger root, the plugin id and the secret's name.
 * The get, set and delete functions build that key first, so a refused part never reaches the
 * store. They then call the SecretStore they were given and wrap its plain text error in an
 * ApiError. MemorySecretStore holds its entries in memory, with a mutex around each access.
 */
#include "corvane_app_lib/secrets.h"

#include "corvane_app_lib/plugins/plugin_files.h"
#include "ledger_core/unicode.h"

namespace corvane_app_lib::secrets {

using ledger_core::make_unexpected;

// An unknown key is a success with an empty optional, not an error; a found value is copied while
// the lock is held.
Result<std::optional<std::string>, std::string> MemorySecretStore::get(const std::string& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void, std::string> MemorySecretStore::set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A value already stored under this key is replaced.
  entries_[key] = value;
  return {};
}

Result<void, std::string> MemorySecretStore::remove(const std::string& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Erasing an absent key does nothing, so removing twice succeeds both times.
  entries_.erase(key);
  return {};
}

namespace {

// "|" is not among these, so a name can never add a separator to the key.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

ApiError store_error(std::string text) {
  return ApiError::make("secret_store_unavailable", std::move(text));
}

}  // namespace

Result<std::string, ApiError> secret_key(std::string_view root, std::string_view plugin_id,
                                         std::string_view name) {
  using ledger_core::unicode::trim_white_space;
  // Blank parts are caught first, to be answered with their own message instead of the one about
  // permitted characters.
  if (trim_white_space(plugin_id).empty() || trim_white_space(name).empty()) {
    return make_unexpected(ApiError::make("invalid_input", "插件 id 与密钥名不能为空"));
  }
  // The length is in bytes: 128 passes, 129 does not. The `&&` in the loop keeps an earlier
  // failure from being overwritten by a later good character.
  bool name_ok = name.size() <= 128;
  for (char c : name) name_ok = name_ok && is_name_char(c);
  if (!name_ok)
    return make_unexpected(
        ApiError::make("invalid_input", "密钥名只允许字母、数字、点、横线与下划线"));
  // The parts are joined with "|": a plugin id held to its rule and a root without "|" keep two
  // different triples from ever giving one key.
  if (!plugins::is_plugin_id(plugin_id)) {
    return make_unexpected(
        ApiError::make("invalid_input", "非法插件 id：" + std::string(plugin_id)));
  }
  if (root.find('|') != std::string_view::npos) {
    return make_unexpected(ApiError::make("invalid_input", "账本路径不能包含 |"));
  }
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // Slashes at the end of the root are gone by now, so "/data/book/" and "/data/book" share their
  // secrets: with id "p" and name "token" both give "/data/book|p|token".
  std::string key(root);
  key += '|';
  key += plugin_id;
  key += '|';
  key += name;
  return key;
}

Result<std::optional<std::string>, ApiError> secret_get(SecretStore& store, std::string_view root,
                                                        std::string_view plugin_id,
                                                        std::string_view name) {
  auto key = secret_key(root, plugin_id, name);
  if (!key) return make_unexpected(key.error());
  auto value = store.get(*key);
  if (!value) return make_unexpected(store_error(std::move(value.error())));
  // The optional is passed on as it is, so a secret that was never set reaches the caller as an
  // empty success.
  return std::move(*value);
}

Result<void, ApiError> secret_set(SecretStore& store, std::string_view root,
                                  std::string_view plugin_id, std::string_view name,
                                  const std::string& value) {
  auto key = secret_key(root, plugin_id, name);
  if (!key) return make_unexpected(key.error());
  if (auto stored = store.set(*key, value); !stored)
    return make_unexpected(store_error(std::move(stored.error())));
  return {};
}

Result<void, ApiError> secret_delete(SecretStore& store, std::string_view root,
                                     std::string_view plugin_id, std::string_view name) {
  auto key = secret_key(root, plugin_id, name);
  if (!key) return make_unexpected(key.error());
  if (auto removed = store.remove(*key); !removed)
    return make_unexpected(store_error(std::move(removed.error())));
  return {};
}

}  // namespace corvane_app_lib::secrets
