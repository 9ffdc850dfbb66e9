// The VM ledger's tables: five key-value stores under the engine's folder
// ("<db folder>/vm"), each a database of its own.
//
//   folder  class  records
//   "acc"   2      account: key address (24) -> address, alive flags (Count15
//                  count, 5 bytes an event); summary: key 's' ‖ address ->
//                  presence byte, then the summary form
//   "tx"    2      transaction: key address ‖ height (28, big-endian) -> VM
//                  transaction form; height index: key address -> chunk
//                  count (i32), then Bottom, Top (i32) per chunk; kept jump
//                  links: key 'j' ‖ address -> Count7 count, then height (i32)
//                  and link hash (32) per entry (written only when there are
//                  any)
//   "rs"    1      round state: key height (4, little-endian) -> VmRoundState
//   "ptx"   1      proposed transaction: key address ‖ height ‖ round (32)
//                  -> the caller's bytes
//   "etc"   0      named single values (ledger::store::EtcStorage)
//
// Writes that must stay together go in one batch of their table: an account
// with its summary; a transaction with the index that names it; the records
// a rewind deletes with the cut index. Writes and deletes on a table that is
// not writable or has no store succeed without effect; reading a table
// without a store is "Storage is nil", a missing key the shared error 10.
//
// No locks: the tables are used on the engine's processing thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ledger/store/setjournal.h"
#include "ledger/store/storageset.h"
#include "ledger/store/worldstorage.h"
#include "types/tx/txbase.h"
#include "util/chunklist/heightchunks.h"
#include "util/storage/storage.h"
#include "vmengine/evmengine/vmledger/account.h"
#include "vmengine/evmengine/vmledger/roundstate.h"

namespace qc::vmengine::evmengine::vmledger {

using util::storage::BaseStorage;
using util::storage::StorageFactory;

inline constexpr uint8_t SummaryKeyPrefix = 's';
inline constexpr uint8_t JumpLinksKeyPrefix = 'j';

class VmAccountStorage : public BaseStorage {
 public:
  // The account record and the summary record, in one batch.
  Error Write(const Address& addr, const VmAccount& account);
  // Both records; a missing one is the shared error 10.
  Result<VmAccountPtr> Read(const Address& addr) const;
  Error Del(const Address& addr);
  Error GetKeys(std::vector<Address>& keys) const;
  Error WriteSummary(const Address& addr, const VmSummaryInfo* summary);
  std::pair<VmSummaryPtr, Error> ReadSummary(const Address& addr) const;
  Error DelSummary(const Address& addr);
  Result<types::Bytes> Dump(const Address& addr) const;
};

class VmTxStorage : public BaseStorage {
 public:
  Error Write(const Address& addr, TxHeight height, const VmTxData& tx);
  std::pair<VmTxPtr, Error> Read(const Address& addr, TxHeight height) const;
  Error Del(const Address& addr, TxHeight height);
  Result<types::Bytes> Dump(const Address& addr, TxHeight height) const;
  // Every 28-byte key (the index and jump-link keys are left out).
  Error GetKeys(std::vector<types::TxKey>& keys) const;
  Error WriteTxIndex(const Address& addr, const HeightChunks& chunks);
  Error ReadTxIndex(const Address& addr, HeightChunks& chunks) const;
  Error DelTxIndex(const Address& addr);
  // A record with the index that names it, in one batch.
  Error WriteTxWithIndex(const Address& addr, const VmTxData& tx, const HeightChunks& chunks);
  // Deletes the records at the heights and writes the index, in one batch.
  Error DelTxsWithIndex(const Address& addr, const std::vector<TxHeight>& heights, const HeightChunks& chunks);
  // The index and the kept jump links, in one batch (the jump-link record is
  // deleted when there are none).
  Error WriteTxIndexAndJumpLinks(const Address& addr, const HeightChunks& chunks, const std::map<TxHeight, Digest>& links);
  // Deletes the records at the heights and writes the index and the kept
  // jump links, in one batch.
  Error CutTxsWithIndexAndJumpLinks(const Address& addr, const std::vector<TxHeight>& heights, const HeightChunks& chunks,
                                    const std::map<TxHeight, Digest>& links);
  // Deletes the records at the heights, the index and the kept jump links,
  // in one batch.
  Error DelAccountTxs(const Address& addr, const std::vector<TxHeight>& heights);
  // The records of the account from `from` up to below `below`, ascending, in
  // one pass over the table; a record that does not decode ends the pass
  // with its error.
  Error ScanTxs(const Address& addr, TxHeight from, TxHeight below, const std::function<void(VmTxPtr)>& fn) const;
  // Every record of the table in one pass, ascending by address, then
  // height: `want` is asked about each, and each it wants is decoded and
  // handed to `fn` with its decoding error (a record that does not decode
  // ends nothing).
  Error ScanAllTxs(const std::function<bool(const Address&, TxHeight)>& want,
                   const std::function<void(const Address&, std::pair<VmTxPtr, Error>)>& fn) const;
  // The kept jump links; none stored gives an empty map.
  Error ReadJumpLinks(const Address& addr, std::map<TxHeight, Digest>& links) const;
};

class VmAccountsStorage {
 public:
  VmAccountStorage accountStorage;
  VmTxStorage txStorage;
};

class VmRoundStateStorage : public BaseStorage {
 public:
  Error Write(BlockHeight height, const VmRoundState& rs);
  Result<VmRoundStatePtr> Read(BlockHeight height) const;
  Error Del(BlockHeight height);
  Result<types::Bytes> Dump(BlockHeight height) const;
  Error GetKeys(std::vector<BlockHeight>& keys) const;
};

class VmProposedTxStorage : public BaseStorage {
 public:
  Error Write(const Address& addr, TxHeight height, RoundNum round, types::ByteView bytes);
  Result<types::Bytes> Read(const Address& addr, TxHeight height, RoundNum round) const;
  Result<types::Bytes> Dump(const Address& addr, TxHeight height, RoundNum round) const { return Read(addr, height, round); }
  Error Del(const Address& addr, TxHeight height, RoundNum round);
  Error GetKeys(std::vector<types::TxKeyNRound>& keys) const;
};

class VmLedgerStorage {
 public:
  VmLedgerStorage();
  VmLedgerStorage(const VmLedgerStorage&) = delete;
  VmLedgerStorage& operator=(const VmLedgerStorage&) = delete;

