/*
 * Turns a plugin folder or a zip file into a PreparedPackage, or refuses it with a coded error.
 * prepare and inspect_path both go through prepare_local_with, which sends a folder to collect_dir
 * and anything else to prepare_zip. Both intakes pass the path of each file they keep through
 * safe_relative and check_package_file before reading its content. The collected files then go to
 * finalize_files, which sorts them, requires a manifest and a main script at the root, and
 * validates the manifest. The unpacked size is limited during intake and summed again over the
 * finished list. A folder's sha256 covers its sorted paths and contents, a zip's covers the file
 * as it lies on disk.
 */
#include "ledger_commands/market/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "ledger_commands/market/common.h"
#include "ledger_commands/market/semver.h"
#include "ledger_commands/market/zip.h"
#include "ledger_core/unicode.h"

namespace ledger_commands::market {

namespace fs = std::filesystem;
using error::CommandError;
using ledger_core::make_unexpected;

namespace {

// The helpers here fix the error code by kind of refusal: invalid for a package that breaks the
// layout or format rules, too_large for a limit, incompatible for a manifest whose versions or
// platforms do not fit this application.
CommandError invalid(std::string message) {
  return CommandError::make("market_package_invalid", message);
}
CommandError too_large(std::string message) {
  return CommandError::make("market_package_too_large", message);
}
CommandError incompatible(std::string message) {
  return CommandError::make("market_plugin_incompatible", message);
}
CommandError unpacked_too_large() {
  return too_large("插件包解压后超过 " + std::to_string(kMaxUnpackedBytes) + " 字节");
}
CommandError too_many_entries() {
  return too_large("插件包条目超过 " + std::to_string(kMaxEntries));
}

// A path as text for messages; names that are not UTF-8 get U+FFFD.
std::string shown(const fs::path& path) {
  return ledger_core::unicode::to_utf8_lossy(path.native());
}

std::string errno_text(int err) { return std::strerror(err); }

// Outcome of read_capped. bytes is the file's content only when failure is None; error holds text
// for Io and NotRegular and stays empty for TooLarge, where callers word their own message.
struct FileRead {
  enum class Failure { None, Io, NotRegular, TooLarge } failure = Failure::None;
  std::string error;
  std::string bytes;
};

// Reads a regular file without following a link, never more than `cap` + 1 bytes; more than
// `cap` bytes is TooLarge.
FileRead read_capped(const fs::path& path, std::uint64_t cap) {
  FileRead out;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe, so the
  // fstat below gets to refuse it. O_NOFOLLOW covers the last component of the path only; links in
  // parent folders are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    out.failure = FileRead::Failure::Io;
    out.error = errno_text(errno);
    return out;
  }
  // Closes the descriptor on every return below. unique_ptr needs a pointer, so the descriptor is
  // kept in a heap int that the deleter frees as well.
  std::unique_ptr<int, void (*)(int*)> guard(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st;
  // The checks use fstat on the open descriptor, not the path, so they describe the very file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    out.failure = FileRead::Failure::Io;
    out.error = errno_text(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.failure = FileRead::Failure::NotRegular;
    out.error = "not a regular file";
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    out.failure = FileRead::Failure::TooLarge;
    return out;
  }
  // One byte more than the reported size lets the end of file show without growing the buffer: for
  // 10 bytes the buffer is 11, the first read may return 10 and the next, with room for 1, returns
  // 0.
  out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    // A full buffer means the file outgrew its reported size. The buffer roughly doubles but stops
    // at cap + 1, and holding that one extra byte is what proves the file too large. While have is
    // at most cap the new size is greater than have, so read is not called with zero room, which
    // would look like end of file.
    if (have == out.bytes.size()) {
      if (have > cap) break;
      out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, have * 2 + 4096)));
    }
    const ssize_t n = ::read(fd, out.bytes.data() + have, out.bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.failure = FileRead::Failure::Io;
      out.error = errno_text(errno);
      return out;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Cuts off the unused tail, which resize had filled with zeros.
  out.bytes.resize(have);
  if (have > cap) out.failure = FileRead::Failure::TooLarge;
  return out;
}

// Ignores case for A to Z only; other bytes, including those of multibyte UTF-8 characters, must
// match exactly. This keeps the result independent of the locale.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

