// A test program built from the application's own shell code: it opens the real window on a test
// page instead of the front end. The page steers it through its title:
//   "DONE <report>"        writes the report to a file, saves a screenshot and closes the window
//                          like a user would;
//   "DIALOG cancel"        waits for the file dialog that a command opened, notes its title and
//                          proposed name, and dismisses it;
//   "DIALOG close-window"  waits for that dialog, notes it, and asks the main window to close, as
//                          a window manager does, while the dialog is still open.
// With an answers file, every answer the page gets is written there as it is delivered, one line
// per answer: "answer", the command, 1 or 0 (ok), and the JSON text, separated by tabs. A noted
// dialog is a line "dialog", its title and its proposed name.
//
//   tarnwick-shell-smoke <page url> <report file> <screenshot file> [answers file]

#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "corvane_app_lib/run.h"
#include "corvane_app_lib/shell/shell.h"

namespace {

std::ofstream* g_answers = nullptr;

// The file dialog on screen, if any.
GtkWidget* open_file_dialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    auto* widget = static_cast<GtkWidget*>(w->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget)) found = widget;
  }
  g_list_free(windows);
  return found;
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

// A close request for the main window as the window manager sends it: a delete event in the
// display's queue.
void request_close() {
  GtkWidget* window = main_window();
  if (window == nullptr || gtk_widget_get_window(window) == nullptr) return;
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->any.send_event = TRUE;
  gdk_event_put(event);
  gdk_event_free(event);
}

// Polls until a file dialog is on screen, then notes it and carries out the action.
gboolean act_on_dialog(gpointer data) {
  const std::string action = static_cast<const char*>(data);
  GtkWidget* dialog = open_file_dialog();
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  if (g_answers != nullptr) {
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
    *g_answers << "dialog\t" << gtk_window_get_title(GTK_WINDOW(dialog)) << "\t"
               << (name != nullptr ? name : "") << "\n"
               << std::flush;
    g_free(name);
  }
  if (action == "cancel") {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  } else {
    request_close();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fputs(
        "usage: tarnwick-shell-smoke <page url> <report file> <screenshot file> [answers file]\n",
        stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string url = argv[1];
  const std::string report = argv[2];
  const std::string screenshot = argv[3];
  std::unique_ptr<std::ofstream> answers;
  if (argc == 5) {
    answers = std::make_unique<std::ofstream>(argv[4], std::ios::binary);
    g_answers = answers.get();
  }
  bool finished = false;
  corvane_app_lib::shell::Hooks watch;
  watch.title_changed = [&](const std::string& title) {
    if (finished) return;
    if (title == "DIALOG cancel" || title == "DIALOG close-window") {
      // A window closed on request ends the run as expected.
      if (title == "DIALOG close-window") finished = true;
      static std::string action;
      action = title.substr(7);
      g_timeout_add(50, act_on_dialog, action.data());
      return;
    }
    if (title.rfind("DONE ", 0) != 0) return;
    finished = true;
    std::ofstream(report, std::ios::binary) << title.substr(5);
    corvane_app_lib::shell::snapshot_png(screenshot,
                                         [](bool) { corvane_app_lib::shell::close_main_window(); });
  };
  watch.answered = [](const std::string& command, bool ok, const std::string& text) {
    if (g_answers != nullptr) {
      *g_answers << "answer\t" << command << "\t" << (ok ? 1 : 0) << "\t" << text << "\n"
                 << std::flush;
    }
  };
  auto config = corvane_app_lib::shell::embedded_config();
  const bool shown =
      corvane_app_lib::run_with(config, corvane_app_lib::shell::PageSource{url, {}}, watch);
  if (!shown) {
    std::fprintf(stderr, "tarnwick-shell-smoke: %s\n",
                 corvane_app_lib::shell::no_display_text().c_str());
  }
  std::fflush(nullptr);
  _exit(shown && finished ? 0 : 1);
}
