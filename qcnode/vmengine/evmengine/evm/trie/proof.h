// Merkle proofs of single keys: Prove writes the collapsed encodings of the
// nodes on a key's path under their hashes; proofToPath follows a key from a
// root hash through such a proof store, linking the loaded nodes into one
// graph that later calls extend. Proof stores come from peers: every node is
// looked up by hash and decoded with the checking decoder.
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

}  // namespace qc::vmengine::evmengine::evm::trie
