/*
 * Implements the state database as a thin layer that ties a key-value store, a trie node database
 * and two code caches together. Opening a trie by root yields a stateTrie, a wrapper that forwards
 * to a trie::StateTrie it owns. Code reads of either kind end in load, which answers from the code
 * cache or records what the store gave. The factory functions differ only in where the trie node
 * database comes from.
 */
#include "vmengine/evmengine/evm/core/state/database.h"

#include <typeinfo>

#include "util/assert/assert.h"
#include "vmengine/evmengine/evm/common/lru/lru.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/state/keys.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/iterator.h"
#include "vmengine/evmengine/evm/trie/secure_trie.h"

namespace qc::vmengine::evmengine::evm::core::state {

namespace {

// The state trie behind the Trie interface.
class stateTrie final : public Trie {
 public:
  explicit stateTrie(std::unique_ptr<trie::StateTrie> t) : t_(std::move(t)) {}
  Result<TrieCommit> Commit(bool collectLeaf) override {
    // The root and node set are repacked into TrieCommit, so callers need no type of the trie
    // package's own commit result.
    auto r = t_->Commit(collectLeaf);
    if (!r.ok()) return r.error();
    return TrieCommit{r->root, r->nodes};
  }
  Bytes GetKey(ByteView shaKey) override { return t_->GetKey(shaKey); }
  // Inside this class the name Hash means the member function, so the type has to be written
  // common::Hash.
  std::pair<std::optional<common::Hash>, int64_t> GetMissingNodeKey() override { return t_->GetMissingNodeKey(); }
  common::Hash Hash() override { return t_->HashRoot(); }
  // The key is the path itself.
  Error Prove(ByteView key, unsigned fromLevel, ethdb::KeyValueWriter& proofDb) override {
    // Goes to the inner plain trie, because the StateTrie layer would hash the key a second time.
    // NodeIterator below does the same for its start key.
    return t_->trie().Prove(key, fromLevel, proofDb);
  }
  void SetNodeTracer(std::vector<Bytes>* tracer) override { t_->SetNodeTracer(tracer); }
  void SetReplacedNodes(std::vector<Bytes>* list) override { t_->SetReplacedNodes(list); }
  Error TryDelete(ByteView key) override { return t_->TryDelete(key); }
  Error TryDeleteAccount(const Address& address) override { return t_->TryDeleteAccount(address); }
  Result<Bytes> TryGet(ByteView key) override { return t_->TryGet(key); }
  Result<std::optional<StateAccount>> TryGetAccount(const Address& address) override {
    return t_->TryGetAccount(address);
  }
  // The view is copied into an owned vector, so the caller may reuse its buffer after the call.
  Error TryUpdate(ByteView key, ByteView value) override { return t_->TryUpdate(key, Bytes(value.begin(), value.end())); }
  Error TryUpdateAccount(const Address& address, const StateAccount& account) override {
    return t_->TryUpdateAccount(address, account);
  }
  std::unique_ptr<trie::NodeIterator> NodeIterator(ByteView start) override { return t_->trie().NodeIterator(start); }
  trie::StateTrie& inner() { return *t_; }

 private:
  std::unique_ptr<trie::StateTrie> t_;
};

// Holds shared ownership of the store and the node database. The two caches have separate limits,
// by entry count for sizes and by bytes for code, so a size can outlive the code it was taken
// from.
class cachingDB final : public Database {
 public:
  cachingDB(std::shared_ptr<ethdb::Database> disk, std::shared_ptr<trie::Database> triedb)
      : disk_(std::move(disk)), codeSizeCache_(codeSizeCacheSize), codeCache_(codeCacheSize), triedb_(std::move(triedb)) {}

