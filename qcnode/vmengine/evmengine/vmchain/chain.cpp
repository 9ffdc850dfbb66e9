/*
 * Holds a run of contract blocks in memory, lets callers extend or re-branch it, execute it and
 * search it, and reads headers, receipts and logs from the key-value database. InsertBlock and
 * MergeChain keep one ordered array, two lookup maps and the begin and end heights in step, and
 * the lookups and searches rely on that agreement. Heights rise by one from block to block, so a
 * height minus beginHeight_ is an array index. Execution passes a state root from block to block,
 * while log searches load missing logs from the database and leave them on the shared block
 * objects.
 */
#include "vmengine/evmengine/vmchain/chain.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "types/contractlog/contractlog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/vmtypes/address.h"
#include "vmengine/evmengine/acessdb/accessors.h"
#include "vmengine/evmengine/acessdb/records.h"
#include "vmengine/evmengine/evm/core/state/database.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/vmchain/executor.h"

namespace qc::vmengine::evmengine::vmchain {

namespace {

constexpr std::string_view chainLogType = "VmeChain";

template <class... A>
void chainLog(std::string_view format, const A&... args) {
  types::contractlog::Printf(chainLogType, 0, nullptr, nullptr, format, args...);
}

uint64_t heightOf(const vmtypes::Block& b) { return b.NumberU64(); }

}  // namespace

// The static object is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const CacheConfig& defaultCacheConfig() {
  static const CacheConfig c{256, "", false};
  return c;
}

std::shared_ptr<evm::trie::Database> newNodeDatabase(const std::shared_ptr<evm::ethdb::Database>& db) {
  const CacheConfig& c = defaultCacheConfig();
  evm::trie::Config cfg;
  cfg.Cache = c.TrieCleanLimit;
  cfg.Journal = c.TrieCleanJournal;
  cfg.Preimages = c.Preimages;
  return evm::trie::NewDatabaseWithConfig(db, &cfg);
}

// Takes the leading bytes of the hash as the bucket value, since a hash is already evenly spread.
// memcpy avoids a misaligned read. The result depends on the machine's byte order, so it suits
// in-memory tables and not stored data.
size_t hashKey::operator()(const Hash& h) const noexcept {
  size_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}

// The parameter is moved into db_ first, so the later initialisers must read the member. Members
// are initialised in the order the class declares them: db_, then triedb_, then stateCache_ must
// stay that way.
VmContractChain::VmContractChain(std::shared_ptr<evm::ethdb::Database> db)
    : db_(std::move(db)),
      triedb_(newNodeDatabase(db_)),
      stateCache_(evm::core::state::NewDatabaseWithNodeDB(db_, triedb_)) {}

// The receipts cache is attached here and not in the constructor, so a chain built another way has
// none and GetReceiptsByHash must test for it.
Result<std::unique_ptr<VmContractChain>> NewContractChain(std::shared_ptr<evm::ethdb::Database> db) {
  std::unique_ptr<VmContractChain> c(new VmContractChain(std::move(db)));
  c->receiptsCache_ =
      std::make_unique<evm::common::lru::Cache<Hash, evm::core::types::Receipts, hashKey>>(receiptsCacheLimit);
  return c;
}

// Shares only the database with the given chain: the result starts with no blocks, its own node
// database and state cache, and no receipts cache.
std::unique_ptr<VmContractChain> NewContractChainWithCompatible(const VmContractChain& chain) {
  return std::unique_ptr<VmContractChain>(new VmContractChain(chain.db_));
}

// Both maps must already exist, as InsertBlock ensures. An entry with the same height or hash is
// replaced.
void VmContractChain::index(const BlockPtr& b) {
  (*chainHeightMap_)[heightOf(*b)] = b;
  (*chainHashMap_)[b->GetHash()] = b;
}

