// TrieCore: the structure shared by the in-memory bitwise Patricia tries
// (PatriciaTrie here, mpt::MerklePatriciaTrie): node ownership, search,
// insertion, removal and walks in key order.
//
// Every node holds one key and tests one key bit, nBranch (bit 0 is the most
// significant bit of the first key byte). The header (root_) holds the first
// key stored, at position -1; its child[0] is the top node, its child[1] stays
// empty. A link to a node at the same or a smaller position is a leaf link and
// stands for that node's key; every other link goes down to a node testing a
// later bit. Each key has one leaf link, inside the subtree of its node.
//
// Key handling comes from a stateless traits type (PatriciaKeyTraits). Keys of
// different lengths must differ at some bit inside the shorter key, since
// bits beyond a key's end read as 0. Searches stop at a bit limit: at a node
// testing a bit at or beyond it they take that node's 0 side without going
// further down. With StopAtKeyEnd the limit is the searched key's bit limit;
// without, there is none and a short key goes on down the 0 sides until a
// leaf link.
//
// The node type has the fields nBranch (int64_t), child[2], key, value and
// index (size_t, its place in a static pool) and names its Key and Value
// types. A node with the field isLeaf[2] (LeafFlagNode) keeps there whether
// each link is a leaf link, which spares a search the load of the node a
// link points at. A node type that caches hashes (HashCachingNode) is told
// which nodes a change makes stale: BranchStale for every node from the top
// down to the change, LeafStale for a node whose value was replaced.
//
// Nodes come from the heap (default) or from a preallocated static pool
// installed by InitStaticTrie, which bounds the number of keys. References
// into the nodes stay valid while that node holds that key. No locks: one
// thread uses a trie at a time.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "util/patricia/nodepool.h"

namespace qc::util::patricia {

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

template <class N>
concept LeafFlagNode = requires(N n) {
  { n.isLeaf[0] } -> std::convertible_to<bool>;
};

template <class N>
concept HashCachingNode = requires(N* n) {
  N::BranchStale(n);
  N::LeafStale(n);
};

template <class Node, class Traits, bool StopAtKeyEnd>
  requires PatriciaKeyTraits<Traits, typename Node::Key>
class TrieCore {
 public:
  using K = typename Node::Key;
  using V = typename Node::Value;

  uint64_t GetCount() const { return leafCount_; }

  // Forgets every key; the pool stays.
  void Clear() {
    freeAll();
    pool_.ResetStatic();
  }

  // Installs a new static pool of `capacity` nodes; keys held before are
  // released first.
  void InitStaticTrie(size_t capacity) {
    freeAll();
    pool_.InitStatic(capacity);
  }

  // Inserts, or replaces the value of a stored key; none when the key runs
  // out of bits before a leaf link or the static pool is exhausted.
  V* Add(K key, V value) { return Add_(key, std::move(value)); }
  V* Add_(const K& key, V value) {
    Node* n = insertNode(key, std::move(value));
    return n ? &n->value : nullptr;
  }

  V* Lookup(K key) { return Lookup_(key); }
  V* Lookup_(const K& key) {
    Node* n = findEqual(key);
    return n ? &n->value : nullptr;
  }

  // The stored key reached by following the key's bits (no equality test).
  std::pair<const K*, V*> FindClosest(K key) { return FindClosest_(key); }
  std::pair<const K*, V*> FindClosest_(const K& key) {
    if (!root_) return {nullptr, nullptr};
    Node* n = findLeaf(key).first;
    if (!n) return {nullptr, nullptr};
    return {&n->key, &n->value};
  }

  bool Remove(K key) { return Remove_(key); }
  bool Remove_(const K& key) {
    if (!root_) return false;
    auto [x, p] = findLeaf(key);
    if (!x || !Traits::KeyEqual(key, x->key)) return false;
    removeNode(x, p);
    return true;
  }

  // Every key in key order; the first callback error stops the walk.
  Error Enum(const std::function<Error(const K&, V&)>& cb) {
    if (!root_) return Error();
    if (top() == root_) return cb(root_->key, root_->value);
    struct Frame {
      Node* n;
      int dir;
    };
    std::vector<Frame> st;
    st.reserve(32);
    st.push_back({top(), 0});
    while (!st.empty()) {
      Frame& f = st.back();
      if (f.dir > 1) {
        st.pop_back();
        continue;
      }
      Node* n = f.n;
      const int d = f.dir++;
      Node* c = n->child[d];
      if (!c) continue;
      if (isLeafLink(n, d, c)) {
        if (Error e = cb(c->key, c->value)) return e;
      } else {
        st.push_back({c, 0});
      }
    }
    return Error();
  }

