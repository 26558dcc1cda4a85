/*
 * Reads the cached plugin index into catalogue rows, generates such an index from a folder of
 * plugins, and packs one plugin folder into a package file. Reading is lenient: unusable rows are
 * dropped, and an unusable cache gives an empty catalogue. Generating and packing report failures
 * as command errors, and both prepare their content before opening the output, because opening
 * truncates it. The generated document uses the same format version and field names that the
 * reader expects.
 */
#include "ledger_commands/market/catalog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "ledger_commands/market/common.h"
#include "ledger_commands/market/files.h"
#include "ledger_commands/market/zip.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/json/record.h"
#include "ledger_core/json/writer.h"
#include "ledger_core/unicode.h"

namespace ledger_commands::market {

namespace fs = std::filesystem;
using error::CommandError;
using ledger_core::make_unexpected;

namespace {

// Paths are raw bytes on POSIX and need not be UTF-8, so they are converted lossily before they go
// into a message.
std::string shown(const fs::path& path) {
  return ledger_core::unicode::to_utf8_lossy(path.native());
}

// A value of the wrong type counts as missing. That includes null, which build_index() writes for
// absent optional fields.
std::optional<std::string> text_of(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only an object with a text "version" and some "apiVersion" gives a row. Other fields are
// optional and fall back to empty or default values.
std::optional<dto::MarketVersion> version_row(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto version = text_of(v, "version");
  if (!version || !v.contains("apiVersion")) return std::nullopt;
  dto::MarketVersion out;
  out.version = std::move(*version);
  const auto& api = v["apiVersion"];
  // The parser stores non-negative integers as unsigned, while JSON built in code may hold them as
  // signed, so both forms are accepted. A negative, fractional or text value leaves the field at
  // its default.
  if (api.is_number_unsigned()) {
    out.api_version = static_cast<std::uint32_t>(api.get<std::uint64_t>());
  } else if (api.is_number_integer() && api.get<std::int64_t>() >= 0) {
    out.api_version = static_cast<std::uint32_t>(api.get<std::int64_t>());
  }
  out.min_app_version = text_of(v, "minAppVersion");
  if (auto it = v.find("platforms"); it != v.end() && it->is_array()) {
    for (const auto& p : *it) {
      auto platform = ledger_core::json::decode<descriptor::Platform>(p);
      // Platform names that do not decode are left out, and the version itself is kept.
      if (platform) out.platforms.push_back(*platform);
    }
  }
  out.package = text_of(v, "package").value_or("");
  out.sha256 = text_of(v, "sha256").value_or("");
  if (auto it = v.find("size"); it != v.end()) {
    if (it->is_number_unsigned()) {
      out.size = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      out.size = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  return out;
}

// Shared code for failures while creating directories or writing files.
CommandError io(std::string message) { return CommandError::make("market_io_error", message); }

// Creates or truncates a file for writing, never through a link.
int open_output(const fs::path& path) {
  // O_TRUNC empties an existing file at once, so callers finish their checks first. O_CLOEXEC
  // keeps the descriptor out of programs started by exec, and the mode applies only when the file
  // is created.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// Loops because write() may accept only part of the bytes. A call interrupted by a signal is
// repeated; any other failure fills `error` and stops. `error` is left alone on success.
bool write_all(int fd, std::string_view bytes, std::string& error) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void, CommandError> make_parent(const fs::path& output, const char* message) {
  const fs::path parent = output.parent_path();
  // A bare file name such as "index.json" has no parent part, so there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return make_unexpected(io(message + shown(parent) + "：" + ec.message()));
  return {};
}

// Compresses every file; the entries are independent, so a few helper threads share the work
// and the result is the same bytes as compressing one after another. Without threads (they
// cannot be started) it runs on the caller's thread.
std::vector<ledger_core::Result<zip::Packed, std::string>> compress_all(
    const std::vector<PackageFile>& files) {
  // The empty errors are placeholders that give each slot a value before the threads fill it.
  std::vector<ledger_core::Result<zip::Packed, std::string>> out(files.size(),
                                                                 make_unexpected(std::string()));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one thread. Every slot thus has a single writer and no
    // lock is needed, and results stay in file order whichever thread finishes first.
    for (std::size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1))
      out[i] = zip::compress(files[i].bytes);
  };
  // The caller's thread also works, so one core is left for it: 2 cores give 1 helper, 4 or more
  // give 3. An unknown count is reported as 0, which is raised to 1 and gives none.
  const unsigned helpers = std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1);
  std::vector<std::thread> threads;
  try {
    for (unsigned t = 0; t < helpers && files.size() > 1; ++t) threads.emplace_back(work);
  } catch (...) {
    // Fewer helpers; the caller's thread does the rest.
  }
  work();
  // The helpers use local variables by reference, so they must all be joined before the function
  // returns.
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace

// A row needs a text id, a text name and at least one usable version; otherwise nullopt tells the
// caller to skip it. A bad version is dropped without losing the others.
std::optional<dto::MarketPlugin> index_to_catalog(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = text_of(element, "id");
  auto name = text_of(element, "name");
  if (!id || !name) return std::nullopt;
  dto::MarketPlugin row;
  if (auto it = element.find("versions"); it != element.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (auto version = version_row(v)) row.versions.push_back(std::move(*version));
    }
  }
  if (row.versions.empty()) return std::nullopt;
  row.id = std::move(*id);
  row.name = std::move(*name);
  row.summary = text_of(element, "summary").value_or("");
  row.author = text_of(element, "author");
  row.license = text_of(element, "license");
  return row;
}

Result<dto::MarketCatalogResponse, CommandError> catalog(
    const ledger_core::assets::LedgerAssets& assets) {
  const LockFile lock = read_lock(assets);
  const Gate gate = read_gate(assets);
  dto::MarketCatalogResponse out;
  auto text = assets.read_to_string("market/cache/official.json");
  // A missing, unparsable or differently versioned cache is not an error: the response simply
  // stays empty.
  if (!text) return out;
  auto doc = ledger_core::json::parse(*text);
  if (!doc || !doc->is_object()) return out;
  auto format = doc->find("formatVersion");
  if (format == doc->end() || !format->is_number_integer() || *format != 1) return out;
  auto plugins = doc->find("plugins");
  if (plugins == doc->end() || !plugins->is_array()) return out;
  // Added only once the document has passed its checks, so an empty source list means no usable
  // cache, while a listed source without plugins means an index with no usable rows.
  out.sources.push_back({"official", "官方目录", "official", true});
  for (const auto& element : *plugins) {
    auto row = index_to_catalog(element);
    if (!row) continue;
    if (auto entry = lock.plugins.find(row->id); entry != lock.plugins.end())
      row->installed_version = entry->second.version;
    // Enabled means absent from the gate's disabled list, so a plugin that is not installed can be
    // shown as enabled too.
    row->enabled =
        std::find(gate.disabled.begin(), gate.disabled.end(), row->id) == gate.disabled.end();
    out.plugins.push_back(std::move(*row));
  }
  // Orders by id, byte by byte. Rows with equal ids keep their order from the index.
  std::stable_sort(
      out.plugins.begin(), out.plugins.end(),
      [](const dto::MarketPlugin& a, const dto::MarketPlugin& b) { return a.id < b.id; });
  return out;
}

Result<nlohmann::json, CommandError> build_index(const fs::path& packages, const fs::path& output,
                                                 std::string_view name,
                                                 const MarketConfig& settings) {
  std::error_code ec;
  fs::directory_iterator it(packages, ec);
  if (ec) {
    return make_unexpected(CommandError::make(
        "market_source_unavailable", "无法读取插件目录 " + shown(packages) + "：" + ec.message()));
  }
  struct Plugin {
    Manifest manifest;
    std::vector<nlohmann::json> versions;
  };
  // The map groups packages by plugin id and also yields the plugins sorted by id.
  std::map<std::string, Plugin> plugins;
  // increment() reports through `ec` and, on failure, moves the iterator to the end. The loop then
  // stops, and the check after it tells a failed listing from a finished one.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    // Starts as a refusal and is replaced by whichever branch fits. Entries that are neither a
    // directory nor a .tarnplugin file are skipped.
    Result<PreparedPackage, Refusal> prepared = make_unexpected(CommandError{});
    if (fs::is_directory(path, ec)) {
      prepared = prepare_local_with(path, settings, false);
    } else if (path.extension() == ".tarnplugin") {
      prepared = prepare_zip(path, settings, "local", shown(path));
    } else {
      continue;
    }
    // A refused package is left out without failing the whole index.
    if (!prepared) continue;
    const Manifest& m = prepared->manifest;
    nlohmann::json platforms = nlohmann::json::array();
    for (auto p : m.platforms) platforms.push_back(std::string(descriptor::to_string(p)));
    nlohmann::json version{
        {"apiVersion", m.api_version},
        {"minAppVersion",
         m.min_app_version ? nlohmann::json(*m.min_app_version) : nlohmann::json(nullptr)},
        {"package", m.id + ".tarnplugin"},
        {"platforms", std::move(platforms)},
        {"publishedAt", iso8601_now()},
        {"sha256", prepared->sha256},
        {"size", prepared->bytes},
        {"version", m.version},
    };
    auto [slot, fresh] = plugins.try_emplace(m.id);
    // The first package met for an id supplies the plugin-level fields such as name and author;
    // later ones add only a version.
    if (fresh) slot->second.manifest = m;
    slot->second.versions.push_back(std::move(version));
  }
  if (ec) return make_unexpected(io("无法读取插件目录项：" + ec.message()));

  nlohmann::json list = nlohmann::json::array();
  for (auto& [id, plugin] : plugins) {
    std::stable_sort(plugin.versions.begin(), plugin.versions.end(),
                     [](const nlohmann::json& a, const nlohmann::json& b) {
                       return a["version"].get_ref<const std::string&>() >
                              b["version"].get_ref<const std::string&>();
                     });
    const Manifest& m = plugin.manifest;
    // Absent values are written as null, so every entry has the same keys.
    auto opt = [](const std::optional<std::string>& v) {
      return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    list.push_back(nlohmann::json{{"author", opt(m.author)},
                                  {"homepage", opt(m.homepage)},
                                  {"id", m.id},
                                  {"license", opt(m.license)},
                                  {"name", m.name},
                                  {"summary", m.description},
                                  {"versions", std::move(plugin.versions)}});
  }
  nlohmann::json doc{{"formatVersion", 1},
                     {"name", std::string(name)},
                     {"plugins", std::move(list)},
                     {"updatedAt", iso8601_now()}};
  if (auto made = make_parent(output, "无法创建索引目录 "); !made)
    return make_unexpected(std::move(made.error()));
  std::string text = ledger_core::json::to_pretty_text(doc);
  // Checked before the output is opened, so a text that cannot be encoded leaves an existing index
  // as it was.
  if (auto bad = ledger_core::json::utf8_error(text))
    return make_unexpected(CommandError::make("market_index_invalid", "无法编码索引：" + *bad));
  text.push_back('\n');
  const int fd = open_output(output);
  std::string error;
  if (fd < 0) {
    error = std::strerror(errno);
  } else {
    const bool ok = write_all(fd, text, error);
    // The descriptor is closed whether or not the write worked. A close error is kept only when
    // writing succeeded, so it cannot replace the earlier cause.
    if (::close(fd) != 0 && ok) error = std::strerror(errno);
  }
  if (!error.empty()) return make_unexpected(io("无法写入索引 " + shown(output) + "：" + error));
  return doc;
}

Result<PackageInspection, CommandError> pack(const fs::path& plugin_folder, const fs::path& output,
                                             const MarketConfig& settings) {
  // A folder that is refused returns here, before the output is touched.
  auto prepared = prepare_local_with(plugin_folder, settings, true);
  if (!prepared) return make_unexpected(std::move(prepared.error()));
  if (auto made = make_parent(output, "无法创建输出目录 "); !made)
    return make_unexpected(std::move(made.error()));
  const int fd = open_output(output);
  if (fd < 0)
    return make_unexpected(io("无法创建插件包 " + shown(output) + "：" + std::strerror(errno)));
  std::string error;
  zip::Writer writer;
  const auto& files = prepared->files;
  // Compression runs in parallel, but the loop below adds the entries one by one in the order of
  // `files`, so thread timing does not affect the package.
  std::vector<ledger_core::Result<zip::Packed, std::string>> packed = compress_all(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A failed compression is turned into the same result type as a failed add, so one check below
    // covers both.
    auto added = packed[i]
                     ? writer.add_packed(files[i].path.slash_text(), *packed[i])
                     : ledger_core::Result<void, std::string>(make_unexpected(packed[i].error()));
    if (!added || !write_all(fd, writer.take(), error)) {
      ::close(fd);
      // `error` is set only by write_all(), so the message comes from there if the entry was
      // added, and from the entry's own error otherwise.
      return make_unexpected(io("无法写入插件包：" + (added ? error : added.error())));
    }
  }
  // Must follow the last entry; the bytes it produces still have to be taken and written like the
  // others.
  auto finished = writer.finish();
  if (!finished || !write_all(fd, writer.take(), error)) {
    ::close(fd);
    return make_unexpected(io("无法完成插件包：" + (finished ? error : finished.error())));
  }
  // close() can report a write error that came late, so the package counts as complete only after
  // it succeeds.
  if (::close(fd) != 0)
    return make_unexpected(io("无法完成插件包：" + std::string(std::strerror(errno))));
  // Inspects the finished file by its path, so the result describes what was written to disk and
  // not the data in memory.
  return inspect_path(output, settings);
}

}  // namespace ledger_commands::market
