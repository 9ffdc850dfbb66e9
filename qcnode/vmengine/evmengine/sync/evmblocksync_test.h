// Helpers of the contract block sync's tests and benchmarks: contract chains
// of stored blocks, an engine that executes nothing, and a requester whose
// "network" answers from a second chain as the answerer does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vmengine/evmengine/acessdb/blocks_test.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/exec/evmproc.h"
#include "vmengine/evmengine/sync/evmblocksync.h"

namespace qc::vmengine::evmengine::sync::blocksynctest {

using vmchain::BlockPtr;
using vmchain::VmContractChain;
using DBPtr = std::shared_ptr<evm::ethdb::Database>;

inline DBPtr memDB() { return evm::rawdb::NewDatabase(evm::ethdb::memorydb::New()); }

inline types::Digest dig(const SyncHash& h) {
  types::Digest d{};
  std::copy(h.begin(), h.end(), d.begin());
  return d;
}

inline bool stored(evm::ethdb::Database& db, const SyncHash& h) {
  auto has = db.Has(std::span<const uint8_t>(h));
  return has.ok() && *has;
}

// Stores block `height` on `parent` as the block commit does (header under
// its hash, body and function logs under theirs) and returns it. Blocks with
// odd heights carry two transactions and a function log; every root is the
// empty state's, which re-executing no contract call keeps. `salt` makes a
// different block of the same height.
inline BlockPtr storeBlock(evm::ethdb::Database& db, uint64_t height, const SyncHash& parent, uint64_t salt = 0) {
  auto h = std::make_shared<vmtypes::Header>();
  h->Number = vmtypes::BigInt(height);
  h->ParentHash = parent;
  h->Time = 1000 + height + salt;
  h->Root = evm::core::types::EmptyRootHash;
  vmtypes::Transactions txs;
  std::vector<vmtypes::VmCallFuncLog> logs;
  if (height % 2 == 1) {
    txs = {testblocks::NativeTx(static_cast<uint8_t>(height), 1), testblocks::NativeTx(static_cast<uint8_t>(height), 2)};
    logs = {{1, 2, static_cast<uint8_t>(height)}};
    auto body = exec::packBlockBody(txs);
    auto fl = exec::packBlockFuncLogs(logs);
    EXPECT_TRUE(body.ok() && *body && fl.ok() && *fl);
    h->TxHash = (*body)->hash;
    h->FuncLogHash = (*fl)->hash;
    EXPECT_FALSE(db.Put(std::span<const uint8_t>(h->TxHash), (*body)->data));
    EXPECT_FALSE(db.Put(std::span<const uint8_t>(h->FuncLogHash), (*fl)->data));
  }
  auto bin = evm::rlp::EncodeToBytes(*h);
  EXPECT_TRUE(bin.ok());
  auto b = std::make_shared<vmtypes::Block>(h, std::move(txs));
  b->SetFuncLogs(std::move(logs));
  EXPECT_FALSE(db.Put(std::span<const uint8_t>(b->GetHash()), *bin));
  return b;
}

// Blocks from..to on top of `parent`, stored in db and inserted into chain.
inline std::vector<BlockPtr> buildChain(evm::ethdb::Database& db, VmContractChain& chain, uint64_t from, uint64_t to,
                                 SyncHash parent = {}, uint64_t salt = 0) {
  std::vector<BlockPtr> out;
  for (uint64_t i = from; i <= to; ++i) {
    out.push_back(storeBlock(db, i, parent, salt));
    EXPECT_TRUE(chain.InsertBlock(out.back()).ok());
    parent = out.back()->GetHash();
  }
  return out;
}

// Block execution that runs nothing: the state stays as it was.
class idleVme final : public vmchain::VmeContext {
 public:
  bool ApplyTransactions(vmchain::StateContext&, const vmtypes::Transactions&,
                         const vmchain::ApplyTxCallback&) override {
    return false;
  }
  vmchain::EvmContext* GetEVMContext() override { return nullptr; }
  types::Address GetNodeHost() override { return {}; }
  types::Address GetVmeId() override { return {}; }
  Result<SyncHash> InsertLegacyTx(const vmtypes::EthLegacyTx&) override { return Error::Text("no"); }
  Result<std::optional<uint64_t>> TakenNonce(const vmtypes::EthAddress&) override { return std::optional<uint64_t>{}; }
  std::unique_ptr<evm::core::vm::EVM> NewEvm(evm::core::vm::StateDB&, const evm::core::Message&,
                                             evm::core::vm::BlockContext) override {
    return nullptr;
  }
  void Test_SaveContractLog(const types::Address&, const std::string&) override {}
  Result<vmchain::ChainBytes> ViewContract(const types::Address&, const types::Address&, const vmchain::ChainBytes&,
                                           const vmchain::ChainBytes&) override {
    return Error::Text("no");
  }
};

// The requester's engine. Its "network" answers from the server chain as
// the answerer does (plan, pack, write the reply), after `tamper`.
class fakeHost final : public IBlockSyncHost {
 public:
  DBPtr db = memDB();
  std::unique_ptr<VmContractChain> chain = vmchain::NewContractChain(db).value();
  std::vector<types::Digest> missing;
  std::optional<types::Digest> present;
  idleVme vme;
  VmContractChain* server = nullptr;
  evm::ethdb::Database* serverDB = nullptr;
  std::function<void(msgReplyRequestSyncBlock&)> tamper;
  std::optional<msgRequestSyncBlock> sent;
  std::function<void(types::ByteView)> onReply;
  std::function<void()> onExpire;
  std::vector<std::function<void()>> timers;
  std::vector<std::string> lines;
  std::optional<std::pair<SyncHash, uint64_t>> tip;

