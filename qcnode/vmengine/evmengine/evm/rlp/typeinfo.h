// Compile-time classification of the value types the RLP codec handles, their
// display names, run-time type descriptions for the field rules, and the
// per-type derivation results (field options and derivation errors) that are
// computed once on first use and kept for the life of the process.
//
// A record takes part by declaring its fields:
//
//   struct Account {
//     uint64_t Nonce; std::optional<BigInt> Balance;
//     static constexpr const char* kRlpName = "types.Account";
//     static auto RlpFields() { return std::make_tuple(rlp::F("Nonce", &Account::Nonce),
//                                                      rlp::F("Balance", &Account::Balance, "optional")); }
//   };
//
// A type may write or read itself through `Error EncodeRLP(rlp::Writer&) const`
// and `Error DecodeRLP(rlp::Stream&)`. Fixed byte arrays (std::array<uint8_t,N>
// and classes derived from it) are byte strings of exactly N bytes.
// Derivation results are published once under a lock; later reads are
// lock-free. Safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/rlp/errors.h"
#include "vmengine/evmengine/evm/rlp/internal/rlpstruct/rlpstruct.h"

namespace qc::vmengine::evmengine::evm::rlp {

using BigInt = common::math::BigInt;
using rlpstruct_Tags = internal::rlpstruct::Tags;
using Tags = internal::rlpstruct::Tags;

class Writer;
class Stream;

// A byte string that already holds one complete RLP encoding.
struct RawValue : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  RawValue() = default;
  explicit RawValue(std::vector<uint8_t> v) : std::vector<uint8_t>(std::move(v)) {}
};

// A dynamic value: either empty, a byte string, or a list of dynamic values.
struct Value {
  enum class Tag : uint8_t { Empty, Bytes, List } tag = Tag::Empty;
  std::vector<uint8_t> bytes;
  std::vector<Value> list;
  bool operator==(const Value&) const = default;
};

// One declared field of a record: name, member, option text, public or not.
template <class S, class M>
struct FieldDesc {
  using Struct = S;
  using Member = M;
  const char* name;
  M S::*ptr;
  const char* tag;
  bool exported;
};
template <class S, class M>
constexpr FieldDesc<S, M> F(const char* name, M S::*ptr, const char* tag = "") {
  return {name, ptr, tag, true};
}
// A field that does not take part (a private field of the record).
template <class S, class M>
constexpr FieldDesc<S, M> Private(const char* name, M S::*ptr, const char* tag = "") {
  return {name, ptr, tag, false};
}

namespace detail {

template <class T>
struct PtrTraits : std::false_type {};
template <class T>
struct PtrTraits<std::optional<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct PtrTraits<std::unique_ptr<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct PtrTraits<std::shared_ptr<T>> : std::true_type {
  using Elem = T;
};

// Sequences: std::vector and classes derived from it.
template <class T, class A>
std::vector<T, A>* asVec(std::vector<T, A>*);
void asVec(...);
template <class T, class V = decltype(asVec(static_cast<T*>(nullptr)))>
struct VecTraits : std::true_type {
  using Elem = typename std::remove_pointer_t<V>::value_type;
};
template <class T>
struct VecTraits<T, void> : std::false_type {};

template <class T>
struct ArrTraits : std::false_type {};
template <class T, size_t N>
struct ArrTraits<std::array<T, N>> : std::true_type {
  using Elem = T;
  static constexpr size_t Size = N;
};

template <size_t N>
std::integral_constant<size_t, N> byteArrayLen(const std::array<uint8_t, N>*);
std::integral_constant<size_t, size_t(-1)> byteArrayLen(...);

}  // namespace detail

template <class T>
inline constexpr bool IsPtr = detail::PtrTraits<T>::value;
template <class T>
inline constexpr bool IsBigInt = std::is_same_v<T, BigInt>;
template <class T>
constexpr bool isBigPtrF() {
  if constexpr (IsPtr<T>) {
    return IsBigInt<typename detail::PtrTraits<T>::Elem>;
  } else {
    return false;
  }
}
// A reference to a big integer.
template <class T>
inline constexpr bool IsBigPtr = isBigPtrF<T>();
template <class T>
inline constexpr bool IsUint = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;
template <class T>
inline constexpr size_t ByteArrayLen = decltype(detail::byteArrayLen(static_cast<T*>(nullptr)))::value;
template <class T>
inline constexpr bool IsByteArray = ByteArrayLen<T> != size_t(-1);
template <class T>
concept HasEncodeRLP = requires(const T& v, Writer& w) {
  { v.EncodeRLP(w) } -> std::same_as<Error>;
};
template <class T>
concept HasDecodeRLP = requires(T& v, Stream& s) {
  { v.DecodeRLP(s) } -> std::same_as<Error>;
};
template <class T>
concept IsRecord = requires { T::RlpFields(); };
template <class T>
inline constexpr bool IsBytes = std::is_base_of_v<std::vector<uint8_t>, T> && !std::is_same_v<T, RawValue>;
template <class T>
inline constexpr bool IsVec = detail::VecTraits<T>::value && !IsBytes<T> && !std::is_same_v<T, RawValue>;
template <class T>
inline constexpr bool IsArr = detail::ArrTraits<T>::value && !IsByteArray<T>;

