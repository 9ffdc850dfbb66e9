// RLP codec of the stored trie records: byte strings and lists of values,
// strictly canonical on decoding (only the shortest form of every header and
// integer is accepted, and a stored value must be read back whole).
//
// Values map by their C++ type:
//   unsigned integers (8..64 bits)  -> minimal big-endian string (0 is 0x80)
//   bool                            -> 0x01 / 0x80
//   std::string, Bytes              -> string (a byte below 0x80 bare)
//   std::array<uint8_t, N>          -> string of exactly N bytes
//   std::vector<T>, std::array<T,N> -> list of the elements
//   records                         -> list of their declared fields
//   std::unique_ptr / shared_ptr    -> the element; null writes a zero value
//   RawValue                        -> written unchanged, read whole
//   types with EncodeRLP / DecodeRLP members encode themselves.
// Records describe themselves at compile time:
//
//   struct NodeId {
//     uint32_t Round; uint16_t Branch; Bytes Key;
//     static constexpr const char* kRlpName = "extmpt.RoundNodeId";
//     static constexpr auto kRlpFields = std::make_tuple(
//         rlp::Field("Round", &NodeId::Round), rlp::Field("Branch", &NodeId::Branch),
//         rlp::Field("Key", &NodeId::Key));
//   };
//
// Field tags: "-" (left out), "nil" (an empty string or list decodes to a null
// pointer), "tail" (last field, a sequence: its elements sit directly in the
// record's list). Tag errors are reported at every encode or decode of the
// record type. A type the codec cannot represent does not compile.
//
// EncodeToBytes and DecodeBytes may be called from any thread; a Stream and
// an EncBuf in use belong to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::util::rlp {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// What the next encoded value is.
enum class Kind : int { Byte = 0, String = 1, List = 2 };
// "Byte", "Str", "List", or "Unknown(%d)".
std::string KindString(int k);
inline std::string KindString(Kind k) { return KindString(static_cast<int>(k)); }

// Errors (shared values; compare with ==).
inline const Error EOL = Error::Text("rlp: end of list");
inline const Error ErrExpectedString = Error::Text("rlp: expected Str or Byte");
inline const Error ErrExpectedList = Error::Text("rlp: expected List");
inline const Error ErrCanonInt = Error::Text("rlp: non-canonical integer format");
inline const Error ErrCanonSize = Error::Text("rlp: non-canonical size information");
inline const Error ErrElemTooLarge = Error::Text("rlp: element is larger than containing list");
inline const Error ErrValueTooLarge = Error::Text("rlp: value size exceeds available input length");
inline const Error ErrMoreThanOneValue = Error::Text("rlp: input contains more than one value");
inline const Error errNotInList = Error::Text("rlp: call of ListEnd outside of any list");
inline const Error errNotAtEOL = Error::Text("rlp: call of ListEnd not positioned at EOL");
inline const Error errUintOverflow = Error::Text("rlp: uint overflow");
inline const Error errNoPointer = Error::Text("rlp: interface given to Decode must be a pointer");
inline const Error errDecodeIntoNil = Error::Text("rlp: pointer given to Decode must not be nil");
inline const Error ErrEOF = Error::Text("EOF");
inline const Error ErrUnexpectedEOF = Error::Text("unexpected EOF");

// A byte string that already holds one complete encoded value.
struct RawValue : Bytes {
  using Bytes::Bytes;
  RawValue() = default;
  explicit RawValue(Bytes b) : Bytes(std::move(b)) {}
};

// ---------------------------------------------------------------------------
// Record descriptions.

template <class S, class M>
struct FieldDesc {
  using Struct = S;
  using Member = M;
  const char* name;
  M S::*ptr;
  const char* tag;
};
template <class S, class M>
constexpr FieldDesc<S, M> Field(const char* name, M S::*ptr, const char* tag = "") {
  return {name, ptr, tag};
}

