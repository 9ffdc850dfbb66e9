// The node's binary codec: the one byte layout in which every stored, sent
// or hashed record is written. The core types (types/core/codec.h) build on it
// with their byte strings (BinData) and message tags.
//
// Layout: fixed-width values big-endian (booleans one byte, any non-zero byte
// reads as true); length-prefixed byte strings (LengthPrefixedBytes, such as
// the core types' BinData) and texts behind a Count15 length; plain byte
// strings, fixed-size arrays and plain lists of fixed-size values raw, with no
// prefix; list counts as Count7 (unsigned LEB128); optional values behind a
// presence byte. A value with its own `Write` (IWriteRef) or `Writev`
// (IWriteValue) writes itself; a destination with `Read` (IRead) reads
// itself.
//
// Records list their fields for the fixed-size form with QC_FIELDS(...) in
// place of reflection:
//     struct Pair { Address id; int64_t v; QC_FIELDS(id, v) };
//
// Reading always produces fresh values: a zero length, a zero count or an
// absent optional clears the destination. Counts read from input are checked
// against the bytes left before anything is allocated.
//
// Writers and readers are used by one thread at a time; the codec keeps no
// state of its own. The switch TF_DEBUG_BINARYWRITES is read at each call.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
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

namespace qc::util::codec {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Logs every record passed by value that has no written form of its own
// (off by default; read at each write).
inline bool TF_DEBUG_BINARYWRITES = false;

// A byte string written with a Count15 length: a class derived from Bytes
// that declares the member type CodecLengthPrefixed (the core types' BinData).
template <class T>
concept LengthPrefixedBytes = std::is_base_of_v<Bytes, T> && requires { typename T::CodecLengthPrefixed; };

// The smallest written size of a byte string or text: its one length word.
inline constexpr uint64_t MinByteSliceSize = 2;
// The largest length a Count15 prefix can hold.
inline constexpr uint64_t MaxCount15 = 0x7FFFFFFF;

// A byte sink. Write appends all of p or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(ByteView p) = 0;
};

// The reading side of the codec.
//   Len:  number of unread bytes.
//   Next: the next n unread bytes (all that remain if fewer), advancing past
//         them. The view is valid until the reader's next call, and for a
//         reader over memory for as long as that memory lives.
//   Read: copies up to p.size() unread bytes into p and advances; with
//         nothing left it returns 0 and ErrEndOfData().
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual int64_t Len() const = 0;
  virtual ByteView Next(int64_t n) = 0;
  virtual std::pair<int64_t, Error> Read(std::span<uint8_t> p) = 0;
};

// A growable in-memory byte buffer; the usual Writer.
class Buffer final : public Writer {
 public:
  Buffer() = default;
  explicit Buffer(size_t reserve) { buf_.reserve(reserve); }
  Error Write(ByteView p) override {
    buf_.insert(buf_.end(), p.begin(), p.end());
    return {};
  }
  const Bytes& Data() const { return buf_; }
  ByteView View() const { return buf_; }
  Bytes Take() { return std::move(buf_); }
  size_t Len() const { return buf_.size(); }
  void Reset() { buf_.clear(); }

 private:
  Bytes buf_;
};

// A reader over memory it does not own; Next returns views of that memory.
class BytesReader final : public ByteReader {
 public:
  BytesReader() = default;
  explicit BytesReader(ByteView data) : data_(data) {}
  int64_t Len() const override { return static_cast<int64_t>(data_.size() - off_); }
  ByteView Next(int64_t n) override;
  std::pair<int64_t, Error> Read(std::span<uint8_t> p) override;
  // Bytes consumed so far.
  size_t Offset() const { return off_; }

 private:
  ByteView data_;
  size_t off_ = 0;
};

// Wraps another reader; Next hands out bytes in memory of its own, so that
// nothing decoded shares memory with the source (used over storage buffers).
class byteCopyReader final : public ByteReader {
 public:
  explicit byteCopyReader(ByteReader& src) : src(src) {}
  int64_t Len() const override { return src.Len(); }
  ByteView Next(int64_t n) override;
  std::pair<int64_t, Error> Read(std::span<uint8_t> p) override { return src.Read(p); }

