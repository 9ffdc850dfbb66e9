/*
 * Syncs a whole state: first the account trie, then the storage tries its accounts refer to, with
 * contract code fetched alongside. Account leaves register storage tries in trieQueue_ and hand
 * code hashes to the code syncer; once the account trie is done, a producer takes the tries from
 * that queue, and slots limit how many are in progress. Finished tries gather in one batch that a
 * separate task writes. The account trie's own batch is written last, after the queued batches. On
 * failure the partial batches are saved as well.
 */
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/rawdb/schema.h"
#include "vmengine/evmengine/evm/core/state/snapshot/iterator.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/sync/statesync/statesync.h"
#include "vmengine/evmengine/evm/sync/syncutils/iterators.h"
#include "vmengine/evmengine/evm/trie/iterator.h"

namespace qc::vmengine::evmengine::evm::sync::statesync {

using util::strfmt::Sprintf;

namespace {

class mainTrieTask final : public syncTask {
 public:
  explicit mainTrieTask(stateSync* s) : sync_(s) {}
  std::unique_ptr<ethdb::Iterator> IterateLeafs(const Hash& seek) override {
    return std::make_unique<syncutils::AccountIterator>(sync_->snapshot().AccountIterator(seek));
  }
  Error OnFinish() override { return sync_->onMainTrieFinished(); }
  // The account trie is not looked up locally; its leaves are synced in every run.
  Result<bool> OnStart() override { return false; }
  Error OnLeafs(ethdb::KeyValueWriter& db, const std::vector<Bytes>& keys, const std::vector<Bytes>& vals) override {
    std::vector<Hash> codeHashes;
    // The storage-trie markers of these accounts go to the database in one
    // batch of their own, before the accounts' entries can (the caller
    // writes those), also when a later leaf fails.
    auto markers = sync_->db().NewBatch();
    Error err;
    for (size_t i = 0; i < keys.size() && i < vals.size() && !err; ++i) {
      const Hash accountHash = common::BytesToHash(keys[i]);
      core::types::StateAccount acc;
      if (Error e = rlp::DecodeBytes(vals[i], &acc)) {
        err = Error::Text(Sprintf("could not decode main trie as account, key=%s, valueLen=%d, err=%s",
                                  accountHash.Hex(), vals[i].size(), e.text()));
        break;
      }
      // Peers send the full account, while the snapshot keeps the slim encoding, which leaves out
      // an empty storage root and code hash.
      const Bytes slim = core::state::snapshot::SlimAccountRLP(acc.Nonce, acc.Balance, acc.Root, acc.CodeHash);
      if ((err = rawdb::WriteAccountSnapshot(db, accountHash, slim))) break;
      // A zero or empty root means the account has no storage, so there is no trie to register.
      // The code hash below is filtered the same way.
      if (acc.Root != Hash{} && acc.Root != core::types::EmptyRootHash) {
        err = sync_->queue().RegisterStorageTrie(*markers, acc.Root, accountHash);
      }
      const Hash codeHash = common::BytesToHash(acc.CodeHash);
      if (codeHash != Hash{} && codeHash != core::types::EmptyCodeHash) codeHashes.push_back(codeHash);
    }
    if (markers->ValueSize() > 0) {
      if (Error e = markers->Write()) return e;
    }
    if (err) return err;
    // Can block while the code queue is full, which slows the account leaves down to the pace of
    // the code fetching.
    return sync_->code().addCode(codeHashes);
  }

