/*
 * Serves account reads and writes for one state root from an in-memory cache of account objects,
 * filled on demand from the snapshot and, where that gives no answer, from the account trie.
 * Writers fetch or create an object and change it, and the journal keeps the old values so that
 * the change can be undone. Setters with a lower-case name change the value without a journal
 * entry, so they are used where an entry already covers the change. A failed trie read looks like
 * an absent account to the caller and is told apart only by the recorded error.
 */
#include "vmengine/evmengine/evm/core/state/statedb.h"

#include <algorithm>
#include <atomic>

#include "util/assert/assert.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/state/trie_prefetcher.h"
#include "vmengine/evmengine/evm/rlp/raw.h"
#include "vmengine/evmengine/evm/trie/iterator.h"

namespace qc::vmengine::evmengine::evm::core::state {

using util::strfmt::Sprintf;

namespace {
// One flag for the whole process. Relaxed ordering is enough because no other data is published
// through it.
std::atomic<bool> expensiveMetrics{false};

// Uses the same root and code hash that getDeletedStateObject fills in for blank snapshot fields,
// so new and loaded accounts without code or storage carry equal values.
StateAccount emptyAccount() {
  StateAccount a;
  a.Balance = BigInt(0);
  a.Root = emptyRoot();
  a.CodeHash = emptyCodeHash();
  return a;
}
}  // namespace

bool metricsExpensiveEnabled() { return expensiveMetrics.load(std::memory_order_relaxed); }
void SetMetricsExpensive(bool on) { expensiveMetrics.store(on, std::memory_order_relaxed); }

StateDB::~StateDB() = default;

Result<std::unique_ptr<StateDB>> StateDB::New(const Hash& root, std::shared_ptr<Database> db,
                                              std::shared_ptr<snapshot::SnapshotTree> snaps) {
  // The trie is opened first, so a root that cannot be opened returns its error before any state
  // is built.
  auto tr = db->OpenTrie(root);
  if (!tr.ok()) return tr.error();
  std::unique_ptr<StateDB> s(new StateDB());
  s->db_ = std::move(db);
  s->trie = std::move(*tr);
  s->originalRoot = root;
  s->snaps = std::move(snaps);
  s->journal = std::make_unique<state::journal>();
  s->hasher = crypto::NewKeccakState();
  // snap may stay null here; account reads then go straight to the trie.
  if (s->snaps) s->snap = s->snaps->Snapshot(root);
  return s;
}

qc::Error StateDB::Error() const { return dbErr; }

// ---------------------------------------------------------------- objects

ObjectPtr StateDB::getDeletedStateObject(const Address& addr) {
  // A cached object is returned even when it is marked deleted. createObject needs to see such
  // objects; other callers go through getStateObject, which hides them.
  if (auto it = stateObjects.find(addr); it != stateObjects.end()) return it->second;
  std::optional<StateAccount> data;
  if (snap) {
    Hash h = crypto::HashData(hasher, std::span<const uint8_t>(addr.data(), addr.size()));
    auto acc = snap->Account(h);
    // A snapshot error is not recorded, it only sends the read on to the trie. A successful but
    // null answer is final: the account does not exist.
    if (acc.ok()) {
      if (!*acc) return nullptr;
      StateAccount d;
      d.Nonce = (*acc)->Nonce;
      d.Balance = (*acc)->Balance ? *(*acc)->Balance : BigInt(0);
      d.CodeHash = (*acc)->CodeHash.empty() ? emptyCodeHash() : (*acc)->CodeHash;
      d.Root = common::BytesToHash((*acc)->Root);
      // A record whose root converts to the zero hash has no storage trie to open, so it gets the
      // empty root instead.
      if (d.Root == Hash{}) d.Root = emptyRoot();
      data = std::move(d);
    }
  }
  if (!data) {
    auto r = trie->TryGetAccount(addr);
    if (!r.ok()) {
      // The null returned below means "unknown", not "absent". The recorded error is what keeps
      // the two apart.
      setError(qc::Error::Text(Sprintf("getDeleteStateObject (%x) error: %v", addr.Bytes(), r.error().text())));
      return nullptr;
    }
    if (!*r) return nullptr;
    data = std::move(**r);
  }
  auto obj = newObject(this, addr, std::move(*data));
  // Only accounts that were found are cached, so asking again for an absent one repeats the read.
  setStateObject(obj);
  return obj;
}

ObjectPtr StateDB::getStateObject(const Address& addr) {
  auto o = getDeletedStateObject(addr);
  if (o && o->deleted) return nullptr;
  return o;
}

// Replaces any object cached for the address. The old one lives on only where something else holds
// it, such as the prev field of a resetObjectChange.
void StateDB::setStateObject(ObjectPtr obj) {
  Address a = obj->address();
  stateObjects[a] = std::move(obj);
}

// An account marked deleted counts as missing here, so it is replaced by a fresh object rather
// than revived.
ObjectPtr StateDB::GetOrNewStateObject(const Address& addr) {
  auto o = getStateObject(addr);
  if (!o) o = createObject(addr).first;
  return o;
}

// Puts an empty object in the cache even when one exists, and returns the new object with the live
// one it replaced, or null. The lookup includes deleted objects, because they too must be recorded
// for an undo.
std::pair<ObjectPtr, ObjectPtr> StateDB::createObject(const Address& addr) {
  ObjectPtr prev = getDeletedStateObject(addr);
  bool prevdestruct = false;
  if (prev) {
    // Remembers whether the destruct mark was there before this call, so that undoing the entry
    // can leave an earlier mark in place.
    prevdestruct = stateObjectsDestruct.count(prev->address()) != 0;
    if (!prevdestruct) stateObjectsDestruct.insert(prev->address());
  }
  ObjectPtr newobj = newObject(this, addr, emptyAccount());
  if (!prev) {
    auto e = std::make_unique<createObjectChange>();
    e->account = addr;
    journal->append(std::move(e));
  } else {
    auto e = std::make_unique<resetObjectChange>();
    e->prev = prev;
    e->prevdestruct = prevdestruct;
    journal->append(std::move(e));
  }
  setStateObject(newobj);
  // A deleted predecessor is journaled but not returned, otherwise CreateAccount would carry its
  // balance into the new account.
  if (prev && !prev->deleted) return {newobj, prev};
  return {newobj, nullptr};
}

// Only the balance survives: an account with balance 5 and code becomes one with balance 5 and no
// code. The balance needs no entry of its own, since createObject has journaled the whole previous
// object.
void StateDB::CreateAccount(const Address& addr) {
  auto [newObj, prev] = createObject(addr);
  if (prev) newObj->setBalance(prev->Balance());
}

// ---------------------------------------------------------------- reads

bool StateDB::Exist(const Address& addr) { return getStateObject(addr) != nullptr; }

// An absent account counts as empty, while Exist tells the two apart.
bool StateDB::Empty(const Address& addr) {
  auto o = getStateObject(addr);
  return !o || o->empty();
}

BigInt StateDB::GetBalance(const Address& addr) {
  auto o = getStateObject(addr);
  return o ? o->Balance() : BigInt(0);
}

uint64_t StateDB::GetNonce(const Address& addr) {
  auto o = getStateObject(addr);
  return o ? o->Nonce() : 0;
}

Bytes StateDB::GetCode(const Address& addr) {
  auto o = getStateObject(addr);
  if (!o) return {};
  const auto& c = o->Code(*db_);
  return c ? *c : Bytes{};
}

int StateDB::GetCodeSize(const Address& addr) {
  auto o = getStateObject(addr);
  return o ? o->CodeSize(*db_) : 0;
}

// The zero hash means no account; an existing account without code gives the empty code hash
// instead.
Hash StateDB::GetCodeHash(const Address& addr) {
  auto o = getStateObject(addr);
  return o ? common::BytesToHash(o->CodeHash()) : Hash{};
}

Hash StateDB::GetState(const Address& addr, const Hash& hash) {
  auto o = getStateObject(addr);
  return o ? o->GetState(*db_, hash) : Hash{};
}

Hash StateDB::GetCommittedState(const Address& addr, const Hash& hash) {
  auto o = getStateObject(addr);
  return o ? o->GetCommittedState(*db_, hash) : Hash{};
}

bool StateDB::HasSuicided(const Address& addr) {
  auto o = getStateObject(addr);
  return o && o->suicided;
}

Result<std::unique_ptr<Trie>> StateDB::StorageTrie(const Address& addr) {
  auto o = getStateObject(addr);
  if (!o) return std::unique_ptr<Trie>();
  // The pending changes are written into a copy, so the live object and its trie stay as they are.
  ObjectPtr cpy = o->deepCopy(this);
  auto tr = cpy->updateTrie(*db_);
  if (!tr.ok()) return tr.error();
  // updateTrie can succeed and leave the copy without a trie, so it is opened here before being
  // moved out.
  if (!cpy->trie) {
    auto t = cpy->getTrie(*db_);
    if (!t.ok()) return t.error();
  }
  return std::move(cpy->trie);
}

// ---------------------------------------------------------------- writes

void StateDB::AddBalance(const Address& addr, const BigInt& amount) {
  // The object is created before the amount is looked at, so adding zero to an absent account
  // still creates it.
  if (auto o = GetOrNewStateObject(addr)) o->AddBalance(amount);
}
void StateDB::SubBalance(const Address& addr, const BigInt& amount) {
  if (auto o = GetOrNewStateObject(addr)) o->SubBalance(amount);
}
void StateDB::SetBalance(const Address& addr, const BigInt& amount) {
  if (auto o = GetOrNewStateObject(addr)) o->SetBalance(amount);
}
void StateDB::SetNonce(const Address& addr, uint64_t nonce) {
  if (auto o = GetOrNewStateObject(addr)) o->SetNonce(nonce);
}
void StateDB::SetCode(const Address& addr, Bytes code) {
  if (auto o = GetOrNewStateObject(addr)) {
    // Hashed in its own statement: within one call the arguments have no fixed order, and the code
    // could be moved away before it is hashed.
    Hash h = crypto::Keccak256Hash(code);
    o->SetCode(h, std::move(code));
  }
}
void StateDB::SetState(const Address& addr, const Hash& key, const Hash& value) {
  if (auto o = GetOrNewStateObject(addr)) o->SetState(*db_, key, value);
}

void StateDB::SetStorage(const Address& addr, const Storage& storage) {
  stateObjectsDestruct.insert(addr);
  auto o = GetOrNewStateObject(addr);
  for (const auto& [k, v] : storage) o->SetState(*db_, k, v);
}

// Marks the account and empties its balance, but the object stays visible to reads because only
// the deleted flag hides it. An absent account gives false and no journal entry. A second call
// journals again, with prev already true.
bool StateDB::Suicide(const Address& addr) {
  auto o = getStateObject(addr);
  if (!o) return false;
  auto e = std::make_unique<suicideChange>();
  e->account = addr;
  e->prev = o->suicided;
  e->prevbalance = o->Balance();
  journal->append(std::move(e));
  o->suicided = true;
  o->setBalance(BigInt(0));
  return true;
}

// ---------------------------------------------------------------- logs, preimages, refunds

void StateDB::AddLog(std::shared_ptr<types::Log> log) {
  // SetTxContext must have run for the current transaction, as thash selects the list the log
  // joins and is stamped on the log.
  auto e = std::make_unique<addLogChange>();
  e->txhash = thash;
  journal->append(std::move(e));
  log->TxHash = thash;
  log->TxIndex = static_cast<uint64_t>(txIndex);
  // The index counts over the whole state, not per transaction: with 5 logs so far, the next gets
  // index 5 and logSize becomes 6.
  log->Index = logSize;
  logs[thash].push_back(std::move(log));
  logSize++;
}

std::vector<std::shared_ptr<types::Log>> StateDB::GetLogs(const Hash& hash, uint64_t blockNumber,
                                                          const Hash& blockHash) {
  auto it = logs.find(hash);
  if (it == logs.end()) return {};
  for (auto& l : it->second) {
    // Writes through the shared pointers, so the stored logs are stamped too, not just the
    // returned list.
    l->BlockNumber = blockNumber;
    l->BlockHash = blockHash;
  }
  return it->second;
}

std::vector<std::shared_ptr<types::Log>> StateDB::Logs() const {
  // Indexes follow the order in which the logs were added, so this is
  // transaction order: the same on every node. Each log goes to the place
  // its index names (a block may hold a million), sorted only when the
  // indexes are not the places 0 .. logSize-1.
  std::vector<std::shared_ptr<types::Log>> out(logSize);
  size_t placed = 0;
  bool byIndex = true;
  for (const auto& [h, list] : logs)
    for (const auto& l : list) {
      if (byIndex && l && l->Index < out.size() && !out[l->Index]) {
        out[l->Index] = l;
        ++placed;
      } else {
        byIndex = false;
      }
    }
  // A copy made without logs falls through here. If it was taken at logSize 5 and added one log,
  // that log has index 5 of 6 places, so placed is 1 and the single log is gathered below.
  if (byIndex && placed == out.size()) return out;
  out.clear();
  for (const auto& [h, list] : logs) out.insert(out.end(), list.begin(), list.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Index < b->Index; });
  return out;
}

