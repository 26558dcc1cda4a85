/*
 * Turns calls from the front end into requests for the ledger host. Handlers read their arguments
 * from the Call, shape them into the JSON input of a core command and pass that to execute or
 * execute_raw, whose answer becomes the Reply. A failed step returns at once, so nothing is
 * relayed after a bad argument. load_ledger and init_ledger call ensure_host before they relay;
 * the other handlers leave the attachment as it is. register_host_commands binds the handlers to
 * the names the dispatcher knows.
 */
#include "corvane_app_lib/adapters.h"

#include <exception>
#include <vector>

#include "corvane_app_lib/relay.h"
#include "ledger_commands/catalogue.h"
#include "ledger_commands/dto.h"

namespace corvane_app_lib::commands {

namespace dto = ledger_commands::dto;
using dispatch::Call;
using dispatch::Reply;
using dispatch::to_reply;
using ledger_core::make_unexpected;

namespace {

using Json = nlohmann::json;

// A request record in its own JSON form, or the "cannot encode" error.
template <class R>
Result<Json, ApiError> encode_request(const R& record) {
  // An exception from the encoder is turned into an error value here. If it escaped,
  // Dispatcher::run would still catch it, but would report a failed command instead of an argument
  // that could not be encoded.
  try {
    return ledger_core::json::to_value(record);
  } catch (const std::exception& e) {
    return make_unexpected(ApiError::invalid_input(e.what()));
  }
}

// For ApiErrors only; argument errors from Call are returned with make_unexpected directly.
Reply reject(ApiError error) { return make_unexpected(dispatch::Rejection(error)); }

// A command whose one argument "input" is a request record relayed unchanged.
template <class Request, class Answer>
dispatch::Handler record_command(std::string_view core_id) {
  // The capture copies the string_view, not its characters, and the dispatcher keeps the handler,
  // so core_id must refer to text that lives as long. The string literals passed in
  // register_host_commands do.
  return [core_id](Call& call) -> Reply {
    auto input = call.arg<Request>("input");
    if (!input) return make_unexpected(std::move(input.error()));
    auto value = encode_request(*input);
    if (!value) return reject(std::move(value.error()));
    return to_reply(execute<Answer>(call.state(), core_id, std::move(*value)));
  };
}

Reply load_ledger(Call& call) {
  auto root = call.arg<std::string>("root");
  if (!root) return make_unexpected(std::move(root.error()));
  // A failure here returns before the scheduler root is changed, so the jobs keep the root they
  // had.
  if (auto attached = ensure_host(call.state(), *root); !attached) {
    return reject(std::move(attached.error()));
  }
  // Set before core.load runs, so a load that fails still leaves this root in place. It is the
  // text as received; ensure_host normalizes only its own copy.
  call.state().set_scheduler_root(*root);
  // nlohmann reads a braced list of pairs that begin with strings as an object, so root "/books"
  // gives {"root": "/books"}.
  return to_reply(execute<dto::LoadResponse>(call.state(), "core.load", Json{{"root", *root}}));
}

Reply init_ledger(Call& call) {
  auto input = call.arg<dto::InitLedgerRequest>("input");
  if (!input) return make_unexpected(std::move(input.error()));
  const std::string root = input->root;
  // Encoded before ensure_host, so a request that cannot be encoded neither replaces the attached
  // host nor starts one.
  auto value = encode_request(*input);
  if (!value) return reject(std::move(value.error()));
  if (auto attached = ensure_host(call.state(), root); !attached) {
    return reject(std::move(attached.error()));
  }
  return to_reply(execute<dto::WriteResponse>(call.state(), "core.init_ledger", std::move(*value)));
}

Reply accounts(Call& call) {
  // The command takes no arguments, but its input is still an object, {}, and not null.
  return to_reply(
      execute<std::vector<dto::AccountRow>>(call.state(), "core.accounts", Json::object()));
}

Reply balance(Call& call) {
  // The values come back in the order of the keys. All three are strings, so a swapped key or
  // binding would still compile and mix them up.
  auto args = call.read<std::string, std::string, std::string>({"account", "asOf", "currency"});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [account, as_of, currency] = *args;
  Json input{{"account", account}, {"asOf", as_of}, {"currency", currency}};
  return to_reply(execute<dto::BalanceRow>(call.state(), "core.balance", std::move(input)));
}

Reply entries(Call& call) {
  auto args = call.read<std::string, std::optional<std::string>>({"account", "since"});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [account, since] = *args;
  // An empty since is sent as an explicit null and the key stays: account "Cash" without since
  // gives {"account": "Cash", "since": null}.
  Json input{{"account", account}, {"since", since ? Json(*since) : Json(nullptr)}};
  return to_reply(
      execute<std::vector<dto::EntryRow>>(call.state(), "core.entries", std::move(input)));
}

Reply preview_calibration(Call& call) {
  auto args = call.read<std::string, std::string, dto::AmountInput>({"account", "day", "real"});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [account, day, real] = *args;
  // The amount is a record, not plain text, so it needs its own encoding step, which can fail,
  // before it can be nested in the input.
  auto real_value = encode_request(real);
  if (!real_value) return reject(std::move(real_value.error()));
  Json input{{"account", account}, {"day", day}, {"real", std::move(*real_value)}};
  return to_reply(
      execute<dto::PreviewResponse>(call.state(), "core.preview_calibration", std::move(input)));
}

// Answers with or without a host, but not when lock_state fails: then the caller gets that error
// and not the local catalogue.
Reply capabilities(Call& call) {
  bool attached = false;
  {
    // The guard lives only in this block. The state's mutex is not recursive, so it has to be free
    // again before this thread runs code that may lock the state. The flag is a snapshot, and
    // another thread may change the slot right after it.
    auto guard = lock_state(call.state());
    if (!guard) return reject(std::move(guard.error()));
    attached = guard->slot().has_value();
  }
  if (attached) {
    return to_reply(execute<dto::Capabilities>(call.state(), "core.capabilities", Json::object()));
  }
  // Without a host the answer is the local core catalogue; no host is started for it.
  dto::Capabilities local;
  local.api_version = 1;
  local.commands = ledger_commands::descriptor::core_descriptors();
  return dispatch::JsonText::record(local);
}

Reply execute_command(Call& call) {
  auto args = call.read<std::string, Json>({"id", "input"});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [id, input] = *args;
  // The caller names the core command itself, so there is no fixed answer type to decode into; the
  // raw response is written out as a record.
  auto response = execute_raw(call.state(), id, std::move(input));
  if (!response) return reject(std::move(response.error()));
  return dispatch::JsonText::record(*response);
}

Reply plugin_file_read(Call& call) {
  auto path = call.arg<std::string>("path");
  if (!path) return make_unexpected(std::move(path.error()));
  return to_reply(
      execute<dto::FileReadResponse>(call.state(), "core.file_read", Json{{"path", *path}}));
}

Reply plugin_file_write(Call& call) {
  auto args = call.read<std::string, std::string, std::optional<std::string>>(
      {"path", "text", "expectedFingerprint"});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [path, text, expected] = *args;
  // Without an expected fingerprint the key is still sent, as null: path "a.txt" and text "hi"
  // give {"expectedFingerprint": null, "path": "a.txt", "text": "hi"}.
  Json input{{"expectedFingerprint", expected ? Json(*expected) : Json(nullptr)},
             {"path", path},
             {"text", text}};
  return to_reply(
      execute<dto::FileWriteResponse>(call.state(), "core.file_write", std::move(input)));
}

Reply plugin_file_delete(Call& call) {
  auto path = call.arg<std::string>("path");
  if (!path) return make_unexpected(std::move(path.error()));
  return to_reply(
      execute<dto::FileWriteResponse>(call.state(), "core.file_delete", Json{{"path", *path}}));
}

Reply plugin_file_rename(Call& call) {
  // Both are strings, so the key order alone decides which path is the old name and which the new
  // one.
  auto args = call.read<std::string, std::string>({"from", "to"});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [from, to] = *args;
  return to_reply(execute<dto::FileWriteResponse>(call.state(), "core.file_rename",
                                                  Json{{"from", from}, {"to", to}}));
}

}  // namespace

// The dispatcher accepts only names in its kCommands table and reports a refusal through the
// return value alone, so a new command needs its row there as well as its line here.
void register_host_commands(dispatch::Dispatcher& d) {
  d.register_handler("load_ledger", load_ledger);
  d.register_handler("init_ledger", init_ledger);
  d.register_handler("accounts", accounts);
  d.register_handler("balance", balance);
  d.register_handler("entries", entries);
  d.register_handler("preview_calibration", preview_calibration);
  // The first type decides how "input" is read, the second how the host's answer is read: here a
  // CalibrateRequest goes to core.calibrate and a WriteResponse comes back.
  d.register_handler("calibrate",
                     record_command<dto::CalibrateRequest, dto::WriteResponse>("core.calibrate"));
  d.register_handler("capabilities", capabilities);
  d.register_handler(
      "create_account",
      record_command<dto::CreateAccountRequest, dto::WriteResponse>("core.create_account"));
  d.register_handler(
      "update_account",
      record_command<dto::UpdateAccountRequest, dto::WriteResponse>("core.update_account"));
  d.register_handler(
      "rename_account",
      record_command<dto::RenameAccountRequest, dto::WriteResponse>("core.rename_account"));
  d.register_handler("close_account", record_command<dto::CloseAccountRequest, dto::WriteResponse>(
                                          "core.close_account"));
  d.register_handler(
      "reopen_account",
      record_command<dto::ReopenAccountRequest, dto::WriteResponse>("core.reopen_account"));
  d.register_handler("add_entry",
                     record_command<dto::AddEntryRequest, dto::WriteResponse>("core.add_entry"));
  d.register_handler("remove_pad",
                     record_command<dto::RemovePadRequest, dto::WriteResponse>("core.remove_pad"));
  d.register_handler("execute_command", execute_command);
  d.register_handler("plugin_file_read", plugin_file_read);
  d.register_handler("plugin_file_write", plugin_file_write);
  d.register_handler("plugin_file_delete", plugin_file_delete);
  d.register_handler("plugin_file_rename", plugin_file_rename);
}

}  // namespace corvane_app_lib::commands
