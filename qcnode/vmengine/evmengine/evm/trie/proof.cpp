#include "vmengine/evmengine/evm/trie/proof.h"

#include <algorithm>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/trie/hasher.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::trie {

Error Trie::Prove(ByteView keyIn, unsigned fromLevel, ethdb::KeyValueWriter& proofDb) {
  // Collect all nodes on the path to key.
  Bytes key = keybytesToHex(keyIn);
  ByteView k = key;
  Bytes prefix;
  std::vector<Node> nodes;
  Node tn = root_;
  while (!k.empty() && tn) {
    switch (tn->kind) {
      case NodeKind::Short: {
        const auto& n = as<shortNode>(tn);
        nodes.push_back(tn);
        if (k.size() < n.Key.size() || !std::equal(n.Key.begin(), n.Key.end(), k.begin())) {
          tn = nullptr;  // The trie doesn't contain the key.
        } else {
          prefix.insert(prefix.end(), n.Key.begin(), n.Key.end());
          k = k.subspan(n.Key.size());
          tn = n.Val;
        }
        break;
      }
      case NodeKind::Full: {
        nodes.push_back(tn);
        const auto& n = as<fullNode>(tn);
        tn = n.Children[k[0]];
        prefix.push_back(k[0]);
        k = k.subspan(1);
        break;
      }
      case NodeKind::Hash: {
        // Loaded without linking it into the trie.
        auto blob = reader_ ? reader_->nodeBlob(prefix, common::BytesToHash(as<hashNode>(tn).data))
                            : Result<Bytes>(MissingNodeError{owner_, common::BytesToHash(as<hashNode>(tn).data), prefix, Error()}.ToError());
        if (!blob.ok()) return blob.error();
        auto dn = decodeNode(as<hashNode>(tn).data, *blob);
        if (!dn.ok()) return dn.error();
        tn = *dn;
        break;
      }
      default:
        tn = nullptr;  // a value node: the key is fully consumed
        break;
    }
  }
  pooledHasher h(false);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (fromLevel > 0) {
      fromLevel--;
      continue;
    }
    auto [collapsed, hashed] = h->proofHash(nodes[i]);
    if (hashed->kind == NodeKind::Hash || i == 0) {
      Bytes enc = nodeToBytes(collapsed);
      Bytes hash = hashed->kind == NodeKind::Hash ? as<hashNode>(hashed).data : crypto::Keccak256(enc);
      (void)proofDb.Put(hash, enc);
    }
  }
  return Error();
}

namespace {

Result<Node> resolveProofNode(ByteView hash, ethdb::KeyValueReader* proofDb) {
  Bytes buf;
  if (proofDb) {
    auto r = proofDb->Get(hash);
    if (r.ok()) buf = std::move(*r);
  }
  if (buf.empty()) return Error::Text("proof node (hash " + hexOf(hash) + ") missing");
  auto n = decodeNode(hash, buf);
  if (!n.ok()) return Error::Text("bad proof node " + n.error().text());
  return n;
}

struct step {
  ByteView rest;
  Node child;
  bool hasRest = true;
};

step get(const Node& tn, ByteView key) {
  if (!tn) return {key, nullptr};
  switch (tn->kind) {
    case NodeKind::Short: {
      const auto& n = as<shortNode>(tn);
      if (key.size() < n.Key.size() || !std::equal(n.Key.begin(), n.Key.end(), key.begin())) return {{}, nullptr, false};
      return {key.subspan(n.Key.size()), n.Val};
    }
    case NodeKind::Full:
      if (key.empty()) return {{}, nullptr, false};
      return {key.subspan(1), as<fullNode>(tn).Children[key[0]]};
    case NodeKind::Hash:
      return {key, tn};
    default:  // value
      return {{}, tn, false};
  }
}

}  // namespace

