/*
 * Checks the account and transaction tables down to their stored bytes: key layouts, record forms,
 * round trips, deletion, and what happens with no store, a table that is not writable or a
 * read-only one. Each fixture test gets a new table in its own temporary folder, and raw reads go
 * past the table's read methods to show what is really stored. The delayed-deletion tests follow a
 * mark from Del to the run or close that removes the entry, with entry and mark counts compared
 * along the way.
 */
#include "ledger/store/accountstorage.h"

#include <gtest/gtest.h>

#include "ledger/store/storageset.h"
#include "ledger/store/testsupport_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::store {
namespace {

using namespace testing;
using util::cerrors::E_AlreadyDeleted;
using util::cerrors::E_DB_NotFound;

// Pins two byte orders. Round keys are little-endian, so 256 gives 00010000, while heights inside
// tx keys are big-endian, so 256 gives 00000100. Bytewise order therefore sorts one owner's
// non-negative heights numerically, and -1, as ffffffff, lands after them.
TEST(TableKeys, ByteExactForms) {
  const Address a = Addr(1);
  const std::string ah = Hex(a);
  struct Case {
    const char* what;
    Bytes key;
    std::string hex;
  };
  const Case cases[] = {
      {"round 1", MakeInt32Key(1), "01000000"},
      {"round 256", MakeInt32Key(256), "00010000"},
      {"tx key height 5", makeTxKeyKey(a, 5), ah + "00000005"},
      {"tx key height 256", makeTxKeyKey(a, 256), ah + "00000100"},
      {"tx key height -1", makeTxKeyKey(a, -1), ah + "ffffffff"},
      {"tx-and-round key", makeTxKeyNRoundKey(a, 2, 0x01020304), ah + "0000000201020304"},
      {"summary key", MakeIdAddrKey('s', a), "73" + ah},
      {"guests key", MakeIdAddrKey('g', a), "67" + ah},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.key), c.hex) << c.what;
}

class AccountTableTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenTable(acc, util::storage::leveldbstorage::Factory(), dir.Sub("acc"), 3); }
  // The two alive events are fixed so that the exact record bytes can be written out in the tests.
  TestAccount account(uint8_t n, bool withSummary, bool withGuests) {
    TestAccount a;
    a.addr = Addr(n);
    a.aliveFlags.SetAtPos(6, 10, false);
    a.aliveFlags.SetAtPos(0, 300, false);
    if (withSummary) a.summary = std::make_shared<TestSummary>(TestSummary{4, Dig(1), Dig(2)});
    if (withGuests) {
      a.guestsHolder = std::make_shared<TestGuests>();
      TestGuest g;
      g.addr = Addr(90);
      g.history.SetAtPos(6, 12, false);
      a.guestsHolder->guests.push_back(g);
      // Write leaves the guests record alone unless this flag is set; the holder by itself changes
      // only the has-guests byte.
      a.needWriteGuests = true;
    }
    return a;
  }
  // Declared before the table, so it is destroyed after it and the folder outlives the open store.
  TempDir dir;
  AccountStorage acc;
};

TEST_F(AccountTableTest, RecordsRoundTripAndKeepTheirForms) {
  TestAccount a = account(1, true, true);
  ASSERT_FALSE(acc.Write(a.addr, a));
  // Cleared by Write after the batch is committed, so a failed commit would leave the guests still
  // due.
  EXPECT_FALSE(a.needWriteGuests);

  Result<Bytes> raw = acc.Dump(a.addr);
  ASSERT_TRUE(raw.ok());
  // address, two events (Count15 2, then 5 bytes each), has-guests 1
  EXPECT_EQ(Hex(*raw), Hex(a.addr) + "0002" + "0000000a06" + "0000012c00" + "01");

  Result<TestAccount> back = acc.Read<TestAccount>(a.addr);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->addr, a.addr);
  EXPECT_EQ(back->aliveFlags.GetEventCount(), 2);
  // Not read from the record: the traits' New sets it on each account it builds.
  EXPECT_EQ(back->txCacheSize, 12);
  ASSERT_TRUE(back->summary);
  EXPECT_EQ(*back->summary, *a.summary);
  ASSERT_TRUE(back->guestsHolder);
  // Read takes only the has-guests byte and builds an empty holder from it. This expects
  // TF_DEBUG_LOAD_GUEST_HISTORY_FORCE to be off, because with it on Read would load the list as
  // well.
  EXPECT_FALSE(back->guestsHolder->isLoaded);
  EXPECT_TRUE(back->guestsHolder->guests.empty());

  Result<TestGuests> g = acc.ReadGuests<TestGuests>(a.addr);
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->isLoaded);
  ASSERT_EQ(g->guests.size(), 1u);
  EXPECT_EQ(g->guests[0].addr, Addr(90));

  // Decodes the same record but stops after the flags, so the read has to accept the has-guests
  // byte left over at the end.
  auto pub = acc.ReadPublicAccount<TestAliveFlags>(a.addr);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->Addr, a.addr);
  EXPECT_EQ(pub->AliveFlags_.GetEventCount(), 2);
}