 protected:
  TrieCore() = default;
  ~TrieCore() { freeAll(); }
  TrieCore(const TrieCore&) = delete;
  TrieCore& operator=(const TrieCore&) = delete;
  TrieCore(TrieCore&& o) noexcept { *this = std::move(o); }
  TrieCore& operator=(TrieCore&& o) noexcept {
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

  // A walk over the keys in key order; it stands before the first key.
  class Cursor {
   public:
    // Steps to the next key; false after the last one.
    bool Next() {
      if (stack_.empty()) return false;
      Node* n = stack_.back();
      stack_.pop_back();
      for (;;) {
        Node* c = n->child[dir_];
        if (!c) return false;
        if (isLeafLink(n, dir_, c)) {
          node_ = c;
          dir_ = 1;
          return true;
        }
        stack_.push_back(c);
        n = c;
        dir_ = 0;
      }
    }
    // The node of the current key.
    Node* Current() const { return node_; }

   private:
    friend class TrieCore;
    std::vector<Node*> stack_;  // nodes whose 1 side is still to walk
    int dir_ = 0;
    Node* node_ = nullptr;
  };

  Cursor walk() const {
    Cursor c;
    if (root_) {
      c.stack_.reserve(32);
      c.stack_.push_back(root_);
    }
    return c;
  }

  Node* top() const { return root_ ? root_->child[0] : nullptr; }
  // Whether n's link on `side`, c (not null), is a leaf link.
  static bool isLeafLink(const Node* n, int side, const Node* c) {
    if constexpr (LeafFlagNode<Node>) {
      (void)c;
      return n->isLeaf[side];
    } else {
      (void)side;
      return c->nBranch <= n->nBranch;
    }
  }

  // The node reached from the top by the key's bits (none where a link is
  // missing) and the last node passed, which holds the link followed;
  // `passed` sees every node passed, from the top down. The trie is not empty.
  template <class Passed>
  std::pair<Node*, Node*> findLeaf(const K& key, Passed&& passed) const {
    [[maybe_unused]] const int64_t nLimit = StopAtKeyEnd ? Traits::KeyBitLimit(key) : 0;
    Node* node = top();
    for (;;) {
      if constexpr (StopAtKeyEnd) {
        if (node->nBranch >= nLimit) break;
      }
      passed(node);
      const int d = Traits::KeyBitAt(key, node->nBranch);
      Node* c = node->child[d];
      if (!c || isLeafLink(node, d, c)) return {c, node};
      node = c;
    }
    passed(node);
    return {node->child[0], node};
  }
  std::pair<Node*, Node*> findLeaf(const K& key) const {
    return findLeaf(key, [](Node*) {});
  }

  Node* findEqual(const K& key) const {
    if (!root_) return nullptr;
    Node* n = findLeaf(key).first;
    return (n && Traits::KeyEqual(key, n->key)) ? n : nullptr;
  }

  Node* root_ = nullptr;
  uint64_t leafCount_ = 0;

 private:
  static void setChild(Node* n, int side, Node* c) {
    n->child[side] = c;
    if constexpr (LeafFlagNode<Node>) n->isLeaf[side] = c != nullptr && c->nBranch <= n->nBranch;
  }
  // After n's position or both its links were replaced.
  static void refreshLeafFlags(Node* n) {
    if constexpr (LeafFlagNode<Node>) {
      for (int s = 0; s < 2; ++s) setChild(n, s, n->child[s]);
    }
  }
  static void branchStale(Node* n) {
    if constexpr (HashCachingNode<Node>) Node::BranchStale(n);
  }

  Node* createNode(int64_t branch, const K& key, V value) {
    Node* n = pool_.CreateNode();
    if (!n) return nullptr;
    n->nBranch = branch;
    n->key = key;
    n->value = std::move(value);
    return n;
  }
  // Releases every node: each is reached by exactly one down link, or is the
  // header.
  void freeAll() {
    if (root_ && !pool_.IsStatic()) {
      std::vector<Node*> all{root_};
      for (size_t i = 0; i < all.size(); ++i) {
        Node* n = all[i];
        for (int s = 0; s < 2; ++s)
          if (Node* c = n->child[s]; c && !isLeafLink(n, s, c)) all.push_back(c);
      }
      for (Node* n : all) delete n;
    }
    root_ = nullptr;
    leafCount_ = 0;
  }

  static void relink(Node* from, Node* oldc, Node* newc) {
    if (from->child[0] == oldc) setChild(from, 0, newc);
    else if (from->child[1] == oldc) setChild(from, 1, newc);
  }
  // m's own leaf link on the side of its key's bit, `other` on the other side.
  static void setChildren(Node* m, int ownSide, Node* other) {
    setChild(m, ownSide, m);
    setChild(m, 1 - ownSide, other);
  }

  // The nodes passed on the way down are marked stale as they are passed: a
  // failed insertion (pool exhausted, key out of bits) leaves them stale, which
  // changes no hash but costs its recomputation.
  Node* insertNode(const K& key, V value) {
    if (!root_) {
      Node* n = createNode(-1, key, std::move(value));
      if (!n) return nullptr;
      setChild(n, 0, n);
      setChild(n, 1, nullptr);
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
        setChildren(m, dir, node);
        ++leafCount_;
        branchStale(root_);
        return m;
      }
      const int d = (node->nBranch < 0 || node->nBranch >= nLimit) ? 0 : Traits::KeyBitAt(key, node->nBranch);
      Node* c = node->child[d];
      if (isLeafLink(node, d, c)) {
        if (node != root_) {
          lastVisited = node;
          branchStale(node);
        }
        auto [pos2, dir2] = Traits::KeyDiffPos(key, c->key, pos, nLimit);
        if (pos2 == nLimit) {
          c->value = std::move(value);
          if constexpr (HashCachingNode<Node>) Node::LeafStale(c);
          branchStale(root_);
          return c;
        }
        Node* m = createNode(pos2, key, std::move(value));
        if (!m) return nullptr;
        setChildren(m, dir2, c);
        relink(lastVisited ? lastVisited : root_, c, m);
        ++leafCount_;
        branchStale(root_);
        return m;
      }
      lastVisited = node;
      branchStale(node);
      nBitPos = node->nBranch + 1;
      node = c;
    }
    return nullptr;
  }

