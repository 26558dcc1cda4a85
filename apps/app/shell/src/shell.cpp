#include "corvane_app_lib/shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ledger_core/json/reader.h"
#include "ledger_core/json/writer.h"
#include "ledger_core/unicode.h"

namespace corvane_app_lib::shell {

namespace {

// Defines window.__TARNWICK__ before any script of the page runs. Answers and events come back
// through __settle and __emit, which the shell calls from the main thread.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.__TARNWICK__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const post = (message) => window.webkit.messageHandlers.tarnwick.postMessage(message);
  const bridge = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          // The arguments travel as JSON text; the application reads it with limits of its own.
          const text = args === undefined ? "{}" : JSON.stringify(args);
          post({ id, cmd: String(cmd), args: text === undefined ? "null" : text });
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => { const set = listeners.get(name); if (set) set.delete(handler); };
    },
    __settle(id, ok, value) {
      const waiter = pending.get(id);
      if (!waiter) return;
      pending.delete(id);
      if (ok) waiter.resolve(value); else waiter.reject(value);
    },
    __emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try { handler(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "__TARNWICK__", { value: Object.freeze(bridge) });
})();)JS";

std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The built-in page shown when the front end is missing: it names the folder that is looked in.
std::string no_front_end_page(const std::filesystem::path& dist) {
  return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick</title>
<style>body{font-family:sans-serif;margin:4em;color:#333}</style></head>
<body><h1>Tarnwick</h1>
<p>No front end is installed. Install the front end bundle (its "index.html" with its files)
into the folder <code>)HTML" +
         html_escaped(ledger_core::unicode::to_utf8_lossy(dist.native())) +
         R"HTML(</code> and start Tarnwick again.</p></body></html>)HTML";
}

// The JSON text of an event's payload as the page receives it; none when it is not UTF-8.
std::optional<std::string> to_json_text(const nlohmann::json& value) {
  std::string text = ledger_core::json::to_text(value);
  if (ledger_core::json::utf8_error(text)) return std::nullopt;
  return text;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

struct MainTask {
  std::function<void()> run;
};

gboolean run_main_task(gpointer data) {
  auto* task = static_cast<MainTask*>(data);
  try {
    task->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick: main-thread task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tarnwick: main-thread task failed\n");
  }
  return G_SOURCE_REMOVE;
}

void free_main_task(gpointer data) { delete static_cast<MainTask*>(data); }

bool post_to_main(std::function<void()> task) {
  auto* item = new MainTask{std::move(task)};
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, item, free_main_task);
  return true;
}

// The one window of the process and what the callbacks need of it.
struct Window {
  AppConfig config;
  Hooks hooks;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool closed = false;
  // The file dialogs that the main thread is running, innermost last.
  std::vector<GtkNativeDialog*> dialogs;
  // The user asked to close the window while a dialog was open: it closes once they have ended.
  bool close_requested = false;
};

Window* g_window = nullptr;  // main thread only

void evaluate(const std::string& script) {
  if (g_window == nullptr || g_window->closed || g_window->view == nullptr) return;
  webkit_web_view_evaluate_javascript(g_window->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Delivers one answer, a JSON text, to the page. Runs on the main thread.
void settle(const std::string& command, double id, bool ok, const std::string& text) {
  if (g_window != nullptr && g_window->hooks.answered) g_window->hooks.answered(command, ok, text);
  std::string script = "window.__TARNWICK__&&window.__TARNWICK__.__settle(";
  ledger_core::json::append_float(script, id);
  script += ok ? ",true," : ",false,";
  script += text;
  script += ");";
  evaluate(script);
}

void destroy_main_window() {
  if (g_window != nullptr && g_window->window != nullptr && !g_window->closed) {
    gtk_widget_destroy(g_window->window);
  }
}

// Every event of the display passes here first. A modal dialog's grab makes GTK drop the main
// window's close request; a request to exit is never vetoed, so it ends the open dialogs as
// cancelled, and the window closes once they have returned.
void on_display_event(GdkEvent* event, gpointer) {
  if (event->type == GDK_DELETE && g_window != nullptr && !g_window->closed &&
      !g_window->dialogs.empty() && g_window->window != nullptr &&
      event->any.window == gtk_widget_get_window(g_window->window)) {
    g_window->close_requested = true;
    const auto open = g_window->dialogs;
    for (GtkNativeDialog* dialog : open) gtk_native_dialog_hide(dialog);
    return;
  }
  gtk_main_do_event(event);
}

// Sets up a file dialog as `request` asks: filters, and for a save dialog the proposed name.
void configure_dialog(GtkFileChooser* chooser, GtkFileChooserAction action,
                      const DialogRequest& request) {
  for (const auto& filter : request.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);
  }
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.default_name)
      gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
  }
}

