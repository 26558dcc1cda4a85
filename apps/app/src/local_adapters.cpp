/*
 * Connects named commands to the functions that do their work inside this process. Each handler
 * reads its typed arguments from the Call, opens the ledger's metadata folder or per-device state
 * folder if it needs one, runs the operation and turns the outcome into a Reply. The first step
 * that fails gives the answer, and the later steps do not run. Handlers keep no state of their
 * own; what outlives a call sits in the app state, in the process-wide handle and secret stores,
 * or on disk. The commands can be dispatched once register_local_commands has run.
 */
#include "corvane_app_lib/local_adapters.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_app_lib/handles.h"
#include "corvane_app_lib/host_log.h"
#include "corvane_app_lib/jobs.h"
#include "corvane_app_lib/package_dialogs.h"
#include "corvane_app_lib/platform/opener.h"
#include "corvane_app_lib/plugins/package_state.h"
#include "corvane_app_lib/plugins/plugin_files.h"
#include "corvane_app_lib/plugins/ui_state.h"
#include "corvane_app_lib/secrets.h"
#include "corvane_app_lib/snippets.h"
#include "corvane_app_lib/state.h"

namespace corvane_app_lib::commands {

using dispatch::Call;
using dispatch::Reply;
using ledger_core::make_unexpected;
using ledger_core::assets::LedgerAssets;
using Json = nlohmann::json;

namespace {

// Gives an ApiError the form of a failed Reply, so that handlers can return it directly.
Reply reject(ApiError error) { return make_unexpected(dispatch::Rejection(std::move(error))); }

// For operations that yield no value: success is answered with JSON null, failure with the
// operation's own error.
Reply null_or_error(const Result<void, ApiError>& result) {
  if (!result) return reject(result.error());
  return Json(nullptr);
}

// Reads the arguments, then runs `body` with them; the first unreadable argument is the answer.
template <class... T, class Body>
Reply with_args(Call& call, const std::array<std::string_view, sizeof...(T)>& keys, Body&& body) {
  // Keys and types pair up by position: the n-th key is read as the n-th type. Too few keys would
  // still compile and leave empty names at the end, so change both lists, and the body's
  // parameters, together.
  auto args = call.read<T...>(keys);
  if (!args) return make_unexpected(std::move(args.error()));
  // The values are moved into the body, which runs before this function returns. That is why
  // handlers may let the body capture the call and their own parameters by reference.
  return std::apply(std::forward<Body>(body), std::move(*args));
}

// Runs `body` on the metadata folder of the ledger at `root`; a root that cannot be opened is the
// answer.
template <class Body>
Reply on_assets(const std::string& root, Body&& body) {
  // The assets live in this frame, so the body may use the reference it gets but must not keep it
  // after returning.
  auto assets = state::ledger_assets(root);
  if (!assets) return reject(std::move(assets.error()));
  return body(*assets);
}

// Runs `body` on the per-device state folder of the ledger at `root`.
template <class Body>
Reply on_state_dir(const std::string& root, Body&& body) {
  // Works like on_assets, with a folder path in place of the assets; the path too is valid only
  // while the body runs.
  auto dir = state::remember(root);
  if (!dir) return reject(std::move(dir.error()));
  return body(*dir);
}

// ---- synchronous commands -------------------------------------------------------------------

// The dialog commands need the shell's window.
Reply no_window() { return reject(ApiError::state_unavailable()); }

// The arguments are read before the window is looked for, so an unreadable id is reported even
// when there is no window. This order holds for the two file dialogs below as well.
Reply plugin_export_dialog_command(Call& call) {
  return with_args<std::string>(call, {"id"}, [&](std::string id) -> Reply {
    if (!call.app()) return no_window();
    return dispatch::to_reply(plugin_export_dialog(*call.app(), call.state(), id));
  });
}

// The answer is a handle, which one call of ui_read_picked or ui_write_picked uses up. A missing
// title reaches the dialog as an empty string.
Reply ui_pick_file(Call& call) {
  return with_args<std::optional<std::string>>(call, {"title"}, [&](auto title) -> Reply {
    if (!call.app()) return no_window();
    return dispatch::to_reply(handles::ui_pick_file(handles::store(), *call.app(), title));
  });
}

// The handle goes into the same store as one from ui_pick_file, and the store does not note which
// dialog it came from.
Reply ui_save_file(Call& call) {
  return with_args<std::optional<std::string>>(call, {"title"}, [&](auto title) -> Reply {
    if (!call.app()) return no_window();
    return dispatch::to_reply(handles::ui_save_file(handles::store(), *call.app(), title));
  });
}

// Needs no window, as the user's choice was already made when the handle was issued. An unknown
// handle and a spent one get the same error.
Reply ui_read_picked(Call& call) {
  return with_args<std::string>(call, {"handle"}, [](std::string handle) {
    return dispatch::to_reply(handles::ui_read_picked(handles::store(), handle));
  });
}

// Content over the limit is refused with the handle still usable; after that check one attempt
// spends it, whether the write succeeds or not.
Reply ui_write_picked(Call& call) {
  return with_args<std::string, std::string>(
      call, {"handle", "content"}, [](std::string handle, std::string content) {
        return null_or_error(handles::ui_write_picked(handles::store(), handle, content));
      });
}

// The rule on which links may be opened is applied in handles::ui_open_external, before the opener
// is called.
Reply ui_open_external(Call& call) {
  return with_args<std::string>(call, {"url"}, [](std::string url) {
    return null_or_error(handles::ui_open_external(platform::system_opener(), url));
  });
}

Reply secret_get(Call& call) {
  return with_args<std::string, std::string, std::string>(
      call, {"root", "pluginId", "key"},
      [](std::string root, std::string plugin_id, std::string key) -> Reply {
        // The key rule is checked before the credential store is first opened.
        if (auto name = secrets::secret_key(root, plugin_id, key); !name) {
          return reject(std::move(name.error()));
        }
        // The name built above serves only as a check; the lookup is given the three parts again.
        auto value = secrets::secret_get(secrets::store(), root, plugin_id, key);
        if (!value) return reject(std::move(value.error()));
        // A secret that is not stored is answered with null and a failed lookup with an error, so
        // the caller can tell them apart.
        return *value ? Json(**value) : Json(nullptr);
      });
}

// The key is checked first, as in secret_get, so a bad key is answered as such without
// secrets::store() being called.
Reply secret_set(Call& call) {
  return with_args<std::string, std::string, std::string, std::string>(
      call, {"root", "pluginId", "key", "value"},
      [](std::string root, std::string plugin_id, std::string key, std::string value) -> Reply {
        if (auto name = secrets::secret_key(root, plugin_id, key); !name) {
          return reject(std::move(name.error()));
        }
        return null_or_error(secrets::secret_set(secrets::store(), root, plugin_id, key, value));
      });
}

Reply secret_delete(Call& call) {
  return with_args<std::string, std::string, std::string>(
      call, {"root", "pluginId", "key"},
      [](std::string root, std::string plugin_id, std::string key) -> Reply {
        // The same check as for reading and writing, so the three commands accept the same keys.
        if (auto name = secrets::secret_key(root, plugin_id, key); !name) {
          return reject(std::move(name.error()));
        }
        return null_or_error(secrets::secret_delete(secrets::store(), root, plugin_id, key));
      });
}

// Only records the root in the app state, where the scheduler finds it at its next tick. The root
// is not opened here, so one that cannot be opened is still answered with null. Changing the root
// makes that tick a first tick, on which an overdue job runs only if it is a run-on-start job that
// has not run yet or its missed-run rule is RunOnce.
Reply jobs_watch(Call& call) {
  return with_args<std::string>(call, {"root"}, [&](std::string root) {
    jobs::jobs_watch(call.state(), root);
    return Reply(Json(nullptr));
  });
}

// ---- jobs, log, snippets --------------------------------------------------------------------

Reply jobs_schedule(Call& call) {
  // An absent or null input is stored as an empty object. With everyMinutes 30, a job scheduled at
  // second 1000 is first due at 1000 + 30 * 60 = 2800; with runOnStart it is due at 1000 already.
  // Scheduling only writes the job to the ledger: it runs when the scheduler is watching that same
  // root.
  return with_args<std::string, std::string, std::string, std::optional<Json>, std::uint64_t, bool,
                   jobs::MissedRun>(
      call, {"root", "pluginId", "command", "input", "everyMinutes", "runOnStart", "missedRun"},
      [](std::string root, std::string plugin_id, std::string command, std::optional<Json> input,
         std::uint64_t every, bool run_on_start, jobs::MissedRun missed) {
        return on_assets(root, [&](const LedgerAssets& assets) {
          return dispatch::to_reply(jobs::jobs_schedule_impl(assets, plugin_id, command, input,
                                                             every, run_on_start, missed));
        });
      });
}

// Without a pluginId the jobs of all plugins are listed, the next due first. A jobs file that is
// missing or cannot be read gives an empty list, so errors come only from the arguments or the
// root.
Reply jobs_list(Call& call) {
  return with_args<std::string, std::optional<std::string>>(
      call, {"root", "pluginId"}, [](std::string root, std::optional<std::string> plugin_id) {
        return on_assets(root, [&](const LedgerAssets& assets) -> Reply {
          return dispatch::JsonText::record(jobs::jobs_list_impl(assets, plugin_id));
        });
      });
}

// Job id and plugin id must both match, so naming another plugin's job is answered as not found.
// One call removes at most one job.
Reply jobs_cancel(Call& call) {
  return with_args<std::string, std::string, std::string>(
      call, {"root", "pluginId", "jobId"},
      [](std::string root, std::string plugin_id, std::string job_id) {
        return on_assets(root, [&](const LedgerAssets& assets) {
          return null_or_error(jobs::jobs_cancel_impl(assets, plugin_id, job_id));
        });
      });
}

// The root is opened before the level is checked, so a bad root is reported ahead of a bad level.
// Without details the entry holds null in that field.
Reply host_log(Call& call) {
  return with_args<std::string, std::string, std::string, std::optional<Json>>(
      call, {"root", "level", "message", "details"},
      [](std::string root, std::string level, std::string message, std::optional<Json> details) {
        return on_assets(root, [&](const LedgerAssets& assets) {
          return null_or_error(host_log::host_log_impl(assets, level, message, details));
        });
      });
}

Reply snippets_state(Call& call) {
  return with_args<std::string>(call, {"root"}, [](std::string root) {
    return on_assets(root, [](const LedgerAssets& assets) -> Reply {
      // load_state hands back a plain value with no error to test, so it is recorded directly
      // instead of going through to_reply.
      return dispatch::JsonText::record(snippets::load_state(assets));
    });
  });
}

Reply snippet_set_enabled(Call& call) {
  return with_args<std::string, std::string, bool>(
      call, {"root", "file", "enabled"}, [](std::string root, std::string file, bool enabled) {
        return on_assets(root, [&](const LedgerAssets& assets) {
          // Unlike the commands that answer null, this one passes on what the operation returns.
          return dispatch::to_reply(snippets::snippet_set_enabled_impl(assets, file, enabled));
        });
      });
}

// The caller names only the ledger; which folder is opened is settled by the snippets code from
// the assets.
Reply snippets_open_folder(Call& call) {
  return with_args<std::string>(call, {"root"}, [](std::string root) {
    return on_assets(root, [](const LedgerAssets& assets) {
      return null_or_error(snippets::snippets_open_folder_impl(assets, platform::system_opener()));
    });
  });
}

// ---- interface state and plugin files --------------------------------------------------------

Reply ui_state_set_view_options(Call& call) {
  // The options are converted to their type before state::remember is called, so malformed ones
  // are reported without asking for the state folder.
  return with_args<std::string, plugins::BalanceViewOptions>(
      call, {"root", "viewOptions"}, [](std::string root, plugins::BalanceViewOptions options) {
        return on_state_dir(root, [&](const std::filesystem::path& dir) {
          return null_or_error(plugins::ui_state_set_view_options_impl(dir, options));
        });
      });
}

// Sends the card order alone, so the caller need not supply the rest of the interface state.
Reply ui_state_set_card_order(Call& call) {
  return with_args<std::string, std::vector<std::string>>(
      call, {"root", "cardOrder"}, [](std::string root, std::vector<std::string> order) {
        return on_state_dir(root, [&](const std::filesystem::path& dir) {
          return null_or_error(plugins::ui_state_set_card_order_impl(dir, order));
        });
      });
}

// Takes a whole UiState, whereas the two commands above each hand over one part of it.
Reply ui_state_save(Call& call) {
  return with_args<std::string, plugins::UiState>(
      call, {"root", "state"}, [](std::string root, plugins::UiState ui) {
        return on_state_dir(root, [&](const std::filesystem::path& dir) {
          return null_or_error(plugins::ui_state_save_impl(dir, ui));
        });
      });
}

// Loading needs both the device's state folder and the ledger's metadata, while the saving
// commands need only the first. The state folder is resolved first, so its error is the answer
// when neither can be opened.
Reply ui_state_load(Call& call) {
  return with_args<std::string>(call, {"root"}, [](std::string root) {
    return on_state_dir(root, [&](const std::filesystem::path& dir) {
      return on_assets(root, [&](const LedgerAssets& assets) {
        return dispatch::to_reply(plugins::ui_state_load_impl(dir, assets));
      });
    });
  });
}

// A plugin's JSON file: load (the stored value, null without a file) or save.
Reply plugin_json_load(Call& call, std::string_view file, std::string_view invalid_code) {
  // The file name and error code come from the wrappers below, not from the command's arguments.
  // The lambdas hold them by reference, which works because they run before this function returns.
  return with_args<std::string, std::string>(
      call, {"root", "id"}, [&](std::string root, std::string id) {
        return on_assets(root, [&](const LedgerAssets& assets) {
          return dispatch::to_reply(plugins::load_json(assets, id, file, invalid_code));
        });
      });
}

// Must be given the same file name as the matching load, or a saved value would not be read back.
Reply plugin_json_save(Call& call, std::string_view file) {
  return with_args<std::string, std::string, Json>(
      call, {"root", "id", "value"}, [&](std::string root, std::string id, Json value) {
        return on_assets(root, [&](const LedgerAssets& assets) {
          return null_or_error(plugins::save_json(assets, id, file, value));
        });
      });
}

// Settings and data share one pair of helpers and differ only in file name and in the error code
// passed for loading.
Reply plugin_settings_load(Call& call) {
  return plugin_json_load(call, "settings.json", "plugin_settings_invalid");
}
Reply plugin_settings_save(Call& call) { return plugin_json_save(call, "settings.json"); }
Reply plugin_data_load(Call& call) {
  return plugin_json_load(call, "data.json", "plugin_data_invalid");
}
Reply plugin_data_save(Call& call) { return plugin_json_save(call, "data.json"); }

Reply plugin_script(Call& call) {
  return with_args<std::string, std::string>(
      call, {"root", "id"}, [](std::string root, std::string id) {
        return on_assets(root, [&](const LedgerAssets& assets) {
          // The script text or the operation's error both go through to_reply, so a failure to
          // load reaches the caller as an error.
          return dispatch::to_reply(plugins::plugin_script_impl(assets, id));
        });
      });
}

// ---- plugin switches -------------------------------------------------------------------------

Reply plugins_state(Call& call) {
  return with_args<std::string>(call, {"root"}, [](std::string root) {
    return on_assets(root, [](const LedgerAssets& assets) -> Reply {
      // As with the snippets, the state is a plain value, so only unreadable arguments or a root
      // that cannot be opened give an error.
      return dispatch::JsonText::record(plugins::plugins_state_impl(assets));
    });
  });
}

// Switches the one plugin named by id and answers with the operation's result.
Reply plugin_set_enabled(Call& call) {
  return with_args<std::string, std::string, bool>(
      call, {"root", "id", "enabled"}, [](std::string root, std::string id, bool enabled) {
        return on_assets(root, [&](const LedgerAssets& assets) {
          return dispatch::to_reply(plugins::plugin_set_enabled_impl(assets, id, enabled));
        });
      });
}

// Takes no id: the one flag is handed over for the ledger as a whole.
Reply plugins_set_enabled(Call& call) {
  return with_args<std::string, bool>(call, {"root", "enabled"}, [](std::string root, bool on) {
    return on_assets(root, [&](const LedgerAssets& assets) {
      return dispatch::to_reply(plugins::plugins_set_enabled_impl(assets, on));
    });
  });
}

}  // namespace

// The strings are the names under which commands are called and must stay as callers know them;
// the C++ names are free to differ, as in the first entry. A new command needs both a handler
// above and an entry here.
void register_local_commands(dispatch::Dispatcher& d) {
  d.register_handler("plugin_export_dialog", plugin_export_dialog_command);
  d.register_handler("ui_pick_file", ui_pick_file);
  d.register_handler("ui_save_file", ui_save_file);
  d.register_handler("ui_read_picked", ui_read_picked);
  d.register_handler("ui_write_picked", ui_write_picked);
  d.register_handler("ui_open_external", ui_open_external);
  d.register_handler("secret_get", secret_get);
  d.register_handler("secret_set", secret_set);
  d.register_handler("secret_delete", secret_delete);
  d.register_handler("jobs_watch", jobs_watch);
  d.register_handler("jobs_schedule", jobs_schedule);
  d.register_handler("jobs_list", jobs_list);
  d.register_handler("jobs_cancel", jobs_cancel);
  d.register_handler("host_log", host_log);
  d.register_handler("snippets_state", snippets_state);
  d.register_handler("snippet_set_enabled", snippet_set_enabled);
  d.register_handler("snippets_open_folder", snippets_open_folder);
  d.register_handler("ui_state_load", ui_state_load);
  d.register_handler("ui_state_save", ui_state_save);
  d.register_handler("ui_state_set_card_order", ui_state_set_card_order);
  d.register_handler("ui_state_set_view_options", ui_state_set_view_options);
  d.register_handler("plugin_settings_load", plugin_settings_load);
  d.register_handler("plugin_settings_save", plugin_settings_save);
  d.register_handler("plugin_data_load", plugin_data_load);
  d.register_handler("plugin_data_save", plugin_data_save);
  d.register_handler("plugin_script", plugin_script);
  d.register_handler("plugins_state", plugins_state);
  // This name and the next differ by one letter but take different arguments: the plural form has
  // no id.
  d.register_handler("plugins_set_enabled", plugins_set_enabled);
  d.register_handler("plugin_set_enabled", plugin_set_enabled);
}

}  // namespace corvane_app_lib::commands
