// The EVM state-trie sync of an engine over its own VM message layer.
//
// Requesting side: SyncStateTrie builds a sync client whose transport turns
// every request into one fast-track query 607 (VMSG_REQ_CONTRACT_STATE_SYNC),
// starts a state syncer over the given contract database and reports the one
// outcome of the sync to its caller. The syncer's workers run on background
// threads; each request they make waits in the engine until the engine's
// timer calls UpdateSyncClient, which sends it on the node thread; the reply
// (or the failure) comes back to the waiting worker through a one-slot
// queue: the first outcome of a request is kept, later ones are dropped, and
// putting one never blocks the node thread.
//
// Every sync has a deadline and a cancel function: at the deadline, or when
// cancelled (by its caller, by CancelAll, or when the engine is destroyed),
// the sync ends with an error; its outcome (false) is still reported once.
// Outcomes are queued by the background tasks and run on the node thread at
// the next UpdateSyncClient, after the engine's lock is released: an outcome
// call may start another sync or queue anything without deadlocking.
//
// Serving side: onReceiveReqContractStateSync answers a 607 query from the
// engine's contract database with the sync request handlers (leaves with
// range proofs, code by hash) once the layer has checked the requester's
// signed detail. It declines (no answer) while the engine itself is catching
// up, for an unreadable message and for a root the database does not hold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/keys/validationkey.h"
#include "network/netfacade.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/sync/evmblocksync.h"
#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/evm/sync/message/message.h"
#include "vmengine/evmengine/evm/sync/utils/context.h"

namespace qc::vmengine::evmengine::engine {
class Context;
}  // namespace qc::vmengine::evmengine::engine

namespace qc::vmengine::evmengine::sync {

using types::ByteView;
using types::Bytes;

namespace stsync {
using Clock = evm::sync::utils::Clock;
using SyncCtx = evm::sync::utils::Context;
}  // namespace stsync

// Settings of the state syncer of every state-trie sync.
inline constexpr int StateSyncBatchSize = 102400;
inline constexpr int StateSyncMaxOutstandingCodeHashes = 5000;
inline constexpr int StateSyncNumCodeFetchingWorkers = 5;
// The clean-node cache of the serving side's trie database, in MiB.
inline constexpr int StateSyncServeCacheMiB = 64;

// The 607 query: the requester's host validation key, the block whose state
// is wanted (logged only), the state root and one encoded sync request.
struct msgRequestSyncState final : network::IMarshal {
  types::VPublicKey senderVKey{};
  types::Digest stateHash{};
  types::Digest root{};
  types::BinData requestMsg;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// The 607 answer: the encoded sync reply; empty for a dropped request.
struct msgReplyRequestSyncState final : network::IMarshal {
  types::BinData data;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// The result callback of a sync: true once the whole state is stored.
using FnStateSyncReturn = std::function<void(bool success)>;

// How a caller (the contract block sync) starts a state-trie sync of root
// for the block stateHash into db: it ends by the deadline at the latest and
// reports once through onReturn on the node thread. The result is the
// sync's cancel function (safe to call any number of times, from any
// thread), or the error that kept it from starting (then no outcome comes).
using FnStartTrieSync = std::function<Result<std::function<void()>>(
    const types::Digest& stateHash, const types::Digest& root, std::shared_ptr<evm::ethdb::Database> db,
    stsync::Clock::time_point deadline, FnStateSyncReturn onReturn)>;

// One request waiting for its outcome: the reply data, or none for a
// failure. Only the first outcome is kept.
class SyncReqChannel {
 public:
  SyncReqChannel(const types::Digest& stateHash, const types::Digest& root, Bytes request)
      : stateHash(stateHash), root(root), request(std::move(request)) {}
  // Never blocks; false when an outcome was already put.
  bool Put(std::optional<Bytes> outcome);
  // Waits for the outcome or the end of ctx (then the context's error).
  Result<std::optional<Bytes>> Wait(const stsync::SyncCtx& ctx);