  ByteReader& src;

 private:
  Bytes last_;
};

// A list that writes itself (token lists of transaction bodies).
class IWriteList {
 public:
  virtual ~IWriteList() = default;
  virtual int64_t Len() const = 0;
  virtual Error Write(Writer& w) const = 0;
};

// Errors of the codec.
const Error& ErrEndOfData();      // no byte was left
const Error& ErrUnexpectedEnd();  // some, but not enough, bytes were left
Error ErrUnsupportedKind(std::string_view type_name);
Error ErrReadOverflow(uint64_t length, int64_t remaining);                    // "read overflow : %d>%d"
Error ErrListReadOverflow(uint64_t count, uint64_t size, int64_t remaining);  // "read overflow : %d*%d>%d"
Error ErrNilValue(std::string_view type_name);

// Reads exactly p.size() bytes (ErrEndOfData when none was left,
// ErrUnexpectedEnd when some were; the bytes taken stay consumed).
Error ReadFull(ByteReader& r, std::span<uint8_t> p);

Error WriteCount15(Writer& w, uint64_t count);
Error ReadCount15(ByteReader& r, uint64_t& count);
Error WriteCount7(Writer& w, uint64_t count);
Error ReadCount7(ByteReader& r, uint64_t& count);

Error BinaryWriteByteSlice(Writer& w, ByteView data);
Error BinaryReadByteSlice(ByteReader& r, Bytes& data);
Error BinaryWriteText(Writer& w, std::string_view s);
Error BinaryReadText(ByteReader& r, std::string& s);
Error BinaryWriteStringSlice(Writer& w, const std::vector<std::string>& datas);
Error BinaryReadStringSlice(ByteReader& r, std::vector<std::string>& datas);
template <class B>
Error BinaryWriteByteSliceSlice(Writer& w, const std::vector<B>& datas);
template <class B>
Error BinaryReadByteSliceSlice(ByteReader& r, std::vector<B>& datas);

// Checks a list count against the bytes left: count * minElemSize must not
// exceed r.Len(). A minimum of 0 is taken as 1, so that no list can claim
// more elements than there are bytes left.
Error CheckListCount(const ByteReader& r, uint64_t count, uint64_t minElemSize);

// ---------------------------------------------------------------------------
// Kinds of value.

#define QC_FIELDS(...)                                       \
  auto Fields() { return std::tie(__VA_ARGS__); }            \
  auto Fields() const { return std::tie(__VA_ARGS__); }

namespace detail {

template <class T>
inline constexpr bool always_false = false;

template <class E, size_t N>
std::array<E, N>* arrayBase(std::array<E, N>*);
void arrayBase(...);
template <class T>
using ArrayBaseT = std::remove_pointer_t<decltype(arrayBase(static_cast<T*>(nullptr)))>;

template <class T>
struct IsStdVector : std::false_type {};
template <class E, class A>
struct IsStdVector<std::vector<E, A>> : std::true_type {
  using elem = E;
};

template <class T>
struct IsSpan : std::false_type {};
template <class E>
struct IsSpan<std::span<E>> : std::true_type {
  using elem = E;
};

template <class T>
concept HasFields = requires(T& t, const T& c) {
  t.Fields();
  c.Fields();
};

template <class T>
std::string_view TypeName() {
  std::string_view p = __PRETTY_FUNCTION__;
  auto b = p.find("T = ");
  if (b == std::string_view::npos) return p;
  b += 4;
  auto e = p.find_first_of(";]", b);
  return p.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

}  // namespace detail

template <class T>
concept IWriteRef = requires(const T& v, Writer& w) {
  { v.Write(w) } -> std::same_as<Error>;
};
template <class T>
concept IWriteValue = requires(const T& v, Writer& w) {
  { v.Writev(w) } -> std::same_as<Error>;
};
template <class T>
concept IRead = requires(T& v, ByteReader& r) {
  { v.Read(r) } -> std::same_as<Error>;
};

// The written size of a fixed-size type, from the type alone; -1 for a type
// that is not fixed-size. A field that is a pointer counts as the value it
// refers to.
template <class T>
constexpr int64_t SizeOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool> || std::is_arithmetic_v<U> || std::is_enum_v<U>) {
    return sizeof(U);
  } else if constexpr (std::is_pointer_v<U>) {
    return SizeOf<std::remove_pointer_t<U>>();
  } else if constexpr (!std::is_void_v<detail::ArrayBaseT<U>>) {
    using A = detail::ArrayBaseT<U>;
    constexpr int64_t e = SizeOf<typename A::value_type>();
    return e < 0 ? -1 : e * static_cast<int64_t>(std::tuple_size_v<A>);
  } else if constexpr (detail::HasFields<U>) {
    using Tup = decltype(std::declval<const U&>().Fields());
    return []<size_t... I>(std::index_sequence<I...>) {
      int64_t sum = 0;
      bool bad = false;
      ((SizeOf<std::remove_reference_t<std::tuple_element_t<I, Tup>>>() < 0
            ? (void)(bad = true)
            : (void)(sum += SizeOf<std::remove_reference_t<std::tuple_element_t<I, Tup>>>())),
       ...);
      return bad ? int64_t{-1} : sum;
    }(std::make_index_sequence<std::tuple_size_v<Tup>>{});
  } else {
    return -1;
  }
}

