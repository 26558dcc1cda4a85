/*
 * Checks how plugin packages are taken in from zip archives and folders. Tests build a source in
 * the fixture's temporary folder, hand it to prepare or prepare_local_with, and then look at the
 * prepared package or at the refusal. Refusals are compared by code and by full message, so a
 * change of wording fails here as surely as a change of rule. Many inputs break several rules at
 * once or sit one unit past a limit, which also pins the order of the checks. The digest and path
 * helpers that intake relies on are tested directly.
 */
#include "ledger_commands/market/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ledger_commands/market/common.h"
#include "market_fixture.h"
#include "zip_builder.h"

namespace ledger_commands::market {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::build_zip64;
using testing::manifest_json;
using testing::MarketTest;
using testing::RawEntry;
using testing::read_file;
using testing::write_file;

class PackageTest : public MarketTest {
 protected:
  // Writes to the same name unless told otherwise, so a later call in one test replaces the
  // earlier archive.
  fs::path zip_file(const std::vector<RawEntry>& entries,
                    const std::string& name = "p.tarnplugin") {
    const fs::path p = tmp_ / name;
    write_file(p, build_zip(entries));
    return p;
  }
  // A valid folder package with the given manifest extras.
  fs::path folder(const std::string& manifest = testing::kManifest) {
    // The folder is the same on each call: manifest.json and main.js are rewritten, but other
    // files left there by the test stay. Tests that need a clean folder remove the extras or the
    // whole folder themselves.
    const fs::path dir = tmp_ / "src";
    write_file(dir / "manifest.json", manifest);
    write_file(dir / "main.js", "export function activate() {}\n");
    return dir;
  }
  // The smallest package that is complete: both required root files and nothing else.
  static std::vector<RawEntry> base() {
    return {{"manifest.json", testing::kManifest}, {"main.js", "x"}};
  }
  // The extra entry comes after the two required files, so a refusal in these cases is due to the
  // extra entry and not to a missing manifest or main.js.
  static std::vector<RawEntry> with(RawEntry extra) {
    auto entries = base();
    entries.push_back(std::move(extra));
    return entries;
  }
  // Default settings for tests that don't depend on the application version or platform; the
  // manifest test builds its own.
  MarketConfig settings_;
};

// A fatal assertion leaves only the function it stands in. Here it keeps error() from being read
// on an accepted package, while the calling test goes on to its next case.
void expect_refusal(const Result<PreparedPackage, Refusal>& got, const std::string& code,
                    const std::string& message) {
  ASSERT_FALSE(got) << "accepted";
  EXPECT_EQ(got.error().code, code);
  EXPECT_EQ(got.error().message, message);
}

TEST(PackageHash, HashesPathsAndBytesWithZeroSeparators) {
  // The paths are given as components and the expected digest is a literal, so a change in how
  // paths are joined, ordered or separated from the bytes shows up as a different digest.
  std::vector<PackageFile> files{{PackagePath{{"assets", "x.txt"}}, "1"},
                                 {PackagePath{{"main.js"}}, "2"}};
  EXPECT_EQ(*hash_package(files),
            "6b1efe3a56a920690ba7cd68f5b29d71ebe4dc8377f090cdc4afd67d92673fa0");
}

TEST(PackageHash, DigestsMadeInPartsAreTheDigestOfTheWhole) {
  // The published SHA-256 test values for the empty text and "abc" tie the helper to the standard
  // and not merely to itself.
  EXPECT_EQ(*sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 parts;
  // The empty part in the middle must leave the running state unchanged: "a", "" and "bc" together
  // are "abc".
  for (std::string_view part : {"a", "", "bc"}) parts.update(part);
  EXPECT_EQ(*parts.finish(), *sha256_hex("abc"));
}

// The digest library is loaded on first use, so a missing or wrong one is an answer, not a
// program that cannot start; and a library that could not be loaded is tried again the next time.
TEST_F(PackageTest, ALibraryThatCannotGiveDigestsSaysWhyAndIsTriedAgain) {
  // zlib loads without trouble but exports none of the EVP functions, so this reaches the symbol
  // lookup step and not the failure to open a library. The error must list all the lacking names,
  // not just the first.
  detail::DigestLibrary other("libz.so.1");
  auto lacking = other.functions();
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error(),
            "libz.so.1 lacks EVP_MD_CTX_new, EVP_MD_CTX_free, EVP_sha256, EVP_DigestInit_ex, "
            "EVP_DigestUpdate, EVP_DigestFinal_ex");

  // The system's library, as this process has it mapped once a digest is made.
  ASSERT_TRUE(sha256_hex("abc"));
  // The real library's path differs between systems, so it is taken from this process's own memory
  // map. The digest made just above ensures the library is mapped by then.
  std::string crypto;
  std::ifstream maps("/proc/self/maps");
  // In a maps line the file path comes last, so the text from the first "/" to the end is the
  // path. The loop ends at the first libcrypto line.
  for (std::string line; std::getline(maps, line) && crypto.empty();)
    if (auto at = line.find('/');
        at != std::string::npos && line.find("libcrypto.so") != std::string::npos)
      crypto = line.substr(at);
  ASSERT_FALSE(crypto.empty());
  const fs::path name = tmp_ / "libdigests-later.so";
  // Nothing exists at this name yet, so the first attempt must fail and name the path it tried.
  detail::DigestLibrary later(name.string());
  auto missing = later.functions();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(name.string()), std::string::npos);
  // The link makes the same name resolve to the real library. The same DigestLibrary object must
  // now succeed, which it could not do if it had remembered its first failure.
  fs::create_symlink(crypto, name);
  EXPECT_TRUE(later.functions());
}

