// MerklePatriciaTrie: an in-memory bitwise Patricia trie (the node layout,
// search, insertion and removal rules of util/patricia) in which each key's
// data has a leaf hash, each branch a hash combining its two sides, and the
// root hash commits to every key's data. It serves tries that are built in
// memory, hashed, proven and thrown away.
//
// Key and hash handling come from a stateless traits type (MptTraits): the
// four key operations of PatriciaKeyTraits plus GetNodeDataHash(data, arg),
// HashCombine(h0, h1) and HashEqual(h1, h2). `arg` is an opaque value handed
// to every leaf hashing call; cached hashes do not record it, so every
// hashing call on one trie passes the same arg.
//
// Hashes are computed lazily and cached in the nodes behind validity flags;
// a change marks only the nodes on one path stale. Reading the root hash,
// building a proof or comparing therefore writes into the nodes.
//
// The trie owns its nodes: from the heap by default, or from a preallocated
// static pool installed by InitStaticTrie (which bounds the number of keys).
// References returned by queries point into the nodes and stay valid while
// that node holds that key. No locks: one thread uses a trie at a time.
#pragma once

#include <any>
#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "util/gutil/dbgutil.h"
#include "util/patricia/patricia.h"
#include "util/strfmt/strfmt.h"

namespace qc::util::mpt {

using patricia::GetDiffPos;

template <class T, class K, class D, class H>
concept MptTraits = patricia::PatriciaKeyTraits<T, K> && requires(const D& d, void* arg, const H& h) {
  { T::GetNodeDataHash(d, arg) } -> std::convertible_to<H>;
  { T::HashCombine(h, h) } -> std::convertible_to<H>;
  { T::HashEqual(h, h) } -> std::convertible_to<bool>;
};

template <class K, class D, class H>
struct mptNode {
  int64_t nBranch = 0;
  bool isLeaf[2] = {false, false};
  bool internalHashValid = false;
  bool leafHashValid = false;
  mptNode* child[2] = {nullptr, nullptr};
  K key{};
  D value{};
  H internalHash{};
  H leafHash{};
  size_t index = 0;  // position in a static pool
};

// Element 0 from this trie, element 1 from the other trie of a comparison.
template <class D>
using NodeDataPair = std::array<D, 2>;

template <class D>
struct CompareResult {
  std::vector<D> more;                  // data of keys only in this trie
  std::vector<D> less;                  // data of keys only in the other trie
  std::vector<NodeDataPair<D>> diff;    // keys in both whose leaf hashes differ
};

template <class K, class D, class H, class Traits>
  requires MptTraits<Traits, K, D, H>
class MerklePatriciaTrie {
 public:
  using Node = mptNode<K, D, H>;
  // (count, index, side, sibling hash) → error; side 0: the proven hash is the
  // left input of HashCombine, side 1 the right one.
  using ProofCallback = std::function<Error(int count, int index, int side, const H& sibling)>;

  MerklePatriciaTrie() = default;
  ~MerklePatriciaTrie() { freeAll(); }
  MerklePatriciaTrie(const MerklePatriciaTrie&) = delete;
  MerklePatriciaTrie& operator=(const MerklePatriciaTrie&) = delete;
  MerklePatriciaTrie(MerklePatriciaTrie&& o) noexcept { *this = std::move(o); }
  MerklePatriciaTrie& operator=(MerklePatriciaTrie&& o) noexcept {
    if (this != &o) {
      freeAll();
      root_ = o.root_;
      leafCount_ = o.leafCount_;
      pool_ = std::move(o.pool_);
      rootHash_ = o.rootHash_;
      o.root_ = nullptr;
      o.leafCount_ = 0;
    }
    return *this;
  }

  uint64_t GetCount() const { return leafCount_; }

  // Installs a new static pool of `capacity` nodes. Meant for an empty trie;
  // keys held before are released first.
  void InitStaticTrie(size_t capacity) {
    freeAll();
    pool_.InitStatic(capacity);
  }

