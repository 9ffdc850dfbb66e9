// Keys that collide under the standard library's string hash whatever its
// seed, as a client can send them: libstdc++'s 64-bit std::hash of a text
// (a MurmurHash2 variant) mixes each 8-byte block into the state as
// h = (h ^ f(block)) * m with f invertible, so two blocks whose f values
// differ in the top bit alone, each followed by a block whose f values
// differ the same way, leave h as it was. A key made of `bits` such pairs
// of blocks, each pair taken in one of its two forms, is one of 2^bits keys
// of one hash. The blocks are valid UTF-8 without quotes, backslashes,
// control characters or capitals, so the keys stand in JSON text as they
// are and stay what they are when their letters are folded to lower case.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::network::jsonrpc::testing {

namespace collidingdetail {

inline constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;

inline uint64_t shiftMix(uint64_t v) { return v ^ (v >> 47); }
inline uint64_t inverse(uint64_t a) {
  uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
inline uint64_t mixed(uint64_t block) { return shiftMix(block * kMul) * kMul; }
inline uint64_t unmixed(uint64_t y) {
  const uint64_t inv = inverse(kMul);
  return shiftMix(y * inv) * inv;  // shiftMix is its own inverse
}

// Whether the 8 bytes of `block` (as they stand in memory) are valid UTF-8
// on their own, without control characters, '"', '\\' or 'A'-'Z'.
inline bool plainText(uint64_t block) {
  unsigned char b[8];
  std::memcpy(b, &block, 8);
  for (int i = 0; i < 8;) {
    const unsigned c = b[i];
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f || (c >= 'A' && c <= 'Z')) return false;
      ++i;
      continue;
    }
    int more;
    if (c >= 0xc2 && c <= 0xdf) more = 1;
    else if (c >= 0xe0 && c <= 0xef) more = 2;
    else if (c >= 0xf0 && c <= 0xf4) more = 3;
    else return false;
    if (i + more > 7) return false;
    for (int j = 1; j <= more; ++j)
      if ((b[i + j] & 0xc0) != 0x80) return false;
    if ((c == 0xe0 && b[i + 1] < 0xa0) || (c == 0xed && b[i + 1] >= 0xa0) || (c == 0xf0 && b[i + 1] < 0x90) ||
        (c == 0xf4 && b[i + 1] >= 0x90))
      return false;
    i += more + 1;
  }
  return true;
}

}  // namespace collidingdetail

// `count` different keys of 16 * bits bytes (bits the fewest with 2^bits >=
// count) that libstdc++'s std::hash<std::string> maps to one value.
inline std::vector<std::string> CollidingKeys(size_t count) {
  using namespace collidingdetail;
  size_t bits = 1;
  while ((size_t{1} << bits) < count) ++bits;
  // Two forms of each block: their mixed values differ in the top bit. The
  // first is drawn as text (six ASCII characters, then two or a two-byte
  // character), the second is what it gives; one in some 600 is text too.
  static constexpr std::string_view kAscii = " !#$%&'()*+,-./0123456789:;<=>?@[]^_`abcdefghijklmnopqrstuvwxyz{|}~";
  std::vector<std::array<uint64_t, 2>> blocks;
  for (uint64_t s = 88172645463325252ULL; blocks.size() < 2 * bits;) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    uint64_t r = s;
    unsigned char b[8];
    auto ascii = [&] {
      const char c = kAscii[r % kAscii.size()];
      r /= kAscii.size();
      return static_cast<unsigned char>(c);
    };
    for (int i = 0; i < 6; ++i) b[i] = ascii();
    const bool twoByte = r & 1;
    r >>= 1;
    if (twoByte) {
      b[6] = static_cast<unsigned char>(0xc2 + r % 30);
      b[7] = static_cast<unsigned char>(0x80 + (r / 30) % 64);
    } else {
      b[6] = ascii();
      b[7] = ascii();
    }
    uint64_t first;
    std::memcpy(&first, b, 8);
    const uint64_t other = unmixed(mixed(first) ^ (uint64_t{1} << 63));
    if (plainText(first) && plainText(other)) blocks.push_back({first, other});
  }
  std::vector<std::string> keys;
  keys.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    std::string key;
    for (size_t pair = 0; pair < bits; ++pair) {
      const size_t form = (k >> pair) & 1;
      for (uint64_t block : {blocks[2 * pair][form], blocks[2 * pair + 1][form]})
        key.append(reinterpret_cast<const char*>(&block), 8);
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace qc::network::jsonrpc::testing
