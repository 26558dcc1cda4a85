/*
 * Reads zip archives from a byte view and builds new ones piece by piece. Archive::open locates
 * the central directory through find_directory, checks each record and the place of its data, and
 * keeps the entries; Archive::read later unpacks one entry and verifies it. In the other
 * direction, compress makes a Packed, Writer::add_packed queues it behind a local header, and
 * finish appends the central directory. take hands over the queued bytes at any point between
 * these calls, and written_ keeps later offsets right. Reading understands zip64, while writing
 * stays within the 32-bit limits.
 */
#include "ledger_commands/market/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace ledger_commands::market::zip {

using ledger_core::make_unexpected;

namespace {

// Signatures are stored low byte first, so kLocalSig stands in a file as the bytes 50 4B 03 04.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::uint16_t kZip64Extra = 0x0001;
// Sizes of the records' fixed parts only; names, extra fields and comments come on top.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kLocator64Size = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

// Little-endian: the bytes 34 12 give 0x1234. The readers do no bounds check, so the caller must
// know that the whole value lies within `b`. The casts to unsigned char keep bytes from 0x80 up
// from being sign-extended.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) |
         (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}
std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) |
         (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
// Low half first, matching the order in which u32 reads.
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Writes one to three bytes, enough for code points below 0x10000 and so for the 16-bit values of
// kCp437High. 0xE9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The lead byte sets the length and gives the top bits; each continuation byte adds six more.
// Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode. C0 AF would decode to 0x2F, a
    // second spelling of '/', but two bytes may not hold a value below 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Inflates raw Deflate data; output beyond `max_output` stops with too_large.
ledger_core::Result<std::string, ReadError> inflate_raw(std::string_view in,
                                                        std::uint64_t max_output,
                                                        std::uint64_t expected) {
  z_stream z{};
  // Negative window bits select raw Deflate, as zip stores it, without zlib's header and checksum.
  // Damage that still inflates is therefore left for the CRC check in Archive::read.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
    return make_unexpected(ReadError{false, "inflate init failed"});
  std::string out;
  // The expected size is the archive's own claim, so it is capped by the limit before memory is
  // reserved for it. It serves as a hint only and does not end the loop.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, max_output)));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR means that no progress was possible, which with a fresh output buffer points to
    // exhausted input. The message is copied before inflateEnd releases the stream's state.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string message = z.msg != nullptr ? z.msg : "damaged compressed data";
      if (rc == Z_BUF_ERROR) message = "compressed data ends early";
      inflateEnd(&z);
      return make_unexpected(ReadError{false, std::move(message)});
    }
    const std::size_t produced = sizeof buf - z.avail_out;
    // Checked before appending, so `out` never exceeds the limit; at most one buffer of 65536
    // bytes is unpacked in vain.
    if (out.size() + produced > max_output) {
      inflateEnd(&z);
      return make_unexpected(ReadError{true, "unpacked size over the limit"});
    }
    out.append(buf, produced);
    // The input is used up, nothing came out and the stream's end was not seen: the data is cut
    // short, and another round could add nothing.
    if (rc == Z_OK && produced == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return make_unexpected(ReadError{false, "compressed data ends early"});
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

// The high byte of made_by names the system, 3 being Unix, and only then do the upper 16 bits of
// the attributes hold a file mode. A mode of 0120777 is 0xA1FF, whose top four bits mark a link;
// entries from other systems give false.
bool Entry::is_symlink() const {
  return (made_by >> 8) == 3 && external_attributes != 0 &&
         ((external_attributes >> 16) & 0xF000) == 0xA000;
}

// Only names flagged as UTF-8 can fail. Others are read as code page 437, where every byte has a
// meaning: 0x82 takes kCp437High[2], 0x00E9, and comes out as C3 A9.
ledger_core::Result<std::string, std::string> Entry::name() const {
  if (utf8_name()) {
    if (!valid_utf8(raw_name)) return make_unexpected(std::string("entry name is not valid UTF-8"));
    return raw_name;
  }
  std::string out;
  out.reserve(raw_name.size());
  for (char ch : raw_name) {
    const auto c = static_cast<unsigned char>(ch);
    append_utf8(out, c < 0x80 ? c : kCp437High[c - 0x80]);
  }
  return out;
}

namespace {

// The numbers of the end records, zip64 values already put in place of their 32-bit markers.
struct Directory {
  std::uint64_t total = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;  // where the central directory must end: the first end record
};

ledger_core::Result<Directory, std::string> find_directory(std::string_view bytes) {
  // Besides refusing short files, this keeps the subtraction that starts the search below from
  // wrapping.
  if (bytes.size() < kEndSize)
    return make_unexpected(std::string("file too short for a zip archive"));
  // The end record sits in the last 22 bytes plus a comment of up to 65535 bytes.
  const std::size_t lowest =
      bytes.size() > kEndSize + 0xFFFF ? bytes.size() - kEndSize - 0xFFFF : 0;
  std::size_t end = std::string_view::npos;
  // Searches from the end backwards. The test compares before it decrements, so `at` runs from
  // size - 22 down to `lowest` inclusive and does not wrap when `lowest` is 0.
  for (std::size_t at = bytes.size() - kEndSize + 1; at-- > lowest;) {
    // The signature may also turn up by chance inside the comment, so the recorded comment length
    // must lead exactly to the end of the file. Extra bytes after the archive make the match fail.
    if (u32(bytes, at) == kEndSig && at + kEndSize + u16(bytes, at + 20) == bytes.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos)
    return make_unexpected(std::string("end of central directory not found"));
  if (u16(bytes, end + 4) != 0 || u16(bytes, end + 6) != 0 ||
      u16(bytes, end + 8) != u16(bytes, end + 10))
    return make_unexpected(std::string("multi-disk archives are not supported"));
  Directory dir{u16(bytes, end + 10), u32(bytes, end + 12), u32(bytes, end + 16), end};

  // A zip64 archive has its own end record, found through the locator just before this one. Its
  // numbers stand where the end record holds the all-ones marker, and must agree elsewhere.
  if (end < kLocator64Size || u32(bytes, end - kLocator64Size) != kLocator64Sig) {
    // Without a locator there is nowhere to look up a marked size or offset. A total of 0xFFFF is
    // left alone, as it can be a real count of 65535 entries.
    if (dir.size == 0xFFFFFFFF || dir.offset == 0xFFFFFFFF)
      return make_unexpected(std::string("zip64 end record not found"));
    return dir;
  }
  const std::size_t locator = end - kLocator64Size;
  const std::uint64_t record = u64(bytes, locator + 8);
  if (u32(bytes, locator + 4) != 0 || u32(bytes, locator + 16) > 1)
    return make_unexpected(std::string("multi-disk archives are not supported"));
  // The order matters: once `record` is known not to lie past the locator, the subtraction cannot
  // wrap, and the 56 bytes found there cover the fixed reads below.
  if (record > locator || locator - record < kEnd64Size || u32(bytes, record) != kEnd64Sig)
    return make_unexpected(std::string("damaged zip64 end record"));
  const std::size_t at = static_cast<std::size_t>(record);
  if (u32(bytes, at + 16) != 0 || u32(bytes, at + 20) != 0 ||
      u64(bytes, at + 24) != u64(bytes, at + 32))
    return make_unexpected(std::string("multi-disk archives are not supported"));
  // `end` becomes the zip64 record, which stands before the locator and the ordinary end record,
  // so the central directory has to finish ahead of it.
  const Directory wide{u64(bytes, at + 32), u64(bytes, at + 40), u64(bytes, at + 48), record};
  if ((dir.total != 0xFFFF && dir.total != wide.total) ||
      (dir.size != 0xFFFFFFFF && dir.size != wide.size) ||
      (dir.offset != 0xFFFFFFFF && dir.offset != wide.offset))
    return make_unexpected(std::string("zip64 end record disagrees with the end record"));
  return wide;
}

// The 64-bit values of a central directory record whose 32-bit fields hold the all-ones marker,
// taken in their fixed order from the record's zip64 extra field.
bool read_zip64_extra(std::string_view extra, Entry& e, std::uint64_t& local, bool wide_local) {
  // The markers are noted before anything is taken, because take overwrites the very fields they
  // are read from.
  const bool wide_size = e.uncompressed_size == 0xFFFFFFFF;
  const bool wide_packed = e.compressed_size == 0xFFFFFFFF;
  // With no marker present the extra field is not parsed at all.
  if (!wide_size && !wide_packed && !wide_local) return true;
  // The extra field is a run of blocks, each an id, a size and that many bytes; blocks with other
  // ids are skipped by their size.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = u16(extra, at);
    const std::size_t size = u16(extra, at + 2);
    if (at + 4 + size > extra.size()) return false;
    if (id == kZip64Extra) {
      const std::string_view field = extra.substr(at + 4, size);
      std::size_t next = 0;
      auto take = [&](std::uint64_t& value) {
        if (next + 8 > field.size()) return false;
        value = u64(field, next);
        next += 8;
        return true;
      };
      // Only marked values are present, so position depends on what is missing: if just the packed
      // size and the offset are marked, they sit at bytes 0 and 8. The left-to-right evaluation of
      // && keeps this order, and a field too short for a needed value gives false.
      return (!wide_size || take(e.uncompressed_size)) &&
             (!wide_packed || take(e.compressed_size)) && (!wide_local || take(local));
    }
    at += 4 + size;
  }
  // A marker was set, but no zip64 block supplies its value.
  return false;
}

}  // namespace

// One bad record fails the whole archive. The ranges checked here are what lets Archive::read cut
// out an entry's data without testing them again, so it must be given entries of the same archive.
ledger_core::Result<Archive, std::string> Archive::open(std::string_view bytes) {
  auto found = find_directory(bytes);
  if (!found) return make_unexpected(std::move(found.error()));
  const Directory& dir = *found;
  // Compares by subtraction, because adding two 64-bit numbers from the file could wrap and slip
  // past the test.
  if (dir.offset > dir.end || dir.size > dir.end - dir.offset)
    return make_unexpected(std::string("central directory lies outside the archive"));
  const std::uint64_t cd_offset = dir.offset;
  const std::size_t cd_end = static_cast<std::size_t>(dir.offset + dir.size);

  Archive archive;
  archive.bytes_ = bytes;
  // Each record takes at least its fixed part, so a count larger than that is found out below.
  archive.entries_.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(dir.total, dir.size / kCentralSize)));
  std::size_t at = static_cast<std::size_t>(cd_offset);
  for (std::uint64_t i = 0; i < dir.total; ++i) {
    // The fixed 46 bytes must fit before any field is read from them.
    if (at + kCentralSize > cd_end || u32(bytes, at) != kCentralSig)
      return make_unexpected(std::string("damaged central directory record"));
    Entry e;
    e.made_by = u16(bytes, at + 4);
    e.flags = u16(bytes, at + 8);
    e.method = u16(bytes, at + 10);
    e.crc32 = u32(bytes, at + 16);
    e.compressed_size = u32(bytes, at + 20);
    e.uncompressed_size = u32(bytes, at + 24);
    const std::size_t name_len = u16(bytes, at + 28);
    const std::size_t extra_len = u16(bytes, at + 30);
    const std::size_t comment_len = u16(bytes, at + 32);
    const std::uint16_t start_disk = u16(bytes, at + 34);
    e.external_attributes = u32(bytes, at + 38);
    const std::uint32_t local32 = u32(bytes, at + 42);
    // The three lengths are 16-bit, adding at most 196605 bytes, and the sum is checked before the
    // name and the extra field are taken.
    const std::size_t record_end = at + kCentralSize + name_len + extra_len + comment_len;
    if (record_end > cd_end)
      return make_unexpected(std::string("damaged central directory record"));
    e.raw_name.assign(bytes.substr(at + kCentralSize, name_len));
    std::uint64_t local = local32;
    if (!read_zip64_extra(bytes.substr(at + kCentralSize + name_len, extra_len), e, local,
                          local32 == 0xFFFFFFFF))
      return make_unexpected(std::string("damaged zip64 extra field"));
    // 0xFFFF is the zip64 marker for this field, so it is let through along with disk 0.
    if (start_disk != 0 && start_disk != 0xFFFF)
      return make_unexpected(std::string("multi-disk archives are not supported"));
    // The local header and the data must lie before the central directory.
    if (local > cd_offset || cd_offset - local < kLocalSize ||
        u32(bytes, static_cast<std::size_t>(local)) != kLocalSig)
      return make_unexpected(std::string("entry points outside the archive"));
    const std::size_t local_at = static_cast<std::size_t>(local);
    // The name and extra lengths come from the local header, as its extra field may differ in
    // length from the central one. A header at 0 with a five-byte name and no extra field puts the
    // data at 35.
    const std::uint64_t data =
        local + kLocalSize + u16(bytes, local_at + 26) + u16(bytes, local_at + 28);
    // An entry's data may reach up to the central directory but not into it.
    if (data > cd_offset || e.compressed_size > cd_offset - data)
      return make_unexpected(std::string("entry data lies outside the archive"));
    e.data_offset = data;
    archive.entries_.push_back(std::move(e));
    at = record_end;
  }
  // Entries whose data overlap would let one archive unpack the same bytes many times.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(archive.entries_.size());
  for (const Entry& e : archive.entries_)
    spans.emplace_back(e.data_offset, e.data_offset + e.compressed_size);
  // Once sorted by start, comparing neighbours is enough: as long as no earlier pair overlapped,
  // the previous span has the furthest end so far.
  std::sort(spans.begin(), spans.end());
  for (std::size_t k = 1; k < spans.size(); ++k) {
    // Equal starts are tested separately because an empty span hides them: (100, 100) and (100,
    // 150) pass the first test, though both entries lead to the same place. Separate entries laid
    // end to end start at least 30 bytes apart, even when empty.
    if (spans[k].first < spans[k - 1].second || spans[k].first == spans[k - 1].first)
      return make_unexpected(std::string("overlapping entries"));
  }
  return archive;
}

