// The per-transaction access list (accounts and slots already touched, for
// the lower price of a repeated access) and the transient storage (a
// second, per-transaction key-value store per account). Both belong to one
// StateDB and are used by its task only; no locks.
#pragma once

#include <utility>
#include <vector>

#include "vmengine/evmengine/evm/core/state/keys.h"

namespace qc::vmengine::evmengine::evm::core::state {

class accessList {
 public:
  bool ContainsAddress(const Address& address) const;
  // (address present, slot present).
  std::pair<bool, bool> Contains(const Address& address, const Hash& slot) const;
  // True when the address was added.
  bool AddAddress(const Address& address);
  // (address added, slot added).
  std::pair<bool, bool> AddSlot(const Address& address, const Hash& slot);
  // Undo steps of the journal, in reverse order of the additions. DeleteSlot
  // of an address that is not present is a programming error: it is reported
  // and changes nothing.
  void DeleteSlot(const Address& address, const Hash& slot);
  void DeleteAddress(const Address& address);
  accessList Copy() const { return *this; }

  const AddressMap<int>& addresses() const { return addresses_; }
  const std::vector<HashSet>& slots() const { return slots_; }

 private:
  AddressMap<int> addresses_;  // -1: present without slots; else index into slots_
  std::vector<HashSet> slots_;
};

inline accessList newAccessList() { return {}; }

class transientStorage {
 public:
  void Set(const Address& addr, const Hash& key, const Hash& value) { m_[addr][key] = value; }
  Hash Get(const Address& addr, const Hash& key) const;
  transientStorage Copy() const { return *this; }
  const AddressMap<Storage>& map() const { return m_; }

 private:
  AddressMap<Storage> m_;
};

inline transientStorage newTransientStorage() { return {}; }

}  // namespace qc::vmengine::evmengine::evm::core::state
