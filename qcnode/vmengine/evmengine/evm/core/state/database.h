// The state database: the access layer between the world state and storage.
// It opens the account trie and the storage tries by root, copies tries and
// reads contract code by hash through a code-size cache and a byte-bounded
// code cache. Code is content-addressed, so cached entries never go stale.
//
// Trie is the interface of one account or storage trie; its key operations
// (all but Prove and GetKey) hash the key with Keccak-256 to form the path.
// A Trie belongs to the task that opened or copied it. A state database and
// its caches are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/evm/trie/hasher.h"

namespace qc::vmengine::evmengine::evm::trie {
class Database;
class NodeIterator;
}  // namespace qc::vmengine::evmengine::evm::trie

namespace qc::vmengine::evmengine::evm::core::state {

using common::Address;
using common::BigInt;
using common::Hash;
using types::StateAccount;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct TrieCommit {
  Hash root{};
  std::shared_ptr<trie::NodeSet> nodes;  // none when nothing changed
};

class Trie {
 public:
  virtual ~Trie() = default;
  virtual Result<TrieCommit> Commit(bool collectLeaf) = 0;
  // The key whose hash is shaKey; empty when none is recorded.
  virtual Bytes GetKey(ByteView shaKey) = 0;
  virtual std::pair<std::optional<common::Hash>, int64_t> GetMissingNodeKey() = 0;
  virtual common::Hash Hash() = 0;
  // key is the already hashed path.
  virtual Error Prove(ByteView key, unsigned fromLevel, ethdb::KeyValueWriter& proofDb) = 0;
  virtual void SetNodeTracer(std::vector<Bytes>* tracer) = 0;
  virtual void SetReplacedNodes(std::vector<Bytes>* list) = 0;
  virtual Error TryDelete(ByteView key) = 0;
  virtual Error TryDeleteAccount(const Address& address) = 0;
  // Empty when absent.
  virtual Result<Bytes> TryGet(ByteView key) = 0;
  // None when absent.
  virtual Result<std::optional<StateAccount>> TryGetAccount(const Address& address) = 0;
  virtual Error TryUpdate(ByteView key, ByteView value) = 0;
  virtual Error TryUpdateAccount(const Address& address, const StateAccount& account) = 0;
  // A node iterator over the trie from the hashed key start; it loads stored
  // nodes through the trie's own reader and must not outlive the trie.
  virtual std::unique_ptr<trie::NodeIterator> NodeIterator(ByteView start) = 0;
};

class Database {
 public:
  virtual ~Database() = default;
  virtual Result<Bytes> ContractCode(const Hash& addrHash, const Hash& codeHash) = 0;
  virtual Result<int> ContractCodeSize(const Hash& addrHash, const Hash& codeHash) = 0;
  virtual std::unique_ptr<Trie> CopyTrie(Trie& t) = 0;
  virtual ethdb::KeyValueStore* DiskDB() = 0;
  virtual Result<std::unique_ptr<Trie>> OpenStorageTrie(const Hash& stateRoot, const Hash& addrHash,
                                                        const Hash& root) = 0;
  virtual Result<std::unique_ptr<Trie>> OpenTrie(const Hash& root) = 0;
  virtual trie::Database* TrieDB() = 0;
};

}  // namespace qc::vmengine::evmengine::evm::core::state

namespace qc::vmengine::evmengine::evm::trie {
struct Config;
}

namespace qc::vmengine::evmengine::evm::core::state {

inline constexpr int64_t codeSizeCacheSize = 100000;
inline constexpr uint64_t codeCacheSize = 64 * 1024 * 1024;

// A state database over a key-value database and a new trie node database
// made with config (none: no clean cache, no preimage store).
std::shared_ptr<Database> NewDatabaseWithConfig(std::shared_ptr<ethdb::Database> db, const trie::Config* config);
std::shared_ptr<Database> NewDatabase(std::shared_ptr<ethdb::Database> db);
// A state database sharing the given trie node database.
std::shared_ptr<Database> NewDatabaseWithNodeDB(std::shared_ptr<ethdb::Database> db,
                                                std::shared_ptr<trie::Database> triedb);
// The code under the prefixed key only (no bare-hash fallback).
Result<Bytes> ContractCodeWithPrefix(Database& db, const Hash& addrHash, const Hash& codeHash);

}  // namespace qc::vmengine::evmengine::evm::core::state