 private:
  stateSync* sync_;
};

// Syncs one storage trie for all accounts that share its root, so equal tries are fetched once.
// The list of accounts must not be empty.
class storageTrieTask final : public syncTask {
 public:
  storageTrieTask(stateSync* s, const Hash& root, std::vector<Hash> accounts)
      : sync_(s), root_(root), accounts_(std::move(accounts)) {}
  std::unique_ptr<ethdb::Iterator> IterateLeafs(const Hash& seek) override {
    // The accounts share the same leaves, so the first one's snapshot entries speak for all of
    // them.
    auto [it, destructed] = sync_->snapshot().StorageIterator(accounts_.front(), seek);
    (void)destructed;
    return std::make_unique<syncutils::StorageIterator>(std::move(it));
  }
  Error OnFinish() override { return sync_->onStorageTrieFinished(root_, accounts_); }
  // Looks for the trie in the local database ahead of OnStart, on the thread
  // that queues the tries. Only this trie's own sync writes its root node,
  // so the answer holds until OnStart.
  void openLocal() {
    auto t = trie::Trie::New(trie::TrieID(root_), &sync_->trieDB());
    // Failing to open the trie is not an error: local_ stays null and OnStart reports that the
    // trie has to be fetched.
    if (t.ok()) local_ = std::move(t.value());
    opened_ = true;
  }
  Result<bool> OnStart() override {
    if (!opened_) openLocal();
    if (!local_) return false;
    // Moved out so that the opened trie is released when this returns, whatever the outcome.
    auto t = std::move(local_);
    for (const auto& account : accounts_) {
      auto batch = sync_->db().NewBatch();
      if (Error e = writeAccountStorageSnapshotFromTrie(*batch, sync_->batchSize(), *t, account)) {
        log::Root().Info("could not populate storage snapshot from trie with existing root, syncing from peers instead",
                         {"account", account.Hex(), "root", root_.Hex(), "err", e});
        // Entries already written can stay: the peers' leaves belong to the same root and write
        // the same values under the same keys.
        return false;
      }
    }
    // The trie is finished here, so OnFinish must not run for it too: a second call would find the
    // root gone from triesInProgress_ and fail.
    if (Error e = sync_->onStorageTrieFinished(root_, accounts_)) return e;
    return true;
  }
  Error OnLeafs(ethdb::KeyValueWriter& db, const std::vector<Bytes>& keys, const std::vector<Bytes>& vals) override {
    // Each leaf is written once per account: 3 accounts and 1000 leaves make 3000 entries.
    for (const auto& account : accounts_) {
      for (size_t i = 0; i < keys.size() && i < vals.size(); ++i) {
        if (Error e = rawdb::WriteStorageSnapshot(db, account, common::BytesToHash(keys[i]), vals[i])) return e;
      }
    }
    return {};
  }