void StateDB::AddPreimage(const Hash& hash, ByteView preimage) {
  // The first preimage for a hash stays; a repeat adds neither data nor a journal entry.
  if (preimages.count(hash)) return;
  auto e = std::make_unique<addPreimageChange>();
  e->hash = hash;
  journal->append(std::move(e));
  preimages[hash] = Bytes(preimage.begin(), preimage.end());
}

void StateDB::AddRefund(uint64_t gas) {
  auto e = std::make_unique<refundChange>();
  e->prev = refund;
  journal->append(std::move(e));
  refund += gas;
}

void StateDB::SubRefund(uint64_t gas) {
  auto e = std::make_unique<refundChange>();
  e->prev = refund;
  journal->append(std::move(e));
  // With refund 100 and gas 150 the counter stays at 100. The entry just appended holds the same
  // 100, so undoing it changes nothing.
  if (gas > refund) {
    util::assert::Should(false, "Refund counter below zero (gas: %d > refund: %d)", gas, refund);
    return;
  }
  refund -= gas;
}

// ---------------------------------------------------------------- copy and iteration

std::unique_ptr<StateDB> StateDB::Copy() { return copyOf(true); }

std::unique_ptr<StateDB> StateDB::CopyWithoutLogs() { return copyOf(false); }

// The copy starts with an empty journal and no revisions, so it cannot be reverted to a snapshot
// taken on the source. The transaction hash and index are not carried over either, so SetTxContext
// is needed before the copy adds logs.
std::unique_ptr<StateDB> StateDB::copyOf(bool withLogs) {
  std::unique_ptr<StateDB> s(new StateDB());
  s->db_ = db_;
  s->trie = db_->CopyTrie(*trie);
  s->originalRoot = originalRoot;
  s->refund = refund;
  // Kept even when the logs are left out, so that new logs are numbered after the source's.
  s->logSize = logSize;
  s->journal = std::make_unique<state::journal>();
  s->hasher = crypto::NewKeccakState();
  s->stateObjects.reserve(journal->dirties().size());
  s->stateObjectsDirty.reserve(journal->dirties().size());
  s->stateObjectsPending.reserve(stateObjectsPending.size());
  // A recorded failure stays with the copy: it must not commit either.
  s->dbErr = dbErr;

  // These changes are known only to the source's journal. As the copy's journal is empty, the
  // addresses go into its dirty and pending sets, or the copy would lose track of them.
  for (const auto& [addr, n] : journal->dirties()) {
    auto it = stateObjects.find(addr);
    // The journal can name an address that has no cached object; there is nothing to copy for it.
    if (it == stateObjects.end()) continue;
    s->stateObjects[addr] = it->second->deepCopy(s.get());
    s->stateObjectsDirty.insert(addr);
    s->stateObjectsPending.insert(addr);
  }
  for (const auto& addr : stateObjectsPending) {
    // Objects copied in the loop above are not copied twice. at() throws for an address without a
    // cached object, so each pending address must have one.
    if (!s->stateObjects.count(addr)) s->stateObjects[addr] = stateObjects.at(addr)->deepCopy(s.get());
    s->stateObjectsPending.insert(addr);
  }
  for (const auto& addr : stateObjectsDirty) {
    if (!s->stateObjects.count(addr)) s->stateObjects[addr] = stateObjects.at(addr)->deepCopy(s.get());
    s->stateObjectsDirty.insert(addr);
  }
  // Objects that were only read keep their errors in the copy as well.
  for (const auto& [addr, obj] : stateObjects) {
    if (obj->dbErr && !s->stateObjects.count(addr)) s->stateObjects[addr] = obj->deepCopy(s.get());
  }
  s->stateObjectsDestruct = stateObjectsDestruct;
  if (withLogs)
    for (const auto& [h, list] : logs) {
      auto& dst = s->logs[h];
      dst.reserve(list.size());
      // Each log is made anew because GetLogs writes block fields into the stored logs, which
      // would otherwise show in both states.
      for (const auto& l : list) dst.push_back(std::make_shared<types::Log>(*l));
    }
  s->preimages = preimages;
  s->accessList_ = accessList_.Copy();
  s->transientStorage_ = transientStorage_.Copy();
  if (prefetcher) s->prefetcher = prefetcher->copy();
  if (snaps) {
    s->snaps = snaps;
    s->snap = snap;
    s->snapAccounts = snapAccounts;
    s->snapStorage = snapStorage;
  }
  return s;
}

