// The storage sets: every ledger table belongs to exactly one set, and the
// set is the unit in which tables are created, opened, made writable,
// flushed and closed. Each table is a database of its own in a folder named
// after it under the set's folder.
//
//   LedgerStorage       the nineteen tables of one shard ledger
//   LedgerStorageWorld  the nine world tables
//   LedgerStorageHold   the four tables of the node's held accounts
//
// The list of each set (tables() below) is also its order of opening,
// closing and flushing; each table is opened with its write-buffer class and
// reports an open failure as "<error name> : <store's error>", the tables
// before it staying open and the rest unopened.
//
// Storage is on or off for the whole process (EnableStorage): without a
// store factory every set operation succeeds and does nothing, no folder is
// created and GetDBFolder is empty.
//
// After SetStorage a set's tables are not writable until SetStorageWritable;
// Close carries out the deletions still marked in the delayed-deletion
// tables before it closes them (tablefamily.h), and so does a reopen.
//
// No locks: sets are used on the node's processing thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/store/accountstorage.h"
#include "ledger/store/holdstorage.h"
#include "ledger/store/recvstorage.h"
#include "ledger/store/setjournal.h"
#include "ledger/store/shardstorage.h"
#include "ledger/store/tablefamily.h"
#include "ledger/store/vmpreviewstorage.h"
#include "ledger/store/worldstorage.h"
#include "util/storage/storage.h"

namespace qc::ledger::store {

using util::storage::StorageFactory;

// The process-wide storage switch (off until the node is given a store factory).
void EnableStorage(bool on);
bool IsStorageEnabled();

// One table of a set: where it lives and how it opens.
struct SetTable {
  BaseStorage* table;
  const char* folder;
  int bufferSize;
  const char* errorName;
};

// The operations the three sets share over their table lists.
class StorageSetBase {
 public:
  StorageSetBase() = default;
  StorageSetBase(const StorageSetBase&) = delete;
  StorageSetBase& operator=(const StorageSetBase&) = delete;
  virtual ~StorageSetBase() = default;

  // Installs a new store from makeStorage in every table (not writable),
  // then OpenStorage.
  Error SetStorage(const StorageFactory& makeStorage, const std::string& dbFolder, bool resetDB);
  // Opens every table; resetDB first removes dbFolder with everything below.
  Error OpenStorage(const std::string& dbFolder, bool resetDB);
  void CloseStorage();
  void FlushStorage();
  virtual void SetStorageWritable(bool writable);
  void SetStorageVerbose(bool verbose);
  const std::string& GetDBFolder() const { return dbFolder_; }

  // The set's tables in their order.
  virtual const std::vector<SetTable>& tables() const = 0;

 protected:
  // Called after the tables opened; the shard set turns on delayed deletion.
  virtual void afterOpen() {}
  // Called before the tables open (after the marks of delayed deletion were
  // carried out) and before they close.
  virtual void beforeOpen() {}
  virtual void beforeClose() {}
  // Called after a table closed.
  virtual void afterClose(const BaseStorage*) {}
  // Whether FlushStorage skips the table.
  virtual bool skipFlush(const BaseStorage*) const { return false; }
  virtual void keepFactory(const StorageFactory&) {}
  // The tables with delayed deletion.
  virtual std::vector<DelayedDeletionTable*> delayedTables() { return {}; }

  std::string dbFolder_;
};

// The account group of a shard set.
struct AccountsStorage {
  AccountStorage accountStorage;
  TxStorage txStorage;
  BaseStorage accountMPTStorage;  // the account trie's nodes
  LazyAddrStorage lazyAddrStorage;
  // Installed by the accounts holder: empties its account cache; called
  // right after "acc" closes.
  std::function<void()> clearAccountCache;
  std::shared_ptr<const int64_t> Tag;
};

// The directory group of a shard set.
struct DirectoriesStorage {
  DirectoryStorage dirStorage;
  BaseStorage dirMPTStorage;  // the directory trie's nodes
  LazyDirStorage lazyDirAddrStorage;
};

class LedgerStorage final : public StorageSetBase {
 public:
  LedgerStorage();

