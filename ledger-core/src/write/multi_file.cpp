#include "multi_file.h"

namespace ledger_core::write {

Result<void, EngineError> MultiFileEdit::write(const std::filesystem::path& path,
                                               std::string original, std::string_view text) {
  auto w = writer_.write_text(path, text);
  if (w) {
    written_.emplace_back(path, std::move(original));
    return w;
  }
  // A write can fail after the new text reached the disk (while its fingerprint is taken); the
  // file is then changed all the same and must be put back or named.
  if (auto now = writer_.read_text(path); now && *now == text && text != original) {
    written_.emplace_back(path, std::move(original));
  }
  return w;
}

EngineError MultiFileEdit::fail(const EngineError& error,
                                const std::function<std::vector<std::string>()>& more) {
  std::vector<std::string> left;
  for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
    if (!writer_.write_text(it->first, it->second)) left.push_back(it->first.string());
  }
  written_.clear();
  if (more) {
    for (std::string& item : more()) left.push_back(std::move(item));
  }
  return with_unrestored(error, left);
}

EngineError with_unrestored(const EngineError& error, const std::vector<std::string>& left) {
  if (left.empty()) return error;
  std::string list;
  for (const std::string& item : left) {
    if (!list.empty()) list += ", ";
    list += item;
  }
  return EngineError::Io{std::filesystem::path(left.front()),
                         IoError::other(error.message() + "；以下改动未能还原：" + list)};
}

}  // namespace ledger_core::write
