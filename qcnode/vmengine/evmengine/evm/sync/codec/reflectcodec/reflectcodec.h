// The field-by-field encoder of the sync wire format. A value is written by
// the kind of its type, with no names, tags or counts beyond these:
//
//   bool                       1 byte, 0x01 / 0x00
//   8/16/32/64-bit integers    1/2/4/8 bytes big-endian
//   std::string                u16 length + bytes (at most 65535)
//   byte array (std::array<uint8_t, N> and types derived from one, such as
//   Hash)                      its N bytes
//   other std::array<T, N>     the N elements, no count
//   std::vector<T>             u32 count + the elements (bytes as one block)
//   std::shared_ptr<Record>    the record itself, no presence marker (a null
//                              reference cannot be encoded; decoding always
//                              sets one)
//   std::shared_ptr<I>, I an abstract Polymorphic interface
//                              u32 type id of the held type (see TypeCodec),
//                              then the held value
//   a record                   its serialised fields in declaration order
//
// A record lists its serialised fields at compile time:
//   static constexpr auto SerializeFields() {
//     return std::make_tuple(reflectcodec::Field("Root", &LeafsRequest::Root), ...);
//   }
// and a field may carry its own list limit (Field(name, ptr, len)); other
// lists take the codec's limit. Any other type is refused at compile time.
//
// Decoding bounds every allocation by the bytes left in the input: a list
// whose announced count cannot fit in what remains fails before anything is
// allocated for it. Decoded byte strings are copies.
//
// A genericCodec keeps no state besides its settings; any number of threads
// may encode and decode with it at once.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/sync/utils/wrappers/packing.h"

namespace qc::vmengine::evmengine::evm::sync::codec::reflectcodec {

using utils::wrappers::Packer;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint32_t DefaultMaxSliceLength = 262144;

extern const Error ErrMaxMarshalSliceLimitExceeded;  // "maximum marshal slice limit exceeded"
extern const Error errMarshalNil;                    // "can't marshal nil pointer or interface"
extern const Error errUnmarshalNil;                  // "can't unmarshal nil"
extern const Error errExtraSpace;                    // "trailing buffer space"

// "<prefix>: <inner text>".
Error Wrap(const char* prefix, const Error& inner);
Error sliceTooLong(size_t n, uint32_t limit);  // the encoding text
Error arrayTooLong(size_t n, uint32_t limit);  // encoding an array, decoding a list

// The base of every type held through an interface.
class Polymorphic {
 public:
  virtual ~Polymorphic() = default;
};

// Writes and reads the type ids of polymorphic values and runs the encoder
// of a held value's own type.
class TypeCodec {
 public:
  virtual ~TypeCodec() = default;
  virtual Error PackPrefix(Packer& p, std::type_index t) = 0;
  virtual int PrefixSize(std::type_index t) = 0;
  // A new zero value of the type whose id is read from p; `implements` tells
  // whether that type is a kind of the expected interface (named iface).
  virtual Result<std::shared_ptr<Polymorphic>> UnpackPrefix(
      Packer& p, const std::function<bool(const Polymorphic&)>& implements, const char* iface) = 0;
  virtual Error MarshalHeld(const Polymorphic& v, Packer& p) = 0;
  virtual Result<int> SizeHeld(const Polymorphic& v) = 0;
  virtual Error UnmarshalHeld(Polymorphic& v, Packer& p) = 0;
};

template <class C, class M>
struct FieldDesc {
  const char* Name;
  M C::*Ptr;
  uint32_t MaxSliceLen;  // 0: the codec's limit
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(const char* name, M C::*ptr, uint32_t maxSliceLen = 0) {
  return FieldDesc<C, M>{name, ptr, maxSliceLen};
}

// ---- kinds ----
template <class T>
concept Record = requires { T::SerializeFields(); };

template <class T>
concept ByteArray = std::is_class_v<T> && sizeof(T) > 0 && std::derived_from<T, std::array<uint8_t, sizeof(T)>>;

template <class T>
struct isStdArray : std::false_type {};
template <class T, size_t N>
struct isStdArray<std::array<T, N>> : std::true_type {
  using elem = T;
  static constexpr size_t size = N;
};

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {
  using elem = T;
};

template <class T>
struct isSharedPtr : std::false_type {};
template <class T>
struct isSharedPtr<std::shared_ptr<T>> : std::true_type {
  using elem = T;
};

template <class T>
concept Interface = std::is_abstract_v<T> && std::derived_from<T, Polymorphic>;

template <class T>
constexpr bool alwaysFalse = false;

// Fewest bytes a value of T takes on the wire.
template <class T>
constexpr int64_t minWireSize();

template <class M>
struct memberType;
template <class C, class M>
struct memberType<M C::*> {
  using type = M;
};

template <class T>
constexpr int64_t minWireSize() {
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (std::is_integral_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 2;
  } else if constexpr (ByteArray<T>) {
    return sizeof(T);
  } else if constexpr (isStdArray<T>::value) {
    return static_cast<int64_t>(isStdArray<T>::size) * minWireSize<typename isStdArray<T>::elem>();
  } else if constexpr (isVector<T>::value) {
    return 4;
  } else if constexpr (isSharedPtr<T>::value) {
    if constexpr (Interface<typename isSharedPtr<T>::elem>) {
      return 4;
    } else {
      return minWireSize<typename isSharedPtr<T>::elem>();
    }
  } else if constexpr (Record<T>) {
    constexpr auto fields = T::SerializeFields();
    return std::apply(
        [](const auto&... f) {
          return (int64_t{0} + ... + minWireSize<typename memberType<decltype(f.Ptr)>::type>());
        },
        fields);
  } else {
    static_assert(alwaysFalse<T>, "type cannot be serialised");
    return 0;
  }
}

class genericCodec {
 public:
  genericCodec(TypeCodec* typer, uint32_t maxSliceLen) : typer_(typer), maxSliceLen_(maxSliceLen) {}

