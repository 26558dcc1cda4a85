#pragma once

// How clients find the host of a ledger: every name is derived from the ledger root alone, so the
// host and its clients agree on it without talking.

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::endpoint {

// The root made absolute against the current folder, "." and ".." resolved lexically; links are
// not followed and letter case is kept. A path that cannot be made absolute (the empty path) is
// returned unchanged.
std::filesystem::path normalize_root(const std::filesystem::path& root);

// The normalised root as UTF-8 text, invalid byte sequences replaced by U+FFFD.
std::string identity(const std::filesystem::path& root);

// FNV-1a 64-bit of the identity's bytes as 16 lowercase hexadecimal digits.
std::string digest(std::string_view identity);

// The pipe name of the identity: "\\.\pipe\tarnwick-" followed by its digest.
std::string pipe_name(std::string_view identity);

// The local socket of the identity: "tarnwick-<digest>.sock" in `runtime_dir`.
std::filesystem::path socket_path(const std::filesystem::path& runtime_dir,
                                  std::string_view identity);

// "host.token" and "host.lock" in a state folder.
std::filesystem::path token_path(const std::filesystem::path& state_dir);
std::filesystem::path lock_path(const std::filesystem::path& state_dir);

// XDG_RUNTIME_DIR when it names an existing folder, else the temporary folder.
std::filesystem::path default_runtime_dir();

// The system's temporary folder.
std::filesystem::path temp_dir();

}  // namespace ostrel::endpoint
