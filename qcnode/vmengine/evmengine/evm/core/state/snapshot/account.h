// The snapshot's slim account record and its two encodings, and the layer
// interface that the world state reads.
//
// The slim encoding is the RLP list (nonce, balance, root, code hash) in
// which an empty root stands for the empty-trie root and an empty code hash
// for the hash of empty code; the full encoding always carries both 32-byte
// hashes and equals the account encoding of the state trie. Plain values;
// the layer interface is safe for concurrent reads.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

using common::BigInt;
using common::Hash;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct Account {
  uint64_t Nonce = 0;
  std::optional<BigInt> Balance;
  Bytes Root;
  Bytes CodeHash;

  static constexpr const char* kRlpName = "snapshot.Account";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Nonce", &Account::Nonce), rlp::F("Balance", &Account::Balance),
                           rlp::F("Root", &Account::Root), rlp::F("CodeHash", &Account::CodeHash));
  }
};

// Hash functor for Hash keys (the keys are hashes: the first eight bytes serve).
struct HashKey {
  size_t operator()(const Hash& h) const noexcept {
    uint64_t v;
    std::memcpy(&v, h.data(), sizeof(v));
    return static_cast<size_t>(v);
  }
};
using HashSet = std::unordered_set<Hash, HashKey>;
template <class V>
using HashMap = std::unordered_map<Hash, V, HashKey>;
// Slot hash to stored bytes (empty: deleted).
using StorageMap = HashMap<Bytes>;

const Hash& emptyRoot();
const Hash& emptyCode();

Account SlimAccount(uint64_t nonce, const std::optional<BigInt>& balance, const Hash& root, ByteView codehash);
Bytes SlimAccountRLP(uint64_t nonce, const std::optional<BigInt>& balance, const Hash& root, ByteView codehash);
Result<Account> FullAccount(ByteView data);
Result<Bytes> FullAccountRLP(ByteView data);

class AccountIterator;
class StorageIterator;

// One layer of the snapshot: reads by account hash and slot hash.
class Snapshot {
 public:
  virtual ~Snapshot() = default;
  // None when the account does not exist.
  virtual Result<std::optional<snapshot::Account>> Account(const Hash& hash) = 0;
  virtual std::unique_ptr<snapshot::AccountIterator> AccountIterator(const Hash& seek) = 0;
  // Empty when the account does not exist.
  virtual Result<Bytes> AccountRLP(const Hash& hash) = 0;
  virtual Hash Root() = 0;
  // Empty when the slot is empty or absent.
  virtual Result<Bytes> Storage(const Hash& accountHash, const Hash& storageHash) = 0;
  // The iterator and whether the account was destructed in this layer.
  virtual std::pair<std::unique_ptr<snapshot::StorageIterator>, bool> StorageIterator(const Hash& account, const Hash& seek) = 0;
};

// What the world state needs of a snapshot tree: the layer of a root, and
// the stacking of one block's changes on top of its parent.
class SnapshotTree {
 public:
  virtual ~SnapshotTree() = default;
  // The layer of blockRoot, or none.
  virtual std::shared_ptr<snapshot::Snapshot> Snapshot(const Hash& blockRoot) = 0;
  virtual Error Update(const Hash& blockRoot, const Hash& parentRoot, HashSet destructs, HashMap<Bytes> accounts,
                       HashMap<StorageMap> storage) = 0;
  virtual Error Cap(const Hash& root, int layers) = 0;
};

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
