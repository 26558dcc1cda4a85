#pragma once

// A small zip reader and writer for plugin packages, over zlib's raw Deflate. The reader works
// on bytes already in memory, reads zip64 archives as well as plain ones, and checks what a hostile
// archive could get wrong: every offset and size stays inside the bytes, entries' data never
// overlap, unpacked output is capped by the caller and checked against the declared size and
// CRC-32. The writer produces deterministic archives: the caller's order, fixed times and
// attributes, no extra fields.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_core/result.h"

namespace ledger_commands::market::zip {

// One central directory record.
struct Entry {
  std::string raw_name;  // the name's bytes as stored
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t data_offset = 0;  // first byte of the entry's data, after its local header

  bool encrypted() const { return (flags & 0x0001) != 0; }
  bool utf8_name() const { return (flags & 0x0800) != 0; }
  // Recorded by a Unix host with the file type bits of a symbolic link.
  bool is_symlink() const;
  // The name as UTF-8: taken as is when the entry says UTF-8 (error if it is not), else decoded
  // from code page 437.
  ledger_core::Result<std::string, std::string> name() const;
};

// Why reading an entry's content stopped.
struct ReadError {
  bool too_large = false;  // more output than the caller allowed
  std::string message;     // otherwise: what is damaged
};

class Archive {
 public:
  // Reads the end record and the whole central directory of `bytes`, which must outlive the
  // archive. The error text says what is malformed.
  static ledger_core::Result<Archive, std::string> open(std::string_view bytes);

  const std::vector<Entry>& entries() const { return entries_; }

  // The entry's unpacked content. Producing more than `max_output` bytes stops with too_large;
  // a size or CRC-32 that differs from the central directory's is a damaged entry.
  ledger_core::Result<std::string, ReadError> read(const Entry& entry,
                                                   std::uint64_t max_output) const;

 private:
  std::string_view bytes_;
  std::vector<Entry> entries_;
};

// One entry's data compressed for the writer: Deflate level 6 and the CRC-32 of the input.
struct Packed {
  std::string data;
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0;  // the input's length
};
// Fails only when zlib fails or the input exceeds 32-bit sizes. Safe to call from any thread.
ledger_core::Result<Packed, std::string> compress(std::string_view data);

// Builds an archive in memory, entry by entry; the caller drains the bytes as it goes.
class Writer {
 public:
  // An entry from data compressed beforehand (see compress).
  ledger_core::Result<void, std::string> add_packed(std::string_view name, const Packed& packed);
  // One Deflate (level 6) entry dated 1980-01-01 00:00, Unix mode 0100644, UTF-8 name flag set
  // when the name is not ASCII. Fails only when zlib fails or the sizes exceed 32 bits.
  ledger_core::Result<void, std::string> add(std::string_view name, std::string_view data);
  // The central directory and the end record.
  ledger_core::Result<void, std::string> finish();
  // Bytes produced since the last call.
  std::string take();

 private:
  struct Central {
    std::string name;
    std::uint16_t flags;
    std::uint32_t crc32;
    std::uint32_t compressed_size;
    std::uint32_t uncompressed_size;
    std::uint32_t offset;
  };
  std::string pending_;
  std::uint64_t written_ = 0;
  std::vector<Central> central_;
};

}  // namespace ledger_commands::market::zip
