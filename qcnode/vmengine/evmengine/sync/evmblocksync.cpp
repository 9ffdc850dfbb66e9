#include "vmengine/evmengine/sync/evmblocksync.h"

#include <algorithm>
#include <utility>

#include "network/protocol/fasttrack.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/acessdb/records.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/sync/contractsync.h"
#include "vmengine/evmengine/sync/evmstatesync.h"

namespace qc::vmengine::evmengine::sync {

namespace sf = util::strfmt;

namespace {

// The reply's five lists, in wire order.
template <class R>
auto bsLists(R& reply) {
  return std::array{&reply.blockHashs, &reply.blockHeaders, &reply.transactions, &reply.receipts, &reply.funcLogs};
}

std::span<const uint8_t> bsBytes(const SyncHash& h) { return std::span<const uint8_t>(h); }

// A received hash string as a 32-byte hash: the last 32 bytes of a longer
// one, a shorter one right-aligned behind zero bytes.
SyncHash bsHash(const types::Bytes& b) {
  SyncHash h{};
  const size_t n = std::min(b.size(), h.size());
  std::copy(b.end() - static_cast<ptrdiff_t>(n), b.end(), h.end() - static_cast<ptrdiff_t>(n));
  return h;
}

std::string bsSize(size_t n) {
  if (n < 1024) return sf::Sprintf("%d Bytes", n);
  if (n < 1024 * 1024) return sf::Sprintf("%.2f KB", static_cast<double>(n) / 1024.0);
  return sf::Sprintf("%.2f MB", static_cast<double>(n) / (1024.0 * 1024.0));
}

// Decodes one received part, checked against the hash its header names.
template <class T>
Error bsDecodePart(const types::Bytes& bin, const SyncHash& want, const char* hashError, T& out) {
  if (bin.empty()) return {};
  if (evm::crypto::Keccak256Hash(bin) != want) return Error::Text(hashError);
  return evm::rlp::DecodeBytes(bin, &out);
}

}  // namespace

// ---------------------------------------------------------------- records

Error msgRequestSyncBlock::Marshal(types::Writer& w) const {
  return types::BinaryWrites(w, senderVKey, beginHash, lastHash, blockCount, beginHeight, debug_requester);
}

Error msgRequestSyncBlock::Unmarshal(types::ByteReader& r) {
  return types::BinaryReads(r, senderVKey, beginHash, lastHash, blockCount, beginHeight, debug_requester);
}

Error msgReplyRequestSyncBlock::Marshal(types::Writer& w) const {
  if (Error err = types::BinaryWrites(w, blockCount, startHeight, needTrieSync)) return err;
  for (const auto* list : bsLists(*this)) {
    if (list->size() != blockCount) return Error::Text("sync block list count mismatch");
    types::Buffer inner;
    for (const auto& e : *list)
      if (Error err = types::BinaryWriteByteSlice(inner, e)) return err;
    if (Error err = types::BinaryWriteByteSlice(w, inner.View())) return err;
  }
  return {};
}

Error msgReplyRequestSyncBlock::Unmarshal(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, blockCount, startHeight, needTrieSync)) return err;
  for (auto* list : bsLists(*this)) {
    list->clear();
    types::Bytes raw;
    if (Error err = types::BinaryReadByteSlice(r, raw)) return err;
    types::BytesReader lr(raw);
    if (Error err = types::CheckListCount(lr, blockCount, types::MinByteSliceSize)) return err;
    list->reserve(blockCount);
    for (uint32_t i = 0; i < blockCount; ++i) {
      types::Bytes e;
      if (Error err = types::BinaryReadByteSlice(lr, e)) return err;
      list->push_back(std::move(e));
    }
  }
  return {};
}

// ---------------------------------------------------------------- storing

namespace {

// A batch written and reset whenever it holds more than
// syncBlockBatchBytes of values.
class bsFlushingBatch final : public evm::ethdb::KeyValueWriter {
 public:
  explicit bsFlushingBatch(evm::ethdb::Batch& batch) : batch_(batch) {}
  Error Put(evm::ethdb::ByteView k, evm::ethdb::ByteView v) override {
    if (Error err = batch_.Put(k, v)) return err;
    if (batch_.ValueSize() <= syncBlockBatchBytes) return {};
    if (Error err = batch_.Write()) return err;
    batch_.Reset();
    return {};
  }
  Error Delete(evm::ethdb::ByteView k) override { return batch_.Delete(k); }

