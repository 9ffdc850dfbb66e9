#include "vmengine/evmengine/evm/trie/proof.h"

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/trie/hasher.h"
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