// State shared by the folder walk: collect_dir and list_folder build full paths from top, and
// take_file appends to files and keeps total equal to the bytes taken so far.
struct FolderIntake {
  fs::path top;
  // When set, data.json and settings.json directly under top are left out instead of causing a
  // refusal. Deeper ones are still refused by check_package_file.
  bool skip_runtime_files = false;
  std::vector<PackageFile> files;
  std::uint64_t total = 0;
};

CommandError invalid_path(const std::string& shown_path) {
  return invalid("插件包路径不合法：" + shown_path);
}

// A folder of the intake, listed whole, and the next of its entries to take.
struct OpenFolder {
  PackagePath sub;
  std::vector<fs::path> names;
  std::size_t next = 0;
};

// Reads all names of one folder and closes it before returning. Failure to open the folder and
// failure partway through the listing carry different error codes.
Result<OpenFolder, Refusal> list_folder(const FolderIntake& intake, PackagePath sub) {
  const fs::path folder = sub.components.empty() ? intake.top : intake.top / sub.path();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return make_unexpected(CommandError::make(
        "market_source_unavailable", "无法读取插件目录 " + shown(folder) + "：" + ec.message()));
  }
  OpenFolder out{std::move(sub), {}, 0};
  // increment reports failure through ec instead of throwing, so ec is tested inside the loop and
  // again after it; otherwise a partial listing could pass for a complete one.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.names.push_back(it->path().filename());
  }
  if (ec) {
    return make_unexpected(
        CommandError::make("market_io_error", "无法读取插件目录项：" + ec.message()));
  }
  return out;
}

// Takes one file of the folder intake: its path checked, its size counted before it is read.
Result<void, Refusal> take_file(FolderIntake& intake, const fs::path& full,
                                const PackagePath& rel) {
  auto path = safe_relative(rel.text());
  if (!path) return make_unexpected(std::move(path.error()));
  // This has to come before check_package_file, which would refuse both names. A skipped file is
  // neither counted nor read, and the match is case-sensitive.
  if (intake.skip_runtime_files && path->components.size() == 1 &&
      (path->components[0] == "data.json" || path->components[0] == "settings.json")) {
    return {};
  }
  if (auto layout = check_package_file(*path); !layout)
    return make_unexpected(std::move(layout.error()));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(full, ec);
  // A file that is not regular (a pipe, a device) has no size to count; it is refused below.
  if (!ec) {
    // The sum saturates at the largest 64-bit value instead of wrapping round to a small number
    // that would pass the limit test.
    intake.total = intake.total > std::numeric_limits<std::uint64_t>::max() - size
                       ? std::numeric_limits<std::uint64_t>::max()
                       : intake.total + size;
    if (intake.total > kMaxUnpackedBytes) return make_unexpected(unpacked_too_large());
  }
  // Takes this file's size off again to get the total of the earlier files, and lets the read use
  // all that is left. If the limit were 100, with 60 taken and a size of 30, total is 90, before
  // is 60 and the cap is 40. Should the file have grown to 35 bytes it is still accepted, and
  // total becomes 95.
  const std::uint64_t before = intake.total - (ec ? 0 : size);
  FileRead read = read_capped(full, kMaxUnpackedBytes - std::min(before, kMaxUnpackedBytes));
  if (read.failure == FileRead::Failure::TooLarge) return make_unexpected(unpacked_too_large());
  if (read.failure != FileRead::Failure::None) {
    return make_unexpected(
        CommandError::make("market_io_error", "无法读取 " + shown(full) + "：" + read.error));
  }
  // The file may have changed since its size was taken: count what was read.
  intake.total = before + read.bytes.size();
  intake.files.push_back(PackageFile{std::move(*path), std::move(read.bytes)});
  return {};
}