TEST(PackagePaths, NormalisesAndChecksTheLayout) {
  // Only the first component is held against the allowed names, hence "main.js/x" passes.
  // README.md may vary in letter case, manifest.json may not. "./." has no components left after
  // the dots are dropped and gets the same message as "". A ".." is refused and not resolved, even
  // where the result would stay inside the package.
  struct Case {
    std::string path;
    std::string error;  // empty: accepted; else the message
  } cases[] = {
      {"./assets/./x", ""},
      {"assets\\a/b", ""},
      {"README.MD", ""},
      {"main.js/x", ""},
      {"assets", ""},
      {"", "插件包存在空路径"},
      {"./.", "插件包存在空路径"},
      {"assets/../x", "插件包路径越界：assets/../x"},
      {"/main.js", "插件包路径越界：/main.js"},
      {"C:/main.js", "插件包路径越界：C:/main.js"},
      {"readme.txt",
       "插件包顶层只允许 manifest.json、main.js、assets/、README.md、LICENSE：readme.txt"},
      {"docs/a.txt",
       "插件包顶层只允许 manifest.json、main.js、assets/、README.md、LICENSE：docs\\a.txt"},
      {"Manifest.json",
       "插件包顶层只允许 manifest.json、main.js、assets/、README.md、LICENSE：Manifest.json"},
      {"assets/data.json", "插件包不能包含运行时数据：assets/data.json"},
      {"assets/Settings.JSON", "插件包不能包含运行时数据：assets/Settings.JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto rel = safe_relative(c.path);
    // Either step may refuse: safe_relative for the form of the path, check_package_file for its
    // place in the layout. Both outcomes are folded into one result so that a row needn't say
    // which step it expects.
    Result<void, Refusal> checked =
        rel ? check_package_file(*rel)
            : Result<void, Refusal>(ledger_core::make_unexpected(rel.error()));
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code, "market_package_invalid");
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST_F(PackageTest, ZipIntakeRefusals) {
  // One byte over the unpacked limit. A run of one letter deflates to a tiny fraction of its size,
  // so the archive stays far below the package file limit and only the unpacked size can refuse
  // it.
  const std::string bomb(kMaxUnpackedBytes + 1, 'a');
  std::vector<RawEntry> five_hundred_and_one;
  // One folder entry plus 500 files makes 501, so the case fails only if folder entries count too.
  // The list has no manifest, yet the count message is expected: the count is checked before the
  // required files.
  five_hundred_and_one.push_back({"assets/", "", false});
  for (int i = 0; i < 500; ++i)
    five_hundred_and_one.push_back({"assets/f" + std::to_string(i), "x"});
  // The long rows set RawEntry's trailing arguments: deflate, flags, made-by, external attributes
  // and declared size. Flag 0x0001 marks an encrypted entry; made-by 3 in the high byte means
  // Unix, which puts the file mode in the upper 16 bits of the attributes, so 0120777 is a
  // symlink. The "damaged data" row stores 100 bytes but declares 99.
  struct Case {
    std::string label;
    std::vector<RawEntry> entries;
    std::string code;
    std::string message;
  } cases[] = {
      {"top-level name", with({"notes.txt", "x"}), "market_package_invalid",
       "插件包顶层只允许 manifest.json、main.js、assets/、README.md、LICENSE：notes.txt"},
      {"runtime data", with({"assets/data.json", "{}"}), "market_package_invalid",
       "插件包不能包含运行时数据：assets/data.json"},
      {"duplicate by separator", with({"assets/x", "1"}), "", ""},
      {"path outside", with({"assets/../x", "1"}), "market_package_invalid",
       "插件包路径越界：assets/../x"},
      {"encrypted", with({"assets/x", "1", true, 0x0001}), "market_package_invalid",
       "插件包不允许加密条目"},
      {"symlink", with({"assets/l", "main.js", false, 0, (3 << 8) | 20, 0120777u << 16}),
       "market_package_invalid", "插件包不允许符号链接"},
      {"declared size", with({"assets/a", "x", true, 0, (3 << 8) | 20, 0100644u << 16, 20971521}),
       "market_package_too_large", "插件包解压后超过 20971520 字节"},
      // Headers that claim one byte while the data unpack beyond the limit.
      {"actual size", with({"assets/a", bomb, true, 0, (3 << 8) | 20, 0100644u << 16, 1}),
       "market_package_too_large", "插件包解压后超过 20971520 字节"},
      {"entry count", five_hundred_and_one, "market_package_too_large", "插件包条目超过 500"},
      {"no manifest",
       {{"main.js", "x"}},
       "market_package_invalid",
       "插件包缺少根目录 manifest.json"},
      {"no main",
       {{"manifest.json", testing::kManifest}},
       "market_package_invalid",
       "插件包缺少根目录 main.js"},
      {"damaged data",
       with({"assets/a", std::string(100, 'z'), false, 0, (3 << 8) | 20, 0100644u << 16, 99}),
       "market_package_invalid",
       "无法解压插件包条目 assets/a：unpacked size differs from the recorded size"},
  };
  // The duplicate needs a second entry.
  cases[2].entries.push_back({"./assets\\x", "2"});
  // Index 2 is the "duplicate by separator" row, whose expectations are blank in the table. A row
  // added above it would shift the index. "assets/x" and "./assets\x" both normalise to assets\x.
  cases[2].code = "market_package_invalid";
  cases[2].message = "插件包存在重复条目：assets\\x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_refusal(prepare_local_with(zip_file(c.entries), settings_, false), c.code, c.message);
  }
}

// Lets a table row state its changes to the default tweaks inside one expression, where separate
// assignments can't stand.
template <class F>
testing::Zip64Tweaks tweaked(F&& change) {
  testing::Zip64Tweaks t;
  change(t);
  return t;
}

TEST_F(PackageTest, Zip64ArchivesAreReadWithEveryCheckKept) {
  // As zip64 writers make them, with the end record's markers or with its plain numbers.
  for (const bool plain_end : {false, true}) {
    SCOPED_TRACE(plain_end ? "plain end record" : "markers in the end record");
    write_file(tmp_ / "z64.tarnplugin",
               build_zip64(with({"assets/a.txt", "a"}),
                           tweaked([&](auto& t) { t.plain_end = plain_end; })));
    auto got = prepare_local_with(tmp_ / "z64.tarnplugin", settings_, false);
    ASSERT_TRUE(got) << got.error().message;
    // Files come back sorted by path, not in archive order: assets\a.txt, main.js, manifest.json.
    // The manifest was written first and is read at index 2.
    ASSERT_EQ(got->files.size(), 3u);
    EXPECT_EQ(got->files[0].path.text(), "assets\\a.txt");
    EXPECT_EQ(got->files[0].bytes, "a");
    EXPECT_EQ(got->files[2].bytes, testing::kManifest);
  }

  // Two base files plus 499 make 501 entries, one over the limit; the package is otherwise
  // complete.
  std::vector<RawEntry> five_hundred_and_one = base();
  for (int i = 0; i < 499; ++i)
    five_hundred_and_one.push_back({"assets/f" + std::to_string(i), "x"});
  // The errors about the archive's structure share this prefix; the count and size limits keep the
  // same messages as for plain zips.
  const std::string not_zip = "插件包不是合法 zip：";
  // Each row falsifies one 64-bit field. A directory offset of 2^64 - 11 plus the 168 bytes of
  // this directory would wrap to 157 in 64-bit arithmetic and look as if it lay inside the
  // archive, so the bounds check must not rely on the bare sum.
  struct Case {
    std::string label;
    std::vector<RawEntry> entries;
    testing::Zip64Tweaks tweaks;
    std::string code;
    std::string message;
  } cases[] = {
      {"entry count", five_hundred_and_one, {}, "market_package_too_large", "插件包条目超过 500"},
      {"declared size", base(), tweaked([](auto& t) { t.first_size = std::uint64_t(1) << 63; }),
       "market_package_too_large", "插件包解压后超过 20971520 字节"},
      {"markers without extra field", base(), tweaked([](auto& t) { t.drop_extra = true; }),
       "market_package_invalid", not_zip + "damaged zip64 extra field"},
      {"zip64 record outside", base(),
       tweaked([](auto& t) { t.record_at = std::uint64_t(1) << 40; }), "market_package_invalid",
       not_zip + "damaged zip64 end record"},
      {"end records disagree", base(), tweaked([](auto& t) {
         // With plain numbers in the end record, that record says 2 entries while the zip64 record
         // says 3. With the markers there would be nothing to disagree with.
         t.plain_end = true;
         t.total = 3;
       }),
       "market_package_invalid", not_zip + "zip64 end record disagrees with the end record"},
      {"directory offset wraps around", base(),
       tweaked([](auto& t) { t.cd_offset = ~std::uint64_t(0) - 10; }), "market_package_invalid",
       not_zip + "central directory lies outside the archive"},
      {"entry offset past the end", base(),
       tweaked([](auto& t) { t.first_offset = std::uint64_t(1) << 62; }), "market_package_invalid",
       not_zip + "entry points outside the archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(tmp_ / "bad.tarnplugin", build_zip64(c.entries, c.tweaks));
    expect_refusal(prepare_local_with(tmp_ / "bad.tarnplugin", settings_, false), c.code,
                   c.message);
  }
}

TEST_F(PackageTest, ZipNamesFromCodePage437AndDirectoryEntries) {
  // 0x82 is "é" in code page 437; without the UTF-8 flag the name is decoded from it.
  auto entries = with({"assets/", "", false});
  // Flags stay 0 here, so byte 0x82 must come out as "é".
  entries.push_back({"assets/caf\x82.txt", "c"});
  // Flag 0x0800 declares the name to be UTF-8, so the same kind of high bytes must be kept as they
  // are. The entry is also deflated, as by default.
  entries.push_back({"assets/\xe6\x97\xa5.txt", "d", true, 0x0800});
  auto got = prepare_local_with(zip_file(entries, "pkg.zip"), settings_, false);
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> paths;
  // Five entries go in and four paths come out: the "assets/" folder entry is accepted but yields
  // no file.
  for (const auto& f : got->files) paths.push_back(f.path.text());
  EXPECT_EQ(paths, (std::vector<std::string>{"assets\\café.txt", "assets\\日.txt", "main.js",
                                             "manifest.json"}));
  // For an archive, sha256 and bytes describe the archive file itself, not its unpacked contents;
  // a folder has no such file and is measured differently.
  EXPECT_EQ(got->sha256, *sha256_hex(read_file(tmp_ / "pkg.zip")));
  EXPECT_EQ(got->bytes, fs::file_size(tmp_ / "pkg.zip"));
  EXPECT_EQ(got->source, "local");
  EXPECT_EQ(got->source_detail, (tmp_ / "pkg.zip").string());
}

TEST_F(PackageTest, SourceRecordAndPathRefusals) {
  // The kind of source is judged before the path, which doesn't exist here, and its letter case
  // matters: "File" is not "file".
  expect_refusal(prepare({"zip", "/x"}, settings_), "invalid_argument",
                 "不支持的安装来源：zip（当前支持 local / file）");
  expect_refusal(prepare({"File", "/x"}, settings_), "invalid_argument",
                 "不支持的安装来源：File（当前支持 local / file）");
  expect_refusal(prepare({"file", std::nullopt}, settings_), "invalid_argument",
                 "本地安装需要 path 指向插件目录或 .tarnplugin 文件");
  const fs::path missing = tmp_ / "missing";
  expect_refusal(prepare({"local", missing.string()}, settings_), "market_source_unavailable",
                 "无法读取插件来源 " + missing.string() + "：No such file or directory");
  const fs::path dir = folder();
  // The link points to a valid package, so only its being a link can cause the refusal.
  fs::create_directory_symlink(dir, tmp_ / "link");
  // Also when a trailing separator or "." would make the system follow it.
  for (const std::string tail : {"", "/", "/.", "//./"}) {
    const std::string given = (tmp_ / "link").string() + tail;
    SCOPED_TRACE(given);
    expect_refusal(prepare({"local", given}, settings_), "market_package_invalid",
                   "插件来源不能是符号链接：" + given);
    // The same endings on the real folder are accepted, which shows that the link and not the
    // ending was refused above.
    EXPECT_TRUE(prepare({"local", dir.string() + tail}, settings_));
  }
  fs::create_symlink(dir / "main.js", dir / "assets-link");
  fs::create_directories(dir / "assets");
  // Renaming moves the link itself, not its target. The target is an absolute path, so the link
  // still resolves from its new place.
  fs::rename(dir / "assets-link", dir / "assets" / "l.js");
  expect_refusal(prepare({"local", dir.string()}, settings_), "market_package_invalid",
                 "插件包不允许符号链接：assets/l.js");
  fs::remove(dir / "assets" / "l.js");
  // An ordinary blocking open for reading waits until someone writes to the pipe, and nobody does.
  // Intake must answer with an error instead of hanging the test.
  ASSERT_EQ(::mkfifo((dir / "assets" / "pipe").c_str(), 0600), 0);
  auto fifo = prepare({"local", dir.string()}, settings_);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().code, "market_io_error");
  fs::remove(dir / "assets" / "pipe");
  // Five bytes can't hold even the 22-byte end record of an empty zip.
  write_file(tmp_ / "not.tarnplugin", "hello");
  expect_refusal(prepare({"file", (tmp_ / "not.tarnplugin").string()}, settings_),
                 "market_package_invalid", "插件包不是合法 zip：file too short for a zip archive");
  // One byte over the file limit and not a zip either: the size message is expected, so the size
  // is checked before the archive is parsed.
  write_file(tmp_ / "huge.tarnplugin", std::string(kMaxPackageFileBytes + 1, 'a'));
  expect_refusal(prepare({"file", (tmp_ / "huge.tarnplugin").string()}, settings_),
                 "market_package_too_large", "插件包超过 10485760 字节");
}

TEST_F(PackageTest, NamesThatWouldMakeTwoFilesOneAreRefused) {
  // Folder names are taken as they are on disk: a backslash or bytes that are not UTF-8 would
  // give a path that another file has, or none at all.
  struct {
    const char* label;
    std::string rel;  // below the package folder, "/" separating
    // The path in the message stops at the offending component: for "assets/x\y/z" it ends at the
    // folder and leaves out "z". Bytes that are not UTF-8 appear as U+FFFD.
    std::string shown;
  } folder_cases[] = {
      {"backslash in a file name", "assets/a\\b", "assets/a\\b"},
      {"backslash in a folder name", "assets/x\\y/z", "assets/x\\y"},
      {"file name not UTF-8", "assets/\xff.txt", "assets/\uFFFD.txt"},
      {"folder name not UTF-8", "assets/\xfe/f", "assets/\uFFFD"},
  };
  for (const auto& c : folder_cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = folder();
    // This is the file that "assets/a\b" would be confused with if its backslash were read as a
    // separator.
    write_file(dir / "assets/a/b", "the file beside");
    write_file(dir / c.rel, "x");
    // Export leaves out some runtime files but must not relax the rule on names.
    for (const bool for_export : {false, true}) {
      expect_refusal(prepare_local_with(dir, settings_, for_export), "market_package_invalid",
                     "插件包路径不合法：" + c.shown);
    }
    // The next row uses the same folder and would otherwise meet this row's bad name again.
    fs::remove_all(dir);
  }

  // The system cuts a name at U+0000, so "assets/a\0b" would be written as "assets/a".
  for (const std::string& name : {std::string("assets/a\0b", 10), std::string("assets\0/", 8)}) {
    // The names are built with explicit lengths, 10 and 8, to keep the bytes after the zero byte.
    // The length serves as the label because the name itself has a zero byte in it.
    SCOPED_TRACE(name.size());
    auto entries = with({"assets/a", "first"});
    entries.push_back({name, "second"});
    expect_refusal(prepare_local_with(zip_file(entries), settings_, false),
                   "market_package_invalid", "插件包路径不合法：" + name);
  }
}

TEST_F(PackageTest, FolderIntakeLayoutAndHash) {
  const fs::path dir = folder();
  // An empty folder outside the allowed names is no obstacle; once it holds a.txt below, that
  // file's path is refused.
  fs::create_directories(dir / "docs");
  auto first = prepare({"local", dir.string()}, settings_);
  ASSERT_TRUE(first) << first.error().message;
  // For a folder, the size is the sum of its files' sizes.
  EXPECT_EQ(first->bytes,
            read_file(dir / "manifest.json").size() + read_file(dir / "main.js").size());
  EXPECT_EQ(prepare({"local", dir.string()}, settings_)->sha256, first->sha256);
  write_file(dir / "docs" / "a.txt", "a");
  expect_refusal(
      prepare({"local", dir.string()}, settings_), "market_package_invalid",
      "插件包顶层只允许 manifest.json、main.js、assets/、README.md、LICENSE：docs\\a.txt");
  fs::remove_all(dir / "docs");
  write_file(dir / "data.json", "{}");
  // Only the first component is judged by the top-level rule, before the runtime data rule.
  expect_refusal(prepare({"local", dir.string()}, settings_), "market_package_invalid",
                 "插件包顶层只允许 manifest.json、main.js、assets/、README.md、LICENSE：data.json");
  // Export leaves the top-level runtime files out, but not another letter case.
  EXPECT_TRUE(prepare_local_with(dir, settings_, true));
  // data.json is still present and still left out, so the refusal must name only the differently
  // cased file.
  write_file(dir / "Data.json", "{}");
  expect_refusal(prepare_local_with(dir, settings_, true), "market_package_invalid",
                 "插件包顶层只允许 manifest.json、main.js、assets/、README.md、LICENSE：Data.json");
  fs::remove(dir / "Data.json");
  fs::remove(dir / "data.json");
  // The set of paths is back to what it was for the first hash; only the bytes of main.js differ,
  // and that alone must change the digest.
  write_file(dir / "main.js", "changed");
  EXPECT_NE(prepare({"local", dir.string()}, settings_)->sha256, first->sha256);
  // A folder whose name ends like a package file is still a folder.
  fs::rename(dir, tmp_ / "d.tarnplugin");
  EXPECT_TRUE(prepare({"local", (tmp_ / "d.tarnplugin").string()}, settings_));
}

TEST_F(PackageTest, SizeLimitsOfCollectedFiles) {
  const fs::path dir = folder();
  std::string manifest = testing::kManifest;
  // Spaces after the opening brace are valid JSON, so the manifest is brought to exactly the limit
  // and still parses. One more space at the end then fails on size alone.
  manifest.insert(1, std::string(kMaxManifestBytes - manifest.size(), ' '));
  write_file(dir / "manifest.json", manifest);
  write_file(dir / "main.js", std::string(kMaxMainBytes, 'x'));
  EXPECT_TRUE(prepare({"local", dir.string()}, settings_));
  write_file(dir / "manifest.json", manifest + " ");
  expect_refusal(prepare({"local", dir.string()}, settings_), "market_package_too_large",
                 "manifest.json 超过 1 MB");
  // The valid manifest is put back first, or its own size refusal would hide the one for main.js.
  write_file(dir / "manifest.json", testing::kManifest);
  write_file(dir / "main.js", std::string(kMaxMainBytes + 1, 'x'));
  expect_refusal(prepare({"local", dir.string()}, settings_), "market_package_too_large",
                 "main.js 超过 4194304 字节");
  write_file(dir / "main.js", "x");
  // The 499 empty files plus manifest.json and main.js make 501, and being empty they can't reach
  // the size limit.
  for (int i = 0; i < 499; ++i) write_file(dir / "assets" / std::to_string(i), "");
  expect_refusal(prepare({"local", dir.string()}, settings_), "market_package_too_large",
                 "插件包条目超过 500");
  fs::remove_all(dir / "assets");
  // This file alone is exactly at the limit; the manifest and the one byte of main.js carry the
  // total over it, so the limit applies to the sum.
  write_file(dir / "assets" / "a", std::string(kMaxUnpackedBytes, 'a'));
  expect_refusal(prepare({"local", dir.string()}, settings_), "market_package_too_large",
                 "插件包解压后超过 20971520 字节");
}

TEST_F(PackageTest, ManifestChecksAgainstTheSettings) {
  // 0.1.0-beta is a pre-release and thus lower than 0.1.0, so that row is accepted. The
  // application version "dev" is refused only where minAppVersion calls for a comparison. An empty
  // platforms list restricts nothing. In the last row column 42 is the closing brace, where the
  // parser learns that apiVersion is absent.
  struct Case {
    std::string manifest;
    std::string app_version;
    std::string code;  // empty: accepted
    std::string message;
  } cases[] = {
      {manifest_json("demo", "1.0.0", R"(,"minAppVersion":"0.1.0")"), "0.1.0", "", ""},
      {manifest_json("demo", "1.0.0", R"(,"minAppVersion":"0.1.0-beta")"), "0.1.0", "", ""},
      {manifest_json("demo", "1.0.0", R"(,"minAppVersion":"0.1.1")"), "0.1.0",
       "market_plugin_incompatible", "需要应用版本 ≥ 0.1.1，当前 0.1.0"},
      {manifest_json("demo", "1.0.0", R"(,"minAppVersion":"0.1")"), "0.1.0",
       "market_plugin_incompatible",
       "minAppVersion 不是 SemVer：0.1（unexpected end of input while parsing patch version "
       "number）"},
      {manifest_json("demo", "1.0.0", R"(,"minAppVersion":"0.1.0")"), "dev",
       "market_plugin_incompatible",
       "应用版本不是 SemVer：dev（invalid character in major version number）"},
      {manifest_json("demo", "1.0.0"), "dev", "", ""},
      {manifest_json("demo", "1.0"), "0.1.0", "market_plugin_incompatible",
       "插件版本不是 SemVer：1.0（unexpected end of input while parsing patch version number）"},
      {R"({"id":"demo","name":"D","version":"1.0.0","apiVersion":2})", "0.1.0",
       "market_plugin_incompatible", "插件 apiVersion 2 不受支持（[1]）"},
      {manifest_json("demo", "1.0.0", R"(,"platforms":["mobile"])"), "0.1.0",
       "market_plugin_incompatible", "插件不支持当前平台：Desktop"},
      {manifest_json("demo", "1.0.0", R"(,"platforms":[])"), "0.1.0", "", ""},
      {manifest_json("demo", "1.0.0", R"(,"settings":[])"), "0.1.0", "market_package_invalid",
       "manifest settings 必须是 JSON Schema 对象"},
      {manifest_json("demo", "1.0.0", R"(,"settings":{"type":"object"})"), "0.1.0", "", ""},
      {manifest_json("de mo", "1.0.0"), "0.1.0", "invalid_argument", "非法插件 id：de mo"},
      {R"({"id":"demo","name":"  ","version":"1.0.0","apiVersion":1})", "0.1.0",
       "market_package_invalid", "manifest 缺少 name"},
      {R"({"id":"demo","name":"D","version":"1.0.0"})", "0.1.0", "market_package_invalid",
       "manifest.json 不是合法 JSON：missing field `apiVersion` at line 1 column 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest + " @ " + c.app_version);
    const fs::path dir = folder(c.manifest);
    // Built anew for each row, since the application version is part of the case; the platform
    // stays Desktop, which is why a manifest listing only "mobile" is refused.
    MarketConfig settings{c.app_version, descriptor::Platform::Desktop};
    auto got = prepare({"local", dir.string()}, settings);
    if (c.code.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      expect_refusal(got, c.code, c.message);
    }
  }
}

}  // namespace
}  // namespace ledger_commands::market