  Result<std::unique_ptr<Trie>> OpenTrie(const Hash& root) override { return open(trie::StateTrieID(root)); }
  Result<std::unique_ptr<Trie>> OpenStorageTrie(const Hash& stateRoot, const Hash& addrHash,
                                                const Hash& root) override {
    return open(trie::StorageTrieID(stateRoot, addrHash, root));
  }
  std::unique_ptr<Trie> CopyTrie(Trie& t) override {
    // Copying needs the wrapped trie, which the Trie interface does not expose. Any other
    // implementation is reported and yields a null pointer, so callers that mix trie types must
    // check for it.
    auto* st = dynamic_cast<stateTrie*>(&t);
    if (st == nullptr) {
      util::assert::Should(false, "unknown trie type %v", typeid(t).name());
      return nullptr;
    }
    return std::make_unique<stateTrie>(st->inner().Copy());
  }
  Result<Bytes> ContractCode(const Hash&, const Hash& codeHash) override {
    return load(codeHash, rawdb::ReadCode(*disk_, codeHash));
  }
  Result<Bytes> ContractCodeWithPrefix(const Hash& codeHash) {
    return load(codeHash, rawdb::ReadCodeWithPrefix(*disk_, codeHash));
  }
  Result<int> ContractCodeSize(const Hash& addrHash, const Hash& codeHash) override {
    // A miss loads the whole code through ContractCode, which also fills the size cache, so the
    // next call for this hash is answered here.
    if (auto [n, ok] = codeSizeCache_.Get(codeHash); ok) return n;
    auto code = ContractCode(addrHash, codeHash);
    if (!code.ok()) return code.error();
    return static_cast<int>(code->size());
  }
  // Both accessors return borrowed pointers; they stay valid only while something still owns the
  // store or node database.
  ethdb::KeyValueStore* DiskDB() override { return disk_.get(); }
  trie::Database* TrieDB() override { return triedb_.get(); }

 private:
  // Shared by account and storage tries, which differ only in the id passed in. A root that cannot
  // be opened comes back as the error of NewStateTrie.
  Result<std::unique_ptr<Trie>> open(const trie::ID& id) {
    auto t = trie::StateTrie::NewStateTrie(id, triedb_.get());
    if (!t.ok()) return t.error();
    return std::unique_ptr<Trie>(std::make_unique<stateTrie>(std::move(*t)));
  }
  // The cache first, then the code read from the store (filling both caches).
  Result<Bytes> load(const Hash& codeHash, Bytes fromStore) {
    if (auto [code, ok] = codeCache_.Get(codeHash); ok && !code.empty()) return code;
    // Empty code is never cached, so a code hash not found now is looked up again next time and
    // can succeed once the code is written.
    if (fromStore.empty()) return Error::Text("not found");
    codeCache_.Add(codeHash, fromStore);
    codeSizeCache_.Add(codeHash, static_cast<int>(fromStore.size()));
    return fromStore;
  }

  std::shared_ptr<ethdb::Database> disk_;
  common::lru::Cache<Hash, int, HashKey> codeSizeCache_;
  common::lru::SizeConstrainedCache<Hash, Bytes, HashKey> codeCache_;
  std::shared_ptr<trie::Database> triedb_;
};

}  // namespace

std::shared_ptr<Database> NewDatabaseWithConfig(std::shared_ptr<ethdb::Database> db, const trie::Config* config) {
  // db is copied here and moved on the next line. Swapping the two would hand an empty pointer to
  // the node database.
  auto triedb = trie::NewDatabaseWithConfig(db, config);
  return std::make_shared<cachingDB>(std::move(db), std::move(triedb));
}

std::shared_ptr<Database> NewDatabase(std::shared_ptr<ethdb::Database> db) { return NewDatabaseWithConfig(std::move(db), nullptr); }

std::shared_ptr<Database> NewDatabaseWithNodeDB(std::shared_ptr<ethdb::Database> db,
                                                std::shared_ptr<trie::Database> triedb) {
  return std::make_shared<cachingDB>(std::move(db), std::move(triedb));
}

// The prefixed lookup is not part of the Database interface, hence the cast; for another
// implementation the answer is simply "not found".
Result<Bytes> ContractCodeWithPrefix(Database& db, const Hash&, const Hash& codeHash) {
  auto* c = dynamic_cast<cachingDB*>(&db);
  if (c == nullptr) return Error::Text("not found");
  return c->ContractCodeWithPrefix(codeHash);
}

}  // namespace qc::vmengine::evmengine::evm::core::state
