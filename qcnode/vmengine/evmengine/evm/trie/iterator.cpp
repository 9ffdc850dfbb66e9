/*
 * Walks a trie in pre-order with a stack holding the states of the current path. A peek finds and
 * loads the next node without entering it; a push then enters it and moves the parent's child
 * index on. Next does both, while seek pushes nodes until the peeked one is at or after the start
 * key and leaves that one for the first Next. Loaded nodes are kept in the stack states, and a
 * failed load pushes nothing, so a later call can ask for the same node again.
 */
#include "vmengine/evmengine/evm/trie/iterator.h"

#include <algorithm>

#include "util/assert/assert.h"
#include "vmengine/evmengine/evm/trie/hasher.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::trie {

namespace {

const Error& errIteratorEnd() {
  static const Error e = Error::Text("end of iteration");
  return e;
}

// Byte-wise comparison of nibble strings; a prefix compares before.
int compareNibbles(ByteView a, ByteView b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end()) < 0
             ? -1
             : (std::equal(a.begin(), a.end(), b.begin(), b.end()) ? 0 : 1);
}

bool hasPrefix(ByteView s, ByteView prefix) {
  // The size test comes first because equal would otherwise read past the end of s. An empty
  // prefix matches, so a seek never drops the root for a mismatch.
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

struct nodeIteratorState {
  common::Hash hash{};
  Node node;
  common::Hash parent{};
  // The last child entered: -1 before the first, then the branch slot, or 0 for a short node's
  // only child.
  int index = -1;
  // Length of the path above this node; pop cuts path_ back to it.
  size_t pathlen = 0;
};

// A child found by the child step: its entry and its path.
struct childStep {
  std::shared_ptr<nodeIteratorState> state;
  Bytes path;
  int index = 0;  // the branch slot (branches only)
};

// Also zero for a hash node, whose hash resolve fills in when it loads the node.
common::Hash cachedHash(const Node& n) {
  if (!n) return {};
  if (n->kind == NodeKind::Full) {
    const Bytes& h = as<fullNode>(n).flags.hash;
    return h.empty() ? common::Hash{} : common::BytesToHash(h);
  }
  if (n->kind == NodeKind::Short) {
    const Bytes& h = as<shortNode>(n).flags.hash;
    return h.empty() ? common::Hash{} : common::BytesToHash(h);
  }
  return {};
}

std::optional<childStep> findChild(const fullNode& n, int index, const Bytes& path, const common::Hash& ancestor) {
  for (; index < static_cast<int>(n.Children.size()); ++index) {
    const Node& child = n.Children[static_cast<size_t>(index)];
    if (!child) continue;
    childStep c;
    c.state = std::make_shared<nodeIteratorState>();
    c.state->hash = cachedHash(child);
    c.state->node = child;
    c.state->parent = ancestor;
    c.state->index = -1;
    c.state->pathlen = path.size();
    c.path = path;
    // Slot 16, the branch's value, appends 16 and so gives the path its terminator.
    c.path.push_back(static_cast<uint8_t>(index));
    c.index = index;
    return c;
  }
  return std::nullopt;
}

class nodeIterator final : public NodeIterator {
 public:
  explicit nodeIterator(Trie& t) : trie_(t) {}

  // Starts the walk: finished for an empty trie, else positioned by seek.
  void start(ByteView startKey) {
    if (trie_.HashRoot() == emptyRoot()) {
      err_ = errIteratorEnd();
      return;
    }
    // This runs before the caller can add a resolver, so it loads through the trie's reader alone.
    // After a failure the first Next seeks again, by then with the resolver if one was added.
    err_ = seek(startKey);
  }

  void AddResolver(ethdb::KeyValueReader* resolver) override { resolver_ = resolver; }

  qc::Error Error() override {
    if (qc::Error::Same(err_, errIteratorEnd())) return qc::Error();
    return err_;
  }

  common::Hash Hash() override { return stack_.empty() ? common::Hash{} : stack_.back()->hash; }
  common::Hash Parent() override { return stack_.empty() ? common::Hash{} : stack_.back()->parent; }
  bool Leaf() override { return hasTerm(path_); }
  ByteView Path() override { return path_; }

  Bytes LeafKey() override {
    if (!atValue()) return {};
    return hexToKeybytes(path_);
  }
  ByteView LeafBlob() override {
    if (!atValue()) return {};
    return as<valueNode>(stack_.back()->node).data;
  }
  std::vector<Bytes> LeafProof() override {
    if (!atValue()) return {};
    pooledHasher h(false);
    std::vector<Bytes> proofs;
    proofs.reserve(stack_.size());
    // The value on top is left out because the node above it contains it. Embedded nodes are
    // skipped for the same reason, but the root is kept even when it encodes to under 32 bytes,
    // since a proof has to start with it.
    for (size_t i = 0; i + 1 < stack_.size(); ++i) {
      auto [collapsed, hashed] = h->proofHash(stack_[i]->node);
      if (hashed->kind == NodeKind::Hash || i == 0) proofs.push_back(nodeToBytes(collapsed));
    }
    return proofs;
  }

  Bytes NodeBlob() override {
    const common::Hash h = Hash();
    if (h == common::Hash{}) return {};
    auto blob = resolveBlob(h, path_);
    if (!blob.ok()) {
      err_ = blob.error();
      seekFailed_ = false;
      return {};
    }
    return std::move(*blob);
  }

  bool Next(bool descend) override {
    if (qc::Error::Same(err_, errIteratorEnd())) return false;
    // A failed seek resumes from the stack it left before the next node is taken. The flag is
    // cleared first because seek sets it again on another failure.
    if (seekFailed_) {
      seekFailed_ = false;
      err_ = seek(seekKey_);
      if (err_) return false;
    }
    peekResult p = peek(descend);
    err_ = p.err;
    if (err_) return false;
    push(p);
    return true;
  }

 private:
  struct peekResult {
    std::shared_ptr<nodeIteratorState> state;
    // Points into the parent's heap-allocated state, so it stays valid when push grows stack_.
    // Null for the root.
    int* parentIndex = nullptr;
    Bytes path;
    qc::Error err;
  };

  bool atValue() {
    const bool ok = !stack_.empty() && stack_.back()->node && stack_.back()->node->kind == NodeKind::Value;
    util::assert::Should(ok, "not at leaf");
    return ok;
  }

  Result<Bytes> resolveBlob(const common::Hash& hash, ByteView path) {
    if (resolver_) {
      auto blob = resolver_->Get(hash);
      if (blob.ok() && !blob->empty()) return blob;
    }
    return trie_.reader() ? trie_.reader()->nodeBlob(path, hash)
                          : Result<Bytes>(MissingNodeError{trie_.owner(), hash, Bytes(path.begin(), path.end()), qc::Error()}.ToError());
  }

  Result<Node> resolveHash(ByteView hash, ByteView path) {
    if (resolver_) {
      auto blob = resolver_->Get(hash);
      if (blob.ok() && !blob->empty()) {
        // A resolver entry that does not decode is passed over and the trie's reader is asked
        // instead.
        auto n = decodeNode(hash, *blob);
        if (n.ok()) return n;
      }
    }
    const common::Hash h = common::BytesToHash(hash);
    if (!trie_.reader()) return MissingNodeError{trie_.owner(), h, Bytes(path.begin(), path.end()), qc::Error()}.ToError();
    return trie_.reader()->node(path, h);
  }

  qc::Error resolve(nodeIteratorState& st, ByteView path) {
    if (st.node && st.node->kind == NodeKind::Hash) {
      // Copied because st.node is replaced below, which may free the hash node while its bytes are
      // still needed.
      Bytes ref = as<hashNode>(st.node).data;
      auto n = resolveHash(ref, path);
      if (!n.ok()) return n.error();
      st.node = *n;
      st.hash = common::BytesToHash(ref);
    }
    return qc::Error();
  }

  std::shared_ptr<nodeIteratorState> initState(qc::Error* err) {
    const common::Hash root = trie_.HashRoot();
    auto st = std::make_shared<nodeIteratorState>();
    st->node = trie_.root();
    st->index = -1;
    if (root != emptyRoot()) st->hash = root;
    *err = resolve(*st, {});
    return st;
  }

  // The child step; with seekKey, a branch skips to the last child whose path
  // still compares before the key (the only one that can hold it).
  std::optional<childStep> nextChild(nodeIteratorState& parent, const common::Hash& ancestor, const Bytes* seekKey) {
    if (!parent.node) return std::nullopt;
    if (parent.node->kind == NodeKind::Full) {
      const auto& n = as<fullNode>(parent.node);
      auto c = findChild(n, parent.index + 1, path_, ancestor);
      if (!c) return std::nullopt;
      if (seekKey && compareNibbles(c->path, *seekKey) < 0) {
        // With children in slots 1, 4 and 9 of the root and the key [4,7], slot 1 is found first,
        // then [4] still compares before the key and [9] does not, so slot 4 is taken.
        for (;;) {
          auto next = findChild(n, c->index + 1, path_, ancestor);
          if (!next || compareNibbles(next->path, *seekKey) >= 0) break;
          c = std::move(next);
        }
      }
      // One short of the found slot, so that peeking again finds the same child. From index -1
      // with slots 2 and 7 filled, a peek sets 1, push makes it 2 and the next search starts at 3.
      parent.index = c->index - 1;
      return c;
    }
    // Push raises the index to 0, so the only child is given once. A leaf's key ends in 16, which
    // terminates its value's path.
    if (parent.node->kind == NodeKind::Short && parent.index < 0) {
      const auto& n = as<shortNode>(parent.node);
      childStep c;
      c.state = std::make_shared<nodeIteratorState>();
      c.state->hash = cachedHash(n.Val);
      c.state->node = n.Val;
      c.state->parent = ancestor;
      c.state->index = -1;
      c.state->pathlen = path_.size();
      c.path = path_;
      c.path.insert(c.path.end(), n.Key.begin(), n.Key.end());
      return c;
    }
    return std::nullopt;
  }

  // The next node to push. With seekKey (a seek), the top is popped only when
  // the key does not begin with the current path; otherwise it is popped
  // when descend is false.
  peekResult peekWith(bool descend, const Bytes* seekKey) {
    peekResult r;
    if (stack_.empty()) {
      r.state = initState(&r.err);
      return r;
    }
    if (seekKey ? !hasPrefix(*seekKey, path_) : !descend) pop();
    while (!stack_.empty()) {
      nodeIteratorState& parent = *stack_.back();
      // A node without a hash passes on its own parent hash, so below an embedded node Parent
      // still names the nearest hashed ancestor.
      const common::Hash ancestor = parent.hash == common::Hash{} ? parent.parent : parent.hash;
      auto c = nextChild(parent, ancestor, seekKey);
      if (c) {
        r.parentIndex = &parent.index;
        r.path = std::move(c->path);
        // On failure the parent's index still stands before this child, so a later Next(true)
        // tries it again.
        if (qc::Error e = resolve(*c->state, r.path)) {
          r.state = stack_.back();
          r.err = e;
          return r;
        }
        r.state = std::move(c->state);
        return r;
      }
      pop();
    }
    r.err = errIteratorEnd();
    return r;
  }
  peekResult peek(bool descend) { return peekWith(descend, nullptr); }

  qc::Error seek(ByteView prefix) {
    Bytes key = keybytesToHex(prefix);
    // An empty start key becomes an empty nibble string, which equals the root's path, so the seek
    // stops before pushing anything.
    key.pop_back();
    for (;;) {
      peekResult p = peekWith(true, &key);
      if (qc::Error::Same(p.err, errIteratorEnd())) return p.err;
      if (p.err) {
        seekKey_.assign(prefix.begin(), prefix.end());
        seekFailed_ = true;
        return p.err;
      }
      // The peeked node is dropped here; the following Next peeks it again and returns it.
      if (compareNibbles(p.path, key) >= 0) return qc::Error();
      push(p);
    }
  }

  void push(peekResult& p) {
    path_ = std::move(p.path);
    stack_.push_back(std::move(p.state));
    if (p.parentIndex) ++*p.parentIndex;
  }
  void pop() {
    path_.resize(std::min(path_.size(), stack_.back()->pathlen));
    stack_.pop_back();
  }

  // Loads go through its reader, so the trie must outlive the iterator.
  Trie& trie_;
  std::vector<std::shared_ptr<nodeIteratorState>> stack_;
  Bytes path_;
  qc::Error err_;
  // err_ holds a seek failure; seekKey_ is the start key to seek again.
  bool seekFailed_ = false;
  Bytes seekKey_;
  ethdb::KeyValueReader* resolver_ = nullptr;
};

}  // namespace

std::unique_ptr<NodeIterator> newNodeIterator(Trie& t, ByteView start) {
  auto it = std::make_unique<nodeIterator>(t);
  it->start(start);
  return it;
}

std::unique_ptr<trie::NodeIterator> Trie::NodeIterator(ByteView start) { return newNodeIterator(*this, start); }

bool Iterator::Next() {
  // After a failed load another call goes on from the same node, since the walk keeps its stack.
  while (nodeIt->Next(true)) {
    if (nodeIt->Leaf()) {
      Key = nodeIt->LeafKey();
      Value = nodeIt->LeafBlob();
      return true;
    }
  }
  Key.clear();
  Value = {};
  Err = nodeIt->Error();
  return false;
}

}  // namespace qc::vmengine::evmengine::evm::trie