struct Tags {
  bool nilOK = false;
  bool tail = false;
  bool ignored = false;
};
// Parses one tag text; `record` and `field` name the place in error texts.
Error parseStructTag(std::string_view tag, bool lastField, bool isSlice, const std::string& record,
                     const char* field, Tags* out);

// ---------------------------------------------------------------------------
// Reading side.

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills up to b.size() bytes; ErrEOF at the plain end of input.
  virtual std::pair<size_t, Error> Read(std::span<uint8_t> b) = 0;
  virtual std::pair<uint8_t, Error> ReadByte() = 0;
  // Bytes left for an in-memory reader; nullopt for other sources.
  virtual std::optional<uint64_t> InMemoryLen() const { return std::nullopt; }
};

// A reader over bytes it does not own.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(ByteView b) : data_(b) {}
  std::pair<size_t, Error> Read(std::span<uint8_t> b) override;
  std::pair<uint8_t, Error> ReadByte() override;
  std::optional<uint64_t> InMemoryLen() const override { return data_.size() - pos_; }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// A plain byte source without single-byte reads.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::pair<size_t, Error> Read(std::span<uint8_t> b) = 0;
};

struct KindResult {
  Kind kind = Kind::Byte;
  uint64_t size = 0;
  Error err;
};

class Stream;
template <class T>
Error decodeValue(Stream& s, T& v);

class Stream {
 public:
  Stream() = default;
  Stream(ByteReader* r, uint64_t inputLimit) { Reset(r, inputLimit); }
  Stream(Reader* r, uint64_t inputLimit) { Reset(r, inputLimit); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // A limit of 0 takes the remaining length of an in-memory reader and no
  // limit otherwise. A plain Reader is wrapped in a 4096-byte buffer.
  void Reset(ByteReader* r, uint64_t inputLimit);
  void Reset(Reader* r, uint64_t inputLimit);

  rlp::KindResult Kind();
  Result<rlp::Bytes> Bytes();
  Result<rlp::Bytes> Raw();
  Result<uint64_t> Uint() { return uint(64); }
  Result<bool> Bool();
  Result<uint64_t> List();
  Error ListEnd();

  template <class T>
  Error Decode(T* target) {
    if (target == nullptr) return errDecodeIntoNil;
    return topDecode(*target);
  }

  // Used by the decoders.
  Result<uint64_t> uint(int maxbits);
  Error readFull(std::span<uint8_t> buf);
  Result<uint8_t> readByte();
  uint8_t byteval() const { return byteval_; }
  void rearm() { kind_ = -1; }
  template <class T>
  Error topDecode(T& target);

 private:
  struct listpos {
    uint64_t pos;
    uint64_t size;
  };
  Error willRead(uint64_t n);
  std::tuple<rlp::Kind, uint64_t, Error> readKind();
  Result<uint64_t> readUint(uint8_t size);
  std::pair<bool, uint64_t> listLimit() const;

  ByteReader* r_ = nullptr;
  uint64_t remaining_ = 0;
  bool limited_ = false;
  std::array<uint8_t, 8> uintbuf_{};
  int kind_ = -1;
  uint64_t size_ = 0;
  uint8_t byteval_ = 0;
  Error kinderr_;
  std::vector<listpos> stack_;
  std::unique_ptr<ByteReader> owned_;
};

// ---------------------------------------------------------------------------
// Writing side.

// The encoding buffer. A type's EncodeRLP receives it and appends one
// complete encoded value with Write (or the helpers).
class EncBuf {
 public:
  void Reset() {
    str_.clear();
    lheads_.clear();
    lhsize_ = 0;
  }
  // Appends encoded bytes unchanged.
  void Write(ByteView b) { str_.insert(str_.end(), b.begin(), b.end()); }
  void encodeString(ByteView b);
  void encodeUint(uint64_t v);
  size_t list();
  void listEnd(size_t index);
  void toBytes(rlp::Bytes* out) const;
  size_t size() const { return str_.size() + lhsize_; }

