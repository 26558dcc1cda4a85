/*
 * Turns bytes into 64-bit hashes and hashes into text. SipHash13 works as a stream: the
 * constructor mixes in the content's length, update() mixes in the bytes in pieces of any size,
 * and finish() closes the state and gives the hash. The length has to be known up front, and
 * finish() uses it again for the last word. siphash13() runs the three steps in one call, and
 * version_token() joins its result with the size.
 */
#include "ledger_core/hash.h"

#include <algorithm>
#include <cstring>

namespace ledger_core {
namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL;  // keys are zero, so the initial words are the constants
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void absorb(uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

// Builds the word by shifts, so the host's byte order has no effect: bytes 01 02 give 0x0201. n
// may be 0, which gives 0, and must not exceed 8.
uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

SipHash13::SipHash13(uint64_t length) : length_(length) {
  const SipState start;
  v0_ = start.v0;
  v1_ = start.v1;
  v2_ = start.v2;
  v3_ = start.v3;
  // The length prefix is exactly one 8-byte word, so the content starts word-aligned.
  absorb(length);
}

void SipHash13::absorb(uint64_t word) {
  SipState s{v0_, v1_, v2_, v3_};
  s.absorb(word);
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHash13::update(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  if (tail_size_ > 0) {
    // With 5 bytes held and 10 coming in, 3 complete the word and the other 7 become the new tail.
    const std::size_t take = std::min(n, 8 - tail_size_);
    std::memcpy(tail_ + tail_size_, p, take);
    tail_size_ += take;
    p += take;
    n -= take;
    if (tail_size_ < 8) return;
    absorb(load_le(tail_, 8));
    tail_size_ = 0;
  }
  SipState s{v0_, v1_, v2_, v3_};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.absorb(load_le(p + i, 8));
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
  std::memcpy(tail_, p + i, n - i);
  tail_size_ = n - i;
}

uint64_t SipHash13::finish() {
  // The length prefix counts as 8 bytes of input. Only the low byte of the total survives the
  // shift; the tail holds at most 7 bytes, so the two never overlap. Three bytes of content give
  // 11, a top byte of 0x0b.
  const uint64_t total = length_ + 8;
  absorb(load_le(tail_, tail_size_) | (total << 56));
  SipState s{v0_, v1_, v2_, v3_};
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();  // three finalisation rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash13(std::string_view bytes) {
  SipHash13 h(bytes.size());
  h.update(bytes);
  return h.finish();
}

std::string hex16(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the last digit back, so leading zeros stay: 255 gives "00000000000000ff".
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[value & 0xf];
    value >>= 4;
  }
  return out;
}

std::string version_token(std::string_view content) {
  return std::to_string(content.size()) + ":" + hex16(siphash13(content));
}

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string fnv1a64_hex(std::string_view bytes) { return hex16(fnv1a64(bytes)); }

}  // namespace ledger_core
