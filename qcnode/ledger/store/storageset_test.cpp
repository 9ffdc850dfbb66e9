/*
 * Runs the three storage sets over LevelDB stores in a temporary folder and checks the order of
 * opening, the failure texts, the process switch and what survives a close. FailingAt wraps each
 * store so that opens and flushes land in one list of strings, which the tests compare with the
 * expected tables. The fixture turns storage on and installs a sealing key before each of its
 * tests. Delayed deletions are checked by reading after a close or a reopen, when the deleted
 * record must be gone.
 */
#include "ledger/store/storageset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ledger/store/hostkeyseal.h"
#include "ledger/store/testsupport_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::store {
namespace {

using namespace testing;
using util::storage::IDataStorage;
using util::storage::StorageFactory;

// LevelDB stores that record their opens and flushes and fail to open under
// one folder name.
StorageFactory FailingAt(const std::string& folderName, std::vector<std::string>* opened,
                         std::vector<int>* flushedCount = nullptr) {
  // Passes calls on to a LevelDB store of its own; only Open and Flush do more. Close is not
  // recorded, so a list shows opens and flushes alone.
  struct S final : IDataStorage {
    std::shared_ptr<IDataStorage> in = util::storage::leveldbstorage::Factory()();
    std::string fail;
    std::vector<std::string>* opened;
    std::vector<int>* flushed;
    std::string name;
    void Close() override { in->Close(); }
    Error Del(ByteView k) override { return in->Del(k); }
    void Flush() override {
      if (flushed) flushed->push_back(static_cast<int>(name.size()));
      // The prefix keeps flushes apart from opens in the shared list: a flush of tx is recorded as
      // flush:tx, its open as tx/4.
      if (opened) opened->push_back("flush:" + name);
      in->Flush();
    }
    int64_t GetKeyCount() override { return in->GetKeyCount(); }
    int64_t GetKeyCountByPrefix(ByteView p) override { return in->GetKeyCountByPrefix(p); }
    Error GetKeys(std::vector<Bytes>& k) override { return in->GetKeys(k); }
    Error GetKeysByPrefix(std::vector<Bytes>& k, ByteView p) override { return in->GetKeysByPrefix(k, p); }
    std::unique_ptr<util::storage::IBatch> NewBatch() override { return in->NewBatch(); }
    Error Open(const std::string& path, int bs) override {
      name = std::filesystem::path(path).filename().string();
      // Fails before it records, so the refused table is missing from the list and the last entry
      // is the table before it.
      if (name == fail) return Error::Text("simulated open failure");
      if (opened) opened->push_back(name + "/" + std::to_string(bs));
      return in->Open(path, bs);
    }
    Error OpenReadOnly(const std::string& path) override { return in->OpenReadOnly(path); }
    Result<Bytes> Read(ByteView k) override { return in->Read(k); }
    void ScanAll(const util::storage::ScanFn& f) override { in->ScanAll(f); }
    void ScanPrefix(ByteView p, const util::storage::ScanFn& f) override { in->ScanPrefix(p, f); }
    Error Write(ByteView k, ByteView v) override { return in->Write(k, v); }
  };
  // Capturing by value copies the folder name, which may be a temporary, but only the pointers to
  // the lists; these must outlive the stores, so the tests declare a list ahead of the set.
  return [=]() {
    auto s = std::make_shared<S>();
    s->fail = folderName;
    s->opened = opened;
    s->flushed = flushedCount;
    return s;
  };
}

class StorageSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableStorage(true);
    SetHostKeySealingKey(SealingKey{7});
  }
  // The sealing key is process-wide, so it is taken away for the tests that follow; the storage
  // switch is not touched here.
  void TearDown() override { SetHostKeySealingKey(std::nullopt); }
  TempDir dir;
};