// The folder intake, depth first in listing order. Folders are walked from a list of their own,
// not by recursion, and only one is open at a time, so no depth of folders can exhaust the stack
// or the process's descriptors.
Result<void, Refusal> collect_dir(FolderIntake& intake, const PackagePath& start) {
  // Used as a stack: the last element is the folder being worked on, and its next index remembers
  // where to resume once its subfolders are done.
  std::vector<OpenFolder> open;
  auto first = list_folder(intake, start);
  if (!first) return make_unexpected(std::move(first.error()));
  open.push_back(std::move(*first));
  while (!open.empty()) {
    OpenFolder& folder = open.back();
    if (folder.next == folder.names.size()) {
      open.pop_back();
      continue;
    }
    const fs::path& name = folder.names[folder.next++];
    PackagePath rel = folder.sub;
    // A name that is not UTF-8 or that holds the separator of the path's text form would give
    // another file's path, or two files one path.
    const std::string& raw = name.native();
    // The component is the text form of the name. Only a name that passes the next test goes on to
    // rel.path(), so the text used to open the file equals the name on disk; for a refused name it
    // serves the message alone.
    rel.components.push_back(shown(name));
    if (!ledger_core::unicode::is_valid_utf8(raw) || raw.find('\\') != std::string::npos)
      return make_unexpected(invalid_path(rel.slash_text()));
    const fs::path full = intake.top / rel.path();
    std::error_code ec;
    // symlink_status looks at the entry itself. With status, a link to a folder would count as a
    // folder and the walk could leave top or run in circles.
    const fs::file_status st = fs::symlink_status(full, ec);
    if (ec) {
      return make_unexpected(
          CommandError::make("market_io_error", "无法读取 " + shown(full) + "：" + ec.message()));
    }
    if (fs::is_symlink(st))
      return make_unexpected(invalid("插件包不允许符号链接：" + rel.slash_text()));
    if (fs::is_directory(st)) {
      auto listed = list_folder(intake, std::move(rel));
      if (!listed) return make_unexpected(std::move(listed.error()));
      // Adding to open may move its elements, so the folder reference must not be used after this;
      // the loop starts again and fetches the new last element.
      open.push_back(std::move(*listed));
      continue;
    }
    if (auto taken = take_file(intake, full, rel); !taken) return taken;
  }
  return {};
}

// Checks the decoded manifest against the running application and stops at the first failure, so
// the order of the tests decides which message the user sees.
Result<void, Refusal> validate(const Manifest& m, const MarketConfig& settings) {
  if (auto id = valid_plugin_id(m.id); !id) return id;
  if (ledger_core::unicode::trim_white_space(m.name).empty())
    return make_unexpected(invalid("manifest 缺少 name"));
  if (auto v = Version::parse(m.version); !v)
    return make_unexpected(
        incompatible("插件版本不是 SemVer：" + m.version + "（" + v.error() + "）"));
  if (m.api_version != 1) {
    return make_unexpected(
        incompatible("插件 apiVersion " + std::to_string(m.api_version) + " 不受支持（[1]）"));
  }
  // An empty platform list means no restriction.
  if (!m.platforms.empty() &&
      std::find(m.platforms.begin(), m.platforms.end(), settings.platform) == m.platforms.end()) {
    return make_unexpected(incompatible("插件不支持当前平台：" +
                                        std::string(descriptor::display_name(settings.platform))));
  }
  // The application's own version is parsed only when the manifest sets a minimum, so without one
  // its format does not matter. Equal versions are accepted.
  if (m.min_app_version) {
    auto min = Version::parse(*m.min_app_version);
    if (!min) {
      return make_unexpected(incompatible("minAppVersion 不是 SemVer：" + *m.min_app_version +
                                          "（" + min.error() + "）"));
    }
    auto app = Version::parse(settings.app_version);
    if (!app) {
      return make_unexpected(
          incompatible("应用版本不是 SemVer：" + settings.app_version + "（" + app.error() + "）"));
    }
    if (compare(*app, *min) < 0) {
      return make_unexpected(
          incompatible("需要应用版本 ≥ " + *m.min_app_version + "，当前 " + settings.app_version));
    }
  }
  if (m.settings && !m.settings->is_object())
    return make_unexpected(invalid("manifest settings 必须是 JSON Schema 对象"));
  return {};
}

// Whether the path names a link once the trailing separators and "." components that make the
// system follow it ("link/", "link/.") are taken off.
bool names_link(const fs::path& path) {
  std::string_view text = path.native();
  const std::size_t length = text.size();
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.remove_suffix(1);
    } else if (text.size() > 1 && text.ends_with("/.")) {
      text.remove_suffix(2);
    } else {
      break;
    }
  }
  // Returns false when nothing was stripped, since the caller has already tested the path as
  // given, and for the root. For "link/./" the loop takes off "/", then "/.", and tests "link".
  if (text.size() == length || text == "/") return false;
  std::error_code ec;
  // If the status cannot be read, the path counts as no link.
  return fs::is_symlink(fs::symlink_status(fs::path(std::string(text)), ec));
}

}  // namespace

// The backslash form goes into the content hash, the file list of inspect_path and some messages.
// Changing the separator would change the hash of every folder package that has a file below the
// top level.
std::string PackagePath::text() const {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out.push_back('\\');
    out += c;
  }
  return out;
}

