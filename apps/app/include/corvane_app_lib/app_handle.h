#pragma once

// What the application library needs of the window shell. The GTK shell implements it for the
// real window; tests implement it with a recorder. Every member may be called from any thread.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_core/result.h"

namespace corvane_app_lib {

// One "name (*.ext)" entry of an open-file dialog.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// A native file dialog: its title and, for open-file dialogs, its filters; a save dialog may
// propose a file name.
struct DialogRequest {
  std::string title;
  std::vector<DialogFilter> filters;
  std::optional<std::string> default_name = {};
};

// The outcome of a dialog: the chosen path, none when the user dismissed it, or the reason why the
// choice is not a file-system path.
using DialogChoice = ledger_core::Result<std::optional<std::filesystem::path>, std::string>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event with its JSON payload to the webview. False when it could not be delivered.
  virtual bool emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Runs `task` on the main (window) thread; false when it could not be queued.
  virtual bool run_on_main_thread(std::function<void()> task) = 0;

  // Native dialogs. Each blocks the calling thread until the user has chosen or dismissed it.
  virtual DialogChoice pick_folder(const DialogRequest& request) = 0;
  virtual DialogChoice pick_file(const DialogRequest& request) = 0;
  virtual DialogChoice save_file(const DialogRequest& request) = 0;
};

}  // namespace corvane_app_lib