// The first block may have any height and fixes where the chain begins; each later one must be
// exactly one higher. A chain of 5~7 accepts only 8. A refused block leaves the chain unchanged.
Result<uint64_t> VmContractChain::InsertBlock(BlockPtr block) {
  if (!block) return Error::Text("InsertBlock: no block");
  const uint64_t height = heightOf(*block);
  const Hash hash = block->GetHash();
  if (!chainArray_.empty() && height != endHeight_ + 1) {
    chainLog("InsertBlock error: disconnect chain height: Block[%.4X]%d!=%d", hashBytes(hash), height, endHeight_ + 1);
    return Error::Text(util::strfmt::Sprintf("disconnect chain height: %d!=%d", height, endHeight_ + 1));
  }
  if (!chainHeightMap_) chainHeightMap_.emplace();
  if (!chainHashMap_) {
    chainHashMap_.emplace();
    beginHeight_ = height;
  }
  endHeight_ = height;
  chainArray_.push_back(block);
  index(block);
  chainLog("InsertBlock [%.4X] Height(%d/%d) ChainHeight(%d~%d)", hashBytes(hash), endHeight_, chainArray_.size(),
           beginHeight_, endHeight_);
  return height;
}

// Keeps the blocks up to and including the pivot and replaces everything above it with the other
// chain's blocks. With 10~14, a pivot at 12 and another chain of 13~16, the result is 10~16. An
// empty other chain just cuts this one back to the pivot. All checks come before the first change,
// so an error leaves the chain as it was.
Error VmContractChain::MergeChain(VmContractChain& other, const Hash& pivotHash) {
  // The order matters: the second test keeps the unsigned subtraction in the third from wrapping.
  // Together they make the index arithmetic below valid.
  if (chainArray_.empty() || endHeight_ < beginHeight_ || endHeight_ - beginHeight_ + 1 != chainArray_.size()) {
    return Error::Text("Wrong Primary Chain Height!");
  }
  auto pivot = GetBlockFromHash(pivotHash);
  if (!pivot) return Error::Text("Chain Connect Error");
  const uint64_t pivotHeight = heightOf(*pivot);
  const size_t pivotIndex = pivotHeight - beginHeight_;
  // The other chain's blocks must follow the pivot one by one, or the
  // merged chain would not be connected.
  for (size_t i = 0; i < other.chainArray_.size(); ++i) {
    if (heightOf(*other.chainArray_[i]) != pivotHeight + 1 + i) return Error::Text("Chain Connect Error");
  }
  std::vector<BlockPtr> merged;
  merged.reserve(pivotIndex + 1 + other.chainArray_.size());
  merged.insert(merged.end(), chainArray_.begin(), chainArray_.begin() + static_cast<ptrdiff_t>(pivotIndex) + 1);
  merged.insert(merged.end(), other.chainArray_.begin(), other.chainArray_.end());
  // The old tail must leave the maps before chainArray_ is overwritten, which is the only list of
  // it, and before the new blocks are indexed: they reuse the same heights, and a later erase
  // would remove them.
  for (size_t i = pivotIndex + 1; i < chainArray_.size(); ++i) {
    chainHashMap_->erase(chainArray_[i]->GetHash());
    chainHeightMap_->erase(heightOf(*chainArray_[i]));
  }
  chainArray_ = std::move(merged);
  endHeight_ = heightOf(*chainArray_.back());
  for (size_t i = pivotIndex + 1; i < chainArray_.size(); ++i) index(chainArray_[i]);
  return Error();
}

// A zero startHash begins from the zero root; otherwise the starting root comes from that block's
// stored header. Each block then runs on the root its predecessor returned, so the array order is
// essential. The first error stops the run, after earlier blocks have been applied.
Error VmContractChain::ExecuteBlockTx(VmeContext& ctx, const std::shared_ptr<evm::ethdb::Database>& db,
                                      const Hash& startHash) {
  Hash root{};
  if (startHash != Hash{}) {
    if (!db) return Error::Text("DB is Nil");
    auto header = GetBlockHeader(*db, startHash);
    if (!header.ok()) return header.error();
    root = header->Root;
  }
  for (const auto& block : chainArray_) {
    BlockExecutor ex = NewBlockExecutor(ctx, db);
    auto [next, err] = ex.ApplyTransactions(root, *block);
    if (err) return err;
    root = next;
  }
  return Error();
}

// On an empty chain the height is 0, which could also be a real height, so callers should test the
// hash.
std::pair<std::optional<Hash>, uint64_t> VmContractChain::GetLastBlockHash() const {
  if (chainArray_.empty()) return {std::nullopt, 0};
  return {chainArray_.back()->GetHash(), heightOf(*chainArray_.back())};
}

