/*
 * Merges the two parts of an encoding, content bytes in str and list headers in lheads, into the
 * final output, and keeps used buffers in a mutex-guarded pool. A list's header depends on its
 * payload size, known only at listEnd, so every opened list must be closed before output. An
 * EncoderBuffer either owns a pooled buffer or borrows that of an outer encoding.
 */
#include "vmengine/evmengine/evm/rlp/encode.h"

#include <cassert>
#include <mutex>

namespace qc::vmengine::evmengine::evm::rlp {

// Writes the magnitude only; writeValue rejects negative numbers before calling. For 2^64, bits is
// 65 and length 9: the header is 0x89, the low word fills the last eight bytes and the next word
// gives the leading 0x01.
void encBuffer::writeBigInt(const BigInt& i) {
  size_t bits = common::math::BitLen(i);
  if (bits <= 64) {
    writeUint64(common::math::BigLow64(i));
    return;
  }
  size_t length = (bits + 7) / 8;
  encodeStringHeader(length);
  size_t at = str.size();
  str.resize(at + length);
  // Filled from the end backwards, least significant word first.
  const mpz_srcptr z = i.get_mpz_t();
  size_t words = mpz_size(z);
  size_t pos = at + length;
  for (size_t k = 0; k < words && pos > at; ++k) {
    uint64_t d = mpz_getlimbn(z, static_cast<mp_size_t>(k));
    for (int j = 0; j < 8 && pos > at; ++j) {
      str[--pos] = static_cast<uint8_t>(d);
      d >>= 8;
    }
  }
}

// dst must have room for size() bytes. Heads lie in opening order, so an outer list's header
// precedes an inner one at the same offset (n is then 0). With str 01 02 and a head of offset 0,
// size 2, the result is C2 01 02.
void encBuffer::copyTo(uint8_t* dst) const {
  size_t strpos = 0;
  size_t pos = 0;
  for (const auto& head : lheads) {
    size_t n = static_cast<size_t>(head.offset) - strpos;
    std::copy(str.begin() + strpos, str.begin() + strpos + n, dst + pos);
    pos += n;
    strpos += n;
    pos += puthead(dst + pos, 0xC0, 0xF7, static_cast<uint64_t>(head.size));
  }
  std::copy(str.begin() + strpos, str.end(), dst + pos);
}

std::vector<uint8_t> encBuffer::makeBytes() const {
  std::vector<uint8_t> out(static_cast<size_t>(size()));
  copyTo(out.data());
  return out;
}

// Does the same merge as copyTo, piecewise; on a failed write the sink keeps what it already
// received.
Error encBuffer::writeTo(Writer& w) {
  size_t strpos = 0;
  for (const auto& head : lheads) {
    size_t off = static_cast<size_t>(head.offset);
    if (off > strpos) {
      if (Error e = w.Write({str.data() + strpos, off - strpos})) return e;
      strpos = off;
    }
    int n = puthead(sizebuf, 0xC0, 0xF7, static_cast<uint64_t>(head.size));
    if (Error e = w.Write({sizebuf, static_cast<size_t>(n)})) return e;
  }
  if (strpos < str.size()) return w.Write({str.data() + strpos, str.size() - strpos});
  return Error();
}

namespace {
std::mutex poolMu;
std::vector<encBuffer*>& pool() {
  // Never freed, so the vector stays usable during static destruction. Callers hold poolMu.
  static auto* p = new std::vector<encBuffer*>();
  return *p;
}
constexpr size_t kMaxPooled = 64;
constexpr size_t kMaxPooledCapacity = 1 << 20;
}  // namespace

encBuffer* getEncBuffer() {
  encBuffer* b = nullptr;
  {
    std::lock_guard<std::mutex> g(poolMu);
    if (!pool().empty()) {
      b = pool().back();
      pool().pop_back();
    }
  }
  if (!b) b = new encBuffer();
  b->reset();
  return b;
}

void putEncBuffer(encBuffer* b) {
  if (!b) return;
  if (b->str.capacity() > kMaxPooledCapacity) {
    delete b;
    return;
  }
  std::lock_guard<std::mutex> g(poolMu);
  if (pool().size() >= kMaxPooled) {
    delete b;
    return;
  }
  pool().push_back(b);
}

EncoderBuffer::~EncoderBuffer() {
  if (buf_ && ownBuffer_) putEncBuffer(buf_);
}

Error EncoderBuffer::Reset(Writer* dst) {
  if (buf_ && !ownBuffer_) return Error::Text("can't Reset derived EncoderBuffer");
  if (dst) {
    if (encBuffer* outer = dst->rlpEncBuffer()) {
      // The owned buffer, if any, is let go.
      if (buf_ && ownBuffer_) delete buf_;
      // The outer content is not reset: this handle appends to it.
      buf_ = outer;
      dst_ = nullptr;
      ownBuffer_ = false;
      return Error();
    }
  }
  if (!buf_) {
    buf_ = getEncBuffer();
    ownBuffer_ = true;
  }
  buf_->reset();
  dst_ = dst;
  return Error();
}

// A derived handle writes nothing here, since its bytes are already in the outer buffer.
// Afterwards the handle is unbound, even on error, and needs Reset before further writes.
Error EncoderBuffer::Flush() {
  Error err;
  if (dst_) err = buf_->writeTo(*dst_);
  if (ownBuffer_) putEncBuffer(buf_);
  buf_ = nullptr;
  dst_ = nullptr;
  ownBuffer_ = false;
  return err;
}

void EncoderBuffer::AppendToBytes(std::vector<uint8_t>& dst) const {
  size_t at = dst.size();
  dst.resize(at + static_cast<size_t>(buf_->size()));
  buf_->copyTo(dst.data() + at);
}

EncoderBuffer NewEncoderBuffer(Writer* dst) {
  // A fresh handle is not derived, so Reset cannot fail here.
  EncoderBuffer b;
  (void)b.Reset(dst);
  return b;
}

}  // namespace qc::vmengine::evmengine::evm::rlp
