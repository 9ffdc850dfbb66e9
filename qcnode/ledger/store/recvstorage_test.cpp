/*
 * Checks RoundStateStorage, TxRecvInfoStorage and IncentiveStorage against LevelDB folders: key
 * byte order, listings, delayed deletion and values that do not decode. Each test opens its tables
 * under a TempDir of its own, works through the typed table calls, and goes past them to the
 * underlying store to see or plant what is really there. The order of the statements matters,
 * since later checks count the keys that earlier ones left behind.
 */
#include "ledger/store/recvstorage.h"

#include <gtest/gtest.h>

#include "ledger/store/testsupport_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::store {
namespace {

using namespace testing;
using util::cerrors::E_AlreadyDeleted;
using util::cerrors::E_DB_NotFound;

TEST(RoundStateTable, LittleEndianKeysInStoreOrder) {
  TempDir dir;
  RoundStateStorage rs;
  OpenTable(rs, util::storage::leveldbstorage::Factory(), dir.Sub("rs"));
  ASSERT_FALSE(rs.Write(1, TestRecord{1, B({1})}));
  ASSERT_FALSE(rs.Write(256, TestRecord{256, B({2, 3})}));
  // The key is the round with its low byte first: 1 is 01 00 00 00 and 256 is 00 01 00 00.
  // Compared byte by byte 256 sorts first, which is why GetKeys must list {256, 1}.
  EXPECT_TRUE(util::storage::ReadRaw(rs, B({1, 0, 0, 0})).ok());
  EXPECT_TRUE(util::storage::ReadRaw(rs, B({0, 1, 0, 0})).ok());
  std::vector<RoundNum> keys;
  ASSERT_FALSE(rs.GetKeys(keys));
  EXPECT_EQ(keys, (std::vector<RoundNum>{256, 1}));
  EXPECT_EQ(*rs.Read<TestRecord>(256), (TestRecord{256, B({2, 3})}));
  EXPECT_EQ(Hex(*rs.Dump(1)), "00000001000101");
  ASSERT_FALSE(rs.GetDataStorage()->Write(MakeInt32Key(5), B({0, 0})));
  EXPECT_FALSE(rs.Read<TestRecord>(5).ok());  // no partial round state
  ASSERT_FALSE(rs.Del(1));
  EXPECT_EQ(ErrCode(rs.Read<TestRecord>(1).error()), E_DB_NotFound);
}

TEST(RecvInfoTable, KeysFromTheLeadAndClearWithDelayedDeletion) {
  TempDir dir;
  TxRecvInfoStorage t;
  OpenTable(t, util::storage::leveldbstorage::Factory(), dir.Sub("txr"), 5);
  t.SetDelayedDeletion(true);
  const TestRecvInfo plain{Addr(1), 3, {}, 0, false, B({7})};
  const TestRecvInfo vm{Addr(2), 9, Addr(8), 4, true, B({8})};
  ASSERT_FALSE(t.Write(plain));
  ASSERT_FALSE(t.Write(vm));
  EXPECT_EQ(*t.Read<TestRecvInfo>(Addr(1), 3), plain);
  EXPECT_EQ(*t.Read<TestRecvInfo>(Addr(8), 4), vm);  // under the referenced account, not the sender
  EXPECT_EQ(ErrCode(t.Read<TestRecvInfo>(Addr(2), 9).error()), E_DB_NotFound);

  // With delayed deletion on, Clear only marks the keys: listings leave them out and reads answer
  // E_AlreadyDeleted, a different code from the E_DB_NotFound of a key that was never stored.
  t.Clear();
  std::vector<TxKey> keys;
  ASSERT_FALSE(t.GetKeys(keys));
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(t.GetDataStorage()->GetKeyCount(), 2);  // still stored until the drain
  EXPECT_EQ(ErrCode(t.Read<TestRecvInfo>(Addr(1), 3).error()), E_AlreadyDeleted);
  EXPECT_EQ(ErrCode(t.Dump(Addr(8), 4).error()), E_AlreadyDeleted);
  ASSERT_FALSE(t.Write(vm));  // written again in between: kept
  // Two keys were marked and the write of vm took the mark off one, so the drain removes only
  // (Addr(1), 3) and the count goes from 2 to 1.
  t.DelTxDelayed();
  EXPECT_EQ(t.GetDataStorage()->GetKeyCount(), 1);
  EXPECT_TRUE(t.Read<TestRecvInfo>(Addr(8), 4).ok());
  EXPECT_EQ(TxRecvInfoStorage::DelBound, 2501);
}

// DelEach marks what Del of each key would, whatever order the keys come
// in (runs out of order, repeats, keys marked before); without delayed
// deletion it deletes each key and reports each.
TEST(RecvInfoTable, DelEachMarksAndDeletesAsDelOfEachKey) {
  const std::vector<std::vector<TxKey>> orders = {
      {},
      {{Addr(1), 1}, {Addr(1), 2}, {Addr(2), 0}},
      {{Addr(3), 9}, {Addr(2), 4}, {Addr(1), 7}, {Addr(1), 2}},
      {{Addr(1), 5}, {Addr(2), 1}, {Addr(1), 1}, {Addr(2), 9}, {Addr(1), 3}, {Addr(3), 0}, {Addr(1), 5}},
      {{Addr(2), 2}, {Addr(1), 256}, {Addr(1), 255}, {Addr(1), 4}, {Addr(2), 2}, {Addr(2), 3}}};
  for (bool delayed : {true, false}) {
    for (size_t o = 0; o < orders.size(); ++o) {
      SCOPED_TRACE(std::to_string(o) + (delayed ? " delayed" : " at once"));
      TempDir dir;
      TxRecvInfoStorage each, one;
      OpenTable(each, util::storage::leveldbstorage::Factory(), dir.Sub("each"), 5);
      OpenTable(one, util::storage::leveldbstorage::Factory(), dir.Sub("one"), 5);
      for (TxRecvInfoStorage* t : {&each, &one}) {
        t->SetDelayedDeletion(delayed);
        // Both tables get the keys of every order, 16 distinct ones, so that each run has keys
        // left which must survive. Order 3, for one, removes 6 distinct keys besides the (Addr(1),
        // 2) deleted below and leaves 9.
        for (const auto& keys : orders)
          for (const TxKey& k : keys) ASSERT_FALSE(t->Write(TestRecvInfo{k.Owner, k.Height, {}, 0, false, B({1})}));
        // Orders 1 and 2 hold this key again: deleting a key already marked, or already gone when
        // not delayed, must still succeed.
        ASSERT_FALSE(t->Del(Addr(1), 2));  // marked before
      }
      std::vector<TxKey> told;
      each.DelEach(orders[o], [&](const TxKey& k, const Error& err) {
        EXPECT_FALSE(err);
        told.push_back(k);
      });
      for (const TxKey& k : orders[o]) ASSERT_FALSE(one.Del(k.Owner, k.Height));
      EXPECT_EQ(told, orders[o]);
      EXPECT_EQ(each.PendingDeletions(), one.PendingDeletions());
      std::vector<TxKey> left, leftOne;
      ASSERT_FALSE(each.GetKeys(left));
      ASSERT_FALSE(one.GetKeys(leftOne));
      EXPECT_EQ(left, leftOne);
      each.DrainDelayedDeletions();
      EXPECT_EQ(each.GetDataStorage()->GetKeyCount(), static_cast<int64_t>(leftOne.size()));
    }
  }
}

TEST(IncentiveTable, ListsAndDelRound) {
  TempDir dir;
  IncentiveStorage inc;
  OpenTable(inc, util::storage::leveldbstorage::Factory(), dir.Sub("inc"));
  auto entry = [](RoundNum r) {
    TestIncentive i;
    i.EarnedRound = r;
    i.Hash = Dig(static_cast<uint8_t>(r));
    return i;
  };
  ASSERT_FALSE(inc.Write(Addr(1), std::vector<TestIncentive>{}));
  EXPECT_EQ(Hex(*inc.Dump(Addr(1))), "00");
  ASSERT_FALSE(inc.Write(Addr(2), std::vector<TestIncentive>{entry(5), entry(6)}));
  ASSERT_FALSE(inc.Write(Addr(3), std::vector<TestIncentive>{entry(7)}));

  // Two entries: exactly the matching one goes.
  ASSERT_FALSE(inc.DelRound<TestIncentive>(Addr(2), 6));
  EXPECT_EQ(*inc.Read<TestIncentive>(Addr(2)), std::vector<TestIncentive>{entry(5)});
  // No match: an error and the list unchanged.
  EXPECT_EQ(inc.DelRound<TestIncentive>(Addr(2), 9).text(), "not found in incentiveStore");
  // One entry of another round: compared, not deleted.
  EXPECT_EQ(inc.DelRound<TestIncentive>(Addr(3), 8).text(), "not found in incentiveStore");
  EXPECT_EQ(inc.Read<TestIncentive>(Addr(3))->size(), 1u);
  // Taking the last entry removes the key itself; no empty list stays behind, so the next read
  // answers E_DB_NotFound.
  ASSERT_FALSE(inc.DelRound<TestIncentive>(Addr(3), 7));
  EXPECT_EQ(ErrCode(inc.Read<TestIncentive>(Addr(3)).error()), E_DB_NotFound);
  EXPECT_EQ(ErrCode(inc.DelRound<TestIncentive>(Addr(4), 1)), E_DB_NotFound);

  ASSERT_FALSE(inc.GetDataStorage()->Write(makeAddrKey(Addr(5)), B({0x90, 0x4e})));  // 10000 entries
  // The count is stored seven bits at a time, low group first: 0x90 gives 16 and 0x4e gives 78 *
  // 128 = 9984, together 10000. No entry bytes follow, so the read fails.
  EXPECT_NE(inc.Read<TestIncentive>(Addr(5)).error().text().find("read overflow"), std::string::npos);

  std::vector<Address> keys;
  ASSERT_FALSE(inc.GetKeys(keys));
  // These are Addr(1) with its empty list, Addr(2), and Addr(5), whose value does not decode but
  // whose key is listed all the same. Addr(3) is gone.
  EXPECT_EQ(keys.size(), 3u);
  inc.Clear();
  ASSERT_FALSE(inc.GetKeys(keys));
  EXPECT_TRUE(keys.empty());

  // Addr(9) has no list, and on a writable table that gives E_DB_NotFound, as for Addr(4) above.
  inc.SetWritable(false);
  const uint64_t dropped = util::storage::DroppedWritesTotal();
  EXPECT_FALSE(inc.DelRound<TestIncentive>(Addr(9), 1));  // not writable: success, nothing read
  EXPECT_EQ(util::storage::DroppedWritesTotal(), dropped);
}

}  // namespace
}  // namespace qc::ledger::store
