// The reading half of the RLP codec: a Stream that reads values one at a
// time and checks every header against the canonical rules, the enclosing
// lists and the input limit before any content is read; and the generic
// decoders Decode, DecodeBytes and Stream::Decode.
//
// A Stream belongs to one thread at a time; DecodeBytes and Decode take a
// stream of their own from a thread-safe pool.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/rlp/encode.h"
#include "vmengine/evmengine/evm/rlp/typeinfo.h"

namespace qc::vmengine::evmengine::evm::rlp {

// A byte source. Read fills some bytes and returns how many, with ErrEOF at
// the plain end of input.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::pair<size_t, Error> Read(std::span<uint8_t> b) = 0;
};

// A byte source with single-byte reads.
class ByteReader : public Reader {
 public:
  virtual std::pair<uint8_t, Error> ReadByte() = 0;
};

// An in-memory reader over bytes it does not own.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::span<const uint8_t> b) : data_(b) {}
  std::pair<size_t, Error> Read(std::span<uint8_t> b) override;
  std::pair<uint8_t, Error> ReadByte() override;
  // Bytes not yet read.
  size_t Len() const { return data_.size() - pos_; }
  const uint8_t* cur() const { return data_.data() + pos_; }
  void skip(size_t n) { pos_ += n; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

struct KindResult {
  rlp::Kind kind;
  uint64_t size;
  Error err;
};

class Stream {
 public:
  Stream() = default;
  Stream(Reader* r, uint64_t inputLimit) { Reset(r, inputLimit); }
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Prepares the stream for a new source. A limit of 0 takes the unread
  // length of an in-memory reader; other sources are then unlimited.
  void Reset(Reader* r, uint64_t inputLimit);

  // Kind and content size of the value ahead, without consuming it.
  [[gnu::always_inline]] KindResult Kind() {
    if (kind_ >= 0) return {static_cast<rlp::Kind>(kind_), size_, kinderr_};
    if (!stack_.empty() && stack_.back() == 0) return {rlp::Kind::Byte, 0, EOL};
    rlp::Kind k = rlp::Kind::Byte;
    uint64_t sz = 0;
    // A header from bytes in memory that is whole, canonical and inside the
    // current list and the input limit is read in place. Any other header
    // (and streams, and the ends of the input) takes readKind, which reports
    // what is wrong with it.
    if (!inPlaceHeader(k, sz)) return kindRead();
    if ((!stack_.empty() && sz > stack_.back()) || (limited_ && sz > remaining_)) return kindDone(k, sz, Error());
    kind_ = static_cast<int8_t>(k);
    size_ = sz;
    if (kinderr_) kinderr_ = Error();
    return {k, sz, Error()};
  }
  Result<std::vector<uint8_t>> Bytes();
  // The same string into out (its old contents replaced, its capacity
  // reused); out is left as it was on an error, except for an input that
  // ends inside the string.
  Error BytesInto(std::vector<uint8_t>& out);
  Error ReadBytes(std::span<uint8_t> dst);
  Result<std::vector<uint8_t>> Raw();
  Result<uint64_t> Uint() { return uint(64); }
  Result<uint64_t> Uint64() { return uint(64); }
  Result<uint32_t> Uint32();
  Result<uint16_t> Uint16();
  Result<uint8_t> Uint8();
  Result<bool> Bool();
  Result<common::math::BigInt> BigInt();
  Error decodeBigInt(common::math::BigInt& dst);
  // Enters a list; returns its payload size.
  Result<uint64_t> List();
  Error ListEnd();
  bool MoreDataInList() const { return !stack_.empty() && stack_.back() > 0; }
  // At the end of the current list with no value ahead peeked at: where the
  // next read of a value reports EOL.
  bool AtListEnd() const { return kind_ < 0 && !stack_.empty() && stack_.back() == 0; }
  // How many values the rest of the current list holds, from their headers,
  // when the input is bytes in memory and no value ahead has been peeked at;
  // else 0. A hint for sizing what they are decoded into: a malformed header
  // ends the count, and decoding reports it.
  size_t ValuesAheadInList() const;

  // The next value into *target.
  template <class T>
  Error Decode(T* target);

  // Internals shared with the generic decoders.
  Result<uint64_t> uint(int maxbits);
  Error readFull(uint8_t* buf, size_t n) {
    if (mem_ && n > 0 && mem_->Len() >= n && (stack_.empty() || n <= stack_.back()) &&
        (!limited_ || n <= remaining_)) {
      kind_ = -1;
      if (!stack_.empty()) stack_.back() -= n;
      if (limited_) remaining_ -= n;
      std::memcpy(buf, mem_->cur(), n);
      mem_->skip(n);
      return Error();
    }
    return readFullSlow(buf, n);
  }
  void rearm() { kind_ = -1; }
  uint8_t byteval() const { return byteval_; }

 private:
  Error willRead(uint64_t n);
  Error readByte(uint8_t& b);
  Error readKind(rlp::Kind& kind, uint64_t& size);
  Error readFullSlow(uint8_t* buf, size_t n);
  KindResult kindRead();
  KindResult kindDone(rlp::Kind k, uint64_t sz, Error err);
  [[gnu::always_inline]] bool inPlaceHeader(rlp::Kind& kind, uint64_t& size) {
    if (!mem_) return false;
    const size_t avail = mem_->Len();
    if (avail == 0) return false;
    const uint8_t* p = mem_->cur();
    const uint8_t b = p[0];
    uint64_t head = 1, sz = 0;
    rlp::Kind k = rlp::Kind::Byte;
    if (b < 0x80) {
    } else if (b < 0xB8) {
      k = rlp::Kind::String;
      sz = b - 0x80;
    } else if (b >= 0xC0 && b < 0xF8) {
      k = rlp::Kind::List;
      sz = b - 0xC0;
    } else {
      k = b < 0xC0 ? rlp::Kind::String : rlp::Kind::List;
      const size_t lenlen = b < 0xC0 ? b - 0xB7 : b - 0xF7;
      if (avail < 1 + lenlen || p[1] == 0) return false;
      for (size_t i = 0; i < lenlen; ++i) sz = (sz << 8) | p[1 + i];
      if (sz < 56) return false;
      head += lenlen;
    }
    if (!stack_.empty() && stack_.back() < head) return false;
    if (limited_ && remaining_ < head) return false;
    if (!stack_.empty()) stack_.back() -= head;
    if (limited_) remaining_ -= head;
    mem_->skip(head);
    byteval_ = k == rlp::Kind::Byte ? b : 0;
    kind = k;
    size = sz;
    return true;
  }
  Result<uint64_t> readUint(int n);
  Error readFullVec(std::vector<uint8_t>& out, size_t at, uint64_t n);

  ByteReader* r_ = nullptr;
  BytesReader* mem_ = nullptr;
  class bufReader* own_ = nullptr;
  uint64_t remaining_ = 0;
  uint64_t size_ = 0;
  Error kinderr_;
  std::vector<uint64_t> stack_;
  uint8_t uintbuf_[32] = {};
  int8_t kind_ = -1;
  uint8_t byteval_ = 0;
  bool limited_ = false;
};

Stream* getStream();
void putStream(Stream* s);

template <class T>
Error decodeValue(Stream& s, T& v, const Tags& tags);

namespace detail {

// A new reference holding a zero element.
template <class T>
T makePtr() {
  using E = typename PtrTraits<T>::Elem;
  if constexpr (std::is_same_v<T, std::optional<E>>) {
    return T(std::in_place);
  } else if constexpr (std::is_same_v<T, std::unique_ptr<E>>) {
    return std::make_unique<E>();
  } else {
    return std::make_shared<E>();
  }
}

template <class T>
Error decodeByteArray(Stream& s, T& v) {
  constexpr size_t n = ByteArrayLen<T>;
  KindResult k = s.Kind();
  if (k.err) return k.err;
  uint8_t* p = reinterpret_cast<uint8_t*>(&v);
  switch (k.kind) {
    case Kind::Byte:
      if (n == 0) return NewDecodeError("input string too long", TypeName<T>());
      if (n > 1) return NewDecodeError("input string too short", TypeName<T>());
      p[0] = s.byteval();
      s.rearm();
      return Error();
    case Kind::String: {
      if (k.size > n) return NewDecodeError("input string too long", TypeName<T>());
      if (k.size < n) return NewDecodeError("input string too short", TypeName<T>());
      if (Error e = s.readFull(p, n)) return e;
      if (n == 1 && p[0] < 128) return WrapStreamError(ErrCanonSize, TypeName<T>());
      return Error();
    }
    default:
      return WrapStreamError(ErrExpectedString, TypeName<T>());
  }
}

template <class Vec>
Error decodeSliceElems(Stream& s, Vec& v) {
  using E = typename VecTraits<Vec>::Elem;
  // Sized once from the headers ahead (bounded by the input's length), so
  // the elements are not moved as the vector grows.
  if (const size_t ahead = s.ValuesAheadInList(); ahead > v.capacity()) v.reserve(ahead);
  size_t i = 0;
  for (;; ++i) {
    // Every value read by this codec (not by a type of its own, also behind a
    // reference) gives EOL here: the loop ends without making the element
    // that would be dropped.
    if constexpr (!HasDecodeRLP<E> && !IsPtr<E>) {
      if (s.AtListEnd()) break;
    }
    if (i >= v.capacity()) v.reserve(std::max<size_t>(4, v.capacity() + v.capacity() / 2));
    if (i >= v.size()) v.emplace_back();
    Error err = decodeValue<E>(s, v[i], Tags{});
    if (Error::Same(err, EOL)) break;
    if (err) {
      v.resize(i + 1);
      return AddErrorContext(err, "[" + std::to_string(i) + "]");
    }
  }
  v.resize(i);
  return Error();
}

template <class Vec>
Error decodeListSlice(Stream& s, Vec& v) {
  auto sz = s.List();
  if (!sz.ok()) return WrapStreamError(sz.error(), TypeName<Vec>());
  if (*sz == 0) {
    v.clear();
  } else if (Error e = decodeSliceElems(s, v)) {
    return e;
  }
  return s.ListEnd();
}

template <class A>
Error decodeListArray(Stream& s, A& v) {
  using E = typename ArrTraits<A>::Elem;
  constexpr size_t n = ArrTraits<A>::Size;
  auto sz = s.List();
  if (!sz.ok()) return WrapStreamError(sz.error(), TypeName<A>());
  size_t i = 0;
  for (; i < n; ++i) {
    Error err = decodeValue<E>(s, v[i], Tags{});
    if (Error::Same(err, EOL)) break;
    if (err) return AddErrorContext(err, "[" + std::to_string(i) + "]");
  }
  if (i < n) return NewDecodeError("input list has too few elements", TypeName<A>());
  if (Error e = s.ListEnd()) return WrapStreamError(e, TypeName<A>());
  return Error();
}

template <class T>
Error decodeStruct(Stream& s, T& v) {
  const StructInfo& info = GetStructInfo<T>();
  auto sz = s.List();
  if (!sz.ok()) return WrapStreamError(sz.error(), TypeName<T>());
  Error err;
  bool ended = false;
  auto fields = T::RlpFields();
  ForEachField(fields, [&](auto idx, const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if (err || !info.kept[idx.value]) return;
    if (ended) {
      v.*(f.ptr) = M{};
      return;
    }
    Error e = decodeValue<M>(s, v.*(f.ptr), info.tags[idx.value]);
    if (Error::Same(e, EOL)) {
      if (info.tags[idx.value].Optional) {
        ended = true;
        v.*(f.ptr) = M{};
        return;
      }
      err = NewDecodeError("too few elements", TypeName<T>());
      return;
    }
    if (e) err = AddErrorContext(e, std::string(".") + f.name);
  });
  if (err) return err;
  if (Error e = s.ListEnd()) return WrapStreamError(e, TypeName<T>());
  return Error();
}

Error decodeInterface(Stream& s, Value& v);

}  // namespace detail

template <class T>
Error decodeValue(Stream& s, T& v, const Tags& tags) {
  if constexpr (std::is_same_v<T, RawValue>) {
    auto r = s.Raw();
    if (!r.ok()) return r.error();
    v = RawValue(std::move(*r));
    return Error();
  } else if constexpr (IsBigPtr<T>) {
    if (!v) v = detail::makePtr<T>();
    return WrapStreamError(s.decodeBigInt(*v), TypeName<T>());
  } else if constexpr (IsBigInt<T>) {
    return WrapStreamError(s.decodeBigInt(v), "*big.Int");
  } else if constexpr (IsPtr<T>) {
    using E = typename detail::PtrTraits<T>::Elem;
    if (tags.NilOK) {
      KindResult k = s.Kind();
      if (k.err) {
        v = T();
        return WrapStreamError(k.err, TypeName<T>());
      }
      if (k.kind != Kind::Byte && k.size == 0) {
        Kind want = tags.NilKind == internal::rlpstruct::NilKindString ? Kind::String : Kind::List;
        if (k.kind != want)
          return NewDecodeError(util::strfmt::Sprintf("wrong kind of empty value (got %v, want %v)",
                                                      KindString(k.kind), KindString(want)),
                                TypeName<T>());
        v = T();
        s.rearm();
        return Error();
      }
    }
    if (v) return decodeValue<E>(s, *v, Tags{});
    T fresh = detail::makePtr<T>();
    Error err = decodeValue<E>(s, *fresh, Tags{});
    if (!err) v = std::move(fresh);
    return err;
  } else if constexpr (HasDecodeRLP<T>) {
    return v.DecodeRLP(s);
  } else if constexpr (IsUint<T>) {
    auto r = s.uint(sizeof(T) * 8);
    if (!r.ok()) return WrapStreamError(r.error(), TypeName<T>());
    v = static_cast<T>(*r);
    return Error();
  } else if constexpr (std::is_same_v<T, bool>) {
    auto r = s.Bool();
    if (!r.ok()) return WrapStreamError(r.error(), TypeName<T>());
    v = *r;
    return Error();
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto r = s.Bytes();
    if (!r.ok()) return WrapStreamError(r.error(), TypeName<T>());
    v.assign(r->begin(), r->end());
    return Error();
  } else if constexpr (IsBytes<T>) {
    if (Error e = s.BytesInto(static_cast<std::vector<uint8_t>&>(v))) return WrapStreamError(e, TypeName<T>());
    return Error();
  } else if constexpr (IsByteArray<T>) {
    return detail::decodeByteArray(s, v);
  } else if constexpr (IsVec<T>) {
    if (tags.Tail) return detail::decodeSliceElems(s, v);
    return detail::decodeListSlice(s, v);
  } else if constexpr (IsArr<T>) {
    return detail::decodeListArray(s, v);
  } else if constexpr (IsRecord<T>) {
    return detail::decodeStruct(s, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return detail::decodeInterface(s, v);
  } else {
    static_assert(sizeof(T) == 0, "rlp: type is not RLP-serializable");
  }
}

template <class T>
Error Stream::Decode(T* target) {
  if (target == nullptr) return errDecodeIntoNil;
  if (Error e = DecoderError<T>()) return e;
  Error err = decodeValue<T>(*this, *target, Tags{});
  if (HasErrorContext(err)) err = AddErrorContext(err, "(" + TypeName<T>() + ")");
  return err;
}

// One value from a byte source into *target.
template <class T>
Error Decode(Reader& r, T* target) {
  Stream* s = getStream();
  s->Reset(&r, 0);
  Error err = s->Decode(target);
  putStream(s);
  return err;
}

// Exactly one value from b into *target.
template <class T>
Error DecodeBytes(std::span<const uint8_t> b, T* target) {
  BytesReader r(b);
  Stream* s = getStream();
  s->Reset(&r, b.size());
  Error err = s->Decode(target);
  putStream(s);
  if (err) return err;
  if (r.Len() > 0) return ErrMoreThanOneValue;
  return Error();
}

}  // namespace qc::vmengine::evmengine::evm::rlp
