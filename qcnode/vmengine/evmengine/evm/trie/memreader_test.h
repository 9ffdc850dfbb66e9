// Test support: a node reader over blobs kept by hash, filled from committed
// node sets. One thread; the reader must outlive the tries that use it.
#pragma once

#include <map>
#include <memory>

#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::trie {

class memReader : public Reader, public NodeReader {
 public:
  Result<Node> NodeOf(const Hash&, ByteView, const Hash& hash) override {
    auto it = blobs.find(hash);
    if (it == blobs.end()) return Node();
    return decodeNode(hash, it->second);
  }
  Result<Bytes> NodeBlob(const Hash&, ByteView, const Hash& hash) override {
    auto it = blobs.find(hash);
    if (it == blobs.end()) return Bytes{};
    return it->second;
  }
  std::shared_ptr<Reader> GetReader(const Hash&) override {
    return std::shared_ptr<Reader>(this, [](Reader*) {});
  }
  void add(const NodeSet& set) {
    for (const auto& [path, n] : set.updates.nodes) blobs[n.node.hash] = nodeToBytes(n.node.node);
  }
  std::map<Hash, Bytes> blobs;
};

}  // namespace qc::vmengine::evmengine::evm::trie
