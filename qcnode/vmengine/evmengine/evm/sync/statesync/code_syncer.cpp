/*
 * Fetches contract code by hash and stores it, with a marker in the database for each hash still
 * to be fetched. Hashes enter through addCode, which writes the markers and then feeds a bounded
 * queue; worker threads gather them into requests and replace each marker with its code. Markers
 * left by an earlier run are queued again at start. The set of outstanding hashes is shared under
 * lock_, and the first result given to setError, good or bad, ends the whole syncer.
 */
#include <algorithm>

#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/rawdb/schema.h"
#include "vmengine/evmengine/evm/params/protocol_params.h"
#include "vmengine/evmengine/evm/sync/statesync/statesync.h"

namespace qc::vmengine::evmengine::evm::sync::statesync {

const Error errFailedToAddCodeHashesToQueue = Error::Text("failed to add code hashes to queue");

namespace {
ids::ID toID(const Hash& h) {
  ids::ID id;
  std::copy(h.begin(), h.end(), id.begin());
  return id;
}
constexpr int markerBatchBytes = 102400;
}  // namespace

codeSyncer::codeSyncer(const CodeSyncerConfig& config)
    : config_(config),
      codeHashes_(std::make_shared<Chan<Hash>>(static_cast<size_t>(std::max(1, config.MaxOutstandingCodeHashes)))),
      errChan_(std::make_shared<Chan<Error>>(1)) {}

// Cancelling first wakes workers blocked on the queue. The waiter is joined before the loop
// because it joins the workers itself, and two threads must not join the same one.
codeSyncer::~codeSyncer() {
  if (cancel_) cancel_();
  if (waiter_.joinable()) waiter_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

void codeSyncer::start(const Context& ctx) {
  auto [c, cancel] = Context::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  const int n = std::max(1, config_.NumCodeFetchingWorkers);
  for (int i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      if (Error e = work(ctx_)) setError(e);
    });
  }
  // Runs after the workers have started: the queue is bounded, so with more stored markers than it
  // holds, sending would block with nobody to receive.
  if (Error e = addCodeToFetchFromDBToQueue()) setError(e);
  waiter_ = std::jthread([this] {
    for (auto& w : workers_) w.join();
    setError({});
  });
}

Error codeSyncer::addCodeToFetchFromDBToQueue() {
  auto it = rawdb::NewKeyLengthIterator(rawdb::NewCodeToFetchIterator(*config_.DB), rawdb::codeToFetchKeyLength);
  auto batch = config_.DB->NewBatch();
  std::vector<Hash> hashes;
  Error err;
  while (it->Next()) {
    const Hash h = common::BytesToHash(it->Key().subspan(rawdb::CodeToFetchPrefix.size()));
    if (rawdb::HasCode(*config_.DB, h)) {
      // The code is already stored, so just the marker is stale. Deletions are batched and written
      // each time the batch passes markerBatchBytes.
      if ((err = rawdb::DeleteCodeToFetch(*batch, h))) break;
      if (batch->ValueSize() > markerBatchBytes) {
        if ((err = batch->Write())) {
          err = Error::Text("failed to write batch removing old code markers: " + err.text());
          break;
        }
        batch->Reset();
      }
      continue;
    }
    hashes.push_back(h);
  }
  if (!err && (err = it->Error())) err = Error::Text("failed to iterate code entries to fetch: " + err.text());
  it->Release();
  if (err) return err;
  if (batch->ValueSize() > 0) {
    if (Error e = batch->Write()) return Error::Text("failed to write batch removing old code markers: " + e.text());
  }
  return addCode(hashes);
}

// Skips hashes that are outstanding or whose code is stored: for {A, A, B} with B stored, just A
// is queued. The markers are written before the hashes are queued, so an interrupted run finds
// them again at its next start.
Error codeSyncer::addCode(const std::vector<Hash>& hashes) {
  auto batch = config_.DB->NewBatch();
  std::vector<Hash> selected;
  {
    std::lock_guard lk(lock_);
    for (const auto& h : hashes) {
      const ids::ID id = toID(h);
      if (outstandingCodeHashes_.Contains(id) || rawdb::HasCode(*config_.DB, h)) continue;
      selected.push_back(h);
      outstandingCodeHashes_.Add({id});
      if (Error e = rawdb::AddCodeToFetch(*batch, h)) return e;
    }
  }
  if (Error e = batch->Write()) return Error::Text("failed to write batch of code to fetch markers due to: " + e.text());
  // Called without lock_: sending can block on a full queue, and the workers that empty it need
  // lock_ to store their codes.
  return addHashesToQueue(selected);
}

Error codeSyncer::addHashesToQueue(const std::vector<Hash>& hashes) {
  for (const auto& h : hashes) {
    if (codeHashes_->Send(ctx_, h) != utils::ChanStatus::Ok) return errFailedToAddCodeHashesToQueue;
  }
  return {};
}

// No hash may be added after this. The workers leave their loops on the closed queue and request
// their last, partly filled lists.
void codeSyncer::notifyAccountTrieCompleted() { codeHashes_->Close(); }

Error codeSyncer::work(const Context& ctx) {
  std::vector<Hash> list;
  list.reserve(params::MaxCodeHashesPerRequest);
  for (;;) {
    Hash h;
    const auto st = codeHashes_->Recv(ctx, h);
    if (st == utils::ChanStatus::Done) {
      // A cancelled worker must not return an empty error, which would count as success.
      Error e = ctx.Err();
      return e ? e : utils::ErrCanceled;
    }
    if (st == utils::ChanStatus::Closed) break;
    list.push_back(h);
    if (list.size() == params::MaxCodeHashesPerRequest) {
      if (Error e = fulfillCodeRequest(ctx, list)) return e;
      list.clear();
    }
  }
  if (!list.empty()) return fulfillCodeRequest(ctx, list);
  return {};
}

// Codes are matched to hashes by index, so the client must return one code for each hash in the
// same order. Deleting the marker and writing the code share a batch, so the marker goes when the
// code arrives.
Error codeSyncer::fulfillCodeRequest(const Context& ctx, const std::vector<Hash>& hashes) {
  auto codes = config_.Client->GetCode(ctx, hashes);
  if (!codes.ok()) return codes.error();
  auto batch = config_.DB->NewBatch();
  {
    std::lock_guard lk(lock_);
    for (size_t i = 0; i < hashes.size(); ++i) {
      if (Error e = rawdb::DeleteCodeToFetch(*batch, hashes[i])) return e;
      outstandingCodeHashes_.Remove({toID(hashes[i])});
      if (Error e = rawdb::WriteCode(*batch, hashes[i], codes.value()[i])) return e;
    }
  }
  if (Error e = batch->Write()) return Error::Text("faild to write batch for fulfilled code requests: " + e.text());
  return {};
}

// The first call wins: a later error, or the waiter's empty one, is dropped. Cancelling also stops
// the other workers, and the send finds room because nothing else fills the channel.
void codeSyncer::setError(const Error& err) {
  std::call_once(errOnce_, [&] {
    if (cancel_) cancel_();
    errChan_->TrySend(err);
  });
}

}  // namespace qc::vmengine::evmengine::evm::sync::statesync