  const types::Digest stateHash;
  const types::Digest root;
  const Bytes request;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool put_ = false;
  std::optional<Bytes> outcome_;
};

// The requests and outcomes waiting for the engine's timer. Shared with
// the background tasks of the syncs, so that it outlives the engine while
// one of them still runs.
class StateSyncQueue {
 public:
  void AddRequest(std::shared_ptr<SyncReqChannel> ch);
  void AddResult(std::function<void()> call);
  // Takes both lists out (requests first), in the order they were queued.
  std::pair<std::vector<std::shared_ptr<SyncReqChannel>>, std::vector<std::function<void()>>> Take();

 private:
  std::mutex stateSyncMutex;
  std::vector<std::shared_ptr<SyncReqChannel>> stateSyncChannels;
  std::vector<std::function<void()>> stateSyncFuncArray;
};

class StateTrieSync {
 public:
  explicit StateTrieSync(engine::Context* engine);
  // Cancels every running sync and waits for its tasks; outcomes not yet
  // handed out are dropped.
  ~StateTrieSync();
  StateTrieSync(const StateTrieSync&) = delete;
  StateTrieSync& operator=(const StateTrieSync&) = delete;

  // Binds 607 on the engine's message layer (expiry 10 s, shared query
  // contexts, not suspended, not answered by the node itself).
  void Bind();

  // Starts a sync under ctx, ended at the deadline at the latest; see
  // FnStartTrieSync. stateHash is the contract block whose state root is
  // root.
  Result<std::function<void()>> SyncStateTrie(const stsync::SyncCtx& ctx, const types::Digest& stateHash,
                                              const types::Digest& root, std::shared_ptr<evm::ethdb::Database> db,
                                              stsync::Clock::time_point deadline, FnStateSyncReturn onReturn);
  // The entry the contract block sync calls (SyncStateTrie under a context
  // of its own).
  FnStartTrieSync StartEntry();
  // The same as the block sync takes it: a deadline in nanoseconds from now,
  // and the engine's contract database.
  TrieSyncStarter BlockSyncStarter();
  // Queues one outcome call for the next UpdateSyncClient (nothing for no
  // callback).
  void SyncResult(FnStateSyncReturn onReturn, bool success);
  // The engine's timer: sends the waiting requests, then runs the queued
  // outcome calls, both outside the queue's lock.
  void UpdateSyncClient();
  // Ends every running sync (each still reports false once).
  void CancelAll();
  // Syncs started and not yet reported to the queue.
  size_t Running();
  // The 607 answers with data this engine received (node thread).
  size_t AnswersReceived() const { return answersReceived_; }

  // Diagnostic dump of a synced state into the contract debug log: each
  // account's storage trie walked leaf by leaf (each leaf logged above
  // level 0), and above level 1 the code the accounts name.
  void showAccountTrie(const std::shared_ptr<evm::ethdb::Database>& db, const types::Digest& root, int showLevel);

  // The 607 query handler (node thread).
  Error onReceiveReqContractStateSync(const network::ReplyKey& key, const network::PeerRef& peer, ByteView m);

  const std::shared_ptr<StateSyncQueue>& Queue() const { return queue_; }

 private:
  struct run;
  Error appRequest(const std::shared_ptr<SyncReqChannel>& ch);
  Result<Bytes> serve(const Bytes& requestMsg);
  void reap(bool all);
  void log(const std::string& text);

  engine::Context* ct_;
  std::shared_ptr<StateSyncQueue> queue_ = std::make_shared<StateSyncQueue>();
  std::mutex runsMu_;
  std::list<std::shared_ptr<run>> runs_;
  // The serving side's request handler, made at the first served request.
  std::shared_ptr<evm::sync::message::RequestHandler> stateSyncReceiver;
  std::shared_ptr<evm::ethdb::Database> receiverDB_;
  size_t answersReceived_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// Decodes one sync request and answers it with the handler (no reply bytes
// for a dropped request).
Result<Bytes> HandleSyncRequest(evm::sync::message::RequestHandler& handler, ByteView request);

}  // namespace qc::vmengine::evmengine::sync