  // Inserts, or replaces the data of a stored key; none when the key runs out
  // of bits before a leaf link or the static pool is exhausted.
  D* Add(K key, D data) { return Add_(key, std::move(data)); }
  D* Add_(const K& key, D data) {
    Node* n = insertNode(key, std::move(data));
    return n ? &n->value : nullptr;
  }

  D* Lookup(K key) { return Lookup_(key); }
  D* Lookup_(const K& key) {
    Node* n = findEqual(key);
    return n ? &n->value : nullptr;
  }

  // (leaf hash, data) of a stored key, computing the leaf hash when stale.
  std::pair<const H*, D*> LookupHash(K key, void* arg) { return LookupHash_(key, arg); }
  std::pair<const H*, D*> LookupHash_(const K& key, void* arg) {
    Node* n = findEqual(key);
    if (!n) return {nullptr, nullptr};
    return {&leafHashOf(n, arg), &n->value};
  }

  // The stored key reached by following the key's bits (no equality test).
  std::pair<const K*, D*> FindClosest(K key) { return FindClosest_(key); }
  std::pair<const K*, D*> FindClosest_(const K& key) {
    if (!root_) return {nullptr, nullptr};
    Node* n = findLeafNodeAndPath(key, nullptr);
    if (!n) return {nullptr, nullptr};
    return {&n->key, &n->value};
  }

  bool Remove(K key) { return Remove_(key); }
  bool Remove_(const K& key) {
    if (!root_) return false;
    std::vector<Node*> path;
    Node* x = findLeafNodeAndPath(key, &path);
    if (!x || !Traits::KeyEqual(key, x->key)) return false;
    removeNode(x, path.empty() ? root_ : path.back());
    return true;
  }

  // The zero hash for an empty trie; otherwise the top's hash in its role.
  const H& GetRootHash(void* arg) {
    if (!root_) {
      rootHash_ = H{};
      return rootHash_;
    }
    return hashOf(root_, 0, arg);
  }

  Error BuildMerkleProof(void* arg, K key, const ProofCallback& cb) { return BuildMerkleProof_(arg, key, cb); }
  Error BuildMerkleProof_(void* arg, const K& key, const ProofCallback& cb) {
    if (!root_) return Error::Text("invalid shapshot");
    std::vector<Node*> path;
    Node* proven = findLeafNodeAndPath(key, &path);
    if (!proven || !Traits::KeyEqual(key, proven->key)) return Error::Text("invalid key");
    const int count = static_cast<int>(path.size());
    for (int index = 0; index < count; ++index) {
      Node* branch = path[static_cast<size_t>(count - 1 - index)];
      if (branch->child[0] == proven) {
        if (branch->child[1]) {
          if (Error e = cb(count, index, 0, hashOf(branch, 1, arg))) return e;
        }
      } else {
        if (Error e = cb(count, index, 1, hashOf(branch, 0, arg))) return e;
      }
      proven = branch;
    }
    return Error();
  }

  // Marks the key's hashes stale after its data was changed in place.
  std::pair<bool, Error> UpdateHashFromNode(K key) { return UpdateHashFromNode_(key); }
  std::pair<bool, Error> UpdateHashFromNode_(const K& key) {
    if (!root_) return {false, Error()};
    std::vector<Node*> path;
    Node* n = findLeafNodeAndPath(key, &path);
    if (!n) return {false, Error::Text(strfmt::Sprintf("Node doesn't exists with the key [%v]\n", key))};
    n->leafHashValid = false;
    for (Node* p : path) p->internalHashValid = false;
    return {true, Error()};
  }

  // Differences against `other`: this trie's hashes use arg, the other's otherArg.
  CompareResult<D> Compare(void* arg, void* otherArg, MerklePatriciaTrie* other) {
    CompareResult<D> r;
    if (!other || !root_ || !other->root_ || !root_->child[0] || !other->root_->child[0]) return r;
    Comparer c{this, other, arg, otherArg, &r};
    c.step(Ref{root_->child[0], root_->isLeaf[0]}, Ref{other->root_->child[0], other->root_->isLeaf[0]});
    return r;
  }

