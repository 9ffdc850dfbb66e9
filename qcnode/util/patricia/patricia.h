// PatriciaTrie: an in-memory bitwise Patricia trie without hashes, an ordered
// map from keys to values in which every node holds one key and tests one key
// bit (bit 0 is the most significant bit of the first key byte). Besides
// lookup, closest-key search, insertion, removal, enumeration and iteration it
// answers hypercube position queries over the trace paths of keys.
//
// Key handling comes from a stateless traits type (PatriciaKeyTraits).
// Keys of different lengths must differ at some bit inside the shorter key,
// since bits beyond a key's end read as 0.
//
// The trie owns its nodes. Nodes come from the heap (default) or from a
// preallocated static pool installed by InitStaticTrie, which bounds the
// number of keys. Query results (references, KeyValuePair) point into the
// nodes and stay valid while that node holds that key. No locks: one thread
// uses a trie at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/bitset/bitset.h"
#include "util/cerrors/error.h"
#include "util/patricia/nodepool.h"

namespace qc::util::patricia {

using bitset::Bitset;

// The first position in [nStart, nLimit) where the bits of k1 and k2 differ
// and k1's bit there; (nLimit, k1's bit at nLimit-1) when none differs,
// (nLimit, 0) for an empty range, (nStart, 0) when nLimit < nStart.
template <class K, class BitAt>
std::pair<int64_t, int> GetDiffPos(BitAt&& getBitAt, const K& k1, const K& k2, int64_t nStart, int64_t nLimit) {
  if (nLimit < nStart) return {nStart, 0};
  for (int64_t i = nStart; i < nLimit; ++i) {
    int b1 = getBitAt(k1, i);
    if (b1 != getBitAt(k2, i)) return {i, b1};
  }
  if (nLimit == nStart) return {nLimit, 0};
  return {nLimit, getBitAt(k1, nLimit - 1)};
}

template <class T, class K>
concept PatriciaKeyTraits = requires(const K& k, int64_t i) {
  { T::KeyBitAt(k, i) } -> std::convertible_to<int>;
  { T::KeyBitLimit(k) } -> std::convertible_to<int64_t>;
  { T::KeyDiffPos(k, k, i, i) } -> std::convertible_to<std::pair<int64_t, int>>;
  { T::KeyEqual(k, k) } -> std::convertible_to<bool>;
};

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
class PatriciaTrie {
 public:
  using Node = patriciaNode<K, V>;
  using Pair = KeyValuePair<K, V>;

  PatriciaTrie() = default;
  ~PatriciaTrie() { freeAll(); }
  PatriciaTrie(const PatriciaTrie&) = delete;
  PatriciaTrie& operator=(const PatriciaTrie&) = delete;
  PatriciaTrie(PatriciaTrie&& o) noexcept { *this = std::move(o); }
  PatriciaTrie& operator=(PatriciaTrie&& o) noexcept {
    if (this != &o) {
      freeAll();
      root_ = o.root_;
      leafCount_ = o.leafCount_;
      pool_ = std::move(o.pool_);
      o.root_ = nullptr;
      o.leafCount_ = 0;
    }
    return *this;
  }

  uint64_t GetCount() const { return leafCount_; }

  // Forgets every key; the pool stays.
  void Clear() {
    freeAll();
    pool_.ResetStatic();
  }

  // Installs a new static pool of `capacity` nodes and clears the trie.
  void InitStaticTrie(size_t capacity) {
    freeAll();
    pool_.InitStatic(capacity);
  }

  V* Add(K key, V value) { return Add_(key, std::move(value)); }
  V* Add_(const K& key, V value) {
    Node* n = insertNode(key, std::move(value));
    return n ? &n->value : nullptr;
  }

  V* Lookup(K key) { return Lookup_(key); }
  V* Lookup_(const K& key) {
    if (!root_) return nullptr;
    auto [n, p] = findLeafNode(top(), key, Traits::KeyBitLimit(key));
    if (n && Traits::KeyEqual(key, n->key)) return &n->value;
    return nullptr;
  }