// Unpacks a stored (0) or deflated (8) entry and returns it only if size and CRC-32 both match the
// central directory. The flag in ReadError is true when the limit was exceeded and false for other
// failures.
ledger_core::Result<std::string, ReadError> Archive::read(const Entry& entry,
                                                          std::uint64_t max_output) const {
  const std::string_view data = bytes_.substr(static_cast<std::size_t>(entry.data_offset),
                                              static_cast<std::size_t>(entry.compressed_size));
  std::string out;
  if (entry.method == 0) {
    // A stored entry's size is known beforehand, so the limit is applied before the copy.
    if (data.size() > max_output)
      return make_unexpected(ReadError{true, "unpacked size over the limit"});
    out.assign(data);
  } else if (entry.method == 8) {
    auto inflated = inflate_raw(data, max_output, entry.uncompressed_size);
    if (!inflated) return make_unexpected(std::move(inflated.error()));
    out = std::move(*inflated);
  } else {
    return make_unexpected(
        ReadError{false, "unsupported compression method " + std::to_string(entry.method)});
  }
  // inflate_raw uses the recorded size only to reserve room, so a wrong one is caught here.
  if (out.size() != entry.uncompressed_size)
    return make_unexpected(ReadError{false, "unpacked size differs from the recorded size"});
  const auto crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size()));
  if (crc != entry.crc32) return make_unexpected(ReadError{false, "CRC-32 mismatch"});
  return out;
}