Result<pathResult> proofToPath(const Hash& rootHash, Node root, ByteView keyIn, ethdb::KeyValueReader* proofDb,
                               bool allowNonExistent) {
  if (!root) {
    auto r = resolveProofNode(rootHash, proofDb);
    if (!r.ok()) return r.error();
    root = *r;
  }
  Bytes hexKey = keybytesToHex(keyIn);
  ByteView key = hexKey;
  Node parent = root;
  while (true) {
    ByteView before = key;
    step s = get(parent, key);
    if (!s.child) {
      if (allowNonExistent) return pathResult{root, {}};
      return Error::Text("the node is not contained in trie");
    }
    switch (s.child->kind) {
      case NodeKind::Short:
      case NodeKind::Full:
        parent = s.child;
        key = s.rest;
        continue;
      case NodeKind::Hash: {
        auto loaded = resolveProofNode(as<hashNode>(s.child).data, proofDb);
        if (!loaded.ok()) return loaded.error();
        // The graph's nodes were decoded here for this walk alone, so they
        // are linked in place.
        if (parent->kind == NodeKind::Short) {
          const_cast<shortNode&>(as<shortNode>(parent)).Val = *loaded;
        } else if (parent->kind == NodeKind::Full) {
          const_cast<fullNode&>(as<fullNode>(parent)).Children[before[0]] = *loaded;
        }
        parent = *loaded;
        key = s.rest;
        continue;
      }
      case NodeKind::Value:
        return pathResult{root, as<valueNode>(s.child).data};
      default:
        return Error::Text("bad proof node: unexpected kind");
    }
  }
}

}  // namespace qc::vmengine::evmengine::evm::trie

// ---- range proofs ----