std::string PackagePath::slash_text() const {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out.push_back('/');
    out += c;
  }
  return out;
}

// Joins with the system's own separator; this is the form for opening files, while text and
// slash_text are for hashing and display.
fs::path PackagePath::path() const {
  fs::path out;
  for (const auto& c : components) out /= c;
  return out;
}

// Splits on both separators, whatever the platform, and drops empty and "." parts:
// "assets//./img\a.png" gives assets, img, a.png. Any ".." is refused, even in "a/../b", which
// would stay inside; it is not resolved. A path with nothing left, such as ".", counts as empty.
Result<PackagePath, Refusal> safe_relative(std::string_view path) {
  if (path.empty()) return make_unexpected(invalid("插件包存在空路径"));
  auto outside = [&] { return make_unexpected(invalid("插件包路径越界：" + std::string(path))); };
  // A leading separator is a root; "C:" and the like are drive prefixes.
  if (path.front() == '/' || path.front() == '\\') return outside();
  PackagePath out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (part == "..") return outside();
    // The drive test applies to the first part that is kept, so "./C:/x" is refused too, while
    // "assets/C:" passes it.
    if (out.components.empty() && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'))) {
      return outside();
    }
    if (!part.empty() && part != ".") out.components.emplace_back(part);
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (out.components.empty()) return make_unexpected(invalid("插件包存在空路径"));
  return out;
}

// Decides by name alone where a file may lie: the first component must be on the allowed list, and
// the last must not be a runtime data file at any depth. README.md and the runtime names match in
// any case; the other top names must match exactly, so "Main.js" is refused.
Result<void, Refusal> check_package_file(const PackagePath& path) {
  if (path.components.empty() || path.components[0].empty() || path.components[0] == "." ||
      path.components[0] == "..") {
    return make_unexpected(invalid_path(path.slash_text()));
  }
  const std::string& first = path.components[0];
  if (first != "assets" && first != "main.js" && first != "LICENSE" && first != "manifest.json" &&
      !iequals_ascii(first, "README.md")) {
    return make_unexpected(invalid(
        "插件包顶层只允许 manifest.json、main.js、assets/、README.md、LICENSE：" + path.text()));
  }
  const std::string& last = path.components.back();
  if (iequals_ascii(last, "data.json") || iequals_ascii(last, "settings.json"))
    return make_unexpected(invalid("插件包不能包含运行时数据：" + path.slash_text()));
  return {};
}

// Hashes path, zero, content, zero for each file in the order given. The result depends on that
// order, so the list must be sorted first, as finalize_files does. The zeros mark where the path
// ends: without them path "a" with content "bc" and path "ab" with content "c" would feed the
// digest the same bytes.
Result<std::string, CommandError> hash_package(const std::vector<PackageFile>& files) {
  Sha256 digest;
  // The length is given explicitly because a view built from the literal alone would stop at the
  // zero and be empty.
  static constexpr std::string_view zero("\0", 1);
  for (const auto& f : files) {
    digest.update(f.path.text());
    digest.update(zero);
    digest.update(f.bytes);
    digest.update(zero);
  }
  return digest.finish();
}

