#pragma once

// The native file dialogs, used modally: the call blocks until the user closes the dialog.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane_app_lib::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct DialogRequest {
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_name;
};

// What a dialog gave back: nothing (closed without a choice), a path, or a choice that is no
// file-system path (with the dialog layer's text).
struct DialogOutcome {
  enum class Kind { Cancelled, Path, NotAPath };
  Kind kind = Kind::Cancelled;
  std::filesystem::path path;
  std::string error;

  static DialogOutcome cancelled() { return {}; }
  static DialogOutcome chosen(std::filesystem::path p) { return {Kind::Path, std::move(p), {}}; }
  static DialogOutcome not_a_path(std::string text) {
    return {Kind::NotAPath, {}, std::move(text)};
  }
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual DialogOutcome open_file(const DialogRequest& request) = 0;
  virtual DialogOutcome save_file(const DialogRequest& request) = 0;
};

}  // namespace corvane_app_lib::platform