  template <class T>
  Error MarshalInto(const T& v, Packer& p) const {
    if (Error e = marshal(v, p, maxSliceLen_)) return e;
    return p.Err;
  }

  // Encoded size of v (no version).
  template <class T>
  Result<int> Size(const T& v) const {
    auto r = size(v);
    if (!r.ok()) return r.error();
    return r.value().first;
  }

  // Decodes b into *dest; every byte must be used.
  template <class T>
  Error Unmarshal(ByteView b, T* dest) const {
    if (dest == nullptr) return errUnmarshalNil;
    Packer p = Packer::Reader(b);
    if (Error e = unmarshal(p, *dest, maxSliceLen_)) return e;
    if (p.Offset != static_cast<int64_t>(p.Bytes_.size())) return errExtraSpace;
    return {};
  }
  // The same from a packer positioned on the value; the bytes after it are the caller's.
  template <class T>
  Error UnmarshalFrom(Packer& p, T& dest) const {
    return unmarshal(p, dest, maxSliceLen_);
  }

  // ---- encoding ----
  template <class T>
  Error marshal(const T& v, Packer& p, uint32_t limit) const {
    if constexpr (std::is_same_v<T, bool>) {
      p.PackBool(v);
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (sizeof(T) == 1) {
        p.PackByte(static_cast<uint8_t>(v));
      } else if constexpr (sizeof(T) == 2) {
        p.PackShort(static_cast<uint16_t>(v));
      } else if constexpr (sizeof(T) == 4) {
        p.PackInt(static_cast<uint32_t>(v));
      } else {
        p.PackLong(static_cast<uint64_t>(v));
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      p.PackStr(v);
    } else if constexpr (ByteArray<T>) {
      p.PackFixedBytes(ByteView(v.data(), v.size()));
    } else if constexpr (isStdArray<T>::value) {
      if (v.size() > maxSliceLen_) return arrayTooLong(v.size(), maxSliceLen_);
      if constexpr (std::is_same_v<typename isStdArray<T>::elem, uint8_t>) {
        p.PackFixedBytes(ByteView(v.data(), v.size()));
      } else {
        for (const auto& e : v) {
          if (Error err = marshal(e, p, maxSliceLen_)) return err;
        }
      }
    } else if constexpr (isVector<T>::value) {
      if (v.size() > limit) return sliceTooLong(v.size(), limit);
      p.PackInt(static_cast<uint32_t>(v.size()));
      if constexpr (std::is_same_v<typename isVector<T>::elem, uint8_t>) {
        p.PackFixedBytes(ByteView(v.data(), v.size()));
      } else {
        for (const auto& e : v) {
          if (Error err = marshal(e, p, maxSliceLen_)) return err;
          if (p.Errored()) return p.Err;
        }
      }
    } else if constexpr (isSharedPtr<T>::value) {
      using E = typename isSharedPtr<T>::elem;
      if (!v) return errMarshalNil;
      if constexpr (Interface<E>) {
        if (Error err = typer_->PackPrefix(p, std::type_index(typeid(*v)))) return err;
        return typer_->MarshalHeld(*v, p);
      } else {
        return marshal(*v, p, maxSliceLen_);
      }
    } else if constexpr (Record<T>) {
      constexpr auto fields = T::SerializeFields();
      Error err;
      std::apply(
          [&](const auto&... f) {
            ((err ? void() : void(err = marshal(v.*(f.Ptr), p, f.MaxSliceLen ? f.MaxSliceLen : maxSliceLen_))), ...);
          },
          fields);
      return err;
    } else {
      static_assert(alwaysFalse<T>, "type cannot be serialised");
    }
    return p.Err;
  }

  // ---- size: (bytes, constant size) ----
  template <class T>
  Result<std::pair<int, bool>> size(const T& v) const {
    if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
      return std::pair<int, bool>{static_cast<int>(sizeof(T)), true};
    } else if constexpr (std::is_same_v<T, std::string>) {
      return std::pair<int, bool>{2 + static_cast<int>(v.size()), false};
    } else if constexpr (ByteArray<T>) {
      return std::pair<int, bool>{static_cast<int>(sizeof(T)), true};
    } else if constexpr (isStdArray<T>::value) {
      if (v.size() == 0) return std::pair<int, bool>{0, true};
      auto first = size(v[0]);
      if (!first.ok()) return first.error();
      if (first.value().second) return std::pair<int, bool>{static_cast<int>(v.size()) * first.value().first, true};
      int total = 0;
      for (const auto& e : v) {
        auto s = size(e);
        if (!s.ok()) return s.error();
        total += s.value().first;
      }
      return std::pair<int, bool>{total, false};
    } else if constexpr (isVector<T>::value) {
      if (v.empty()) return std::pair<int, bool>{4, false};
      auto first = size(v[0]);
      if (!first.ok()) return first.error();
      if (first.value().second) return std::pair<int, bool>{4 + static_cast<int>(v.size()) * first.value().first, false};
      int total = 4;
      for (const auto& e : v) {
        auto s = size(e);
        if (!s.ok()) return s.error();
        total += s.value().first;
      }
      return std::pair<int, bool>{total, false};
    } else if constexpr (isSharedPtr<T>::value) {
      using E = typename isSharedPtr<T>::elem;
      if (!v) return errMarshalNil;
      if constexpr (Interface<E>) {
        auto s = typer_->SizeHeld(*v);
        if (!s.ok()) return s.error();
        return std::pair<int, bool>{typer_->PrefixSize(std::type_index(typeid(*v))) + s.value(), false};
      } else {
        return size(*v);
      }
    } else if constexpr (Record<T>) {
      constexpr auto fields = T::SerializeFields();
      int total = 0;
      bool constant = true;
      Error err;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (err) return;
                  auto s = size(v.*(f.Ptr));
                  if (!s.ok()) {
                    err = s.error();
                    return;
                  }
                  total += s.value().first;
                  constant = constant && s.value().second;
                }(),
                ...);
          },
          fields);
      if (err) return err;
      return std::pair<int, bool>{total, constant};
    } else {
      static_assert(alwaysFalse<T>, "type cannot be serialised");
    }
  }

  // ---- decoding ----
  template <class T>
  Error unmarshal(Packer& p, T& v, uint32_t limit) const {
    if constexpr (std::is_same_v<T, bool>) {
      v = p.UnpackBool();
      if (p.Errored()) return Wrap("couldn't unmarshal bool", p.Err);
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (sizeof(T) == 1) {
        v = static_cast<T>(p.UnpackByte());
        if (p.Errored()) return Wrap(std::is_signed_v<T> ? "couldn't unmarshal int8" : "couldn't unmarshal uint8", p.Err);
      } else if constexpr (sizeof(T) == 2) {
        v = static_cast<T>(p.UnpackShort());
        if (p.Errored())
          return Wrap(std::is_signed_v<T> ? "couldn't unmarshal int16" : "couldn't unmarshal uint16", p.Err);
      } else if constexpr (sizeof(T) == 4) {
        v = static_cast<T>(p.UnpackInt());
        if (p.Errored())
          return Wrap(std::is_signed_v<T> ? "couldn't unmarshal int32" : "couldn't unmarshal uint32", p.Err);
      } else {
        v = static_cast<T>(p.UnpackLong());
        if (p.Errored())
          return Wrap(std::is_signed_v<T> ? "couldn't unmarshal int64" : "couldn't unmarshal uint64", p.Err);
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = p.UnpackStr();
      if (p.Errored()) return Wrap("couldn't unmarshal string", p.Err);
    } else if constexpr (ByteArray<T>) {
      if (!p.UnpackFixedInto(v.data(), static_cast<int64_t>(v.size()))) return p.Err;
    } else if constexpr (isStdArray<T>::value) {
      if constexpr (std::is_same_v<typename isStdArray<T>::elem, uint8_t>) {
        if (!p.UnpackFixedInto(v.data(), static_cast<int64_t>(v.size()))) return p.Err;
      } else {
        for (auto& e : v) {
          if (Error err = unmarshal(p, e, maxSliceLen_)) return Wrap("couldn't unmarshal array element", err);
        }
      }
    } else if constexpr (isVector<T>::value) {
      using E = typename isVector<T>::elem;
      const uint32_t n = p.UnpackInt();
      if (p.Errored()) return Wrap("couldn't unmarshal slice", p.Err);
      if (n > limit) return arrayTooLong(n, limit);
      if constexpr (std::is_same_v<E, uint8_t>) {
        v.clear();
        if (static_cast<int64_t>(n) > p.Remaining()) {
          p.Add(utils::wrappers::errInsufficientLength);
          return p.Err;
        }
        v.resize(n);
        if (!p.UnpackFixedInto(v.data(), n)) return p.Err;
      } else {
        v.clear();
        constexpr int64_t minElem = minWireSize<E>();
        const int64_t left = p.Remaining();
        if (minElem > 0 && static_cast<int64_t>(n) > left / minElem) {
          // The elements cannot all be there: refuse before allocating them.
          p.Add(utils::wrappers::errInsufficientLength);
          return Wrap("couldn't unmarshal slice element", p.Err);
        }
        v.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
          v.emplace_back();
          if (Error err = unmarshal(p, v.back(), maxSliceLen_)) return Wrap("couldn't unmarshal slice element", err);
        }
      }
    } else if constexpr (isSharedPtr<T>::value) {
      using E = typename isSharedPtr<T>::elem;
      if constexpr (Interface<E>) {
        auto made = typer_->UnpackPrefix(
            p, [](const Polymorphic& x) { return dynamic_cast<const E*>(&x) != nullptr; }, E::kTypeName);
        if (!made.ok()) return made.error();
        if (Error err = typer_->UnmarshalHeld(*made.value(), p)) return Wrap("couldn't unmarshal interface", err);
        v = std::dynamic_pointer_cast<E>(made.value());
      } else {
        auto nv = std::make_shared<E>();
        if (Error err = unmarshal(p, *nv, maxSliceLen_)) return Wrap("couldn't unmarshal pointer", err);
        v = std::move(nv);
      }
    } else if constexpr (Record<T>) {
      constexpr auto fields = T::SerializeFields();
      Error err;
      std::apply(
          [&](const auto&... f) {
            ((err ? void() : void(err = unmarshal(p, v.*(f.Ptr), f.MaxSliceLen ? f.MaxSliceLen : maxSliceLen_))), ...);
          },
          fields);
      if (err) return Wrap("couldn't unmarshal struct", err);
    } else {
      static_assert(alwaysFalse<T>, "type cannot be serialised");
    }
    return {};
  }

 private:
  TypeCodec* typer_;
  uint32_t maxSliceLen_;
};

}  // namespace qc::vmengine::evmengine::evm::sync::codec::reflectcodec
