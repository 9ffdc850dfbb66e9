// Small helpers shared by the tests of the core types' rooms.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "crypto/grand/grand.h"
#include "crypto/rand/rand.h"
#include "types/core/codec.h"

namespace qc::types::testutil {

inline Bytes Hex(std::string_view s) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size();) {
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

inline ByteView Str(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// A random source whose every read fails with "reader down".
class DownReader final : public crypto::rand::IReader {
 public:
  size_t Read(std::span<uint8_t>, Error& err) override {
    err = Error::Text("reader down");
    return 0;
  }
};

// fn's answer, called while the process's secure random source fails.
template <class F>
auto WithSecureReaderDown(F&& fn) {
  DownReader down;
  crypto::grand::detail::SetSecureReader(&down);
  auto out = fn();
  crypto::grand::detail::SetSecureReader(nullptr);
  return out;
}

}  // namespace qc::types::testutil
