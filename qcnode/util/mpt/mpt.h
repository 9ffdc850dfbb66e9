// MerklePatriciaTrie: an in-memory bitwise Patricia trie (patricia::TrieCore:
// node layout, search, insertion and removal as in util/patricia) in which
// each key's data has a leaf hash, each branch a hash combining its two sides,
// and the root hash commits to every key's data. It serves tries that are
// built in memory, hashed, proven and thrown away. A search follows 0 bits
// beyond the searched key's end down to a leaf link.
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
  using Key = K;
  using Value = D;
  int64_t nBranch = 0;
  bool isLeaf[2] = {false, false};  // per link: a leaf link
  bool internalHashValid = false;
  bool leafHashValid = false;
  mptNode* child[2] = {nullptr, nullptr};
  K key{};
  D value{};
  H internalHash{};
  H leafHash{};
  size_t index = 0;  // position in a static pool

  static void BranchStale(mptNode* n) { n->internalHashValid = false; }
  static void LeafStale(mptNode* n) { n->leafHashValid = false; }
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
class MerklePatriciaTrie : public patricia::TrieCore<mptNode<K, D, H>, Traits, false> {
  using Core = patricia::TrieCore<mptNode<K, D, H>, Traits, false>;

 public:
  using Node = mptNode<K, D, H>;
  // (count, index, side, sibling hash) → error; side 0: the proven hash is the
  // left input of HashCombine, side 1 the right one.
  using ProofCallback = std::function<Error(int count, int index, int side, const H& sibling)>;

  // (leaf hash, data) of a stored key, computing the leaf hash when stale.
  std::pair<const H*, D*> LookupHash(K key, void* arg) { return LookupHash_(key, arg); }
  std::pair<const H*, D*> LookupHash_(const K& key, void* arg) {
    Node* n = Core::findEqual(key);
    if (!n) return {nullptr, nullptr};
    return {&leafHashOf(n, arg), &n->value};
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
    Node* proven = Core::findLeaf(key, [&](Node* n) { path.push_back(n); }).first;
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

  // Marks the hashes of the key's path stale after its data was changed in
  // place.
  std::pair<bool, Error> UpdateHashFromNode(K key) { return UpdateHashFromNode_(key); }
  std::pair<bool, Error> UpdateHashFromNode_(const K& key) {
    if (!root_) return {false, Error()};
    Node* n = Core::findLeaf(key, Node::BranchStale).first;
    if (!n) return {false, Error::Text(strfmt::Sprintf("Node doesn't exists with the key [%v]\n", key))};
    Node::LeafStale(n);
    return {true, Error()};
  }

  // Differences against `other`: this trie's hashes use arg, the other's otherArg.
  CompareResult<D> Compare(void* arg, void* otherArg, MerklePatriciaTrie* other) {
    CompareResult<D> r;
    if (!other || !root_ || !other->root_ || !root_->child[0] || !other->root_->child[0]) return r;
    Comparer c{this, other, arg, otherArg, &r};
    c.step(childRef(Ref{root_, false}, 0), childRef(Ref{other->root_, false}, 0));
    return r;
  }

  // Iteration in key order. Stands before its first entry: call Next first.
  class Iterator : public gutil::Iterator<K, H> {
   public:
    bool Next() override { return cursor_.Next(); }
    const K& GetKey() override { return cursor_.Current()->key; }
    // A D* to the current data.
    std::any GetData() override { return &cursor_.Current()->value; }
    // The current Node*.
    std::any GetNode() override { return cursor_.Current(); }
    // The current leaf hash, computed with the iterator's arg when stale.
    const H& GetHash() override { return MerklePatriciaTrie::leafHashOf(cursor_.Current(), arg_); }
    D& Data() const { return cursor_.Current()->value; }

   private:
    friend class MerklePatriciaTrie;
    typename Core::Cursor cursor_;
    void* arg_ = nullptr;
  };

  Iterator Begin(void* arg) {
    Iterator it;
    it.arg_ = arg;
    it.cursor_ = Core::walk();
    return it;
  }

 private:
  using Core::isLeafLink;
  using Core::root_;

  struct Ref {
    Node* n;
    bool leaf;
  };
  static Ref childRef(const Ref& r, int side) {
    Node* c = r.n->child[side];
    return Ref{c, c != nullptr && isLeafLink(r.n, side, c)};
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
  // The hash of n's child on `side` (not empty) in the role its link gives it.
  static const H& hashOf(Node* n, int side, void* arg) {
    Node* c = n->child[side];
    return isLeafLink(n, side, c) ? leafHashOf(c, arg) : branchHashOf(c, arg);
  }
  static const H& refHash(const Ref& r, void* arg) { return r.leaf ? leafHashOf(r.n, arg) : branchHashOf(r.n, arg); }

  // The comparison walk of Compare.
  struct Comparer {
    MerklePatriciaTrie* local;
    MerklePatriciaTrie* remote;
    void* arg;
    void* otherArg;
    CompareResult<D>* out;

    // A leaf role never splits: it stands for its one key.
    static int64_t splitOf(const Ref& r) { return r.leaf ? INT64_MAX : r.n->nBranch; }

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

  H rootHash_{};
};

}  // namespace qc::util::mpt
