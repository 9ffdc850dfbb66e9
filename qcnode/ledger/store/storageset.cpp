/*
 * Opens, closes, flushes and switches groups of tables by walking the list that a set's
 * constructor fills. StorageSetBase does the walk and calls hooks around it; LedgerStorage uses
 * them to run its write journal and delayed deletion, while the world set adds nothing but its
 * list. The journal works on open tables, so it is recovered after the open and completed before
 * the close. SetStorage has to come first, since the open, close and flush walks skip tables
 * without a store. PeekHost stands apart and reads a host record from a copied folder without a
 * set object.
 */
#include "ledger/store/storageset.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "crypto/bigint.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::store {

namespace {
// Relaxed access makes the flag itself atomic but orders no other memory, so data set up before
// EnableStorage is not published by it.
std::atomic<bool> g_isEnableStorage{false};
constexpr const char* kHostTableFolder = "host";
}  // namespace

void EnableStorage(bool on) { g_isEnableStorage.store(on, std::memory_order_relaxed); }
bool IsStorageEnabled() { return g_isEnableStorage.load(std::memory_order_relaxed); }

Error StorageSetBase::SetStorage(const StorageFactory& makeStorage, const std::string& dbFolder, bool resetDB) {
  if (!IsStorageEnabled()) return {};
  dbFolder_ = dbFolder;
  keepFactory(makeStorage);
  // The factory is called once for each table; an empty factory puts in a null store, and
  // OpenStorage then passes the table over.
  for (const SetTable& t : tables()) t.table->SetStorage(makeStorage ? makeStorage() : nullptr);
  return OpenStorage(dbFolder, resetDB);
}

Error StorageSetBase::OpenStorage(const std::string& dbFolder, bool resetDB) {
  if (!IsStorageEnabled()) return {};
  // Marks of tables that are still open are carried out before they reopen.
  for (DelayedDeletionTable* t : delayedTables()) {
    t->DrainDelayedDeletions();
    // Switching the mode off also empties the marks, so the drain must run first; afterOpen can
    // switch it on again once the open has succeeded.
    t->SetDelayedDeletion(false);
  }
  beforeOpen();
  dbFolder_ = dbFolder;
  if (resetDB) {
    std::error_code ec;
    std::filesystem::remove_all(dbFolder, ec);
  }
  // The stores create their own folder, not the set's folder above it.
  std::error_code mkErr;
  if (std::any_of(tables().begin(), tables().end(),
                  [](const SetTable& t) { return t.table->GetDataStorage() != nullptr; }))
    std::filesystem::create_directories(dbFolder, mkErr);
  for (const SetTable& t : tables()) {
    if (!t.table->GetDataStorage()) continue;
    const std::string path = (std::filesystem::path(dbFolder) / t.folder).string();
    // The first failure returns before afterOpen, so for a shard set neither the journal recovery
    // nor delayed deletion starts. With the folder tmo failing, the text begins with
    // timeoutRecvInfoStorage.
    if (Error err = t.table->Open(path, t.bufferSize))
      return Error::Text(std::string(t.errorName) + " : " + err.text());
  }
  afterOpen();
  return {};
}

void StorageSetBase::CloseStorage() {
  // Runs while the stores are still open, which the shard set's journal needs in order to write.
  beforeClose();
  const std::vector<DelayedDeletionTable*> delayed = delayedTables();
  for (const SetTable& t : tables()) {
    if (!t.table->GetDataStorage()) continue;
    // The list holds plain BaseStorage pointers; a table found among the delayed ones is closed
    // through that type, whose Close carries out its marks first.
    auto d = std::find_if(delayed.begin(), delayed.end(), [&t](DelayedDeletionTable* x) { return x == t.table; });
    if (d != delayed.end()) {
      (*d)->Close();
    } else {
      t.table->Close();
    }
    afterClose(t.table);
  }
}

void StorageSetBase::FlushStorage() {
  for (const SetTable& t : tables())
    if (t.table->GetDataStorage() && !skipFlush(t.table)) t.table->Flush();
}

