// Merkle proofs of single keys and range proofs: Prove writes the collapsed
// encodings of the nodes on a key's path under their hashes; proofToPath
// follows a key from a root hash through such a proof store, linking the
// loaded nodes into one graph that later calls extend. VerifyRangeProof
// checks that a list of pairs is exactly a trie's content between two edge
// keys. Proof stores and ranges come from peers: every node is looked up by
// hash and decoded with the checking decoder, and a node graph of a shape no
// real trie has is refused with an error.
//
// Stateless; the graph built by proofToPath belongs to its caller's thread.
#pragma once

#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/evm/trie/node.h"

namespace qc::vmengine::evmengine::evm::trie {

struct pathResult {
  Node root;
  Bytes value;  // empty when the key is absent
};

// Follows key from root (loaded from rootHash when none) through proofDb.
Result<pathResult> proofToPath(const Hash& rootHash, Node root, ByteView key, ethdb::KeyValueReader* proofDb,
                               bool allowNonExistent);

// Checks keys/values (strictly ascending keys, no empty value) against
// rootHash with the edge proofs of firstKey and lastKey in proof; without a
// proof store the pairs must be the whole trie. The result tells whether the
// trie holds keys after the range.
Result<bool> VerifyRangeProof(const Hash& rootHash, ByteView firstKey, ByteView lastKey, const std::vector<Bytes>& keys,
                              const std::vector<Bytes>& values, ethdb::KeyValueReader* proof);

// Whether the trie below n (resolved along key) holds a key greater than key.
Result<bool> hasRightElement(const Node& n, ByteView key);
// Removes every reference strictly between the two edge paths of the merged
// proof graph below root; true when the whole trie is to be emptied.
Result<bool> unsetInternal(const Node& root, ByteView left, ByteView right);

}  // namespace qc::vmengine::evmengine::evm::trie
