/*
 * Tests the conflict records at three levels: how votes are weighed and counted, how chains grow
 * and are cut, and whether the book's marks leave together with their transactions. The vote tests
 * mostly start from a pair of rival transfers, feed votes straight into the election and check the
 * index ChooseChain returns. The mark tests go through ConflictBook instead, with callbacks that
 * count marks by sign key.
 */
#include "node/txprocess/resolver/conflictinfo.h"

#include <gtest/gtest.h>

#include "node/txprocess/nodeview/txprocess_testtx_test.h"
#include "types/core/constants.h"

namespace qc::node::txprocess::resolver {
namespace {

using nodeview::tptest::FlexTx;
using nodeview::tptest::LinkOf;
using nodeview::tptest::VSignTx;

// The class goes in the low four bits and must be below 16; n fills bytes 1 and 2, so different n
// give different voters. Class 3 with n = 17 starts 0x13, 0x00, 0x11, so the high bits vary
// without changing the class.
types::Address ciVoter(uint8_t cls, uint16_t n) {
  types::Address a{};
  a[0] = static_cast<uint8_t>((n % 16) << 4 | cls);
  a[1] = static_cast<uint8_t>(n >> 8);
  a[2] = static_cast<uint8_t>(n);
  return a;
}

// Byte 5 sets the owner apart from the voters above, which leave it zero.
types::Address ciOwner(uint8_t cls) {
  types::Address a{};
  a[0] = cls;
  a[5] = 0xAA;
  return a;
}

// Two transfers with the same height and parent, so each starts a chain: tx1 is index 0 and tx2
// index 1. `owner` must stay declared before `rec`, which is built from it.
struct ConflictPair {
  types::Address owner = ciOwner(3);
  types::TxPtr tx1 = nodeview::tptest::FlexTx(4, types::testutil::D(1), 1);
  types::TxPtr tx2 = nodeview::tptest::FlexTx(4, types::testutil::D(1), 2);
  ConflictInfo rec{owner, 4};
  ConflictPair() {
    rec.AddTx(tx1);
    rec.AddTx(tx2);
    rec.Election().Winner = tx1;
  }
};

TEST(ConflictVoteCount, WeightsAndTies) {
  struct Case {
    const char* name;
    // Qualified voters have the owner's class 3 and weigh 1000 units each; the unqualified ones
    // have class 5 and weigh one.
    int qualifiedForTx2;
    int unqualifiedForTx1;
    int unqualifiedForTx2;
    int want;
  };
  // The last two cases sit on either side of the factor: 1000 against 999 picks tx2, while 1000
  // against 1000 is a tie and stays with tx1.
  const Case cases[] = {
      {"no votes keeps the first chain", 0, 0, 0, 0},
      {"equal totals keep the first chain", 0, 3, 3, 0},
      {"more votes win", 0, 3, 4, 1},
      {"one qualified voter beats 999 unqualified", 1, 999, 0, 1},
      {"one qualified voter ties with 1000 unqualified", 1, 1000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConflictPair p;
    // Runs on through all three loops so that no voter repeats; a repeated voter with seq 0 would
    // be refused and the total would fall short.
    uint16_t n = 0;
    for (int i = 0; i < c.qualifiedForTx2; ++i) p.rec.Election().Votes.AddVoteInfo(ciVoter(3, n++), p.tx2, 0);
    for (int i = 0; i < c.unqualifiedForTx1; ++i) p.rec.Election().Votes.AddVoteInfo(ciVoter(5, n++), p.tx1, 0);
    for (int i = 0; i < c.unqualifiedForTx2; ++i) p.rec.Election().Votes.AddVoteInfo(ciVoter(5, n++), p.tx2, 0);
    const int got = p.rec.ChooseChain([&](const types::Address& v) { return ConflictVoteWeight(p.owner, v); });
    EXPECT_EQ(got, c.want);
  }
}

// Stake-weighted votes: the stake, a thousand times it for the owner's task
// class; totals beyond 64 bits still compare.
TEST(ConflictVoteCount, StakeWeightsAndTotalsBeyondSixtyFourBits) {
  ConflictPair p;
  const types::Currency seven = types::CurrencyFromI64(7);
  EXPECT_TRUE(ConflictVoteWeight(p.owner, ciVoter(5, 1), &seven).Equal(seven));
  EXPECT_TRUE(ConflictVoteWeight(p.owner, ciVoter(3, 1), &seven).Equal(types::CurrencyFromI64(7000)));
  EXPECT_TRUE(ConflictVoteWeight(p.owner, ciVoter(5, 1)).Equal(types::Currency_1));
  // 10^20 base units per vote (100 coins): each total is past 2^64.
  const types::Currency big = types::CurrencyFromI64(1'000'000'000'000'000'000).MulI64(100);
  p.rec.Election().Votes.AddVoteInfo(ciVoter(5, 1), p.tx1, 0);
  p.rec.Election().Votes.AddVoteInfo(ciVoter(5, 2), p.tx2, 0);
  p.rec.Election().Votes.AddVoteInfo(ciVoter(5, 3), p.tx2, 0);
  // The weight ignores the voter, so the totals are 10^20 for tx1 and twice that for tx2.
  EXPECT_EQ(p.rec.ChooseChain([&](const types::Address&) { return big; }), 1);
}

TEST(ConflictVoteCount, OnlyTheLatestChoiceOfAVoterCounts) {
  ConflictPair p;
  auto& votes = p.rec.Election().Votes;
  const auto v = ciVoter(3, 1);
  EXPECT_TRUE(votes.AddVoteInfo(v, p.tx2, 0));
  EXPECT_FALSE(votes.AddVoteInfo(v, p.tx1, 0));  // same seq: refused
  EXPECT_TRUE(types::IsSameTx(votes.GetVoteInfo(v)->Tx.get(), p.tx2.get()));
  EXPECT_TRUE(votes.AddVoteInfo(v, p.tx1, 1));
  EXPECT_FALSE(votes.AddVoteInfo(v, p.tx2, 0));  // an older choice arriving late
  // The voter's single held vote is for tx1 at seq 1, so the totals are 1000 and 0.
  EXPECT_EQ(p.rec.ChooseChain([&](const types::Address& a) { return ConflictVoteWeight(p.owner, a); }), 0);
}

TEST(ConflictVoteCount, FlexibleSignedWinnerDropsValidationSignedVotes) {
  const auto owner = ciOwner(2);
  auto held = nodeview::tptest::VSignTx(7, types::testutil::D(2), 1);
  auto flex = nodeview::tptest::FlexTx(7, types::testutil::D(2), 2);
  ConflictInfo rec(owner, 7);
  rec.AddTx(held);
  rec.AddTx(flex);
  // Many qualified votes for the validation-signed transaction.
  for (uint16_t i = 0; i < 50; ++i) rec.Election().Votes.AddVoteInfo(ciVoter(2, i), held, 0);
  // The held transaction is also the first competitor here; it has no flexible signature, so the
  // choice passes to the second.
  EXPECT_EQ(PreferFlexSigned(held, held, flex), flex);
  EXPECT_EQ(PreferFlexSigned(flex, held, flex), nullptr);  // the ledger already holds a flexible-signed one
  // Set before the check below, which acts only on a known winner.
  rec.Election().Winner = flex;
  rec.Election().CheckNClearVSigTxVote();
  EXPECT_EQ(rec.Election().Votes.Size(), 0u);
  // One unqualified vote now carries the flexible-signed chain.
  rec.Election().Votes.AddVoteInfo(ciVoter(9, 1), flex, 0);
  // The totals are 0 and 1. Had the fifty earlier votes stayed, the first chain would have 50000
  // and win.
  EXPECT_EQ(rec.ChooseChain([&](const types::Address& a) { return ConflictVoteWeight(owner, a); }), 1);
}

TEST(ConflictRecord, ChildrenWaitForTheirParentAndCutsReturnWhatLeft) {
  const auto owner = ciOwner(1);
  auto a4 = nodeview::tptest::FlexTx(4, types::testutil::D(9), 1);
  auto b4 = nodeview::tptest::FlexTx(4, types::testutil::D(9), 2);
  auto a5 = nodeview::tptest::FlexTx(5, nodeview::tptest::LinkOf(a4), 3);
  auto a6 = nodeview::tptest::FlexTx(6, nodeview::tptest::LinkOf(a5), 4);
  ConflictInfo rec(owner, 4);
  // At height 6 its index would be 2, and there is no chain yet to hold it.
  EXPECT_TRUE(rec.AddTx(a6));  // grandchild first: waits
  EXPECT_TRUE(rec.AddTx(a4));
  EXPECT_TRUE(rec.AddTx(b4));
  EXPECT_EQ(rec.UnpushedCount(), 1u);
  EXPECT_TRUE(rec.AddTx(a5));  // links a5 and the waiting a6 onto a4's chain
  EXPECT_EQ(rec.UnpushedCount(), 0u);
  ASSERT_EQ(rec.Chains().size(), 2u);
  EXPECT_EQ(rec.Chains()[0].size(), 3u);
  EXPECT_FALSE(rec.AddTx(a5));  // held once
  EXPECT_FALSE(rec.AddTx(nodeview::tptest::FlexTx(3, types::testutil::D(9), 7)));  // below the record

  // The first chain is a4, a5, a6, so the cut at a5 takes a6 with it and leaves a4.
  auto cut = rec.RemoveTx(a5);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(types::IsSameTx(cut[0].get(), a5.get()));
  EXPECT_TRUE(types::IsSameTx(cut[1].get(), a6.get()));
  // Cutting the first element empties the chain and removes it, which moves b4's chain to index 0.
  cut = rec.RemoveTx(a4);
  EXPECT_EQ(cut.size(), 1u);
  ASSERT_EQ(rec.Chains().size(), 1u);
  EXPECT_TRUE(types::IsSameTx(rec.Chains()[0][0].get(), b4.get()));
  EXPECT_EQ(rec.AllTxs().size(), 1u);
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
namespace {

// The marks a book leaves at the receivers, by sign key.
struct MarkLedger {
  // Entries are erased when their count returns to zero, so size() is the number of transactions
  // marked at present.
  std::map<types::TxSignKey, int> marks;
  ConflictBook book{[this](const types::Address&, const types::TxPtr& t) { ++marks[*types::GetTxSignKey(*t)]; },
                    [this](const types::Address&, const types::TxPtr& t) {
                      auto k = *types::GetTxSignKey(*t);
                      if (--marks[k] == 0) marks.erase(k);
                    }};
};

TEST(ConflictBookMarks, NoMarkOutlivesItsRecord) {
  const auto owner = ciOwner(4);
  auto a4 = nodeview::tptest::FlexTx(4, types::testutil::D(3), 1);
  auto b4 = nodeview::tptest::FlexTx(4, types::testutil::D(3), 2);
  auto a5 = nodeview::tptest::FlexTx(5, nodeview::tptest::LinkOf(a4), 3);
  // Its parent link matches none of the others, so it stays in the waiting list and shows that
  // waiting transactions are marked and unmarked too.
  auto w7 = nodeview::tptest::FlexTx(7, types::testutil::D(8), 4);  // waits for a parent

  struct Case {
    const char* name;
    std::function<void(ConflictBook&)> drop;
    size_t marksLeft;
  };
  // The cut at a4 also takes its child a5, so four marks become two. The other cases drop the
  // whole record, the waiting w7 included.
  const Case cases[] = {
      {"cut", [&](ConflictBook& b) { b.RemoveTx(*b.Get(owner), a4); }, 2},  // b4 and w7 stay
      {"replaced", [&](ConflictBook& b) { b.Open(owner, 9); }, 0},
      {"erased", [&](ConflictBook& b) { b.Erase(owner); }, 0},
      {"cleared", [&](ConflictBook& b) { b.Clear(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarkLedger m;
    // This reference is good only until c.drop runs, since three of the cases destroy the record.
    auto& rec = m.book.Open(owner, 4);
    for (const auto& t : {a4, b4, a5, w7}) EXPECT_TRUE(m.book.AddTx(rec, t));
    EXPECT_FALSE(m.book.AddTx(rec, a5)) << "a transaction is marked once";
    EXPECT_EQ(m.marks.size(), 4u);
    EXPECT_TRUE(m.book.IsInConflict(owner, 5));
    EXPECT_FALSE(m.book.IsInConflict(owner, 3));
    c.drop(m.book);
    EXPECT_EQ(m.marks.size(), c.marksLeft);
  }
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
