// The writing half of the RLP codec: canonical (shortest-form) encoding into
// a pooled buffer that keeps list headers aside and merges them on output.
//
// Entry points: EncodeToBytes(value), Encode(writer, value), and the
// hand-driven EncoderBuffer that record encoders use. Each call of the entry
// points works on a buffer of its own from a thread-safe pool; a buffer and
// its handles belong to one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/rlp/typeinfo.h"

namespace qc::vmengine::evmengine::evm::rlp {

class encBuffer;

// A byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::span<const uint8_t> b) = 0;
  // The encoding in progress this sink carries, if any.
  virtual encBuffer* rlpEncBuffer() { return nullptr; }
};

// A sink that appends to a byte vector it does not own.
class VectorWriter final : public Writer {
 public:
  explicit VectorWriter(std::vector<uint8_t>& out) : out_(out) {}
  Error Write(std::span<const uint8_t> b) override {
    out_.insert(out_.end(), b.begin(), b.end());
    return Error();
  }

 private:
  std::vector<uint8_t>& out_;
};

// A sink that only counts the bytes written to it.
class CountingWriter final : public Writer {
 public:
  Error Write(std::span<const uint8_t> b) override {
    n += b.size();
    return Error();
  }
  uint64_t n = 0;
};

inline const std::vector<uint8_t>& EmptyString() {
  static const std::vector<uint8_t> v{0x80};
  return v;
}
inline constexpr uint8_t EmptyStringByte = 0x80;
inline constexpr uint8_t EmptyListByte = 0xC0;

// Header helpers shared with the decoder.
// The count of bytes of i without leading zeros (1 for 0).
inline int intsize(uint64_t i) { return i == 0 ? 1 : 8 - __builtin_clzll(i) / 8; }
// i big-endian in intsize(i) bytes at b.
inline int putint(uint8_t* b, uint64_t i) {
  const int n = intsize(i);
  for (int k = n - 1; k >= 0; --k) {
    b[k] = static_cast<uint8_t>(i);
    i >>= 8;
  }
  return n;
}
inline int puthead(uint8_t* buf, uint8_t smalltag, uint8_t largetag, uint64_t size) {
  if (size < 56) {
    buf[0] = static_cast<uint8_t>(smalltag + size);
    return 1;
  }
  const int n = putint(buf + 1, size);
  buf[0] = static_cast<uint8_t>(largetag + n);
  return n + 1;
}
inline int headsize(uint64_t size) { return size < 56 ? 1 : 1 + intsize(size); }
// The full size of a list with the given payload size.
inline uint64_t ListSize(uint64_t contentSize) { return headsize(contentSize) + contentSize; }