// The display name of a type.
template <class T>
std::string TypeName() {
  if constexpr (requires { T::kRlpName; }) {
    return T::kRlpName;
  } else if constexpr (std::is_same_v<T, RawValue>) {
    return "rlp.RawValue";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (IsUint<T>) {
    return "uint" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsBigInt<T>) {
    return "big.Int";
  } else if constexpr (IsPtr<T>) {
    return "*" + TypeName<typename detail::PtrTraits<T>::Elem>();
  } else if constexpr (IsBytes<T>) {
    return "[]uint8";
  } else if constexpr (detail::VecTraits<T>::value) {
    return "[]" + TypeName<typename detail::VecTraits<T>::Elem>();
  } else if constexpr (IsByteArray<T>) {
    return "[" + std::to_string(ByteArrayLen<T>) + "]uint8";
  } else if constexpr (detail::ArrTraits<T>::value) {
    return "[" + std::to_string(detail::ArrTraits<T>::Size) + "]" + TypeName<typename detail::ArrTraits<T>::Elem>();
  } else {
    return "?";
  }
}

namespace detail {
std::recursive_mutex& deriveMutex();

// A value computed once per type under the derivation lock; a recursive
// request while it is being computed sees the empty default.
template <class Tag, class T, class V, class Fn>
const V& onceValue(Fn&& fn) {
  static std::atomic<bool> ready{false};
  static V value{};
  static bool inProgress = false;
  if (ready.load(std::memory_order_acquire)) return value;
  std::lock_guard<std::recursive_mutex> g(deriveMutex());
  if (ready.load(std::memory_order_relaxed) || inProgress) return value;
  inProgress = true;
  V v = fn();
  value = std::move(v);
  inProgress = false;
  ready.store(true, std::memory_order_release);
  return value;
}
struct DescribeTag {};
struct StructTag {};
struct WriterErrTag {};
struct DecoderErrTag {};

template <class Tuple, class Fn, size_t... I>
void forEachImpl(Tuple&& t, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::integral_constant<size_t, I>{}, std::get<I>(t)), ...);
}
}  // namespace detail

// Calls fn(index, field) for every element of a field tuple.
template <class Tuple, class Fn>
void ForEachField(Tuple&& t, Fn&& fn) {
  detail::forEachImpl(t, fn, std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<Tuple>>>{});
}

// The run-time description of a type for the field rules.
template <class T>
std::shared_ptr<const internal::rlpstruct::Type> Describe() {
  using internal::rlpstruct::Type;
  using internal::rlpstruct::TypeKind;
  return detail::onceValue<detail::DescribeTag, T, std::shared_ptr<const Type>>([] {
    auto t = std::make_shared<Type>();
    t->Name = TypeName<T>();
    t->IsEncoder = HasEncodeRLP<T>;
    t->IsDecoder = HasDecodeRLP<T>;
    if constexpr (std::is_same_v<T, bool>) {
      t->Kind = TypeKind::Bool;
    } else if constexpr (IsUint<T>) {
      t->Kind = TypeKind::Uint;
      t->Bits = sizeof(T) * 8;
    } else if constexpr (std::is_same_v<T, std::string>) {
      t->Kind = TypeKind::String;
    } else if constexpr (IsPtr<T>) {
      t->Kind = TypeKind::Ptr;
      t->Elem = Describe<typename detail::PtrTraits<T>::Elem>();
    } else if constexpr (detail::VecTraits<T>::value) {
      t->Kind = TypeKind::Slice;
      t->Elem = Describe<typename detail::VecTraits<T>::Elem>();
    } else if constexpr (IsByteArray<T>) {
      t->Kind = TypeKind::Array;
      t->Elem = Describe<uint8_t>();
    } else if constexpr (detail::ArrTraits<T>::value) {
      t->Kind = TypeKind::Array;
      t->Elem = Describe<typename detail::ArrTraits<T>::Elem>();
    } else if constexpr (IsRecord<T> || IsBigInt<T>) {
      t->Kind = TypeKind::Struct;
    } else if constexpr (std::is_same_v<T, Value>) {
      t->Kind = TypeKind::Interface;
    }
    return std::shared_ptr<const Type>(t);
  });
}

