// The EVM world state of one state root (StateDB) with its per-account state
// objects and its journal.
//
// A state object is the journaled in-memory view of one account: its record,
// its code and three storage layers (committed values in originStorage,
// values finalised by earlier transactions of the block in pendingStorage,
// values written by the running transaction in dirtyStorage). Every change is
// recorded in the StateDB's journal before it is applied so that a message
// call can be undone to a numbered revision.
//
// The first storage or code read error is kept (in the object or in the
// world state) and makes Commit refuse to run; an object that was only read
// reports its error through StateDB::Error as well, and copies keep it.
//
// A StateDB belongs to one task and takes no locks. Copy gives an
// independent state that shares only immutable data (code, preimages, the
// state database, snapshot layers) with its source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/state/access_list.h"
#include "vmengine/evmengine/evm/core/state/database.h"
#include "vmengine/evmengine/evm/core/state/dump.h"
#include "vmengine/evmengine/evm/core/state/keys.h"
#include "vmengine/evmengine/evm/core/state/snapshot/account.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/core/types/receipt.h"
#include "vmengine/evmengine/evm/core/types/transaction.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/params/config.h"

namespace qc::vmengine::evmengine::evm::core::state {

class StateDB;
class stateObject;
class triePrefetcher;
using ObjectPtr = std::shared_ptr<stateObject>;

const Hash& emptyRoot();
const Bytes& emptyCodeHash();
const Address& ripemd();

// ---------------------------------------------------------------- journal

class journalEntry {
 public:
  virtual ~journalEntry() = default;
  virtual void revert(StateDB& s) = 0;
  // The account whose object the change modified, or none.
  virtual std::optional<Address> dirtied() const = 0;
};

#define QC_STATE_ENTRY(Name, ...)                  \
  struct Name final : journalEntry {              \
    __VA_ARGS__                                   \
    void revert(StateDB& s) override;             \
    std::optional<Address> dirtied() const override; \
  };
QC_STATE_ENTRY(createObjectChange, Address account{};)
QC_STATE_ENTRY(resetObjectChange, ObjectPtr prev; bool prevdestruct = false;)
QC_STATE_ENTRY(suicideChange, Address account{}; bool prev = false; BigInt prevbalance;)
QC_STATE_ENTRY(balanceChange, Address account{}; BigInt prev;)
QC_STATE_ENTRY(nonceChange, Address account{}; uint64_t prev = 0;)
QC_STATE_ENTRY(storageChange, Address account{}; Hash key{}; Hash prevalue{};)
QC_STATE_ENTRY(codeChange, Address account{}; std::optional<Bytes> prevcode; Bytes prevhash;)
QC_STATE_ENTRY(refundChange, uint64_t prev = 0;)
QC_STATE_ENTRY(addLogChange, Hash txhash{};)
QC_STATE_ENTRY(touchChange, Address account{};)
QC_STATE_ENTRY(addPreimageChange, Hash hash{};)
QC_STATE_ENTRY(accessListAddAccountChange, Address address{};)
QC_STATE_ENTRY(accessListAddSlotChange, Address address{}; Hash slot{};)
QC_STATE_ENTRY(transientStorageChange, Address account{}; Hash key{}; Hash prevalue{};)
#undef QC_STATE_ENTRY

class journal {
 public:
  void append(std::unique_ptr<journalEntry> e);
  // Undoes the entries from the newest down to index snapshot (inclusive).
  void revert(StateDB& s, int snapshot);
  void dirty(const Address& addr) { dirties_[addr]++; }
  int length() const { return static_cast<int>(entries_.size()); }
  const AddressMap<int>& dirties() const { return dirties_; }

 private:
  std::vector<std::unique_ptr<journalEntry>> entries_;
  AddressMap<int> dirties_;
};

struct revision {
  int id = 0;
  int journalIndex = 0;
};

// ---------------------------------------------------------------- objects

class stateObject {
 public:
  stateObject(StateDB* db, const Address& address, StateAccount data);