template <class T>
concept FixedSize = (SizeOf<T>() >= 0);

namespace detail {

template <class T>
concept PrefixedBytesVector = IsStdVector<T>::value && LengthPrefixedBytes<typename IsStdVector<T>::elem>;

template <class T>
concept FixedVector = IsStdVector<T>::value && requires { typename IsStdVector<T>::elem; } &&
                      (SizeOf<typename IsStdVector<T>::elem>() >= 0);

// Fixed-size encoding into / decoding from a byte cursor. A null pointer
// member makes the encoding fail (false).
template <class T>
bool encodeFixed(uint8_t*& p, const T& v);
template <class T>
bool decodeFixed(const uint8_t*& p, T& v);

template <class U>
inline void putBE(uint8_t*& p, U x) {
  for (int i = sizeof(U) - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(x & 0xFF);
    if constexpr (sizeof(U) > 1) x >>= 8;
  }
  p += sizeof(U);
}
template <class U>
inline U getBE(const uint8_t*& p) {
  U x = 0;
  for (size_t i = 0; i < sizeof(U); ++i) {
    if constexpr (sizeof(U) > 1) x <<= 8;
    x |= p[i];
  }
  p += sizeof(U);
  return x;
}
template <size_t N>
struct UintOf;
template <>
struct UintOf<1> { using type = uint8_t; };
template <>
struct UintOf<2> { using type = uint16_t; };
template <>
struct UintOf<4> { using type = uint32_t; };
template <>
struct UintOf<8> { using type = uint64_t; };

template <class T>
bool encodeFixed(uint8_t*& p, const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    *p++ = v ? 1 : 0;
    return true;
  } else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U>) {
    using W = typename UintOf<sizeof(U)>::type;
    W bits;
    std::memcpy(&bits, &v, sizeof(U));
    putBE<W>(p, bits);
    return true;
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) return false;
    return encodeFixed(p, *v);
  } else if constexpr (!std::is_void_v<ArrayBaseT<U>>) {
    using A = ArrayBaseT<U>;
    const A& a = v;
    using E = typename A::value_type;
    if constexpr (sizeof(E) == 1 && (std::is_same_v<E, uint8_t> || std::is_same_v<E, int8_t> ||
                                     std::is_same_v<E, char>)) {
      std::memcpy(p, a.data(), a.size());
      p += a.size();
      return true;
    } else {
      for (const auto& e : a)
        if (!encodeFixed(p, e)) return false;
      return true;
    }
  } else {
    static_assert(HasFields<U>);
    bool ok = true;
    std::apply([&](const auto&... f) { ((ok = ok && encodeFixed(p, f)), ...); }, v.Fields());
    return ok;
  }
}

