/*
 * Implements set operations over a hash table that ensure creates on the first addition. Until
 * then m_ is null, so the reading and removing methods test it and take null as empty. Members
 * come out in table order, except in MarshalJSON, which sorts.
 */
#include "vmengine/evmengine/evm/sync/utils/set/set.h"

#include <algorithm>

#include "vmengine/evmengine/evm/sync/utils/bytes.h"

namespace qc::vmengine::evmengine::evm::sync::utils::set {

void Set::ensure(size_t adding) {
  if (!m_) {
    m_ = std::make_unique<std::unordered_set<ids::ID, idHash>>();
    // Room for twice the incoming members and at least 16: a first addition of 100 reserves 200.
    m_->reserve(std::max<size_t>(16, 2 * adding));
  }
}

void Set::Union(const Set& other) {
  ensure(other.Len());
  if (other.m_) m_->insert(other.m_->begin(), other.m_->end());
}

void Set::Difference(const Set& other) {
  if (!m_ || !other.m_) return;
  for (const auto& id : *other.m_) m_->erase(id);
}

void Set::Remove(std::initializer_list<ids::ID> elts) {
  if (!m_) return;
  for (const auto& id : elts) m_->erase(id);
}

void Set::Clear() {
  if (m_) m_->clear();
}

bool Set::Contains(const ids::ID& id) const { return m_ && m_->count(id) != 0; }

bool Set::Overlaps(const Set& other) const {
  // Walks the smaller set and probes the larger, so the cost follows the smaller size.
  const Set* small = Len() <= other.Len() ? this : &other;
  const Set* big = small == this ? &other : this;
  if (!small->m_) return false;
  for (const auto& id : *small->m_) {
    if (big->Contains(id)) return true;
  }
  return false;
}

bool Set::Equals(const Set& other) const {
  // With equal sizes and no duplicates, finding each member of other here proves equality; no
  // reverse walk is needed.
  if (Len() != other.Len()) return false;
  if (!other.m_) return true;
  for (const auto& id : *other.m_) {
    if (!Contains(id)) return false;
  }
  return true;
}

std::vector<ids::ID> Set::List() const {
  if (!m_) return {};
  return {m_->begin(), m_->end()};
}

std::vector<ids::ID> Set::CappedList(int size) const {
  std::vector<ids::ID> out;
  if (size <= 0 || !m_) return out;
  for (const auto& id : *m_) {
    if (static_cast<int>(out.size()) >= size) break;
    out.push_back(id);
  }
  return out;
}

std::pair<ids::ID, bool> Set::Peek() const {
  if (!m_ || m_->empty()) return {ids::ID{}, false};
  return {*m_->begin(), true};
}

std::pair<ids::ID, bool> Set::Pop() {
  // Peek returns a copy of the id, so it outlives the erase.
  auto p = Peek();
  if (p.second) m_->erase(p.first);
  return p;
}

Result<std::string> Set::MarshalJSON() const {
  std::vector<std::vector<uint8_t>> enc;
  for (const auto& id : List()) {
    std::string j = id.MarshalJSON();
    enc.emplace_back(j.begin(), j.end());
  }
  // Sorting the encoded forms gives equal sets the same text whatever their table order.
  SortBytes(enc);
  std::string out = "[";
  for (size_t i = 0; i < enc.size(); ++i) {
    if (i) out += ",";
    out.append(enc[i].begin(), enc[i].end());
  }
  out += "]";
  return out;
}

}  // namespace qc::vmengine::evmengine::evm::sync::utils::set
