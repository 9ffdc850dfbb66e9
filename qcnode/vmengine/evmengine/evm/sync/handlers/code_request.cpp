/*
 * Serves contract code by hash and runs of ancestor blocks, and routes each kind of sync request
 * to the handler that answers it. A code request is answered in full or not at all, while a block
 * request may be answered with a shorter run than asked for. Both handlers collect raw bytes
 * first, then encode the whole reply with the shared codec, and report their timings from a local
 * object's destructor. The factory at the end wires the handlers to their databases, provider and
 * statistics.
 */
#include <set>

#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/params/protocol_params.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/sync/handlers/handlers.h"

namespace qc::vmengine::evmengine::evm::sync::handlers {

CodeRequestHandler::CodeRequestHandler(std::shared_ptr<ethdb::KeyValueReader> codeReader, codec::Manager* codec,
                                       std::shared_ptr<stats::CodeRequestHandlerStats> stats)
    : codeReader_(std::move(codeReader)), codec_(codec), stats_(std::move(stats)) {}

// Checks the whole request before the first database read, then looks up the hashes in order, so
// Data[i] in the reply is the code for Hashes[i]. An empty hash list passes both checks and yields
// an encoded reply with no entries.
Result<Bytes> CodeRequestHandler::OnCodeRequest(const Context&, const ids::NodeID& nodeID, uint32_t requestID,
                                                const message::CodeRequest& req) {
  const auto started = std::chrono::steady_clock::now();
  stats_->IncCodeRequest();
  // The destructor runs on every return path, so the reported time spans the checks, the lookups
  // and the encoding.
  struct readTime {
    stats::CodeRequestHandlerStats& s;
    std::chrono::steady_clock::time_point t;
    ~readTime() { s.UpdateCodeReadTime(std::chrono::steady_clock::now() - t); }
  } rt{*stats_, started};
  const auto& lg = log::Root();
  // Comes first because it bounds the set built below and the number of database reads one request
  // can cause.
  if (req.Hashes.size() > params::MaxCodeHashesPerRequest) {
    stats_->IncTooManyHashesRequested();
    lg.Debug("too many hashes requested, dropping request",
             {"nodeID", nodeID.String(), "requestID", requestID, "numHashes", req.Hashes.size()});
    return Bytes{};
  }
  std::set<Hash> seen;
  for (const auto& h : req.Hashes) {
    // insert gives false for a hash already in the set: {A, B, A} is dropped at its third entry,
    // before anything is read.
    if (!seen.insert(h).second) {
      stats_->IncDuplicateHashesRequested();
      lg.Debug("duplicate code hashes requested, dropping request", {"nodeID", nodeID.String(), "requestID", requestID});
      return Bytes{};
    }
  }
  message::CodeResponse resp;
  resp.Data.reserve(req.Hashes.size());
  uint64_t total = 0;
  for (const auto& h : req.Hashes) {
    // Without a reader the code stays empty, which takes the same path as a hash that is not
    // found. One such hash discards the codes already gathered, since a partial list would no
    // longer line up with the request.
    Bytes code = codeReader_ ? rawdb::ReadCode(*codeReader_, h) : Bytes{};
    total += code.size();
    if (code.empty()) {
      stats_->IncMissingCodeHash();
      lg.Debug("requested code not found, dropping request",
               {"nodeID", nodeID.String(), "requestID", requestID, "hash", h.Hex()});
      return Bytes{};
    }
    resp.Data.push_back(std::move(code));
  }
  auto enc = codec_->Marshal(message::Version, resp);
  if (!enc.ok()) {
    lg.Warn("could not marshal CodeResponse, dropping request",
            {"nodeID", nodeID.String(), "requestID", requestID, "request", req.String(), "err", enc.error()});
    return Bytes{};
  }
  // Reached only when a reply is sent; total counts code bytes alone, not the length prefixes the
  // codec adds.
  stats_->UpdateCodeBytesReturned(static_cast<uint32_t>(total));
  return std::move(enc.value());
}

BlockRequestHandler::BlockRequestHandler(BlockProvider* blockProvider, codec::Manager* codec,
                                         std::shared_ptr<stats::BlockRequestHandlerStats> stats)
    : stats_(std::move(stats)), blockProvider_(blockProvider), codec_(codec) {}

// Walks from the requested block towards genesis by parent hash. A request at height 100 with
// Parents = 3 returns blocks 100, 99 and 98, in that order. If 98 is absent, the reply holds the
// first two.
Result<Bytes> BlockRequestHandler::OnBlockRequest(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                                                  const message::BlockRequest& req) {
  const auto started = std::chrono::steady_clock::now();
  stats_->IncBlockRequest();
  // Parents is the total number of blocks, the requested one included: 200 is cut to 64, and 0
  // skips the loop and ends in the empty-result drop.
  uint16_t count = std::min(req.Parents, parentLimit);
  std::vector<Bytes> blocks;
  blocks.reserve(count);
  // Holds a reference to blocks and reads its size at scope exit. It must be declared after
  // blocks, so that it is destroyed while the vector still exists.
  struct finish {
    stats::BlockRequestHandlerStats& s;
    std::chrono::steady_clock::time_point t;
    const std::vector<Bytes>& b;
    ~finish() {
      s.UpdateBlockRequestProcessingTime(std::chrono::steady_clock::now() - t);
      s.UpdateBlocksReturned(static_cast<uint16_t>(b.size()));
    }
  } fin{*stats_, started, blocks};
  const auto& lg = log::Root();
  Hash hash = req.Hash;
  uint64_t height = req.Height;
  // A finished context only stops the walk; blocks collected so far are still encoded and sent.
  while (count > 0 && !ctx.Done()) {
    // A genesis block has a zero parent hash, so the walk ends here without counting a missing
    // block. It also means the height, which wraps when decremented from 0, is not used for a
    // lookup.
    if (hash == Hash{}) break;
    std::shared_ptr<core::types::Block> block = blockProvider_ ? blockProvider_->GetBlock(hash, height) : nullptr;
    if (!block) {
      stats_->IncMissingBlockHash();
      break;
    }
    auto enc = rlp::EncodeToBytes(*block);
    if (!enc.ok()) {
      lg.Warn("failed to RLP encode block",
              {"hash", block->GetHash().Hex(), "height", block->NumberU64(), "err", enc.error()});
      return Bytes{};
    }
    blocks.push_back(std::move(enc.value()));
    // Hash and height must step together, because the provider looks a block up by both.
    hash = block->ParentHash();
    --height;
    --count;
  }
  if (blocks.empty()) {
    lg.Debug("no requested blocks found, dropping request",
             {"nodeID", nodeID.String(), "requestID", requestID, "hash", req.Hash.Hex(), "parents", req.Parents});
    return Bytes{};
  }
  message::BlockResponse resp;
  // Copied rather than moved: the finish object still reads blocks.size() on return, and a
  // moved-from vector would spoil that count.
  resp.Blocks = blocks;
  auto enc = codec_->Marshal(message::Version, resp);
  if (!enc.ok()) {
    lg.Warn("failed to marshal BlockResponse, dropping request",
            {"nodeID", nodeID.String(), "requestID", requestID, "hash", req.Hash.Hex(), "parents", req.Parents,
             "blocksLen", blocks.size(), "err", enc.error()});
    return Bytes{};
  }
  return std::move(enc.value());
}

namespace {
// Owns the four handlers and forwards each request unchanged. The two trie handlers are separate
// instances of one class, each with its own database and list pool.
class syncHandler final : public message::RequestHandler {
 public:
  // state and atomic have the same type, so swapping them would compile and serve each trie's
  // requests from the other's database.
  syncHandler(std::unique_ptr<LeafsRequestHandler> state, std::unique_ptr<LeafsRequestHandler> atomic,
              std::unique_ptr<BlockRequestHandler> block, std::unique_ptr<CodeRequestHandler> code)
      : stateTrieLeafsRequestHandler_(std::move(state)),
        atomicTrieLeafsRequestHandler_(std::move(atomic)),
        blockRequestHandler_(std::move(block)),
        codeRequestHandler_(std::move(code)) {}
  Result<Bytes> HandleAtomicTrieLeafsRequest(const Context& ctx, const ids::NodeID& n, uint32_t id,
                                             const message::LeafsRequest& r) override {
    return atomicTrieLeafsRequestHandler_->OnLeafsRequest(ctx, n, id, r);
  }
  Result<Bytes> HandleBlockRequest(const Context& ctx, const ids::NodeID& n, uint32_t id,
                                   const message::BlockRequest& r) override {
    return blockRequestHandler_->OnBlockRequest(ctx, n, id, r);
  }
  Result<Bytes> HandleCodeRequest(const Context& ctx, const ids::NodeID& n, uint32_t id,
                                  const message::CodeRequest& r) override {
    return codeRequestHandler_->OnCodeRequest(ctx, n, id, r);
  }
  Result<Bytes> HandleStateTrieLeafsRequest(const Context& ctx, const ids::NodeID& n, uint32_t id,
                                            const message::LeafsRequest& r) override {
    return stateTrieLeafsRequestHandler_->OnLeafsRequest(ctx, n, id, r);
  }