  std::tuple<std::vector<types::Digest>, std::optional<types::Digest>, Error> MissingStateHashes(size_t) override {
    return {missing, present, Error{}};
  }
  VmContractChain* ContractChain() override { return chain.get(); }
  Result<DBPtr> StateDatabase() override { return db; }
  vmchain::VmeContext& ExecContext() override { return vme; }
  types::VPublicKey HostVKey() override { return types::VPublicKey{}; }
  types::Address HostAddress() override { return types::Address{}; }
  Error SendBlockRequest(const msgRequestSyncBlock& req, std::function<void(types::ByteView)> reply,
                         std::function<void()> expire) override {
    sent = req;
    onReply = std::move(reply);
    onExpire = std::move(expire);
    return {};
  }
  void ReplaceContractChain(std::unique_ptr<VmContractChain> c) override { chain = std::move(c); }
  void SetContractTip(const SyncHash& hash, uint64_t height) override { tip = {hash, height}; }
  void After(int64_t, std::function<void()> fn) override { timers.push_back(std::move(fn)); }
  void Log(const std::string& text) override { lines.push_back(text); }

  // The answer the server gives to the request sent (declined: none).
  std::optional<types::Bytes> answer() {
    if (!sent || !server) return std::nullopt;
    auto plan = planSyncBlocks(*server, *sent);
    if (!plan) return std::nullopt;
    auto reply = packSyncBlocks(*server, *serverDB, evm::common::BytesToHash(sent->lastHash), plan->count);
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    if (!reply.ok()) return std::nullopt;
    reply->needTrieSync = plan->needTrieSync;
    if (tamper) tamper(*reply);
    types::Buffer buf;
    EXPECT_FALSE(reply->Marshal(buf));
    return buf.Take();
  }
  void deliver() {
    auto bytes = answer();
    ASSERT_TRUE(bytes.has_value());
    onReply(*bytes);
  }
};

// One requester against one server chain, with the outcomes it reported.
struct syncRig {
  fakeHost host;
  DBPtr serverDB = memDB();
  std::unique_ptr<VmContractChain> server = vmchain::NewContractChain(serverDB).value();
  std::vector<BlockPtr> served;
  ContractBlockSync sync{&host};
  std::vector<bool> reports;

  explicit syncRig(uint64_t serverTop) {
    served = buildChain(*serverDB, *server, 0, serverTop);
    host.server = server.get();
    host.serverDB = serverDB.get();
  }
  // The requester already holds blocks 0..n of the server chain.
  void holdUpTo(uint64_t n) {
    for (uint64_t i = 0; i <= n; ++i) {
      const BlockPtr& b = served[i];
      (void)storeBlock(*host.db, i, b->ParentHash());
      ASSERT_TRUE(host.chain->InsertBlock(b).ok());
    }
  }
  // Missing states are wanted..from, newest first.
  void miss(uint64_t wanted, uint64_t from) {
    host.missing.clear();
    for (uint64_t i = wanted + 1; i-- > from;) host.missing.push_back(dig(served[i]->GetHash()));
  }
  Error start(uint64_t wanted) {
    return sync.SyncStateBlock(served[wanted]->GetHash(), [this](bool ok) { reports.push_back(ok); });
  }
  void run() { sync.Outcomes().Run(); }
};

}  // namespace qc::vmengine::evmengine::sync::blocksynctest
