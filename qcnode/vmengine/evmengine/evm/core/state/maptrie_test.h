// Test support: a state database over plain maps (no trie nodes), with
// switches that make reads fail, for the tests of the journal, the objects
// and the error paths. Roots are a digest of the contents, so equal contents
// give equal roots.
#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "vmengine/evmengine/evm/core/state/database.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/iterator.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::core::state::testing {

// Distinct addresses and hashes for tests: the last byte is b.
inline Address addr(uint8_t b, uint8_t tag = 0xaa) {
  Address a{};
  a[0] = tag;
  a[23] = b;
  return a;
}
inline Hash h(uint8_t b) {
  Hash x{};
  x[31] = b;
  return x;
}

// One instance is shared by the database and the tries it opens or copies, so a switch set halfway
// through a test also acts on tries already open. Only the counter is atomic; the switches are
// plain bools.
struct Faults {
  // Counted before failGet is looked at, so a failed read counts too; TryGetAccount does not
  // count.
  std::atomic<int> gets{0};  // TryGet calls of every trie of the database
  bool failGet = false;
  bool failAccount = false;
  bool failCode = false;
  bool failCommit = false;
};

class MapTrie final : public Trie {
 public:
  explicit MapTrie(std::shared_ptr<Faults> f) : faults(std::move(f)) {}
  // Inside this class Hash() is the member function, so the returned root is the digest of the
  // contents and not a zero hash. Nothing is written to MapDatabase::stored.
  Result<TrieCommit> Commit(bool) override {
    if (faults->failCommit) return Error::Text("injected commit failure");
    return TrieCommit{Hash(), nullptr};
  }
  Bytes GetKey(ByteView) override { return {}; }
  std::pair<std::optional<common::Hash>, int64_t> GetMissingNodeKey() override { return {std::nullopt, 0}; }
  common::Hash Hash() override {
    if (m.empty()) return types::EmptyRootHash;
    Bytes all;
    for (const auto& [k, v] : m) {
      all.insert(all.end(), k.begin(), k.end());
      all.insert(all.end(), v.begin(), v.end());
    }
    return crypto::Keccak256Hash(all);
  }
  Error Prove(ByteView, unsigned, ethdb::KeyValueWriter&) override { return Error::Text("no proofs"); }
  void SetNodeTracer(std::vector<Bytes>*) override {}
  void SetReplacedNodes(std::vector<Bytes>*) override {}
  Error TryDelete(ByteView key) override {
    m.erase(hashed(key));
    return {};
  }
  Error TryDeleteAccount(const Address& a) override { return TryDelete(a); }
  // An absent key gives empty bytes without an error, the same answer as for a stored empty value.
  Result<Bytes> TryGet(ByteView key) override {
    faults->gets++;
    if (faults->failGet) return Error::Text("injected read failure");
    auto it = m.find(hashed(key));
    return it == m.end() ? Bytes{} : it->second;
  }
  // Has its own switch, as failGet does not reach account reads. No entry gives an empty optional;
  // bytes that do not decode as an account give an error.
  Result<std::optional<StateAccount>> TryGetAccount(const Address& a) override {
    if (faults->failAccount) return Error::Text("injected account read failure");
    auto it = m.find(hashed(a));
    if (it == m.end()) return std::optional<StateAccount>();
    StateAccount acc;
    if (auto err = rlp::DecodeBytes(it->second, &acc)) return err;
    return std::optional<StateAccount>(acc);
  }
  Error TryUpdate(ByteView key, ByteView value) override {
    m[hashed(key)] = Bytes(value.begin(), value.end());
    return {};
  }
  Error TryUpdateAccount(const Address& a, const StateAccount& acc) override {
    auto enc = rlp::EncodeToBytes(acc);
    if (!enc.ok()) return enc.error();
    return TryUpdate(a, *enc);
  }

  // Walks an in-memory trie built from the current contents.
  std::unique_ptr<trie::NodeIterator> NodeIterator(ByteView start) override {
    // The member keeps the built trie alive after the return; the next call replaces it, and later
    // updates of m do not show in it.
    view = trie::Trie::NewEmptyOverNothing();
    for (const auto& [k, v] : m) (void)view->Update(k, v);
    return view->NodeIterator(start);
  }

  static Bytes hashed(ByteView key) { return crypto::Keccak256(key); }
  std::map<Bytes, Bytes> m;
  std::unique_ptr<trie::Trie> view;
  std::shared_ptr<Faults> faults;
};

class MapDatabase final : public Database {
 public:
  // triedb is built from disk, so disk must stay declared before it: members are initialised in
  // declaration order.
  MapDatabase() : faults(std::make_shared<Faults>()), disk(ethdb::memorydb::New()), triedb(trie::NewDatabase(disk)) {}
  Result<Bytes> ContractCode(const Hash&, const Hash& codeHash) override {
    if (faults->failCode) return Error::Text("injected code read failure");
    auto it = code.find(codeHash);
    if (it == code.end()) return Error::Text("not found");
    return it->second;
  }
  Result<int> ContractCodeSize(const Hash& a, const Hash& h) override {
    auto c = ContractCode(a, h);
    if (!c.ok()) return c.error();
    return static_cast<int>(c->size());
  }
  // Requires t to be a MapTrie, since the cast is unchecked. The contents are copied, so the two
  // tries then change apart, but both obey the same Faults.
  std::unique_ptr<Trie> CopyTrie(Trie& t) override {
    auto c = std::make_unique<MapTrie>(faults);
    c->m = static_cast<MapTrie&>(t).m;
    return c;
  }
  ethdb::KeyValueStore* DiskDB() override { return disk.get(); }
  // Looks up by root alone, so account and storage tries share the one stored map.
  Result<std::unique_ptr<Trie>> OpenStorageTrie(const Hash&, const Hash&, const Hash& root) override {
    return OpenTrie(root);
  }
  // An unknown root opens an empty trie and gives no error. The trie gets a copy, so updates to it
  // leave stored as it was.
  Result<std::unique_ptr<Trie>> OpenTrie(const Hash& root) override {
    auto t = std::make_unique<MapTrie>(faults);
    auto it = stored.find(root);
    if (it != stored.end()) t->m = it->second;
    return std::unique_ptr<Trie>(std::move(t));
  }
  trie::Database* TrieDB() override { return triedb.get(); }

  std::shared_ptr<Faults> faults;
  std::shared_ptr<ethdb::memorydb::Database> disk;
  std::shared_ptr<trie::Database> triedb;
  std::map<Hash, Bytes> code;
  // Root to trie contents, under hashed keys as in MapTrie::m.
  std::map<Hash, std::map<Bytes, Bytes>> stored;
};

}  // namespace qc::vmengine::evmengine::evm::core::state::testing