// Runs a native dialog on the main thread and waits for it there.
DialogChoice run_dialog(GtkFileChooserAction action, const DialogRequest& request) {
  DialogChoice choice = std::optional<std::filesystem::path>{};
  // The window is closing: no new dialog holds it open.
  if (g_window != nullptr && (g_window->close_requested || g_window->closed)) return choice;
  GtkWindow* parent = g_window != nullptr ? GTK_WINDOW(g_window->window) : nullptr;
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), parent, action, accept, "_Cancel");
  configure_dialog(GTK_FILE_CHOOSER(dialog), action, request);
  if (g_window != nullptr) g_window->dialogs.push_back(GTK_NATIVE_DIALOG(dialog));
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  if (g_window != nullptr) {
    std::erase(g_window->dialogs, GTK_NATIVE_DIALOG(dialog));
    // Closed from outside the nested loops the dialogs ran in.
    if (g_window->close_requested && g_window->dialogs.empty()) post_to_main(destroy_main_window);
  }
  if (g_window != nullptr && g_window->close_requested) {
    g_object_unref(dialog);
    return choice;
  }
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name != nullptr) {
      choice = std::optional<std::filesystem::path>(std::filesystem::path(name));
      g_free(name);
    } else {
      gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
      std::string text = "not a local path: ";
      text += uri != nullptr ? uri : "(unknown)";
      g_free(uri);
      choice = ledger_core::make_unexpected(std::move(text));
    }
  }
  g_object_unref(dialog);
  return choice;
}

class GtkAppHandle : public AppHandle {
 public:
  bool emit(std::string_view event, const nlohmann::json& payload) override {
    auto data = to_json_text(payload);
    if (!data || ledger_core::json::utf8_error(event)) return false;
    std::string script = "window.__TARNWICK__&&window.__TARNWICK__.__emit(";
    ledger_core::json::append_string(script, event);
    script += ",";
    script += *data;
    script += ");";
    return post_to_main([script = std::move(script)] { evaluate(script); });
  }

  bool run_on_main_thread(std::function<void()> task) override {
    return post_to_main(std::move(task));
  }

  DialogChoice pick_folder(const DialogRequest& request) override {
    return dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, request);
  }
  DialogChoice pick_file(const DialogRequest& request) override {
    return dialog(GTK_FILE_CHOOSER_ACTION_OPEN, request);
  }
  DialogChoice save_file(const DialogRequest& request) override {
    return dialog(GTK_FILE_CHOOSER_ACTION_SAVE, request);
  }

 private:
  // Dialogs belong to the main thread: a worker hands the dialog over and waits for the choice.
  static DialogChoice dialog(GtkFileChooserAction action, const DialogRequest& request) {
    if (on_main_thread()) return run_dialog(action, request);
    auto promise = std::make_shared<std::promise<DialogChoice>>();
    auto future = promise->get_future();
    post_to_main([promise, action, request] {
      try {
        promise->set_value(run_dialog(action, request));
      } catch (...) {
        promise->set_value(ledger_core::make_unexpected(std::string("dialog failed")));
      }
    });
    return future.get();
  }
};