  std::pair<const K*, V*> FindClosest(K key) { return FindClosest_(key); }
  std::pair<const K*, V*> FindClosest_(const K& key) {
    if (!root_) return {nullptr, nullptr};
    auto [n, p] = findLeafNode(top(), key, Traits::KeyBitLimit(key));
    if (!n) return {nullptr, nullptr};
    return {&n->key, &n->value};
  }

  bool Remove(K key) { return Remove_(key); }
  bool Remove_(const K& key) {
    if (!root_) return false;
    auto [x, p] = findLeafNode(top(), key, Traits::KeyBitLimit(key));
    if (!x || !Traits::KeyEqual(key, x->key)) return false;
    removeNode(x, p);
    return true;
  }

  // Every entry in key order; the first callback error stops the walk.
  Error Enum(const std::function<Error(const K&, V&)>& cb) {
    if (!root_) return Error();
    if (top() == root_) return cb(root_->key, root_->value);
    struct Frame {
      Node* n;
      int dir;
    };
    std::vector<Frame> st{{top(), 0}};
    while (!st.empty()) {
      Frame& f = st.back();
      if (f.dir > 1) {
        st.pop_back();
        continue;
      }
      Node* n = f.n;
      Node* c = n->child[f.dir++];
      if (!c) continue;
      if (isChildLeaf(n, c)) {
        if (Error e = cb(c->key, c->value)) return e;
      } else {
        st.push_back({c, 0});
      }
    }
    return Error();
  }

  class Iterator {
   public:
    bool Next() {
      if (stack_.empty()) return false;
      Node* n = stack_.back();
      stack_.pop_back();
      for (;;) {
        Node* c = n->child[dir_];
        if (!c) return false;
        if (c->nBranch <= n->nBranch) {
          node_ = c;
          dir_ = 1;
          return true;
        }
        stack_.push_back(c);
        n = c;
        dir_ = 0;
      }
    }
    const K& GetKey() const { return node_->key; }
    V& GetData() const { return node_->value; }
    void* Arg() const { return arg_; }

   private:
    friend class PatriciaTrie;
    std::vector<Node*> stack_;
    int dir_ = 0;
    Node* node_ = nullptr;
    void* arg_ = nullptr;
  };

