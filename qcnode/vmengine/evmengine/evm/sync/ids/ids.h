// Identifiers of the sync layer: the 32-byte ID, the 20-byte ShortID and the
// node identifier NodeID, with their checksummed Base58 text forms and JSON
// forms. Plain values; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::sync::ids {

inline constexpr int NumBits = 256;
inline constexpr int BitsPerByte = 8;
inline constexpr const char* NodeIDPrefix = "NodeID-";

extern const Error errMissingQuotes;  // "first and last characters should be quotes"

struct ID : std::array<uint8_t, 32> {
  std::string String() const;
  std::string MarshalText() const { return String(); }
  std::string MarshalJSON() const { return "\"" + String() + "\""; }
  // "null" leaves the id as it is; otherwise a quoted cb58 text of 32 bytes.
  Error UnmarshalJSON(std::string_view b);
  Error UnmarshalText(std::string_view b) { return UnmarshalJSON(b); }
  std::string Hex() const;
  bool Less(const ID& o) const { return *this < o; }
  // Bit i (0..255): bit i%8, from the least significant, of byte i/8.
  int Bit(unsigned i) const { return ((*this)[i / BitsPerByte] >> (i % BitsPerByte)) & 1; }
  // SHA-256 of the prefixes (8 bytes big-endian each) followed by the id.
  ID Prefix(std::span<const uint64_t> prefixes) const;
};

struct ShortID : std::array<uint8_t, 20> {
  std::string String() const;
  std::string PrefixedString(std::string_view prefix) const { return std::string(prefix) + String(); }
};

struct NodeID : std::array<uint8_t, 20> {
  std::string String() const;
  std::string MarshalText() const { return String(); }
  std::string MarshalJSON() const { return "\"" + String() + "\""; }
  Error UnmarshalJSON(std::string_view b);
  Error UnmarshalText(std::string_view b) { return UnmarshalJSON(b); }
  std::vector<uint8_t> Bytes() const { return {begin(), end()}; }
  bool Less(const NodeID& o) const { return *this < o; }
};

inline const NodeID EmptyNodeID{};

Result<ID> ToID(std::span<const uint8_t> b);
Result<ShortID> ToShortID(std::span<const uint8_t> b);
Result<ShortID> ShortFromString(std::string_view s);
Result<ShortID> ShortFromPrefixedString(std::string_view s, std::string_view prefix);
Result<NodeID> NodeIDFromString(std::string_view s);

}  // namespace qc::vmengine::evmengine::evm::sync::ids
