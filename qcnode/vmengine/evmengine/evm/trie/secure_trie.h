// The state trie: a Trie keyed by the Keccak-256 hashes of the caller's keys.
// It remembers the unhashed key of every key it writes since the last commit,
// serves GetKey from that memory or from the node database's preimage store,
// and hands the pairs to the preimage store when it commits. Accounts lie
// under the hash of their 24-byte address as the RLP of StateAccount.
//
// One thread at a time per state trie; the preimage store locks itself, so
// state tries over one node database may commit from different threads. The
// node database must outlive the state tries opened over it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/iterator.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::trie {

using common::Address;
using core::types::StateAccount;

class StateTrie {
 public:
  // Fails with the errors of Trie::New; without a database with
  // "trie.NewStateTrie called without a database".
  static Result<std::unique_ptr<StateTrie>> NewStateTrie(const ID& id, Database* db);

  // Lookups of the hash of key; an absent key is an empty value.
  Bytes Get(ByteView key);
  Result<Bytes> TryGet(ByteView key);
  // None (and no error) for an account never written.
  Result<std::optional<StateAccount>> TryGetAccount(const Address& address);
  Result<std::optional<StateAccount>> TryGetAccountByHash(const Hash& addrHash);
  Result<Trie::NodeLookup> TryGetNode(ByteView compactPath) { return trie_.TryGetNode(compactPath); }

  // An empty value deletes; the key is remembered either way. Update and
  // Delete log a failure and also return it, so no change is lost silently.
  Error Update(ByteView key, Bytes value);
  Error TryUpdate(ByteView key, Bytes value);
  Error TryUpdateAccount(const Address& address, const StateAccount& acc);
  Error Delete(ByteView key);
  Error TryDelete(ByteView key);
  Error TryDeleteAccount(const Address& address);

  // The unhashed key of a hashed key, or empty when it is not known.
  Bytes GetKey(ByteView shaKey);
  // Hands the remembered keys to the preimage store, then commits the trie.
  Result<Trie::CommitResult> Commit(bool collectLeaf);
  Hash HashRoot() { return trie_.HashRoot(); }
  // A copy that shares no key memory with this trie.
  std::unique_ptr<StateTrie> Copy() const;

  Error Prove(ByteView key, unsigned fromLevel, ethdb::KeyValueWriter& proofDb) {
    return trie_.Prove(hashKey(key), fromLevel, proofDb);
  }
  // A node iterator over the underlying trie; start is a hashed key.
  std::unique_ptr<trie::NodeIterator> NodeIterator(ByteView start) { return trie_.NodeIterator(start); }
  std::pair<std::optional<Hash>, int64_t> GetMissingNodeKey() const { return trie_.GetMissingNodeKey(); }
  void SetNodeTracer(std::vector<Bytes>* tracer) { trie_.SetNodeTracer(tracer); }
  void SetReplacedNodes(std::vector<Bytes>* list) { trie_.SetReplacedNodes(list); }
  Trie& trie() { return trie_; }

 private:
  using keyCache = std::map<std::string, Bytes>;
  const Hash& hashKey(ByteView key) const;
  keyCache& getSecKeyCache();
  Result<std::optional<StateAccount>> decodeAccount(Result<Bytes> res);

  Trie trie_;
  std::shared_ptr<preimageStore> preimages_;
  mutable Hash hashKeyBuf_{};
  std::shared_ptr<keyCache> secKeyCache_ = std::make_shared<keyCache>();
  const StateTrie* secKeyCacheOwner_ = nullptr;
};

}  // namespace qc::vmengine::evmengine::evm::trie
