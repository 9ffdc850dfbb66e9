/*
 * Undoes state changes: each change is kept as an entry that knows the old value, and a snapshot
 * is just a position in the list of entries. RevertToSnapshot looks up that position and has the
 * journal run the later entries backwards against the StateDB. Alongside, the journal counts
 * entries per address, so an address stops being dirty once its last counted change is undone.
 */
#include "util/assert/assert.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"

namespace qc::vmengine::evmengine::evm::core::state {

void journal::append(std::unique_ptr<journalEntry> e) {
  // The address is read before the move, which leaves e null.
  if (auto a = e->dirtied()) dirties_[*a]++;
  entries_.push_back(std::move(e));
}

// Runs newest first, since each entry restores the value just before it: 100 to 105 to 104 goes
// back over 105 to 100. The snapshot must not exceed the number of entries, as resize would then
// add null ones.
void journal::revert(StateDB& s, int snapshot) {
  for (int i = static_cast<int>(entries_.size()) - 1; i >= snapshot; i--) {
    entries_[static_cast<size_t>(i)]->revert(s);
    if (auto a = entries_[static_cast<size_t>(i)]->dirtied()) {
      auto it = dirties_.find(*a);
      if (it != dirties_.end() && --it->second == 0) dirties_.erase(it);
    }
  }
  entries_.resize(static_cast<size_t>(snapshot));
}

namespace {

// The live object of an address (none when absent or deleted).
stateObject* live(StateDB& s, const Address& a) {
  auto it = s.stateObjects.find(a);
  if (it == s.stateObjects.end() || it->second->deleted) return nullptr;
  return it->second.get();
}

}  // namespace

std::optional<Address> createObjectChange::dirtied() const { return account; }
void createObjectChange::revert(StateDB& s) {
  s.stateObjects.erase(account);
  s.stateObjectsDirty.erase(account);
}

std::optional<Address> resetObjectChange::dirtied() const { return std::nullopt; }
void resetObjectChange::revert(StateDB& s) {
  s.setStateObject(prev);
  // The destruct mark goes only if the reset itself set it; an earlier mark must survive.
  if (!prevdestruct) s.stateObjectsDestruct.erase(prev->address());
}

std::optional<Address> suicideChange::dirtied() const { return account; }
void suicideChange::revert(StateDB& s) {
  if (stateObject* o = live(s, account)) {
    o->suicided = prev;
    o->setBalance(prevbalance);
  }
}

std::optional<Address> balanceChange::dirtied() const { return account; }
void balanceChange::revert(StateDB& s) {
  if (stateObject* o = live(s, account)) o->setBalance(prev);
}

std::optional<Address> nonceChange::dirtied() const { return account; }
void nonceChange::revert(StateDB& s) {
  if (stateObject* o = live(s, account)) o->setNonce(prev);
}

std::optional<Address> storageChange::dirtied() const { return account; }
void storageChange::revert(StateDB& s) {
  if (stateObject* o = live(s, account)) o->setState(key, prevalue);
}

std::optional<Address> codeChange::dirtied() const { return account; }
void codeChange::revert(StateDB& s) {
  if (stateObject* o = live(s, account)) o->setCode(common::BytesToHash(prevhash), prevcode);
}

std::optional<Address> refundChange::dirtied() const { return std::nullopt; }
void refundChange::revert(StateDB& s) { s.refund = prev; }

std::optional<Address> addLogChange::dirtied() const { return std::nullopt; }
void addLogChange::revert(StateDB& s) {
  auto it = s.logs.find(txhash);
  if (it != s.logs.end()) {
    // The last log takes the map entry with it, so a transaction without logs leaves no key
    // behind.
    if (it->second.size() <= 1) {
      s.logs.erase(it);
    } else {
      it->second.pop_back();
    }
  }
  s.logSize--;
}

std::optional<Address> touchChange::dirtied() const { return account; }
// A touch changes no value; its entry exists for the dirty count, which journal::revert lowers.
void touchChange::revert(StateDB&) {}

std::optional<Address> addPreimageChange::dirtied() const { return std::nullopt; }
void addPreimageChange::revert(StateDB& s) { s.preimages.erase(hash); }

std::optional<Address> accessListAddAccountChange::dirtied() const { return std::nullopt; }
// Relies on the reverse order: slots added after the address are already gone at this point.
void accessListAddAccountChange::revert(StateDB& s) { s.accessList_.DeleteAddress(address); }

std::optional<Address> accessListAddSlotChange::dirtied() const { return std::nullopt; }
void accessListAddSlotChange::revert(StateDB& s) { s.accessList_.DeleteSlot(address, slot); }

std::optional<Address> transientStorageChange::dirtied() const { return std::nullopt; }
void transientStorageChange::revert(StateDB& s) { s.setTransientState(account, key, prevalue); }

int StateDB::Snapshot() {
  int id = nextRevisionId++;
  validRevisions.push_back({id, journal->length()});
  return id;
}

void StateDB::RevertToSnapshot(int revid) {
  // Ids only grow, so validRevisions is sorted and can be searched by halves.
  auto it = std::lower_bound(validRevisions.begin(), validRevisions.end(), revid,
                             [](const revision& r, int id) { return r.id < id; });
  if (it == validRevisions.end() || it->id != revid) {
    util::assert::Should(false, "revision id %v cannot be reverted", revid);
    return;
  }
  int snapshot = it->journalIndex;
  journal->revert(*this, snapshot);
  // The revision itself goes too, so an id can be reverted to once: with 0, 1 and 2 open,
  // reverting to 1 leaves only 0.
  validRevisions.erase(it, validRevisions.end());
}

}  // namespace qc::vmengine::evmengine::evm::core::state
