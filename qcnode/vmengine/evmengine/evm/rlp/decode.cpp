/*
 * Decodes RLP one value at a time, from bytes in memory or from another reader. readKind reads a
 * header and kindDone keeps its kind and size, so a typed method such as Bytes or uint can check
 * the kind before it consumes the body. A list is walked by calling List, reading its elements and
 * calling ListEnd, while stack_ holds the bytes left in each open list. willRead charges a read to
 * the innermost list and to the input limit before bytes are taken. Streams can be borrowed with
 * getStream and given back with putStream, which share a pool under a mutex.
 */
#include "vmengine/evmengine/evm/rlp/decode.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qc::vmengine::evmengine::evm::rlp {

std::pair<size_t, Error> BytesReader::Read(std::span<uint8_t> b) {
  // An empty request at the end still succeeds. With 3 bytes left and room for 8, the call returns
  // 3 without an error, and the next one reports ErrEOF.
  if (pos_ >= data_.size()) return {0, b.empty() ? Error() : ErrEOF};
  size_t n = std::min(b.size(), data_.size() - pos_);
  std::memcpy(b.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

std::pair<uint8_t, Error> BytesReader::ReadByte() {
  if (pos_ >= data_.size()) return {0, ErrEOF};
  return {data_[pos_++], Error()};
}

// A 4096-byte buffered reader over a source without single-byte reads.
class bufReader final : public ByteReader {
 public:
  explicit bufReader(Reader* r) : r_(r) {}
  std::pair<size_t, Error> Read(std::span<uint8_t> b) override {
    if (b.empty()) return {0, Error()};
    if (pos_ == end_) {
      // A large read may go past the buffer because the buffer is empty at this point; with bytes
      // still in it, they would come out of order.
      if (b.size() >= sizeof(buf_)) return r_->Read(b);
      if (Error e = fill()) return {0, e};
    }
    size_t n = std::min(b.size(), end_ - pos_);
    std::memcpy(b.data(), buf_ + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  std::pair<uint8_t, Error> ReadByte() override {
    if (pos_ == end_)
      if (Error e = fill()) return {0, e};
    return {buf_[pos_++], Error()};
  }

 private:
  Error fill() {
    pos_ = end_ = 0;
    // A source may return no bytes and no error. The limit of 100 tries turns an endless wait on
    // such a source into an error.
    for (int tries = 0; tries < 100; ++tries) {
      auto [n, err] = r_->Read({buf_, sizeof(buf_)});
      end_ = n;
      if (n > 0) return Error();
      if (err) return err;
    }
    return Error::Text("multiple Read calls return no data or error");
  }
  Reader* r_;
  uint8_t buf_[4096];
  size_t pos_ = 0, end_ = 0;
};

Stream::~Stream() { delete own_; }

// The caller keeps ownership of r, which must live as long as the stream reads from it; the stream
// deletes just the bufReader it makes itself. An inputLimit of 0 means none was given: bytes in
// memory are then limited by their length, and other sources have no limit.
void Stream::Reset(Reader* r, uint64_t inputLimit) {
  delete own_;
  own_ = nullptr;
  mem_ = dynamic_cast<BytesReader*>(r);
  if (inputLimit > 0) {
    remaining_ = inputLimit;
    limited_ = true;
  } else if (mem_) {
    remaining_ = mem_->Len();
    limited_ = true;
  } else {
    remaining_ = 0;
    limited_ = false;
  }
  if (auto* br = dynamic_cast<ByteReader*>(r)) {
    r_ = br;
  } else if (r) {
    // The buffer reads ahead, so afterwards the source may stand beyond the last value decoded.
    own_ = new bufReader(r);
    r_ = own_;
  } else {
    r_ = nullptr;
  }
  // An open list or a kept header from the previous input would otherwise be applied to the new
  // one.
  stack_.clear();
  size_ = 0;
  kind_ = -1;
  kinderr_ = Error();
  byteval_ = 0;
  std::memset(uintbuf_, 0, sizeof(uintbuf_));
}

// Must run before the bytes are taken. It drops the kept header, since the position moves on, and
// refuses a read larger than what is left: with 3 bytes left in the innermost list, a request for
// 4 gives ErrElemTooLarge.
inline Error Stream::willRead(uint64_t n) {
  kind_ = -1;
  if (!stack_.empty()) {
    if (n > stack_.back()) return ErrElemTooLarge;
    stack_.back() -= n;
  }
  if (limited_) {
    if (n > remaining_) return ErrValueTooLarge;
    remaining_ -= n;
  }
  return Error();
}

inline Error Stream::readByte(uint8_t& b) {
  if (Error e = willRead(1)) return e;
  if (mem_) {
    if (mem_->Len() == 0) return ErrUnexpectedEOF;
    b = *mem_->cur();
    mem_->skip(1);
    return Error();
  }
  if (!r_) return ErrUnexpectedEOF;
  auto [c, err] = r_->ReadByte();
  // The format requires a byte here, so an ordinary end of the source counts as truncated input.
  // readKind turns it back into ErrEOF where a value may properly end.
  if (err) return Error::Same(err, ErrEOF) ? ErrUnexpectedEOF : err;
  b = c;
  return Error();
}

Error Stream::readFullSlow(uint8_t* buf, size_t n) {
  if (Error e = willRead(n)) return e;
  if (n == 0) return Error();
  if (mem_) {
    // Still needed after willRead, because an explicit limit passed to Reset can be larger than
    // the bytes in memory.
    if (mem_->Len() < n) {
      mem_->skip(mem_->Len());
      return ErrUnexpectedEOF;
    }
    std::memcpy(buf, mem_->cur(), n);
    mem_->skip(n);
    return Error();
  }
  if (!r_) return n ? ErrUnexpectedEOF : Error();
  size_t got = 0;
  while (got < n) {
    auto [k, err] = r_->Read({buf + got, n - got});
    got += k;
    if (err) {
      // A reader may deliver the last bytes together with the end of input; the request is then
      // complete and this is no failure.
      if (got == n && Error::Same(err, ErrEOF)) return Error();
      if (Error::Same(err, ErrEOF)) return ErrUnexpectedEOF;
      return err;
    }
    if (k == 0 && got < n) {
      // A source that gives nothing without an error: treat as a short input.
      auto [k2, err2] = r_->Read({buf + got, n - got});
      got += k2;
      if (k2 == 0) return err2 ? err2 : ErrUnexpectedEOF;
    }
  }
  return Error();
}

// Reads n bytes into out at position `at`, growing it only as data arrives.
// From bytes in memory the vector takes them in one copy (no zero fill first).
inline Error Stream::readFullVec(std::vector<uint8_t>& out, size_t at, uint64_t n) {
  if (mem_) {
    if (Error e = willRead(n)) return e;
    if (mem_->Len() < n) {
      mem_->skip(mem_->Len());
      return ErrUnexpectedEOF;
    }
    if (at == 0) {
      out.assign(mem_->cur(), mem_->cur() + n);
    } else {
      out.resize(at);
      out.insert(out.end(), mem_->cur(), mem_->cur() + n);
    }
    mem_->skip(n);
    return Error();
  }
  // With a limit, kindDone has already refused a size above the bytes remaining, so the whole
  // vector can be allocated at once.
  if (limited_) {
    out.resize(at + n);
    return readFull(out.data() + at, n);
  }
  // Without a limit the size is just a claim of the header. Growing by 65536 bytes at a time means
  // that a header claiming 1 GiB before a short input costs one chunk, not 1 GiB.
  constexpr uint64_t kChunk = 1 << 16;
  while (n > 0) {
    uint64_t k = std::min(n, kChunk);
    out.resize(at + k);
    if (Error e = readFull(out.data() + at, k)) return e;
    at += k;
    n -= k;
  }
  return Error();
}

// Reads a big-endian integer of n bytes, with n from 0 to 8. For n = 2 the bytes 0x01 0x00 give
// 256. For n = 0 nothing is read, so the kept header has to be dropped here and not by willRead.
inline Result<uint64_t> Stream::readUint(int n) {
  if (n == 0) {
    kind_ = -1;
    return uint64_t{0};
  }
  if (n == 1) {
    uint8_t b;
    if (Error e = readByte(b)) return e;
    return uint64_t{b};
  }
  uint8_t buf[8] = {};
  int start = 8 - n;
  const uint8_t* p = buf + start;
  if (mem_ && n <= 8) {
    // In place from bytes in memory.
    if (Error e = willRead(static_cast<uint64_t>(n))) return e;
    if (mem_->Len() < static_cast<size_t>(n)) {
      mem_->skip(mem_->Len());
      return ErrUnexpectedEOF;
    }
    p = mem_->cur();
    mem_->skip(static_cast<size_t>(n));
  } else if (Error e = readFullSlow(buf + start, static_cast<size_t>(n))) {
    return e;
  }
  // A leading zero byte means that a shorter encoding exists, which RLP forbids. A single byte
  // returns earlier, so callers check that case themselves.
  if (p[0] == 0) return ErrCanonSize;
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The first byte selects the form. 0x05 is the value itself, 0x83 a string of 3 bytes and 0xC2 a
// list with 2 bytes of content. 0xB8 says that one length byte follows, so 0xB8 0x38 starts a
// string of 56 bytes.
Error Stream::readKind(rlp::Kind& kind, uint64_t& size) {
  uint8_t b;
  if (Error e = readByte(b)) {
    // Outside any list, running out before a header is the normal end of input. Inside a list it
    // remains an error, because the list promised more bytes.
    if (stack_.empty() && (Error::Same(e, ErrUnexpectedEOF) || Error::Same(e, ErrValueTooLarge))) return ErrEOF;
    return e;
  }
  byteval_ = 0;
  if (b < 0x80) {
    byteval_ = b;
    kind = rlp::Kind::Byte;
    size = 0;
  } else if (b < 0xB8) {
    kind = rlp::Kind::String;
    size = b - 0x80;
  } else if (b < 0xC0) {
    kind = rlp::Kind::String;
    auto r = readUint(b - 0xB7);
    if (!r.ok()) return r.error();
    // Sizes up to 55 fit in the first byte, so the long form is refused for them and each size has
    // one encoding.
    if (*r < 56) return ErrCanonSize;
    size = *r;
  } else if (b < 0xF8) {
    kind = rlp::Kind::List;
    size = b - 0xC0;
  } else {
    kind = rlp::Kind::List;
    auto r = readUint(b - 0xF7);
    if (!r.ok()) return r.error();
    if (*r < 56) return ErrCanonSize;
    size = *r;
  }
  return Error();
}

KindResult Stream::kindRead() {
  rlp::Kind k = rlp::Kind::Byte;
  uint64_t sz = 0;
  Error err = readKind(k, sz);
  return kindDone(k, sz, std::move(err));
}

// The size checks of a header read, and the kind kept for the value ahead.
KindResult Stream::kindDone(rlp::Kind k, uint64_t sz, Error err) {
  if (!err) {
    // The size is checked before any body byte is read or memory is set aside for it: a string of
    // 10 bytes inside a list with 4 left fails here.
    if (!stack_.empty() && sz > stack_.back()) {
      err = ErrElemTooLarge;
    } else if (limited_ && sz > remaining_) {
      err = ErrValueTooLarge;
    }
  }
  kind_ = static_cast<int8_t>(k);
  size_ = sz;
  // Stores a new error or clears an old one; when there is neither, the assignment is skipped.
  if (err || kinderr_) kinderr_ = err;
  return {k, sz, std::move(err)};
}

Result<std::vector<uint8_t>> Stream::Bytes() {
  std::vector<uint8_t> b;
  if (Error e = BytesInto(b)) return e;
  return b;
}

Error Stream::BytesInto(std::vector<uint8_t>& out) {
  KindResult k = Kind();
  if (k.err) return k.err;
  switch (k.kind) {
    case rlp::Kind::Byte:
      kind_ = -1;
      out.assign(1, byteval_);
      return Error();
    case rlp::Kind::String:
      if (k.size == 1) {  // read apart: a non-canonical byte leaves out as it was
        uint8_t b;
        if (Error e = readFull(&b, 1)) return e;
        // A single byte below 128 must be encoded as itself, so 0x81 0x05 is refused while 0x81
        // 0x80 is accepted.
        if (b < 128) return ErrCanonSize;
        out.assign(1, b);
        return Error();
      }
      return readFullVec(out, 0, k.size);
    default:
      return ErrExpectedString;
  }
}

// The value must have exactly the length of dst. A wrong length is refused before the body is
// read, with dst unchanged, but the canonical check on a single byte comes after dst was written.
Error Stream::ReadBytes(std::span<uint8_t> dst) {
  KindResult k = Kind();
  if (k.err) return k.err;
  switch (k.kind) {
    case rlp::Kind::Byte:
      if (dst.size() != 1) return Error::Text(util::strfmt::Sprintf("input value has wrong size 1, want %d", dst.size()));
      dst[0] = byteval_;
      kind_ = -1;
      return Error();
    case rlp::Kind::String:
      if (k.size != dst.size())
        return Error::Text(util::strfmt::Sprintf("input value has wrong size %d, want %d", k.size, dst.size()));
      if (Error e = readFull(dst.data(), dst.size())) return e;
      if (k.size == 1 && dst[0] < 128) return ErrCanonSize;
      return Error();
    default:
      return ErrExpectedString;
  }
}

Result<std::vector<uint8_t>> Stream::Raw() {
  KindResult k = Kind();
  if (k.err) return k.err;
  if (k.kind == rlp::Kind::Byte) {
    kind_ = -1;
    return std::vector<uint8_t>{byteval_};
  }
  // The header bytes were already consumed, so the body is read in after a gap of this length and
  // the header is written into the gap. A 3-byte string comes back as 0x83 followed by its 3
  // bytes.
  int start = headsize(k.size);
  std::vector<uint8_t> buf;
  if (Error e = readFullVec(buf, static_cast<size_t>(start), k.size)) return e;
  if (k.kind == rlp::Kind::String) {
    puthead(buf.data(), 0x80, 0xB7, k.size);
  } else {
    puthead(buf.data(), 0xC0, 0xF7, k.size);
  }
  return buf;
}

// Reads an unsigned integer of at most maxbits bits. Zero is encoded as the empty string 0x80, so
// the byte 0x00 is refused, and 0x82 0x01 0x00 gives 256.
Result<uint64_t> Stream::uint(int maxbits) {
  KindResult k = Kind();
  if (k.err) return k.err;
  switch (k.kind) {
    case rlp::Kind::Byte:
      if (byteval_ == 0) return ErrCanonInt;
      kind_ = -1;
      return uint64_t{byteval_};
    case rlp::Kind::String: {
      if (k.size > static_cast<uint64_t>(maxbits / 8)) return errUintOverflow;
      auto v = readUint(static_cast<int>(k.size));
      // readUint reports a leading zero as a size error; for an integer value it is reported as
      // ErrCanonInt.
      if (!v.ok()) return Error::Same(v.error(), ErrCanonSize) ? ErrCanonInt : v.error();
      if (k.size > 0 && *v < 128) return ErrCanonSize;
      return *v;
    }
    default:
      return ErrExpectedString;
  }
}

Result<uint32_t> Stream::Uint32() {
  auto r = uint(32);
  if (!r.ok()) return r.error();
  // The cast loses nothing, because uint(32) refuses bodies longer than 4 bytes. The 16-bit and
  // 8-bit versions rely on the same check.
  return static_cast<uint32_t>(*r);
}
Result<uint16_t> Stream::Uint16() {
  auto r = uint(16);
  if (!r.ok()) return r.error();
  return static_cast<uint16_t>(*r);
}
Result<uint8_t> Stream::Uint8() {
  auto r = uint(8);
  if (!r.ok()) return r.error();
  return static_cast<uint8_t>(*r);
}

// False is encoded as 0x80 and true as 0x01. The byte 0x00 fails inside uint, and 2 or more is
// refused below.
Result<bool> Stream::Bool() {
  auto r = uint(8);
  if (!r.ok()) return r.error();
  if (*r == 0) return false;
  if (*r == 1) return true;
  return Error::Text(util::strfmt::Sprintf("rlp: invalid boolean value: %d", *r));
}

Result<common::math::BigInt> Stream::BigInt() {
  common::math::BigInt i;
  if (Error e = decodeBigInt(i)) return e;
  return i;
}

Error Stream::decodeBigInt(common::math::BigInt& dst) {
  KindResult k = Kind();
  if (k.err) return k.err;
  const uint8_t* b = nullptr;
  size_t n = 0;
  std::vector<uint8_t> big;
  switch (k.kind) {
    case rlp::Kind::List:
      return ErrExpectedString;
    case rlp::Kind::Byte:
      uintbuf_[0] = byteval_;
      b = uintbuf_;
      n = 1;
      kind_ = -1;
      break;
    case rlp::Kind::String:
      // The empty string is zero. It must return here, since the leading-zero check below reads
      // b[0].
      if (k.size == 0) {
        dst = 0;
        kind_ = -1;
        return Error();
      }
      // A number that fits into uintbuf_ is read there, which avoids a heap allocation; a longer
      // one goes into a vector.
      if (k.size <= sizeof(uintbuf_)) {
        if (Error e = readFull(uintbuf_, k.size)) return e;
        b = uintbuf_;
        n = k.size;
        if (n == 1 && b[0] < 128) return ErrCanonSize;
      } else {
        if (Error e = readFullVec(big, 0, k.size)) return e;
        b = big.data();
        n = big.size();
      }
      break;
  }
  if (b[0] == 0) return ErrCanonInt;
  dst = common::math::BigFromBytes({b, n});
  return Error();
}

Result<uint64_t> Stream::List() {
  KindResult k = Kind();
  if (k.err) return k.err;
  if (k.kind != rlp::Kind::List) return ErrExpectedList;
  if (!stack_.empty()) {
    if (k.size > stack_.back()) return ErrElemTooLarge;
    // The outer list is charged for the whole inner list at once, because willRead charges just
    // the innermost entry. With 5 bytes left outside and an inner size of 3, the outer count
    // becomes 2 and 3 is pushed.
    stack_.back() -= k.size;
  }
  stack_.push_back(k.size);
  kind_ = -1;
  size_ = 0;
  return k.size;
}

// Counts the values left in the innermost list by stepping over their headers, without moving the
// position. The bytes 0x01 0x82 0xAA 0xBB count as 2. It gives 0 for a source not in memory,
// outside a list, or when a header is already held, since the position is then behind that header.
size_t Stream::ValuesAheadInList() const {
  if (!mem_ || stack_.empty() || kind_ >= 0) return 0;
  const uint64_t left = std::min<uint64_t>(stack_.back(), mem_->Len());
  const uint8_t* p = mem_->cur();
  uint64_t at = 0;
  size_t count = 0;
  while (at < left) {
    const uint8_t b = p[at];
    uint64_t head = 1, body = 0;
    if (b < 0x80) {
    } else if (b < 0xB8) {
      body = b - 0x80;
    } else if (b >= 0xC0 && b < 0xF8) {
      body = b - 0xC0;
    } else {
      const uint64_t lenlen = b < 0xC0 ? b - 0xB7 : b - 0xF7;
      if (lenlen > 8 || left - at - 1 < lenlen) break;
      for (uint64_t i = 0; i < lenlen; ++i) body = (body << 8) | p[at + 1 + i];
      head += lenlen;
    }
    // Stops at a value that runs past the list and returns the count so far. The result is
    // therefore no proof that the list is well formed; decoding still has to report the error.
    if (body > left - at - head) break;
    at += head + body;
    ++count;
  }
  return count;
}

// The list must be read to its end first; bytes left over give an error and the list stays open.
Error Stream::ListEnd() {
  if (stack_.empty()) return errNotInList;
  if (stack_.back() > 0) return errNotAtEOL;
  stack_.pop_back();
  kind_ = -1;
  size_ = 0;
  return Error();
}

namespace detail {
// Decodes a value of unknown shape into either a list or a byte string, and clears the member the
// other shape uses, so a reused Value keeps no old content there.
Error decodeInterface(Stream& s, Value& v) {
  KindResult k = s.Kind();
  if (k.err) return k.err;
  if (k.kind == Kind::List) {
    v.tag = Value::Tag::List;
    v.bytes.clear();
    return decodeListSlice(s, v.list);
  }
  auto b = s.Bytes();
  if (!b.ok()) return b.error();
  v.tag = Value::Tag::Bytes;
  v.list.clear();
  v.bytes = std::move(*b);
  return Error();
}
}  // namespace detail

namespace {
std::mutex streamPoolMu;
std::vector<Stream*>& streamPool() {
  // The vector is created on first use and never destroyed, so a stream given back during shutdown
  // still finds it.
  static auto* p = new std::vector<Stream*>();
  return *p;
}
}  // namespace

// The caller owns the result until putStream. A pooled stream has no source, so Reset must give it
// one before decoding.
Stream* getStream() {
  {
    std::lock_guard<std::mutex> g(streamPoolMu);
    if (!streamPool().empty()) {
      Stream* s = streamPool().back();
      streamPool().pop_back();
      return s;
    }
  }
  return new Stream();
}

void putStream(Stream* s) {
  // Done before the stream enters the pool, so that it holds no pointer to the caller's reader and
  // no open lists when another thread takes it.
  s->Reset(nullptr, 0);
  std::lock_guard<std::mutex> g(streamPoolMu);
  // The pool keeps at most 64 idle streams; a further one is deleted. In both cases the caller
  // must not use the pointer again.
  if (streamPool().size() >= 64) {
    delete s;
    return;
  }
  streamPool().push_back(s);
}

}  // namespace qc::vmengine::evmengine::evm::rlp
