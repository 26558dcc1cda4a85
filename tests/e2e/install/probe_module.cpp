// A GTK module that the installed-layout test loads into the real, unchanged desktop program
// (GTK_MODULES): it reads what the window shows, optionally opens a ledger through the page's own
// bridge, notes the host program the window started, writes all of it to a file and closes the
// window as a user would.
//
//   TARNWICK_PROBE_OUT     the file written: "page\t<text>", "answer\t<text>", "host\t<pid>\t<exe>"
//                          lines (tabs and line ends in the texts become blanks), then "done"
//   TARNWICK_PROBE_LEDGER  when set, the folder given to "load_ledger" once the page has shown

#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Probe {
  enum class Step {
    WaitPage,
    ReadingPage,
    Opening,
    WaitAnswer,
    ReadingAnswer,
    Done
  } step = Step::WaitPage;
  std::string page;
  std::string answer;
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(90);
};

Probe g_probe;

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

GtkWidget* main_window() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    auto* widget = static_cast<GtkWidget*>(w->data);
    if (g_strcmp0(gtk_widget_get_name(widget), "main") == 0) found = widget;
  }
  g_list_free(windows);
  return found;
}

WebKitWebView* web_view() {
  GtkWidget* window = main_window();
  if (window == nullptr) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// The host programs this process started: its children, by the program each one runs.
std::string host_children() {
  std::ostringstream out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {};
  const std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the name may hold blanks, the last ")" ends it.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    char exe[4096];
    const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    const std::string program(exe, static_cast<std::size_t>(n));
    if (program.size() >= 7 && program.compare(program.size() - 7, 7, "/ostrel") == 0) {
      out << "host\t" << pid << "\t" << program << "\n";
    }
  }
  closedir(proc);
  return out.str();
}

void finish(const char* how) {
  if (const char* file = env("TARNWICK_PROBE_OUT")) {
    std::ofstream out(file);
    out << "page\t" << one_line(g_probe.page) << "\n";
    if (!g_probe.answer.empty()) out << "answer\t" << one_line(g_probe.answer) << "\n";
    out << host_children() << how << "\n";
  }
  g_probe.step = Probe::Step::Done;
  if (GtkWidget* window = main_window()) gtk_window_close(GTK_WINDOW(window));
}

std::string js_result(GObject* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string text;
  if (value != nullptr) {
    if (!jsc_value_is_null(value) && !jsc_value_is_undefined(value)) {
      char* s = jsc_value_to_string(value);
      text = s != nullptr ? s : "";
      g_free(s);
    }
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  return text;
}

void evaluate(WebKitWebView* view, const std::string& script, GAsyncReadyCallback done) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, done, nullptr);
}

void on_page_text(GObject* view, GAsyncResult* result, gpointer) {
  g_probe.page = js_result(view, result);
  if (g_probe.page.empty()) {
    g_probe.step = Probe::Step::WaitPage;
    return;
  }
  g_probe.step = env("TARNWICK_PROBE_LEDGER") != nullptr ? Probe::Step::Opening : Probe::Step::Done;
  if (g_probe.step == Probe::Step::Done) finish("done");
}

void on_answer(GObject* view, GAsyncResult* result, gpointer) {
  g_probe.answer = js_result(view, result);
  if (g_probe.answer.empty()) {
    g_probe.step = Probe::Step::WaitAnswer;
    return;
  }
  finish("done");
}

// JSON text of a string, for a script.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

gboolean poll(gpointer) {
  if (g_probe.step == Probe::Step::Done) return G_SOURCE_REMOVE;
  if (std::chrono::steady_clock::now() > g_probe.deadline) {
    finish("timeout");
    return G_SOURCE_REMOVE;
  }
  WebKitWebView* view = web_view();
  if (view == nullptr) return G_SOURCE_CONTINUE;
  switch (g_probe.step) {
    case Probe::Step::WaitPage:
      if (webkit_web_view_is_loading(view)) break;
      g_probe.step = Probe::Step::ReadingPage;
      evaluate(view, "document.body ? document.body.innerText : ''", on_page_text);
      break;
    case Probe::Step::Opening:
      g_probe.step = Probe::Step::WaitAnswer;
      evaluate(view,
               "window.__probe = null; window.__TARNWICK__.invoke('load_ledger', {root: " +
                   quoted(env("TARNWICK_PROBE_LEDGER")) +
                   "}).then(v => { window.__probe = 'ok ' + JSON.stringify(v); },"
                   " e => { window.__probe = 'error ' + JSON.stringify(e); }); 'asked'",
               nullptr);
      break;
    case Probe::Step::WaitAnswer:
      g_probe.step = Probe::Step::ReadingAnswer;
      evaluate(view, "window.__probe", on_answer);
      break;
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

// GTK_MODULES reaches the web engine's own processes as well: only the window's process probes.
extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string program(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (program.size() < 9 || program.compare(program.size() - 9, 9, "/tarnwick") != 0) return;
  g_timeout_add(100, poll, nullptr);
}
