/*
 * Keeps the account and slot changes of one block in memory on top of a parent layer, and answers
 * reads by searching from the newest layer down to the disk layer. A Bloom filter in each layer
 * covers its own keys and those of the diff layers below, so a read of an untouched key skips the
 * chain and goes straight to the disk layer. newDiffLayer links a layer to its parent and then
 * fills the filter; flatten merges a chain of diff layers into one. Locks along a chain are taken
 * from child to parent.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/state/snapshot/metrics.h"
#include "vmengine/evmengine/evm/core/state/snapshot/snapshot.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

// ---------------------------------------------------------------- Bloom filter

uint64_t bloomSize() {
  // The standard Bloom sizing, -n * ln(p) / (ln 2)^2, with p = 0.02: about 8.14 bits for each of
  // the n expected items. A filter holding more items still has no false negatives, but its false
  // positive rate rises.
  static const uint64_t v = static_cast<uint64_t>(
      std::ceil(std::log(0.02) * static_cast<double>(aggregatorItemLimit) / std::log(1.0 / std::pow(2.0, std::log(2.0)))));
  return v;
}

uint64_t bloomFuncs() {
  // The best number of probes is bits per item times ln 2: 8.14 * 0.693 = 5.64, rounded to 6.
  static const uint64_t v = static_cast<uint64_t>(
      std::round(static_cast<double>(bloomSize()) / static_cast<double>(aggregatorItemLimit) * std::log(2.0)));
  return v;
}

namespace {
struct offsets {
  int destruct, account, storage;
};
const offsets& bloomOffsets() {
  // Drawn once per process and then fixed. rebloom copies a parent's filter into its child, so all
  // layers must derive their keys from the same offsets.
  static const offsets o = [] {
    std::random_device rd;
    std::mt19937_64 rng(rd());
    // be64 reads eight bytes from the offset, so 24 is the last one that stays within a 32-byte
    // hash (bytes 24 to 31).
    std::uniform_int_distribution<int> d(0, 24);
    offsets r{};
    r.destruct = d(rng);
    // With equal offsets a destructed account and a changed one would set the same bits, and the
    // filter could not tell the two apart.
    do {
      r.account = d(rng);
    } while (r.account == r.destruct);
    r.storage = d(rng);
    return r;
  }();
  return o;
}
uint64_t be64(const Hash& h, int off) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | h[static_cast<size_t>(off + i)];
  return v;
}
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}
}  // namespace

uint64_t destructBloomHash(const Hash& h) { return be64(h, bloomOffsets().destruct); }
uint64_t accountBloomHash(const Hash& h) { return be64(h, bloomOffsets().account); }
uint64_t storageBloomHash(const Hash& account, const Hash& slot) {
  // Both hashes enter the key, so the same slot number in two accounts normally gives two
  // different keys.
  return be64(account, bloomOffsets().storage) ^ be64(slot, bloomOffsets().storage);
}

void bloomFilter::Add(uint64_t v) {
  // Double hashing: the k probes are h1, h1 + h2, h1 + 2 * h2 and so on, modulo the filter size.
  // The | 1 keeps the step odd and therefore never zero, which would make all probes hit one bit.
  // Contains must derive the same sequence, or added keys would be missed.
  uint64_t h1 = v, h2 = mix(v) | 1;
  for (uint64_t i = 0; i < k_; i++) {
    uint64_t bit = (h1 + i * h2) % m_;
    bits_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  n_++;
}

bool bloomFilter::Contains(uint64_t v) const {
  uint64_t h1 = v, h2 = mix(v) | 1;
  for (uint64_t i = 0; i < k_; i++) {
    uint64_t bit = (h1 + i * h2) % m_;
    // One clear bit proves the key was never added; all bits set means only that it may have been.
    if ((bits_[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------- diff layer

diffLayer::diffLayer(std::shared_ptr<layer> parent, const Hash& root, HashSet destructs, HashMap<Bytes> accounts,
                     HashMap<StorageMap> storage)
    : parent_(std::move(parent)),
      root_(root),
      destructSet_(std::move(destructs)),
      accountData_(std::move(accounts)),
      storageData_(std::move(storage)) {
  // memory_ counts 32 bytes for each hash plus the value's length, so a deleted slot with an empty
  // value still costs 32.
  for (const auto& [h, v] : accountData_) {
    memory_ += 32 + v.size();
    mark(m().dirtyAccountWrite, static_cast<int64_t>(v.size()));
  }
  for (const auto& [h, slots] : storageData_) {
    for (const auto& [s, v] : slots) {
      memory_ += 32 + v.size();
      mark(m().dirtyStorageWrite, static_cast<int64_t>(v.size()));
    }
  }
  memory_ += 32 * destructSet_.size();
}

std::shared_ptr<diffLayer> newDiffLayer(std::shared_ptr<layer> parent, const Hash& root, HashSet destructs,
                                        HashMap<Bytes> accounts, HashMap<StorageMap> storage) {
  // The disk layer is looked up before parent is moved into the new layer, because the move leaves
  // parent empty.
  std::shared_ptr<diskLayer> origin;
  if (auto disk = std::dynamic_pointer_cast<diskLayer>(parent)) {
    origin = disk;
  } else if (auto diff = std::dynamic_pointer_cast<diffLayer>(parent)) {
    origin = diff->origin();
  }
  auto dl = std::make_shared<diffLayer>(std::move(parent), root, std::move(destructs), std::move(accounts),
                                        std::move(storage));
  dl->rebloom(std::move(origin));
  return dl;
}

std::shared_ptr<layer> diffLayer::Parent() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return parent_;
}

void diffLayer::setParent(std::shared_ptr<layer> parent) {
  std::unique_lock<std::shared_mutex> g(lock_);
  parent_ = std::move(parent);
}

std::shared_ptr<diskLayer> diffLayer::origin() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return origin_;
}

std::shared_ptr<diffLayer> diffLayer::Update(const Hash& blockRoot, HashSet destructs, HashMap<Bytes> accounts,
                                             HashMap<StorageMap> storage) {
  return newDiffLayer(shared_from_this(), blockRoot, std::move(destructs), std::move(accounts), std::move(storage));
}

// Sets the disk layer that filter misses go to and rebuilds the filter. The parent's filter must
// be up to date first, since it is copied as it stands and later additions to it do not reach this
// layer.
void diffLayer::rebloom(std::shared_ptr<diskLayer> origin) {
  auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::shared_mutex> g(lock_);
  origin_ = std::move(origin);
  if (auto parent = std::dynamic_pointer_cast<diffLayer>(parent_)) {
    std::shared_lock<std::shared_mutex> pg(parent->lock_);
    diffed_ = std::make_unique<bloomFilter>(*parent->diffed_);
  } else {
    // The lowest diff layer starts from an empty filter, as the disk layer has no keys to
    // contribute.
    diffed_ = std::make_unique<bloomFilter>(bloomSize(), bloomFuncs());
  }
  for (const auto& h : destructSet_) diffed_->Add(destructBloomHash(h));
  for (const auto& [h, v] : accountData_) diffed_->Add(accountBloomHash(h));
  for (const auto& [a, slots] : storageData_) {
    for (const auto& [s, v] : slots) diffed_->Add(storageBloomHash(a, s));
  }
  m().bloomIndex->UpdateSince(start);
}

Result<Bytes> diffLayer::AccountRLP(const Hash& hash) {
  std::shared_ptr<diskLayer> origin;
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    // The destruct key is tested as well: an account destroyed in some diff layer must read as
    // absent, not fall through to its old entry on disk.
    bool hit = diffed_->Contains(accountBloomHash(hash)) || diffed_->Contains(destructBloomHash(hash));
    if (!hit) origin = origin_;
  }
  // A filter miss is certain, so no diff layer needs searching. The local shared_ptr keeps the
  // disk layer alive after the lock is released.
  if (origin) {
    mark(m().bloomAccountMiss, 1);
    return origin->AccountRLP(hash);
  }
  return accountRLP(hash, 0);
}

Result<Bytes> diffLayer::accountRLP(const Hash& hash, int depth) {
  std::shared_lock<std::shared_mutex> g(lock_);
  if (Stale()) return ErrSnapshotStale();
  // Looked up before the destruct set: an account destroyed and created again within this layer is
  // in both, and its new data must win.
  if (auto it = accountData_.find(hash); it != accountData_.end()) {
    mark(m().dirtyAccountHit, 1);
    mark(m().dirtyAccountRead, static_cast<int64_t>(it->second.size()));
    mark(m().bloomAccountTrueHit, 1);
    return it->second;
  }
  if (destructSet_.count(hash)) {
    mark(m().dirtyAccountHit, 1);
    mark(m().dirtyAccountInex, 1);
    mark(m().bloomAccountTrueHit, 1);
    // An empty value means the account does not exist. The search has to end here, since deeper
    // layers may still hold the destroyed account.
    return Bytes{};
  }
  if (auto diff = std::dynamic_pointer_cast<diffLayer>(parent_)) return diff->accountRLP(hash, depth + 1);
  // The lowest diff layer was reached without a match, so the filter's hit was a false positive
  // and the disk layer decides.
  mark(m().bloomAccountFalseHit, 1);
  return parent_->AccountRLP(hash);
}

Result<std::optional<snapshot::Account>> diffLayer::Account(const Hash& hash) { return decodeAccount(AccountRLP(hash)); }

Result<Bytes> diffLayer::Storage(const Hash& accountHash, const Hash& storageHash) {
  std::shared_ptr<diskLayer> origin;
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    bool hit = diffed_->Contains(storageBloomHash(accountHash, storageHash)) ||
               diffed_->Contains(destructBloomHash(accountHash));
    if (!hit) origin = origin_;
  }
  if (origin) {
    mark(m().bloomStorageMiss, 1);
    return origin->Storage(accountHash, storageHash);
  }
  return storage(accountHash, storageHash, 0);
}

Result<Bytes> diffLayer::storage(const Hash& accountHash, const Hash& storageHash, int depth) {
  std::shared_lock<std::shared_mutex> g(lock_);
  if (Stale()) return ErrSnapshotStale();
  if (auto it = storageData_.find(accountHash); it != storageData_.end()) {
    if (auto jt = it->second.find(storageHash); jt != it->second.end()) {
      mark(m().dirtyStorageHit, 1);
      // An empty value marks a deleted slot. It still counts as found and ends the search,
      // otherwise an older value would come back from below.
      if (!jt->second.empty()) {
        mark(m().dirtyStorageRead, static_cast<int64_t>(jt->second.size()));
      } else {
        mark(m().dirtyStorageInex, 1);
      }
      mark(m().bloomStorageTrueHit, 1);
      return jt->second;
    }
  }
  // Checked after the slots, so one written after the account was recreated in this layer is found
  // first; any other slot of the account was wiped.
  if (destructSet_.count(accountHash)) {
    mark(m().dirtyStorageHit, 1);
    mark(m().dirtyStorageInex, 1);
    mark(m().bloomStorageTrueHit, 1);
    return Bytes{};
  }
  if (auto diff = std::dynamic_pointer_cast<diffLayer>(parent_)) return diff->storage(accountHash, storageHash, depth + 1);
  mark(m().bloomStorageFalseHit, 1);
  return parent_->Storage(accountHash, storageHash);
}

// Merges this layer and the diff layers below it into one, deepest first, by recursion. A layer
// resting directly on the disk layer is returned as it is. The result carries this layer's root
// and the parent of the lowest layer.
Result<std::shared_ptr<layer>> diffLayer::flatten() {
  auto parentDiff = std::dynamic_pointer_cast<diffLayer>(parent_);
  if (!parentDiff) return std::shared_ptr<layer>(shared_from_this());
  auto flat = parentDiff->flatten();
  if (!flat.ok()) return flat.error();
  auto p = std::dynamic_pointer_cast<diffLayer>(*flat);
  // Copy this layer's filter before taking the parent's lock: rebloom takes a child's lock
  // and then its parent's, so holding the parent's first here would invert that order.
  std::unique_ptr<bloomFilter> bloom;
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    bloom = std::make_unique<bloomFilter>(*diffed_);
  }
  std::unique_lock<std::shared_mutex> pg(p->lock_);
  // p's maps are emptied below, so it is marked stale first: reads that still reach it through
  // another child get ErrSnapshotStale, and a second merge into it is refused.
  if (p->stale_.exchange(1) != 0) return Error::Text("parent diff layer is stale");
  // Destructs go before the new data. If p holds slot 1 of an account and this layer destroys the
  // account and writes slot 2, the merge keeps slot 2 alone. The hash stays in the destruct set so
  // that slot 1 is not looked up on disk either.
  for (const auto& h : destructSet_) {
    p->destructSet_.insert(h);
    p->accountData_.erase(h);
    p->storageData_.erase(h);
  }
  for (const auto& [h, v] : accountData_) p->accountData_[h] = v;
  for (const auto& [a, slots] : storageData_) {
    auto it = p->storageData_.find(a);
    if (it == p->storageData_.end()) {
      p->storageData_[a] = slots;
      continue;
    }
    // Slot by slot, so newer values replace older ones while slots changed only in p survive.
    for (const auto& [s, v] : slots) it->second[s] = v;
  }
  std::shared_ptr<diffLayer> merged(new diffLayer());
  merged->parent_ = p->parent_;
  merged->origin_ = p->origin_;
  merged->root_ = root_;
  merged->destructSet_ = std::move(p->destructSet_);
  merged->accountData_ = std::move(p->accountData_);
  merged->storageData_ = std::move(p->storageData_);
  // This layer's filter already includes the parents' keys, because rebloom started from a copy of
  // theirs, so nothing has to be added.
  merged->diffed_ = std::move(bloom);
  merged->memory_ = p->memory_ + memory_;
  return std::shared_ptr<layer>(merged);
}

// The sorted hashes of accounts changed or destroyed in this layer, built on first use and then
// cached.
std::shared_ptr<const std::vector<Hash>> diffLayer::AccountList() {
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    if (accountList_) return accountList_;
  }
  // A shared lock cannot be upgraded, so it is released above before the exclusive one needed to
  // store the list is taken.
  std::unique_lock<std::shared_mutex> g(lock_);
  auto list = std::make_shared<std::vector<Hash>>();
  list->reserve(destructSet_.size() + accountData_.size());
  for (const auto& [h, v] : accountData_) list->push_back(h);
  // Accounts in both sets are listed once: data for A and B with destructs B and C gives A, B, C.
  for (const auto& h : destructSet_) {
    if (!accountData_.count(h)) list->push_back(h);
  }
  std::sort(list->begin(), list->end());
  memory_ += 32 * list->size();
  accountList_ = list;
  return accountList_;
}

// A null list means the account has no slot changes in this layer. The flag is reported separately
// because a destructed account may or may not have new slots here.
std::pair<std::shared_ptr<const std::vector<Hash>>, bool> diffLayer::StorageList(const Hash& accountHash) {
  bool destructed = false;
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    destructed = destructSet_.count(accountHash) != 0;
    auto it = storageData_.find(accountHash);
    if (it == storageData_.end()) return {nullptr, destructed};
    if (auto jt = storageList_.find(accountHash); jt != storageList_.end()) return {jt->second, destructed};
  }
  std::unique_lock<std::shared_mutex> g(lock_);
  auto list = std::make_shared<std::vector<Hash>>();
  const auto& slots = storageData_.at(accountHash);
  list->reserve(slots.size());
  for (const auto& [s, v] : slots) list->push_back(s);
  std::sort(list->begin(), list->end());
  storageList_[accountHash] = list;
  memory_ += 32 * storageList_.size() + 32;
  return {list, destructed};
}

// Looks at this layer alone, without the filter or the parents. found and destructed can both be
// set, for an account destroyed and created again here.
diffLayer::lookup diffLayer::accountEntry(const Hash& hash) {
  std::shared_lock<std::shared_mutex> g(lock_);
  lookup out;
  out.destructed = destructSet_.count(hash) != 0;
  if (auto it = accountData_.find(hash); it != accountData_.end()) {
    out.found = true;
    out.value = it->second;
  }
  return out;
}

diffLayer::lookup diffLayer::slotEntry(const Hash& account, const Hash& slot, bool* accountFound) {
  std::shared_lock<std::shared_mutex> g(lock_);
  lookup out;
  auto it = storageData_.find(account);
  *accountFound = it != storageData_.end();
  // accountFound tells an account without slot changes in this layer from one whose changes do not
  // include this slot. The destruct state is not filled in here; destructed answers that.
  if (!*accountFound) return out;
  if (auto jt = it->second.find(slot); jt != it->second.end()) {
    out.found = true;
    out.value = jt->second;
  }
  return out;
}

bool diffLayer::destructed(const Hash& hash) {
  std::shared_lock<std::shared_mutex> g(lock_);
  return destructSet_.count(hash) != 0;
}

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
