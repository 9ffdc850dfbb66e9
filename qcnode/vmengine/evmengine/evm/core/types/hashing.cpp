/*
 * Lends out sponges and byte buffers from two mutex-guarded free lists, and encodes the state
 * account. A constructor takes the last idle object or allocates one, and the destructor gives it
 * back or deletes it if the list is full.
 */
#include "vmengine/evmengine/evm/core/types/hashing.h"

#include <mutex>

namespace qc::vmengine::evmengine::evm::core::types {

namespace {
std::mutex hasherMu, bufMu;
std::vector<KeccakWriter*>& hasherPool() {
  // Never freed, so a pooled object destroyed during program exit still finds its list.
  static auto* p = new std::vector<KeccakWriter*>();
  return *p;
}
std::vector<Bytes*>& encodeBufferPool() {
  static auto* p = new std::vector<Bytes*>();
  return *p;
}
constexpr size_t kMaxIdle = 64;
}  // namespace

PooledHasher::PooledHasher() {
  {
    std::lock_guard<std::mutex> g(hasherMu);
    if (!hasherPool().empty()) {
      // Comes back with its old state, so the user must call Reset before writing.
      h_ = hasherPool().back();
      hasherPool().pop_back();
      return;
    }
  }
  h_ = new KeccakWriter();
}

PooledHasher::~PooledHasher() {
  std::lock_guard<std::mutex> g(hasherMu);
  if (hasherPool().size() >= kMaxIdle) {
    delete h_;
    return;
  }
  hasherPool().push_back(h_);
}

PooledBuffer::PooledBuffer() {
  {
    std::lock_guard<std::mutex> g(bufMu);
    if (!encodeBufferPool().empty()) {
      b_ = encodeBufferPool().back();
      encodeBufferPool().pop_back();
      b_->clear();
      return;
    }
  }
  b_ = new Bytes();
}

PooledBuffer::~PooledBuffer() {
  std::lock_guard<std::mutex> g(bufMu);
  // Buffers that grew beyond 1 MiB are dropped, so one huge record does not pin its memory.
  if (encodeBufferPool().size() >= kMaxIdle || b_->capacity() > (1u << 20)) {
    delete b_;
    return;
  }
  encodeBufferPool().push_back(b_);
}

Error StateAccount::EncodeRLP(rlp::Writer& w) const {
  rlp::EncoderBuffer b = rlp::NewEncoderBuffer(&w);
  size_t l = b.List();
  b.WriteUint64(Nonce);
  // An absent balance encodes as zero does.
  if (!Balance) {
    b.Write(rlp::EmptyString());
  } else {
    if (common::math::Sign(*Balance) < 0) return rlp::ErrNegativeBigInt;
    b.WriteBigInt(*Balance);
  }
  b.WriteBytes(Root);
  b.WriteBytes(CodeHash);
  b.ListEnd(l);
  return b.Flush();
}

}  // namespace qc::vmengine::evmengine::evm::core::types
