// Record hashing (Keccak-256 over the RLP encoding), the shared sponge and
// byte-buffer pools, the well-known empty hashes and the state account record.
// The pools are thread-safe; a pooled object belongs to one caller until it
// is returned. The empty hashes are read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"

namespace qc::vmengine::evmengine::evm::core::types {

using common::Address;
using common::BigInt;
using common::Hash;
using OptBig = std::optional<BigInt>;
using Bytes = std::vector<uint8_t>;

inline const Hash EmptyRootHash = common::HexToHash("56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
inline const Hash EmptyCodeHash = common::HexToHash("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
inline const Hash EmptyUncleHash = common::HexToHash("1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347");

// A Keccak-256 sponge that is also an RLP byte sink.
class KeccakWriter final : public rlp::Writer {
 public:
  KeccakWriter() : st(crypto::NewKeccakState()) {}
  Error Write(std::span<const uint8_t> b) override { return st.Write(b); }
  crypto::KeccakState st;
};

// A sponge taken from the shared pool, returned when it goes out of scope.
class PooledHasher {
 public:
  PooledHasher();
  ~PooledHasher();
  PooledHasher(const PooledHasher&) = delete;
  PooledHasher& operator=(const PooledHasher&) = delete;
  KeccakWriter& operator*() { return *h_; }
  KeccakWriter* operator->() { return h_; }

 private:
  KeccakWriter* h_;
};

// A byte buffer taken from the shared pool (emptied), returned when it goes out of scope.
class PooledBuffer {
 public:
  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  Bytes& operator*() { return *b_; }
  Bytes* operator->() { return b_; }

 private:
  Bytes* b_;
};

// Keccak-256 of the RLP encoding of x; an encoding error is not reported.
template <class T>
Hash rlpHash(const T& x) {
  PooledHasher h;
  h->st.Reset();
  (void)rlp::Encode(*h, x);
  Hash out;
  h->st.Read(out);
  return out;
}

// Keccak-256 of the prefix byte followed by the RLP encoding of x.
template <class T>
Hash prefixedRlpHash(uint8_t prefix, const T& x) {
  PooledHasher h;
  h->st.Reset();
  (void)h->st.Write(std::span<const uint8_t>(&prefix, 1));
  (void)rlp::Encode(*h, x);
  Hash out;
  h->st.Read(out);
  return out;
}

// The account record of the state trie.
struct StateAccount {
  uint64_t Nonce = 0;
  OptBig Balance;
  Hash Root{};
  Bytes CodeHash;

  static constexpr const char* kRlpName = "types.StateAccount";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Nonce", &StateAccount::Nonce), rlp::F("Balance", &StateAccount::Balance),
                           rlp::F("Root", &StateAccount::Root), rlp::F("CodeHash", &StateAccount::CodeHash));
  }
  Error EncodeRLP(rlp::Writer& w) const;
};

}  // namespace qc::vmengine::evmengine::evm::core::types