 private:
  struct listhead {
    size_t offset;
    size_t size;
  };
  void puthead(uint8_t smalltag, uint8_t largetag, uint64_t size);
  rlp::Bytes str_;
  std::vector<listhead> lheads_;
  size_t lhsize_ = 0;
};

// Pooled buffers.
std::unique_ptr<EncBuf> getEncBuf();
void putEncBuf(std::unique_ptr<EncBuf> b);

// ---------------------------------------------------------------------------
// Whole-buffer helpers (results point into the input).

struct SplitResult {
  Kind kind = Kind::Byte;
  ByteView content;
  ByteView rest;
  Error err;
};
SplitResult Split(ByteView b);
// Content of the first value (a list) and the bytes after it.
SplitResult SplitList(ByteView b);
// How many values follow one another; 0 and the first error on failure.
std::pair<int, Error> CountValues(ByteView b);

// ---------------------------------------------------------------------------
// Type classification.

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {
  using Elem = T;
  static constexpr size_t Size = N;
};
template <class T>
struct IsPtr : std::false_type {};
template <class T>
struct IsPtr<std::unique_ptr<T>> : std::true_type {
  using Elem = T;
  static std::unique_ptr<T> make() { return std::make_unique<T>(); }
};
template <class T>
struct IsPtr<std::shared_ptr<T>> : std::true_type {
  using Elem = T;
  static std::shared_ptr<T> make() { return std::make_shared<T>(); }
};

template <class T>
concept HasEncoder = requires(const T& v, EncBuf& w) {
  { v.EncodeRLP(w) } -> std::same_as<Error>;
};
template <class T>
concept HasDecoder = requires(T& v, Stream& s) {
  { v.DecodeRLP(s) } -> std::same_as<Error>;
};
template <class T>
concept IsRecord = requires {
  T::kRlpFields;
  T::kRlpName;
};
template <class T>
inline constexpr bool IsUint = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;
template <class T>
struct IsByteVecT : std::false_type {};
template <class A>
struct IsByteVecT<std::vector<uint8_t, A>> : std::true_type {};
template <class T>
struct IsByteArrT : std::false_type {};
template <size_t N>
struct IsByteArrT<std::array<uint8_t, N>> : std::true_type {};
template <class T>
inline constexpr bool IsByteVec = IsByteVecT<T>::value;
template <class T>
inline constexpr bool IsByteArr = IsByteArrT<T>::value;
template <class T>
inline constexpr bool IsSeq = (IsVector<T>::value && !IsByteVec<T>) || (IsArray<T>::value && !IsByteArr<T>);

// Byte arrays may also be classes derived from std::array<uint8_t, N>.
template <size_t N>
std::integral_constant<size_t, N> byteArrayLen(const std::array<uint8_t, N>*);
std::integral_constant<size_t, size_t(-1)> byteArrayLen(...);
template <class T>
inline constexpr size_t ByteArrLen = decltype(byteArrayLen(static_cast<const T*>(nullptr)))::value;
template <class T>
inline constexpr bool IsByteArrLike = !IsRecord<T> && !HasEncoder<T> && ByteArrLen<T> != size_t(-1);

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, RawValue>) return "rlp.RawValue";
  else if constexpr (IsRecord<T>) return T::kRlpName;
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (IsUint<T>) return "uint" + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (IsByteArrLike<T>) return "[" + std::to_string(ByteArrLen<T>) + "]uint8";
  else if constexpr (IsVector<T>::value) return "[]" + typeName<typename IsVector<T>::Elem>();
  else if constexpr (IsArray<T>::value) return "[" + std::to_string(IsArray<T>::Size) + "]" + typeName<typename IsArray<T>::Elem>();
  else if constexpr (IsPtr<T>::value) return "*" + typeName<typename IsPtr<T>::Elem>();
  else return "unknown";
}

