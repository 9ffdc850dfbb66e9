// The serving side of the state sync: the handlers that answer a decoded
// LeafsRequest (leaves of one trie with a range proof), CodeRequest
// (contract code by hash) and BlockRequest (a run of blocks, newest first),
// and the sync request handler that dispatches to them.
//
// Every handler answers with the encoded reply, or drops the request with no
// bytes and no error (the requester then fails the attempt and retries); no
// input a peer sends makes a handler fail the node. A handler without its
// source (no trie node database, no block provider) drops every request of
// its kind. Handlers keep no state between requests besides a pool of lists
// and may serve several requests at once; the trie node database, the
// snapshot tree and the block provider guard themselves.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "vmengine/evmengine/evm/core/state/snapshot/tree.h"
#include "vmengine/evmengine/evm/core/types/block.h"
#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/evm/sync/handlers/stats/stats.h"
#include "vmengine/evmengine/evm/sync/message/message.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::sync::handlers {

using common::Hash;
using message::Bytes;
using utils::Context;

inline constexpr uint16_t maxLeavesLimit = 1024;
inline constexpr int segmentLen = 64;
inline constexpr uint16_t parentLimit = 64;

// Gives the snapshot tree leaves are read from first.
class SnapshotProvider {
 public:
  virtual ~SnapshotProvider() = default;
  virtual core::state::snapshot::Tree* Snapshots() = 0;
};

// Gives blocks by hash and number; none when absent.
class BlockProvider {
 public:
  virtual ~BlockProvider() = default;
  virtual std::shared_ptr<core::types::Block> GetBlock(const Hash& hash, uint64_t height) = 0;
};

class SyncDataProvider : public BlockProvider, public SnapshotProvider {};

// A pool of reusable lists of byte strings, each with room for 1024 entries.
class bytesPool {
 public:
  std::vector<Bytes> Get();
  void Put(std::vector<Bytes> v);

 private:
  std::mutex mu_;
  std::vector<std::vector<Bytes>> free_;
};

// The key after k as a big-endian number; all 0xFF becomes all zero.
Bytes nextKey(const Bytes& k);

class LeafsRequestHandler {
 public:
  // trieDB may be none: every request is then dropped as a missing root.
  LeafsRequestHandler(std::shared_ptr<trie::Database> trieDB, SnapshotProvider* snapshotProvider,
                      codec::Manager* codec, std::shared_ptr<stats::LeafsRequestHandlerStats> stats);
  Result<Bytes> OnLeafsRequest(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                               const message::LeafsRequest& req);

 private:
  std::shared_ptr<trie::Database> trieDB_;
  SnapshotProvider* snapshotProvider_;
  codec::Manager* codec_;
  std::shared_ptr<stats::LeafsRequestHandlerStats> stats_;
  bytesPool pool_;
};

class CodeRequestHandler {
 public:
  CodeRequestHandler(std::shared_ptr<ethdb::KeyValueReader> codeReader, codec::Manager* codec,
                     std::shared_ptr<stats::CodeRequestHandlerStats> stats);
  Result<Bytes> OnCodeRequest(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                              const message::CodeRequest& req);

 private:
  std::shared_ptr<ethdb::KeyValueReader> codeReader_;
  codec::Manager* codec_;
  std::shared_ptr<stats::CodeRequestHandlerStats> stats_;
};

class BlockRequestHandler {
 public:
  // blockProvider may be none: every request is then dropped.
  BlockRequestHandler(BlockProvider* blockProvider, codec::Manager* codec,
                      std::shared_ptr<stats::BlockRequestHandlerStats> stats);
  Result<Bytes> OnBlockRequest(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                               const message::BlockRequest& req);

 private:
  std::shared_ptr<stats::BlockRequestHandlerStats> stats_;
  BlockProvider* blockProvider_;
  codec::Manager* codec_;
};

// provider (blocks and snapshot) and atomicTrieDB may be none; code is read
// from the key-value database under evmTrieDB. The provider must outlive the
// handler.
std::shared_ptr<message::RequestHandler> NewSyncHandler(SyncDataProvider* provider,
                                                        std::shared_ptr<trie::Database> evmTrieDB,
                                                        std::shared_ptr<trie::Database> atomicTrieDB,
                                                        codec::Manager* networkCodec,
                                                        std::shared_ptr<stats::HandlerStats> stats);

}  // namespace qc::vmengine::evmengine::evm::sync::handlers
