/*
 * Walks snapshot entries in ascending hash order, from an in-memory diff layer or from the
 * key-value store, and wraps a store iterator so that one entry can be served twice. The diff
 * iterators step through a key list taken at creation and look values up in the layer on demand,
 * so staleness is checked before a key is handed out and again after a successful lookup. The disk
 * iterators read straight from the store and keep its error after letting it go.
 */
#include "vmengine/evmengine/evm/core/state/snapshot/iterator.h"

#include <algorithm>

#include "util/assert/assert.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/rawdb/schema.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

using util::strfmt::Sprintf;

// ---------------------------------------------------------------- diff layers

bool diffKeyWalk::next() {
  if (fail_) {
    util::assert::Should(false, "called Next of failed iterator: %v", fail_.text());
    return false;
  }
  // Exhaustion is tested before staleness, so a walk that has handed out its last key ends without
  // an error even if the layer goes stale afterwards.
  if (pos_ >= keys_->size()) return false;
  if (layer_->Stale()) {
    fail_ = ErrSnapshotStale();
    pos_ = keys_->size();
    return false;
  }
  curHash_ = (*keys_)[pos_++];
  return true;
}

// Runs after the lookup, so a layer that went stale during the read is noticed too. The value is
// still returned to the caller; the failure shows only in Error.
void diffKeyWalk::checkStale() {
  if (layer_->Stale()) {
    fail_ = ErrSnapshotStale();
    pos_ = keys_->size();
  }
}

std::optional<Bytes> diffAccountIterator::Account() {
  auto e = w_.layer_->accountEntry(w_.curHash_);
  if (!e.found) {
    // A hash that is only in the destruct set has no account entry. That is a deletion, reported
    // as none, and not an inconsistency.
    if (!e.destructed) {
      util::assert::Should(false, "iterator referenced non-existent account: %x", w_.curHash_.Bytes());
    }
    return std::nullopt;
  }
  w_.checkStale();
  // An account entry with an empty value is a deleted account.
  if (e.value.empty()) return std::nullopt;
  return e.value;
}

std::optional<Bytes> diffStorageIterator::Slot() {
  bool accountFound = false;
  auto e = w_.layer_->slotEntry(account_, w_.curHash_, &accountFound);
  if (!accountFound) {
    util::assert::Should(false, "iterator referenced non-existent account storage: %x", account_.Bytes());
    return std::nullopt;
  }
  if (!e.found) {
    util::assert::Should(false, "iterator referenced non-existent storage slot: %x", w_.curHash_.Bytes());
    return std::nullopt;
  }
  w_.checkStale();
  if (e.value.empty()) return std::nullopt;
  return e.value;
}

std::unique_ptr<snapshot::AccountIterator> diffLayer::AccountIterator(const Hash& seek) {
  auto list = AccountList();
  // First key not below seek: with keys 10, 20, 30, seek 20 gives pos 1 and seek 25 gives pos 2,
  // while seek 40 gives pos 3, so the first Next returns false. The list must be sorted.
  size_t pos = static_cast<size_t>(std::lower_bound(list->begin(), list->end(), seek) - list->begin());
  return std::make_unique<diffAccountIterator>(shared_from_this(), list, pos);
}

std::pair<std::unique_ptr<snapshot::StorageIterator>, bool> diffLayer::StorageIterator(const Hash& account,
                                                                                      const Hash& seek) {
  auto [list, destructed] = StorageList(account);
  // Without a slot list for the account the caller still gets an iterator, one that ends at once,
  // plus the destructed flag.
  if (!list) list = std::make_shared<const std::vector<Hash>>();
  size_t pos = static_cast<size_t>(std::lower_bound(list->begin(), list->end(), seek) - list->begin());
  return {std::make_unique<diffStorageIterator>(shared_from_this(), account, list, pos), destructed};
}

// ---------------------------------------------------------------- disk layer

namespace {
Bytes trimmedSeek(const Hash& seek) {
  auto t = common::TrimRightZeroes(ByteView(seek.data(), seek.size()));
  return Bytes(t.begin(), t.end());
}
}  // namespace

std::unique_ptr<snapshot::AccountIterator> diskLayer::AccountIterator(const Hash& seek) {
  auto it = diskdb_->NewIterator(rawdb::keyBytes(rawdb::SnapshotAccountPrefix), trimmedSeek(seek));
  return std::make_unique<diskAccountIterator>(shared_from_this(), std::move(it));
}

std::pair<std::unique_ptr<snapshot::StorageIterator>, bool> diskLayer::StorageIterator(const Hash& account,
                                                                                      const Hash& seek) {
  auto it = diskdb_->NewIterator(rawdb::storageSnapshotsKey(account), trimmedSeek(seek));
  return {std::make_unique<diskStorageIterator>(shared_from_this(), account, std::move(it)), false};
}


// Skips keys of another length, since other kinds of entries may share the prefix. At the end the
// store iterator is released and dropped, so later calls return false, hash gives a zero hash and
// value gives no bytes.
bool diskIterator::next() {
  if (!it_) return false;
  for (;;) {
    if (!it_->Next()) {
      // Keep the store's failure: an iterator that broke off is not exhausted.
      err_ = it_->Error();
      it_->Release();
      it_.reset();
      return false;
    }
    if (it_->Key().size() == keyLen_) return true;
  }
}

Hash diskIterator::hash() {
  if (!it_) return Hash{};
  auto k = it_->Key();
  if (k.size() < 32) return Hash{};
  // The hash is the tail of the key: bytes 1 to 32 of a 33-byte account key, bytes 33 to 64 of a
  // 65-byte storage key.
  return common::BytesToHash(k.subspan(k.size() - 32));
}

Bytes diskIterator::value() {
  if (!it_) return {};
  auto v = it_->Value();
  return Bytes(v.begin(), v.end());
}

void diskIterator::release() {
  if (it_) {
    // An error already kept is not overwritten. A second release, or one after the end, does
    // nothing.
    if (!err_) err_ = it_->Error();
    it_->Release();
    it_.reset();
  }
}

// ---------------------------------------------------------------- holdable

void holdableIterator::Hold() {
  // Copies the entry, because the store iterator's views need not outlive its next move. With no
  // current key nothing is held.
  auto k = it_->Key();
  if (k.empty()) return;
  key_ = Bytes(k.begin(), k.end());
  auto v = it_->Value();
  val_.assign(v.begin(), v.end());
  atHeld_ = false;
}

// After Hold on A, the first Next sets atHeld_ and serves A again without touching the store; the
// second clears the copy and moves the store iterator on to B.
bool holdableIterator::Next() {
  if (atHeld_) {
    atHeld_ = false;
    key_.reset();
    val_.clear();
  } else if (key_) {
    atHeld_ = true;
  }
  if (key_) return true;
  return it_->Next();
}

ByteView holdableIterator::Key() {
  if (key_) return *key_;
  return it_->Key();
}

ByteView holdableIterator::Value() {
  if (key_) return val_;
  return it_->Value();
}

void holdableIterator::Release() {
  atHeld_ = false;
  key_.reset();
  val_.clear();
  it_->Release();
}

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