 private:
  evm::ethdb::Batch& batch_;
};

}  // namespace

Error batchPut(evm::ethdb::Batch& batch, const SyncHash& key, const types::Bytes& value) {
  if (value.empty()) return Error::Text("Batch value is nil");
  bsFlushingBatch w(batch);
  return acessdb::PutRecord(w, bsBytes(key), value);
}

Error BlockWriter::Write(evm::ethdb::KeyValueStore& db) const {
  auto batch = db.NewBatch();
  const SyncHash zero{};
  for (size_t k = hashes.size(); k-- > 0;) {
    const vmtypes::Header& h = *blockHeaders[k];
    if (h.TxHash != zero)
      if (Error err = batchPut(*batch, h.TxHash, binTransactions[k])) return err;
    if (h.ReceiptHash != zero)
      if (Error err = batchPut(*batch, h.ReceiptHash, binReceipts[k])) return err;
    if (h.FuncLogHash != zero)
      if (Error err = batchPut(*batch, h.FuncLogHash, binFuncLogs[k])) return err;
    if (Error err = batchPut(*batch, hashes[k], binBlockHeaders[k])) return err;
  }
  return batch->Write();
}

BlockWriter BlockWriter::Only(size_t i) const {
  BlockWriter w;
  if (i >= hashes.size()) return w;
  w.hashes = {hashes[i]};
  w.blockHeaders = {blockHeaders[i]};
  w.binBlockHeaders = {binBlockHeaders[i]};
  w.binTransactions = {binTransactions[i]};
  w.binReceipts = {binReceipts[i]};
  w.binFuncLogs = {binFuncLogs[i]};
  return w;
}

// ---------------------------------------------------------------- serving

std::optional<syncBlockPlan> planSyncBlocks(const vmchain::VmContractChain& chain, const msgRequestSyncBlock& req) {
  const SyncHash lastHash = evm::common::BytesToHash(req.lastHash);
  const vmchain::BlockPtr last = chain.GetBlockFromHash(lastHash);
  if (!last) return std::nullopt;
  const uint64_t lastHeight = last->NumberU64();
  syncBlockPlan plan;
  const SyncHash beginHash = evm::common::BytesToHash(req.beginHash);
  plan.beginHash = beginHash;
  if (beginHash == SyncHash{}) {
    if (req.beginHeight != 0 || chain.GetHeightBottom() != 0) return std::nullopt;
    if (lastHeight >= syncBlockTrieHeight) {
      plan.count = 1;
      plan.needTrieSync = true;
    } else {
      plan.count = static_cast<uint32_t>(lastHeight + 1);
    }
    return plan;
  }
  const vmchain::BlockPtr begin = chain.GetBlockFromHash(beginHash);
  if (!begin || begin->NumberU64() > lastHeight) return std::nullopt;
  const uint64_t span = lastHeight - begin->NumberU64();
  plan.count = req.blockCount == 0 ? static_cast<uint32_t>(std::min<uint64_t>(span, UINT32_MAX)) : req.blockCount;
  return plan;
}

Result<msgReplyRequestSyncBlock> packSyncBlocks(const vmchain::VmContractChain& chain,
                                                evm::ethdb::KeyValueReader& db, const SyncHash& lastHash,
                                                uint32_t count) {
  // The chain never holds more than its array: a larger count takes it all.
  const size_t held = chain.GetChainArray().size();
  const int limit = static_cast<int>(std::min<uint64_t>({count, held, static_cast<uint64_t>(INT32_MAX)}));
  auto [blocks, err] = chain.GetBlockHeadersOfLast(lastHash, limit);
  if (err) return err;
  msgReplyRequestSyncBlock reply;
  const SyncHash zero{};
  auto stored = [&db, &zero](const SyncHash& key, types::Bytes& out) -> Error {
    out.clear();
    if (key == zero) return {};
    auto v = acessdb::GetRecord(db, bsBytes(key));
    if (!v.ok()) return v.error();
    out = std::move(*v);
    return {};
  };
  for (const auto& b : blocks) {
    const SyncHash h = b->GetHash();
    reply.blockHashs.emplace_back(h.begin(), h.end());
    for (auto [key, list] : {std::pair{h, &reply.blockHeaders}, std::pair{b->TxHash(), &reply.transactions},
                             std::pair{b->ReceiptHash(), &reply.receipts},
                             std::pair{b->FuncLogHash(), &reply.funcLogs}}) {
      list->emplace_back();
      if (Error e = stored(key, list->back())) return e;
    }
  }
  reply.blockCount = static_cast<uint32_t>(blocks.size());
  reply.startHeight = blocks.empty() ? 0 : blocks.back()->NumberU64();
  return reply;
}

