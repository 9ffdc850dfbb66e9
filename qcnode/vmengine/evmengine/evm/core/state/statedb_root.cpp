/*
 * Brings the account trie up to date with the executed changes and answers proof requests.
 * Journalled addresses pass through Finalise into the pending and dirty sets; IntermediateRoot
 * then uses up the pending set to write accounts into the trie, while the dirty set stays for
 * Commit. Trie errors met on the way are recorded in the StateDB rather than returned.
 */
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/state/snapshot/account.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/core/state/trie_prefetcher.h"
#include "vmengine/evmengine/evm/log/log.h"

namespace qc::vmengine::evmengine::evm::core::state {

using util::strfmt::Sprintf;

// A fresh journal gives up the undo entries, so the changes made so far can no longer be reverted.
// Revisions are cleared even when the journal is empty, since one may have been taken without any
// change following it.
void StateDB::clearJournalAndRefund() {
  if (journal->length() > 0) {
    journal = std::make_unique<state::journal>();
    refund = 0;
  }
  validRevisions.clear();
}

void StateDB::Finalise(bool deleteEmptyObjects) {
  std::vector<Bytes> addressesToPrefetch;
  addressesToPrefetch.reserve(journal->dirties().size());
  for (const auto& [addr, n] : journal->dirties()) {
    auto it = stateObjects.find(addr);
    // The journal can name an address that has no object; it then becomes neither pending nor
    // dirty.
    if (it == stateObjects.end()) continue;
    stateObject& obj = *it->second;
    if (obj.suicided || (deleteEmptyObjects && obj.empty())) {
      // The object is flagged but stays in the map, because IntermediateRoot and Commit still look
      // it up with at().
      obj.deleted = true;
      stateObjectsDestruct.insert(obj.address());
      // Data recorded earlier for this account must not reach the new snapshot layer; its entry in
      // stateObjectsDestruct stands for the removal instead.
      if (snap) {
        snapAccounts.erase(obj.addrHash);
        snapStorage.erase(obj.addrHash);
      }
    } else {
      obj.finalise(true);
    }
    stateObjectsPending.insert(addr);
    stateObjectsDirty.insert(addr);
    addressesToPrefetch.push_back(addr.Bytes());
  }
  // The zero owner and originalRoot name the account trie here, and IntermediateRoot must ask for
  // it under the same pair.
  if (prefetcher && !addressesToPrefetch.empty()) prefetcher->prefetch(Hash{}, originalRoot, addressesToPrefetch);
  clearJournalAndRefund();
}

Hash StateDB::IntermediateRoot(bool deleteEmptyObjects) {
  Finalise(deleteEmptyObjects);
  // The prefetcher serves this one root computation: closed and dropped on return.
  struct closer {
    std::unique_ptr<triePrefetcher>& p;
    ~closer() {
      if (p) {
        p->close();
        p.reset();
      }
    }
  } closeOnReturn{prefetcher};
  // Storage roots come first, because each account record written below contains its object's
  // storage root.
  for (const auto& addr : stateObjectsPending) {
    auto& obj = stateObjects.at(addr);
    if (!obj->deleted) obj->updateRoot(*db_);
  }
  triePrefetcher* pf = prefetcher.get();
  if (pf) {
    // The warmed trie has to replace the current one before the first account write, or that write
    // would be lost with the old trie. If none is delivered, the current trie is used.
    if (auto t = pf->trie(Hash{}, originalRoot)) trie = std::move(t);
  }
  std::vector<Bytes> usedAddrs;
  usedAddrs.reserve(stateObjectsPending.size());
  for (const auto& addr : stateObjectsPending) {
    auto& obj = stateObjects.at(addr);
    if (obj->deleted) {
      deleteStateObject(*obj);
      AccountDeleted++;
    } else {
      updateStateObject(*obj);
      AccountUpdated++;
    }
    usedAddrs.push_back(addr.Bytes());
  }
  if (pf) pf->used(Hash{}, originalRoot, usedAddrs);
  if (!stateObjectsPending.empty()) stateObjectsPending = AddressSet{};
  return trie->Hash();
}

// Writes the account record to the trie and, with a snapshot attached, its slim form under the
// address hash. A failure goes to setError.
void StateDB::updateStateObject(stateObject& obj) {
  if (auto err = trie->TryUpdateAccount(obj.address(), obj.data)) {
    setError(qc::Error::Text(Sprintf("updateStateObject (%x) error: %v", obj.address().Bytes(), err.text())));
  }
  if (snap) {
    snapAccounts[obj.addrHash] =
        snapshot::SlimAccountRLP(obj.data.Nonce, obj.data.Balance, obj.data.Root, obj.data.CodeHash);
  }
}

void StateDB::deleteStateObject(stateObject& obj) {
  if (auto err = trie->TryDeleteAccount(obj.address())) {
    setError(qc::Error::Text(Sprintf("deleteStateObject (%x) error: %v", obj.address().Bytes(), err.text())));
  }
}

// Uses the hash kept in the state object where there is one and hashes the address only when there
// is none.
HashSet StateDB::convertAccountSet(const AddressSet& set) {
  HashSet out;
  out.reserve(set.size());
  for (const auto& addr : set) {
    auto it = stateObjects.find(addr);
    if (it != stateObjects.end()) {
      out.insert(it->second->addrHash);
    } else {
      out.insert(crypto::HashData(hasher, std::span<const uint8_t>(addr.data(), addr.size())));
    }
  }
  return out;
}

Result<std::vector<Bytes>> StateDB::GetProofByHash(const Hash& addrHash) {
  proofList proof;
  if (auto err = trie->Prove(std::span<const uint8_t>(addrHash.data(), addrHash.size()), 0, proof)) return err;
  return std::move(proof.list);
}

Result<std::vector<Bytes>> StateDB::GetProof(const Address& addr) {
  return GetProofByHash(crypto::Keccak256Hash(std::span<const uint8_t>(addr.data(), addr.size())));
}

Result<std::vector<Bytes>> StateDB::GetStorageProof(const Address& a, const Hash& key) {
  auto t = StorageTrie(a);
  if (!t.ok()) return t.error();
  // StorageTrie can succeed and still hold no trie, which is reported as an error of its own.
  if (!*t) return qc::Error::Text("storage trie for requested address does not exist");
  proofList proof;
  Hash h = crypto::Keccak256Hash(std::span<const uint8_t>(key.data(), key.size()));
  if (auto err = (*t)->Prove(std::span<const uint8_t>(h.data(), h.size()), 0, proof)) return err;
  return std::move(proof.list);
}

}  // namespace qc::vmengine::evmengine::evm::core::state
