// The surplus of a Patricia trie over a sorted list: the trie's values whose
// key the list lacks.
#pragma once

#include <vector>

#include "util/patricia/patricia.h"

namespace qc::util::patricia {

// Walks the trie in key order and `list` (sorted the same way) together;
// `cmp(value, entry)` gives -1, 0 or 1. The result holds, in key order, the
// trie's values that compare equal to no list entry; it is made with room for
// the trie's count.
template <class K, class V, class Traits, class T, class Cmp>
std::vector<V> SubtractPatriciaOrderedSlice(PatriciaTrie<K, V, Traits>& trie, const std::vector<T>& list, Cmp&& cmp) {
  std::vector<V> out;
  out.reserve(static_cast<size_t>(trie.GetCount()));
  auto it = trie.Begin();
  size_t j = 0;
  bool more = it.Next();
  while (more) {
    if (j >= list.size()) {
      out.push_back(it.GetData());
      more = it.Next();
      continue;
    }
    const int r = cmp(it.GetData(), list[j]);
    if (r < 0) {
      out.push_back(it.GetData());
      more = it.Next();
    } else if (r == 0) {
      more = it.Next();
      ++j;
    } else {
      ++j;
    }
  }
  return out;
}

}  // namespace qc::util::patricia