template <class T>
bool decodeFixed(const uint8_t*& p, T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    v = *p++ != 0;
    return true;
  } else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U>) {
    using W = typename UintOf<sizeof(U)>::type;
    W bits = getBE<W>(p);
    std::memcpy(&v, &bits, sizeof(U));
    return true;
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) return false;
    return decodeFixed(p, *v);
  } else if constexpr (!std::is_void_v<ArrayBaseT<U>>) {
    using A = ArrayBaseT<U>;
    A& a = v;
    using E = typename A::value_type;
    if constexpr (sizeof(E) == 1 && (std::is_same_v<E, uint8_t> || std::is_same_v<E, int8_t> ||
                                     std::is_same_v<E, char>)) {
      std::memcpy(a.data(), p, a.size());
      p += a.size();
      return true;
    } else {
      for (auto& e : a)
        if (!decodeFixed(p, e)) return false;
      return true;
    }
  } else {
    static_assert(HasFields<U>);
    bool ok = true;
    std::apply([&](auto&... f) { ((ok = ok && decodeFixed(p, f)), ...); }, v.Fields());
    return ok;
  }
}

template <class E>
inline constexpr bool isByteElem = sizeof(E) == 1 && (std::is_same_v<E, uint8_t> || std::is_same_v<E, int8_t> ||
                                                      std::is_same_v<E, char>);

// Fixed-size form of one value: one write of its encoded bytes.
template <class T>
Error writeFixed(Writer& w, const T& v) {
  constexpr int64_t n = SizeOf<T>();
  if constexpr (n == 0) {
    return {};
  } else if constexpr (n <= 512) {
    std::array<uint8_t, n> buf;
    uint8_t* p = buf.data();
    if (!encodeFixed(p, v)) return ErrNilValue(TypeName<T>());
    return w.Write(buf);
  } else {
    std::vector<uint8_t> buf(n);
    uint8_t* p = buf.data();
    if (!encodeFixed(p, v)) return ErrNilValue(TypeName<T>());
    return w.Write(buf);
  }
}

template <class T>
Error readFixed(ByteReader& r, T& v) {
  constexpr int64_t n = SizeOf<T>();
  if constexpr (n == 0) {
    return {};
  } else if constexpr (n <= 512) {
    std::array<uint8_t, n> buf;
    if (Error err = ReadFull(r, buf)) return err;
    const uint8_t* p = buf.data();
    if (!decodeFixed(p, v)) return ErrNilValue(TypeName<T>());
    return {};
  } else {
    std::vector<uint8_t> buf(n);
    if (Error err = ReadFull(r, buf)) return err;
    const uint8_t* p = buf.data();
    if (!decodeFixed(p, v)) return ErrNilValue(TypeName<T>());
    return {};
  }
}

// A run of fixed-size elements as one block.
template <class E>
Error writeFixedRun(Writer& w, std::span<const E> v) {
  if (v.empty()) return {};
  if constexpr (isByteElem<E>) {
    return w.Write(ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
  } else {
    constexpr int64_t n = SizeOf<E>();
    std::vector<uint8_t> buf(static_cast<size_t>(n) * v.size());
    uint8_t* p = buf.data();
    for (const E& e : v)
      if (!encodeFixed(p, e)) return ErrNilValue(TypeName<E>());
    return w.Write(buf);
  }
}

template <class E>
Error readFixedRun(ByteReader& r, std::span<E> v) {
  if (v.empty()) return {};
  if constexpr (isByteElem<E>) {
    return ReadFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(v.data()), v.size()));
  } else {
    constexpr int64_t n = SizeOf<E>();
    std::vector<uint8_t> buf(static_cast<size_t>(n) * v.size());
    if (Error err = ReadFull(r, buf)) return err;
    const uint8_t* p = buf.data();
    for (E& e : v)
      if (!decodeFixed(p, e)) return ErrNilValue(TypeName<E>());
    return {};
  }
}

void logNonSelfWritingRecord();

template <class T>
Error binaryWrite(Writer& w, const T& v);
template <class T>
Error binaryRead(ByteReader& r, T& v);

}  // namespace detail