StateDB::TraceResult StateDB::TraceState(const Address& a, const Hash& b) {
  TraceResult out;
  auto o = getStateObject(a);
  if (!o) return out;
  std::vector<Bytes> list;
  // The lookup is made only for the nodes it passes, so its result is dropped. The tracer points
  // at a local list and must be unset before that list is moved or goes away.
  trie->SetNodeTracer(&list);
  (void)trie->TryGet(std::span<const uint8_t>(a.data(), a.size()));
  trie->SetNodeTracer(nullptr);
  auto r = o->TraceState(*db_, b, std::move(list));
  out.value = std::move(r.value);
  out.trace = std::move(r.trace);
  out.err = r.err;
  return out;
}

AddressMap<std::vector<Hash>> StateDB::GetDirtyChangedState() {
  AddressMap<std::vector<Hash>> out;
  for (const auto& [addr, obj] : stateObjects) {
    if (!stateObjectsDirty.count(addr) || obj->dirtyStorage.empty()) continue;
    std::vector<Hash> keys;
    for (const auto& [k, v] : obj->dirtyStorage) {
      auto it = obj->prevStorage.find(k);
      // A slot with no previous value counts as zero, so writing zero to it is not reported as a
      // change.
      Hash prev = it == obj->prevStorage.end() ? Hash{} : it->second;
      if (v != prev) keys.push_back(k);
    }
    if (!keys.empty()) out[addr] = std::move(keys);
  }
  return out;
}