  const Address& address() const { return address_; }
  const BigInt& Balance() const { return *data.Balance; }
  uint64_t Nonce() const { return data.Nonce; }
  const Bytes& CodeHash() const { return data.CodeHash; }
  Error EncodeRLP(rlp::Writer& w) const;
  Storage& GetDirtyStorage() { return dirtyStorage; }
  const Storage& GetPrevStorage() const { return prevStorage; }
  // Keeps the first error; it also reaches the owning world state, so that
  // a state built on a failed read never commits.
  void setError(const Error& err);
  bool empty() const;

  Result<Trie*> getTrie(Database& db);
  common::Hash GetState(Database& db, const common::Hash& key);
  common::Hash GetCommittedState(Database& db, const common::Hash& key);
  void SetState(Database& db, const common::Hash& key, const common::Hash& value);
  void setState(const common::Hash& key, const common::Hash& value) { dirtyStorage[key] = value; }
  struct TraceResult {
    Bytes value;
    std::vector<Bytes> trace;
    Error err;
  };
  TraceResult TraceState(Database& db, const common::Hash& key, std::vector<Bytes> tracer);

  void AddBalance(const BigInt& amount);
  void SubBalance(const BigInt& amount);
  void SetBalance(const BigInt& amount);
  void setBalance(const BigInt& amount) { data.Balance = amount; }
  void SetNonce(uint64_t nonce);
  void setNonce(uint64_t nonce) { data.Nonce = nonce; }
  void SetCode(const common::Hash& codeHash, Bytes code);
  void setCode(const common::Hash& codeHash, std::optional<Bytes> code);
  // The code (none when the account has none or the load failed).
  const std::optional<Bytes>& Code(Database& db);
  int CodeSize(Database& db);
  void touch();

  ObjectPtr deepCopy(StateDB* db) const;

  // Finalisation and trie writing.
  void finalise(bool prefetch);
  Result<Trie*> updateTrie(Database& db);
  void updateRoot(Database& db);
  Result<std::shared_ptr<trie::NodeSet>> commitTrie(Database& db);
  Trie* updateTrieProofor(Database& db, ByteView stateHash, std::vector<Bytes>* replacedNodes);
  Result<std::shared_ptr<trie::NodeSet>> CommitTrieProofor(Database& db, ByteView stateHash,
                                                           std::vector<Bytes>* replacedNodes);

  // Fields.
  common::Address address_;
  common::Hash addrHash{};
  StateAccount data;
  StateDB* db = nullptr;
  Error dbErr;
  std::unique_ptr<state::Trie> trie;
  std::optional<Bytes> code;
  Storage originStorage;
  Storage pendingStorage;
  Storage dirtyStorage;
  Storage prevStorage;
  bool dirtyCode = false;
  bool suicided = false;
  bool deleted = false;
};

ObjectPtr newObject(StateDB* db, const Address& address, StateAccount data);

// SHA-256 (stateHash || key) followed by value.
Bytes ProoforValue(ByteView stateHash, ByteView key, ByteView value);
// The bytes after the first 32; a shorter value is a programming error
// (reported; the result is empty).
Bytes GetProoforValue(ByteView value);

// The proof writer: Put appends the value, Delete is refused.
class proofList final : public ethdb::KeyValueWriter {
 public:
  Error Put(ByteView key, ByteView value) override;
  Error Delete(ByteView key) override;
  std::vector<Bytes> list;
};

// ---------------------------------------------------------------- world state

class StateDB {
 public:
  static Result<std::unique_ptr<StateDB>> New(const Hash& root, std::shared_ptr<Database> db,
                                              std::shared_ptr<snapshot::SnapshotTree> snaps);
  ~StateDB();
  StateDB(const StateDB&) = delete;
  StateDB& operator=(const StateDB&) = delete;

  // The first error met by the world state or by any of its objects.
  qc::Error Error() const;
  Database& GetDatabase() { return *db_; }
  const std::shared_ptr<Database>& DatabasePtr() const { return db_; }
  int TxIndex() const { return txIndex; }
  uint64_t GetRefund() const { return refund; }
  HashMap<Bytes>& Preimages() { return preimages; }
  void SetTxContext(const Hash& thash, int ti) {
    this->thash = thash;
    txIndex = ti;
  }

