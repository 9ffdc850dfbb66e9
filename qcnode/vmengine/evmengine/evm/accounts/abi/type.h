// Contract ABI types and the host values they carry.
//
// `Type` is one parsed ABI type text ("uint256", "address", "bytes32[]", …);
// `HostType` names the exact host value type that carries it and `ArgValue`
// is one dynamically typed host value, exchanged with the encoder and the
// decoder. An address is this system's 24-byte Address (type text
// "address", so signatures and selectors are the standard's).
//
// Types and values are plain values: copies share only immutable HostType
// descriptors, so they may be read from any thread. Nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/common/types.h"

namespace qc::vmengine::evmengine::evm::accounts::abi {

using Bytes = std::vector<uint8_t>;
using common::math::BigInt;

// Kinds of host value.
enum class ValueKind : uint8_t {
  Invalid,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  BigInt,  // a reference to an arbitrary-precision signed integer
  String,
  List,        // any length
  FixedArray,  // fixed length
};
std::string KindName(ValueKind k);

// The exact host type of a value: its kind, for lists and fixed arrays the
// element's host type and, for a fixed array, the length. Address is the
// 24-byte fixed array of bytes marked as the Address type.
struct HostType {
  ValueKind kind = ValueKind::Invalid;
  std::shared_ptr<const HostType> elem;
  int64_t len = 0;
  bool address = false;

  std::string String() const;
  bool operator==(const HostType& o) const;
};
using HostTypeRef = std::shared_ptr<const HostType>;

HostTypeRef HostOf(ValueKind k);  // a kind without element (not List/FixedArray)
HostTypeRef ListOf(HostTypeRef elem);
HostTypeRef ArrayOf(HostTypeRef elem, int64_t len);
HostTypeRef AddressHost();

// One host value. Lists and fixed arrays of bytes keep their bytes in one
// byte string; other lists and arrays keep ArgValue elements.
class ArgValue {
 public:
  ArgValue() = default;
  static ArgValue Bool(bool b);
  static ArgValue Int(ValueKind k, int64_t v);    // Int8 … Int64
  static ArgValue Uint(ValueKind k, uint64_t v);  // Uint8 … Uint64
  static ArgValue Big(BigInt v);
  static ArgValue String(std::string s);
  static ArgValue ByteList(Bytes b);    // []uint8
  static ArgValue ByteArray(Bytes b);   // [N]uint8, N = size
  static ArgValue Addr(const common::Address& a);
  static ArgValue List(HostTypeRef elem, std::vector<ArgValue> elems);
  static ArgValue Array(HostTypeRef elem, std::vector<ArgValue> elems);
  // The zero value of a host type (a typed place for decoding).
  static ArgValue Zero(HostTypeRef t);

  bool IsValid() const { return type_ != nullptr; }
  ValueKind Kind() const { return type_ ? type_->kind : ValueKind::Invalid; }
  const HostTypeRef& Type() const { return type_; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  const BigInt& AsBig() const { return std::get<BigInt>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  // Bytes of a byte list or byte array.
  bool HoldsBytes() const { return std::holds_alternative<Bytes>(v_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  common::Address AsAddress() const;

  // Lists and arrays: element count, element i (bytes come out as Uint8).
  size_t Len() const;
  ArgValue At(size_t i) const;

  bool operator==(const ArgValue& o) const { return Equal(o); }
  bool Equal(const ArgValue& o) const;

 private:
  HostTypeRef type_;
  std::variant<std::monostate, bool, int64_t, uint64_t, BigInt, std::string, Bytes, std::vector<ArgValue>> v_;
};

// ABI type codes.
enum : uint8_t {
  IntTy = 0,
  UintTy = 1,
  BoolTy = 2,
  StringTy = 3,
  SliceTy = 4,
  ArrayTy = 5,
  AddressTy = 6,
  FixedBytesTy = 7,
  BytesTy = 8,
  HashTy = 9,
  FixedPointTy = 10,
  FunctionTy = 11,
};

struct Type {
  std::shared_ptr<const Type> Elem;  // lists and fixed arrays only
  ValueKind Kind = ValueKind::Invalid;
  HostTypeRef Host;                  // the exact host value type
  int64_t Size = 0;
  uint8_t T = 0;
  std::string stringKind;            // the type text as given

  const std::string& String() const { return stringKind; }
  bool requiresLengthPrefix() const { return T == StringTy || T == BytesTy || T == SliceTy; }
};

// List and array levels a type text may nest.
inline constexpr int kMaxTypeNesting = 64;

Result<Type> NewType(const std::string& t);

// Inline words of a fixed array (its Size times that of nested fixed-array
// elements); 1 for every other type. Saturates instead of overflowing.
uint64_t getArraySize(const Type& t);

}  // namespace qc::vmengine::evmengine::evm::accounts::abi