namespace qc::vmengine::evmengine::evm::trie {

std::unique_ptr<Trie> Trie::NewProofTrie(Node root) {
  auto t = NewEmptyOverNothing();
  t->root_ = std::move(root);
  return t;
}

namespace {

// The graph below a proof root was decoded for one check alone, so its nodes
// are changed in place.
template <class T>
T& mut(const Node& n) {
  return const_cast<T&>(as<T>(n));
}

Error invalidProofNode(const Node& n) { return Error::Text("trie.node: invalid node: " + nodeString(n)); }

int compareBytes(ByteView a, ByteView b) {
  auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// -1, 0 or 1: how the next len(Key) nibbles of key (or what remains of them)
// compare with Key.
int compareAt(ByteView key, size_t pos, const Bytes& k) {
  ByteView rest = pos <= key.size() ? key.subspan(pos) : ByteView{};
  if (rest.size() > k.size()) rest = rest.first(k.size());
  return compareBytes(rest, k);
}

bool matchesAt(ByteView key, size_t pos, const Bytes& k) {
  return pos <= key.size() && key.size() - pos >= k.size() && std::equal(k.begin(), k.end(), key.begin() + pos);
}

// Empties the slot of the branch parent through which key reached its child
// (the nibble before pos).
Error clearParentSlot(const Node& parent, ByteView key, size_t pos) {
  if (!parent || parent->kind != NodeKind::Full || pos == 0 || pos > key.size() || key[pos - 1] > 16) {
    return parent ? invalidProofNode(parent) : Error::Text("it shouldn't happen");
  }
  mut<fullNode>(parent).Children[key[pos - 1]] = nullptr;
  return Error();
}

// Clears the inner side of one edge path, from child (below parent) along key
// from pos: the slots after the path with removeLeft false, before it with
// removeLeft true.
Error unset(Node parent, Node child, ByteView key, size_t pos, bool removeLeft) {
  for (;;) {
    if (!child) return Error();  // a non-existent branch below the fork point
    switch (child->kind) {
      case NodeKind::Full: {
        if (pos >= key.size() || key[pos] > 15) return Error::Text("it shouldn't happen");
        auto& fn = mut<fullNode>(child);
        const uint8_t nib = key[pos];
        if (removeLeft) {
          for (uint8_t i = 0; i < nib; ++i) fn.Children[i] = nullptr;
        } else {
          for (uint8_t i = nib + 1; i < 16; ++i) fn.Children[i] = nullptr;
        }
        fn.flags = nodeFlag{{}, true};
        parent = child;
        child = fn.Children[nib];
        pos += 1;
        continue;
      }
      case NodeKind::Short: {
        auto& sn = mut<shortNode>(child);
        if (!matchesAt(key, pos, sn.Key)) {
          // The path leaves the key here: the subtree lies inside the range
          // when its key is on the inner side, and is dropped.
          const int c = compareBytes(sn.Key, pos <= key.size() ? key.subspan(pos) : ByteView{});
          if ((removeLeft && c < 0) || (!removeLeft && c > 0)) return clearParentSlot(parent, key, pos);
          return Error();
        }
        if (sn.Val && sn.Val->kind == NodeKind::Value) return clearParentSlot(parent, key, pos);  // the edge leaf
        sn.flags = nodeFlag{{}, true};
        parent = child;
        child = sn.Val;
        pos += sn.Key.size();
        continue;
      }
      default:  // a hash reference or a value off the resolved path
        return Error::Text("it shouldn't happen");
    }
  }
}

}  // namespace

Result<bool> hasRightElement(const Node& start, ByteView keyIn) {
  Bytes key = keybytesToHex(keyIn);
  size_t pos = 0;
  Node n = start;
  while (n) {
    switch (n->kind) {
      case NodeKind::Full: {
        if (pos >= key.size()) return invalidProofNode(n);
        const auto& fn = as<fullNode>(n);
        for (size_t i = static_cast<size_t>(key[pos]) + 1; i < 16; ++i)
          if (fn.Children[i]) return true;
        n = fn.Children[key[pos]];
        pos += 1;
        break;
      }
      case NodeKind::Short: {
        const auto& sn = as<shortNode>(n);
        if (!matchesAt(key, pos, sn.Key)) return compareBytes(sn.Key, ByteView(key).subspan(std::min(pos, key.size()))) > 0;
        n = sn.Val;
        pos += sn.Key.size();
        break;
      }
      case NodeKind::Value:
        return false;  // the whole path is resolved
      default:
        return invalidProofNode(n);
    }
  }
  return false;
}

Result<bool> unsetInternal(const Node& root, ByteView leftIn, ByteView rightIn) {
  const Bytes left = keybytesToHex(leftIn), right = keybytesToHex(rightIn);
  // Step down to the fork point: a short node that either edge departs
  // from, or a branch where the edges take different (or empty) slots.
  size_t pos = 0;
  Node parent;
  Node n = root;
  int shortForkLeft = 0, shortForkRight = 0;
  for (;;) {
    if (!n) return invalidProofNode(parent);
    if (n->kind == NodeKind::Short) {
      auto& sn = mut<shortNode>(n);
      sn.flags = nodeFlag{{}, true};
      shortForkLeft = compareAt(left, pos, sn.Key);
      shortForkRight = compareAt(right, pos, sn.Key);
      if (shortForkLeft != 0 || shortForkRight != 0) break;
      parent = n;
      n = sn.Val;
      pos += sn.Key.size();
    } else if (n->kind == NodeKind::Full) {
      auto& fn = mut<fullNode>(n);
      fn.flags = nodeFlag{{}, true};
      if (pos >= left.size() || pos >= right.size()) return invalidProofNode(n);
      const Node& l = fn.Children[left[pos]];
      const Node& r = fn.Children[right[pos]];
      if (!l || !r || l != r) break;
      parent = n;
      n = l;
      pos += 1;
    } else {
      return invalidProofNode(n);
    }
  }
  if (n->kind == NodeKind::Short) {
    const auto& sn = as<shortNode>(n);
    if (shortForkLeft == shortForkRight) return Error::Text("empty range");  // both before or both after
    const bool valChild = sn.Val && sn.Val->kind == NodeKind::Value;
    if (shortForkLeft != 0 && shortForkRight != 0) {
      // The whole node lies inside the range.
      if (!parent) return true;
      if (Error e = clearParentSlot(parent, left, pos)) return e;
      return false;
    }
    if (shortForkRight != 0) {
      if (valChild) {
        if (!parent) return true;
        if (Error e = clearParentSlot(parent, left, pos)) return e;
        return false;
      }
      if (Error e = unset(n, sn.Val, ByteView(left).subspan(pos), sn.Key.size(), false)) return e;
      return false;
    }
    if (valChild) {
      if (!parent) return true;
      if (Error e = clearParentSlot(parent, right, pos)) return e;
      return false;
    }
    if (Error e = unset(n, sn.Val, ByteView(right).subspan(pos), sn.Key.size(), true)) return e;
    return false;
  }
  // Fork at a branch: everything strictly between the two slots goes.
  auto& fn = mut<fullNode>(n);
  const uint8_t ln = left[pos], rn = right[pos];
  if (ln > 15 || rn > 16 || ln > rn) return invalidProofNode(n);
  for (uint8_t i = ln + 1; i < rn; ++i) fn.Children[i] = nullptr;
  if (Error e = unset(n, fn.Children[ln], ByteView(left).subspan(pos), 1, false)) return e;
  if (Error e = unset(n, fn.Children[rn], ByteView(right).subspan(pos), 1, true)) return e;
  return false;
}

Result<bool> VerifyRangeProof(const Hash& rootHash, ByteView firstKey, ByteView lastKey, const std::vector<Bytes>& keys,
                              const std::vector<Bytes>& values, ethdb::KeyValueReader* proof) {
  if (keys.size() != values.size()) {
    return Error::Text(util::strfmt::Sprintf("inconsistent proof data, keys: %d, values: %d", keys.size(), values.size()));
  }
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    if (compareBytes(keys[i], keys[i + 1]) >= 0) return Error::Text("range is not monotonically increasing");
  }
  for (const Bytes& v : values) {
    if (v.empty()) return Error::Text("range contains deletion");
  }
  auto wrongRoot = [&](const Hash& got) {
    return Error::Text("invalid proof, want hash " + hexOf(rootHash) + ", got " + hexOf(got));
  };
  // No edge proofs: the pairs must be the whole trie. The stack trie takes
  // keys of one length only; a range whose keys differ in length (a key that
  // is a prefix of the next one among them) is refused before it is fed.
  if (!proof) {
    for (const Bytes& k : keys) {
      if (k.size() != keys.front().size()) return Error::Text("range keys of mixed length");
    }
    StackTrie st;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (Error e = st.TryUpdate(keys[i], values[i])) return e;
    }
    const Hash got = st.HashRoot();
    if (got != rootHash) return wrongRoot(got);
    return false;
  }
  // Zero pairs: firstKey's proof must show that nothing follows it.
  if (keys.empty()) {
    auto r = proofToPath(rootHash, nullptr, firstKey, proof, true);
    if (!r.ok()) return r.error();
    if (!r->value.empty()) return Error::Text("more entries available");
    auto right = hasRightElement(r->root, firstKey);
    if (!right.ok()) return right.error();
    if (*right) return Error::Text("more entries available");
    return false;
  }
  // One pair proven by a single edge.
  if (keys.size() == 1 && compareBytes(firstKey, lastKey) == 0) {
    auto r = proofToPath(rootHash, nullptr, firstKey, proof, false);
    if (!r.ok()) return r.error();
    if (compareBytes(firstKey, keys[0]) != 0) return Error::Text("correct proof but invalid key");
    if (compareBytes(r->value, values[0]) != 0) return Error::Text("correct proof but invalid data");
    return hasRightElement(r->root, firstKey);
  }
  if (compareBytes(firstKey, lastKey) >= 0) return Error::Text("invalid edge keys");
  if (firstKey.size() != lastKey.size()) return Error::Text("inconsistent edge keys");
  auto l = proofToPath(rootHash, nullptr, firstKey, proof, true);
  if (!l.ok()) return l.error();
  auto r = proofToPath(rootHash, l->root, lastKey, proof, true);
  if (!r.ok()) return r.error();
  auto empty = unsetInternal(r->root, firstKey, lastKey);
  if (!empty.ok()) return empty.error();
  auto tr = Trie::NewProofTrie(*empty ? nullptr : r->root);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (Error e = tr->TryUpdate(keys[i], values[i])) return e;
  }
  const Hash got = tr->HashRoot();
  if (got != rootHash) return wrongRoot(got);
  return hasRightElement(tr->root(), keys.back());
}

}  // namespace qc::vmengine::evmengine::evm::trie