  // Without the ledger-wide storage switch: success, no table gets a store.
  // Otherwise a store per table from the factory, none writable, then
  // OpenStorage.
  Error SetStorage(const StorageFactory& makeStore, const std::string& dbFolder, bool resetDB);
  // With resetDB the folder is removed first. Opens acc, tx, rs, ptx, etc in
  // that order; the first failure is "<table name> : <cause>" and the rest
  // stay unopened.
  Error OpenStorage(const std::string& dbFolder, bool resetDB);
  void CloseStorage();
  void SetStorageWritable(bool writable);
  bool IsStorageWritable() const { return accountsStorage.accountStorage.IsWritable(); }
  void SetStorageVerbose(bool verbose);
  const std::string& GetDBFolder() const { return dbFolder; }

  // The five tables in their order, each with its folder, buffer class and
  // name: the one list that opening, closing, the writable switch, the
  // journal and the tests' dumps go through.
  const std::vector<ledger::store::SetTable>& Tables() const { return tables_; }

  std::string dbFolder;
  // The write journal of steps that span several tables (account sync).
  ledger::store::SetJournal journal{"vmSyncJournal"};
  VmAccountsStorage accountsStorage;
  VmRoundStateStorage roundStateStorage;
  VmProposedTxStorage proposedTxStorage;
  ledger::store::EtcStorage etcStorage;

 private:
  std::vector<ledger::store::SetTable> tables_;
};

// The 4-byte little-endian key of a round-state height.
types::Bytes RoundStateKey(BlockHeight height);
// The 28-byte key of a transaction.
types::Bytes VmTxKey(const Address& addr, TxHeight height);

// Runs `fill` on a new batch of the table and writes it; without a store or
// when not writable success without effect.
Error WriteBatch(BaseStorage& st, const std::function<Error(util::storage::IBatch&)>& fill);

}  // namespace qc::vmengine::evmengine::vmledger