// A property of a message of the bridge script, as a new reference.
struct JsProperty {
  JSCValue* value;
  JsProperty(JSCValue* object, const char* name)
      : value(jsc_value_object_get_property(object, name)) {}
  ~JsProperty() {
    if (value != nullptr) g_object_unref(value);
  }
  JsProperty(const JsProperty&) = delete;
  JsProperty& operator=(const JsProperty&) = delete;
  // False for a string that holds a lone surrogate: its conversion to UTF-8 would stop there and
  // hand on only the text before it. Checked by the string's own rule in the value's context
  // (one of this process, not the page's).
  bool well_formed() const {
    if (value == nullptr || !jsc_value_is_string(value)) return false;
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* check =
        jsc_context_evaluate(context, "(function (s) { return s.isWellFormed(); })", -1);
    bool ok = false;
    if (check != nullptr && jsc_value_is_function(check)) {
      JSCValue* result = jsc_value_function_call(check, JSC_TYPE_VALUE, value, G_TYPE_NONE);
      if (result != nullptr) {
        ok = jsc_value_is_boolean(result) && jsc_value_to_boolean(result);
        g_object_unref(result);
      }
    }
    if (check != nullptr) g_object_unref(check);
    jsc_context_clear_exception(context);
    return ok;
  }
  // The string as JSON text, lone surrogates escaped ("\udc00"): for messages about it.
  std::string json() const {
    gchar* chars = value != nullptr ? jsc_value_to_json(value, 0) : nullptr;
    std::string out = chars != nullptr ? chars : "null";
    g_free(chars);
    return out;
  }
  // The text of a string property; none for any other value.
  std::optional<std::string> text() const {
    if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
    gchar* chars = jsc_value_to_string(value);
    if (chars == nullptr) return std::nullopt;
    std::string out(chars);
    g_free(chars);
    return out;
  }
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  if (g_window == nullptr || g_window->closed) return;
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(message)) return;
  // Only the bridge script's messages {id, cmd, args} are taken; the arguments stay text here.
  JsProperty id_value(message, "id");
  JsProperty cmd(message, "cmd");
  JsProperty args_value(message, "args");
  if (id_value.value == nullptr || !jsc_value_is_number(id_value.value)) return;
  auto name = cmd.text();
  auto args = args_value.text();
  if (!name || !args) return;
  const double id = jsc_value_to_double(id_value.value);
  // A text with a lone surrogate would reach the application cut short ("jobs_list\udc00x" as
  // "jobs_list"): such a call is refused as it came.
  if (!cmd.well_formed()) {
    std::string shown = cmd.json();
    if (shown.size() >= 2 && shown.front() == '"') shown = shown.substr(1, shown.size() - 2);
    std::string text;
    ledger_core::json::append_string(text, "Command " + shown + " not found");
    settle(shown, id, false, text);
    return;
  }
  if (!args_value.well_formed()) {
    settle(*name, id, false,
           ledger_core::json::to_text(
               nlohmann::json{{"code", "invalid_argument"},
                              {"message", "无法读取命令参数：含有不成对的 UTF-16 代理项"}}));
    return;
  }
  auto once = std::make_shared<std::once_flag>();
  auto answer = [id, once, command = *name](bool ok, std::string text) {
    std::call_once(*once, [&] {
      if (on_main_thread()) {
        settle(command, id, ok, text);
      } else {
        post_to_main([command, id, ok, text = std::move(text)] { settle(command, id, ok, text); });
      }
    });
  };
  try {
    g_window->hooks.invoke(std::move(*name), std::move(*args), answer);
  } catch (const std::exception& e) {
    answer(false, ledger_core::json::to_text(
                      nlohmann::json{{"code", "internal_error"}, {"message", e.what()}}));
  }
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  if (g_window == nullptr || !g_window->hooks.title_changed) return;
  const gchar* title = webkit_web_view_get_title(view);
  g_window->hooks.title_changed(title != nullptr ? title : "");
}

