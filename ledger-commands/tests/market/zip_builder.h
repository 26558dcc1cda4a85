#pragma once

// Builds zip archives for tests, including ones whose headers lie: each entry may set its own
// flags, method, made-by, attributes and a declared size that differs from its data.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ledger_commands::market::testing {

struct RawEntry {
  RawEntry(std::string n, std::string d, bool def = true, std::uint16_t f = 0,
           std::uint16_t m = (3 << 8) | 20, std::uint32_t ext = 0100644u << 16,
           std::optional<std::uint32_t> declared = std::nullopt)
      : name(std::move(n)),
        data(std::move(d)),
        deflate(def),
        flags(f),
        made_by(m),
        external(ext),
        declared_size(declared) {}
  std::string name;
  std::string data;
  bool deflate = true;
  std::uint16_t flags = 0;
  std::uint16_t made_by = (3 << 8) | 20;
  std::uint32_t external = 0100644u << 16;
  std::optional<std::uint32_t> declared_size;  // the unpacked size the headers claim
};

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

inline std::string deflate_raw(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

inline void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & 0xffffffff));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// The numbers of one entry's headers as written, and the extra fields after its name.
struct Headers {
  std::uint16_t version = 20;  // version needed to extract
  std::uint32_t packed = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
  std::string local_extra;
  std::string central_extra;
};

// Appends the entry's local header and data to `out` and its central record to `cd`.
inline void put_entry(std::string& out, std::string& cd, const RawEntry& e,
                      const std::string& packed, const Headers& h) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
  put32(out, 0x04034b50);
  put16(out, h.version);
  put16(out, e.flags);
  put16(out, e.deflate ? 8 : 0);
  put16(out, 0);
  put16(out, 0x21);
  put32(out, crc);
  put32(out, h.packed);
  put32(out, h.size);
  put16(out, static_cast<std::uint32_t>(e.name.size()));
  put16(out, static_cast<std::uint32_t>(h.local_extra.size()));
  out += e.name;
  out += h.local_extra;
  out += packed;

  put32(cd, 0x02014b50);
  put16(cd, e.made_by);
  put16(cd, h.version);
  put16(cd, e.flags);
  put16(cd, e.deflate ? 8 : 0);
  put16(cd, 0);
  put16(cd, 0x21);
  put32(cd, crc);
  put32(cd, h.packed);
  put32(cd, h.size);
  put16(cd, static_cast<std::uint32_t>(e.name.size()));
  put16(cd, static_cast<std::uint32_t>(h.central_extra.size()));
  put16(cd, 0);
  put16(cd, 0);
  put16(cd, 0);
  put32(cd, e.external);
  put32(cd, h.offset);
  cd += e.name;
  cd += h.central_extra;
}

inline std::string build_zip(const std::vector<RawEntry>& entries) {
  std::string out, cd;
  for (const auto& e : entries) {
    const std::string packed = e.deflate ? deflate_raw(e.data) : e.data;
    Headers h;
    h.packed = static_cast<std::uint32_t>(packed.size());
    h.size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    h.offset = static_cast<std::uint32_t>(out.size());
    put_entry(out, cd, e, packed, h);
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(cd.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// How an archive of build_zip64 departs from a well-formed one.
struct Zip64Tweaks {
  bool plain_end = false;   // the end record holds the real numbers, not the all-ones markers
  bool drop_extra = false;  // central records hold the markers but no zip64 extra field
  std::optional<std::uint64_t> total;         // the zip64 end record's entry count
  std::optional<std::uint64_t> cd_offset;     // the zip64 end record's directory offset
  std::optional<std::uint64_t> record_at;     // where the locator says the zip64 record is
  std::optional<std::uint64_t> first_size;    // the first entry's unpacked size in its extra
  std::optional<std::uint64_t> first_offset;  // the first entry's header offset in its extra
};

// A zip64 archive as zip64 writers make it: every size and offset of the headers and of the end
// record is the all-ones marker and stands in the zip64 extra fields and end record.
inline std::string build_zip64(const std::vector<RawEntry>& entries, const Zip64Tweaks& t = {}) {
  std::string out, cd;
  bool first = true;
  for (const auto& e : entries) {
    const std::string packed = e.deflate ? deflate_raw(e.data) : e.data;
    Headers h{45, 0xffffffff, 0xffffffff, 0xffffffff, {}, {}};
    put16(h.local_extra, 0x0001);
    put16(h.local_extra, 16);
    put64(h.local_extra, e.data.size());
    put64(h.local_extra, packed.size());
    if (!t.drop_extra) {
      put16(h.central_extra, 0x0001);
      put16(h.central_extra, 24);
      put64(h.central_extra, first && t.first_size ? *t.first_size : e.data.size());
      put64(h.central_extra, packed.size());
      put64(h.central_extra, first && t.first_offset ? *t.first_offset : out.size());
    }
    first = false;
    put_entry(out, cd, e, packed, h);
  }
  const std::uint64_t cd_offset = out.size();
  out += cd;
  const std::uint64_t record = out.size();
  put32(out, 0x06064b50);
  put64(out, 44);
  put16(out, (3 << 8) | 45);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, t.total.value_or(entries.size()));
  put64(out, t.total.value_or(entries.size()));
  put64(out, cd.size());
  put64(out, t.cd_offset.value_or(cd_offset));
  put32(out, 0x07064b50);
  put32(out, 0);
  put64(out, t.record_at.value_or(record));
  put32(out, 1);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, t.plain_end ? static_cast<std::uint32_t>(entries.size()) : 0xffff);
  put16(out, t.plain_end ? static_cast<std::uint32_t>(entries.size()) : 0xffff);
  put32(out, t.plain_end ? static_cast<std::uint32_t>(cd.size()) : 0xffffffff);
  put32(out, t.plain_end ? static_cast<std::uint32_t>(cd_offset) : 0xffffffff);
  put16(out, 0);
  return out;
}

inline const char* kManifest = R"({"id":"demo","name":"Demo","version":"1.0.0","apiVersion":1})";

inline std::string manifest_json(std::string_view id, std::string_view version,
                                 std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","name":"Demo","version":")" +
         std::string(version) + R"(","apiVersion":1)" + std::string(extra) + "}";
}

}  // namespace ledger_commands::market::testing