  // Objects.
  ObjectPtr getDeletedStateObject(const Address& addr);
  ObjectPtr getStateObject(const Address& addr);
  void setStateObject(ObjectPtr obj);
  ObjectPtr GetOrNewStateObject(const Address& addr);
  std::pair<ObjectPtr, ObjectPtr> createObject(const Address& addr);
  void CreateAccount(const Address& addr);
  void MarkStateObjectDirty(const Address& addr) { stateObjectsDirty.insert(addr); }

  // Reads.
  bool Exist(const Address& addr);
  bool Empty(const Address& addr);
  BigInt GetBalance(const Address& addr);
  uint64_t GetNonce(const Address& addr);
  Bytes GetCode(const Address& addr);
  int GetCodeSize(const Address& addr);
  Hash GetCodeHash(const Address& addr);
  Hash GetState(const Address& addr, const Hash& hash);
  Hash GetCommittedState(const Address& addr, const Hash& hash);
  bool HasSuicided(const Address& addr);
  // A storage trie with every pending and dirty change applied (built on a
  // copy of the object); none for an absent account.
  Result<std::unique_ptr<Trie>> StorageTrie(const Address& addr);

  // Writes.
  void AddBalance(const Address& addr, const BigInt& amount);
  void SubBalance(const Address& addr, const BigInt& amount);
  void SetBalance(const Address& addr, const BigInt& amount);
  void SetNonce(const Address& addr, uint64_t nonce);
  void SetCode(const Address& addr, Bytes code);
  void SetState(const Address& addr, const Hash& key, const Hash& value);
  void SetStorage(const Address& addr, const Storage& storage);
  bool Suicide(const Address& addr);

  // Logs, preimages, refunds.
  void AddLog(std::shared_ptr<types::Log> log);
  std::vector<std::shared_ptr<types::Log>> GetLogs(const Hash& hash, uint64_t blockNumber, const Hash& blockHash);
  // Every log of the state in the order they were added (transaction order,
  // by Index), not in the order of the per-transaction map.
  std::vector<std::shared_ptr<types::Log>> Logs() const;
  void AddPreimage(const Hash& hash, ByteView preimage);
  void AddRefund(uint64_t gas);
  // Going below zero is a programming error: reported, the counter stays.
  void SubRefund(uint64_t gas);

  // A copy of the world state that shares nothing it changes, its logs
  // made anew.
  std::unique_ptr<StateDB> Copy();
  // The same without the state's logs, for a view or a preview that is
  // never committed: it keeps only the logs it makes, indexed after the
  // state's as in a whole copy. The last block's logs (a block may hold a
  // million) are not made again for every view.
  std::unique_ptr<StateDB> CopyWithoutLogs();
  // Calls cb for every slot in the storage trie (dirty values win) until it
  // returns false.
  qc::Error ForEachStorage(const Address& addr, const std::function<bool(const Hash&, const Hash&)>& cb);

  struct TraceResult {
    Bytes value;
    std::vector<Bytes> trace;
    qc::Error err;
  };
  TraceResult TraceState(const Address& a, const Hash& b);
  AddressMap<std::vector<Hash>> GetDirtyChangedState();
  void IncAccessReadCount() { AccessReadCount++; }
  void IncAccessWriteCount() { AccessWriteCount++; }

  // Journal.
  int Snapshot();
  // An id never handed out or already dropped is a programming error:
  // reported, the state is left unchanged.
  void RevertToSnapshot(int revid);

  // Access list and transient storage.
  void Prepare(const params::Rules& rules, const Address& sender, const Address& coinbase,
               const std::optional<Address>& dst, const std::vector<Address>& precompiles,
               const types::AccessList& list);
  void AddAddressToAccessList(const Address& addr);
  void AddSlotToAccessList(const Address& addr, const Hash& slot);
  bool AddressInAccessList(const Address& addr) const { return accessList_.ContainsAddress(addr); }
  std::pair<bool, bool> SlotInAccessList(const Address& addr, const Hash& slot) const {
    return accessList_.Contains(addr, slot);
  }
  Hash GetTransientState(const Address& addr, const Hash& key) const { return transientStorage_.Get(addr, key); }
  void SetTransientState(const Address& addr, const Hash& key, const Hash& value);
  void setTransientState(const Address& addr, const Hash& key, const Hash& value) {
    transientStorage_.Set(addr, key, value);
  }