// ---------------------------------------------------------------- access list and transient storage

void StateDB::Prepare(const params::Rules& rules, const Address& sender, const Address& coinbase,
                      const std::optional<Address>& dst, const std::vector<Address>& precompiles,
                      const types::AccessList& list) {
  if (rules.IsBerlin) {
    // Built afresh and swapped in whole, so nothing from the previous transaction remains. No
    // journal entries are made, so a revert cannot undo this.
    accessList al = newAccessList();
    al.AddAddress(sender);
    if (dst) al.AddAddress(*dst);
    for (const auto& p : precompiles) al.AddAddress(p);
    for (const auto& el : list) {
      al.AddAddress(el.Address_);
      for (const auto& key : el.StorageKeys) al.AddSlot(el.Address_, key);
    }
    if (rules.IsShanghai) al.AddAddress(coinbase);
    accessList_ = std::move(al);
  }
  // Cleared under all rule sets, as transient values must not outlive their transaction.
  transientStorage_ = newTransientStorage();
}

void StateDB::AddAddressToAccessList(const Address& addr) {
  // Journaled only when the address is new; otherwise an undo would remove an address that was
  // listed earlier.
  if (accessList_.AddAddress(addr)) {
    auto e = std::make_unique<accessListAddAccountChange>();
    e->address = addr;
    journal->append(std::move(e));
  }
}