void StorageSetBase::SetStorageWritable(bool writable) {
  for (const SetTable& t : tables()) t.table->SetWritable(writable);
}

void StorageSetBase::SetStorageVerbose(bool verbose) {
  for (const SetTable& t : tables()) t.table->SetVerbose(verbose);
}

// ---------------------------------------------------------------------------

LedgerStorage::LedgerStorage() {
  AccountsStorage& a = accountsStorage;
  DirectoriesStorage& d = directoryStorage;
  // The entries point at members of this object, which stays valid because sets cannot be copied.
  // The folder is part of the path on disk: a changed name would open a different folder and leave
  // the old data unread.
  tables_ = {
      {&a.accountStorage, "acc", 3, "accountStorage"},
      {&a.txStorage, "tx", 4, "txStorage"},
      {&a.accountMPTStorage, "accmpt", 2, "accountMPTStorage"},
      {&a.lazyAddrStorage, "lazyaddr", 0, "lazyAddrStorage"},
      {&roundStateStorage, "rs", 1, "roundStateStorage"},
      {&recvInfoStorage.txRecvInfoStorage, "txr", 5, "txRecvInfoStorage"},
      {&recvInfoStorage.timeoutRecvInfoStorage, "tmo", 1, "timeoutRecvInfoStorage"},
      {&recvInfoStorage.incentiveStorage, "inc", 1, "incentiveStorage"},
      {&vmPreviewResultStorage, "pvmr", 1, "vmPreviewResultStorage"},
      {&contractAddressStorage, "cadr", 0, "contractAddressStorage"},
      {&expressTxRefStorage, "xtxrf", 1, "expressTxRefStorage"},
      {&proposedTxStorage, "ptx", 1, "proposedTxStorage"},
      {&d.dirStorage, "dir", 1, "directoryStorage"},
      {&d.dirMPTStorage, "dirmpt", 1, "directoryMPTStorage"},
      {&d.lazyDirAddrStorage, "lazydirmpt", 1, "lazyDirAddrStorage"},
      {&etcStorage, "etc", 0, "etcStorage"},
      {&montInfoStorage, "mis", 6, "montInfoStorage"},
      {&afPendingAddrStorage, "afpnd", 0, "afPendingAddrStorage"},
      {&moveShardEventStorage, "msev", 1, "moveShardEventStorage"},
  };
  journal.Attach(&tables_, &etcStorage);
}

std::vector<DelayedDeletionTable*> LedgerStorage::delayedTables() {
  return {&accountsStorage.txStorage, &recvInfoStorage.txRecvInfoStorage, &recvInfoStorage.timeoutRecvInfoStorage,
          &montInfoStorage};
}

void LedgerStorage::afterOpen() {
  // A journal that cannot be recovered is logged, and the open still succeeds.
  if (Error e = journal.Recover())
    util::clog::Printf(util::clog::CL_Storage, util::clog::L_CRITICAL_ERROR, true,
                       "journal %v of %v unreadable, left in place: %v\n", journal.Key(), GetDBFolder(), e.text());
  if (!types::TF_DELAYED_TX_DELETION) return;
  for (DelayedDeletionTable* t : delayedTables()) t->SetDelayedDeletion(true);
}

void LedgerStorage::beforeOpen() { journal.Detach(); }

void LedgerStorage::beforeClose() {
  // A step whose completion failed gets one more try while the stores are
  // open; a journal found at open stays for the next open unless the set
  // takes writes.
  if (IsStorageWritable()) (void)journal.Complete();
  journal.Detach();
}

void LedgerStorage::SetStorageWritable(bool writable) {
  // The base call comes first, since tables drop writes until they are writable and completing the
  // journal writes to them.
  StorageSetBase::SetStorageWritable(writable);
  if (writable)
    if (Error e = journal.Complete())
      util::clog::Printf(util::clog::CL_Storage, util::clog::L_CRITICAL_ERROR, true, "journal %v not completed: %v\n",
                         journal.Key(), e.text());
}