BlockPtr VmContractChain::GetBlockFromHash(const Hash& hash) const {
  if (!chainHashMap_) return nullptr;
  auto it = chainHashMap_->find(hash);
  return it == chainHashMap_->end() ? nullptr : it->second;
}

BlockPtr VmContractChain::GetBlockFromHeight(uint64_t height) const {
  if (!chainHeightMap_) return nullptr;
  auto it = chainHeightMap_->find(height);
  return it == chainHeightMap_->end() ? nullptr : it->second;
}

// The hash wins; the height is only a fallback, so the block returned may have a different hash
// from the one asked for.
BlockPtr VmContractChain::GetBlock(const Hash& hash, uint64_t height) const {
  if (auto b = GetBlockFromHash(hash)) return b;
  return GetBlockFromHeight(height);
}

Result<uint64_t> VmContractChain::GetBlockHeight(const Hash& hash) const {
  auto b = GetBlockFromHash(hash);
  if (!b) return Error::Text("Block not found");
  return heightOf(*b);
}

// Searches from the newest block back and compares at most limitCount blocks: with 5~9 and a limit
// of 2 it looks at 9 and 8. The count is tested after the comparison, so the newest block is
// looked at even for a limit of zero or less.
BlockPtr VmContractChain::GetBlocks(const Hash& hash, int limitCount) const {
  int count = 0;
  for (auto it = chainArray_.rbegin(); it != chainArray_.rend(); ++it) {
    if ((*it)->GetHash() == hash) return *it;
    if (++count >= limitCount) break;
  }
  return nullptr;
}

// Both bounds are inclusive and the result runs from newest to oldest; from above to gives an
// empty list.
std::vector<BlockPtr> VmContractChain::FindBlocks(uint64_t from, uint64_t to) const {
  std::vector<BlockPtr> out;
  for (auto it = chainArray_.rbegin(); it != chainArray_.rend(); ++it) {
    const uint64_t h = heightOf(**it);
    if (from <= h && h <= to) out.push_back(*it);
  }
  return out;
}

// Returns the pivot and its predecessors, newest first. With 5~9, a pivot at 8 and a limit of 3 it
// gives 8, 7, 6; a limit of 10 gives 8 down to 5. On a disconnected chain the blocks gathered so
// far come back with the error.
std::pair<std::vector<BlockPtr>, Error> VmContractChain::GetBlockHeadersOfLast(const Hash& pivotHash,
                                                                               int limitCount) const {
  std::vector<BlockPtr> out;
  if (chainArray_.empty()) return {out, Error::Text("chain not found")};
  // The array size is no valid index, so it marks "not found" until the search sets it.
  size_t idx = chainArray_.size();
  for (size_t i = chainArray_.size(); i-- > 0;) {
    if (chainArray_[i]->GetHash() == pivotHash) {
      idx = i;
      break;
    }
  }
  if (idx == chainArray_.size()) return {out, Error::Text("hash not found")};
  const uint64_t pivotHeight = heightOf(*chainArray_[idx]);
  for (size_t k = 0;; ++k) {
    const auto& b = chainArray_[idx - k];
    if (k > pivotHeight || heightOf(*b) != pivotHeight - k) return {out, Error::Text("disconnected chain")};
    out.push_back(b);
    // The signed cast keeps a negative limit from turning into a huge unsigned one; the pivot is
    // returned even then. Stopping at index 0 keeps idx - k from wrapping in the next round.
    if (static_cast<int64_t>(out.size()) >= limitCount || idx - k == 0) break;
  }
  return {out, Error()};
}

