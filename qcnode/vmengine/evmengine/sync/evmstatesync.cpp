/*
 * Moves state-trie sync traffic between blocking worker threads and the node thread through a
 * shared StateSyncQueue. A sync worker calls the transport, which queues a channel and blocks on
 * it; UpdateSyncClient later sends the request, and a network callback puts the outcome that wakes
 * the worker. The background task of a sync waits for the syncer to end and queues its result,
 * which a later UpdateSyncClient hands to the caller. Answering peers takes a separate path, from
 * the query handler through serve to a cached request handler. UpdateSyncClient has to be called
 * repeatedly, since nothing else sends requests, delivers outcomes or joins finished tasks while
 * the object lives.
 */
#include "vmengine/evmengine/sync/evmstatesync.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "network/protocol/fasttrack.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/metrics/metrics.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/sync/client/client.h"
#include "vmengine/evmengine/evm/sync/handlers/handlers.h"
#include "vmengine/evmengine/evm/sync/ids/ids.h"
#include "vmengine/evmengine/evm/sync/statesync/statesync.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/trie.h"
#include "vmengine/evmengine/vmchain/image.h"

namespace qc::vmengine::evmengine::sync {

namespace {

namespace esync = evm::sync;

const Error stsErrRequestFailed = Error::Text("SyncStateTrie AppRequest Failed!!");

// Copies the bytes unchanged between the two hash types. The static assertion stops the build if
// their sizes ever differ, so the memcpy cannot run past either one.
evm::common::Hash stsHashOf(const types::Digest& d) {
  evm::common::Hash h;
  static_assert(sizeof(h) == sizeof(d));
  std::memcpy(h.data(), d.data(), h.size());
  return h;
}

types::Digest stsDigestOf(const evm::common::Hash& h) {
  types::Digest d{};
  static_assert(sizeof(h) == sizeof(d));
  std::memcpy(d.data(), h.data(), d.size());
  return d;
}

// The sync client's transport: every request becomes one 607 query that
// waits in the engine's queue for the next timer tick.
class VmStateSyncClient final : public esync::client::NetworkSyncClient {
 public:
  // Both digests are fixed for the life of the transport, so every request of one sync names the
  // same block and root.
  VmStateSyncClient(std::shared_ptr<StateSyncQueue> queue, const types::Digest& stateHash, const types::Digest& root)
      : queue_(std::move(queue)), stateHash_(stateHash), root_(root) {}

  Error Gossip(const Bytes&) override { return {}; }
  Result<Bytes> SendAppRequest(const stsync::SyncCtx& ctx, const esync::ids::NodeID&, const Bytes& request) override {
    return sendAppRequest(ctx, request);
  }
  // Reports EmptyNodeID as the answering node, because the channel hands back only the reply bytes
  // and not who sent them.
  Result<std::pair<Bytes, esync::ids::NodeID>> SendAppRequestAny(const stsync::SyncCtx& ctx, uint32_t,
                                                                 const Bytes& request) override {
    auto r = sendAppRequest(ctx, request);
    if (!r.ok()) return r.error();
    return std::pair<Bytes, esync::ids::NodeID>{std::move(r.value()), esync::ids::EmptyNodeID};
  }
  Result<Bytes> SendCrossChainRequest(const stsync::SyncCtx&, const esync::ids::ID&, const Bytes&) override {
    return Bytes{};
  }
  void TrackBandwidth(const esync::ids::NodeID&, double) override {}

 private:
  // Blocks the calling thread until an outcome is put or ctx ends. It must not run on the thread
  // that calls UpdateSyncClient: that thread sends the queued request, so it would wait for itself
  // until ctx ended.
  Result<Bytes> sendAppRequest(const stsync::SyncCtx& ctx, const Bytes& request) {
    auto ch = std::make_shared<SyncReqChannel>(stateHash_, root_, request);
    queue_->AddRequest(ch);
    auto got = ch->Wait(ctx);
    if (!got.ok()) return got.error();
    // No outcome and an empty reply are the same failure to the sync client. An ended ctx is kept
    // apart: its own error was returned just above.
    if (!got.value() || got.value()->empty()) return stsErrRequestFailed;
    return std::move(*got.value());
  }