// An allocator whose value-free construction leaves bytes as they are: the
// content of an encoding in progress grows by resize and is then written over.
template <class T>
struct uninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uninitAllocator<U>;
  };
  uninitAllocator() = default;
  template <class U>
  uninitAllocator(const uninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// One encoding in progress.
class encBuffer final : public Writer {
 public:
  struct listhead {
    int64_t offset;
    int64_t size;
  };

  Error Write(std::span<const uint8_t> b) override {
    append(b.data(), b.size());
    return Error();
  }
  encBuffer* rlpEncBuffer() override { return this; }

  void reset() {
    str.clear();
    lheads.clear();
    lhsize = 0;
  }
  int64_t size() const { return static_cast<int64_t>(str.size()) + lhsize; }

  void writeBool(bool b) { str.push_back(b ? 0x01 : 0x80); }
  void writeUint64(uint64_t i) {
    if (i == 0) {
      str.push_back(0x80);
    } else if (i < 128) {
      str.push_back(static_cast<uint8_t>(i));
    } else {
      const int n = putint(sizebuf + 1, i);
      sizebuf[0] = static_cast<uint8_t>(0x80 + n);
      append(sizebuf, static_cast<size_t>(n) + 1);
    }
  }
  void writeBytes(std::span<const uint8_t> b) {
    if (b.size() == 1 && b[0] <= 0x7F) {
      str.push_back(b[0]);
      return;
    }
    encodeStringHeader(b.size());
    append(b.data(), b.size());
  }
  void writeString(std::string_view s) {
    writeBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  void writeBigInt(const BigInt& i);
  void encodeStringHeader(size_t size) {
    if (size < 56) {
      str.push_back(static_cast<uint8_t>(0x80 + size));
    } else {
      const int n = putint(sizebuf + 1, size);
      sizebuf[0] = static_cast<uint8_t>(0xB7 + n);
      append(sizebuf, static_cast<size_t>(n) + 1);
    }
  }
  // n bytes at p after the content so far.
  void append(const uint8_t* p, size_t n) {
    const size_t at = str.size();
    str.resize(at + n);
    if (n) std::memcpy(str.data() + at, p, n);
  }
  size_t list() {
    lheads.push_back({static_cast<int64_t>(str.size()), lhsize});
    return lheads.size() - 1;
  }
  void listEnd(size_t index) {
    listhead& lh = lheads[index];
    lh.size = size() - lh.offset - lh.size;
    lhsize += headsize(static_cast<uint64_t>(lh.size));
  }

  void copyTo(uint8_t* dst) const;
  std::vector<uint8_t> makeBytes() const;
  Error writeTo(Writer& w);

  std::vector<uint8_t, uninitAllocator<uint8_t>> str;
  std::vector<listhead> lheads;
  int64_t lhsize = 0;
  uint8_t sizebuf[9] = {};
};

encBuffer* getEncBuffer();
void putEncBuffer(encBuffer* b);

// A handle for hand-driven encoding.
class EncoderBuffer {
 public:
  EncoderBuffer() = default;
  EncoderBuffer(const EncoderBuffer&) = delete;
  EncoderBuffer& operator=(const EncoderBuffer&) = delete;
  EncoderBuffer(EncoderBuffer&& o) noexcept : buf_(o.buf_), dst_(o.dst_), ownBuffer_(o.ownBuffer_) {
    o.buf_ = nullptr;
    o.dst_ = nullptr;
    o.ownBuffer_ = false;
  }
  ~EncoderBuffer();
  // Binds the handle to a buffer and a sink (which may be null). A sink that
  // carries an encoding in progress makes the handle derived. A derived handle
  // refuses with "can't Reset derived EncoderBuffer".
  Error Reset(Writer* dst);
  // Writes the encoding to the sink and releases the buffer.
  Error Flush();
  std::vector<uint8_t> ToBytes() const { return buf_->makeBytes(); }
  void AppendToBytes(std::vector<uint8_t>& dst) const;
  size_t Write(std::span<const uint8_t> b) {
    buf_->Write(b);
    return b.size();
  }
  void WriteBool(bool b) { buf_->writeBool(b); }
  void WriteUint64(uint64_t i) { buf_->writeUint64(i); }
  void WriteBigInt(const BigInt& i) { buf_->writeBigInt(i); }
  void WriteBytes(std::span<const uint8_t> b) { buf_->writeBytes(b); }
  void WriteString(std::string_view s) { buf_->writeString(s); }
  size_t List() { return buf_->list(); }
  void ListEnd(size_t index) { buf_->listEnd(index); }
  encBuffer* buffer() const { return buf_; }

 private:
  encBuffer* buf_ = nullptr;
  Writer* dst_ = nullptr;
  bool ownBuffer_ = false;
};

EncoderBuffer NewEncoderBuffer(Writer* dst);

// The generic writer of a value under field options.
template <class T>
Error writeValue(encBuffer& w, const T& v, const Tags& tags);

namespace detail {
template <class T>
Error writeStruct(encBuffer& w, const T& v) {
  const StructInfo& info = GetStructInfo<T>();
  auto fields = T::RlpFields();
  constexpr size_t n = std::tuple_size_v<decltype(fields)>;
  // The last field to write: trailing zero optional fields are left out.
  size_t last = n;  // one past
  if (info.firstOptional != SIZE_MAX) {
    std::array<bool, n> zero{};
    ForEachField(fields, [&](auto idx, const auto& f) { zero[idx.value] = IsZero(v.*(f.ptr)); });
    while (last > 0 && last - 1 >= info.firstOptional && (zero[last - 1] || !info.kept[last - 1])) --last;
  }
  size_t lh = w.list();
  Error err;
  ForEachField(fields, [&](auto idx, const auto& f) {
    if (err || idx.value >= last || !info.kept[idx.value]) return;
    err = writeValue(w, v.*(f.ptr), info.tags[idx.value]);
  });
  if (err) return err;
  w.listEnd(lh);
  return Error();
}

inline void writeValueDyn(encBuffer& w, const Value& v) {
  switch (v.tag) {
    case Value::Tag::Empty:
      w.str.push_back(0xC0);
      break;
    case Value::Tag::Bytes:
      w.writeBytes(v.bytes);
      break;
    case Value::Tag::List: {
      if (v.list.empty()) {
        w.str.push_back(0xC0);
        break;
      }
      size_t lh = w.list();
      for (const auto& e : v.list) writeValueDyn(w, e);
      w.listEnd(lh);
      break;
    }
  }
}
}  // namespace detail

template <class T>
Error writeValue(encBuffer& w, const T& v, const Tags& tags) {
  if constexpr (std::is_same_v<T, RawValue>) {
    w.append(v.data(), v.size());
    return Error();
  } else if constexpr (IsBigPtr<T>) {
    if (!v) {
      w.str.push_back(0x80);
      return Error();
    }
    if (common::math::Sign(*v) < 0) return ErrNegativeBigInt;
    w.writeBigInt(*v);
    return Error();
  } else if constexpr (IsBigInt<T>) {
    if (common::math::Sign(v) < 0) return ErrNegativeBigInt;
    w.writeBigInt(v);
    return Error();
  } else if constexpr (IsPtr<T>) {
    using E = typename detail::PtrTraits<T>::Elem;
    if (!v) {
      uint8_t nk = tags.NilOK ? tags.NilKind : Describe<E>()->DefaultNilValue();
      w.str.push_back(nk);
      return Error();
    }
    return writeValue<E>(w, *v, Tags{});
  } else if constexpr (HasEncodeRLP<T>) {
    return v.EncodeRLP(w);
  } else if constexpr (IsUint<T>) {
    w.writeUint64(static_cast<uint64_t>(v));
    return Error();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.writeBool(v);
    return Error();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.writeString(v);
    return Error();
  } else if constexpr (IsBytes<T>) {
    w.writeBytes(v);
    return Error();
  } else if constexpr (IsByteArray<T>) {
    constexpr size_t n = ByteArrayLen<T>;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    if constexpr (n == 0) {
      w.str.push_back(0x80);
    } else if constexpr (n == 1) {
      if (p[0] > 0x7F) w.str.push_back(0x81);
      w.str.push_back(p[0]);
    } else {
      w.encodeStringHeader(n);
      w.append(p, n);
    }
    return Error();
  } else if constexpr (IsVec<T> || IsArr<T>) {
    using E = std::remove_cvref_t<decltype(*std::begin(v))>;
    if (tags.Tail) {
      for (const auto& e : v)
        if (Error err = writeValue<E>(w, e, Tags{})) return err;
      return Error();
    }
    if (std::size(v) == 0) {
      w.str.push_back(0xC0);
      return Error();
    }
    size_t lh = w.list();
    for (const auto& e : v)
      if (Error err = writeValue<E>(w, e, Tags{})) return err;
    w.listEnd(lh);
    return Error();
  } else if constexpr (IsRecord<T>) {
    return detail::writeStruct(w, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    detail::writeValueDyn(w, v);
    return Error();
  } else {
    static_assert(sizeof(T) == 0, "rlp: type is not RLP-serializable");
  }
}

// The encoding of v in a new byte array of exactly its size.
template <class T>
Result<std::vector<uint8_t>> EncodeToBytes(const T& v) {
  if (Error e = WriterError<T>()) return e;
  encBuffer* b = getEncBuffer();
  Error err = writeValue(*b, v, Tags{});
  if (err) {
    putEncBuffer(b);
    return err;
  }
  std::vector<uint8_t> out = b->makeBytes();
  putEncBuffer(b);
  return out;
}

// Writes the encoding of v to w; into the encoding in progress when w carries one.
template <class T>
Error Encode(Writer& w, const T& v) {
  if (Error e = WriterError<T>()) return e;
  if (encBuffer* in = w.rlpEncBuffer()) return writeValue(*in, v, Tags{});
  encBuffer* b = getEncBuffer();
  Error err = writeValue(*b, v, Tags{});
  if (!err) err = b->writeTo(w);
  putEncBuffer(b);
  return err;
}

// Appends the encoding of v to out.
template <class T>
Error AppendEncoded(std::vector<uint8_t>& out, const T& v) {
  VectorWriter w(out);
  return Encode(w, v);
}

}  // namespace qc::vmengine::evmengine::evm::rlp