// Writes each value in order by its kind; the first error ends the call
// (the values before it stay written).
template <class... T>
Error BinaryWrites(Writer& w, const T&... datas) {
  Error err;
  (void)((err = detail::binaryWrite(w, datas), !err) && ...);
  return err;
}

// Reads each destination in order by its kind; the first error ends the call.
// Destinations are lvalues, pointers to the place to fill, or spans of
// fixed-size elements filled in place.
template <class... T>
Error BinaryReads(ByteReader& r, T&&... datas) {
  Error err;
  (void)((err = detail::binaryRead(r, datas), !err) && ...);
  return err;
}

// ---------------------------------------------------------------------------
// Element adapters for the list and optional operations.

struct IWriteFnT {
  template <class T>
  Error operator()(Writer& w, const T& v) const {
    return v.Write(w);
  }
};
struct IReadFnT {
  template <class T>
  Error operator()(ByteReader& r, T& v) const {
    return v.Read(r);
  }
};
struct IWritePtrFnT {
  template <class P>
  Error operator()(Writer& w, const P& p) const {
    if (!p) return ErrNilValue(detail::TypeName<P>());
    return p->Write(w);
  }
};
struct IReadPtrFnT {
  template <class P>
  Error operator()(ByteReader& r, P& p) const {
    if (!p) return ErrNilValue(detail::TypeName<P>());
    return p->Read(r);
  }
};
struct InitNewPtrFnT {
  template <class T>
  void operator()(std::unique_ptr<T>& p) const {
    p = std::make_unique<T>();
  }
  template <class T>
  void operator()(std::shared_ptr<T>& p) const {
    p = std::make_shared<T>();
  }
};
struct BWriteFnT {
  template <class T>
  Error operator()(Writer& w, const T& v) const {
    return BinaryWrites(w, v);
  }
};
struct BReadFnT {
  template <class T>
  Error operator()(ByteReader& r, T& v) const {
    return BinaryReads(r, v);
  }
};
inline constexpr IWriteFnT IWriteFn{};
inline constexpr IReadFnT IReadFn{};
inline constexpr IWritePtrFnT IWritePtrFn{};
inline constexpr IReadPtrFnT IReadPtrFn{};
inline constexpr InitNewPtrFnT InitNewPtrFn{};
inline constexpr BWriteFnT BWriteFn{};
inline constexpr BReadFnT BReadFn{};

// ---------------------------------------------------------------------------
// Lists: Count7 count, then each element.

template <class T, class WriteFn>
Error BinaryWriteSlice(Writer& w, const std::vector<T>& datas, WriteFn&& write) {
  if (Error err = WriteCount7(w, datas.size())) return err;
  for (const T& e : datas)
    if (Error err = write(w, e)) return err;
  return {};
}

// Reads a list into fresh elements: the destination becomes exactly `count`
// elements, each prepared by `init` and then read by `read`.
template <class T, class InitFn, class ReadFn>
Error BinaryReadSlice2(ByteReader& r, std::vector<T>& datas, uint64_t minElemSize, InitFn&& init, ReadFn&& read) {
  uint64_t count = 0;
  if (Error err = ReadCount7(r, count)) return err;
  datas.clear();
  if (count == 0) return {};
  if (Error err = CheckListCount(r, count, minElemSize)) return err;
  datas.resize(static_cast<size_t>(count));
  for (T& e : datas) {
    init(e);
    if (Error err = read(r, e)) return err;
  }
  return {};
}

template <class T, class ReadFn>
Error BinaryReadSlice(ByteReader& r, std::vector<T>& datas, uint64_t minElemSize, ReadFn&& read) {
  return BinaryReadSlice2(r, datas, minElemSize, [](T&) {}, std::forward<ReadFn>(read));
}

// Lists of references: each element's own Write / Read, a fresh record per slot.
template <class P>
Error BinaryWritePtrSlice(Writer& w, const std::vector<P>& datas) {
  return BinaryWriteSlice(w, datas, IWritePtrFn);
}
template <class P>
Error BinaryReadPtrSlice(ByteReader& r, std::vector<P>& datas, uint64_t minElemSize) {
  return BinaryReadSlice2(r, datas, minElemSize, InitNewPtrFn, IReadPtrFn);
}

