#include "ostrel/endpoint.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "ledger_core/hash.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/unicode.h"

namespace ostrel::endpoint {

namespace fs = std::filesystem;

fs::path normalize_root(const fs::path& root) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec || abs.empty()) return root;
  fs::path norm = abs.lexically_normal();
  // A trailing separator names the same folder: "/a/b/" is "/a/b". Keeping it would give one
  // ledger two identities, and so two hosts that each hold their own lock on the same journal.
  const std::string& text = norm.native();
  if (text.size() > 1 && text.back() == '/') return fs::path(text.substr(0, text.size() - 1));
  return norm;
}

std::string identity(const fs::path& root) {
  return ledger_core::unicode::to_utf8_lossy(normalize_root(root).native());
}

std::string digest(std::string_view identity) { return ledger_core::fnv1a64_hex(identity); }

std::string pipe_name(std::string_view identity) {
  return "\\\\.\\pipe\\tarnwick-" + digest(identity);
}

fs::path socket_path(const fs::path& runtime_dir, std::string_view identity) {
  return runtime_dir / ("tarnwick-" + digest(identity) + ".sock");
}

fs::path token_path(const fs::path& state_dir) { return state_dir / "host.token"; }

fs::path lock_path(const fs::path& state_dir) { return state_dir / "host.lock"; }

fs::path temp_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) return fs::path("/tmp");
  return tmp;
}

fs::path default_runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    struct stat st {};
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) return fs::path(xdg);
  }
  return temp_dir();
}

}  // namespace ostrel::endpoint
