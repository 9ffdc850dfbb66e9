// Node iterator: walks a trie node by node in pre-order from any start key,
// loading stored nodes on the way (first from an optional resolver, then
// through the trie's node reader) without linking them into the trie. At a
// leaf it gives the whole key, the stored value bytes and a Merkle proof.
// Leaves come in the order of their nibble paths with the end of a key
// ranking after every nibble (a branch node's value follows its sixteen
// children): ascending byte order, except that a key comes after the longer
// keys it is a prefix of ("ab" before "a", "a" before "b"). A walk from a
// start key yields the leaves whose nibble paths are not below the start
// key's nibbles, so it includes the longer keys that the start key is a
// prefix of. The leaf iterator Iterator yields only key/value pairs.
//
// An iterator belongs to one thread, takes no lock and keeps the nodes of its
// current path alive on its own (changing the trie afterwards does not
// disturb it). The resolver is not owned: it must outlive the iterator.
// Path, LeafBlob and Iterator::Value are views valid until the next Next.
#pragma once

#include <memory>
#include <vector>

#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/evm/trie/node.h"

namespace qc::vmengine::evmengine::evm::trie {

class Trie;

class NodeIterator {
 public:
  virtual ~NodeIterator() = default;
  // Sets the reader consulted first, by node hash (replacing an earlier one).
  virtual void AddResolver(ethdb::KeyValueReader* resolver) = 0;
  // Empty while the walk goes on or once it is over; the load or seek failure
  // of a failed walk.
  virtual qc::Error Error() = 0;
  // The current node's hash; zero for embedded nodes, values and before the start.
  virtual common::Hash Hash() = 0;
  virtual bool Leaf() = 0;
  // At a leaf: the value bytes (not copied).
  virtual ByteView LeafBlob() = 0;
  // At a leaf: the whole key in keybytes form.
  virtual Bytes LeafKey() = 0;
  // At a leaf: the encoded nodes proving it, root first.
  virtual std::vector<Bytes> LeafProof() = 0;
  // Advances to the next node; with descend false the current node's
  // children are skipped. False once finished or failed.
  virtual bool Next(bool descend) = 0;
  // The stored encoding of the current node; empty when it has no hash.
  virtual Bytes NodeBlob() = 0;
  // The hash of the nearest ancestor that has one; zero for the root.
  virtual common::Hash Parent() = 0;
  // Hex nibbles from the root to the current node (terminator 16 at a value).
  virtual ByteView Path() = 0;
};

// A node iterator over t positioned before the first node at or after start.
std::unique_ptr<NodeIterator> newNodeIterator(Trie& t, ByteView start);

class Iterator {
 public:
  explicit Iterator(std::unique_ptr<NodeIterator> it) : nodeIt(std::move(it)) {}
  // The next leaf: true with Key and Value set, or false with both cleared
  // and Err set.
  bool Next();

  std::unique_ptr<NodeIterator> nodeIt;
  Bytes Key;
  ByteView Value;
  qc::Error Err;
};

inline std::unique_ptr<Iterator> NewIterator(std::unique_ptr<NodeIterator> it) {
  return std::make_unique<Iterator>(std::move(it));
}

}  // namespace qc::vmengine::evmengine::evm::trie
