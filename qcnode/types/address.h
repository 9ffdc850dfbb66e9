// Account addresses and token identifiers.
//
// Address (24 bytes): bytes 0..19 the key part (KeyAddress), bytes 20..22
// the creation hour (ATU) little-endian, each byte added modulo 256 to
// address byte 0, 1 or 2, byte 23 the account class. TokenID has the same
// shape and text form. All are plain values ordered bytewise; their text form
// is the 42-character checksummed base32 (addresscodec.h).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/codec.h"
#include "types/digest.h"
#include "util/cerrors/error.h"

namespace qc::types {

inline constexpr size_t AddressSize = 24;
inline constexpr size_t KeyAddressSize = 20;
inline constexpr size_t AddressHashSize = 20;
inline constexpr size_t TokenIDSize = 24;
inline constexpr size_t addressHashOffset = 0;
inline constexpr size_t addressHashEnd = 20;
inline constexpr size_t addressATUOffset = 20;
inline constexpr size_t addressATUEnd = 23;
inline constexpr size_t AgeTimeUnitSize = 3;
inline constexpr size_t addressClassOffset = 23;
inline constexpr size_t AccountClassSize = 1;

namespace detail {
// Text, JSON and reference operations shared by the 24-byte identifiers.
template <class A>
struct AddressTextOps : DigestOps<A> {
  bool operator==(const AddressTextOps&) const = default;
  auto operator<=>(const AddressTextOps&) const = default;

  std::string EncodeToString() const;
  // Decodes the 42-character text; the value is all zero on failure.
  Error DecodeFromString(std::string_view str);
  std::string MarshalJSON() const { return "\"" + EncodeToString() + "\""; }
  // Removes every '"' from the raw token, then decodes.
  Error UnmarshalJSON(std::string_view data);
};
}  // namespace detail

struct KeyAddress : std::array<uint8_t, KeyAddressSize>, detail::DigestOps<KeyAddress> {
  bool operator==(const KeyAddress&) const = default;
  auto operator<=>(const KeyAddress&) const = default;
};

struct Address : std::array<uint8_t, AddressSize>, detail::AddressTextOps<Address> {
  using DigestOps<Address>::Xor;
  bool operator==(const Address&) const = default;
  auto operator<=>(const Address&) const = default;

  KeyAddress GetKeyAddress() const;
  uint8_t GetClass() const { return (*this)[addressClassOffset]; }
  // The 24 bytes followed by 8 zero bytes.
  Digest GetDigest() const;
  // Bytes 0 to 7.
  ShortDigest GetShortDigest() const;
  // 48 lower-case hexadecimal digits.
  std::string ToHex() const;
};

struct TokenID : std::array<uint8_t, TokenIDSize>, detail::AddressTextOps<TokenID> {
  using DigestOps<TokenID>::Xor;
  bool operator==(const TokenID&) const = default;
  auto operator<=>(const TokenID&) const = default;
};

inline int CmpAddress(const Address& a, const Address& b) { return a.Compare(b); }
inline bool AddrLess(const Address& a, const Address& b) { return a.Compare(b) < 0; }
inline bool KeyAddrLess(const KeyAddress& a, const KeyAddress& b) { return a.Compare(b) < 0; }
inline bool TokenIDLess(const TokenID& a, const TokenID& b) { return a.Compare(b) < 0; }

// The address text of any 24 bytes.
std::string EncodeAddressFromBytes(ByteView b);
std::string EncodeTokenID(const TokenID& id);

// Removes '"', a leading "0x" and spaces, then decodes hexadecimal digits
// into a new address (missing bytes zero, extra bytes ignored). A decoding
// failure prints "AddressFromHex failed %s" and yields none.
std::optional<Address> AddressFromHex(std::string_view hexAddr);

}  // namespace qc::types