// The field options of a record type, by declared field index.
struct StructInfo {
  Error tagErr;                 // an invalid option or order, as "rlp: invalid struct tag ..."
  std::vector<bool> kept;       // per declared field: takes part
  std::vector<Tags> tags;       // per declared field
  size_t firstOptional = SIZE_MAX;  // declared index of the first optional field
};

template <class T>
const StructInfo& GetStructInfo() {
  return detail::onceValue<detail::StructTag, T, StructInfo>([] {
    StructInfo info;
    std::vector<internal::rlpstruct::Field> all;
    auto fields = T::RlpFields();
    ForEachField(fields, [&](auto idx, const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      all.push_back({f.name, static_cast<int64_t>(idx.value), f.exported, Describe<M>(), f.tag});
    });
    info.kept.assign(all.size(), false);
    info.tags.assign(all.size(), Tags{});
    auto p = internal::rlpstruct::ProcessFields(all, TypeName<T>());
    if (p.err) {
      info.tagErr = Error::Text(p.err->Error());
      return info;
    }
    for (size_t i = 0; i < p.fields.size(); ++i) {
      size_t idx = static_cast<size_t>(p.fields[i].Index);
      info.kept[idx] = true;
      info.tags[idx] = p.tags[i];
      if (p.tags[i].Optional && info.firstOptional == SIZE_MAX) info.firstOptional = idx;
    }
    return info;
  });
}

namespace detail {
Error structFieldError(const Error& err, const std::string& typ, const std::string& field);

template <class T, bool Writing>
Error deriveErr();

template <class T, bool Writing>
Error cachedErr() {
  using Tag = std::conditional_t<Writing, WriterErrTag, DecoderErrTag>;
  return onceValue<Tag, T, Error>([] { return deriveErr<T, Writing>(); });
}

template <class T, bool Writing>
Error deriveErr() {
  if constexpr (std::is_same_v<T, RawValue> || IsBigInt<T>) {
    return Error();
  } else if constexpr (IsPtr<T>) {
    using E = typename PtrTraits<T>::Elem;
    if constexpr (IsBigInt<E>) return Error();
    else return cachedErr<E, Writing>();
  } else if constexpr (Writing && HasEncodeRLP<T>) {
    return Error();
  } else if constexpr (!Writing && HasDecodeRLP<T>) {
    return Error();
  } else if constexpr (std::is_same_v<T, bool> || IsUint<T> || std::is_same_v<T, std::string> || IsBytes<T> ||
                       IsByteArray<T> || std::is_same_v<T, Value>) {
    return Error();
  } else if constexpr (IsVec<T>) {
    return cachedErr<typename VecTraits<T>::Elem, Writing>();
  } else if constexpr (IsArr<T>) {
    return cachedErr<typename ArrTraits<T>::Elem, Writing>();
  } else if constexpr (IsRecord<T>) {
    const StructInfo& info = GetStructInfo<T>();
    if (info.tagErr) return info.tagErr;
    Error err;
    auto fields = T::RlpFields();
    ForEachField(fields, [&](auto idx, const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      if (err || !info.kept[idx.value]) return;
      Error fe = cachedErr<M, Writing>();
      if (fe) err = structFieldError(fe, TypeName<T>(), f.name);
    });
    return err;
  } else {
    return Error::Text(util::strfmt::Sprintf("rlp: type %v is not RLP-serializable", TypeName<T>()));
  }
}
}  // namespace detail

// The error that stops deriving the writer (Writing) or decoder of T, or none.
template <class T>
Error WriterError() {
  return detail::cachedErr<T, true>();
}
template <class T>
Error DecoderError() {
  return detail::cachedErr<T, false>();
}

// Whether a value counts as zero for trailing optional fields.
template <class T>
bool IsZero(const T& v) {
  if constexpr (IsPtr<T>) {
    return !static_cast<bool>(v);
  } else if constexpr (IsBigInt<T>) {
    return common::math::Sign(v) == 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (IsUint<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.tag == Value::Tag::Empty;
  } else if constexpr (IsByteArray<T>) {
    for (size_t i = 0; i < ByteArrayLen<T>; ++i)
      if (v[i] != 0) return false;
    return true;
  } else if constexpr (IsArr<T>) {
    for (const auto& e : v)
      if (!IsZero(e)) return false;
    return true;
  } else if constexpr (IsRecord<T>) {
    bool zero = true;
    auto fields = T::RlpFields();
    ForEachField(fields, [&](auto, const auto& f) {
      if (zero && !IsZero(v.*(f.ptr))) zero = false;
    });
    return zero;
  } else {
    // Sequences held by value are always present.
    return false;
  }
}

}  // namespace qc::vmengine::evmengine::evm::rlp
