// Contract block sync (VM message 608): a member whose VM ledger names
// contract states (block hashes) missing from its state database fetches
// the missing contract blocks from one other member, checks every block
// against its hashes and its parent link, and then either re-executes them
// on top of a block it has, or, when it has nothing and the chain is long,
// fetches the state trie of the newest block. The answering side serves the
// stored records of its own contract chain.
//
// Stored forms (key = Keccak-256 of the value): block hash -> header RLP;
// TxHash -> transaction list; ReceiptHash -> log list; FuncLogHash ->
// function-call log list (the last three absent for an all-zero hash).
//
// Request msgRequestSyncBlock, 133 bytes: senderVKey (33), beginHash (32),
// lastHash (32), blockCount (u32), beginHeight (u64), debug_requester (24);
// the fast-track requester data follows on the wire.
// Reply msgReplyRequestSyncBlock: blockCount (u32), startHeight (u64),
// needTrieSync (1 byte), then five Count15 byte strings (hashes, headers,
// transactions, receipts, function logs), each holding blockCount inner
// Count15 byte strings, newest block first.
//
// Soundness rules of the requesting side: a received chain is taken only
// when every header hashes to its listed hash, every block names the next
// (older) one as its parent at the height below, its newest block is the
// wanted one and its oldest stands on the block the request began at; it is
// installed only once its state is there (re-execution reached every
// header's root, or the trie sync of the wanted block's root succeeded),
// and in trie mode (offered only to a request from height 0) only the
// wanted block is installed. A merge that cannot
// be made keeps the engine's chain. Every request, and its trie sync, ends
// by a deadline and can be cancelled; either way it reports once.
//
// Threads: everything runs on the node's processing thread except the
// outcome of the trie sync, which may arrive from its worker; outcomes are
// queued (SyncOutcomeQueue) and run at the engine's next timer tick. The
// queue's lock is held only to append or to swap the list out: no outcome
// runs under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "network/message.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/vmchain/interfaces.h"
#include "vmengine/evmengine/vmtypes/block.h"