// An account without a summary still gets a summary record, the single byte 00. That keeps "no
// summary" apart from a missing record, which Read treats as an error.
TEST_F(AccountTableTest, SummaryRecordMirrorsTheAccount) {
  TestAccount a = account(2, false, false);
  ASSERT_FALSE(acc.Write(a.addr, a));
  EXPECT_EQ(Hex(*util::storage::ReadRaw(acc, MakeIdAddrKey('s', a.addr))), "00");
  Result<std::optional<TestSummary>> s = acc.ReadSummary<TestSummary>(a.addr);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(*s);
  Result<TestAccount> back = acc.Read<TestAccount>(a.addr);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->summary);
  EXPECT_FALSE(back->guestsHolder);

  // A deleted summary record makes the account unreadable.
  ASSERT_FALSE(acc.DelSummary(a.addr));
  EXPECT_EQ(ErrCode(acc.Read<TestAccount>(a.addr).error()), E_DB_NotFound);
}

TEST_F(AccountTableTest, KeysAreAccountsOnlyAndDelKeepsGuests) {
  // Written out of order, so the sorted list below comes from the store's key order. Account 1
  // alone has guests, for the deletion steps that follow.
  for (uint8_t n : {3, 1, 2}) {
    TestAccount a = account(n, true, n == 1);
    ASSERT_FALSE(acc.Write(a.addr, a));
  }
  std::vector<Address> keys;
  ASSERT_FALSE(acc.GetKeys(keys));
  // The summary and guests keys carry a prefix byte, 25 bytes instead of 24, and so are not
  // listed.
  EXPECT_EQ(keys, (std::vector<Address>{Addr(1), Addr(2), Addr(3)}));

  ASSERT_FALSE(acc.Del(Addr(1)));
  EXPECT_EQ(ErrCode(acc.Dump(Addr(1)).error()), E_DB_NotFound);
  EXPECT_EQ(ErrCode(acc.ReadSummary<TestSummary>(Addr(1)).error()), E_DB_NotFound);
  EXPECT_TRUE(acc.ReadGuests<TestGuests>(Addr(1)).ok());
  ASSERT_FALSE(acc.DelGuests(Addr(1)));
  EXPECT_FALSE(acc.ReadGuests<TestGuests>(Addr(1)).ok());
  EXPECT_FALSE(acc.Del(Addr(77)));  // missing keys delete without error
}

TEST_F(AccountTableTest, GuestsRecordDeletedWhenTheHolderWentAway) {
  TestAccount a = account(4, true, true);
  ASSERT_FALSE(acc.Write(a.addr, a));
  a.guestsHolder.reset();
  // The first Write cleared the flag. Without setting it again the old guests record would stay in
  // the store beside a has-guests byte of 0.
  a.needWriteGuests = true;
  ASSERT_FALSE(acc.Write(a.addr, a));
  EXPECT_EQ(ErrCode(acc.ReadGuests<TestGuests>(a.addr).error()), E_DB_NotFound);
  // Skips 48 hex digits of address, 4 of event count and 20 for two five-byte events, which leaves
  // the last byte.
  EXPECT_EQ(Hex(*acc.Dump(a.addr)).substr(48 + 4 + 20), "00");  // has-guests 0
}

TEST_F(AccountTableTest, GuestsCountThatCannotFitIsRefused) {
  // Count7 of 1000 guests in three bytes.
  ASSERT_FALSE(
      util::storage::Write_b(acc, MakeIdAddrKey('g', Addr(5)), [](Writer& w) { return types::WriteCount7(w, 1000); }));
  // At the minimum of 26 bytes each, 1000 guests would need 26000 bytes, but the record ends right
  // after the count.
  Result<TestGuests> g = acc.ReadGuests<TestGuests>(Addr(5));
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().text().find("read overflow"), std::string::npos) << g.error().text();
}