  // The writable flag of the account table, which stands for the set.
  bool IsStorageWritable() const { return accountsStorage.accountStorage.IsWritable(); }
  TxRecvInfoStorage& GetTxRecvInfoStorage(int riType) { return recvInfoStorage.GetTxRecvInfoStorage(riType); }
  // DelTxDelayed of "tx", "txr", "tmo" and "mis", in that order.
  void DeleteTxDelayed();
  // Making the set writable first completes a journal found at open.
  void SetStorageWritable(bool writable) override;

  const std::vector<SetTable>& tables() const override { return tables_; }

  // The etc-table key of the set's write journal.
  static constexpr std::string_view JournalKey = "LedgerJournal";

  AccountsStorage accountsStorage;
  RoundStateStorage roundStateStorage;
  RecvInfoStorage recvInfoStorage;
  ExpressTxRefStorage expressTxRefStorage;
  ProposedTxStorage proposedTxStorage;
  DirectoriesStorage directoryStorage;
  EtcStorage etcStorage;
  MontInfoStorage montInfoStorage;
  VmPreviewResultStorage vmPreviewResultStorage;
  ContractAddressStorage contractAddressStorage;
  AFPendingAddrStorage afPendingAddrStorage;
  MoveShardEventStorage moveShardEventStorage;
  // Steps whose writes span several tables (the prune) go through it; a
  // journal left by a stop is laid over the tables at open (setjournal.h).
  SetJournal journal{JournalKey};

 protected:
  void afterOpen() override;
  void beforeOpen() override;
  void beforeClose() override;
  void afterClose(const BaseStorage* t) override;
  bool skipFlush(const BaseStorage* t) const override { return t == &accountsStorage.lazyAddrStorage; }
  std::vector<DelayedDeletionTable*> delayedTables() override;

 private:
  std::vector<SetTable> tables_;
};

class LedgerStorageWorld final : public StorageSetBase {
 public:
  LedgerStorageWorld();
  const std::vector<SetTable>& tables() const override { return tables_; }

  ShardsStorage shardsStorage;
  WorldRoundStateStorage worldRoundStateStorage;
  WorldRoundStateSignStorage wrsSignStorage;
  WorldDirectStorage worldDirectStorage;
  EtcStorage worldEtcStorage;
  MPStorage wrsProofStorage;

 private:
  std::vector<SetTable> tables_;
};

class LedgerStorageHold final : public StorageSetBase {
 public:
  LedgerStorageHold();
  const std::vector<SetTable>& tables() const override { return tables_; }
  // Also seals a clear-text host record read while the set was not writable.
  void SetStorageWritable(bool writable) override;
  // The factory given to SetStorage (for the held accounts' asset stores).
  const StorageFactory& GetMakeStorage() const { return makeStorage; }
  // The host record that a start over the set in `dbFolder` would read,
  // taken before the set is opened: every open of a store rewrites some of
  // its files, so the host table's files are copied to a temporary folder
  // of their own (mode 0700, removed after) and the copy is opened
  // read-only; the set's folder is left byte for byte as it was. Its `Err`
  // names the set's own host folder; its secret key is cleared. A record without error and no address
  // when the set holds no host table (or there is no factory); an error
  // only when the copy cannot be made or opened.
  static Result<HostRecord> PeekHost(const StorageFactory& makeStorage, const std::string& dbFolder);

  HostStorage hostStorage;
  HoldAccountStorage holdAccountStorage;
  TxStorage holdTxStorage;  // never with delayed deletion
  KeyBindStorage keyBindInfoStorage;
  StorageFactory makeStorage;

 protected:
  void keepFactory(const StorageFactory& f) override { makeStorage = f; }

 private:
  std::vector<SetTable> tables_;
};

}  // namespace qc::ledger::store
