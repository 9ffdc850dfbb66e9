// Iterators over key-ordered collections of hashed entries, and the debug
// comparison of two of them.
//
// An Iterator stands before its first entry: Next is called before the first
// read, and the reads are used only after a Next that returned true. Entries
// come in ascending key order. Data and nodes are type-erased (std::any).
// Compare runs on the caller's thread; both collections must stay unchanged
// during the walk.
#pragma once

#include <any>
#include <utility>
#include <vector>

namespace qc::util::gutil {

template <class K, class D>
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual std::any GetData() = 0;
  virtual const D& GetHash() = 0;
  virtual const K& GetKey() = 0;
  virtual std::any GetNode() = 0;
  virtual bool Next() = 0;
};

struct CompareLists {
  std::vector<std::any> more, moreNode;  // entries whose key only the first iterator has
  std::vector<std::any> less, lessNode;  // entries whose key only the second iterator has
  std::vector<std::pair<std::any, std::any>> diff, diffNode;  // equal keys, different data
};

// Walks both iterators side by side. keyCmp(a, b) is negative, 0 or positive;
// dataEqual(iter, otherIter) is called with both standing on equal keys.
template <class K, class D, class KeyCmp, class DataEqual>
CompareLists Compare(Iterator<K, D>& iter, Iterator<K, D>& otherIter, KeyCmp&& keyCmp, DataEqual&& dataEqual) {
  CompareLists r;
  auto recordIter = [&] {
    r.more.push_back(iter.GetData());
    r.moreNode.push_back(iter.GetNode());
  };
  auto recordOther = [&] {
    r.less.push_back(otherIter.GetData());
    r.lessNode.push_back(otherIter.GetNode());
  };
  bool goNextIter = true, goNextOtherIter = true;
  for (;;) {
    if (goNextIter && !iter.Next()) {
      if (!goNextOtherIter) recordOther();
      while (otherIter.Next()) recordOther();
      return r;
    }
    if (goNextOtherIter && !otherIter.Next()) {
      recordIter();
      while (iter.Next()) recordIter();
      return r;
    }
    const int c = keyCmp(iter.GetKey(), otherIter.GetKey());
    if (c < 0) {
      recordIter();
      goNextIter = true;
      goNextOtherIter = false;
    } else if (c > 0) {
      recordOther();
      goNextIter = false;
      goNextOtherIter = true;
    } else {
      if (!dataEqual(iter, otherIter)) {
        r.diff.emplace_back(iter.GetData(), otherIter.GetData());
        r.diffNode.emplace_back(iter.GetNode(), otherIter.GetNode());
      }
      goNextIter = goNextOtherIter = true;
    }
  }
}

}  // namespace qc::util::gutil
