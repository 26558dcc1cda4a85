// Broken and hostile archives through the zip reader, built with the address and undefined
// behaviour sanitizers: every one must be refused with a message or read within the caps, never
// crash, hang or touch memory outside the archive.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ledger_commands/market/zip.h"
#include "zip_builder.h"

namespace ledger_commands::market::zip {
namespace {

using testing::build_zip;
using testing::put32;
using testing::RawEntry;

std::string valid_archive() {
  return build_zip({{"manifest.json", R"({"id":"demo"})"},
                    {"main.js", std::string(3000, 'x') + "tail"},
                    {"assets/raw.bin", "stored bytes", false}});
}

// Opens and, when that succeeds, reads every entry under a small cap.
void exercise(const std::string& bytes) {
  auto archive = Archive::open(bytes);
  if (!archive) {
    EXPECT_FALSE(archive.error().empty());
    return;
  }
  for (const Entry& e : archive->entries()) {
    (void)e.name();
    auto content = archive->read(e, 1 << 20);
    if (!content) {
      EXPECT_TRUE(content.error().too_large || !content.error().message.empty());
    }
  }
}

void set32(std::string& bytes, std::size_t at, std::uint32_t v) {
  std::string le;
  put32(le, v);
  bytes.replace(at, 4, le);
}

std::size_t end_record(const std::string& bytes) { return bytes.size() - 22; }

TEST(ZipReaderUnderSanitizers, NamedDamageIsRefusedClearly) {
  const std::string good = valid_archive();
  ASSERT_TRUE(Archive::open(good));
  const std::size_t end = end_record(good);

  std::string cd_past_end = good;
  set32(cd_past_end, end + 16, static_cast<std::uint32_t>(good.size()));
  std::string cd_too_long = good;
  set32(cd_too_long, end + 12, 0x7fffffff);
  std::string local_offset = good;
  // The first central record's local header offset, pointed into the middle of the data.
  const std::size_t cd = static_cast<unsigned char>(good[end + 16]) |
                         (static_cast<unsigned char>(good[end + 17]) << 8);
  set32(local_offset, cd + 42, 7);
  // Two central records naming the same local header: the same bytes unpacked twice.
  std::string overlapping = build_zip({{"main.js", "a"}, {"assets/b", "b"}});
  {
    const std::size_t e = end_record(overlapping);
    const std::size_t c = static_cast<unsigned char>(overlapping[e + 16]) |
                          (static_cast<unsigned char>(overlapping[e + 17]) << 8);
    const std::size_t second = c + 46 + 7;  // after the first record and its name "main.js"
    set32(overlapping, second + 42, 0);
  }
  struct Case {
    const char* label;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "file too short for a zip archive"},
      {"truncated end record", good.substr(0, good.size() - 5),
       "end of central directory not found"},
      {"truncated before the directory", good.substr(0, cd + 10),
       "end of central directory not found"},
      {"directory past the end", cd_past_end, "central directory lies outside the archive"},
      {"directory longer than the file", cd_too_long, "central directory lies outside the archive"},
      {"wrong local offset", local_offset, "entry points outside the archive"},
      {"overlapping entries", overlapping, "overlapping entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto archive = Archive::open(c.bytes);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error(), c.message);
  }
}

TEST(ZipReaderUnderSanitizers, DataThatLiesIsRefusedWhenRead) {
  // A declared size below the real one, a stored entry whose data were cut, a flipped CRC.
  auto lying =
      build_zip({{"a", std::string(5000, 'a'), true, 0, (3 << 8) | 20, 0100644u << 16, 10}});
  auto archive = Archive::open(lying);
  ASSERT_TRUE(archive);
  auto capped = archive->read(archive->entries()[0], 100);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().too_large);
  auto uncapped = archive->read(archive->entries()[0], 1 << 20);
  ASSERT_FALSE(uncapped);
  EXPECT_EQ(uncapped.error().message, "unpacked size differs from the recorded size");

  std::string crc = build_zip({{"a", "hello", false}});
  crc[14] ^= 1;  // local header CRC is not consulted; flip the central one
  const std::size_t e = end_record(crc);
  const std::size_t c =
      static_cast<unsigned char>(crc[e + 16]) | (static_cast<unsigned char>(crc[e + 17]) << 8);
  crc[c + 16] ^= 1;
  auto flipped = Archive::open(crc);
  ASSERT_TRUE(flipped);
  EXPECT_EQ(flipped->read(flipped->entries()[0], 100).error().message, "CRC-32 mismatch");
}

TEST(ZipReaderUnderSanitizers, EveryPrefixAndRandomDamageIsSafe) {
  // A plain archive, and a zip64 one whose 64-bit sizes and offsets are just as untrusted.
  const std::string zip64 = testing::build_zip64({{"manifest.json", R"({"id":"demo"})"},
                                                  {"main.js", std::string(3000, 'x') + "tail"},
                                                  {"assets/raw.bin", "stored bytes", false}});
  for (const std::string& good : {valid_archive(), zip64}) {
    ASSERT_TRUE(Archive::open(good));
    for (std::size_t n = 0; n <= good.size(); ++n) exercise(good.substr(0, n));
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
      std::string bytes = good;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < flips; ++k) bytes[rng() % bytes.size()] = static_cast<char>(rng() & 0xff);
      exercise(bytes);
    }
  }
}

}  // namespace
}  // namespace ledger_commands::market::zip