  std::shared_ptr<StateSyncQueue> queue_;
  const types::Digest stateHash_;
  const types::Digest root_;
};

}  // namespace

// ---------------------------------------------------------------- records

Error msgRequestSyncState::Marshal(types::Writer& w) const {
  return types::BinaryWrites(w, senderVKey, stateHash, root, requestMsg);
}

// Reads the fields in the order Marshal writes them; a change to one needs the same change in the
// other, and in the peers.
Error msgRequestSyncState::Unmarshal(types::ByteReader& r) {
  return types::BinaryReads(r, senderVKey, stateHash, root, requestMsg);
}

Error msgReplyRequestSyncState::Marshal(types::Writer& w) const { return types::BinaryWrites(w, data); }

Error msgReplyRequestSyncState::Unmarshal(types::ByteReader& r) { return types::BinaryReads(r, data); }

// ---------------------------------------------------------------- queues

bool SyncReqChannel::Put(std::optional<Bytes> outcome) {
  std::lock_guard lk(mu_);
  // Several paths may report on one request, for example the no-reply callback and a failed send.
  // The first one wins, so a late failure cannot replace data a worker is about to take.
  if (put_) return false;
  put_ = true;
  outcome_ = std::move(outcome);
  cv_.notify_all();
  return true;
}

Result<std::optional<Bytes>> SyncReqChannel::Wait(const stsync::SyncCtx& ctx) {
  std::unique_lock lk(mu_);
  // The predicate tests put_ and not outcome_, because a failure is stored as an empty optional.
  // It also covers an outcome put before the wait began, whose notification had no listener.
  const bool got = evm::sync::utils::WaitCtx(cv_, lk, ctx, [&] { return put_; });
  if (!got) {
    // The wait ended without an outcome. ErrCanceled stands in when the context carries no error
    // of its own, so the caller never gets a success here.
    if (Error err = ctx.Err()) return err;
    return evm::sync::utils::ErrCanceled;
  }
  // The value is moved out while put_ stays true, so a channel serves one waiter and one Wait.
  return std::move(outcome_);
}

void StateSyncQueue::AddRequest(std::shared_ptr<SyncReqChannel> ch) {
  std::lock_guard lk(stateSyncMutex);
  stateSyncChannels.push_back(std::move(ch));
}

void StateSyncQueue::AddResult(std::function<void()> call) {
  std::lock_guard lk(stateSyncMutex);
  stateSyncFuncArray.push_back(std::move(call));
}

// Swaps both lists for empty ones under a single lock. Whatever is queued while the caller works
// through the result lands in the new lists and waits for the next Take.
std::pair<std::vector<std::shared_ptr<SyncReqChannel>>, std::vector<std::function<void()>>> StateSyncQueue::Take() {
  std::lock_guard lk(stateSyncMutex);
  auto reqs = std::exchange(stateSyncChannels, {});
  auto calls = std::exchange(stateSyncFuncArray, {});
  return {std::move(reqs), std::move(calls)};
}

// ---------------------------------------------------------------- engine part

struct StateTrieSync::run {
  // Set before the run enters runs_ and not changed afterwards, so CancelAll can call it without
  // further checks.
  std::function<void()> cancel;
  // Set as the last act of the task. Once it is true, joining the thread waits only for the thread
  // function to return.
  std::atomic<bool> finished{false};
  std::jthread task;
};

StateTrieSync::StateTrieSync(engine::Context* engine) : ct_(engine) {}

// Cancelling comes first: workers blocked on a reply are then released by their context. Without
// it the join would wait for replies that no timer is sending any more, up to each deadline.
StateTrieSync::~StateTrieSync() {
  CancelAll();
  reap(true);
}

void StateTrieSync::log(const std::string& text) { ct_->contractLog(types::Address{}, text); }

void StateTrieSync::Bind() {
  // The handler holds a weak reference to life_ and checks it before touching this, so a query
  // that arrives after destruction gets an error. The other callbacks that outlive a call use the
  // same pattern.
  std::weak_ptr<int> w = life_;
  ct_->Net().SetQueryHandler(engine::VMSG_REQ_CONTRACT_STATE_SYNC, types::TimeDuration(consensus::VmQueryExpire), 0, false,
                             [this, w](const network::ReplyKey& key, const network::PeerRef& peer, ByteView m) {
                               if (!w.lock()) return Error::Text("engine gone");
                               return onReceiveReqContractStateSync(key, peer, m);
                             });
}

// Builds the client and syncer, then hands them to a background thread and returns at once. An
// error return means that no thread was started and onReturn will not be called.
Result<std::function<void()>> StateTrieSync::SyncStateTrie(const stsync::SyncCtx& ctx, const types::Digest& stateHash,
                                                           const types::Digest& root,
                                                           std::shared_ptr<evm::ethdb::Database> db,
                                                           stsync::Clock::time_point deadline,
                                                           FnStateSyncReturn onReturn) {
  esync::client::ClientConfig cc;
  cc.NetworkClient = std::make_shared<VmStateSyncClient>(queue_, stateHash, root);
  cc.Codec = &esync::message::Codec();
  cc.Stats = esync::client::stats::NewClientSyncerStats();
  cc.StateSyncNodeIDs = {esync::ids::EmptyNodeID};
  esync::statesync::StateSyncerConfig sc;
  sc.Root = stsHashOf(root);
  sc.Client = esync::client::NewClient(cc);
  sc.DB = db;
  sc.BatchSize = StateSyncBatchSize;
  sc.MaxOutstandingCodeHashes = StateSyncMaxOutstandingCodeHashes;
  sc.NumCodeFetchingWorkers = StateSyncNumCodeFetchingWorkers;
  // A null database is turned into an error here, before the syncer is built, and takes the same
  // logged error path as a failed construction.
  Result<std::unique_ptr<esync::statesync::StateSyncer>> made =
      db ? esync::statesync::NewStateSyncer(sc) : Result<std::unique_ptr<esync::statesync::StateSyncer>>(
                                                      Error::Text("no contract database"));
  if (!made.ok()) {
    log(util::strfmt::Sprintf("SyncStateTrie Request BlockHash[%.4X] Error: %s", ByteView(stateHash),
                              made.error().text()));
    return made.error();
  }
  auto [runCtx, cancel] = stsync::SyncCtx::WithDeadline(ctx, deadline);
  auto r = std::make_shared<run>();
  r->cancel = cancel;
  std::shared_ptr<StateSyncQueue> queue = queue_;
  std::shared_ptr<esync::statesync::StateSyncer> syncer = std::move(made.value());
  // The task gets a raw pointer because the run owns the thread. A shared pointer in the thread's
  // own closure could make the task the last owner, and the jthread would then be destroyed from
  // inside itself. runs_ keeps the run alive until reap has joined it.
  run* raw = r.get();
  {
    // Registered before the thread starts, so CancelAll and Running already cover a sync whose
    // task has not begun.
    std::lock_guard lk(runsMu_);
    runs_.push_back(r);
  }
  r->task = std::jthread([raw, queue, syncer = std::move(syncer), runCtx = runCtx, onReturn, cancel = cancel]() mutable {
    // Stays false if Start fails, if the done channel closes without a value, or if the value
    // received is an error. Only a received empty error makes it true.
    bool ok = false;
    if (!syncer->Start(runCtx)) {
      Error result;
      // A queue closed without its value counts as a failure.
      ok = syncer->Done()->Recv(result) == evm::sync::utils::ChanStatus::Ok && !result;
    }
    // Its workers are joined before the outcome is queued.
    syncer.reset();
    cancel();
    // Goes through the captured queue and not through this, so the task itself uses no member of
    // StateTrieSync.
    if (onReturn) queue->AddResult([onReturn, ok] { onReturn(ok); });
    raw->finished.store(true);
  });
  log(util::strfmt::Sprintf("SyncStateTrie Request: BlockHash[%.4X]->Root[%.4X]", ByteView(stateHash),
                            ByteView(root)));
  // The thread took its own copy of cancel, so moving this one out leaves the task's copy intact.
  return std::function<void()>(std::move(cancel));
}

FnStartTrieSync StateTrieSync::StartEntry() {
  std::weak_ptr<int> w = life_;
  return [this, w](const types::Digest& stateHash, const types::Digest& root, std::shared_ptr<evm::ethdb::Database> db,
                   stsync::Clock::time_point deadline, FnStateSyncReturn onReturn) -> Result<std::function<void()>> {
    if (!w.lock()) return Error::Text("engine gone");
    return SyncStateTrie(stsync::SyncCtx::Background(), stateHash, root, std::move(db), deadline,
                         std::move(onReturn));
  };
}

TrieSyncStarter StateTrieSync::BlockSyncStarter() {
  std::weak_ptr<int> w = life_;
  return [this, w](const SyncHash& stateHash, const SyncHash& root, int64_t deadline,
                   std::function<void(bool)> outcome) -> Result<TrieSyncHandle> {
    if (!w.lock()) return Error::Text("engine gone");
    engine::EVMContext* evmc = ct_->GetEVMC();
    if (!evmc) return Error::Text("no contract database");
    auto db = evmc->EnsureLevelDB();
    if (!db.ok()) return db.error();
    // The deadline is relative: 2000000000 means two seconds from now. A negative value is raised
    // to 0, so -5 gives a deadline of now and the sync ends with a failure outcome instead of
    // being refused.
    auto cancel = SyncStateTrie(stsync::SyncCtx::Background(), stsDigestOf(stateHash), stsDigestOf(root), *db,
                                stsync::Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(deadline, 0)),
                                std::move(outcome));
    if (!cancel.ok()) return cancel.error();
    return TrieSyncHandle{std::move(*cancel)};
  };
}