void StateDB::AddSlotToAccessList(const Address& addr, const Hash& slot) {
  // One call can add both the address and the slot. The address entry goes first, so an undo,
  // which runs newest first, takes the slot off before its address.
  auto [addrMod, slotMod] = accessList_.AddSlot(addr, slot);
  if (addrMod) {
    auto e = std::make_unique<accessListAddAccountChange>();
    e->address = addr;
    journal->append(std::move(e));
  }
  if (slotMod) {
    auto e = std::make_unique<accessListAddSlotChange>();
    e->address = addr;
    e->slot = slot;
    journal->append(std::move(e));
  }
}

void StateDB::SetTransientState(const Address& addr, const Hash& key, const Hash& value) {
  Hash prev = GetTransientState(addr, key);
  // Writing the value already held leaves no journal entry.
  if (prev == value) return;
  auto e = std::make_unique<transientStorageChange>();
  e->account = addr;
  e->key = key;
  e->prevalue = prev;
  journal->append(std::move(e));
  setTransientState(addr, key, value);
}

// ---------------------------------------------------------------- prefetcher

void StateDB::StartPrefetcher(const std::string& ns) {
  if (prefetcher) {
    prefetcher->close();
    prefetcher.reset();
  }
  // Without a snapshot no prefetcher is started, and an earlier one has still been closed.
  if (snap) prefetcher = newTriePrefetcher(db_, originalRoot, ns);
}