 private:
  std::unique_ptr<LeafsRequestHandler> stateTrieLeafsRequestHandler_;
  std::unique_ptr<LeafsRequestHandler> atomicTrieLeafsRequestHandler_;
  std::unique_ptr<BlockRequestHandler> blockRequestHandler_;
  std::unique_ptr<CodeRequestHandler> codeRequestHandler_;
};
}  // namespace

std::shared_ptr<message::RequestHandler> NewSyncHandler(SyncDataProvider* provider,
                                                        std::shared_ptr<trie::Database> evmTrieDB,
                                                        std::shared_ptr<trie::Database> atomicTrieDB,
                                                        codec::Manager* networkCodec,
                                                        std::shared_ptr<stats::HandlerStats> stats) {
  // With no EVM trie database the reader is null, and every code request that names a hash is then
  // dropped as not found.
  std::shared_ptr<ethdb::KeyValueReader> codeReader = evmTrieDB ? evmTrieDB->DiskDB() : nullptr;
  // The state trie handler gets provider as its snapshot source and the block handler gets it as
  // its block source; the atomic trie handler gets no snapshot source. The handlers keep
  // networkCodec as a raw pointer, so it must outlive the returned object, and they all share the
  // one stats object.
  return std::make_shared<syncHandler>(
      std::make_unique<LeafsRequestHandler>(evmTrieDB, provider, networkCodec, stats),
      std::make_unique<LeafsRequestHandler>(atomicTrieDB, nullptr, networkCodec, stats),
      std::make_unique<BlockRequestHandler>(provider, networkCodec, stats),
      std::make_unique<CodeRequestHandler>(codeReader, networkCodec, stats));
}

}  // namespace qc::vmengine::evmengine::evm::sync::handlers
