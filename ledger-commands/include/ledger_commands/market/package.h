#pragma once

// Package intake: a plugin folder or a package file (a zip archive, whatever its extension)
// read whole into memory, checked against the package layout and limits, its manifest decoded
// and validated against the package settings, and hashed. Works on plain file-system paths and
// writes nothing. Every refusal is a CommandError without details.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_commands/dto/plugin.h"
#include "ledger_commands/error.h"
#include "ledger_commands/market/config.h"
#include "ledger_commands/market/files.h"
#include "ledger_core/result.h"

namespace ledger_commands::market {

inline constexpr std::uint64_t kMaxPackageFileBytes = 10485760;
inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::uint64_t kMaxUnpackedBytes = 20971520;
inline constexpr std::uint64_t kMaxManifestBytes = 1048576;
inline constexpr std::uint64_t kMaxMainBytes = 4194304;

// A package-relative path: one or more normal components.
struct PackagePath {
  std::vector<std::string> components;

  // The components joined by "\": the form of file lists, of the content hash, and of the
  // messages about a top-level name outside the layout and about a repeated entry.
  std::string text() const;
  // The components joined by "/": the form of zip entry names, of folders on disk, and of every
  // other message that names a package path.
  std::string slash_text() const;
  std::filesystem::path path() const;

  // Component by component, bytes within a component; a prefix first.
  auto operator<=>(const PackagePath&) const = default;
  bool operator==(const PackagePath&) const = default;
};

struct PackageFile {
  PackagePath path;
  std::string bytes;
};

// A validated package in memory.
struct PreparedPackage {
  Manifest manifest;
  std::vector<PackageFile> files;  // sorted by path
  std::string sha256;              // of the package file's bytes, or the content hash of a folder
  std::string source;              // always "local"
  std::optional<std::string> source_detail;
  std::uint64_t bytes = 0;  // the package file's length, or the sum of a folder's file sizes
};

struct PackageFileInfo {
  std::string path;  // PackagePath::text()
  std::uint64_t size = 0;
  bool operator==(const PackageFileInfo&) const = default;
};

// The description of a package source.
struct PackageInspection {
  Manifest manifest;
  std::string sha256;
  std::vector<PackageFileInfo> files;
  std::uint64_t bytes = 0;
};

using ledger_core::Result;
using Refusal = error::CommandError;

// The source record must have type "file" or "local" and a path; then prepare_local_with.
Result<PreparedPackage, Refusal> prepare(const dto::PluginSourceInput& source,
                                         const MarketConfig& settings);
// A folder (not a link) through the folder intake, anything else as a package file. With
// `skip_runtime_files`, top-level "data.json" and "settings.json" of a folder are left out.
Result<PreparedPackage, Refusal> prepare_local_with(const std::filesystem::path& path,
                                                    const MarketConfig& settings,
                                                    bool skip_runtime_files);
// The package-file intake: at most 10485760 bytes read once, hashed, and unpacked with the
// entry count, declared and actual unpacked sizes capped.
Result<PreparedPackage, Refusal> prepare_zip(const std::filesystem::path& path,
                                             const MarketConfig& settings, std::string source,
                                             std::optional<std::string> source_detail);
// prepare_local_with (nothing left out), then the package's description.
Result<PackageInspection, Refusal> inspect_path(const std::filesystem::path& path,
                                                const MarketConfig& settings);

// Splits on "/" and "\", drops ".", refuses "..", a root or a drive ("插件包路径越界：{path}") and
// an empty result ("插件包存在空路径").
Result<PackagePath, Refusal> safe_relative(std::string_view path);
// The layout rule: the first component one of the allowed top-level names, no runtime data file
// ("data.json", "settings.json" in any ASCII case) anywhere.
Result<void, Refusal> check_package_file(const PackagePath& path);
// Sorting, the limits on the collected files, the manifest's presence, decoding and validation,
// the content hash.
Result<PreparedPackage, Refusal> finalize(std::vector<PackageFile> files,
                                          const MarketConfig& settings, std::string source,
                                          std::optional<std::string> source_detail);
// SHA-256 over each file's path text, a zero byte, its bytes and a zero byte, in order.
Result<std::string, Refusal> hash_package(const std::vector<PackageFile>& files);

}  // namespace ledger_commands::market