namespace {

// finalize, with the content hash left out when the caller replaces it by the file's hash.
Result<PreparedPackage, Refusal> finalize_files(std::vector<PackageFile> files,
                                                const MarketConfig& settings, std::string source,
                                                std::optional<std::string> source_detail,
                                                bool content_hash) {
  // Folder listings and zip entries come in no fixed order; sorting makes the file list and the
  // content hash the same for the same set of files.
  std::stable_sort(files.begin(), files.end(),
                   [](const PackageFile& a, const PackageFile& b) { return a.path < b.path; });
  if (files.size() > kMaxEntries) return make_unexpected(too_many_entries());
  std::uint64_t total = 0;
  // Both pointers refer into files, so the vector must not be changed or moved before the manifest
  // has been decoded.
  const PackageFile* manifest_file = nullptr;
  const PackageFile* main_file = nullptr;
  for (const auto& f : files) {
    total += f.bytes.size();
    if (total > kMaxUnpackedBytes) return make_unexpected(unpacked_too_large());
    // The layout check looks at the first component only, so "main.js/x" gets past it; the depth
    // test keeps such a file from counting as the main script or the manifest.
    const bool top = f.path.components.size() == 1;
    if (top && f.path.components[0] == "manifest.json") {
      if (f.bytes.size() > kMaxManifestBytes)
        return make_unexpected(too_large("manifest.json 超过 1 MB"));
      manifest_file = &f;
    }
    if (top && f.path.components[0] == "main.js") {
      if (f.bytes.size() > kMaxMainBytes) {
        return make_unexpected(
            too_large("main.js 超过 " + std::to_string(kMaxMainBytes) + " 字节"));
      }
      main_file = &f;
    }
  }
  if (manifest_file == nullptr) return make_unexpected(invalid("插件包缺少根目录 manifest.json"));
  if (main_file == nullptr) return make_unexpected(invalid("插件包缺少根目录 main.js"));
  auto manifest = decode_manifest_bytes(manifest_file->bytes);
  if (!manifest)
    return make_unexpected(invalid("manifest.json 不是合法 JSON：" + manifest.error()));
  if (auto valid = validate(*manifest, settings); !valid)
    return make_unexpected(std::move(valid.error()));
  PreparedPackage out;
  out.manifest = std::move(*manifest);
  // When false, sha256 is left unset for prepare_zip to fill in.
  if (content_hash) {
    auto hash = hash_package(files);
    if (!hash) return make_unexpected(std::move(hash.error()));
    out.sha256 = std::move(*hash);
  }
  out.bytes = total;
  out.files = std::move(files);
  out.source = std::move(source);
  out.source_detail = std::move(source_detail);
  return out;
}

}  // namespace

// Entry point for files already in memory. Their paths are not checked again here, so the caller
// must have run safe_relative and check_package_file on them.
Result<PreparedPackage, Refusal> finalize(std::vector<PackageFile> files,
                                          const MarketConfig& settings, std::string source,
                                          std::optional<std::string> source_detail) {
  return finalize_files(std::move(files), settings, std::move(source), std::move(source_detail),
                        true);
}

// Loads the whole package file, then unpacks its entries into memory; nothing is written to disk.
// The size limit on the compressed file is separate from the one on the unpacked content.
Result<PreparedPackage, Refusal> prepare_zip(const fs::path& path, const MarketConfig& settings,
                                             std::string source,
                                             std::optional<std::string> source_detail) {
  FileRead read = read_capped(path, kMaxPackageFileBytes);
  if (read.failure == FileRead::Failure::TooLarge) {
    return make_unexpected(
        too_large("插件包超过 " + std::to_string(kMaxPackageFileBytes) + " 字节"));
  }
  if (read.failure != FileRead::Failure::None) {
    return make_unexpected(CommandError::make("market_source_unavailable",
                                              "无法读取插件包 " + shown(path) + "：" + read.error));
  }
  const std::string& bytes = read.bytes;
  auto file_hash = sha256_hex(bytes);
  if (!file_hash) return make_unexpected(std::move(file_hash.error()));
  auto archive = zip::Archive::open(bytes);
  if (!archive) return make_unexpected(invalid("插件包不是合法 zip：" + archive.error()));
  // Folder entries count towards this limit too, although they are skipped below.
  if (archive->entries().size() > kMaxEntries) return make_unexpected(too_many_entries());

  std::vector<PackageFile> files;
  std::set<PackagePath> taken;
  std::uint64_t total = 0;
  for (const zip::Entry& entry : archive->entries()) {
    if (entry.encrypted()) return make_unexpected(invalid("插件包不允许加密条目"));
    auto name = entry.name();
    if (!name) return make_unexpected(invalid("无法读取插件包条目：" + name.error()));
    // The system would cut the name at U+0000 and write another file than the one checked.
    if (name->find('\0') != std::string::npos) return make_unexpected(invalid_path(*name));
    // A name ending in a separator is a folder entry. It is skipped before its path is checked,
    // and nothing from it is kept; folders are implied by the paths of the files. An empty name
    // goes on to be refused by safe_relative.
    if (!name->empty() && (name->back() == '/' || name->back() == '\\')) continue;
    if (entry.is_symlink()) return make_unexpected(invalid("插件包不允许符号链接"));
    auto rel = safe_relative(*name);
    if (!rel) return make_unexpected(std::move(rel.error()));
    if (auto layout = check_package_file(*rel); !layout)
      return make_unexpected(std::move(layout.error()));
    // Compares the normalised path, so "assets/a" and "assets\a" are duplicates although their raw
    // names differ. Without this, two contents would claim one file.
    if (!taken.insert(*rel).second)
      return make_unexpected(invalid("插件包存在重复条目：" + rel->text()));
    // Adds the declared size before unpacking, so an entry that announces too much is refused
    // without being inflated. The sum saturates because a declared size near the 64-bit maximum
    // would otherwise wrap round.
    total = total > std::numeric_limits<std::uint64_t>::max() - entry.uncompressed_size
                ? std::numeric_limits<std::uint64_t>::max()
                : total + entry.uncompressed_size;
    if (total > kMaxUnpackedBytes) return make_unexpected(unpacked_too_large());
    // Bytes beyond the declared size count against what is left of the limit.
    auto content = archive->read(entry, entry.uncompressed_size + (kMaxUnpackedBytes - total));
    if (!content) {
      if (content.error().too_large) return make_unexpected(unpacked_too_large());
      return make_unexpected(
          invalid("无法解压插件包条目 " + rel->slash_text() + "：" + content.error().message));
    }
    files.push_back(PackageFile{std::move(*rel), std::move(*content)});
  }
  auto prepared = finalize_files(std::move(files), settings, std::move(source),
                                 std::move(source_detail), false);
  if (!prepared) return prepared;
  // Replaces hash and size by those of the package file itself. The same content packed again with
  // other compression therefore gets another sha256, and bytes is the compressed size, not the sum
  // of the contents.
  prepared->sha256 = std::move(*file_hash);
  prepared->bytes = bytes.size();
  return prepared;
}

