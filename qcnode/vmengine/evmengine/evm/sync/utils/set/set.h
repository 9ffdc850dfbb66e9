// A set of 32-byte identifiers. A set that was never added to holds no map
// and counts as empty. Not safe for concurrent use: its user guards it.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/sync/ids/ids.h"

namespace qc::vmengine::evmengine::evm::sync::utils::set {

struct idHash {
  size_t operator()(const ids::ID& id) const noexcept {
    size_t v;
    std::memcpy(&v, id.data(), sizeof v);
    return v;
  }
};

class Set {
 public:
  void Add(std::initializer_list<ids::ID> elts) { add(elts.begin(), elts.end(), elts.size()); }
  void Add(const std::vector<ids::ID>& elts) { add(elts.begin(), elts.end(), elts.size()); }
  void Union(const Set& other);
  void Difference(const Set& other);
  void Remove(std::initializer_list<ids::ID> elts);
  void Clear();
  bool Contains(const ids::ID& id) const;
  bool Overlaps(const Set& other) const;
  bool Equals(const Set& other) const;
  size_t Len() const { return m_ ? m_->size() : 0; }
  std::vector<ids::ID> List() const;
  // At most size members; none for a negative size.
  std::vector<ids::ID> CappedList(int size) const;
  // Some member and true, or the zero id and false.
  std::pair<ids::ID, bool> Peek() const;
  std::pair<ids::ID, bool> Pop();
  // The members' JSON forms, sorted, in a JSON list.
  Result<std::string> MarshalJSON() const;

 private:
  template <class It>
  void add(It b, It e, size_t n) {
    ensure(n);
    for (; b != e; ++b) m_->insert(*b);
  }
  void ensure(size_t adding);
  std::unique_ptr<std::unordered_set<ids::ID, idHash>> m_;
};

}  // namespace qc::vmengine::evmengine::evm::sync::utils::set
