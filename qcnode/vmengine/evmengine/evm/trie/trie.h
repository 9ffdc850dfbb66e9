// The Merkle-Patricia trie: non-empty byte-string keys to non-empty values,
// nodes loaded lazily through a per-trie reader, changes made copy-on-write,
// Hash computing the root and Commit collecting the changed nodes into a
// node set for the trie node database. Also carries the node-collection
// additions: a collect map of loaded node encodings, full walks, map-backed
// lookups, a node-path tracer and a replaced-node list.
//
// A Trie belongs to one thread at a time; tries that share nodes (after Copy)
// may be used on different threads since nodes are never changed in place.
// The collect map and the lists are owned by the caller and written without
// locking while an operation runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/evm/trie/hasher.h"
#include "vmengine/evmengine/evm/trie/iterator.h"
#include "vmengine/evmengine/evm/trie/node.h"

namespace qc::vmengine::evmengine::evm::trie {

// Root hash of the empty trie: Keccak-256 of the RLP empty string.
const Hash& emptyRoot();

struct ID {
  Hash StateRoot{};
  Hash Owner{};
  Hash Root{};
};
inline ID StateTrieID(const Hash& root) { return ID{root, Hash{}, root}; }
inline ID StorageTrieID(const Hash& stateRoot, const Hash& owner, const Hash& root) { return ID{stateRoot, owner, root}; }
inline ID TrieID(const Hash& root) { return ID{root, Hash{}, root}; }

// Reads stored nodes of one state. A missing node is no error here: it comes
// back as none (or an empty blob).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<Node> NodeOf(const Hash& owner, ByteView path, const Hash& hash) = 0;
  virtual Result<Bytes> NodeBlob(const Hash& owner, ByteView path, const Hash& hash) = 0;
};

class NodeReader {
 public:
  virtual ~NodeReader() = default;
  // The reader of the state with that root, or none.
  virtual std::shared_ptr<Reader> GetReader(const Hash& root) = 0;
};

// Loads nodes for one trie; without a Reader every load fails.
class trieReader {
 public:
  trieReader(const Hash& owner, std::shared_ptr<Reader> r) : owner_(owner), reader_(std::move(r)) {}
  Result<Bytes> nodeBlob(ByteView path, const Hash& hash) const;
  Result<Node> node(ByteView path, const Hash& hash) const;

 private:
  Hash owner_;
  std::shared_ptr<Reader> reader_;
};

Result<std::shared_ptr<trieReader>> newTrieReader(const Hash& stateRoot, const Hash& owner, NodeReader* db);

using NodeMap = std::map<Hash, Bytes>;
using LeafCallback = std::function<void(ByteView hash, ByteView value)>;

class Trie {
 public:
  Trie() = default;

  static Result<std::unique_ptr<Trie>> New(const ID& id, NodeReader* db);
  static Result<std::unique_ptr<Trie>> NewCollect(const ID& id, NodeReader* db, NodeMap* recordMap);
  // A trie over an empty root whose loads all fail (proof checking).
  static std::unique_ptr<Trie> NewEmptyOverNothing();
  // A trie over a node graph built from a proof; its loads all fail.
  static std::unique_ptr<Trie> NewProofTrie(Node root);

  std::unique_ptr<Trie> Copy() const;
  void Reset();

  // Lookups: an absent key is an empty result.
  Bytes Get(ByteView key);
  Result<Bytes> TryGet(ByteView key);
  struct NodeLookup {
    Bytes blob;
    int resolved = 0;
  };
  Result<NodeLookup> TryGetNode(ByteView compactPath);
  Result<Bytes> TryGetMap(const Node& start, ByteView key, const NodeMap& nodes);

  // Changes; an empty value deletes. The error is returned so that a
  // failed change is never lost.
  Error Update(ByteView key, Bytes value);
  Error TryUpdate(ByteView key, Bytes value);
  Error Delete(ByteView key);
  Error TryDelete(ByteView key);

  Hash HashRoot();
  struct CommitResult {
    Hash root{};
    std::shared_ptr<NodeSet> nodes;  // none for a clean trie
  };
  Result<CommitResult> Commit(bool collectLeaf);

  // A node iterator positioned before the first node at or after start.
  std::unique_ptr<trie::NodeIterator> NodeIterator(ByteView start);

  // Writes the proof of key (leaving out the first fromLevel nodes) into
  // proofDb under the nodes' hashes.
  Error Prove(ByteView key, unsigned fromLevel, ethdb::KeyValueWriter& proofDb);

  Error TryFull(const LeafCallback& callback);
  Error TryFullMap(const Node& start, const NodeMap& nodes);
  Result<Node> ResolveMap(const Node& ref, const NodeMap& nodes);

  void SetCollectMap(NodeMap* m) { collectMap_ = m; }
  void SetNodeTracer(std::vector<Bytes>* tracer) { nodeTracer_ = tracer; }
  void SetReplacedNodes(std::vector<Bytes>* list) { replacedNodes_ = list; }
  std::pair<std::optional<Hash>, int64_t> GetMissingNodeKey() const { return {missingNodeKey_, missingNodePos_}; }

  const Node& root() const { return root_; }
  const Hash& owner() const { return owner_; }
  const std::shared_ptr<trieReader>& reader() const { return reader_; }
  // Loads a hash reference through the reader (other nodes come back as given).
  Result<Node> resolve(const Node& n, ByteView path);
  Result<Node> resolveAndTrack(ByteView ref, const Bytes* path);

 private:
  struct getResult {
    Bytes value;
    Node newnode;
    bool didResolve = false;
    Error err;
  };
  getResult tryGet(const Node& orig, ByteView key, size_t pos, const NodeMap* nodes);
  struct changeResult {
    bool dirty = false;
    Node n;
    Error err;
  };
  changeResult insert(const Node& n, Bytes& prefix, ByteView key, const Node& value, bool owned);
  changeResult remove(const Node& n, const Bytes& prefix, ByteView key);
  struct nodeResult {
    Bytes item;
    Node newnode;
    int resolved = 0;
    Error err;
  };
  nodeResult tryGetNode(const Node& orig, ByteView path, size_t pos);
  Error tryFull(const Node& n, const LeafCallback* cb, const NodeMap* nodes);
  Node hashRoot();

  Node root_;
  Hash owner_{};
  int64_t unhashed_ = 0;
  std::shared_ptr<trieReader> reader_;
  NodeMap* collectMap_ = nullptr;
  std::vector<Bytes>* nodeTracer_ = nullptr;
  std::vector<Bytes>* replacedNodes_ = nullptr;
  std::optional<Hash> missingNodeKey_;
  int64_t missingNodePos_ = 0;
  Bytes keyBuf_, pathBuf_;  // an update's nibble key and path, reused between updates
};

}  // namespace qc::vmengine::evmengine::evm::trie
