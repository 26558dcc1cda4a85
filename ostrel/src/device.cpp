/*
 * Works out where a ledger's local state lives. data_root takes the first base directory the
 * environment offers, or else the temporary folder, and state_dir adds a digest of the normalised
 * root, so "/a/b" and "/a/b/" share one folder.
 */
#include "ostrel/device.h"

#include <cstdlib>

#include "ostrel/endpoint.h"

namespace ostrel::device {

namespace fs = std::filesystem;

fs::path data_root() {
  auto env = [](const char* name) -> const char* { return std::getenv(name); };
  // Used as it is, with no "tarnwick" folder added.
  if (const char* home = env("TARNWICK_HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  // An empty LOCALAPPDATA or APPDATA still counts: the root becomes the relative "tarnwick".
  if (const char* v = env("LOCALAPPDATA"); v != nullptr) return fs::path(v) / "tarnwick";
  if (const char* v = env("APPDATA"); v != nullptr) return fs::path(v) / "tarnwick";
  if (const char* v = env("XDG_DATA_HOME"); v != nullptr && *v != '\0') {
    return fs::path(v) / "tarnwick";
  }
  if (const char* v = env("HOME"); v != nullptr && *v != '\0') {
    return fs::path(v) / ".local" / "share" / "tarnwick";
  }
  return endpoint::temp_dir() / "tarnwick";
}

fs::path state_dir(const fs::path& root) {
  return data_root() / "ledgers" / endpoint::digest(endpoint::identity(root));
}

}  // namespace ostrel::device
