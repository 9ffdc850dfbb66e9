// Merkle-Patricia trie nodes: the kinds (branch, short, hash reference,
// value, and the raw kinds kept by the node database), their RLP encoding,
// the decoder of stored and proof nodes, the three key forms (keybytes, hex
// with terminator 16, compact hex-prefix) and the missing-node error.
//
// Nodes are held by shared reference to const. A node that other holders
// can see is never changed; writers build copies of it, and change in place
// only the nodes they alone hold (see ownedNode). The conversions,
// encoders and decoders keep no state and are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/rlp/encode.h"

namespace qc::vmengine::evmengine::evm::trie {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using common::Hash;

enum class NodeKind : uint8_t { Full, Short, Hash, Value, Raw, RawFull, RawShort };

struct node {
  explicit node(NodeKind k) : kind(k) {}
  virtual ~node() = default;
  const NodeKind kind;
};
using Node = std::shared_ptr<const node>;

// Cache flags of branch and short nodes: the hash once known (empty while
// unhashed and for embedded nodes) and whether changes are unwritten.
struct nodeFlag {
  Bytes hash;
  bool dirty = false;
};

struct fullNode final : node {
  fullNode() : node(NodeKind::Full) {}
  std::array<Node, 17> Children;
  nodeFlag flags;
};
struct shortNode final : node {
  shortNode() : node(NodeKind::Short) {}
  shortNode(Bytes k, Node v, nodeFlag f) : node(NodeKind::Short), Key(std::move(k)), Val(std::move(v)), flags(std::move(f)) {}
  Bytes Key;
  Node Val;
  nodeFlag flags;
};
struct hashNode final : node {
  explicit hashNode(Bytes b) : node(NodeKind::Hash), data(std::move(b)) {}
  Bytes data;
};
struct valueNode final : node {
  explicit valueNode(Bytes b) : node(NodeKind::Value), data(std::move(b)) {}
  Bytes data;
};
// A node already in encoded form (node database only).
struct rawNode final : node {
  explicit rawNode(Bytes b) : node(NodeKind::Raw), data(std::move(b)) {}
  Bytes data;
};
struct rawFullNode final : node {
  rawFullNode() : node(NodeKind::RawFull) {}
  std::array<Node, 17> Children;
};
struct rawShortNode final : node {
  rawShortNode(Bytes k, Node v) : node(NodeKind::RawShort), Key(std::move(k)), Val(std::move(v)) {}
  Bytes Key;  // compact form
  Node Val;
};

template <class T>
const T& as(const Node& n) {
  return static_cast<const T&>(*n);
}

// Whether a writer may change n in place: the node is reachable only
// through a chain of such nodes from a trie's root (owned, that trie alone
// holds the chain above) and n's slot is its only holder. Every node is
// created non-const, so a writer holding this may cast the const away. A node
// any other holder can see (another trie's copy, an iterator, a cache) has
// further holders and is copied instead.
inline bool ownedNode(const Node& n, bool owned) { return owned && n && n.use_count() == 1; }
template <class T>
T& mutableAs(const Node& n) {
  return const_cast<T&>(static_cast<const T&>(*n));
}

// The shared empty value node put into the empty slots of collapsed branches.
const Node& nilValueNode();

// The (hash, dirty) pair of a node: flags for branch and short nodes,
// (empty, true) for hash and value nodes.
struct cacheInfo {
  const Bytes* hash;
  bool dirty;
};
// The empty hash of nodes other than branch and short nodes.
const Bytes& noNodeHash();
inline cacheInfo nodeCache(const Node& n) {
  switch (n->kind) {
    case NodeKind::Full:
      return {&as<fullNode>(n).flags.hash, as<fullNode>(n).flags.dirty};
    case NodeKind::Short:
      return {&as<shortNode>(n).flags.hash, as<shortNode>(n).flags.dirty};
    default:
      return {&noNodeHash(), true};
  }
}

// Key forms.
Bytes keybytesToHex(ByteView str);
// The same into nibbles (reusing its storage).
void keybytesToHexInto(ByteView str, Bytes& nibbles);
Bytes hexToCompact(ByteView hex);
// The same into buf (reusing its storage).
void hexToCompactInto(ByteView hex, Bytes& buf);
Bytes compactToHex(ByteView compact);
// Drops a trailing terminator; an odd nibble count is a caller's bug and
// yields an empty result with ok=false.
Bytes hexToKeybytes(ByteView hex, bool* ok = nullptr);
bool hasTerm(ByteView s);
size_t prefixLen(ByteView a, ByteView b);

// Encoding.
void encodeNode(rlp::encBuffer& w, const Node& n);
Bytes nodeToBytes(const Node& n);

// Decoding: the hash becomes the decoded node's cached hash (dirty off).
Result<Node> decodeNode(ByteView hash, ByteView buf);
Result<Node> decodeNodeUnsafe(ByteView hash, ByteView buf);

// Debug text.
std::string nodeString(const Node& n);
std::string fstring(const Node& n, const std::string& ind);

// The error of every node lookup that finds nothing.
inline constexpr int kMissingNodeCode = -33;
struct MissingNodeError {
  Hash Owner{};
  Hash NodeHash{};
  Bytes Path;
  Error err;
  std::string Text() const;
  Error ToError() const { return Error::Coded(kMissingNodeCode, Text()); }
};
inline bool IsMissingNodeError(const Error& e) { return e.code() == kMissingNodeCode; }

// Lower-case hex of bytes, no prefix.
std::string hexOf(ByteView b);

}  // namespace qc::vmengine::evmengine::evm::trie
