#include "node/txprocess/resolver/conflictresolver_stores.h"

#include <gtest/gtest.h>

#include "node/txprocess/nodeview/txprocess_testtx_test.h"

namespace qc::node::txprocess::resolver {
namespace {

MsgProposeTx stProposal(const types::TxPtr& tx, uint8_t signByte) {
  MsgProposeTx m;
  m.TxOwner = types::testutil::A(1);
  m.Tx = tx;
  m.Sender = types::testutil::A(2);
  m.Sign.fill(signByte);
  return m;
}

TEST(ProposalStore, ForgedCopiesNeitherFailNorReplaceTheGenuine) {
  auto tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  const auto genuine = stProposal(tx, 0x10);
  const auto forged = stProposal(tx, 0x99);

  struct Case {
    const char* name;
    bool forgedFirst;
  };
  for (const Case c : {Case{"genuine first", false}, Case{"forged first", true}}) {
    SCOPED_TRACE(c.name);
    TxMsgHashStore s;
    if (c.forgedFirst) {
      ASSERT_FALSE(s.Add(forged, TxMsgSignFailed, 0));
    }
    EXPECT_FALSE(s.Has(genuine, TxMsgAccepted | TxMsgSignFailed)) << "the genuine proposal is not dropped";
    ASSERT_FALSE(s.Add(genuine, TxMsgAccepted, 0));
    if (!c.forgedFirst) {
      ASSERT_FALSE(s.Add(forged, TxMsgSignFailed, 0));
    }
    EXPECT_TRUE(s.Has(genuine, TxMsgAccepted));
    EXPECT_FALSE(s.Has(genuine, TxMsgSignFailed));
    EXPECT_TRUE(s.Has(forged, TxMsgSignFailed));
    EXPECT_FALSE(s.HasSignFailOfTx(genuine.TxOwner, *tx)) << "an accepted proposal of the transaction stands";
    EXPECT_FALSE(s.MayRewindOnFailure(forged));
  }
}

TEST(ProposalStore, RewindOnlyForAnUnverifiedLoneProposal) {
  auto tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  const auto m = stProposal(tx, 0x10);
  {
    TxMsgHashStore s;
    ASSERT_FALSE(s.Add(m, TxMsgAccepted, 0));
    EXPECT_TRUE(s.MayRewindOnFailure(m));
    ASSERT_FALSE(s.Add(m, TxMsgSignFailed, 0));
    EXPECT_TRUE(s.HasSignFailOfTx(m.TxOwner, *tx));
  }
  {
    TxMsgHashStore s;
    ASSERT_FALSE(s.Add(m, TxMsgAccepted | TxMsgVerified, 0));
    EXPECT_FALSE(s.MayRewindOnFailure(m));
  }
  {
    TxMsgHashStore s;  // never accepted here: nothing to undo
    EXPECT_FALSE(s.MayRewindOnFailure(m));
  }
}

TEST(ProposalStore, EntriesLiveTwentySecondsAfterTheLastMark) {
  auto tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  const auto m = stProposal(tx, 0x10);
  TxMsgHashStore s;
  ASSERT_FALSE(s.Add(m, TxMsgAccepted, 0));
  ASSERT_FALSE(s.Add(m, TxMsgAccepted, 15'000'000'000));
  s.RemoveTimeout(30'000'000'000);
  EXPECT_TRUE(s.Has(m, TxMsgAccepted));
  s.RemoveTimeout(35'000'000'001);
  EXPECT_FALSE(s.Has(m, TxMsgAccepted));
  EXPECT_EQ(s.KeyCount(), 0u);
}

TEST(ArrivalMemoryTest, RemembersForTheWindowPerBit) {
  auto tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  ArrivalMemory a;
  a.Init(0);
  auto [seen, key] = a.DidArriveRecently(0, *tx, 0);
  EXPECT_FALSE(seen);
  a.AddArrivalTx(key, 0);
  EXPECT_TRUE(a.DidArriveRecently(29'000'000'000, *tx, 0).first);
  EXPECT_FALSE(a.DidArriveRecently(29'000'000'000, *tx, 1).first);
  EXPECT_FALSE(a.DidArriveRecently(29'000'000'000, *tx, 8).first);
  EXPECT_FALSE(a.DidArriveRecently(70'000'000'000, *tx, 0).first);
  // The same transfer with another time stamp is another arrival.
  auto other = nodeview::tptest::FlexTx(3, types::testutil::D(1), 2);
  EXPECT_NE(ArrivalKeyOf(*other), key);
}

TEST(BoundedStores, PendingVotesAreCappedAndAged) {
  PendingVoteStore s;
  auto tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  for (size_t i = 0; i < PendingVoteStore::MaxKeys; ++i)
    ASSERT_TRUE(s.Add(types::TxKey{types::testutil::A(1), static_cast<types::TxHeight>(i)}, types::testutil::A(2), tx, 0, 0));
  EXPECT_FALSE(s.Add(types::TxKey{types::testutil::A(1), -1}, types::testutil::A(2), tx, 0, 1));
  EXPECT_EQ(s.Size(), PendingVoteStore::MaxKeys);
  // Once the old ones have aged out there is room again.
  EXPECT_TRUE(s.Add(types::TxKey{types::testutil::A(1), -1}, types::testutil::A(2), tx, 0, PendingVoteStore::MaxAge + 1));
  EXPECT_EQ(s.Size(), 1u);

  types::TxKey k{types::testutil::A(3), 1};
  for (size_t i = 0; i < PendingVoteStore::MaxVotersPerKey; ++i) {
    types::Address v{};
    v[0] = static_cast<uint8_t>(i);
    v[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(s.Add(k, v, tx, 0, 0));
  }
  types::Address extra{};
  extra.fill(0xEE);
  EXPECT_FALSE(s.Add(k, extra, tx, 0, 0));
  auto taken = s.Take(k);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Size(), PendingVoteStore::MaxVotersPerKey);
  EXPECT_EQ(s.Get(k), nullptr);
}

TEST(BoundedStores, WaitingTransactionsAreCappedAgedAndFound) {
  NonPushedTxStore s;
  auto parent = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  ASSERT_TRUE(s.Add(types::testutil::A(1), parent, nullptr, 0));
  EXPECT_FALSE(s.Add(types::testutil::A(1), parent, nullptr, 0)) << "held once";
  EXPECT_NE(s.Find(types::testutil::A(1), 3, nodeview::tptest::LinkOf(parent)), nullptr);
  for (uint8_t i = 0; i < NonPushedTxStore::MaxPerKey + 2; ++i)
    (void)s.Add(types::testutil::A(1), nodeview::tptest::FlexTx(3, types::testutil::D(1), static_cast<uint8_t>(10 + i)),
                nullptr, 0);
  EXPECT_EQ(s.Size(), NonPushedTxStore::MaxPerKey);
  s.RemoveOld(NonPushedTxStore::MaxAge + 1);
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_TRUE(s.All().empty());
}

// A full store makes room exactly when its oldest entries age out, also
// after some were removed, others taken away by hand and the store cleared.
TEST(BoundedStores, AFullWaitingStoreMakesRoomWhenItsOldestAgeOut) {
  constexpr LocalTime kAge = NonPushedTxStore::MaxAge;
  constexpr LocalTime kLater = kAge / 2;
  // A small bound: the rule does not depend on its size.
  constexpr size_t kMax = 1024;
  NonPushedTxStore s(kMax);
  const size_t half = kMax / 2;
  auto txAt = [](size_t h, uint8_t salt = 1) {
    return nodeview::tptest::FlexTx(static_cast<types::TxHeight>(h), types::testutil::D(1), salt);
  };
  // The older half at 1, the younger at kLater.
  for (size_t h = 0; h < kMax; ++h)
    ASSERT_TRUE(s.Add(types::testutil::A(1), txAt(h), nullptr, h < half ? 1 : kLater));
  const size_t fresh = kMax;
  struct Step {
    LocalTime now;
    bool added;
    size_t size;
  };
  const Step steps[] = {
      {kAge, false, kMax},          // nothing is old yet
      {kAge + 1, false, kMax},      // the oldest are exactly MaxAge old
      {kAge + 2, true, kMax - half + 1},  // the older half goes
  };
  size_t next = fresh;
  for (const Step& st : steps) {
    EXPECT_EQ(s.Add(types::testutil::A(2), txAt(next), nullptr, st.now), st.added) << st.now;
    if (st.added) ++next;
    EXPECT_EQ(s.Size(), st.size) << st.now;
  }
  // The store is not full now; fill it at kAge + 2, then the younger half is
  // the oldest: room comes once it is older than MaxAge, not before.
  while (s.Size() < kMax) ASSERT_TRUE(s.Add(types::testutil::A(2), txAt(next++), nullptr, kAge + 2));
  EXPECT_FALSE(s.Add(types::testutil::A(3), txAt(0), nullptr, kLater + kAge));
  EXPECT_TRUE(s.Add(types::testutil::A(3), txAt(0), nullptr, kLater + kAge + 1));
  EXPECT_EQ(s.Size(), kMax - (kMax - half) + 1);
  // An entry taken away by hand leaves the others' ages as they are.
  s.Remove(types::testutil::A(3), *txAt(0));
  s.RemoveOld(kAge + 2 + kAge);
  EXPECT_EQ(s.Size(), half);
  s.RemoveOld(kAge + 2 + kAge + 1);
  EXPECT_EQ(s.Size(), 0u);
  // After a clear the next entry's time is the oldest.
  ASSERT_TRUE(s.Add(types::testutil::A(1), txAt(1), nullptr, 5 * kAge));
  s.Clear();
  ASSERT_TRUE(s.Add(types::testutil::A(1), txAt(1), nullptr, 9 * kAge));
  s.RemoveOld(10 * kAge);
  EXPECT_EQ(s.Size(), 1u);
  s.RemoveOld(10 * kAge + 1);
  EXPECT_EQ(s.Size(), 0u);
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
