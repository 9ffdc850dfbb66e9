// Small helpers shared by this package's tests.
#pragma once

#include <string>
#include <string_view>

#include "types/codec.h"

namespace qc::types::testutil {

// The result is one byte per pair of digits, high digit first.
inline Bytes Hex(std::string_view s) {
  Bytes out;
  // Setting bit 0x20 folds upper case to lower, so 'B' and 'b' both give 11.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size();) {
    // Spaces may separate pairs but not split one.
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
    i += 2;
  }
  return out;
}

inline std::string ToHex(ByteView b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(k[x >> 4]);
    s.push_back(k[x & 15]);
  }
  return s;
}

// The view borrows the characters, so they must outlive it.
inline ByteView Str(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace qc::types::testutil
