// Hashing of trie node graphs, the committer that collects changed nodes,
// and the node sets handed to the trie node database.
//
// A hasher belongs to one thread between newHasher and returnHasherToPool;
// the pool is safe from any thread. In parallel mode a hasher hashes the 16
// slots of the first branch reached from the root as 16 concurrent tasks,
// each with its own pooled hasher, on the caller and a set of helper threads
// kept for the process, and waits for all 16 before returning. Committers and node
// sets carry no lock and serve one thread at a time; a set is only read once
// its commit is done.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/trie/node.h"

namespace qc::vmengine::evmengine::evm::trie {

class hasher {
 public:
  hasher();
  ~hasher();
  hasher(const hasher&) = delete;
  hasher& operator=(const hasher&) = delete;

  // (hashed, cached): the node's hash node (or the collapsed node itself
  // when its encoding is under 32 bytes and force is off), and a copy of n
  // whose flags carry the computed hashes. With owned set the caller alone
  // holds the chain above n: the nodes it alone holds (see ownedNode) take
  // their hashes in place and are their own copies.
  std::pair<Node, Node> hash(const Node& n, bool force, bool owned = false);
  // (collapsed, hashed) for proof building.
  std::pair<Node, Node> proofHash(const Node& n);
  // Keccak-256 of data as a fresh hash node.
  Node hashData(ByteView data);
  // The RLP encoding of n in the hasher's scratch buffer, valid until the
  // hasher's next encoding.
  const Bytes& encode(const Node& n) {
    encodeNode(*encbuf_, n);
    return encodedBytes();
  }

  bool parallel = false;

 private:
  std::pair<std::shared_ptr<shortNode>, std::shared_ptr<shortNode>> hashShortNodeChildren(const shortNode& n);
  std::pair<std::shared_ptr<fullNode>, std::shared_ptr<fullNode>> hashFullNodeChildren(const fullNode& n);
  Node toHash(const Node& n, bool force);
  // The cached copy of an unhashed branch or short node, hashed below.
  Node hashCached(const Node& n, bool force, bool owned);
  void setHash(nodeFlag& flags, const node& cached, bool force);
  // The collapsed encoding of a cached node: the size of its list's
  // content, and the encoding written at out (returns its end).
  size_t collapsedPayload(const node& n);
  size_t childSize(const Node& c);
  uint8_t* putCollapsed(const node& n, uint8_t* out, size_t payload);
  uint8_t* putChild(const Node& c, uint8_t* out);
  const Bytes& encodedBytes();

  crypto::KeccakState sha_;
  Bytes tmp_;
  rlp::encBuffer* encbuf_;
};

hasher* newHasher(bool parallel);
void returnHasherToPool(hasher* h);

// A hasher taken from the pool for one scope.
class pooledHasher {
 public:
  explicit pooledHasher(bool parallel) : h_(newHasher(parallel)) {}
  ~pooledHasher() { returnHasherToPool(h_); }
  pooledHasher(const pooledHasher&) = delete;
  pooledHasher& operator=(const pooledHasher&) = delete;
  hasher* operator->() const { return h_; }
  hasher& operator*() const { return *h_; }

 private:
  hasher* h_;
};

// One collected node: its hash, the estimated size of its encoding (modulo
// 65536) and its raw form.
struct memoryNode {
  Hash hash{};
  uint16_t size = 0;
  Node node;
};

struct nodeWithPrev {
  memoryNode node;
  Bytes prev;
};

struct leaf {
  Bytes blob;
  Hash parent{};
  std::string String() const;
};

// The changed nodes of one trie. Paths are nibble strings (one nibble per
// byte) kept as map keys byte for byte.
class NodeSet {
 public:
  explicit NodeSet(const Hash& owner) : owner(owner) {}

  void markUpdated(const std::string& path, memoryNode n, Bytes prev);
  void addLeaf(std::shared_ptr<leaf> l) { leaves.push_back(std::move(l)); }
  // (entries in the update order, deletions).
  std::pair<int, int> Size() const {
    return {static_cast<int>(updates.order.size()), static_cast<int>(deletes.size())};
  }
  std::vector<Hash> Hashes() const;
  std::string Summary() const;

  Hash owner{};
  struct {
    std::vector<std::string> order;
    std::unordered_map<std::string, nodeWithPrev> nodes;
  } updates;
  std::map<std::string, Bytes> deletes;
  std::vector<std::shared_ptr<leaf>> leaves;
};

std::shared_ptr<NodeSet> NewNodeSet(const Hash& owner);

class MergedNodeSet {
 public:
  // Fails with "duplicate trie for owner %#x" for a second set of one owner.
  Error Merge(std::shared_ptr<NodeSet> other);
  std::map<Hash, std::shared_ptr<NodeSet>> sets;
};

std::shared_ptr<MergedNodeSet> NewMergedNodeSet();
std::shared_ptr<MergedNodeSet> NewWithNodeSet(std::shared_ptr<NodeSet> set);

// One commit walk over a hashed trie.
class committer {
 public:
  committer(const Hash& owner, bool collectLeaf) : nodes_(NewNodeSet(owner)), collectLeaf_(collectLeaf) {}
  // The root's hash node and the filled node set. With owned set the caller
  // alone holds the chain above n and drops the graph once committed: the
  // hashes of the nodes it alone holds (see ownedNode) move into their hash
  // nodes, leaving those nodes unhashed (a later hashing recomputes them).
  Result<std::pair<Node, std::shared_ptr<NodeSet>>> Commit(const Node& n, bool owned = false);

 private:
  Result<Node> commit(std::string& path, const Node& n, bool owned);
  // Records the raw form of n (its hash from n) and returns n's hash node;
  // an unhashed n is embedded: its raw form is returned.
  Node store(const std::string& path, const Node& n, Node raw, bool mine);

  std::shared_ptr<NodeSet> nodes_;
  bool collectLeaf_;
};

// Estimated encoded size of a collapsed node or of its raw form (the same).
int estimateSize(const Node& n);
// The raw form of a collapsed node.
Node simplifyNode(const Node& n);

}  // namespace qc::vmengine::evmengine::evm::trie