// Touches no Writer, so entries can be compressed ahead of time and added later. The checksum and
// `size` describe the original data, not the compressed bytes.
ledger_core::Result<Packed, std::string> compress(std::string_view data) {
  // One less than the 32-bit maximum, because all ones is the zip64 marker: 4294967294 is the
  // largest size that can be written plainly.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max() - 1;
  if (data.size() > kMax) return make_unexpected(std::string("entry too large"));
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return make_unexpected(std::string("deflate init failed"));
  Packed out;
  // deflateBound gives room for the worst case, so a single call with Z_FINISH has to reach the
  // end of the stream; any other result is a failure. The surplus is trimmed afterwards.
  out.data.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data.data());
  z.avail_out = static_cast<uInt>(out.data.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t packed_size = out.data.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return make_unexpected(std::string("deflate failed"));
  out.data.resize(packed_size);
  out.crc32 = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  out.size = data.size();
  return out;
}

// If compression fails, the Writer is left as it was.
ledger_core::Result<void, std::string> Writer::add(std::string_view name, std::string_view data) {
  auto packed = compress(data);
  if (!packed) return make_unexpected(std::move(packed.error()));
  return add_packed(name, *packed);
}

// Both limits are tested before anything is appended, so a refused entry leaves no partial header
// behind. The header names method 8 whatever it is given, so `p.data` must be raw Deflate, as
// compress makes it.
ledger_core::Result<void, std::string> Writer::add_packed(std::string_view name, const Packed& p) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max() - 1;
  const std::string& packed = p.data;
  if (p.size > kMax || name.size() > 0xFFFF) return make_unexpected(std::string("entry too large"));
  // Counts the bytes already taken as well as the queued ones. This bound is also what makes the
  // 32-bit casts of the packed size and the offset below exact.
  if (written_ + pending_.size() + kLocalSize + name.size() + packed.size() > kMax)
    return make_unexpected(std::string("archive too large"));

  // ASCII reads the same in code page 437 and UTF-8, so the UTF-8 flag, 0x0800, is set only for
  // names that need it. Entry::name chooses its decoding by that flag.
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  Central c;
  c.name.assign(name);
  c.flags = ascii ? 0 : 0x0800;
  c.crc32 = p.crc32;
  c.compressed_size = static_cast<std::uint32_t>(packed.size());
  c.uncompressed_size = static_cast<std::uint32_t>(p.size);
  // Counted from the start of the whole archive and taken before the header is appended: with 1000
  // bytes handed out and 200 queued, the entry begins at 1200.
  c.offset = static_cast<std::uint32_t>(written_ + pending_.size());

  // These fields make up the 30 bytes of kLocalSize. Checksum and sizes are already known, so they
  // stand in the header itself and no descriptor has to follow the data.
  put32(pending_, kLocalSig);
  put16(pending_, 20);  // version needed: Deflate
  put16(pending_, c.flags);
  put16(pending_, 8);
  // Time and date are constants, so the output does not depend on the clock. The date packs month
  // 1 and day 1 as (1 << 5) | 1 = 0x21, with the year counted from 1980.
  put16(pending_, 0x0000);  // 00:00:00
  put16(pending_, 0x0021);  // 1980-01-01
  put32(pending_, c.crc32);
  put32(pending_, c.compressed_size);
  put32(pending_, c.uncompressed_size);
  put16(pending_, static_cast<std::uint16_t>(name.size()));
  put16(pending_, 0);
  pending_.append(name);
  pending_.append(packed);
  central_.push_back(std::move(c));
  return {};
}

