#pragma once

// The window shell: one GTK window hosting a WebKit web view that loads the front end. The front
// end calls the application's commands through `window.__TARNWICK__.invoke(name, args)` and
// listens to events with `window.__TARNWICK__.listen(event, handler)`; the shell carries both over
// a script-message channel. GTK and WebKit stay inside this module.

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane_app_lib/app_handle.h"

namespace corvane_app_lib::shell {

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// The configuration compiled into the program; nothing is read at run time.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string identifier;
  WindowConfig window;
  // Development builds load the front end from this URL.
  std::string dev_url;
  // Release builds load "index.html" from this folder, relative to the program's own folder.
  std::filesystem::path dist_dir;
  bool development = false;
  // The shell facilities the main window may use, beside the application's own commands.
  std::vector<std::string> permissions;
};

const AppConfig& embedded_config();

// Where the main window's page comes from: a URL, or built-in HTML when no front end is there.
struct PageSource {
  std::string url;
  std::string html;  // used when url is empty
};

// The page the configuration names: the development URL, else the release folder's
// "index.html" as a file URL, else a short built-in page saying that no front end is installed.
PageSource resolve_page(const AppConfig& config, const std::filesystem::path& program_dir);

// What the shell calls into. Every member is called on the main thread.
struct Hooks {
  // Once, after the window exists and before any command is delivered.
  std::function<void(std::shared_ptr<AppHandle>)> setup;
  // For every command the page invokes, with the JSON text of its arguments; `answer` may be
  // called once, from any thread, with the JSON text of either a value (ok) or the rejection.
  std::function<void(std::string name, std::string args,
                     std::function<void(bool ok, std::string text)> answer)>
      invoke;
  // Called with each answer just before the page gets it, with the very text it gets (tests read
  // answers from it). Optional.
  std::function<void(const std::string& command, bool ok, const std::string& text)> answered;
  // The final exit event, after the event loop has ended.
  std::function<void()> exit;
  // Called whenever the page's title changes (tests read results from it). Optional.
  std::function<void(const std::string& title)> title_changed;
};

// Why the window cannot be shown when the display cannot be opened, with what it needs.
std::string no_display_text();

// Shows the window on `page` and runs the event loop until the window closes; then calls the exit
// hook and returns. Returns false when the display cannot be opened; the caller reports it.
bool run_window(const AppConfig& config, const PageSource& page, Hooks hooks);

// Closes the main window from the main thread (ends the event loop).
void close_main_window();

// Saves what the web view shows as a PNG; calls `done` on the main thread with the outcome.
void snapshot_png(const std::filesystem::path& file, std::function<void(bool ok)> done);

}  // namespace corvane_app_lib::shell
