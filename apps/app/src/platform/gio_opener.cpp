// The one place that reaches GIO's default handlers.
#include <gio/gio.h>

#include "corvane_app_lib/platform/opener.h"

namespace corvane_app_lib::platform {

namespace {

ledger_core::Result<void, std::string> launch(const char* uri) {
  GError* error = nullptr;
  // GLib sets error only on failure, so the success path has nothing to free.
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return ledger_core::make_unexpected(std::move(text));
}

class GioOpener final : public Opener {
 public:
  ledger_core::Result<void, std::string> open_uri(std::string_view uri) override {
    // A string_view need not end in NUL and GIO wants a C string; the copy lives until launch
    // returns.
    return launch(std::string(uri).c_str());
  }
  ledger_core::Result<void, std::string> open_folder(const std::filesystem::path& folder) override {
    GFile* file = g_file_new_for_path(folder.c_str());
    char* uri = g_file_get_uri(file);
    // The result holds its own copy of any error text, so uri and file can be released before it
    // is returned.
    auto result = launch(uri);
    g_free(uri);
    g_object_unref(file);
    return result;
  }
};

}  // namespace

Opener& system_opener() {
  static GioOpener opener;
  return opener;
}

}  // namespace corvane_app_lib::platform