void on_destroy(GtkWidget*, gpointer) {
  if (g_window != nullptr) {
    g_window->closed = true;
    g_window->view = nullptr;
  }
  gtk_main_quit();
}

struct Snapshot {
  std::filesystem::path file;
  std::function<void(bool)> done;
};

void on_snapshot(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Snapshot> snap(static_cast<Snapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
  bool ok = false;
  if (surface != nullptr) {
    ok = cairo_surface_write_to_png(surface, snap->file.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
  }
  if (error != nullptr) g_error_free(error);
  if (snap->done) snap->done(ok);
}

}  // namespace

const AppConfig& embedded_config() {
  static const AppConfig config = [] {
    AppConfig c;
    c.product_name = "Tarnwick";
    c.version = "0.1.0";
    c.package_name = "tarnwick-app";
    c.identifier = "app.tarnwick.desktop";
    c.window = WindowConfig{"main", "Tarnwick", 1080, 720, 860, 560};
    c.dev_url = "http://127.0.0.1:1420/";
    // Relative to the program's folder, as the installed layout has it (set by the build).
    c.dist_dir = TARNWICK_DIST_DIR;
#ifdef TARNWICK_DEVELOPMENT_BUILD
    c.development = true;
#endif
    c.permissions = {"core:default", "dialog:allow-message", "dialog:allow-open",
                     "dialog:allow-save"};
    return c;
  }();
  return config;
}

PageSource resolve_page(const AppConfig& config, const std::filesystem::path& program_dir) {
  if (config.development) return PageSource{config.dev_url, {}};
  std::error_code ec;
  const auto index = (program_dir / config.dist_dir / "index.html").lexically_normal();
  if (std::filesystem::is_regular_file(index, ec)) {
    gchar* uri = g_filename_to_uri(index.c_str(), nullptr, nullptr);
    if (uri != nullptr) {
      PageSource page{uri, {}};
      g_free(uri);
      return page;
    }
  }
  return PageSource{{}, no_front_end_page((program_dir / config.dist_dir).lexically_normal())};
}

std::string no_display_text() {
  return "cannot open the display: Tarnwick needs a graphical session (set DISPLAY or "
         "WAYLAND_DISPLAY)";
}

bool run_window(const AppConfig& config, const PageSource& page, Hooks hooks) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  gdk_event_handler_set(on_display_event, nullptr, nullptr);
  auto window = std::make_unique<Window>();
  window->config = config;
  window->hooks = std::move(hooks);
  g_window = window.get();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::tarnwick", G_CALLBACK(on_script_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "tarnwick");

  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window->window, config.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window->window), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window->window), config.window.width,
                              config.window.height);
  GdkGeometry geometry{};
  geometry.min_width = config.window.min_width;
  geometry.min_height = config.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

  window->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  g_signal_connect(window->view, "notify::title", G_CALLBACK(on_title_changed), nullptr);
  g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), nullptr);
  gtk_widget_show_all(window->window);

  // The window exists: the setup hook runs before the page can deliver any command.
  if (window->hooks.setup) window->hooks.setup(std::make_shared<GtkAppHandle>());

  if (!page.url.empty()) {
    webkit_web_view_load_uri(window->view, page.url.c_str());
  } else {
    webkit_web_view_load_html(window->view, page.html.c_str(), nullptr);
  }

  gtk_main();

  if (window->hooks.exit) window->hooks.exit();
  g_window = nullptr;
  // Tasks still queued for the main thread are dropped with the process; the window is gone.
  window.release();
  return true;
}

void close_main_window() {
  if (g_window != nullptr && g_window->window != nullptr && !g_window->closed) {
    gtk_window_close(GTK_WINDOW(g_window->window));
  }
}

void snapshot_png(const std::filesystem::path& file, std::function<void(bool ok)> done) {
  if (g_window == nullptr || g_window->view == nullptr) {
    if (done) done(false);
    return;
  }
  auto* snap = new Snapshot{file, std::move(done)};
  webkit_web_view_get_snapshot(g_window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, snap);
}

}  // namespace corvane_app_lib::shell
