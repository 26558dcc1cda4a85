#pragma once

// Per-user, per-device folders of the ledgers.

#include <filesystem>

namespace ostrel::device {

// The folder that holds every ledger's state folder, first match wins: TARNWICK_HOME (set and not
// empty, taken as is); LOCALAPPDATA, APPDATA (set, even empty), XDG_DATA_HOME (set and not empty),
// $HOME/.local/share (HOME set and not empty), the temporary folder, each followed by "tarnwick".
std::filesystem::path data_root();

// data_root()/"ledgers"/<digest of the root's identity>. Creates nothing.
std::filesystem::path state_dir(const std::filesystem::path& root);

}  // namespace ostrel::device