// Returns logs from oldest block to newest that have this address and carry the topic in any
// position. A zero topic is no wildcard: it must be present like any other.
std::vector<vmtypes::LogPtr> VmContractChain::FindBlockLogs(evm::ethdb::KeyValueReader* db,
                                                            const types::Address& contract, const Hash& topic,
                                                            uint64_t start, uint64_t end) {
  std::vector<vmtypes::LogPtr> out;
  const auto addr = vmtypes::ToEvmAddress(contract);
  // Only heights the chain holds can have a block: the walk is bounded by
  // the chain, whatever range is asked for.
  if (chainArray_.empty()) return out;
  // A request for 0 to the largest height on a chain of 5~9 becomes 5~9. A range wholly outside
  // the chain leaves start above end, and the loop does not run.
  start = std::max(start, beginHeight_);
  end = std::min(end, endHeight_);
  for (uint64_t h = start; h <= end; ++h) {
    auto b = GetBlockFromHeight(h);
    if (b && b->ReceiptHash() != Hash{}) {
      const auto bloom = b->GetBloom();
      // A bloom filter can report a false match but never misses a real one, so it only spares
      // loading a block's logs; the exact comparison below still decides.
      if (evm::core::types::BloomLookup(bloom, addr) && evm::core::types::BloomLookup(bloom, topic)) {
        if (!b->Receipts() && db) {
          auto [logs, err] = getReceiptsFromDB(db, b->ReceiptHash());
          if (err) {
            std::printf("%s", util::strfmt::Sprintf("GetBlockLogs RecepitDB Error Height(%d) Hash[%.4X]: %s\n", h,
                                              hashBytes(b->ReceiptHash()), err.text())
                                  .c_str());
            // The continue skips the test at the foot of the loop, so it is repeated here to keep
            // h from wrapping. The unreadable block is left out of the result and, having no
            // receipts restored, is tried again by the next search.
            if (h == end) break;
            continue;
          }
          b->RestoreReceipts(std::move(logs));
        }
        if (b->Receipts()) {
          for (const auto& log : *b->Receipts()) {
            if (log && log->Address_ == addr &&
                std::find(log->Topics.begin(), log->Topics.end(), topic) != log->Topics.end()) {
              out.push_back(log);
            }
          }
        }
      }
    }
    if (h == end) break;  // end may be the largest height
  }
  return out;
}

// Looks in the cache first, then finds the height for the hash, since stored receipts are read by
// both. Only found receipts are cached, so a miss goes back to the database next time.
std::optional<evm::core::types::Receipts> VmContractChain::GetReceiptsByHash(const Hash& hash) {
  if (receiptsCache_) {
    auto [v, ok] = receiptsCache_->Get(hash);
    if (ok) return v;
  }
  if (!db_) return std::nullopt;
  auto number = acessdb::ReadHeaderNumber(*db_, hash);
  if (!number) return std::nullopt;
  auto receipts = acessdb::ReadReceipts(*db_, hash, *number);
  if (!receipts) return std::nullopt;
  if (receiptsCache_) receiptsCache_->Add(hash, *receipts);
  return receipts;
}

// Every state opened here goes through the same stateCache_.
Result<std::unique_ptr<evm::core::state::StateDB>> VmContractChain::StateAt(const Hash& root) {
  return evm::core::state::StateDB::New(root, stateCache_, nullptr);
}

// The hash itself is the database key, with no prefix. A failed read and a failed decode both come
// back as the error.
Result<vmtypes::Header> GetBlockHeader(evm::ethdb::KeyValueReader& db, evm::ethdb::ByteView hash) {
  auto data = db.Get(hash);
  if (!data.ok()) return data.error();
  vmtypes::Header h;
  if (Error err = evm::rlp::DecodeBytes(*data, &h)) return err;
  return h;
}

// The record is one RLP list with a log per item. An empty list gives no logs and no error; a bad
// item gives the logs decoded before it along with the error.
std::pair<std::vector<vmtypes::LogPtr>, Error> getReceiptsFromDB(evm::ethdb::KeyValueReader* db, const Hash& hash) {
  std::vector<vmtypes::LogPtr> logs;
  if (!db) return {logs, Error::Text("DB is Nil")};
  auto data = acessdb::GetRecord(*db, hash);
  if (!data.ok()) return {logs, data.error()};
  auto list = evm::rlp::SplitList(*data);
  if (list.err) return {logs, list.err};
  evm::ethdb::ByteView rest = list.content;
  while (!rest.empty()) {
    auto item = evm::rlp::Split(rest);
    if (item.err) return {logs, item.err};
    // The length covers the item's RLP prefix as well as its content, because DecodeBytes needs
    // the whole encoding. If 100 bytes remain and 60 follow the item, the first 40 are this log.
    const size_t len = rest.size() - item.rest.size();
    auto log = std::make_shared<evm::core::types::Log>();
    if (Error err = evm::rlp::DecodeBytes(rest.first(len), log.get())) return {logs, err};
    logs.push_back(std::move(log));
    rest = item.rest;
  }
  return {logs, Error()};
}

}  // namespace qc::vmengine::evmengine::vmchain
