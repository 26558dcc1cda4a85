#pragma once

#include <string>
#include <string_view>

namespace ledger_core {

// The kinds callers branch on; they stay distinct through every layer.
enum class IoErrorKind {
  NotFound,            // a missing file or folder
  PermissionDenied,    // sandbox refusals and refused atomic writes
  ReadOnlyFilesystem,  // the file system itself takes no writes (mounted read-only)
  InvalidInput,        // a path that is not relative to the root
  InvalidData,         // bytes that are not what they must be (e.g. not UTF-8)
  Other,
};

// The platform's I/O error value: a kind plus a readable message.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  static IoError not_found(std::string msg) { return {IoErrorKind::NotFound, std::move(msg)}; }
  static IoError permission_denied(std::string msg) {
    return {IoErrorKind::PermissionDenied, std::move(msg)};
  }
  static IoError read_only_filesystem(std::string msg) {
    return {IoErrorKind::ReadOnlyFilesystem, std::move(msg)};
  }
  static IoError invalid_input(std::string msg) {
    return {IoErrorKind::InvalidInput, std::move(msg)};
  }
  static IoError invalid_data(std::string msg) {
    return {IoErrorKind::InvalidData, std::move(msg)};
  }
  static IoError other(std::string msg) { return {IoErrorKind::Other, std::move(msg)}; }

  // An error from errno, with the operation and path for context.
  static IoError from_errno(int err, std::string_view what);

  bool operator==(const IoError&) const = default;
};

}  // namespace ledger_core
