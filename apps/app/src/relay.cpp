/*
 * Sends commands to the ledger's host through the client kept in the app state, and turns failures
 * into ApiError. After a closed connection execute_raw empties the slot, attaches again and sends
 * the command a second and last time. execute_data builds on it and unwraps the returned data.
 * request_current_host sends one request, only if the attached ledger is the one asked for, and
 * never re-attaches.
 */
#include "corvane_app_lib/relay.h"

#include "ledger_core/unicode.h"

namespace corvane_app_lib::commands {

namespace fs = std::filesystem;
using ledger_core::make_unexpected;

namespace {

// Only a connection that the host (or the operating system) closed is worth one re-attachment;
// every other failure is answered at once: a request that ran out of time may still have been
// carried out, and is never sent again. The host's refusal of a request too large for it is an
// answer, not a lost host (the client refuses such a request itself before it is sent).
bool is_closed_connection(const HostError& error) {
  // For this kind the closed case is told by a phrase in the carried text, so that wording must
  // stay in step with the place that produces it.
  if (error.kind() == HostError::Kind::Unavailable) {
    return error.carried_text().find("连接已关闭") != std::string_view::npos;
  }
  if (const auto* io = error.io_error()) return io->is_connection_loss();
  return false;
}

}  // namespace

Result<CommandResponse, ApiError> execute_raw(AppState& state, std::string_view command,
                                              nlohmann::json input) {
  // Declared outside the block because the root is still needed after the slot is emptied and the
  // guard is gone.
  std::string root_text;
  {
    auto guard = lock_state(state);
    if (!guard) return make_unexpected(std::move(guard.error()));
    auto& slot = guard->slot();
    if (!slot || !slot->client) return make_unexpected(ApiError::ledger_not_loaded());
    // `input` is not moved here, since the retry may need it; the second attempt moves it.
    auto first = slot->client->execute(command, input);
    if (first) {
      slot->renew_closed_client();
      return std::move(first->response);
    }
    if (!is_closed_connection(first.error())) {
      return make_unexpected(ApiError::from_host(first.error()));
    }
    // The root is copied out before the reset, which destroys the slot's contents.
    root_text = ledger_core::unicode::to_utf8_lossy(slot->root.native());
    slot.reset();
  }

  if (auto attached = ensure_host(state, root_text); !attached) {
    return make_unexpected(std::move(attached.error()));
  }

  // The guard was given up while attaching, so the slot is checked afresh: it may have changed in
  // between.
  auto guard = lock_state(state);
  if (!guard) return make_unexpected(std::move(guard.error()));
  auto& slot = guard->slot();
  if (!slot || !slot->client) return make_unexpected(ApiError::ledger_not_loaded());

  // Any other command is preceded by a "core.load" of the root on the new connection. These two go
  // out alone, so a retried "core.load" is not sent twice.
  if (command != "core.load" && command != "core.init_ledger") {
    auto reload = slot->client->execute("core.load", nlohmann::json{{"root", root_text}});
    if (!reload) return make_unexpected(ApiError::from_host(reload.error()));
    // Failure has two layers: the request may not get through, or the host may answer with `ok`
    // false, with or without an error to pass on.
    if (!reload->response.ok) {
      if (reload->response.error)
        return make_unexpected(ApiError::from_command(*reload->response.error));
      return make_unexpected(ApiError::internal("重新加载账本失败"));
    }
  }

  auto retry = slot->client->execute(command, std::move(input));
  if (!retry) return make_unexpected(ApiError::from_host(retry.error()));
  slot->renew_closed_client();
  return std::move(retry->response);
}

// Succeeds only when the response is ok and carries data; an ok response without data is an
// internal error, so this does not suit commands that return none.
Result<nlohmann::json, ApiError> execute_data(AppState& state, std::string_view command,
                                              nlohmann::json input) {
  auto response = execute_raw(state, command, std::move(input));
  if (!response) return make_unexpected(std::move(response.error()));
  if (!response->ok) {
    if (response->error) return make_unexpected(ApiError::from_command(*response->error));
    return make_unexpected(ApiError::internal("命令失败但没有错误信息"));
  }
  if (!response->data) return make_unexpected(ApiError::internal("命令没有返回数据"));
  return std::move(*response->data);
}

Result<std::optional<ostrel::protocol::Response>, ApiError> request_current_host(
    AppState& state, std::string_view root, std::string_view method, nlohmann::json params) {
  const fs::path normalized = normalize_root(fs::path(std::string(root)));
  auto guard = lock_state(state);
  if (!guard) return make_unexpected(std::move(guard.error()));
  auto& slot = guard->slot();
  // An empty optional says that no host is attached for this root, which a caller can tell apart
  // from a request that failed.
  if (!slot || !slot->client || !same_root(slot->root, normalized)) {
    return std::optional<ostrel::protocol::Response>{};
  }
  auto response = slot->client->request(method, std::move(params));
  if (!response) return make_unexpected(ApiError::from_host(response.error()));
  slot->renew_closed_client();
  return std::optional<ostrel::protocol::Response>(std::move(*response));
}

}  // namespace corvane_app_lib::commands