TEST(AccountTable, NotWritableDropsAndWithoutStoreReadsFail) {
  // The counter belongs to no single table, so the test compares with its value at the start.
  const uint64_t dropped = util::storage::DroppedWritesTotal();
  TempDir dir;
  AccountStorage acc;
  acc.SetStorage(std::make_shared<util::storage::MemDataStorage>());
  ASSERT_FALSE(acc.Open(dir.Sub("acc"), 3));
  TestAccount a;
  a.addr = Addr(1);
  // No error does not mean stored: an inactive batch makes Write return early. The loss shows in
  // the counter, which rises by one for the whole call, not once per record.
  EXPECT_FALSE(acc.Write(a.addr, a));  // dropped: not writable
  EXPECT_EQ(ErrCode(acc.Dump(a.addr).error()), E_DB_NotFound);
  EXPECT_EQ(util::storage::DroppedWritesTotal(), dropped + 1);

  AccountStorage none;
  EXPECT_FALSE(none.Write(a.addr, a));
  EXPECT_EQ(none.Read<TestAccount>(a.addr).error().text(), "Storage is nil");
  // Filled beforehand to show that without a store GetKeys reports no error and leaves the
  // caller's list as it was.
  std::vector<Address> keys{Addr(9)};
  EXPECT_FALSE(none.GetKeys(keys));
  EXPECT_EQ(keys.size(), 1u);
}

// ---------------------------------------------------------------------------

class TxTableTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenTable(tx, util::storage::leveldbstorage::Factory(), dir.Sub("tx"), 4); }
  TempDir dir;
  TxStorage tx;
};

TEST_F(TxTableTest, TransactionsAndIndexRoundTrip) {
  const auto chain = MakeChain(3);
  for (const auto& t : chain) ASSERT_FALSE(tx.Write(Addr(1), t->Height, *t));
  for (const auto& t : chain) {
    Result<types::TxPtr> back = tx.Read(Addr(1), t->Height);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(TxBytes(**back), TxBytes(*t));
    EXPECT_EQ(*tx.Dump(Addr(1), t->Height), TxBytes(*t));
  }
  util::chunklist::HeightChunks idx;
  idx.AddNewPosRange(0, 4);
  idx.AddNewPosRange(7, 9);
  ASSERT_FALSE(tx.WriteTxIndex(Addr(1), idx));
  // Chunk count 2, then 0 to 4 and 7 to 9, each number as four big-endian bytes.
  EXPECT_EQ(Hex(*util::storage::ReadRaw(tx, makeAddrKey(Addr(1)))), "0000000200000000000000040000000700000009");
  util::chunklist::HeightChunks empty;
  ASSERT_FALSE(tx.WriteTxIndex(Addr(2), empty));
  // An empty index is still a record, a count of zero, unlike the missing index of address 3
  // below.
  EXPECT_EQ(Hex(*util::storage::ReadRaw(tx, makeAddrKey(Addr(2)))), "00000000");

  util::chunklist::HeightChunks back;
  back.AddNewPosRange(100, 100);
  EXPECT_EQ(ErrCode(tx.ReadTxIndex(Addr(3), back)), E_DB_NotFound);
  EXPECT_TRUE(back.HasPos(100));  // untouched
  ASSERT_FALSE(tx.ReadTxIndex(Addr(1), back));
  EXPECT_TRUE(back.HasPos(8));
  EXPECT_FALSE(back.HasPos(5));

  std::vector<TxKey> keys;
  ASSERT_FALSE(tx.GetKeys(keys));  // index keys never listed
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[2], (TxKey{Addr(1), 2}));
}

TEST_F(TxTableTest, DelayedDeletionMarksReadsWritesAndDrains) {
  tx.SetDelayedDeletion(true);
  const auto chain = MakeChain(3);
  for (const auto& t : chain) ASSERT_FALSE(tx.Write(Addr(1), t->Height, *t));

  ASSERT_FALSE(tx.Del(Addr(1), 0));
  ASSERT_FALSE(tx.Del(Addr(1), 0));  // one mark
  EXPECT_EQ(tx.PendingDeletionCount(), 1u);
  EXPECT_EQ(ErrCode(tx.Read(Addr(1), 0).error()), E_AlreadyDeleted);
  EXPECT_EQ(ErrCode(tx.Dump(Addr(1), 0).error()), E_AlreadyDeleted);
  EXPECT_TRUE(util::storage::ReadRaw(tx, makeTxKeyKey(Addr(1), 0)).ok());  // still stored
  std::vector<TxKey> keys;
  ASSERT_FALSE(tx.GetKeys(keys));
  // Three transactions are stored, but the marked one is left out of the list.
  EXPECT_EQ(keys.size(), 2u);

  // Del, Write, DelTxDelayed keeps the record; Del, DelTxDelayed removes it.
  ASSERT_FALSE(tx.Del(Addr(1), 1));
  // The write has to take back the mark set just before it, or the next run would delete the new
  // record.
  ASSERT_FALSE(tx.Write(Addr(1), 1, *chain[1]));
  tx.DelTxDelayed();
  EXPECT_TRUE(tx.Read(Addr(1), 1).ok());
  EXPECT_EQ(ErrCode(util::storage::ReadRaw(tx, makeTxKeyKey(Addr(1), 0)).error()), E_DB_NotFound);
  EXPECT_EQ(tx.PendingDeletionCount(), 0u);
}