// A failure naming the type decoded into, carried inside the codec until the
// outermost decode turns it into an Error.
struct DecodeError {
  std::string msg;
  std::string typ;
  std::vector<std::string> ctx;  // innermost first
};
// Decoders return a Status: a plain error, a DecodeError, or success.
struct Status {
  Error err;
  std::shared_ptr<DecodeError> de;
  explicit operator bool() const { return err || de; }
  static Status Of(Error e) { return Status{std::move(e), nullptr}; }
  static Status Dec(std::string msg, std::string typ) {
    return Status{Error(), std::make_shared<DecodeError>(DecodeError{std::move(msg), std::move(typ), {}})};
  }
  bool is(const Error& e) const { return !de && err == e; }
  Error toError() const;
};
Status wrapStreamError(const Error& e, const std::string& typ);
inline Status addContext(Status s, const std::string& c) {
  if (s.de) s.de->ctx.push_back(c);
  return s;
}

// Tags of every field of a record, checked once per record type.
template <class T>
const std::pair<Error, std::vector<Tags>>& recordTags() {
  static const std::pair<Error, std::vector<Tags>> result = [] {
    std::pair<Error, std::vector<Tags>> r;
    constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(T::kRlpFields)>>;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            using M = typename std::decay_t<decltype(fd)>::Member;
            Tags t;
            if (!r.first) r.first = parseStructTag(fd.tag, i + 1 == n, IsVector<M>::value, T::kRlpName, fd.name, &t);
            r.second.push_back(t);
            ++i;
          };
          (one(f), ...);
        },
        T::kRlpFields);
    return r;
  }();
  return result;
}

// First build error of a type and the types inside it.
template <class T>
Error typeError(int depth = 0) {
  if (depth > 16) return Error();
  if constexpr (IsRecord<T>) {
    const auto& tg = recordTags<T>();
    if (tg.first) return tg.first;
    Error e;
    std::apply([&](const auto&... f) {
      ((e = e ? e : typeError<typename std::decay_t<decltype(f)>::Member>(depth + 1)), ...);
    }, T::kRlpFields);
    return e;
  } else if constexpr (IsSeq<T>) {
    if constexpr (IsVector<T>::value) return typeError<typename IsVector<T>::Elem>(depth + 1);
    else return typeError<typename IsArray<T>::Elem>(depth + 1);
  } else if constexpr (IsPtr<T>::value) {
    return typeError<typename IsPtr<T>::Elem>(depth + 1);
  } else {
    return Error();
  }
}
template <class T>
const Error& cachedTypeError() {
  static const Error e = typeError<T>();
  return e;
}

// ---- writers ----
template <class T>
Error writeValue(EncBuf& w, const T& v, Tags tags = {});

template <class T>
Error writeZero(EncBuf& w) {
  if constexpr (IsByteArrLike<T>) {
    w.encodeString({});
    return Error();
  } else if constexpr (IsRecord<T> || IsSeq<T>) {
    w.listEnd(w.list());
    return Error();
  } else {
    T zero{};
    return writeValue(w, zero);
  }
}

