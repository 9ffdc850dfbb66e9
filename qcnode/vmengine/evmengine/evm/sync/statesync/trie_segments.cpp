/*
 * Splits the key range of a trie into segments that can be fetched in parallel, and rebuilds the
 * trie from their leaves to check its root. Each segment stores its leaves through the task, moves
 * pos_ forward and may set off the split. Segments can finish in any order, but their leaves enter
 * the one stack trie in key order, under lock_. The segment that completes the sequence commits
 * the trie and compares the root. Markers in the database let a restart rebuild the ranges, and
 * the stored leaves show how far each one got.
 */
#include <algorithm>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/sync/statesync/statesync.h"
#include "vmengine/evmengine/evm/sync/utils/bytes.h"

namespace qc::vmengine::evmengine::evm::sync::statesync {

namespace {
// The big-endian value of the first two bytes (0 for an empty key).
uint16_t prefix16(const Bytes& k, uint16_t ifEmpty) {
  // An empty key is an open bound, so the caller says what it counts as: estimateSize passes 0 for
  // a start and 0xFFFF for an end.
  if (k.size() < 2) return ifEmpty;
  return static_cast<uint16_t>(k[0] << 8 | k[1]);
}
bool greater(const Bytes& a, const Bytes& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}
}  // namespace

trieToSync::trieToSync(stateSync* sync, std::unique_ptr<syncTask> task, const Hash& root, const Hash& account)
    : root_(root), account_(account), sync_(sync), task_(std::move(task)) {}

Result<std::shared_ptr<trieToSync>> trieToSync::New(stateSync* sync, std::unique_ptr<syncTask> task,
                                                    const Hash& root, const Hash& account) {
  std::shared_ptr<trieToSync> t(new trieToSync(sync, std::move(task), root, account));
  t->batch_ = sync->db().NewBatch();
  // The callback holds the bare batch pointer, so batch_ may be reset but not replaced while the
  // stack trie is in use. Holding t instead would make the trie own itself.
  ethdb::Batch* b = t->batch_.get();
  t->stackTrie_ = trie::NewStackTrie([b](const Hash&, ethdb::ByteView, const Hash& hash, ethdb::ByteView blob) {
    (void)b->Put(ethdb::ByteView(hash.data(), hash.size()), blob);
  });
  t->isMainTrie_ = root == sync->root();
  t->storedSegments_ = sync->hasStoredSegments(root);
  if (Error e = t->loadSegments()) return e;
  // Leaves can go straight into the stack trie only if they arrive from the very first key on.
  // After a resume the earlier ones are missing from it, so segmentFinished reads all of them back
  // from the database.
  t->streamFirstSegment_ = t->segments_.size() == 1 && t->segments_[0]->pos_.empty();
  return t;
}

// The index is the position in segments_, and segmentsDone_ grows in step with it.
std::shared_ptr<trieSegment> trieToSync::addSegment(Bytes start, Bytes end) {
  auto s = std::make_shared<trieSegment>(this, std::move(start), std::move(end), static_cast<int>(segments_.size()),
                                         sync_->db().NewBatch());
  segments_.push_back(s);
  segmentsDone_.push_back(false);
  return s;
}

// Rebuilds the ranges from the stored starts. Markers at 0x4000 and 0x8000 give three segments:
// open start to 3FFF FF..., 4000 to 7FFF FF..., and 8000 to an open end. The first segment needs
// no marker.
Error trieToSync::loadSegments() {
  Bytes prevStart;
  if (storedSegments_) {
    auto it = rawdb::NewSyncSegmentsIterator(sync_->db(), root_);
    while (it->Next()) {
      auto [r, start] = rawdb::UnpackSyncSegmentKey(it->Key());
      (void)r;
      const uint16_t p = prefix16(start, 0);
      // The highest key below the next start, so neighbouring ranges neither overlap nor leave a
      // gap.
      addSegment(prevStart, addPadding(static_cast<uint16_t>(p - 1), 0xFF));
      prevStart = start;
    }
    Error err = it->Error();
    it->Release();
    if (err) return err;
  }
  addSegment(prevStart, {});
  for (auto& seg : segments_) {
    // Walks the leaves already stored to recover the count and the position. An empty start
    // becomes the zero hash, the lowest key.
    auto it = task_->IterateLeafs(common::BytesToHash(seg->start_));
    Bytes last;
    while (it->Next()) {
      auto k = it->Key();
      Bytes key(k.begin(), k.end());
      // The iterator has no upper bound and would run on into the next segment's leaves.
      if (!seg->end_.empty() && greater(key, seg->end_)) break;
      ++seg->leafs_;
      last = std::move(key);
    }
    it->Release();
    if (!last.empty()) {
      // pos_ is the next key to ask for, one past the last stored. With no leaves it stays empty.
      utils::IncrOne(last);
      seg->pos_ = std::move(last);
    }
    log::Root().Debug("statesync: loading segment", {"segment", seg->String()});
  }
  return {};
}

Error trieToSync::startSyncing(const Context& ctx) {
  for (auto& seg : segments_) {
    if (sync_->segments().Send(ctx, seg) != utils::ChanStatus::Ok) {
      // A send that fails while the context shows no error is reported as canceled.
      Error e = ctx.Err();
      return e ? e : utils::ErrCanceled;
    }
  }
  return {};
}

bool trieToSync::shouldSegment() {
  std::lock_guard lk(lock_);
  // A trie is split at most once. The end is checked too, because a split late in the key range
  // can leave a single segment, now with a bound.
  if (segments_.size() > 1 || !segments_[0]->end_.empty()) return false;
  return segments_[0]->estimateSize() >= segmentThreshold;
}

Error trieToSync::createSegmentsIfNeeded(int count) {
  if (!shouldSegment()) return {};
  return createSegments(count);
}

// With count 4 the step is 0x4000. If pos_ is at 0x5000, the range ending at 3FFF is skipped, the
// first segment is cut off at 7FFF, and new segments start at 8000 and C000. The count must divide
// 65536, or the top prefixes fall into no range.
Error trieToSync::createSegments(int count) {
  const uint32_t step = 65536u / static_cast<uint32_t>(count);
  auto& first = *segments_[0];
  const size_t before = segments_.size();
  for (int i = 0; i < count; ++i) {
    const uint32_t s = (static_cast<uint32_t>(i) * step) % 65536u;
    const uint32_t e = (static_cast<uint32_t>(i) * step + step - 1) % 65536u;
    Bytes rangeStart = addPadding(static_cast<uint16_t>(s), 0x00);
    Bytes rangeEnd = addPadding(static_cast<uint16_t>(e), 0xFF);
    if (!first.pos_.empty() && !std::lexicographical_compare(first.pos_.begin(), first.pos_.end(), rangeEnd.begin(),
                                                             rangeEnd.end())) {
      continue;  // already fetched
    }
    if (first.end_.empty()) {
      first.end_ = rangeEnd;
      continue;
    }
    addSegment(rangeStart, rangeEnd);
    storedSegments_ = true;
    // Only the start is stored, as loadSegments derives each end from the next start. Even if just
    // some markers get written, the ranges rebuilt from them cover all keys.
    if (Error err = rawdb::WriteSyncSegment(sync_->db(), root_, rangeStart)) return err;
  }
  // Segments are queued only after all have been added, so no worker runs one while the list is
  // still growing.
  for (size_t i = before; i < segments_.size(); ++i) {
    if (sync_->segments().Send(sync_->ctx(), segments_[i]) != utils::ChanStatus::Ok) {
      Error e = sync_->ctx().Err();
      return e ? e : utils::ErrCanceled;
    }
  }
  sync_->stats().incTriesSegmented();
  log::Root().Debug("statesync: trie segmented for parallel sync",
                    {"root", root_.Hex(), "account", account_.Hex(), "segments", segments_.size()});
  return {};
}

// If segment 1 of three ends first, it is only flagged; when segment 0 ends, both are hashed and
// the loop stops at segment 2. The call that finds no segment left goes on to commit.
Error trieToSync::segmentFinished(int idx) {
  std::lock_guard lk(lock_);
  log::Root().Debug("statesync: segment finished", {"segment", segments_[static_cast<size_t>(idx)]->String()});
  segmentsDone_[static_cast<size_t>(idx)] = true;
  // A storage trie of one streamed segment stores its leaves together with
  // its nodes, in one write once its root checks out; on any failure the
  // leaves are written alone as before.
  const bool joinLeafs = !isMainTrie_ && streamFirstSegment_ && segments_.size() == 1;
  // Returns the error it was given, unless writing the leaves fails as well; then that failure is
  // returned.
  auto leafsAlone = [&](Error err) {
    if (joinLeafs) {
      if (Error e = segments_[0]->batch_->Write()) return e;
      segments_[0]->batch_->Reset();
    }
    return err;
  };
  while (segmentToHashNext_ < segments_.size() && segmentsDone_[segmentToHashNext_]) {
    auto& seg = *segments_[segmentToHashNext_];
    // The leaves must be in the database before IterateLeafs reads them back below.
    if (!joinLeafs) {
      if (Error e = seg.batch_->Write()) return e;
      seg.batch_->Reset();
    }
    if (segmentToHashNext_ == 0 && streamFirstSegment_) {
      ++segmentToHashNext_;  // its leaves are in the stack trie already
      continue;
    }
    auto it = task_->IterateLeafs(common::BytesToHash(seg.start_));
    Error werr;
    while (it->Next()) {
      auto k = it->Key();
      Bytes key(k.begin(), k.end());
      if (!seg.end_.empty() && greater(key, seg.end_)) break;
      auto v = it->Value();
      if ((werr = stackTrie_->TryUpdate(key, Bytes(v.begin(), v.end())))) break;
      // Nodes go out in portions, so a large trie does not have to fit in memory.
      if (batch_->ValueSize() > sync_->batchSize()) {
        if ((werr = batch_->Write())) break;
        batch_->Reset();
      }
    }
    if (!werr) werr = it->Error();
    it->Release();
    if (werr) return werr;
    ++segmentToHashNext_;
  }
  if (segmentToHashNext_ < segments_.size()) return {};
  auto got = stackTrie_->Commit();
  if (!got.ok()) return leafsAlone(got.error());
  // The check on everything fetched: a missing or altered leaf gives another root.
  if (got.value() != root_) {
    return leafsAlone(Error::Text(util::strfmt::Sprintf("unexpected root, expected=%s, actual=%s, account=%s",
                                                        root_.Hex(), got.value().Hex(), account_.Hex())));
  }
  if (!isMainTrie_) {
    // Hands over the nodes and, when joined, the leaves held back above. Both batches are emptied
    // only after this succeeds, so leafsAlone still has the leaves to write.
    if (Error e = sync_->storeFinishedTrie(*batch_, joinLeafs ? segments_[0]->batch_.get() : nullptr)) {
      return leafsAlone(e);
    }
    batch_->Reset();
    segments_[0]->batch_->Reset();
  }
  if (storedSegments_) {
    // The trie is stored before its segment markers go.
    if (Error e = sync_->flushFinishedTries()) return e;
    if (Error e = rawdb::ClearSyncSegments(sync_->db(), root_)) return e;
  }
  // Runs with lock_ held.
  return task_->OnFinish();
}

// Keys must continue in ascending order from the previous call. The lock is needed because
// segmentFinished, called for another segment, uses the same stack trie and batch.
Error trieToSync::streamLeafs(const std::vector<Bytes>& keys, const std::vector<Bytes>& vals) {
  std::lock_guard lk(lock_);
  for (size_t i = 0; i < keys.size() && i < vals.size(); ++i) {
    if (Error e = stackTrie_->TryUpdate(keys[i], vals[i])) return e;
    if (batch_->ValueSize() > sync_->batchSize()) {
      if (Error e = batch_->Write()) return e;
      batch_->Reset();
    }
  }
  return {};
}

Hash trieSegment::Root() { return trie_->root_; }
Hash trieSegment::Account() { return trie_->account_; }

Result<bool> trieSegment::OnStart() { return trie_->task_->OnStart(); }

Error trieSegment::OnLeafs(const std::vector<Bytes>& keys, const std::vector<Bytes>& vals) {
  if (Error e = trie_->task_->OnLeafs(*batch_, keys, vals)) return e;
  if (idx_ == 0 && trie_->streamFirstSegment_) {
    if (Error e = trie_->streamLeafs(keys, vals)) return e;
  }
  if (batch_->ValueSize() > trie_->sync_->batchSize()) {
    if (Error e = batch_->Write()) return e;
    batch_->Reset();
  }
  leafs_ += keys.size();
  // The key after the last one received: an ending of 01 FF becomes 02 00. An empty reply leaves
  // the position alone.
  if (!keys.empty()) {
    pos_ = keys.back();
    utils::IncrOne(pos_);
  }
  // Comes after leafs_ and pos_ are updated, since both the estimate here and the split decision
  // below are worked out from them.
  trie_->sync_->stats().incLeafs(this, trie_->root_, keys.size(), estimateSize());
  return trie_->createSegmentsIfNeeded(trie_->isMainTrie_ ? numMainTrieSegments : numStorageTrieSegments);
}

Error trieSegment::OnFinish() { return trie_->segmentFinished(idx_); }

// Hashed keys are spread evenly, so the leaves still to come follow from the share of the range
// covered. From 0 to 0x1000 with 1000 leaves and an open end: 1000 * 61439 / 4096 = 14999.
uint64_t trieSegment::estimateSize() {
  const uint16_t s = prefix16(start_, 0), p = prefix16(pos_, 0), e = prefix16(end_, 0xFFFF);
  const uint16_t progress = static_cast<uint16_t>(p - s);
  const uint16_t left = static_cast<uint16_t>(e - p);
  // Without progress in the first two bytes there is nothing to project from, and the division
  // would be by zero.
  if (progress == 0) return 0;
  return leafs_ * left / progress;
}

// Positions count from 1, and an open bound prints as the zero hash.
std::string trieSegment::String() {
  return util::strfmt::Sprintf("[%s](%d/%d) (start=%s,end=%s)", trie_->root_.Hex(), idx_ + 1, trie_->segments_.size(),
                               common::BytesToHash(start_).TerminalString(),
                               common::BytesToHash(end_).TerminalString());
}

}  // namespace qc::vmengine::evmengine::evm::sync::statesync