  // Every key in key order; the first callback error stops the walk.
  Error Enum(const std::function<Error(const K&, D&)>& cb) {
    if (!root_) return Error();
    if (root_->isLeaf[0]) return cb(root_->key, root_->value);
    struct Frame {
      Node* n;
      int dir;
    };
    std::vector<Frame> st;
    st.reserve(32);
    st.push_back({root_->child[0], 0});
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
      if (n->isLeaf[d]) {
        if (Error e = cb(c->key, c->value)) return e;
      } else {
        st.push_back({c, 0});
      }
    }
    return Error();
  }

  // Iteration in key order. Stands before its first entry: call Next first.
  class Iterator : public gutil::Iterator<K, H> {
   public:
    bool Next() override {
      if (top_ == 0) return false;
      Node* n = stack_[--top_];
      for (;;) {
        Node* c = n->child[dir_];
        if (!c) return false;
        if (n->isLeaf[dir_]) {
          node_ = c;
          dir_ = 1;
          return true;
        }
        if (top_ == stack_.size()) return false;
        stack_[top_++] = c;
        n = c;
        dir_ = 0;
      }
    }
    const K& GetKey() override { return node_->key; }
    // A D* to the current data.
    std::any GetData() override { return &node_->value; }
    // The current Node*.
    std::any GetNode() override { return node_; }
    // The current leaf hash, computed with the iterator's arg when stale.
    const H& GetHash() override { return MerklePatriciaTrie::leafHashOf(node_, arg_); }
    D& Data() const { return node_->value; }

   private:
    friend class MerklePatriciaTrie;
    std::array<Node*, 33> stack_{};
    size_t top_ = 0;
    int dir_ = 0;
    Node* node_ = nullptr;
    void* arg_ = nullptr;
  };

  Iterator Begin(void* arg) {
    Iterator it;
    it.arg_ = arg;
    if (root_) it.stack_[it.top_++] = root_;
    return it;
  }

 private:
  struct Ref {
    Node* n;
    bool leaf;
  };

  static bool childIsLeaf(const Node* n, int side) {
    const Node* c = n->child[side];
    return c != nullptr && c->nBranch <= n->nBranch;
  }
  static void setChild(Node* n, int side, Node* c) {
    n->child[side] = c;
    n->isLeaf[side] = childIsLeaf(n, side);
  }
  static void refreshFlags(Node* n) {
    n->isLeaf[0] = childIsLeaf(n, 0);
    n->isLeaf[1] = childIsLeaf(n, 1);
  }

  static const H& leafHashOf(Node* n, void* arg) {
    if (!n->leafHashValid) {
      n->leafHash = Traits::GetNodeDataHash(n->value, arg);
      n->leafHashValid = true;
    }
    return n->leafHash;
  }
  static const H& branchHashOf(Node* n, void* arg) {
    if (!n->internalHashValid) {
      Node* c0 = n->child[0];
      Node* c1 = n->child[1];
      if (c0 && c1) {
        H h0 = hashOf(n, 0, arg);
        n->internalHash = Traits::HashCombine(h0, hashOf(n, 1, arg));
      } else if (c0 || c1) {
        n->internalHash = hashOf(n, c0 ? 0 : 1, arg);
      } else {
        n->internalHash = H{};
      }
      n->internalHashValid = true;
    }
    return n->internalHash;
  }
  // The hash of n's child on `side` in the role its link gives it.
  static const H& hashOf(Node* n, int side, void* arg) {
    Node* c = n->child[side];
    return n->isLeaf[side] ? leafHashOf(c, arg) : branchHashOf(c, arg);
  }
  static const H& refHash(const Ref& r, void* arg) { return r.leaf ? leafHashOf(r.n, arg) : branchHashOf(r.n, arg); }

