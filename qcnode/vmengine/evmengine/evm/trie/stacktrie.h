// A trie hasher for keys that arrive in strictly ascending order: subtrees
// that can take no more keys are hashed at once, handed to an optional write
// function and dropped, so only the path of the latest key stays in memory.
// The root equals that of a Trie holding the same pairs.
//
// Keys must all have the same length, be unique and ascending; a key that
// breaks this is refused with an error and leaves the stack trie usable for
// nothing but Reset. A StackTrie belongs to one thread.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include "vmengine/evmengine/evm/trie/node.h"

namespace qc::vmengine::evmengine::evm::trie {

// Receives every separately stored node, children before parents. The blob
// lives only for the call.
using NodeWriteFunc = std::function<void(const Hash& owner, ByteView path, const Hash& hash, ByteView blob)>;

class StackTrie {
 public:
  enum : uint8_t { emptyNode = 0, branchNode = 1, extNode = 2, leafNode = 3, hashedNode = 4 };

  StackTrie() = default;
  explicit StackTrie(NodeWriteFunc writeFn, const Hash& owner = Hash{}) : owner_(owner), writeFn_(std::move(writeFn)) {}

  Error TryUpdate(ByteView key, Bytes value);
  void Update(ByteView key, Bytes value) { (void)TryUpdate(key, std::move(value)); }
  Hash HashRoot();
  // As HashRoot, but writes the root in any case; needs a write function.
  Result<Hash> Commit();
  void Reset();

  Result<Bytes> MarshalBinary() const;
  Error UnmarshalBinary(ByteView data);

 private:
  struct stNode {
    uint8_t nodeType = emptyNode;
    Bytes val;
    Bytes key;
    std::array<std::unique_ptr<stNode>, 16> children;
  };
  // prefix: the nibbles of the key above st, lying just before key.
  Error insert(stNode& st, ByteView key, Bytes& value, ByteView prefix);
  // Hashes st found at prefix + tail.
  void hashAt(stNode& st, ByteView prefix, ByteView tail);
  // path: st's nibbles, as it was on return.
  void hashRec(stNode& st, Bytes& path);
  static Error marshal(const stNode& st, const Hash& owner, Bytes& out);
  static Result<ByteView> unmarshal(stNode& st, Hash& owner, ByteView in, int depth);

  Hash owner_{};
  NodeWriteFunc writeFn_;
  stNode root_;
  // Byte length of the keys taken so far; 0 before the first.
  size_t keyLen_ = 0;
  // Scratch: the key being inserted as nibbles, the path of the node being
  // hashed, and its encoding.
  Bytes hexKey_, path_, enc_;
};

inline std::unique_ptr<StackTrie> NewStackTrie(NodeWriteFunc writeFn) {
  return std::make_unique<StackTrie>(std::move(writeFn));
}
inline std::unique_ptr<StackTrie> NewStackTrieWithOwner(NodeWriteFunc writeFn, const Hash& owner) {
  return std::make_unique<StackTrie>(std::move(writeFn), owner);
}

}  // namespace qc::vmengine::evmengine::evm::trie