  // Prefetcher.
  void StartPrefetcher(const std::string& ns);
  void StopPrefetcher();

  // Finalisation, root, commit and proofs.
  void Finalise(bool deleteEmptyObjects);
  Hash IntermediateRoot(bool deleteEmptyObjects);
  Result<Hash> Commit(bool deleteEmptyObjects);
  Result<std::vector<Bytes>> GetProof(const Address& addr);

  // The dump: walks the account trie in key order from conf's start key and
  // reports each account to c; returns the key a following dump should start
  // at (empty when the walk ended by itself). No conf: every field, no limit.
  // An undecodable account record or a failed node load of the account trie
  // stops the walk with an error.
  Result<Bytes> DumpToCollector(DumpCollector& c, const DumpConfig* conf);
  Result<state::Dump> RawDump(const DumpConfig* opts);
  // The JSON of RawDump, indented by four spaces per level.
  Result<Bytes> Dump(const DumpConfig* opts);
  qc::Error IterativeDump(const DumpConfig* opts, JSONEncoder& output);
  Result<state::IteratorDump> IteratorDump(const DumpConfig* opts);
  Result<std::vector<Bytes>> GetProofByHash(const Hash& addrHash);
  Result<std::vector<Bytes>> GetStorageProof(const Address& a, const Hash& key);

  // Fields (package-internal; tests and the journal reach them).
  std::shared_ptr<Database> db_;
  std::unique_ptr<triePrefetcher> prefetcher;
  std::unique_ptr<state::Trie> trie;
  crypto::KeccakState hasher = crypto::NewKeccakState();
  Hash originalRoot{};
  std::shared_ptr<snapshot::SnapshotTree> snaps;
  std::shared_ptr<snapshot::Snapshot> snap;
  HashMap<Bytes> snapAccounts;
  HashMap<snapshot::StorageMap> snapStorage;
  AddressMap<ObjectPtr> stateObjects;
  AddressSet stateObjectsPending;
  AddressSet stateObjectsDirty;
  AddressSet stateObjectsDestruct;
  qc::Error dbErr;
  uint64_t refund = 0;
  Hash thash{};
  int txIndex = 0;
  HashMap<std::vector<std::shared_ptr<types::Log>>> logs;
  unsigned logSize = 0;
  HashMap<Bytes> preimages;
  accessList accessList_;
  transientStorage transientStorage_;
  std::unique_ptr<state::journal> journal;
  std::vector<revision> validRevisions;
  int nextRevisionId = 0;
  // Timing counters (nanoseconds); measured only with expensive metrics on.
  int64_t AccountReads = 0, AccountHashes = 0, AccountUpdates = 0, AccountCommits = 0;
  int64_t StorageReads = 0, StorageHashes = 0, StorageUpdates = 0, StorageCommits = 0;
  int64_t SnapshotAccountReads = 0, SnapshotStorageReads = 0, SnapshotCommits = 0, TrieDBCommits = 0;
  int AccountUpdated = 0, StorageUpdated = 0, AccountDeleted = 0, StorageDeleted = 0;
  int AccessReadCount = 0, AccessWriteCount = 0;

 private:
  StateDB() = default;
  std::unique_ptr<StateDB> copyOf(bool withLogs);
  void setError(const qc::Error& err) {
    if (!dbErr && err) dbErr = err;
  }
  void updateStateObject(stateObject& obj);
  void deleteStateObject(stateObject& obj);
  HashSet convertAccountSet(const AddressSet& set);
  void clearJournalAndRefund();
  friend class stateObject;
};

// Whether expensive metrics (timings) are collected; off unless switched on.
bool metricsExpensiveEnabled();
void SetMetricsExpensive(bool on);

}  // namespace qc::vmengine::evmengine::evm::core::state