  Iterator Begin(void* arg = nullptr) {
    Iterator it;
    it.arg_ = arg;
    if (root_) it.stack_.push_back(root_);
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
      if (isChildLeaf(n, c)) {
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
  Node* top() const { return root_ ? root_->child[0] : nullptr; }
  static bool isChildLeaf(const Node* n, const Node* c) { return c->nBranch <= n->nBranch; }

  std::pair<Node*, Node*> findLeafNode(Node* node, const K& key, int64_t nLimit) const {
    while (node->nBranch < nLimit) {
      Node* c = node->child[Traits::KeyBitAt(key, node->nBranch)];
      if (!c) return {nullptr, node};
      if (isChildLeaf(node, c)) return {c, node};
      node = c;
    }
    return {node->child[0], node};
  }

  Node* createNode(int64_t branch, const K& key, V value) {
    Node* n = pool_.CreateNode();
    if (!n) return nullptr;
    n->nBranch = branch;
    n->key = key;
    n->value = std::move(value);
    return n;
  }
  void freeNode(Node* n) { pool_.FreeNode(n); }
  // Releases every node (each is reached by exactly one down link, or is the
  // header).
  void freeAll() {
    if (root_ && !pool_.IsStatic()) {
      std::vector<Node*> all{root_};
      for (size_t i = 0; i < all.size(); ++i) {
        Node* n = all[i];
        for (Node* c : n->child)
          if (c && !isChildLeaf(n, c)) all.push_back(c);
      }
      for (Node* n : all) delete n;
    }
    root_ = nullptr;
    leafCount_ = 0;
  }

  static void relink(Node* from, Node* oldc, Node* newc) {
    if (from->child[0] == oldc) from->child[0] = newc;
    else if (from->child[1] == oldc) from->child[1] = newc;
  }

  Node* insertNode(const K& key, V value) {
    if (!root_) {
      Node* n = createNode(-1, key, std::move(value));
      if (!n) return nullptr;
      n->child[0] = n;
      n->child[1] = nullptr;
      root_ = n;
      leafCount_ = 1;
      return n;
    }
    const int64_t nLimit = Traits::KeyBitLimit(key);
    Node* node = top();
    int64_t nBitPos = 0;
    Node* lastVisited = nullptr;
    while (nBitPos < nLimit) {
      auto [pos, dir] = Traits::KeyDiffPos(key, node->key, nBitPos, std::min(node->nBranch + 1, nLimit));
      if (pos < node->nBranch) {
        Node* m = createNode(pos, key, std::move(value));
        if (!m) return nullptr;
        relink(lastVisited ? lastVisited : root_, node, m);
        if (dir == 1) {
          m->child[0] = node;
          m->child[1] = m;
        } else {
          m->child[0] = m;
          m->child[1] = node;
        }
        ++leafCount_;
        return m;
      }
      int d = (node->nBranch < 0 || node->nBranch >= nLimit) ? 0 : Traits::KeyBitAt(key, node->nBranch);
      Node* c = node->child[d];
      if (isChildLeaf(node, c)) {
        if (node != root_) lastVisited = node;
        auto [pos2, dir2] = Traits::KeyDiffPos(key, c->key, pos, nLimit);
        if (pos2 == nLimit) {
          c->value = std::move(value);
          return c;
        }
        Node* m = createNode(pos2, key, std::move(value));
        if (!m) return nullptr;
        if (dir2 == 1) {
          m->child[0] = c;
          m->child[1] = m;
        } else {
          m->child[0] = m;
          m->child[1] = c;
        }
        relink(lastVisited ? lastVisited : root_, c, m);
        ++leafCount_;
        return m;
      }
      lastVisited = node;
      nBitPos = node->nBranch + 1;
      node = c;
    }
    return nullptr;
  }

  Node* replaceNodeLink(Node* target, Node* to) {
    if (target == root_) {
      root_ = to;
      return to;
    }
    Node* a = root_;
    for (uint64_t guard = 0; guard <= leafCount_ + 1; ++guard) {
      Node** link = (a == root_) ? &a->child[0] : &a->child[Traits::KeyBitAt(target->key, a->nBranch)];
      if (*link == target) {
        *link = to;
        return a;
      }
      if (!*link || isChildLeaf(a, *link)) return nullptr;
      a = *link;
    }
    return nullptr;
  }

  void removeNode(Node* x, Node* p) {
    if (x == root_ && p == root_) {
      freeNode(x);
      root_ = nullptr;
      leafCount_ = 0;
      return;
    }
    if (x == p) {
      Node* other = x->child[0] == x ? x->child[1] : x->child[0];
      replaceNodeLink(x, other);
    } else {
      Node* other = p->child[0] == x ? p->child[1] : p->child[0];
      replaceNodeLink(p, other);
      p->nBranch = x->nBranch;
      p->child[0] = x->child[0];
      p->child[1] = x->child[1];
      replaceNodeLink(x, p);
    }
    freeNode(x);
    --leafCount_;
  }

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
      Node* c = n->child[path.IsSetAt(i) ? 1 : 0];
      if (!c) return;
      if (isChildLeaf(n, c)) {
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
        if (isChildLeaf(a, c)) {
          out.push_back({&c->key, &c->value});
          break;
        }
        a = c;
      }
    }
  }

  Node* root_ = nullptr;
  uint64_t leafCount_ = 0;
  NodePool<Node> pool_;
};

}  // namespace qc::util::patricia