namespace qc::vmengine::evmengine::sync {

using SyncHash = evm::common::Hash;

// Most missing state hashes gathered for one request.
inline constexpr size_t syncBlockMissingLimit = 64;
// From this height on a chain from height 0 is not sent whole: the newest
// block comes alone with the trie flag.
inline constexpr uint64_t syncBlockTrieHeight = 64;
// The wanted block is searched among this many newest received blocks.
inline constexpr int syncBlockSearchLimit = 1024;
// A write batch is flushed once its values exceed this many bytes.
inline constexpr int syncBlockBatchBytes = 102399;
// Default deadlines of a block request and of the trie sync it starts (ns).
inline constexpr int64_t syncBlockRequestDeadline = 60'000'000'000;
inline constexpr int64_t syncBlockTrieDeadline = 1'200'000'000'000;

struct msgRequestSyncBlock final : network::IMarshal {
  types::VPublicKey senderVKey{};
  types::Digest beginHash{};
  types::Digest lastHash{};
  uint32_t blockCount = 0;
  uint64_t beginHeight = 0;
  types::Address debug_requester{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgReplyRequestSyncBlock final : network::IMarshal {
  uint32_t blockCount = 0;
  uint64_t startHeight = 0;
  bool needTrieSync = false;
  // blockCount entries each, newest block first.
  std::vector<types::Bytes> blockHashs, blockHeaders, transactions, receipts, funcLogs;
  Error Marshal(types::Writer& w) const override;
  // Refuses a count that the bytes of a list cannot hold before anything is
  // allocated.
  Error Unmarshal(types::ByteReader& r);
};

// What the requester received and checked, kept until it is stored.
struct BlockWriter {
  std::vector<SyncHash> hashes;  // reply order, newest first
  std::vector<std::shared_ptr<vmtypes::Header>> blockHeaders;
  std::vector<types::Bytes> binBlockHeaders, binTransactions, binReceipts, binFuncLogs;

  // Puts every block's records, oldest first, the header last; one batch,
  // flushed whenever it holds more than syncBlockBatchBytes of values.
  Error Write(evm::ethdb::KeyValueStore& db) const;
  // The writer of the block at index i alone.
  BlockWriter Only(size_t i) const;
  size_t Size() const { return hashes.size(); }
};

// "Batch value is nil" for an empty value. A large value goes in pieces
// (acessdb::PutRecord): a write of the batch between them leaves the
// record as it was until its head is put.
Error batchPut(evm::ethdb::Batch& batch, const SyncHash& key, const types::Bytes& value);

// How an answerer serves a request: the number of blocks and the trie flag.
struct syncBlockPlan {
  SyncHash beginHash{};
  uint32_t count = 0;
  bool needTrieSync = false;
};
// None: the request is declined (unknown last or begin block, a chain from
// height 0 asked of a chain that does not start there, a begin block above
// the last).
std::optional<syncBlockPlan> planSyncBlocks(const vmchain::VmContractChain& chain, const msgRequestSyncBlock& req);

// Up to count blocks from the lastHash block down its parents, as stored in
// db (needTrieSync unset).
Result<msgReplyRequestSyncBlock> packSyncBlocks(const vmchain::VmContractChain& chain,
                                                evm::ethdb::KeyValueReader& db, const SyncHash& lastHash,
                                                uint32_t count);

// Checks every block of the reply against its hashes and parent links and,
// on success, inserts them into the empty chain, oldest first.
Result<BlockWriter> unpackSyncBlocks(const msgReplyRequestSyncBlock& reply, vmchain::VmContractChain& chain);

// Outcomes waiting for the node thread. Push may be called from any thread;
// Run takes the waiting list under the lock and runs it after releasing it,
// so an outcome may push again (it runs at the next Run).
class SyncOutcomeQueue {
 public:
  void Push(std::function<void()> fn);
  void Run();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::function<void()>> fns_;
};

// The state-trie sync the block sync starts in trie mode (built beside this
// one over message 607): starts the sync of the state below root for the
// block stateHash, ending by the deadline (ns) at the latest, and calls
// outcome exactly once, from any thread. On success, the cancel function
// it returns ends the sync early (the outcome then still comes, as failure).
struct TrieSyncHandle {
  std::function<void()> cancel;
};
using TrieSyncStarter = std::function<Result<TrieSyncHandle>(const SyncHash& stateHash, const SyncHash& root,
                                                             int64_t deadline, std::function<void(bool)> outcome)>;

// What the block sync needs of its engine.
class IBlockSyncHost {
 public:
  virtual ~IBlockSyncHost() = default;
  // Missing state hashes newest first, the newest present state (none when
  // the walk stopped short).
  virtual std::tuple<std::vector<types::Digest>, std::optional<types::Digest>, Error> MissingStateHashes(
      size_t limit) = 0;
  // The engine's contract chain; none while it has none.
  virtual vmchain::VmContractChain* ContractChain() = 0;
  // The state database, opened when it is not open.
  virtual Result<std::shared_ptr<evm::ethdb::Database>> StateDatabase() = 0;
  virtual vmchain::VmeContext& ExecContext() = 0;
  virtual types::VPublicKey HostVKey() = 0;
  virtual types::Address HostAddress() = 0;
  // Sends the request as query 608 to the first member that answers;
  // onReply gets the reply bytes, onExpire the end without an answer.
  virtual Error SendBlockRequest(const msgRequestSyncBlock& req, std::function<void(types::ByteView)> onReply,
                                 std::function<void()> onExpire) = 0;
  // The new chain becomes the engine's chain.
  virtual void ReplaceContractChain(std::unique_ptr<vmchain::VmContractChain> chain) = 0;
  // The engine's newest block is now (hash, height).
  virtual void SetContractTip(const SyncHash& hash, uint64_t height) = 0;
  // Runs fn on the node thread after ns nanoseconds.
  virtual void After(int64_t ns, std::function<void()> fn) = 0;
  virtual void Log(const std::string& text) = 0;
};

// The requesting side: one request at a time (a new one cancels the older).
class ContractBlockSync {
 public:
  ContractBlockSync(IBlockSyncHost* host, TrieSyncStarter trieSync = nullptr);
  ~ContractBlockSync();
  ContractBlockSync(const ContractBlockSync&) = delete;
  ContractBlockSync& operator=(const ContractBlockSync&) = delete;

  void SetTrieSync(TrieSyncStarter s) { trieSync_ = std::move(s); }
  void SetDeadlines(int64_t request, int64_t trie) {
    requestDeadline_ = request;
    trieDeadline_ = trie;
  }

  // Starts the fetch of the wanted block. Without an error, done is called
  // exactly once later, from Outcomes().Run(); with an error it is not
  // called ("SyncStateBlock MissingHash Compare Error", a send error).
  Error SyncStateBlock(const SyncHash& wanted, std::function<void(bool)> done);
  // Ends the running request, and its trie sync, with failure.
  void Cancel();
  bool Running() const { return cur_ != nullptr; }
  // The error that ended the last request (none after a success).
  const Error& LastError() const { return lastError_; }
  // Requests that ended with the wanted block's state synced as a trie,
  // and the number of blocks the 608 reply of the last of them carried.
  size_t TrieSyncsDone() const { return trieSyncsDone_; }
  uint32_t LastTrieReplyBlocks() const { return lastTrieReplyBlocks_; }

  SyncOutcomeQueue& Outcomes() { return *outcomes_; }

 private:
  struct request;
  void onReply(const std::shared_ptr<request>& rq, types::ByteView data);
  void executeMode(const std::shared_ptr<request>& rq);
  void trieContinue(const std::shared_ptr<request>& rq, bool ok);
  Error checkReceived(const request& rq) const;
  void finish(const std::shared_ptr<request>& rq, bool ok, Error err);

  IBlockSyncHost* host_;
  TrieSyncStarter trieSync_;
  int64_t requestDeadline_ = syncBlockRequestDeadline;
  int64_t trieDeadline_ = syncBlockTrieDeadline;
  std::shared_ptr<request> cur_;
  Error lastError_;
  size_t trieSyncsDone_ = 0;
  uint32_t lastTrieReplyBlocks_ = 0;
  // Shared with the trie sync's outcome, which may outlive this object.
  std::shared_ptr<SyncOutcomeQueue> outcomes_ = std::make_shared<SyncOutcomeQueue>();
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qc::vmengine::evmengine::sync