// ---------------------------------------------------------------- unpacking

Result<BlockWriter> unpackSyncBlocks(const msgReplyRequestSyncBlock& reply, vmchain::VmContractChain& chain) {
  for (const auto* list : bsLists(reply))
    if (list->size() != reply.blockCount) return Error::Text("sync block list count mismatch");
  if (reply.blockCount == 0) return Error::Text("Block not found");
  BlockWriter w;
  std::vector<vmchain::BlockPtr> blocks;
  blocks.reserve(reply.blockCount);
  for (uint32_t i = 0; i < reply.blockCount; ++i) {
    const SyncHash hash = bsHash(reply.blockHashs[i]);
    const types::Bytes& bin = reply.blockHeaders[i];
    if (evm::crypto::Keccak256Hash(bin) != hash) return Error::Text("BlockHash Error");
    auto header = std::make_shared<vmtypes::Header>();
    if (Error err = evm::rlp::DecodeBytes(bin, header.get())) return err;
    // Newest first: each block must stand on the next one, one height below.
    if (i > 0) {
      const vmtypes::Header& newer = *w.blockHeaders.back();
      if (newer.ParentHash != hash) return Error::Text("ParentHash Error");
      if (newer.NumberU64() != header->NumberU64() + 1 || header->NumberU64() == UINT64_MAX)
        return Error::Text("BlockHeight Error");
    }
    vmtypes::Transactions txs;
    std::vector<vmtypes::LogPtr> logs;
    std::vector<vmtypes::VmCallFuncLog> funcLogs;
    if (Error err = bsDecodePart(reply.transactions[i], header->TxHash, "TxHash Error", txs)) return err;
    if (Error err = bsDecodePart(reply.receipts[i], header->ReceiptHash, "ReceiptHash Error", logs)) return err;
    if (Error err = bsDecodePart(reply.funcLogs[i], header->FuncLogHash, "FuncLogHash Error", funcLogs)) return err;
    auto block = std::make_shared<vmtypes::Block>(header, std::move(txs));
    if (!logs.empty()) (void)block->RestoreReceipts(std::move(logs));
    block->SetFuncLogs(std::move(funcLogs));
    blocks.push_back(block);
    w.hashes.push_back(hash);
    w.blockHeaders.push_back(header);
    w.binBlockHeaders.push_back(bin);
    w.binTransactions.push_back(reply.transactions[i]);
    w.binReceipts.push_back(reply.receipts[i]);
    w.binFuncLogs.push_back(reply.funcLogs[i]);
  }
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    auto h = chain.InsertBlock(*it);
    if (!h.ok()) return h.error();
  }
  return w;
}

// ---------------------------------------------------------------- outcomes

void SyncOutcomeQueue::Push(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fns_.push_back(std::move(fn));
}

void SyncOutcomeQueue::Run() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    run.swap(fns_);
  }
  for (auto& fn : run) fn();
}

size_t SyncOutcomeQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fns_.size();
}

// ---------------------------------------------------------------- requesting

struct ContractBlockSync::request {
  SyncHash wanted{};
  msgRequestSyncBlock msg;
  std::function<void(bool)> done;
  bool finished = false;
  bool replied = false;
  bool trieMode = false;
  std::unique_ptr<vmchain::VmContractChain> chain;
  BlockWriter writer;
  std::function<void()> cancelTrie;
};

ContractBlockSync::ContractBlockSync(IBlockSyncHost* host, TrieSyncStarter trieSync)
    : host_(host), trieSync_(std::move(trieSync)) {}

ContractBlockSync::~ContractBlockSync() {
  if (cur_ && cur_->cancelTrie) cur_->cancelTrie();
}

