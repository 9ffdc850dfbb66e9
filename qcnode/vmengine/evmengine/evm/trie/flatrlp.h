// RLP pieces of node encodings written straight into a flat buffer whose
// size the caller has worked out first: string and list headers and the
// compact (hex-prefix) form of a nibble key as an RLP string. The same bytes
// as the encoder buffer gives, without its list bookkeeping and final copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vmengine/evmengine/evm/trie/node.h"

namespace qc::vmengine::evmengine::evm::trie::flatrlp {

// Bytes of the big-endian length in a long header.
inline size_t lengthBytes(size_t n) {
  size_t k = 1;
  while (n >>= 8) ++k;
  return k;
}

inline size_t headSize(size_t payload) { return payload < 56 ? 1 : 1 + lengthBytes(payload); }

inline uint8_t* putHead(uint8_t* out, size_t payload, uint8_t shortBase, uint8_t longBase) {
  if (payload < 56) {
    *out++ = static_cast<uint8_t>(shortBase + payload);
    return out;
  }
  const size_t k = lengthBytes(payload);
  *out++ = static_cast<uint8_t>(longBase + k);
  for (size_t i = k; i-- > 0;) *out++ = static_cast<uint8_t>(payload >> (8 * i));
  return out;
}

inline size_t listSize(size_t payload) { return headSize(payload) + payload; }
inline uint8_t* putListHead(uint8_t* out, size_t payload) { return putHead(out, payload, 0xC0, 0xF7); }

// A byte string: a single byte below 0x80 is its own encoding.
inline size_t stringSize(ByteView b) {
  if (b.size() == 1 && b[0] <= 0x7F) return 1;
  return headSize(b.size()) + b.size();
}
inline uint8_t* putString(uint8_t* out, ByteView b) {
  if (b.size() == 1 && b[0] <= 0x7F) {
    *out++ = b[0];
    return out;
  }
  out = putHead(out, b.size(), 0x80, 0xB7);
  if (!b.empty()) std::memcpy(out, b.data(), b.size());
  return out + b.size();
}

// The compact form of hex (nibbles, optionally ending in the terminator 16)
// as an RLP string.
inline size_t compactStringSize(ByteView hex) {
  const size_t nibbles = hex.size() - (hasTerm(hex) ? 1 : 0);
  const size_t len = nibbles / 2 + 1;
  if (len == 1) return 1;  // the flag byte alone is below 0x80
  return headSize(len) + len;
}
inline uint8_t* putCompactString(uint8_t* out, ByteView hex) {
  const bool term = hasTerm(hex);
  if (term) hex = hex.first(hex.size() - 1);
  const size_t len = hex.size() / 2 + 1;
  if (len > 1) out = putHead(out, len, 0x80, 0xB7);
  uint8_t flag = static_cast<uint8_t>(term ? 1 << 5 : 0);
  if (hex.size() & 1) {
    flag = static_cast<uint8_t>(flag | 1 << 4 | hex[0]);
    hex = hex.subspan(1);
  }
  *out++ = flag;
  for (size_t ni = 0; ni < hex.size(); ni += 2) *out++ = static_cast<uint8_t>(hex[ni] << 4 | hex[ni + 1]);
  return out;
}

}  // namespace qc::vmengine::evmengine::evm::trie::flatrlp