  Node* findEqual(const K& key) {
    if (!root_) return nullptr;
    Node* n = findLeafNodeAndPath(key, nullptr);
    return (n && Traits::KeyEqual(key, n->key)) ? n : nullptr;
  }

  // The node reached by the key's bits from the top; `path` gets the branch
  // nodes passed, from the top down to the last one before the leaf link.
  // Bits at or beyond the key's limit read as 0, so a short key goes on down
  // the 0 sides until a leaf link.
  Node* findLeafNodeAndPath(const K& key, std::vector<Node*>* path) const {
    Node* node = root_->child[0];
    for (;;) {
      if (path) path->push_back(node);
      const int d = Traits::KeyBitAt(key, node->nBranch);
      Node* c = node->child[d];
      if (!c || node->isLeaf[d]) return c;
      node = c;
    }
  }

  // Marks the branch hash of every node from the top down to `target` (the
  // target included) stale.
  void markPathTo(Node* target) {
    if (target == root_) {
      root_->internalHashValid = false;
      return;
    }
    Node* a = root_->child[0];
    for (uint64_t guard = 0; a && guard <= leafCount_; ++guard) {
      a->internalHashValid = false;
      if (a == target) return;
      const int d = Traits::KeyBitAt(target->key, a->nBranch);
      if (a->isLeaf[d]) return;
      a = a->child[d];
    }
  }

