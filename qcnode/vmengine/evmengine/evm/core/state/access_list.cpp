/*
 * Maps an address to -1 or to the index of its own slot set in slots_, so an address without slots
 * costs no set. Additions append sets at the end and the undo steps cut them off again, which
 * works only if undo runs in exact reverse order. Transient storage reads give a zero hash for
 * anything not set.
 */
#include "vmengine/evmengine/evm/core/state/access_list.h"

#include "util/assert/assert.h"
#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::core::state {

std::string StorageString(const Storage& s) {
  std::string out;
  for (const auto& [k, v] : s) out += util::strfmt::Sprintf("%X : %X\n", k.Bytes(), v.Bytes());
  return out;
}

bool accessList::ContainsAddress(const Address& address) const { return addresses_.count(address) != 0; }

std::pair<bool, bool> accessList::Contains(const Address& address, const Hash& slot) const {
  auto it = addresses_.find(address);
  if (it == addresses_.end()) return {false, false};
  if (it->second == -1) return {true, false};
  return {true, slots_[static_cast<size_t>(it->second)].count(slot) != 0};
}

bool accessList::AddAddress(const Address& address) {
  // emplace leaves an existing entry alone, so an address that already has slots keeps its index.
  return addresses_.emplace(address, -1).second;
}

std::pair<bool, bool> accessList::AddSlot(const Address& address, const Hash& slot) {
  auto it = addresses_.find(address);
  if (it == addresses_.end() || it->second == -1) {
    bool addrAdded = it == addresses_.end();
    // The index is taken before the push, so it names the set appended next.
    addresses_[address] = static_cast<int>(slots_.size());
    slots_.push_back(HashSet{slot});
    return {addrAdded, true};
  }
  bool added = slots_[static_cast<size_t>(it->second)].insert(slot).second;
  return {false, added};
}

void accessList::DeleteSlot(const Address& address, const Hash& slot) {
  auto it = addresses_.find(address);
  if (it == addresses_.end()) {
    util::assert::Should(false, "reverting slot change, address not present in list");
    return;
  }
  if (it->second < 0) return;
  auto idx = static_cast<size_t>(it->second);
  HashSet& set = slots_[idx];
  set.erase(slot);
  if (set.empty()) {
    // In reverse order the emptied set is the last one: with three sets and idx 2, resize(2) drops
    // only that set and indices 0 and 1 stay valid. Out of order, this would cut off sets that
    // other addresses still point to.
    slots_.resize(idx);
    it->second = -1;
  }
}

void accessList::DeleteAddress(const Address& address) { addresses_.erase(address); }

Hash transientStorage::Get(const Address& addr, const Hash& key) const {
  auto it = m_.find(addr);
  if (it == m_.end()) return Hash{};
  auto jt = it->second.find(key);
  return jt == it->second.end() ? Hash{} : jt->second;
}

}  // namespace qc::vmengine::evmengine::evm::core::state
