#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ledger_core {

// The content hash of a file: SipHash-1-3 with both keys zero over the content's length as an
// 8-byte little-endian number followed by the content bytes.
uint64_t siphash13(std::string_view bytes);

// siphash13 of content that comes in pieces, its whole length known before the first: the same
// value as siphash13 of the pieces joined. finish() is called once, after exactly `length` bytes.
class SipHash13 {
 public:
  explicit SipHash13(uint64_t length);
  void update(std::string_view bytes);
  uint64_t finish();

 private:
  void absorb(uint64_t word);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t length_;
  unsigned char tail_[8] = {};  // the bytes after the last whole word
  std::size_t tail_size_ = 0;
};

// "{size}:{hash}": the byte count in decimal and siphash13 as 16 lowercase hex digits.
std::string version_token(std::string_view content);

// FNV-1a 64-bit of the bytes as 16 lowercase hex digits, leading zeros kept.
uint64_t fnv1a64(std::string_view bytes);
std::string fnv1a64_hex(std::string_view bytes);

// 16 lowercase hex digits, leading zeros kept.
std::string hex16(uint64_t value);

}  // namespace ledger_core