// Lets a caller deliver an outcome that no run produced, by the same route and with the same
// timing as that of a real sync.
void StateTrieSync::SyncResult(FnStateSyncReturn onReturn, bool success) {
  if (!onReturn) return;
  queue_->AddResult([onReturn = std::move(onReturn), success] { onReturn(success); });
}

// Only signals and does not wait; the tasks end on their own threads. Runs that have finished but
// are not yet reaped are cancelled again, which has no effect.
void StateTrieSync::CancelAll() {
  std::lock_guard lk(runsMu_);
  for (auto& r : runs_) r->cancel();
}

// Counts by the finished flag and not by the size of the list, because finished runs stay in runs_
// until the next reap.
size_t StateTrieSync::Running() {
  std::lock_guard lk(runsMu_);
  return static_cast<size_t>(std::count_if(runs_.begin(), runs_.end(), [](const auto& r) { return !r->finished.load(); }));
}

// Joins the finished runs, or every run when all is true. The runs are moved to a local list
// first, so the joins happen without runsMu_ and do not hold up CancelAll or Running on other
// threads.
void StateTrieSync::reap(bool all) {
  std::list<std::shared_ptr<run>> done;
  {
    std::lock_guard lk(runsMu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (all || (*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : done)
    if (r->task.joinable()) r->task.join();
}

// Requests go out before outcome calls run. An outcome call that queues another outcome does not
// extend this loop: the new one waits for the next tick.
void StateTrieSync::UpdateSyncClient() {
  reap(false);
  // Both lists are taken out under the lock and handled after it is
  // released: sending may fail at once and an outcome call may queue again.
  auto [reqs, calls] = queue_->Take();
  // A send error is only logged, because appRequest has already put a failure into the channel and
  // the worker is released.
  for (const auto& ch : reqs)
    if (Error err = appRequest(ch)) log("SyncStateTrie AppRequest Error: " + err.text());
  for (auto& call : calls) call();
}

// Every way out must put an outcome into ch or leave that to a callback; otherwise the worker
// would sit in Wait until its deadline.
Error StateTrieSync::appRequest(const std::shared_ptr<SyncReqChannel>& ch) {
  INodeVm* node = ct_->Node();
  if (!node) {
    ch->Put(std::nullopt);
    return Error::Text("no node");
  }
  msgRequestSyncState msg;
  msg.senderVKey = node->GetHostValidatePublicKey();
  msg.stateHash = ch->stateHash;
  msg.root = ch->root;
  msg.requestMsg = types::BinData(ch->request);
  const types::VSecretKey sk = node->GetHostValidateSecretKey();
  std::weak_ptr<int> w = life_;
  // Both callbacks own ch, so they can release the worker even after this object is gone. Only the
  // logging and the counter need this, and those are guarded by the weak reference.
  Error err = ct_->Net().SendFasttrack_SelectFirstN(
      1, &sk, engine::VMSG_REQ_CONTRACT_STATE_SYNC, &msg, nullptr,
      [this, w, ch](ByteView d, network::WaitEvent) -> Error {
        msgReplyRequestSyncState rep;
        types::BytesReader r(d);
        if (Error rerr = rep.Unmarshal(r)) {
          ch->Put(std::nullopt);
          return rerr;
        }
        if (w.lock()) {
          log(util::strfmt::Sprintf("SyncStateTrie AppRequest Received: Size(%s) ", exec::getSizeToString(rep.data.size())));
          if (!rep.data.empty()) ++answersReceived_;
        }
        if (rep.data.empty())
          ch->Put(std::nullopt);
        else
          ch->Put(Bytes(std::move(rep.data)));
        return {};
      },
      [this, w, ch](int step, int ansCount, int, network::WaitEvent) {
        if (w.lock()) log(util::strfmt::Sprintf("SyncStateTrie AppRequest no reply step:%d, ansCount:%d", step, ansCount));
        ch->Put(std::nullopt);
      });
  // If a callback has already put an outcome by now, this second Put is ignored.
  if (err) ch->Put(std::nullopt);
  return err;
}

// Opens each account's storage trie and walks it to the end, which reads every leaf. A trie that
// fails is logged and the walk goes on with the next account.
void StateTrieSync::showAccountTrie(const std::shared_ptr<evm::ethdb::Database>& db, const types::Digest& root,
                                    int showLevel) {
  auto accounts = vmchain::GetAccountsTrie(db, stsHashOf(root), nullptr);
  if (!accounts.ok()) {
    log(util::strfmt::Sprintf("Checking AccountTrie Testing Error Root[%.4X]: %s", ByteView(root),
                              accounts.error().text()));
    return;
  }
  for (const auto& [account, storageRoot] : *accounts) {
    auto trieDB = evm::trie::NewDatabase(db);
    int count = 0;
    Error err;
    auto t = evm::trie::Trie::New(evm::trie::StorageTrieID(stsHashOf(root), account, storageRoot), trieDB.get());
    if (!t.ok()) {
      err = t.error();
    } else {
      // count numbers the leaves from 0 while walking and ends as their total: three leaves are
      // logged as 0, 1 and 2, then reported as NodeCount(3).
      err = t.value()->TryFull([&](ByteView key, ByteView value) {
        if (showLevel > 0)
          log(util::strfmt::Sprintf("StateTrie Testing Node(%d) [%.4X]: %s", count, key, exec::getSizeToString(value.size())));
        ++count;
      });
    }
    if (err)
      log(util::strfmt::Sprintf("Checking AccountTrie[%.4X]:[%.4X] Error: %s", ByteView(account), ByteView(storageRoot),
                                err.text()));
    else
      log(util::strfmt::Sprintf("Checking AccountTrie[%.4X]:[%.4X] NodeCount(%d)", ByteView(account),
                                ByteView(storageRoot), count));
  }
  if (showLevel <= 1) return;
  // The code by hash, as the accounts of the state trie name it.
  std::map<evm::common::Hash, size_t> codes;
  auto stateTrie = evm::trie::Trie::New(evm::trie::StateTrieID(stsHashOf(root)), evm::trie::NewDatabase(db).get());
  if (!stateTrie.ok()) return;
  (void)stateTrie.value()->TryFull([&](ByteView, ByteView value) {
    evm::core::types::StateAccount acc;
    // Entries that do not decode as an account are skipped. The length check comes before the
    // conversion to a fixed-size hash.
    if (evm::rlp::DecodeBytes(value, &acc) || acc.CodeHash.size() != 32) return;
    const evm::common::Hash h = evm::common::BytesToHash(acc.CodeHash);
    // Accounts without code carry the empty-code hash and are left out.
    if (h == evm::core::types::EmptyCodeHash || codes.count(h)) return;
    const Bytes code = evm::rawdb::ReadCode(*db, h);
    if (!code.empty()) codes[h] = code.size();
  });
  for (const auto& [hash, size] : codes)
    log(util::strfmt::Sprintf("Checking Trie CodeHash [%.4X] Size(%s)", ByteView(hash), exec::getSizeToString(size)));
}

// Needs only a handler and no engine, so any RequestHandler can be driven with raw request bytes.
Result<Bytes> HandleSyncRequest(evm::sync::message::RequestHandler& handler, ByteView request) {
  auto req = esync::message::BytesToRequest(esync::message::Codec(), request);
  if (!req.ok()) return req.error();
  return req.value()->Handle(stsync::SyncCtx::Background(), esync::ids::EmptyNodeID, 0, handler);
}

Result<Bytes> StateTrieSync::serve(const Bytes& requestMsg) {
  engine::EVMContext* evmc = ct_->GetEVMC();
  if (!evmc) return Error::Text("no contract database");
  // Uses the database that is already open and opens it only when there is none.
  std::shared_ptr<evm::ethdb::Database> db = evmc->LevelDB();
  if (!db) {
    auto opened = evmc->EnsureLevelDB();
    if (!opened.ok()) return opened.error();
    db = *opened;
  }
  // A database closed and opened again since gets a receiver of its own.
  if (!stateSyncReceiver || receiverDB_ != db) {
    evm::trie::Config cfg;
    cfg.Cache = StateSyncServeCacheMiB;
    auto trieDB = evm::trie::NewDatabaseWithConfig(db, &cfg);
    stateSyncReceiver = esync::handlers::NewSyncHandler(nullptr, trieDB, nullptr, &esync::message::Codec(),
                                                        esync::handlers::stats::NewHandlerStats(evm::metrics::Enabled()));
    receiverDB_ = db;
  }
  return HandleSyncRequest(*stateSyncReceiver, requestMsg);
}

Error StateTrieSync::onReceiveReqContractStateSync(const network::ReplyKey& key, const network::PeerRef& peer,
                                                   ByteView m) {
  vmprotocol::VmNetFacade& net = ct_->Net();
  if (ct_->isSyncing()) return net.SkipReply(key, Error{});
  // Shared because the reply callback needs the decoded request after this function has returned.
  auto req = std::make_shared<msgRequestSyncState>();
  types::BytesReader r(m);
  auto [reqData, rerr] = network::protocol::UnmarshalWithReqData(r, *req);
  if (rerr) return net.SkipReply(key, rerr);
  // An unknown root is turned down here, before a reply is set up or the trie is read.
  if (!ct_->EvmSide() || !ct_->EvmSide()->hasStateDB(req->root)) return net.SkipReply(key, Error{});
  log(util::strfmt::Sprintf("onReceiveReqContractStateSync: Root[%.4X]:Size(%d)", ByteView(req->root),
                            req->requestMsg.size()));
  INodeVm* node = ct_->Node();
  if (!node) return net.SkipReply(key, Error::Text("no node"));
  std::weak_ptr<int> w = life_;
  // The lookup is done inside the callback, so no database work is spent on a request whose reply
  // never gets that far.
  return net.ReplyFasttrack(peer, reqData, node->GetHostValidatePublicKey(), req->senderVKey, key,
                            [this, w, req, key](ByteView, network::WaitEvent,
                                                const network::protocol::protocoldef::ResponsePtr& resp) -> Error {
                              if (!w.lock()) return Error::Text("engine gone");
                              if (!resp) return Error::Text("no response handle");
                              auto reply = serve(req->requestMsg);
                              if (!reply.ok()) return ct_->Net().SkipReply(key, reply.error());
                              msgReplyRequestSyncState ans;
                              // A request the handler drops leaves data empty. The requester then
                              // puts no value into its channel, and its worker gets
                              // stsErrRequestFailed.
                              ans.data = types::BinData(std::move(reply.value()));
                              return resp->SendResponse(Error{}, &ans, nullptr, nullptr);
                            });
}

}  // namespace qc::vmengine::evmengine::sync