template <class T>
Error writeValue(EncBuf& w, const T& v, Tags tags) {
  if constexpr (std::is_same_v<T, RawValue>) {
    w.Write(v);
    return Error();
  } else if constexpr (HasEncoder<T>) {
    return v.EncodeRLP(w);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.encodeUint(v ? 1 : 0);
    return Error();
  } else if constexpr (IsUint<T>) {
    w.encodeUint(static_cast<uint64_t>(v));
    return Error();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.encodeString(ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
    return Error();
  } else if constexpr (IsByteVec<T>) {
    w.encodeString(ByteView(v.data(), v.size()));
    return Error();
  } else if constexpr (IsRecord<T>) {
    const auto& tg = recordTags<T>();
    if (tg.first) return tg.first;
    size_t lh = w.list();
    Error err;
    size_t i = 0;
    std::apply([&](const auto&... f) {
      auto one = [&](const auto& fd) {
        const Tags& t = tg.second[i++];
        if (err || t.ignored) return;
        err = writeValue(w, v.*(fd.ptr), t);
      };
      (one(f), ...);
    }, T::kRlpFields);
    if (err) return err;
    w.listEnd(lh);
    return Error();
  } else if constexpr (IsByteArrLike<T>) {
    w.encodeString(ByteView(reinterpret_cast<const uint8_t*>(v.data()), ByteArrLen<T>));
    return Error();
  } else if constexpr (IsSeq<T>) {
    const bool bare = tags.tail && IsVector<T>::value;
    size_t lh = bare ? 0 : w.list();
    for (const auto& e : v) {
      if (Error err = writeValue(w, e)) return err;
    }
    if (!bare) w.listEnd(lh);
    return Error();
  } else if constexpr (IsPtr<T>::value) {
    if (!v) return writeZero<typename IsPtr<T>::Elem>(w);
    return writeValue(w, *v);
  } else {
    static_assert(sizeof(T) == 0, "rlp: type is not RLP-serializable");
    return Error();
  }
}

// ---- decoders ----
template <class T>
Status decodeInto(Stream& s, T& v, Tags tags = {});

template <class T>
Status decodeSeqElems(Stream& s, T& v) {
  using E = typename IsVector<T>::Elem;
  size_t i = 0;
  for (;; ++i) {
    if (i >= v.size()) {
      if (i >= v.capacity()) {
        size_t cap = v.capacity() + v.capacity() / 2;
        if (cap < 4) cap = 4;
        v.reserve(cap);
      }
      v.emplace_back();
    }
    Status st = decodeInto<E>(s, v[i]);
    if (st.is(EOL)) break;
    if (st) {
      v.resize(i + 1 > v.size() ? v.size() : i + 1);
      return addContext(st, "[" + std::to_string(i) + "]");
    }
  }
  v.resize(i);
  return {};
}

template <class T>
Status decodeInto(Stream& s, T& v, Tags tags) {
  const std::string tn = typeName<T>();
  if constexpr (std::is_same_v<T, RawValue>) {
    auto r = s.Raw();
    if (!r.ok()) return Status::Of(r.error());
    static_cast<Bytes&>(v) = std::move(*r);
    return {};
  } else if constexpr (HasDecoder<T>) {
    return Status::Of(v.DecodeRLP(s));
  } else if constexpr (std::is_same_v<T, bool>) {
    auto r = s.uint(8);
    if (!r.ok()) return wrapStreamError(r.error(), tn);
    if (*r > 1) return Status::Of(Error::Text("rlp: invalid boolean value: " + std::to_string(*r)));
    v = *r == 1;
    return {};
  } else if constexpr (IsUint<T>) {
    auto r = s.uint(static_cast<int>(sizeof(T) * 8));
    if (!r.ok()) return wrapStreamError(r.error(), tn);
    v = static_cast<T>(*r);
    return {};
  } else if constexpr (std::is_same_v<T, std::string> || IsByteVec<T>) {
    auto r = s.Bytes();
    if (!r.ok()) return wrapStreamError(r.error(), tn);
    v.assign(r->begin(), r->end());
    return {};
  } else if constexpr (IsRecord<T>) {
    const auto& tg = recordTags<T>();
    if (tg.first) return Status::Of(tg.first);
    auto lr = s.List();
    if (!lr.ok()) return wrapStreamError(lr.error(), tn);
    Status st;
    size_t i = 0;
    std::apply([&](const auto&... f) {
      auto one = [&](const auto& fd) {
        const Tags& t = tg.second[i++];
        if (st || t.ignored) return;
        using M = typename std::decay_t<decltype(fd)>::Member;
        Status fs = decodeInto<M>(s, v.*(fd.ptr), t);
        if (fs.is(EOL)) fs = Status::Dec("too few elements", tn);
        if (fs) st = addContext(fs, std::string(".") + fd.name);
      };
      (one(f), ...);
    }, T::kRlpFields);
    if (st) return st;
    if (Error e = s.ListEnd()) return wrapStreamError(e, tn);
    return {};
  } else if constexpr (IsByteArrLike<T>) {
    constexpr size_t N = ByteArrLen<T>;
    auto k = s.Kind();
    if (k.err) return Status::Of(k.err);
    uint8_t* dst = reinterpret_cast<uint8_t*>(v.data());
    switch (k.kind) {
      case Kind::Byte:
        if (N == 0) return Status::Dec("input string too long", tn);
        if (N > 1) return Status::Dec("input string too short", tn);
        dst[0] = s.byteval();
        s.rearm();
        return {};
      case Kind::String: {
        if (N < k.size) return Status::Dec("input string too long", tn);
        if (N > k.size) return Status::Dec("input string too short", tn);
        if (Error e = s.readFull(std::span<uint8_t>(dst, N))) return Status::Of(e);
        if (N == 1 && dst[0] < 128) return wrapStreamError(ErrCanonSize, tn);
        return {};
      }
      default:
        return wrapStreamError(ErrExpectedString, tn);
    }
  } else if constexpr (IsVector<T>::value) {
    if (tags.tail) return decodeSeqElems(s, v);
    auto lr = s.List();
    if (!lr.ok()) return wrapStreamError(lr.error(), tn);
    if (*lr == 0) {
      v.clear();
      if (Error e = s.ListEnd()) return Status::Of(e);
      return {};
    }
    if (Status st = decodeSeqElems(s, v)) return st;
    if (Error e = s.ListEnd()) return Status::Of(e);
    return {};
  } else if constexpr (IsArray<T>::value) {
    using E = typename IsArray<T>::Elem;
    constexpr size_t N = IsArray<T>::Size;
    auto lr = s.List();
    if (!lr.ok()) return wrapStreamError(lr.error(), tn);
    for (size_t i = 0; i < N; ++i) {
      Status st = decodeInto<E>(s, v[i]);
      if (st.is(EOL)) return Status::Dec("input list has too few elements", tn);
      if (st) return addContext(st, "[" + std::to_string(i) + "]");
    }
    if (Error e = s.ListEnd()) return wrapStreamError(e, tn);
    return {};
  } else if constexpr (IsPtr<T>::value) {
    using E = typename IsPtr<T>::Elem;
    if (tags.nilOK) {
      auto k = s.Kind();
      if (k.err || (k.size == 0 && k.kind != Kind::Byte)) {
        if (!k.err) s.rearm();
        v.reset();
        return Status::Of(k.err);
      }
    }
    if (v) return decodeInto<E>(s, *v);
    auto nv = IsPtr<T>::make();
    Status st = decodeInto<E>(s, *nv);
    if (!st) v = std::move(nv);
    return st;
  } else {
    static_assert(sizeof(T) == 0, "rlp: type is not RLP-serializable");
    return {};
  }
}

}  // namespace detail

