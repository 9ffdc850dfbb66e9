// PatriciaTrie: an in-memory bitwise Patricia trie without hashes, an ordered
// map from keys to values in which every node holds one key and tests one key
// bit (bit 0 is the most significant bit of the first key byte). Besides
// lookup, closest-key search, insertion, removal, enumeration and iteration it
// answers hypercube position queries over the trace paths of keys.
//
// The structure, its key rules and its node pool are TrieCore's (core.h); a
// search stops at the searched key's last bit. Key handling comes from a
// stateless traits type (PatriciaKeyTraits). Keys of different lengths must
// differ at some bit inside the shorter key, since bits beyond a key's end
// read as 0.
//
// Query results (references, KeyValuePair) point into the nodes and stay
// valid while that node holds that key. No locks: one thread uses a trie at a
// time.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "util/bitset/bitset.h"
#include "util/cerrors/error.h"
#include "util/patricia/core.h"

namespace qc::util::patricia {

using bitset::Bitset;

// Byte strings of any length.
struct SliceKeyTraits {
  static int KeyBitAt(const std::vector<uint8_t>& k, int64_t i) {
    if (i < 0 || i >= static_cast<int64_t>(k.size()) * 8) return 0;
    return (k[static_cast<size_t>(i / 8)] >> (7 - (i % 8))) & 1;
  }
  static int64_t KeyBitLimit(const std::vector<uint8_t>& k) { return static_cast<int64_t>(k.size()) * 8; }
  static std::pair<int64_t, int> KeyDiffPos(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int64_t s,
                                            int64_t l) {
    return GetDiffPos(KeyBitAt, a, b, s, l);
  }
  static bool KeyEqual(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { return a == b; }
};

// Unsigned integers; bit 0 is the most significant bit.
template <class U>
struct UIntKeyTraits {
  static constexpr int64_t kBits = static_cast<int64_t>(sizeof(U) * 8);
  static int KeyBitAt(const U& k, int64_t i) {
    if (i < 0 || i >= kBits) return 0;
    return static_cast<int>((k >> (kBits - 1 - i)) & 1);
  }
  static int64_t KeyBitLimit(const U&) { return kBits; }
  static std::pair<int64_t, int> KeyDiffPos(const U& a, const U& b, int64_t s, int64_t l) {
    return GetDiffPos(KeyBitAt, a, b, s, l);
  }
  static bool KeyEqual(const U& a, const U& b) { return a == b; }
};

template <class K, class V>
struct patriciaNode {
  using Key = K;
  using Value = V;
  int64_t nBranch = 0;
  patriciaNode* child[2] = {nullptr, nullptr};
  K key{};
  V value{};
  size_t index = 0;  // position in a static pool
};

template <class K, class V>
struct KeyValuePair {
  const K* Key;
  V* Value;
};

// Distances between trace paths; "invalid argument" when one is missing.
std::pair<int, Error> CalculateHyperCubeNetworkDistance(const Bitset* pos1, const Bitset* pos2);
std::pair<int, Error> CalculateHyperCubeWithInverseNetworkDistance(const Bitset* pos1, const Bitset* pos2);

template <class K, class V, class Traits>
  requires PatriciaKeyTraits<Traits, K>
class PatriciaTrie : public TrieCore<patriciaNode<K, V>, Traits, true> {
  using Core = TrieCore<patriciaNode<K, V>, Traits, true>;

 public:
  using Node = patriciaNode<K, V>;
  using Pair = KeyValuePair<K, V>;

  class Iterator {
   public:
    bool Next() { return cursor_.Next(); }
    const K& GetKey() const { return cursor_.Current()->key; }
    V& GetData() const { return cursor_.Current()->value; }
    void* Arg() const { return arg_; }

   private:
    friend class PatriciaTrie;
    typename Core::Cursor cursor_;
    void* arg_ = nullptr;
  };

  Iterator Begin(void* arg = nullptr) {
    Iterator it;
    it.arg_ = arg;
    it.cursor_ = Core::walk();
    return it;
  }