  Node* createNode(int64_t branch, const K& key, D data) {
    Node* n = pool_.CreateNode();
    if (!n) return nullptr;
    n->nBranch = branch;
    n->key = key;
    n->value = std::move(data);
    return n;
  }
  void freeNode(Node* n) { pool_.FreeNode(n); }
  // Releases every node: each is reached by exactly one down link, or is the header.
  void freeAll() {
    if (root_ && !pool_.IsStatic()) {
      std::vector<Node*> all{root_};
      for (size_t i = 0; i < all.size(); ++i) {
        Node* n = all[i];
        for (int s = 0; s < 2; ++s)
          if (n->child[s] && !n->isLeaf[s]) all.push_back(n->child[s]);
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
  static void setChildren(Node* m, Node* other, int dir) {
    if (dir == 1) {
      setChild(m, 0, other);
      setChild(m, 1, m);
    } else {
      setChild(m, 0, m);
      setChild(m, 1, other);
    }
  }

  Node* insertNode(const K& key, D data) {
    if (!root_) {
      Node* n = createNode(-1, key, std::move(data));
      if (!n) return nullptr;
      setChild(n, 0, n);
      setChild(n, 1, nullptr);
      root_ = n;
      leafCount_ = 1;
      return n;
    }
    const int64_t nLimit = Traits::KeyBitLimit(key);
    std::vector<Node*> visited;
    auto markVisited = [&] {
      root_->internalHashValid = false;
      for (Node* v : visited) v->internalHashValid = false;
    };
    Node* node = root_->child[0];
    int64_t nBitPos = 0;
    while (nBitPos < nLimit) {
      auto [pos, dir] = Traits::KeyDiffPos(key, node->key, nBitPos, std::min(node->nBranch + 1, nLimit));
      if (pos < node->nBranch) {
        Node* m = createNode(pos, key, std::move(data));
        if (!m) return nullptr;
        relink(visited.empty() ? root_ : visited.back(), node, m);
        setChildren(m, node, dir);
        ++leafCount_;
        markVisited();
        return m;
      }
      const int d = (node->nBranch < 0 || node->nBranch >= nLimit) ? 0 : Traits::KeyBitAt(key, node->nBranch);
      Node* c = node->child[d];
      if (node->isLeaf[d]) {
        if (node != root_) visited.push_back(node);
        auto [pos2, dir2] = Traits::KeyDiffPos(key, c->key, pos, nLimit);
        if (pos2 == nLimit) {
          c->value = std::move(data);
          c->leafHashValid = false;
          markVisited();
          return c;
        }
        Node* m = createNode(pos2, key, std::move(data));
        if (!m) return nullptr;
        setChildren(m, c, dir2);
        relink(visited.empty() ? root_ : visited.back(), c, m);
        ++leafCount_;
        markVisited();
        return m;
      }
      visited.push_back(node);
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
      if (a->child[side] == target) {
        setChild(a, side, to);
        return a;
      }
      if (!a->child[side] || a->isLeaf[side]) return nullptr;
      a = a->child[side];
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
    Node* changed;
    if (x == p) {
      Node* other = x->child[0] == x ? x->child[1] : x->child[0];
      changed = replaceNodeLink(x, other);
    } else {
      Node* other = p->child[0] == x ? p->child[1] : p->child[0];
      changed = replaceNodeLink(p, other);
      p->nBranch = x->nBranch;
      p->child[0] = x->child[0];
      p->child[1] = x->child[1];
      refreshFlags(p);
      p->internalHashValid = false;
      if (changed == x) changed = p;
      replaceNodeLink(x, p);
      // p's old parent may now hold a link to p itself (p's own leaf link),
      // which p's smaller position turned into a leaf link.
      if (changed) refreshFlags(changed);
    }
    freeNode(x);
    --leafCount_;
    if (changed) markPathTo(changed);
  }

  // The comparison walk of Compare.
  struct Comparer {
    MerklePatriciaTrie* local;
    MerklePatriciaTrie* remote;
    void* arg;
    void* otherArg;
    CompareResult<D>* out;

    // A leaf role never splits: it stands for its one key.
    static int64_t splitOf(const Ref& r) { return r.leaf ? INT64_MAX : r.n->nBranch; }
    static Ref childRef(const Ref& r, int side) { return Ref{r.n->child[side], r.n->isLeaf[side]}; }

    void reportAll(const Ref& r, int kind) {
      if (!r.n) return;
      std::vector<Ref> st{r};
      while (!st.empty()) {
        Ref c = st.back();
        st.pop_back();
        if (c.leaf) {
          (kind == 1 ? out->more : out->less).push_back(c.n->value);
          continue;
        }
        // 0 side first: push the 1 side below it.
        for (int s = 1; s >= 0; --s)
          if (c.n->child[s]) st.push_back(childRef(c, s));
      }
    }

    void step(Ref L, Ref R) {
      for (;;) {
        if (!L.n) {
          reportAll(R, 2);
          return;
        }
        if (!R.n) {
          reportAll(L, 1);
          return;
        }
        const int64_t lb = splitOf(L), rb = splitOf(R);
        if (!L.leaf && rb > lb) {
          const int a = Traits::KeyBitAt(R.n->key, lb);
          reportAll(childRef(L, 1 - a), 1);
          L = childRef(L, a);
          continue;
        }
        if (!R.leaf && lb > rb) {
          const int a = Traits::KeyBitAt(L.n->key, rb);
          reportAll(childRef(R, 1 - a), 2);
          R = childRef(R, a);
          continue;
        }
        if (Traits::HashEqual(refHash(L, arg), refHash(R, otherArg))) return;
        if (L.leaf) {  // both leaves
          if (Traits::KeyEqual(L.n->key, R.n->key)) {
            out->diff.push_back(NodeDataPair<D>{L.n->value, R.n->value});
          } else {
            out->more.push_back(L.n->value);
            out->less.push_back(R.n->value);
          }
          return;
        }
        // Both branches testing the same bit.
        step(childRef(L, 0), childRef(R, 0));
        L = childRef(L, 1);
        R = childRef(R, 1);
      }
    }
  };

  Node* root_ = nullptr;
  uint64_t leafCount_ = 0;
  patricia::NodePool<Node> pool_;
  H rootHash_{};
};

}  // namespace qc::util::mpt
