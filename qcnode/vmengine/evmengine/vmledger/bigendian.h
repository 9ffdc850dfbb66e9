// Big-endian pieces of the written forms this package builds by hand, and
// bounded reads that fail with the codec's overflow text.
#pragma once

#include <algorithm>
#include <cstdint>

#include "types/core/codec.h"
#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::vmledger {

inline void put16(types::Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(types::Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
template <class A>
void putRaw(types::Bytes& b, const A& a) {
  b.insert(b.end(), a.begin(), a.end());
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// The next n bytes, or the overflow error when fewer are left.
inline Error need(types::ByteReader& r, int64_t n, types::ByteView& out) {
  if (r.Len() < n) return Error::Text(util::strfmt::Sprintf("read overflow : %d*%d>%d", 1, n, r.Len()));
  out = r.Next(n);
  return {};
}
inline Error take(types::ByteReader& r, uint8_t* out, size_t n) {
  types::ByteView v;
  if (Error e = need(r, static_cast<int64_t>(n), v)) return e;
  std::copy(v.begin(), v.end(), out);
  return {};
}
inline Error takeU32(types::ByteReader& r, uint32_t& v) {
  uint8_t b[4];
  if (Error e = take(r, b, 4)) return e;
  v = get32(b);
  return {};
}

}  // namespace qc::vmengine::evmengine::vmledger