Error ContractBlockSync::SyncStateBlock(const SyncHash& wanted, std::function<void(bool)> done) {
  auto [missing, present, merr] = host_->MissingStateHashes(syncBlockMissingLimit);
  if (merr || missing.empty() || evm::common::BytesToHash(missing.front()) != wanted)
    return Error::Text("SyncStateBlock MissingHash Compare Error");
  if (cur_) Cancel();
  auto rq = std::make_shared<request>();
  rq->wanted = wanted;
  rq->done = std::move(done);
  msgRequestSyncBlock& m = rq->msg;
  m.senderVKey = host_->HostVKey();
  std::copy(wanted.begin(), wanted.end(), m.lastHash.begin());
  m.debug_requester = host_->HostAddress();
  vmchain::VmContractChain* own = host_->ContractChain();
  if (present) {
    m.beginHash = *present;
    m.blockCount = static_cast<uint32_t>(missing.size());
  } else if (own && own->GetLastBlock()) {
    const SyncHash top = own->GetLastBlock()->GetHash();
    std::copy(top.begin(), top.end(), m.beginHash.begin());
    m.beginHeight = own->GetHeightTop();
  }
  if (m.beginHash != types::Digest{})
    host_->Log(sf::Sprintf("SyncStateBlock Request: BlockHash[%.4X]->[%.4X] BlockCount(%d)", types::ByteView(m.beginHash),
                           types::ByteView(m.lastHash), m.blockCount));
  else
    host_->Log(sf::Sprintf("SyncStateBlock Request: BlockHash[~%.4X]", types::ByteView(m.lastHash)));

  std::weak_ptr<int> w = life_;
  std::weak_ptr<request> wr = rq;
  cur_ = rq;
  Error err = host_->SendBlockRequest(
      m,
      [this, w, wr](types::ByteView data) {
        auto r = wr.lock();
        if (w.lock() && r) onReply(r, data);
      },
      [this, w, wr] {
        auto r = wr.lock();
        if (w.lock() && r && !r->replied) finish(r, false, Error::Text("SyncStateBlock no reply"));
      });
  if (err) {
    cur_.reset();
    return err;
  }
  host_->After(requestDeadline_, [this, w, wr] {
    auto r = wr.lock();
    if (w.lock() && r && !r->trieMode) finish(r, false, Error::Text("SyncStateBlock Deadline"));
  });
  return {};
}

void ContractBlockSync::Cancel() {
  // finish drops cur_: the request is held here while it ends.
  if (std::shared_ptr<request> rq = cur_) finish(rq, false, Error::Text("SyncStateBlock Cancelled"));
}

void ContractBlockSync::finish(const std::shared_ptr<request>& rq, bool ok, Error err) {
  if (rq->finished) return;
  rq->finished = true;
  if (!ok && rq->cancelTrie) rq->cancelTrie();
  rq->cancelTrie = nullptr;
  if (cur_ == rq) cur_.reset();
  if (err) host_->Log(sf::Sprintf("SyncStateBlock Failed: BlockHash[%.4X] %s", bsBytes(rq->wanted), err.text()));
  lastError_ = std::move(err);
  auto done = std::move(rq->done);
  if (done) outcomes_->Push([done = std::move(done), ok] { done(ok); });
}

void ContractBlockSync::onReply(const std::shared_ptr<request>& rq, types::ByteView data) {
  if (rq->finished || rq->replied) return;
  rq->replied = true;
  types::BytesReader r(data);
  msgReplyRequestSyncBlock reply;
  if (Error err = reply.Unmarshal(r)) return finish(rq, false, err);
  host_->Log(sf::Sprintf("SyncStateBlock Received: Size(%s)", bsSize(data.size())));
  vmchain::VmContractChain* own = host_->ContractChain();
  auto db = host_->StateDatabase();
  if (!db.ok()) return finish(rq, false, db.error());
  rq->chain = own ? vmchain::NewContractChainWithCompatible(*own) : vmchain::NewContractChain(*db).value();
  auto w = unpackSyncBlocks(reply, *rq->chain);
  if (!w.ok()) {
    host_->Log(sf::Sprintf("SyncStateBlock Upack Error: %s", w.error().text()));
    return finish(rq, false, w.error());
  }
  rq->writer = std::move(*w);
  if (!reply.needTrieSync) return executeMode(rq);
  // The trie is offered only to a request from height 0: a request that
  // stands on a block of its own keeps its chain.
  if (rq->msg.beginHash != types::Digest{}) return finish(rq, false, Error::Text("needTrieSync Error"));

  rq->trieMode = true;
  const vmchain::BlockPtr block = rq->chain->GetBlocks(rq->wanted, syncBlockSearchLimit);
  if (!block) return finish(rq, false, Error::Text("reqState block not found"));
  if (!trieSync_) return finish(rq, false, Error::Text("state trie sync is not available"));
  std::weak_ptr<int> life = life_;
  std::weak_ptr<request> wr = rq;
  std::shared_ptr<SyncOutcomeQueue> q = outcomes_;
  auto started = trieSync_(rq->wanted, block->Root(), trieDeadline_, [this, life, wr, q](bool ok) {
    q->Push([this, life, wr, ok] {
      auto r = wr.lock();
      if (life.lock() && r) trieContinue(r, ok);
    });
  });
  if (!started.ok()) return finish(rq, false, started.error());
  rq->cancelTrie = std::move(started->cancel);
  host_->After(trieDeadline_, [this, life, wr] {
    auto r = wr.lock();
    if (life.lock() && r) finish(r, false, Error::Text("SyncStateTrie Deadline"));
  });
}