template <class B>
Error BinaryWriteByteSliceSlice(Writer& w, const std::vector<B>& datas) {
  if (Error err = WriteCount7(w, datas.size())) return err;
  for (const B& e : datas)
    if (Error err = BinaryWriteByteSlice(w, ByteView(e.data(), e.size()))) return err;
  return {};
}
template <class B>
Error BinaryReadByteSliceSlice(ByteReader& r, std::vector<B>& datas) {
  return BinaryReadSlice(r, datas, MinByteSliceSize, [](ByteReader& rr, B& e) {
    Bytes& b = e;
    return BinaryReadByteSlice(rr, b);
  });
}

// ---------------------------------------------------------------------------
// Optional values: a presence byte (1 present, 0 absent), then the value.

template <class T, class WriteFn>
Error BinaryWriteOptional(Writer& w, const T* v, WriteFn&& write) {
  if (Error err = BinaryWrites(w, v != nullptr)) return err;
  if (v == nullptr) return {};
  return write(w, *v);
}
template <class T, class WriteFn>
Error BinaryWriteOptional(Writer& w, const std::optional<T>& v, WriteFn&& write) {
  return BinaryWriteOptional(w, v ? &*v : static_cast<const T*>(nullptr), std::forward<WriteFn>(write));
}
template <class T, class WriteFn>
Error BinaryWriteOptional(Writer& w, const std::unique_ptr<T>& v, WriteFn&& write) {
  return BinaryWriteOptional(w, static_cast<const T*>(v.get()), std::forward<WriteFn>(write));
}
template <class T, class WriteFn>
Error BinaryWriteOptional(Writer& w, const std::shared_ptr<T>& v, WriteFn&& write) {
  return BinaryWriteOptional(w, static_cast<const T*>(v.get()), std::forward<WriteFn>(write));
}

namespace detail {
inline Error readPresence(ByteReader& r, bool& present) { return BinaryReads(r, present); }
template <class T>
T* attach(std::optional<T>& v, T&& fresh) {
  v.emplace(std::move(fresh));
  return &*v;
}
template <class T>
T* attach(std::unique_ptr<T>& v, std::unique_ptr<T>&& fresh) {
  v = std::move(fresh);
  return v.get();
}
template <class T>
T* attach(std::shared_ptr<T>& v, std::shared_ptr<T>&& fresh) {
  v = std::move(fresh);
  return v.get();
}
template <class O>
struct OptionalTraits;
template <class T>
struct OptionalTraits<std::optional<T>> {
  using value = T;
  static T make() { return T{}; }
};
template <class T>
struct OptionalTraits<std::unique_ptr<T>> {
  using value = T;
  static std::unique_ptr<T> make() { return std::make_unique<T>(); }
};
template <class T>
struct OptionalTraits<std::shared_ptr<T>> {
  using value = T;
  static std::shared_ptr<T> make() { return std::make_shared<T>(); }
};
}  // namespace detail

// Reads an optional value into `v` (std::optional, std::unique_ptr or
// std::shared_ptr). Absent clears `v`; present attaches the value made by
// `create` and fills it with `read` (on an error `v` keeps the partly read
// value).
template <class O, class CreateFn, class ReadFn>
Error BinaryReadOptional2(ByteReader& r, O& v, CreateFn&& create, ReadFn&& read) {
  bool present = false;
  if (Error err = detail::readPresence(r, present)) return err;
  v = O{};
  if (!present) return {};
  auto* p = detail::attach(v, create());
  return read(r, *p);
}
template <class O, class ReadFn>
Error BinaryReadOptional(ByteReader& r, O& v, ReadFn&& read) {
  return BinaryReadOptional2(r, v, &detail::OptionalTraits<O>::make, std::forward<ReadFn>(read));
}
template <class O>
Error BinaryWriteOptionalPtr(Writer& w, const O& v) {
  return BinaryWriteOptional(w, v, IWriteFn);
}
template <class O>
Error BinaryReadOptionalPtr(ByteReader& r, O& v) {
  return BinaryReadOptional(r, v, IReadFn);
}