// To be called once, after the last add: it does not clear central_, so a second call would append
// another directory. The archive is complete only when the bytes queued here have been taken too.
ledger_core::Result<void, std::string> Writer::finish() {
  // 0xFFFF is the zip64 marker for the count, which leaves 65534 as the most entries.
  if (central_.size() > 0xFFFE) return make_unexpected(std::string("too many entries"));
  const std::uint64_t cd_offset = written_ + pending_.size();
  std::string cd;
  // Records follow the order of adding and must repeat the values of the local headers, flags
  // included.
  for (const Central& c : central_) {
    put32(cd, kCentralSig);
    // Naming Unix as the maker is what gives the mode in the external attributes its meaning.
    put16(cd, (3 << 8) | 20);  // made by Unix, spec version 2.0
    put16(cd, 20);
    put16(cd, c.flags);
    put16(cd, 8);
    put16(cd, 0x0000);
    put16(cd, 0x0021);
    put32(cd, c.crc32);
    put32(cd, c.compressed_size);
    put32(cd, c.uncompressed_size);
    put16(cd, static_cast<std::uint16_t>(c.name.size()));
    put16(cd, 0);  // extra
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    // The mode belongs in the upper 16 bits. 0100644 is a regular file, readable by all and
    // writable by its owner, so is_symlink gives false for it.
    put32(cd, 0100644u << 16);
    put32(cd, c.offset);
    cd.append(c.name);
  }
  // The directory was built in a string of its own, so failing here leaves the queued bytes
  // unchanged.
  if (cd_offset + cd.size() > std::numeric_limits<std::uint32_t>::max() - 1)
    return make_unexpected(std::string("archive too large"));
  pending_.append(cd);
  // 22 bytes with an empty comment, so find_directory meets this record at the first position it
  // tries.
  put32(pending_, kEndSig);
  put16(pending_, 0);
  put16(pending_, 0);
  put16(pending_, static_cast<std::uint16_t>(central_.size()));
  put16(pending_, static_cast<std::uint16_t>(central_.size()));
  put32(pending_, static_cast<std::uint32_t>(cd.size()));
  put32(pending_, static_cast<std::uint32_t>(cd_offset));
  put16(pending_, 0);
  return {};
}

// Empties the queue, letting a caller write a large archive out in pieces. written_ has to grow
// before the exchange, while the size is still known; otherwise the offsets of later entries would
// start again from 0.
std::string Writer::take() {
  written_ += pending_.size();
  return std::exchange(pending_, std::string());
}

}  // namespace ledger_commands::market::zip