Error ContractBlockSync::checkReceived(const request& rq) const {
  const vmchain::VmContractChain& c = *rq.chain;
  const vmchain::BlockPtr newest = c.GetLastBlock();
  const vmchain::BlockPtr oldest = c.EarliestBlock();
  if (!newest || !oldest || newest->GetHash() != rq.wanted) return Error::Text("Block not found");
  const SyncHash begin = evm::common::BytesToHash(rq.msg.beginHash);
  if (begin == SyncHash{}) {
    if (oldest->NumberU64() != 0 || oldest->ParentHash() != SyncHash{}) return Error::Text("BeginHash Error");
  } else if (oldest->ParentHash() != begin) {
    return Error::Text("BeginHash Error");
  }
  return {};
}

void ContractBlockSync::executeMode(const std::shared_ptr<request>& rq) {
  if (Error err = checkReceived(*rq)) return finish(rq, false, err);
  auto db = host_->StateDatabase();
  if (!db.ok()) return finish(rq, false, db.error());
  const SyncHash begin = evm::common::BytesToHash(rq->msg.beginHash);
  // Re-execution reaches every header's state root or fails: only then is
  // anything stored.
  if (Error err = rq->chain->ExecuteBlockTx(host_->ExecContext(), *db, begin)) return finish(rq, false, err);
  if (Error err = rq->writer.Write(**db)) return finish(rq, false, err);
  vmchain::VmContractChain& got = *rq->chain;
  const uint64_t first = got.GetHeightBottom(), last = got.GetHeightTop();
  host_->Log(sf::Sprintf("SyncStateBlock Completed: BlockHash[%.4X~%.4X] BlockHeight(%d~%d)",
                         bsBytes(got.EarliestBlock()->GetHash()), bsBytes(rq->wanted), first, last));
  vmchain::VmContractChain* own = host_->ContractChain();
  size_t added = 0;
  if (begin != SyncHash{} && own && !own->GetChainArray().empty()) {
    added = got.GetChainArray().size();
    if (Error err = own->MergeChain(got, begin)) {
      host_->Log(sf::Sprintf("SyncStateBlock MergeChain Error: %s", err.text()));
      return finish(rq, false, Error::Text("SyncStateBlock MergeChain Error: " + err.text()));
    }
  } else {
    host_->ReplaceContractChain(std::move(rq->chain));
  }
  host_->SetContractTip(rq->wanted, last);
  if (vmchain::VmContractChain* now = host_->ContractChain())
    host_->Log(sf::Sprintf("ContractChain Merged: BlockHeight(%d~%d) Removed(%d)", now->GetHeightBottom(),
                           now->GetHeightTop(), added));
  finish(rq, true, Error{});
}