TEST(DelayedDeletion, SixThousandMarksDrainInBoundedRunsAndSurviveClose) {
  TempDir dir;
  const auto one = MakeTx(0, Digest{}, 1);
  auto fill = [&](TxStorage& t) {
    // Owners repeat every 200 entries, which fits uint8_t, but each height is used once, so this
    // makes 6000 distinct keys. A failed ASSERT here leaves the lambda only, not the test.
    for (int i = 0; i < 6000; ++i) ASSERT_FALSE(t.Write(Addr(static_cast<uint8_t>(i % 200)), i, *one));
  };
  {
    TxStorage t;
    OpenTable(t, util::storage::leveldbstorage::Factory(), dir.Sub("a"), 4);
    t.SetDelayedDeletion(true);
    fill(t);
    std::vector<TxKey> keys;
    ASSERT_FALSE(t.GetKeys(keys));
    for (const TxKey& k : keys) ASSERT_FALSE(t.Del(k.Owner, k.Height));
    EXPECT_EQ(t.PendingDeletionCount(), 6000u);
    t.DelTxDelayed();
    // One run carries out at most DelBound marks: 6000 - 5001 = 999 remain, and the second run
    // takes them.
    EXPECT_EQ(t.PendingDeletionCount(), 999u);
    EXPECT_EQ(t.GetDataStorage()->GetKeyCount(), 999);
    t.DelTxDelayed();
    EXPECT_EQ(t.PendingDeletionCount(), 0u);
    EXPECT_EQ(t.GetDataStorage()->GetKeyCount(), 0);
  }
  {
    TxStorage t;
    OpenTable(t, util::storage::leveldbstorage::Factory(), dir.Sub("b"), 4);
    t.SetDelayedDeletion(true);
    fill(t);
    std::vector<TxKey> keys;
    ASSERT_FALSE(t.GetKeys(keys));
    for (const TxKey& k : keys) ASSERT_FALSE(t.Del(k.Owner, k.Height));
    t.DelTxDelayed();
    t.Close();  // the 999 marks left are carried out, not lost
    // Opened while t still exists, so Close must have released the folder: LevelDB lets a database
    // be open only once at a time.
    TxStorage again;
    OpenTable(again, util::storage::leveldbstorage::Factory(), dir.Sub("b"), 4);
    EXPECT_EQ(again.GetDataStorage()->GetKeyCount(), 0);
  }
}

TEST(DelayedDeletion, ReadOnlyStoreReportsAndKeepsMarks) {
  TempDir dir;
  {
    TxStorage t;
    OpenTable(t, util::storage::leveldbstorage::Factory(), dir.Sub("tx"), 4);
    ASSERT_FALSE(t.Write(Addr(1), 0, *MakeTx(0, Digest{}, 1)));
  }
  TxStorage ro;
  ro.SetStorage(util::storage::leveldbstorage::Factory()());
  ASSERT_FALSE(ro.OpenReadOnly(dir.Sub("tx")));
  // Makes the table pass the write on, so that the store's own read-only error comes back. A table
  // that is not writable would drop it without an error.
  ro.SetWritable(true);
  EXPECT_EQ(ro.Write(Addr(1), 1, *MakeTx(1, Digest{}, 1)).text(), "db is opened read-only");
  ro.SetDelayedDeletion(true);
  // Succeeds even here, because with delayed deletion Del records a mark and does not touch the
  // store.
  ASSERT_FALSE(ro.Del(Addr(1), 0));
  ro.DelTxDelayed();
  EXPECT_EQ(ro.PendingDeletionCount(), 1u);  // the failed run keeps its mark
}

}  // namespace
}  // namespace qc::ledger::store
