// The 32-byte Hash and the node's 24-byte Address as the EVM packages use
// them, with their text, JSON, database-column and printf-directive forms.
// Every conversion into an Address keeps the last 24 bytes of a longer input
// and right-aligns a shorter one: a 20-byte EVM address lands in bytes 4..23
// behind four zero bytes. Plain values; safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"
#include "vmengine/evmengine/evm/common/math/big.h"

namespace qc::vmengine::evmengine::evm::common {

using math::BigInt;

inline constexpr size_t HashLength = 32;
inline constexpr size_t AddressLength = 24;

// A database column value handed to Scan.
using ScanInput = std::variant<std::monostate, std::vector<uint8_t>, std::string, int64_t>;

struct Hash : std::array<uint8_t, HashLength> {
  static constexpr const char* kRlpName = "common.Hash";

  std::vector<uint8_t> Bytes() const { return {begin(), end()}; }
  BigInt Big() const;
  std::string Hex() const;
  std::string String() const { return Hex(); }
  std::string TerminalString() const;
  std::string MarshalText() const { return Hex(); }
  Error UnmarshalText(std::string_view input);
  Error UnmarshalJSON(std::string_view input);
  std::string MarshalJSON() const { return "\"" + Hex() + "\""; }
  void SetBytes(std::span<const uint8_t> b);
  Error Scan(const ScanInput& src);
  std::vector<uint8_t> Value() const { return Bytes(); }
  // The text for one printf directive letter; `sharp` is the "#" flag.
  std::string Format(char verb, bool sharp = false) const;
  void Generate(std::mt19937_64& rand);
  static const char* ImplementsGraphQLType() { return "Bytes32"; }
  Error UnmarshalGraphQL(const hexutil::GraphQLInput& in);
};

struct Address : std::array<uint8_t, AddressLength> {
  static constexpr const char* kRlpName = "common.Address";

  std::vector<uint8_t> Bytes() const { return {begin(), end()}; }
  // Bytes 0..7 zero, then the 24 address bytes.
  common::Hash Hash() const;
  BigInt Big() const;
  std::string Hex() const { return checksumHex(); }
  std::string String() const { return checksumHex(); }
  std::string MarshalText() const { return hex(); }
  Error UnmarshalText(std::string_view input);
  Error UnmarshalJSON(std::string_view input);
  std::string MarshalJSON() const { return "\"" + hex() + "\""; }
  void SetBytes(std::span<const uint8_t> b);
  Error Scan(const ScanInput& src);
  std::vector<uint8_t> Value() const { return Bytes(); }
  std::string Format(char verb, bool sharp = false) const;
  static const char* ImplementsGraphQLType() { return "Address"; }
  Error UnmarshalGraphQL(const hexutil::GraphQLInput& in);

  std::string hex() const;
  std::string checksumHex() const;
};

Hash BytesToHash(std::span<const uint8_t> b);
Hash HexToHash(std::string_view s);
Address BytesToAddress(std::span<const uint8_t> b);
Address HexToAddress(std::string_view s);
Address BigToAddress(const BigInt& b);

// Bytes from hex text with or without "0x"; odd length gets a leading zero;
// stops at the first bad pair. Never fails.
std::vector<uint8_t> FromHex(std::string_view s);
bool has0xPrefix(std::string_view s);
std::vector<uint8_t> Hex2Bytes(std::string_view s);
std::string Bytes2Hex(std::span<const uint8_t> b);
// An absent input stays absent; any other is copied.
std::optional<std::vector<uint8_t>> CopyBytes(const std::optional<std::vector<uint8_t>>& b);
std::vector<uint8_t> RightPadBytes(std::span<const uint8_t> b, size_t l);
std::vector<uint8_t> LeftPadBytes(std::span<const uint8_t> b, size_t l);
std::span<const uint8_t> TrimLeftZeroes(std::span<const uint8_t> b);
std::span<const uint8_t> TrimRightZeroes(std::span<const uint8_t> b);

// A duration in nanoseconds, printed like 1h2m3.5s with fractions cut to three digits.
struct PrettyDuration {
  int64_t ns = 0;
  std::string String() const;
};

// A byte count printed with binary units.
struct StorageSize {
  double v = 0;
  std::string String() const;
  std::string TerminalString() const;
};

inline const BigInt Big0{0};
inline const BigInt Big1{1};
inline const BigInt Big2{2};
inline const BigInt Big3{3};
inline const BigInt Big32{32};
inline const BigInt Big256{256};
inline const BigInt Big257{257};

}  // namespace qc::vmengine::evmengine::evm::common