void ContractBlockSync::trieContinue(const std::shared_ptr<request>& rq, bool ok) {
  if (rq->finished) return;
  rq->cancelTrie = nullptr;
  if (!ok) return finish(rq, false, Error::Text("SyncStateTrie Failed"));
  auto db = host_->StateDatabase();
  if (!db.ok()) return finish(rq, false, db.error());
  const vmchain::BlockPtr block = rq->chain->GetBlocks(rq->wanted, syncBlockSearchLimit);
  if (!block) return finish(rq, false, Error::Text("Block not found"));
  // The synced trie must be there under the block's root.
  auto has = (*db)->Has(bsBytes(block->Root()));
  if (!has.ok() || !*has) return finish(rq, false, Error::Text("SyncStateTrie Error (Root): state root not stored"));
  size_t idx = rq->writer.Size();
  for (size_t i = 0; i < rq->writer.Size(); ++i)
    if (rq->writer.hashes[i] == rq->wanted) idx = i;
  const BlockWriter one = rq->writer.Only(idx);
  if (one.Size() != 1) return finish(rq, false, Error::Text("Block not found"));
  if (Error err = one.Write(**db)) {
    host_->Log(sf::Sprintf("SyncStateTrie Error (BlockWrite):%s", err.text()));
    return finish(rq, false, err);
  }
  // Only the block whose state was synced becomes the engine's chain.
  auto chain = vmchain::NewContractChainWithCompatible(*rq->chain);
  if (auto h = chain->InsertBlock(block); !h.ok()) return finish(rq, false, h.error());
  const uint64_t height = block->NumberU64();
  host_->Log(sf::Sprintf("SyncStateTrie Completed: { Block[%.4X]->Root[%.4X] BlockHeight(%d) }", bsBytes(rq->wanted),
                         bsBytes(block->Root()), height));
  host_->ReplaceContractChain(std::move(chain));
  host_->SetContractTip(rq->wanted, height);
  ++trieSyncsDone_;
  lastTrieReplyBlocks_ = static_cast<uint32_t>(rq->writer.Size());
  finish(rq, true, Error{});
}

// ---------------------------------------------------------------- the engine

namespace {

// The block sync's view of its engine.
class engineBlockSyncHost final : public IBlockSyncHost {
 public:
  explicit engineBlockSyncHost(engine::Context& ct) : ct_(ct) {}

  std::tuple<std::vector<types::Digest>, std::optional<types::Digest>, Error> MissingStateHashes(
      size_t limit) override {
    return ct_.getMissingLinkedStateHashs(limit);
  }
  vmchain::VmContractChain* ContractChain() override {
    return ct_.GetEVMC() ? ct_.GetEVMC()->GetContractChain() : nullptr;
  }
  Result<std::shared_ptr<evm::ethdb::Database>> StateDatabase() override {
    if (!ct_.GetEVMC()) return Error::Text("no contract database");
    return ct_.GetEVMC()->EnsureLevelDB();
  }
  vmchain::VmeContext& ExecContext() override { return ct_.AsVmeContext(); }
  types::VPublicKey HostVKey() override {
    return ct_.Node() ? ct_.Node()->GetHostValidatePublicKey() : types::VPublicKey{};
  }
  types::Address HostAddress() override {
    const std::optional<types::Address> h = ct_.Node() ? ct_.Node()->GetHost() : std::nullopt;
    return h ? *h : types::Address{};
  }
  Error SendBlockRequest(const msgRequestSyncBlock& req, std::function<void(types::ByteView)> onReply,
                         std::function<void()> onExpire) override {
    if (!ct_.Node()) return Error::Text("no node");
    const types::VSecretKey sk = ct_.Node()->GetHostValidateSecretKey();
    return ct_.Net().SendFasttrack_SelectFirstN(
        1, &sk, engine::VMSG_REQ_CONTRACT_BLOCK_SYNC, &req, nullptr,
        [onReply = std::move(onReply)](types::ByteView data, network::WaitEvent) -> Error {
          onReply(data);
          return {};
        },
        [onExpire = std::move(onExpire)](int, int, int, network::WaitEvent) { onExpire(); });
  }
  void ReplaceContractChain(std::unique_ptr<vmchain::VmContractChain> chain) override {
    if (ct_.GetEVMC()) ct_.GetEVMC()->SetContractChain(std::move(chain));
  }
  void SetContractTip(const SyncHash& hash, uint64_t height) override {
    if (!ct_.GetEVMC()) return;
    ct_.GetEVMC()->SetLastStateHash(hash);
    ct_.GetEVMC()->SetBlockHeight(height + 1);
  }
  void After(int64_t ns, std::function<void()> fn) override {
    ct_.Net().AddSleepCallback("", types::TimeDuration(ns), {}, [fn = std::move(fn)](const std::any&) -> Error {
      fn();
      return {};
    });
  }
  void Log(const std::string& text) override {
    if (ct_.GetEVMC()) ct_.GetEVMC()->Test_SaveContractLog(types::Address{}, text);
  }