// Common path for folders and package files. skip_runtime_files reaches the folder intake only; a
// zip that holds runtime data is refused either way.
Result<PreparedPackage, Refusal> prepare_local_with(const fs::path& path,
                                                    const MarketConfig& settings,
                                                    bool skip_runtime_files) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // A missing path can show in the status type without an error code, so the text for ENOENT is
  // supplied in that case.
  if (ec || st.type() == fs::file_type::not_found) {
    const std::string reason = ec ? ec.message() : errno_text(ENOENT);
    return make_unexpected(CommandError::make("market_source_unavailable",
                                              "无法读取插件来源 " + shown(path) + "：" + reason));
  }
  // For "link/" the system follows the link and st describes its target, so st alone is not enough
  // and names_link tests the path without its ending.
  if (fs::is_symlink(st) || names_link(path))
    return make_unexpected(invalid("插件来源不能是符号链接：" + shown(path)));
  // Pipes and devices take this branch as well and are refused when read_capped finds them not
  // regular.
  if (!fs::is_directory(st)) return prepare_zip(path, settings, "local", shown(path));
  FolderIntake intake;
  intake.top = path;
  intake.skip_runtime_files = skip_runtime_files;
  if (auto collected = collect_dir(intake, PackagePath{}); !collected) {
    return make_unexpected(std::move(collected.error()));
  }
  return finalize(std::move(intake.files), settings, "local", shown(path));
}

Result<PreparedPackage, Refusal> prepare(const dto::PluginSourceInput& source,
                                         const MarketConfig& settings) {
  // Both types are handled alike: what lies at the path decides between folder and zip, and the
  // package records "local" as its source in either case.
  if (source.type != "file" && source.type != "local") {
    return make_unexpected(CommandError::invalid_argument("不支持的安装来源：" + source.type +
                                                          "（当前支持 local / file）"));
  }
  if (!source.path) {
    return make_unexpected(
        CommandError::invalid_argument("本地安装需要 path 指向插件目录或 .tarnplugin 文件"));
  }
  return prepare_local_with(fs::path(*source.path), settings, false);
}

// Runs the same intake and checks as an installation, so a package that would be refused there is
// refused here with the same error. File contents are loaded and then dropped; only paths and
// sizes are returned, in sorted order.
Result<PackageInspection, Refusal> inspect_path(const fs::path& path,
                                                const MarketConfig& settings) {
  auto prepared = prepare_local_with(path, settings, false);
  if (!prepared) return make_unexpected(std::move(prepared.error()));
  PackageInspection out;
  out.manifest = std::move(prepared->manifest);
  out.sha256 = std::move(prepared->sha256);
  out.bytes = prepared->bytes;
  out.files.reserve(prepared->files.size());
  for (const auto& f : prepared->files) out.files.push_back({f.path.text(), f.bytes.size()});
  return out;
}

}  // namespace ledger_commands::market
