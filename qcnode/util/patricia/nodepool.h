// NodePool: where the nodes of an in-memory bitwise trie come from. Heap
// nodes by default; after InitStatic(capacity), a preallocated array whose
// free list runs through the free nodes' nBranch fields. A node handed out is
// cleared like a new one. The pool does not know the trie's structure: the
// trie releases its heap nodes itself (FreeNode) before Reset or destruction.
// Node needs the fields nBranch (int64_t) and index (size_t). Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qc::util::patricia {

template <class Node>
class NodePool {
 public:
  bool IsStatic() const { return !static_.empty(); }

  // A fresh static array of `capacity` nodes; nodes handed out before are gone.
  void InitStatic(size_t capacity) {
    static_ = std::vector<Node>(capacity);
    for (size_t i = 0; i < capacity; ++i) {
      static_[i].nBranch = static_cast<int64_t>(i + 1);
      static_[i].index = i;
    }
    firstFree_ = 0;
  }
  // Every static node free again.
  void ResetStatic() {
    if (IsStatic()) InitStatic(static_.size());
  }

  // A cleared node, or none when the static array is exhausted.
  Node* CreateNode() {
    if (!IsStatic()) return new Node();
    if (firstFree_ >= static_.size()) return nullptr;
    const size_t idx = firstFree_;
    Node* n = &static_[idx];
    firstFree_ = static_cast<size_t>(n->nBranch);
    *n = Node{};
    n->index = idx;
    return n;
  }
  void FreeNode(Node* n) {
    if (!IsStatic()) {
      delete n;
      return;
    }
    const size_t idx = n->index;
    *n = Node{};
    n->index = idx;
    n->nBranch = static_cast<int64_t>(firstFree_);
    firstFree_ = idx;
  }

 private:
  std::vector<Node> static_;
  size_t firstFree_ = 0;
};

}  // namespace qc::util::patricia