template <class T>
Error Stream::topDecode(T& target) {
  if (const Error& te = detail::cachedTypeError<T>()) return te;
  detail::Status st = detail::decodeInto<T>(*this, target);
  if (st.de && !st.de->ctx.empty()) st.de->ctx.push_back("(" + detail::typeName<T>() + ")");
  return st.toError();
}

template <class T>
Error decodeValue(Stream& s, T& v) {
  return s.topDecode(v);
}

// The encoding of a value.
template <class T>
Result<Bytes> EncodeToBytes(const T& v) {
  if (const Error& te = detail::cachedTypeError<T>()) return te;
  auto buf = getEncBuf();
  Error err = detail::writeValue(*buf, v);
  Bytes out;
  if (!err) buf->toBytes(&out);
  putEncBuf(std::move(buf));
  if (err) return err;
  return out;
}

// Decodes exactly one value from the whole input.
template <class T>
Error DecodeBytes(ByteView input, T* target) {
  if (target == nullptr) return errDecodeIntoNil;
  BytesReader r(input);
  Stream s(&r, static_cast<uint64_t>(input.size()));
  if (Error e = s.Decode(target)) return e;
  if (r.InMemoryLen().value_or(0) > 0) return ErrMoreThanOneValue;
  return Error();
}

// A stream over a reader with the given input limit.
inline std::unique_ptr<Stream> NewStream(ByteReader* r, uint64_t inputLimit) {
  return std::make_unique<Stream>(r, inputLimit);
}

}  // namespace qc::util::rlp
