/*
 * Converts 24-byte identifiers to and from text, hexadecimal and fixed-size digests. Address and
 * TokenID share the checksummed text code through AddressTextOps, which passes the work to the
 * address codec. AddressFromHex is a separate route that checks no checksum and is lenient about
 * length.
 */
#include "types/address.h"

#include <cstdio>
#include <cstring>

#include "types/addresscodec.h"

namespace qc::types {

namespace detail {

template <class A>
std::string AddressTextOps<A>::EncodeToString() const {
  return EncodeAddressFromBytes(static_cast<const A&>(*this));
}

template <class A>
Error AddressTextOps<A>::DecodeFromString(std::string_view str) {
  A& self = static_cast<A&>(*this);
  Address a;
  Error err = DecodeAddress(str, a);
  // Runs before the error is returned, so the previous value is overwritten even when decoding
  // fails.
  std::memcpy(self.data(), a.data(), AddressSize);
  return err;
}

template <class A>
Error AddressTextOps<A>::UnmarshalJSON(std::string_view data) {
  return DecodeFromString(StripQuotes(data));
}

// The member bodies are visible only here, so another identifier type needs its own instantiation
// or it will not link.
template struct AddressTextOps<Address>;
template struct AddressTextOps<TokenID>;

}  // namespace detail

KeyAddress Address::GetKeyAddress() const {
  KeyAddress k;
  std::memcpy(k.data(), data(), KeyAddressSize);
  return k;
}

Digest Address::GetDigest() const {
  Digest d{};
  std::memcpy(d.data(), data(), AddressSize);
  return d;
}

ShortDigest Address::GetShortDigest() const {
  ShortDigest s;
  std::memcpy(s.data(), data(), ShortDigestSize);
  return s;
}

std::string Address::ToHex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * AddressSize);
  for (uint8_t b : *this) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::string EncodeAddressFromBytes(ByteView b) {
  Address a{};
  // Shorter input is padded with zeros and longer input is cut at 24 bytes.
  std::memcpy(a.data(), b.data(), std::min(b.size(), AddressSize));
  return EncodeAddress(a);
}

std::string EncodeTokenID(const TokenID& id) { return EncodeAddressFromBytes(id); }

std::optional<Address> AddressFromHex(std::string_view hexAddr) {
  std::string s = StripQuotes(hexAddr);
  // Tested before spaces go and for a lower-case x only: " 0x12" and "0X12" keep their prefix and
  // fail on the x.
  if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') s.erase(0, 2);
  std::string t;
  for (char c : s)
    if (c != ' ') t.push_back(c);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  std::string msg;
  for (size_t i = 0; i < t.size(); i += 2) {
    // The high digit is checked before the length, so "12g" reports an invalid byte, while "123"
    // reports an odd length.
    const int hi = nib(t[i]);
    if (hi < 0) {
      msg = "encoding/hex: invalid byte: " + std::to_string(static_cast<uint8_t>(t[i]));
      break;
    }
    if (i + 1 >= t.size()) {
      msg = "encoding/hex: odd length hex string";
      break;
    }
    const int lo = nib(t[i + 1]);
    if (lo < 0) {
      msg = "encoding/hex: invalid byte: " + std::to_string(static_cast<uint8_t>(t[i + 1]));
      break;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (!msg.empty()) {
    std::printf("AddressFromHex failed %s\n", msg.c_str());
    std::fflush(stdout);
    return std::nullopt;
  }
  Address a{};
  // Length is not an error: "0x01" gives a first byte of 1 and 23 zeros, and empty input gives the
  // all-zero address rather than none.
  std::memcpy(a.data(), out.data(), std::min(out.size(), AddressSize));
  return a;
}

}  // namespace qc::types
