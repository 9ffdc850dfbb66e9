// "0x"-prefixed hex text of the EVM packages: data (two digits per byte) and
// quantities (no leading zeros, zero is "0x0"), the value types Bytes, Big,
// Uint64 and Uint with text and JSON forms, and the fixed-length decoders
// used by hashes and addresses. Stateless apart from the shared error values;
// safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/math/big.h"

namespace qc::vmengine::evmengine::evm::common::hexutil {

using math::BigInt;

// Code carried by this package's own decoding errors.
inline constexpr int kDecErrorCode = -3;
inline bool IsDecError(const Error& e) { return e.code() == kDecErrorCode; }

inline const Error ErrEmptyString = Error::Coded(kDecErrorCode, "empty hex string");
inline const Error ErrSyntax = Error::Coded(kDecErrorCode, "invalid hex string");
inline const Error ErrMissingPrefix = Error::Coded(kDecErrorCode, "hex string without 0x prefix");
inline const Error ErrOddLength = Error::Coded(kDecErrorCode, "hex string of odd length");
inline const Error ErrEmptyNumber = Error::Coded(kDecErrorCode, "hex string \"0x\"");
inline const Error ErrLeadingZero = Error::Coded(kDecErrorCode, "hex number with leading zero digits");
inline const Error ErrUint64Range = Error::Coded(kDecErrorCode, "hex number > 64 bits");
inline const Error ErrUintRange = Error::Coded(kDecErrorCode, "hex number > 64 bits");
inline const Error ErrBig256Range = Error::Coded(kDecErrorCode, "hex number > 256 bits");

// The JSON reader's type-mismatch error: a value text and the target type.
Error JSONTypeError(std::string_view value, std::string_view typeName);

std::string Encode(std::span<const uint8_t> b);
std::string EncodeUint64(uint64_t i);
std::string EncodeBig(const BigInt& b);

// The bytes of "0x…" data text; bytes decoded before a failure come with the error.
std::pair<std::vector<uint8_t>, Error> Decode(std::string_view input);
std::pair<uint64_t, Error> DecodeUint64(std::string_view input);

// Decodes exactly out.size() bytes of data text; out is not written on failure.
Error UnmarshalFixedText(std::string_view typname, std::string_view input, std::span<uint8_t> out);
// The same on a JSON string value.
Error UnmarshalFixedJSON(std::string_view typname, std::string_view input, std::span<uint8_t> out);

// Whether a hex digit; its value.
bool IsHexDigit(char c);
int HexValue(char c);
bool Has0xPrefix(std::string_view s);
// The text between the quotes of a JSON string value, or an error naming typname.
std::pair<std::string_view, Error> JSONString(std::string_view input, std::string_view typname);

// A GraphQL scalar input.
using GraphQLInput = std::variant<std::monostate, std::string, int32_t, int64_t, double, bool>;
std::string GraphQLTypeName(const GraphQLInput& in);

// Byte string with "0x" hex text.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::vector<uint8_t> b) : b_(std::move(b)) {}  // NOLINT
  std::string MarshalText() const { return Encode(b_); }
  std::string String() const { return Encode(b_); }
  std::string MarshalJSON() const { return "\"" + Encode(b_) + "\""; }
  Error UnmarshalText(std::string_view input);
  Error UnmarshalJSON(std::string_view input);
  static const char* ImplementsGraphQLType() { return "Bytes"; }
  Error UnmarshalGraphQL(const GraphQLInput& in);
  const std::vector<uint8_t>& bytes() const { return b_; }
  std::vector<uint8_t>& bytes() { return b_; }
  bool operator==(const Bytes&) const = default;

 private:
  std::vector<uint8_t> b_;
};

// Unsigned number up to 256 bits with hex quantity text.
class Big {
 public:
  Big() = default;
  Big(BigInt v) : v_(std::move(v)) {}  // NOLINT
  const BigInt& ToInt() const { return v_; }
  BigInt& ToInt() { return v_; }
  std::string MarshalText() const { return EncodeBig(v_); }
  std::string String() const { return EncodeBig(v_); }
  std::string MarshalJSON() const { return "\"" + EncodeBig(v_) + "\""; }
  Error UnmarshalText(std::string_view input);
  Error UnmarshalJSON(std::string_view input);
  static const char* ImplementsGraphQLType() { return "BigInt"; }
  Error UnmarshalGraphQL(const GraphQLInput& in);

 private:
  BigInt v_;
};

// Unsigned 64-bit number with hex quantity text.
class Uint64 {
 public:
  Uint64() = default;
  Uint64(uint64_t v) : v_(v) {}  // NOLINT
  uint64_t value() const { return v_; }
  std::string MarshalText() const { return EncodeUint64(v_); }
  std::string String() const { return EncodeUint64(v_); }
  std::string MarshalJSON() const { return "\"" + EncodeUint64(v_) + "\""; }
  Error UnmarshalText(std::string_view input);
  Error UnmarshalJSON(std::string_view input);
  static const char* ImplementsGraphQLType() { return "Long"; }
  Error UnmarshalGraphQL(const GraphQLInput& in);

 private:
  uint64_t v_ = 0;
};

// Unsigned machine-word number (64 bits) with hex quantity text.
class Uint {
 public:
  Uint() = default;
  Uint(uint64_t v) : v_(v) {}  // NOLINT
  uint64_t value() const { return v_; }
  std::string MarshalText() const { return EncodeUint64(v_); }
  std::string String() const { return EncodeUint64(v_); }
  std::string MarshalJSON() const { return "\"" + EncodeUint64(v_) + "\""; }
  Error UnmarshalText(std::string_view input);
  Error UnmarshalJSON(std::string_view input);

 private:
  uint64_t v_ = 0;
};

}  // namespace qc::vmengine::evmengine::evm::common::hexutil