TEST_F(StorageSetTest, TablesOpenInOrderWithTheirClasses) {
  std::vector<std::string> opened;
  LedgerStorage l;
  ASSERT_FALSE(l.SetStorage(FailingAt("", &opened), dir.Sub("l"), false));
  // Folder and write-buffer class of the nineteen tables, spelled out by hand so that a moved row
  // or a changed class in the set's list fails here.
  const std::vector<std::string> want = {
      "acc/3",   "tx/4",  "accmpt/2", "lazyaddr/0", "rs/1",         "txr/5", "tmo/1", "inc/1",   "pvmr/1", "cadr/0",
      "xtxrf/1", "ptx/1", "dir/1",    "dirmpt/1",   "lazydirmpt/1", "etc/0", "mis/6", "afpnd/0", "msev/1"};
  EXPECT_EQ(opened, want);
  EXPECT_EQ(l.GetDBFolder(), dir.Sub("l"));
  EXPECT_EQ(l.accountsStorage.txStorage.Dbpath(), dir.Sub("l") + "/tx");
  EXPECT_TRUE(l.accountsStorage.txStorage.IsDelayedDeletion());
  EXPECT_TRUE(l.recvInfoStorage.timeoutRecvInfoStorage.IsDelayedDeletion());
  EXPECT_TRUE(l.montInfoStorage.IsDelayedDeletion());
  EXPECT_FALSE(l.IsStorageWritable());
  EXPECT_EQ(&l.GetTxRecvInfoStorage(0), &l.recvInfoStorage.txRecvInfoStorage);
  EXPECT_EQ(&l.GetTxRecvInfoStorage(1), &l.recvInfoStorage.timeoutRecvInfoStorage);
  // A kind other than 0 and 1, here 7, also lands in the timeout table.
  EXPECT_EQ(&l.GetTxRecvInfoStorage(7), &l.recvInfoStorage.timeoutRecvInfoStorage);

  opened.clear();
  LedgerStorageWorld w;
  ASSERT_FALSE(w.SetStorage(FailingAt("", &opened), dir.Sub("w"), false));
  EXPECT_EQ(opened, (std::vector<std::string>{"sh/1", "shrs/1", "wrs/1", "wrsn/1", "evni/1", "rtai/1", "cai/1",
                                              "wetc/0", "wrsp/0"}));
  opened.clear();
  LedgerStorageHold h;
  ASSERT_FALSE(h.SetStorage(FailingAt("", &opened), dir.Sub("hold"), false));
  EXPECT_EQ(opened, (std::vector<std::string>{"host/0", "holdacc/1", "holdtx/1", "keybind/1"}));
  // holdtx has the same table type as tx, but the hold set names no delayed tables, so the mode
  // stays off.
  EXPECT_FALSE(h.holdTxStorage.IsDelayedDeletion());
  EXPECT_TRUE(h.GetMakeStorage());
}

TEST_F(StorageSetTest, OpenFailureNamesTheTableAndStopsThere) {
  std::vector<std::string> opened;
  LedgerStorage l;
  Error err = l.SetStorage(FailingAt("tmo", &opened), dir.Sub("l"), false);
  EXPECT_EQ(err.text(), "timeoutRecvInfoStorage : simulated open failure");
  EXPECT_EQ(opened.back(), "txr/5");
  // tmo is seventh in the list: acc, tx, accmpt, lazyaddr, rs and txr opened before it.
  EXPECT_EQ(opened.size(), 6u);
  // Both tables are open, yet the mode is set in afterOpen, which a failed open never reaches.
  EXPECT_FALSE(l.accountsStorage.txStorage.IsDelayedDeletion());
  EXPECT_FALSE(l.recvInfoStorage.txRecvInfoStorage.IsDelayedDeletion());

  struct Case {
    const char* folder;
    const char* text;
  };
  for (const Case& c : {Case{"wrsn", "wrsSignStorage : "}, Case{"cai", "closedAccountInfoStorage : "}}) {
    LedgerStorageWorld w;
    // rfind from position 0 can match only at the start, so a result of 0 means the text begins
    // with the table's name.
    EXPECT_EQ(
        w.SetStorage(FailingAt(c.folder, nullptr), dir.Sub(std::string("w") + c.folder), false).text().rfind(c.text, 0),
        0u);
  }
  LedgerStorageHold h;
  EXPECT_EQ(h.SetStorage(FailingAt("holdtx", nullptr), dir.Sub("h"), false).text(),
            "holdTxStorage : simulated open failure");
}

TEST_F(StorageSetTest, WithoutStorageNothingHappens) {
  EnableStorage(false);
  LedgerStorage l;
  LedgerStorageWorld w;
  LedgerStorageHold h;
  EXPECT_FALSE(l.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("l"), true));
  EXPECT_FALSE(w.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("w"), true));
  EXPECT_FALSE(h.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("h"), true));
  EXPECT_EQ(l.GetDBFolder(), "");
  EXPECT_EQ(w.GetDBFolder(), "");
  EXPECT_EQ(h.GetDBFolder(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("l")));
  EXPECT_FALSE(l.accountsStorage.accountStorage.GetDataStorage());
  EXPECT_FALSE(l.etcStorage.Write("x", B({1})));
  EXPECT_EQ(l.etcStorage.Read("x").error().text(), "Storage is nil");
}

