// SingleIndexer: builds a table of distinct elements with 16-bit positions,
// e.g. the shared token-id table of indexed token lists.
//
// Elements are appended in first-seen order and can then be sorted; the
// index always maps each element to its position in the table. Positions are
// signed 16-bit: once the table holds 32,767 elements, new elements are
// refused (position -1). Not thread-safe; lives while one table is built.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace qc::util::indexer {

template <class T, class Hash = std::hash<T>>
class SingleIndexer {
 public:
  static constexpr int16_t kMaxElements = 32767;

  void Init(int capacity) {
    table.clear();
    index.clear();
    if (capacity > 0) {
      table.reserve(static_cast<size_t>(capacity));
      index.reserve(static_cast<size_t>(capacity));
    }
  }

  // The element's position, appending it when it is new; -1 when the table is full.
  int16_t AddElement(const T& elem) {
    auto it = index.find(elem);
    if (it != index.end()) return it->second;
    if (table.size() >= static_cast<size_t>(kMaxElements)) return -1;
    const int16_t pos = static_cast<int16_t>(table.size());
    table.push_back(elem);
    index.emplace(elem, pos);
    return pos;
  }

  // The position of elem, or -1 when it was never added.
  int16_t GetIndex(const T& elem) const {
    auto it = index.find(elem);
    return it == index.end() ? int16_t{-1} : it->second;
  }

  const std::vector<T>& GetTable() const { return table; }

  // Sorts the table and rebuilds the index to match.
  template <class Less>
  void SortTable(Less&& less) {
    std::sort(table.begin(), table.end(), std::forward<Less>(less));
    index.clear();
    for (size_t i = 0; i < table.size(); ++i) index[table[i]] = static_cast<int16_t>(i);
  }

 private:
  std::vector<T> table;
  std::unordered_map<T, int16_t, Hash> index;
};

}  // namespace qc::util::indexer