  // Points the link that reaches `target` at `to`; the node holding it (the
  // header when the target was the header: then `to` becomes the header).
  Node* replaceNodeLink(Node* target, Node* to) {
    if (target == root_) {
      root_ = to;
      return to;
    }
    Node* a = root_;
    for (uint64_t guard = 0; guard <= leafCount_ + 1; ++guard) {
      const int side = (a == root_) ? 0 : Traits::KeyBitAt(target->key, a->nBranch);
      Node* c = a->child[side];
      if (c == target) {
        setChild(a, side, to);
        return a;
      }
      if (!c || isLeafLink(a, side, c)) return nullptr;
      a = c;
    }
    return nullptr;
  }

  // Removes x's key; p holds x's leaf link. Unless p is x, p leaves its place
  // (its other link goes to its parent) and takes x's place.
  void removeNode(Node* x, Node* p) {
    if (x == root_ && p == root_) {
      pool_.FreeNode(x);
      root_ = nullptr;
      leafCount_ = 0;
      return;
    }
    Node* changed;  // the node whose link was replaced
    if (x == p) {
      Node* other = x->child[0] == x ? x->child[1] : x->child[0];
      changed = replaceNodeLink(x, other);
    } else {
      Node* other = p->child[0] == x ? p->child[1] : p->child[0];
      changed = replaceNodeLink(p, other);
      p->nBranch = x->nBranch;
      p->child[0] = x->child[0];
      p->child[1] = x->child[1];
      refreshLeafFlags(p);
      branchStale(p);
      if (changed == x) changed = p;
      replaceNodeLink(x, p);
      // p's old parent may now hold a link to p itself (p's own leaf link),
      // which p's smaller position turned into a leaf link.
      if (changed) refreshLeafFlags(changed);
    }
    pool_.FreeNode(x);
    --leafCount_;
    if constexpr (HashCachingNode<Node>) {
      if (changed) markPathTo(changed);
    }
  }

  // Marks every node from the top down to `target` (included) stale.
  void markPathTo(Node* target) {
    if (target == root_) {
      branchStale(root_);
      return;
    }
    Node* a = top();
    for (uint64_t guard = 0; a && guard <= leafCount_; ++guard) {
      branchStale(a);
      if (a == target) return;
      const int d = Traits::KeyBitAt(target->key, a->nBranch);
      Node* c = a->child[d];
      if (!c || isLeafLink(a, d, c)) return;
      a = c;
    }
  }

  NodePool<Node> pool_;
};

}  // namespace qc::util::patricia