 private:
  engine::Context& ct_;
};

}  // namespace

ContractBlockSync& ContractStateSync::BlockSync() {
  if (!block_) {
    host_ = std::make_unique<engineBlockSyncHost>(ct_);
    block_ = std::make_unique<ContractBlockSync>(host_.get(), trie_ ? trie_->BlockSyncStarter() : TrieSyncStarter());
  }
  return *block_;
}

Error ContractStateSync::SyncStateBlock(const types::Digest& wanted, std::function<void(bool)> done) {
  return BlockSync().SyncStateBlock(evm::common::BytesToHash(wanted), std::move(done));
}

void ContractStateSync::CancelBlockSync() {
  if (block_) block_->Cancel();
}

Error ContractStateSync::ServeBlockSync(const network::ReplyKey& key, const network::PeerRef& peer, ByteView m) {
  engine::Context* ct = &ct_;
  if (ct->isSyncing()) return ct->Net().SkipReply(key, Error{});
  msgRequestSyncBlock req;
  types::BytesReader r(m);
  auto [reqData, rerr] = network::protocol::UnmarshalWithReqData(r, req);
  if (rerr) return ct->Net().SkipReply(key, rerr);
  vmchain::VmContractChain* chain = ct->GetEVMC() ? ct->GetEVMC()->GetContractChain() : nullptr;
  if (!chain || !ct->Node()) return ct->Net().SkipReply(key, Error{});
  const std::optional<syncBlockPlan> plan = planSyncBlocks(*chain, req);
  if (!plan) return ct->Net().SkipReply(key, Error{});
  const SyncHash lastHash = evm::common::BytesToHash(req.lastHash);
  if (plan->needTrieSync)
    ct->contractLog(types::Address{},
                    sf::Sprintf("onReceiveReqContractBlockSync: Requester[%.4X] ReqBlock[%.4X]:MaxCount(%d)",
                                types::ByteView(req.debug_requester), bsBytes(lastHash), plan->count));
  else
    ct->contractLog(
        types::Address{},
        sf::Sprintf("onReceiveReqContractBlockSync: Requester[%.4X] ReqBlock[%.4X~%.4X]:MaxCount(%d)",
                    types::ByteView(req.debug_requester), bsBytes(plan->beginHash), bsBytes(lastHash), plan->count));
  std::weak_ptr<int> w = ct->LifeToken();
  const syncBlockPlan p = *plan;
  const types::Address requester = req.debug_requester;
  return ct->Net().ReplyFasttrack(
      peer, reqData, ct->Node()->GetHostValidatePublicKey(), req.senderVKey, key,
      [ct, w, p, lastHash, requester, key](ByteView, network::WaitEvent,
                                           const network::protocol::protocoldef::ResponsePtr& resp) -> Error {
        if (!w.lock()) return Error::Text("engine gone");
        vmchain::VmContractChain* c = ct->GetEVMC() ? ct->GetEVMC()->GetContractChain() : nullptr;
        if (!c) return ct->Net().SkipReply(key, Error::Text("no contract chain"));
        auto db = ct->GetEVMC()->EnsureLevelDB();
        if (!db.ok()) return ct->Net().SkipReply(key, db.error());
        auto reply = packSyncBlocks(*c, **db, lastHash, p.count);
        if (!reply.ok()) {
          ct->contractLog(types::Address{}, sf::Sprintf("Block Packing Error: %s", reply.error().text()));
          return ct->Net().SkipReply(key, reply.error());
        }
        reply->needTrieSync = p.needTrieSync;
        ct->contractLog(types::Address{},
                        sf::Sprintf("ContractBlockSync Send To[%.4X] ReqBlock[%.4X~%.4X]:MaxCount(%d) needTrieSync(%t)",
                                    types::ByteView(requester), bsBytes(p.beginHash), bsBytes(lastHash),
                                    reply->blockCount, reply->needTrieSync));
        return resp->SendResponse(Error{}, &*reply, nullptr, nullptr);
      });
}

}  // namespace qc::vmengine::evmengine::sync