void LedgerStorage::afterClose(const BaseStorage* t) {
  if (t == &accountsStorage.accountStorage && accountsStorage.clearAccountCache) accountsStorage.clearAccountCache();
}

void LedgerStorage::DeleteTxDelayed() {
  for (DelayedDeletionTable* t : delayedTables()) t->DelTxDelayed();
}

LedgerStorageWorld::LedgerStorageWorld() {
  tables_ = {
      {&shardsStorage.shardStorage, "sh", 1, "shardStorage"},
      {&shardsStorage.shardRSStorage, "shrs", 1, "shardRSStorage"},
      {&worldRoundStateStorage, "wrs", 1, "worldRoundStateStorage"},
      {&wrsSignStorage, "wrsn", 1, "wrsSignStorage"},
      {&worldDirectStorage.evictedNodeInfoStorage, "evni", 1, "evictedNodeInfoStorage"},
      {&worldDirectStorage.retireAccountInfoStorage, "rtai", 1, "retireAccountInfoStorage"},
      {&worldDirectStorage.closedAccountInfoStorage, "cai", 1, "closedAccountInfoStorage"},
      {&worldEtcStorage, "wetc", 0, "worldEtcStorage"},
      {&wrsProofStorage, "wrsp", 0, "wrsProofStorage"},
  };
}

LedgerStorageHold::LedgerStorageHold() {
  tables_ = {
      {&hostStorage, kHostTableFolder, 0, "hostStorage"},
      {&holdAccountStorage, "holdacc", 1, "holdAccountStorage"},
      {&holdTxStorage, "holdtx", 1, "holdTxStorage"},
      {&keyBindInfoStorage, "keybind", 1, "keyBindInfoStorage"},
  };
}

void LedgerStorageHold::SetStorageWritable(bool writable) {
  StorageSetBase::SetStorageWritable(writable);
  if (writable) (void)hostStorage.ResealLegacyHost();
}

Result<HostRecord> LedgerStorageHold::PeekHost(const StorageFactory& makeStorage, const std::string& dbFolder) {
  namespace fs = std::filesystem;
  const fs::path table = fs::path(dbFolder) / kHostTableFolder;
  std::error_code ec;
  // CURRENT is the file by which LevelDB finds its live manifest, so a folder without it holds no
  // database to read. A failed check counts as absent as well.
  if (!makeStorage || !fs::exists(table / "CURRENT", ec)) return HostRecord{};
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return Error::Text("no temporary folder to read the host table in: " + ec.message());
  // mkdtemp replaces the six X in place, so name holds the real path only after the call, and the
  // guard below must be built after it.
  std::string name = (tmp / "qcnode-hostpeek-XXXXXX").string();
  if (!::mkdtemp(name.data()))
    return Error::Text(util::strfmt::Sprintf("cannot make a folder in %s to read the host table in", tmp.string()));
  // Removes the folder on each return from here on. host is declared later and so destroyed first,
  // before its files go.
  struct removeCopy {
    std::string path;
    ~removeCopy() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } copy{name};
  // An error ends the loop and stays in ec for the check after it, so a half-copied table is not
  // opened.
  for (fs::directory_iterator it(table, ec), end; !ec && it != end; it.increment(ec)) {
    // LOCK holds no table data; LevelDB makes its own in the copy when it opens.
    if (!it->is_regular_file() || it->path().filename() == "LOCK") continue;
    fs::copy_file(it->path(), fs::path(name) / it->path().filename(), ec);
    if (ec) break;
  }
  if (ec) return Error::Text(util::strfmt::Sprintf("cannot copy the host table %s: %s", table.string(), ec.message()));
  HostStorage host;
  host.SetStorage(makeStorage());
  if (Error err = host.OpenReadOnly(name))
    return Error::Text(util::strfmt::Sprintf("cannot read a copy of the host table %s: %s", table.string(), err.text()));
  HostRecord rec = host.ReadHost(table.string());
  host.Close();
  crypto::Wipe(rec.Vsk);
  return rec;
}

}  // namespace qc::ledger::store