// ---------------------------------------------------------------------------
// Flat lists of fixed-size elements: Count7 count, then one block.

template <class T>
Error BinaryWriteFlatSlice(Writer& w, const std::vector<T>& datas) {
  static_assert(FixedSize<T>, "flat lists hold fixed-size elements");
  if (Error err = WriteCount7(w, datas.size())) return err;
  return detail::writeFixedRun<T>(w, datas);
}
template <class T>
Error BinaryReadFlatSlice(ByteReader& r, std::vector<T>& datas, uint64_t elemSize = SizeOf<T>()) {
  static_assert(FixedSize<T>, "flat lists hold fixed-size elements");
  uint64_t count = 0;
  if (Error err = ReadCount7(r, count)) return err;
  datas.clear();
  if (count == 0) return {};
  if (Error err = CheckListCount(r, count, elemSize)) return err;
  if (Error err = CheckListCount(r, count, SizeOf<T>())) return err;
  datas.resize(static_cast<size_t>(count));
  return detail::readFixedRun<T>(r, datas);
}


// ---------------------------------------------------------------------------

namespace detail {

template <class T>
Error binaryWrite(Writer& w, const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (LengthPrefixedBytes<U>) {
    return BinaryWriteByteSlice(w, ByteView(v.data(), v.size()));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return BinaryWriteText(w, v);
  } else if constexpr (std::is_array_v<U>) {
    static_assert(always_false<U>, "C arrays (and string literals) are not codec values; use std::array or a text");
  } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
    return BinaryWriteStringSlice(w, v);
  } else if constexpr (std::is_same_v<U, std::vector<Bytes>> || PrefixedBytesVector<U>) {
    return BinaryWriteByteSliceSlice(w, v);
  } else if constexpr (IWriteRef<U>) {
    return v.Write(w);
  } else if constexpr (IWriteValue<U>) {
    return v.Writev(w);
  } else if constexpr (FixedSize<U>) {
    return writeFixed(w, v);
  } else if constexpr (FixedVector<U>) {
    using E = typename IsStdVector<U>::elem;
    return writeFixedRun<E>(w, std::span<const E>(v.data(), v.size()));
  } else if constexpr (HasFields<U> || IsStdVector<U>::value) {
    if (TF_DEBUG_BINARYWRITES && HasFields<U>) logNonSelfWritingRecord();
    return ErrUnsupportedKind(TypeName<U>());
  } else {
    static_assert(always_false<U>, "no binary form for this type");
  }
}

template <class T>
Error binaryRead(ByteReader& r, T& v) {
  using U = std::remove_cv_t<T>;
  static_assert(!std::is_const_v<T> || std::is_pointer_v<U>, "read destinations must be writable");
  if constexpr (LengthPrefixedBytes<U>) {
    Bytes& b = v;
    return BinaryReadByteSlice(r, b);
  } else if constexpr (std::is_same_v<U, std::string>) {
    return BinaryReadText(r, v);
  } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
    return BinaryReadStringSlice(r, v);
  } else if constexpr (std::is_same_v<U, std::vector<Bytes>> || PrefixedBytesVector<U>) {
    return BinaryReadByteSliceSlice(r, v);
  } else if constexpr (IRead<U>) {
    return v.Read(r);
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) return ErrNilValue(TypeName<U>());
    return binaryRead(r, *v);
  } else if constexpr (FixedSize<U>) {
    return readFixed(r, v);
  } else if constexpr (FixedVector<U>) {
    using E = typename IsStdVector<U>::elem;
    return readFixedRun<E>(r, std::span<E>(v.data(), v.size()));
  } else if constexpr (IsSpan<U>::value) {
    using E = typename IsSpan<U>::elem;
    static_assert(FixedSize<E>, "spans filled in place hold fixed-size elements");
    return readFixedRun<E>(r, v);
  } else if constexpr (HasFields<U> || IsStdVector<U>::value) {
    return ErrUnsupportedKind(TypeName<U>());
  } else {
    static_assert(always_false<U>, "no binary form for this type");
  }
}

}  // namespace detail

}  // namespace qc::util::codec
