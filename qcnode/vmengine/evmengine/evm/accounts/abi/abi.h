// A contract's call interface: constructor, methods and events with their
// typed arguments, read from the JSON form of the Solidity contract ABI;
// signatures, 4-byte selectors and event topics; the call-data encoder
// (Pack) and the decoder of return data and event data (Unpack).
//
// Addresses are the node's 24-byte Address: encoded as 8 zero bytes and the
// 24 address bytes in one word, decoded from the last 24 bytes of a word.
// Methods and events are kept by name alone (the last of several overloads
// remains). An ABI is not changed after it has been read and may then be
// read from any thread; encoding and decoding keep no state.
#pragma once

#include <istream>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmengine/evmengine/evm/accounts/abi/type.h"

namespace qc::vmengine::evmengine::evm::accounts::abi {

struct Argument {
  std::string Name;
  abi::Type Type;
  bool Indexed = false;
  // Fills the argument from one JSON object.
  Error UnmarshalJSON(std::string_view data);
};

// Where decoded values go: a place of one host type (an ArgValue whose type
// is set, e.g. from ArgValue::Zero), a dynamically typed holder (any value),
// a record of named fields, or a list of places. Places refer to the
// caller's storage, which must outlive the decode.
class Place {
 public:
  enum class Kind { Typed, Holder, Record, List };
  struct Field {
    std::string name;
    Place* place;
  };
  static Place Typed(ArgValue* v) { return Place(Kind::Typed, v); }
  static Place Holder(ArgValue* v) { return Place(Kind::Holder, v); }
  static Place Record(std::vector<Field> fields) {
    Place p(Kind::Record, nullptr);
    p.fields_ = std::move(fields);
    return p;
  }
  static Place List(std::vector<Place*> elems) {
    Place p(Kind::List, nullptr);
    p.elems_ = std::move(elems);
    return p;
  }
  Kind kind() const { return kind_; }
  ArgValue* value() const { return value_; }
  const std::vector<Field>& fields() const { return fields_; }
  const std::vector<Place*>& elems() const { return elems_; }
  // The name of the place's type in error texts.
  std::string TypeName() const;

 private:
  Place(Kind k, ArgValue* v) : kind_(k), value_(v) {}
  Kind kind_;
  ArgValue* value_;
  std::vector<Field> fields_;
  std::vector<Place*> elems_;
};

class Arguments : public std::vector<Argument> {
 public:
  using std::vector<Argument>::vector;
  Arguments NonIndexed() const;
  size_t LengthNonIndexed() const;
  bool isTuple() const { return size() > 1; }

  // Head and tail encoding of one value per argument (indexed ones included).
  Result<Bytes> Pack(const std::vector<ArgValue>& values) const;
  Result<Bytes> PackValues(const std::vector<ArgValue>& values) const { return Pack(values); }
  // One value per non-indexed argument.
  Result<std::vector<ArgValue>> UnpackValues(std::span<const uint8_t> data) const;
  Error Unpack(Place* target, std::span<const uint8_t> data) const;
};

struct Method {
  std::string Name;
  bool Const = false;
  Arguments Inputs;
  Arguments Outputs;

  std::string Sig() const;
  Bytes Id() const;
  std::string String() const;
};

struct Event {
  std::string Name;
  bool Anonymous = false;
  Arguments Inputs;

  common::Hash Id() const;
  std::string String() const;
};

struct ABI {
  Method Constructor;
  std::unordered_map<std::string, Method> Methods;
  std::unordered_map<std::string, Event> Events;

  Error UnmarshalJSON(std::string_view data);
  // The empty name encodes the constructor's inputs without a selector.
  Result<Bytes> Pack(const std::string& name, const std::vector<ArgValue>& values) const;
  Error Unpack(Place* target, const std::string& name, std::span<const uint8_t> data) const;
  Result<Method> MethodById(std::span<const uint8_t> data) const;
};

// Reads one JSON value from the stream (bytes after it are left unread).
Result<ABI> JSON(std::istream& reader);

// The 32-byte word of n modulo 2^256 (two's complement); n is reduced in place.
Bytes U256(BigInt& n);

// One value decoded at byte position index of data.
Result<ArgValue> toNativeType(uint64_t index, const Type& t, std::span<const uint8_t> data);

}  // namespace qc::vmengine::evmengine::evm::accounts::abi