 private:
  stateSync* sync_;
  Hash root_;
  std::vector<Hash> accounts_;
  std::unique_ptr<trie::Trie> local_;
  bool opened_ = false;
};

}  // namespace

// Copies the leaves of t into the account's storage snapshot, writing the batch whenever it grows
// past batchSize. Entries written before a failure stay in the database. The last write does not
// reset the batch, so a caller must reset it before using it again.
Error writeAccountStorageSnapshotFromTrie(ethdb::Batch& batch, int batchSize, trie::Trie& t, const Hash& accountHash) {
  trie::Iterator it(t.NodeIterator({}));
  while (it.Next()) {
    if (Error e = rawdb::WriteStorageSnapshot(batch, accountHash, common::BytesToHash(it.Key), it.Value)) return e;
    if (batch.ValueSize() > batchSize) {
      if (Error e = batch.Write()) return e;
      batch.Reset();
    }
  }
  // Next also returns false on a failure, so without this check a trie cut short would pass as
  // complete.
  if (it.Err) return it.Err;
  return batch.Write();
}

stateSync::stateSync(const StateSyncerConfig& config)
    : db_(config.DB),
      root_(config.Root),
      trieDB_(trie::NewDatabase(config.DB)),
      snapshot_(core::state::snapshot::NewDiskLayer(config.DB)),
      batchSize_(config.BatchSize),
      client_(config.Client),
      segments_(std::make_shared<client::TaskQueue>(defaultNumThreads)),
      syncer_(client::NewCallbackLeafSyncer(config.Client, segments_)),
      codeSyncer_(std::make_unique<codeSyncer>(CodeSyncerConfig{config.MaxOutstandingCodeHashes,
                                                                config.NumCodeFetchingWorkers, config.Client, config.DB})),
      trieQueue_(config.DB),
      finished_(config.DB->NewBatch()),
      writes_(std::make_shared<Chan<std::unique_ptr<ethdb::Batch>>>(finishedTriesQueued)),
      done_(std::make_shared<Chan<Error>>(1)) {}

// Cancelling lets the group's tasks end, and the waiter returns once they have. The leaf and code
// syncers go next, while the other members still exist, because their threads call back into this
// object.
stateSync::~stateSync() {
  if (group_) group_->Ctx().cancel(utils::ErrCanceled);
  if (waiter_.joinable()) waiter_.join();
  syncer_.reset();
  codeSyncer_.reset();
  group_.reset();
}

Error stateSync::init() {
  if (Error e = trieQueue_.clearIfRootDoesNotMatch(root_)) return e;
  {
    const auto& p = rawdb::syncSegmentsPrefix;
    // Collects the roots that have stored segment progress. A root with several segments has
    // several keys, which the set reduces to one entry.
    auto it = rawdb::NewKeyLengthIterator(
        db_->NewIterator(ethdb::ByteView(reinterpret_cast<const uint8_t*>(p.data()), p.size()), {}),
        rawdb::syncSegmentsKeyLength);
    while (it->Next()) segmentedRoots_.insert(rawdb::UnpackSyncSegmentKey(it->Key()).first);
    Error err = it->Error();
    it->Release();
    if (err) return err;
  }
  auto t = trieToSync::New(this, std::make_unique<mainTrieTask>(this), root_, Hash{});
  if (!t.ok()) return t.error();
  mainTrie_ = t.value();
  addTrieInProgress(root_, mainTrie_);
  // The account trie has one segment and the queue room for it: nothing waits here.
  for (size_t i = 0; i < mainTrie_->numSegments(); ++i) {
    // The pointer refers to the segment but shares ownership of the trie, so the trie lives as
    // long as one of its segments is queued or being worked on.
    std::shared_ptr<client::LeafSyncTask> task(mainTrie_, &mainTrie_->segment(i));
    // Nothing reads the queue before Start, so a blocking send on a full queue would never return.
    if (!segments_->TrySend(task)) {
      return Error::Text(Sprintf("stored progress of root %s has more segments than the task queue holds", root_.Hex()));
    }
  }
  return {};
}

Result<std::unique_ptr<StateSyncer>> NewStateSyncer(const StateSyncerConfig& config) {
  // Checked before construction, since the constructor already uses the database.
  if (!config.DB || !config.Client) return Error::Text("state syncer needs a database and a client");
  auto s = std::make_unique<stateSync>(config);
  if (Error e = s->init()) return e;
  return std::unique_ptr<StateSyncer>(std::move(s));
}

// Starts the code and leaf syncers and four group tasks: the batch writer, the completion step,
// the watch on the code syncer and the storage trie producer. The waiter then posts the group's
// result to done_.
Error stateSync::Start(const Context& ctx) {
  group_ = std::make_unique<utils::TaskGroup>(ctx);
  ctx_ = group_->Ctx();
  codeSyncer_->start(ctx_);
  syncer_->Start(ctx_, defaultNumThreads, [this](const Error& e) { return onSyncFailure(e); });
  group_->Go([this] { return writeFinishedTries(ctx_); });
  group_->Go([this]() -> Error {
    Error e;
    syncer_->Done()->Recv(e);
    // Lets the writer end once it has taken the batches still queued. It is closed on failure too,
    // or the writer would wait for more.
    writes_->Close();
    if (e) return e;
    // The account trie's remaining nodes may be written once the finished storage tries are in the
    // database, not before.
    if (Error w = waitWritten(ctx_)) return w;
    return onSyncComplete();
  });
  group_->Go([this]() -> Error {
    Error e;
    codeSyncer_->Done()->Recv(e);
    return e;
  });
  group_->Go([this] { return storageTrieProducer(ctx_); });
  waiter_ = std::jthread([this] {
    Error e = group_->Wait();
    // Sent with the background context, because the group's own has ended by now if the sync
    // failed and the result must still get out.
    done_->Send(Context::Background(), e);
  });
  return {};
}

// Runs once the account leaves are in, so no new code hash or storage trie can turn up. The tries
// are counted before mainTrieDone_ is raised, while the producer has not yet taken one.
Error stateSync::onMainTrieFinished() {
  codeSyncer_->notifyAccountTrieCompleted();
  auto n = trieQueue_.countTries();
  if (!n.ok()) return n.error();
  stats_.setTriesRemaining(n.value());
  mainTrieDone_.Raise();
  return removeTrieInProgress(root_);
}

Error stateSync::onStorageTrieFinished(const Hash& root, const std::vector<Hash>& accounts) {
  std::unique_ptr<ethdb::Batch> b;
  {
    std::lock_guard lk(finishedMu_);
    if (Error e = trieQueue_.StorageTrieDone(*finished_, root, accounts)) return e;
    // The batch now holds the trie's nodes together with the note that it is done, so the two are
    // written together. It is swapped under the lock and queued outside it, as queueing can block
    // and other tries need finishedMu_ meanwhile.
    b = std::exchange(finished_, db_->NewBatch());
  }
  if (Error e = queueWrite(std::move(b))) return e;
  if (Error e = removeTrieInProgress(root)) return e;
  return passSlot();
}

// Hands the slot of a finished trie to the one waiting in ready_, or frees it. With a trie
// waiting, freeSlots_ stays at 0; with none it goes from 0 to 1.
Error stateSync::passSlot() {
  Error err;
  {
    std::lock_guard lk(slotsMu_);
    if (ready_) {
      std::shared_ptr<trieToSync> next = std::move(ready_);
      // Takes lock_ while holding slotsMu_, so code that holds lock_ must not ask for slotsMu_.
      addTrieInProgress(next->root(), next);
      // Segment 0 is the whole trie here: queueTrie parks a trie in ready_ just when it has a
      // single segment.
      std::shared_ptr<client::LeafSyncTask> task(next, &next->segment(0));
      // This runs on a thread that serves the queue, so it must not block on a full one.
      if (!segments_->TrySend(task)) {
        err = Error::Text("statesync: no room in the segment queue for the next storage trie: " + next->root().Hex());
      }
    } else {
      ++freeSlots_;
    }
  }
  slotsCv_.notify_all();
  return err;
}

Error stateSync::queueTrie(const Context& ctx, std::shared_ptr<trieToSync> t) {
  std::unique_lock lk(slotsMu_);
  const bool single = t->numSegments() == 1;
  // A trie with one segment may be parked before a slot is free; one with several has to wait for
  // the slot, since passSlot sends a single segment.
  if (!utils::WaitCtx(slotsCv_, lk, ctx, [&] { return ready_ == nullptr && (freeSlots_ > 0 || single); })) {
    return utils::EndedError(ctx);
  }
  if (freeSlots_ == 0) {
    ready_ = std::move(t);  // started by the worker that frees the slot
    return {};
  }
  --freeSlots_;
  // Released before sending, which can block: the workers that make room need slotsMu_ to pass on
  // their slots.
  lk.unlock();
  // Registered before its segments are queued, or a fast worker could finish the trie before
  // removeTrieInProgress can find it.
  addTrieInProgress(t->root(), t);
  for (size_t i = 0; i < t->numSegments(); ++i) {
    std::shared_ptr<client::LeafSyncTask> task(t, &t->segment(i));
    if (segments_->Send(ctx, task) != utils::ChanStatus::Ok) {
      return utils::EndedError(ctx);
    }
  }
  return {};
}

// Copies a trie's nodes, and its leaves when leafs is not null, into the shared batch. They reach
// the database when that batch is next written.
Error stateSync::storeFinishedTrie(ethdb::Batch& nodes, ethdb::Batch* leafs) {
  std::lock_guard lk(finishedMu_);
  if (Error e = nodes.Replay(*finished_)) return e;
  if (leafs) return leafs->Replay(*finished_);
  return {};
}

Error stateSync::flushFinishedTries() {
  std::unique_ptr<ethdb::Batch> b;
  {
    std::lock_guard lk(finishedMu_);
    if (finished_->ValueSize() > 0) b = std::exchange(finished_, db_->NewBatch());
  }
  if (b) {
    if (Error e = queueWrite(std::move(b))) return e;
  }
  // Waits even when there was nothing to flush, because batches queued earlier may still be
  // unwritten.
  return waitWritten(ctx_);
}

Error stateSync::queueWrite(std::unique_ptr<ethdb::Batch> b) {
  {
    std::lock_guard lk(writesMu_);
    // Counted before the send, so waitWritten cannot see 0 while a batch is on its way. A failed
    // send takes the count back and wakes the waiters.
    ++queuedWrites_;
  }
  if (writes_->Send(ctx_, std::move(b)) == utils::ChanStatus::Ok) return {};
  {
    std::lock_guard lk(writesMu_);
    --queuedWrites_;
  }
  writesCv_.notify_all();
  return utils::EndedError(ctx_);
}

Error stateSync::writeFinishedTries(const Context& ctx) {
  for (;;) {
    std::unique_ptr<ethdb::Batch> b;
    auto got = utils::RecvOrEnd(*writes_, ctx, b);
    if (!got.ok()) return got.error();
    // The queue is closed and empty: the normal end.
    if (!got.value()) return {};
    Error err = b->Write();
    {
      std::lock_guard lk(writesMu_);
      --queuedWrites_;
    }
    writesCv_.notify_all();
    if (err) return err;
  }
}

Error stateSync::waitWritten(const Context& ctx) {
  std::unique_lock lk(writesMu_);
  if (utils::WaitCtx(writesCv_, lk, ctx, [&] { return queuedWrites_ == 0; })) return {};
  return utils::EndedError(ctx);
}

Error stateSync::storageTrieProducer(const Context& ctx) {
  // Storage tries start after the account trie, when the accounts sharing each root are known.
  if (Error e = mainTrieDone_.Wait(ctx)) return e;
  for (;;) {
    if (Error e = ctx.Err()) return e;
    auto next = trieQueue_.getNextTrie();
    if (!next.ok()) return next.error();
    // A zero root means that the queue had no trie to give.
    if (next.value().root != Hash{}) {
      // The next trie is set up (its stored progress read, the local
      // database asked for it) while the one in progress is fetched; it
      // starts once that one is done.
      const Hash root = next.value().root;
      // Root and first account are copied out before the list of accounts is moved into the task.
      const Hash first = next.value().accounts.front();
      auto task = std::make_unique<storageTrieTask>(this, root, std::move(next.value().accounts));
      task->openLocal();
      auto t = trieToSync::New(this, std::move(task), root, first);
      if (!t.ok()) return t.error();
      if (Error e = queueTrie(ctx, std::move(t.value()))) return e;
    }
    if (!next.value().more) break;
  }
  // The last trie may still wait for its slot; the queue closes once it is on it.
  std::unique_lock lk(slotsMu_);
  if (!utils::WaitCtx(slotsCv_, lk, ctx, [&] { return ready_ == nullptr; })) {
    return utils::EndedError(ctx);
  }
  // Closed after the last trie has left ready_, because passSlot could not send its segment to a
  // closed queue. The leaf workers end when the queue is empty.
  segments_->Close();
  return {};
}

void stateSync::addTrieInProgress(const Hash& root, std::shared_ptr<trieToSync> t) {
  std::unique_lock lk(lock_);
  // A second reference, so that removing the trie from triesInProgress_ does not by itself destroy
  // it.
  allTries_.push_back(t);
  triesInProgress_[root] = std::move(t);
}

Error stateSync::removeTrieInProgress(const Hash& root) {
  std::unique_lock lk(lock_);
  stats_.trieDone(root);
  // Nothing erased means the trie was finished twice or never registered, and its slot must not be
  // passed on.
  if (triesInProgress_.erase(root) == 0) {
    return Error::Text("removeTrieInProgress for unexpected root: " + root.Hex());
  }
  return {};
}

// Saves what has been fetched so that a later run can go on from there. It writes directly instead
// of through queueWrite, which gives up once ctx_ has ended. The segment batches are used without
// a lock of their own, so the leaf workers must no longer be filling them.
Error stateSync::onSyncFailure(const Error&) {
  {
    std::lock_guard fl(finishedMu_);
    if (finished_->ValueSize() > 0) {
      if (Error e = finished_->Write()) return e;
      finished_->Reset();
    }
  }
  std::shared_lock lk(lock_);
  for (auto& [root, t] : triesInProgress_) {
    for (size_t i = 0; i < t->numSegments(); ++i) {
      auto& seg = t->segment(i);
      if (Error e = seg.batch_->Write()) return e;
      seg.batch_->Reset();
    }
  }
  return {};
}

// The last write of the leaf sync, reached when the storage tries have been written without error.
Error stateSync::onSyncComplete() {
  if (Error e = mainTrie_->batch().Write()) return e;
  mainTrie_->batch().Reset();
  return {};
}

}  // namespace qc::vmengine::evmengine::evm::sync::statesync