void StateDB::StopPrefetcher() {
  if (prefetcher) {
    prefetcher->close();
    prefetcher.reset();
  }
}

}  // namespace qc::vmengine::evmengine::evm::core::state

namespace qc::vmengine::evmengine::evm::core::state {

qc::Error StateDB::ForEachStorage(const Address& addr, const std::function<bool(const Hash&, const Hash&)>& cb) {
  ObjectPtr so = getStateObject(addr);
  if (!so) return {};
  // The walk follows the storage trie, so slots that exist only in dirtyStorage are not visited.
  auto tr = so->getTrie(*db_);
  if (!tr.ok()) return tr.error();
  trie::Iterator it((*tr)->NodeIterator({}));
  while (it.Next()) {
    // The trie is keyed by hashed slots; GetKey turns the hash back into the slot key that
    // dirtyStorage and cb use.
    const Hash key = common::BytesToHash(trie->GetKey(it.Key));
    if (auto d = so->dirtyStorage.find(key); d != so->dirtyStorage.end()) {
      if (!cb(key, d->second)) return {};
      continue;
    }
    if (it.Value.empty()) continue;
    // Stored values are RLP strings without leading zeros: the bytes 82 01 00 split to the content
    // 01 00, which BytesToHash pads on the left to a full word of value 256.
    rlp::SplitResult item = rlp::Split(it.Value);
    if (item.err) return item.err;
    if (!cb(key, common::BytesToHash(item.content))) return {};
  }
  // A walk that stopped on a failed node load is not a complete walk.
  return it.Err;
}

}  // namespace qc::vmengine::evmengine::evm::core::state