  // Branch directions from the top down to the key's leaf link; none for a
  // trie of fewer than two keys.
  std::optional<Bitset> GetTracePath(K key) { return GetTracePath_(key); }
  std::optional<Bitset> GetTracePath_(const K& key) {
    if (leafCount_ < 2 || !root_) return std::nullopt;
    int64_t nLimit = Traits::KeyBitLimit(key);
    Bitset path;
    path.Init(static_cast<int>(nLimit));
    Node* n = top();
    int i = 0;
    while (n->nBranch < nLimit) {
      int d = Traits::KeyBitAt(key, n->nBranch);
      if (d == 1) path.SetAt(i);
      ++i;
      Node* c = n->child[d];
      if (isLeafLink(n, d, c)) {
        path.ChangeSizeTo(i, 0);
        return path;
      }
      n = c;
    }
    return path;
  }

  std::optional<std::vector<Pair>> GetHyperCubeNeighbors(K key) { return GetHyperCubeNeighbors_(key); }
  std::optional<std::vector<Pair>> GetHyperCubeNeighbors_(const K& key) {
    auto path = GetTracePath_(key);
    if (!path) return std::nullopt;
    return getHyperCubeNeighbors(*path);
  }

  std::optional<std::vector<Pair>> GetHyperCubeNeighborsWithInverse(K key) {
    return GetHyperCubeNeighborsWithInverse_(key);
  }
  std::optional<std::vector<Pair>> GetHyperCubeNeighborsWithInverse_(const K& key) {
    auto path = GetTracePath_(key);
    if (!path) return std::nullopt;
    auto out = getHyperCubeNeighbors(*path);
    findTracePathRange(path->Not(), out);
    return out;
  }

  std::optional<std::vector<Pair>> GetMirroredBranchNeighbors(K key) { return GetMirroredBranchNeighbors_(key); }
  std::optional<std::vector<Pair>> GetMirroredBranchNeighbors_(const K& key) {
    auto path = GetTracePath_(key);
    if (!path) return std::nullopt;
    auto out = MakeEmptyNeighbors(leafCount_);
    Bitset p;
    p.Assign(*path);
    for (int i = p.Size() - 1; i >= 0; --i) {
      p.ToggleAt(i);
      findTracePathRange(p, out);
    }
    return out;
  }

  static std::vector<Pair> MakeEmptyNeighbors(size_t capacity) {
    std::vector<Pair> v;
    v.reserve(capacity);
    return v;
  }

 private:
  using Core::isLeafLink;
  using Core::leafCount_;
  using Core::root_;
  using Core::top;

  std::vector<Pair> getHyperCubeNeighbors(const Bitset& path) {
    auto out = MakeEmptyNeighbors(leafCount_);
    for (int i = path.Size() - 1; i >= 0; --i) {
      Bitset p;
      p.Assign(path);
      p.ToggleAt(i);
      findTracePathRange(p, out);
    }
    return out;
  }

  void findTracePathRange(const Bitset& path, std::vector<Pair>& out) {
    if (!root_) return;
    Node* n = top();
    const int len = path.Size();
    if (len == 0) {
      out.push_back({&n->key, &n->value});
      return;
    }
    for (int i = 0; i < len; ++i) {
      const int d = path.IsSetAt(i) ? 1 : 0;
      Node* c = n->child[d];
      if (!c) return;
      if (isLeafLink(n, d, c)) {
        if (i < len - 1) {
          bool first = path.IsSetAt(i + 1);
          for (int j = i + 2; j < len; ++j)
            if (path.IsSetAt(j) != first) return;
        }
        out.push_back({&c->key, &c->value});
        return;
      }
      n = c;
    }
    for (int side = 0; side < 2; ++side) {
      Node* a = n;
      for (;;) {
        Node* c = a->child[side];
        if (!c) return;
        if (isLeafLink(a, side, c)) {
          out.push_back({&c->key, &c->value});
          break;
        }
        a = c;
      }
    }
  }
};

}  // namespace qc::util::patricia
