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
          post({ id, cmd: String(cmd), args: args === undefined ? {} : args });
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

constexpr const char* kNoFrontEndPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick</title>
<style>body{font-family:sans-serif;margin:4em;color:#333}</style></head>
<body><h1>Tarnwick</h1>
<p>No front end is installed. Install the front end bundle into the "dist" folder beside this
program and start Tarnwick again.</p></body></html>)HTML";

// JSON text that any value can be written as; a text that is not UTF-8 cannot.
std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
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
};

Window* g_window = nullptr;  // main thread only

void evaluate(const std::string& script) {
  if (g_window == nullptr || g_window->closed || g_window->view == nullptr) return;
  webkit_web_view_evaluate_javascript(g_window->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Delivers one answer to the page. Runs on the main thread.
void settle(double id, bool ok, const nlohmann::json& value) {
  std::string text;
  try {
    text = to_json_text(value);
  } catch (const std::exception& e) {
    ok = false;
    text = to_json_text(nlohmann::json(std::string(e.what())));
  }
  const std::string id_text = nlohmann::json(id).dump();
  evaluate("window.__TARNWICK__&&window.__TARNWICK__.__settle(" + id_text + "," +
           (ok ? "true" : "false") + "," + text + ");");
}

// Runs a native dialog on the main thread and waits for it there.
DialogChoice run_dialog(GtkFileChooserAction action, const DialogRequest& request) {
  GtkWindow* parent = g_window != nullptr ? GTK_WINDOW(g_window->window) : nullptr;
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), parent, action, accept, "_Cancel");
  for (const auto& filter : request.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);
  }
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  }
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  DialogChoice choice = std::optional<std::filesystem::path>{};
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
    std::string script;
    try {
      script = "window.__TARNWICK__&&window.__TARNWICK__.__emit(" +
               to_json_text(nlohmann::json(std::string(event))) + "," + to_json_text(payload) +
               ");";
    } catch (const std::exception&) {
      return false;
    }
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

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  if (g_window == nullptr || g_window->closed) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_json(value, 0);
  if (text == nullptr) return;
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number() ||
      !message.contains("cmd") || !message["cmd"].is_string()) {
    return;  // not a message of the bridge script
  }
  const double id = message["id"].get<double>();
  std::string name = message["cmd"].get<std::string>();
  nlohmann::json args =
      message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
  auto once = std::make_shared<std::once_flag>();
  auto answer = [id, once](bool ok, nlohmann::json value) {
    std::call_once(*once, [&] {
      if (on_main_thread()) {
        settle(id, ok, value);
      } else {
        post_to_main([id, ok, value = std::move(value)] { settle(id, ok, value); });
      }
    });
  };
  try {
    g_window->hooks.invoke(std::move(name), std::move(args), answer);
  } catch (const std::exception& e) {
    answer(false, nlohmann::json{{"code", "internal_error"}, {"message", e.what()}});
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
    c.dist_dir = "../share/tarnwick/dist";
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
  return PageSource{{}, kNoFrontEndPage};
}

bool run_window(const AppConfig& config, const PageSource& page, Hooks hooks) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("tarnwick: cannot open the display\n", stderr);
    return false;
  }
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