TEST_F(StorageSetTest, WritableSwitchResetReopenAndFlush) {
  std::vector<std::string> events;
  LedgerStorage l;
  bool cacheCleared = false;
  l.accountsStorage.clearAccountCache = [&] { cacheCleared = true; };
  ASSERT_FALSE(l.SetStorage(FailingAt("", &events), dir.Sub("l"), false));
  // The count is process-wide and other tests may have raised it, so the difference is compared.
  const uint64_t dropped = util::storage::DroppedWritesTotal();
  ASSERT_FALSE(l.etcStorage.WriteInt32("ShardNum", 3));  // not writable yet: dropped
  EXPECT_EQ(util::storage::DroppedWritesTotal(), dropped + 1);
  EXPECT_EQ(ErrCode(l.etcStorage.ReadInt32("ShardNum").second), util::cerrors::E_DB_NotFound);
  l.SetStorageWritable(true);
  EXPECT_TRUE(l.IsStorageWritable());
  l.accountsStorage.accountStorage.SetWritable(false);
  EXPECT_FALSE(l.IsStorageWritable());  // follows the account table alone
  l.SetStorageWritable(true);
  ASSERT_FALSE(l.etcStorage.WriteInt32("ShardNum", 3));
  ASSERT_FALSE(l.accountsStorage.txStorage.Write(Addr(1), 0, *MakeTx(0, Digest{}, 5)));
  ASSERT_FALSE(l.accountsStorage.txStorage.Write(Addr(1), 1, *MakeTx(1, Digest{}, 5)));
  // Delayed deletion is on, so this marks the key and leaves the record in the store until the
  // close.
  ASSERT_FALSE(l.accountsStorage.txStorage.Del(Addr(1), 1));

  events.clear();
  l.FlushStorage();
  // Nineteen tables less lazyaddr, which the shard set's skipFlush leaves out.
  EXPECT_EQ(events.size(), 18u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "flush:lazyaddr"), 0);

  l.CloseStorage();
  EXPECT_TRUE(cacheCleared);
  ASSERT_FALSE(l.OpenStorage(dir.Sub("l"), false));
  EXPECT_TRUE(l.IsStorageWritable());  // kept across close and reopen
  EXPECT_EQ(l.etcStorage.ReadInt32("ShardNum").first, 3);
  EXPECT_TRUE(l.accountsStorage.txStorage.Read(Addr(1), 0).ok());
  // The delete marked before the close was carried out at the close.
  EXPECT_EQ(ErrCode(l.accountsStorage.txStorage.Read(Addr(1), 1).error()), util::cerrors::E_DB_NotFound);
  EXPECT_EQ(l.accountsStorage.txStorage.PendingDeletionCount(), 0u);
  // LevelDB lets one handle at a time hold a folder, so l must let go before the next set opens
  // the same path.
  l.CloseStorage();

  LedgerStorage reset;
  ASSERT_FALSE(reset.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("l"), true));
  EXPECT_EQ(ErrCode(reset.etcStorage.ReadInt32("ShardNum").second), util::cerrors::E_DB_NotFound);
  LedgerStorage fresh;
  ASSERT_FALSE(fresh.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("missing"), true));
}

TEST_F(StorageSetTest, ReopenWithoutCloseCarriesOutMarks) {
  LedgerStorage l;
  ASSERT_FALSE(l.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("l"), false));
  l.SetStorageWritable(true);
  TestRecvInfo info;
  info.Sender = Addr(2);
  info.LeadHeight = 4;
  ASSERT_FALSE(l.recvInfoStorage.timeoutRecvInfoStorage.Write(info));
  ASSERT_FALSE(l.recvInfoStorage.timeoutRecvInfoStorage.Del(Addr(2), 4));
  // The open drains the mark into the store before it clears the marks; in the other order the
  // record would be readable again.
  ASSERT_FALSE(l.OpenStorage(dir.Sub("l"), false));
  EXPECT_EQ(ErrCode(l.recvInfoStorage.timeoutRecvInfoStorage.Read<TestRecvInfo>(Addr(2), 4).error()),
            util::cerrors::E_DB_NotFound);
}

// The storage switch is the process's, and every test starts with it off
// whatever the test before it left: run together (the entry, the program
// run whole), the second follows the first.
TEST(StorageSwitch, ATestMayLeaveItOn) {
  EnableStorage(true);
  EXPECT_TRUE(IsStorageEnabled());
}
// Also holds when run alone, since the flag starts out false.
TEST(StorageSwitch, TheNextTestStartsWithItOff) { EXPECT_FALSE(IsStorageEnabled()); }

}  // namespace
}  // namespace qc::ledger::store
