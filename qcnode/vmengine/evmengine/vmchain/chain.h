// The contract block chain of a VM engine: the blocks it knows, in memory,
// indexed by height and by block hash, over the engine's EVM key-value
// database (with a trie node database, a caching state database and, for
// the primary chain, a receipts cache).
//
// Connected chain: endHeight = beginHeight + (number of blocks) - 1 and the
// heights rise by one along the list. InsertBlock refuses a block that would
// break it; MergeChain refuses a primary chain that is not connected and an
// other chain whose blocks do not follow the pivot one by one.
//
// The chain hands out the very Block records it keeps (shared); it takes no
// lock: every reader and writer runs on the node's processing thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/lru/lru.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/types/receipt.h"
#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/vmtypes/block.h"

namespace qc::vmengine::evmengine::evm::core::state {
class Database;
class StateDB;
}  // namespace qc::vmengine::evmengine::evm::core::state
namespace qc::vmengine::evmengine::evm::trie {
class Database;
}

namespace qc::vmengine::evmengine::vmchain {

using evm::common::Hash;
using BlockPtr = std::shared_ptr<vmtypes::Block>;
class VmeContext;

// The bytes of a hash, for hex log formats (a Hash prints as its text).
inline std::span<const uint8_t> hashBytes(const Hash& h) { return std::span<const uint8_t>(h); }

// Cache settings of the node databases made here.
struct CacheConfig {
  int TrieCleanLimit = 0;  // clean trie-node cache, MiB
  std::string TrieCleanJournal;
  bool Preimages = false;
};
// 256 MiB of clean cache, no journal, no preimages.
const CacheConfig& defaultCacheConfig();
// A trie node database over db with the default cache configuration.
std::shared_ptr<evm::trie::Database> newNodeDatabase(const std::shared_ptr<evm::ethdb::Database>& db);

struct hashKey {
  size_t operator()(const Hash& h) const noexcept;
};

inline constexpr int receiptsCacheLimit = 32;

class VmContractChain {
 public:
  // The block's height, or "disconnect chain height" when the chain holds
  // blocks and the height is not endHeight + 1 (the chain is left as it was).
  Result<uint64_t> InsertBlock(BlockPtr block);
  // Joins other's blocks onto this chain above the pivot block.
  Error MergeChain(VmContractChain& other, const Hash& pivotHash);
  // Re-executes every block, bottom to top, from the state of the start
  // block (the empty state for the zero hash).
  Error ExecuteBlockTx(VmeContext& ctx, const std::shared_ptr<evm::ethdb::Database>& db, const Hash& startHash);

  const std::vector<BlockPtr>& GetChainArray() const { return chainArray_; }
  uint64_t GetHeightTop() const { return endHeight_; }
  uint64_t GetHeightBottom() const { return beginHeight_; }
  BlockPtr CurrentBlock() const { return GetBlockFromHeight(endHeight_); }
  BlockPtr EarliestBlock() const { return GetBlockFromHeight(beginHeight_); }
  BlockPtr GetLastBlock() const { return chainArray_.empty() ? nullptr : chainArray_.back(); }
  // Hash and height of the last block; none and 0 for an empty chain.
  std::pair<std::optional<Hash>, uint64_t> GetLastBlockHash() const;
  BlockPtr GetBlockFromHash(const Hash& hash) const;
  BlockPtr GetBlockFromHeight(uint64_t height) const;
  // The block of the hash, else the block of the height, else none.
  BlockPtr GetBlock(const Hash& hash, uint64_t height) const;
  // "Block not found" when the hash is not in the chain.
  Result<uint64_t> GetBlockHeight(const Hash& hash) const;
  // The block of the hash among the newest max(limitCount, 1) blocks.
  BlockPtr GetBlocks(const Hash& hash, int limitCount) const;
  // Blocks with from <= height <= to, newest first.
  std::vector<BlockPtr> FindBlocks(uint64_t from, uint64_t to) const;
  // Blocks from the pivot downwards, highest first, at most
  // max(limitCount, 1); "chain not found", "hash not found", or
  // "disconnected chain" with the blocks gathered before the gap.
  std::pair<std::vector<BlockPtr>, Error> GetBlockHeadersOfLast(const Hash& pivotHash, int limitCount) const;
  // The logs of one contract with one topic over heights start..end, in
  // height order; logs read from db are kept in their blocks.
  std::vector<vmtypes::LogPtr> FindBlockLogs(evm::ethdb::KeyValueReader* db, const types::Address& contract,
                                             const Hash& topic, uint64_t start, uint64_t end);
  std::optional<evm::core::types::Receipts> GetReceiptsByHash(const Hash& hash);
  Result<std::unique_ptr<evm::core::state::StateDB>> StateAt(const Hash& root);

  const std::shared_ptr<evm::ethdb::Database>& DB() const { return db_; }
  const std::shared_ptr<evm::trie::Database>& TrieDB() const { return triedb_; }
  const std::shared_ptr<evm::core::state::Database>& StateCache() const { return stateCache_; }
  bool HasReceiptsCache() const { return receiptsCache_ != nullptr; }

 private:
  friend Result<std::unique_ptr<VmContractChain>> NewContractChain(std::shared_ptr<evm::ethdb::Database> db);
  friend std::unique_ptr<VmContractChain> NewContractChainWithCompatible(const VmContractChain& chain);
  explicit VmContractChain(std::shared_ptr<evm::ethdb::Database> db);
  void index(const BlockPtr& b);

  std::vector<BlockPtr> chainArray_;
  std::optional<std::unordered_map<uint64_t, BlockPtr>> chainHeightMap_;
  std::optional<std::unordered_map<Hash, BlockPtr, hashKey>> chainHashMap_;
  uint64_t beginHeight_ = 0;
  uint64_t endHeight_ = 0;
  std::shared_ptr<evm::ethdb::Database> db_;
  std::shared_ptr<evm::trie::Database> triedb_;
  std::shared_ptr<evm::core::state::Database> stateCache_;
  std::unique_ptr<evm::common::lru::Cache<Hash, evm::core::types::Receipts, hashKey>> receiptsCache_;
};

// A chain over db with a receipts cache; the error is always empty.
Result<std::unique_ptr<VmContractChain>> NewContractChain(std::shared_ptr<evm::ethdb::Database> db);
// An empty chain over chain's database, with its own node and state
// databases and no receipts cache.
std::unique_ptr<VmContractChain> NewContractChainWithCompatible(const VmContractChain& chain);

// The header stored under the raw hash bytes.
Result<vmtypes::Header> GetBlockHeader(evm::ethdb::KeyValueReader& db, evm::ethdb::ByteView hash);
// The logs stored under the hash; "DB is Nil" without a database; a
// decoding error comes with whatever was decoded before it.
std::pair<std::vector<vmtypes::LogPtr>, Error> getReceiptsFromDB(evm::ethdb::KeyValueReader* db, const Hash& hash);

}  // namespace qc::vmengine::evmengine::vmchain
