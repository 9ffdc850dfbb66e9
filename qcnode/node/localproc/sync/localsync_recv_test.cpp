#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ledger/ledger.h"
#include "node/localproc/sync/localsyncelems.h"

namespace qc::node::localproc::sync {
namespace {

Address rlAddr(uint8_t b) {
  Address a{};
  a[0] = b;
  return a;
}

template <class M>
types::Bytes rlWrite(const M& m) {
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Data();
}

TEST(ReceiveListSyncIblt, ResponderTableSize) {
  // 5 % of the sync targets, times 3, plus 3.
  EXPECT_EQ(RecvInfosIbltCellCount(1000), 153);
  EXPECT_EQ(RecvInfosIbltCellCount(0), 3);
  EXPECT_EQ(RecvInfosIbltCellCount(19), 3);
  EXPECT_EQ(RecvInfosIbltCellCount(20), 6);
}

// A responder that says it pruned makes the requester prune for the
// responder's set round, a consensus round: the ledger's prune for it
// applies the prune round its validated round state of the round before
// carries. (Before, the goal's prune round itself was passed as the
// consensus round: the prune then read the older prune round of the state
// before that round and left the ledger where it was, so every attempt met
// the same pruned responders and the sync went round for ever.) The set
// round is taken only when that state lies at or below the goal and while
// the goal carries a prune round above the ledger's.
TEST(ReceiveListSyncPrune, ForTheResponderSetRoundWithinTheGoal) {
  ledger::roundstate::RoundState goal;
  goal.Core.NextRound = 40;
  goal.Core.PruneRound = 21;
  struct rlCase {
    const char* name;
    RoundNum ledgerPruned, ledgerSet, answerSetRound;
    RoundNum want;
  };
  const rlCase cases[] = {
      {"responder pruned at a round before the goal", 11, 16, 27, 27},
      {"responder pruned at the round after the goal", 11, 16, 41, 41},
      {"set round beyond what the goal proves", 11, 16, 42, 0},
      {"set round not above the ledger's", 11, 27, 27, 0},
      {"no set round", 11, 0, 0, 0},
      {"already pruned to the goal's prune round", 21, 16, 27, 0},
      {"pruned beyond the goal's prune round", 26, 16, 39, 0},
  };
  for (const rlCase& c : cases)
    EXPECT_EQ(SyncPruneConsensusRound(goal, c.ledgerPruned, c.ledgerSet, c.answerSetRound), c.want) << c.name;
  goal.Core.PruneRound = 0;
  EXPECT_EQ(SyncPruneConsensusRound(goal, 0, 0, 39), 0u) << "a goal without a prune round";
}

TEST(ReceiveListSyncRecords, DetailRoundTripAndIndexCheck) {
  msgRequestReceiveListIbltSync d;
  d.index = 1;
  d.count = 3;
  d.dr.rounds = {5, 6, 9};
  d.dr.inclPrunedR = true;
  d.ibltDiff = std::make_shared<ledger::recvinfo::RecvDiffList>();
  d.ibltDiff->add(rlAddr(1), rlAddr(2), 7);
  d.ibltDiff->add(rlAddr(1), rlAddr(3), 8);
  d.ibltLess = std::make_shared<ledger::recvinfo::RecvDiffList>();
  d.ibltLess->add(rlAddr(4), rlAddr(5), 1);
  const types::Bytes bytes = rlWrite(d);
  msgRequestReceiveListIbltSync back;
  types::BytesReader r(bytes);
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(back.index, 1);
  EXPECT_EQ(back.count, 3);
  EXPECT_EQ(back.dr.rounds, d.dr.rounds);
  EXPECT_TRUE(back.dr.inclPrunedR);
  ASSERT_TRUE(back.ibltDiff);
  EXPECT_EQ(back.ibltDiff->receivers.at(rlAddr(1)).size(), 2u);
  EXPECT_EQ(back.ibltLess->receivers.count(rlAddr(4)), 1u);
  EXPECT_EQ(rlWrite(back), bytes);

  // An index at or past the connection count is refused.
  types::Bytes bad = bytes;
  bad[0] = 0;
  bad[1] = 3;
  msgRequestReceiveListIbltSync x;
  types::BytesReader rb(bad);
  EXPECT_EQ(x.Unmarshal(rb).text(), "connection index out of range");
  // Cut short anywhere: refused.
  for (size_t n = 0; n < bytes.size(); ++n) {
    types::Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    msgRequestReceiveListIbltSync y;
    types::BytesReader rc(cut);
    EXPECT_TRUE(y.Unmarshal(rc)) << n;
  }
}

TEST(ReceiveListSyncRecords, FirstAnswerTableIsCheckedAgainstTheBytes) {
  msgReplyReceiveListIbltSync a;
  a.shard = 2;
  a.useIblt = true;
  a.ibltInfo = std::make_shared<ledger::recvinfo::RecvInfoIblt>(3);
  ledger::recvinfo::RecvInfoKey k{};
  k[0] = 9;
  ASSERT_TRUE(a.ibltInfo->Insert(k, types::ShortDigest{}));
  const types::Bytes bytes = rlWrite(a);
  msgReplyReceiveListIbltSync back;
  types::BytesReader r(bytes);
  ASSERT_FALSE(back.Unmarshal(r));
  ASSERT_TRUE(back.ibltInfo);
  EXPECT_EQ(back.ibltInfo->CellCount(), 3);
  // A table that announces more cells than its bytes hold is refused.
  types::Bytes big = bytes;
  big[5 + 3] = 200;  // cell count (after shard and flag): 3 -> 200
  msgReplyReceiveListIbltSync x;
  types::BytesReader rb(big);
  EXPECT_TRUE(x.Unmarshal(rb));
  // Without the flag nothing follows the flag.
  msgReplyReceiveListIbltSync none;
  none.shard = 2;
  EXPECT_EQ(rlWrite(none).size(), 5u);
}

TEST(ReceiveListSyncRecords, LastAnswerShapes) {
  // A responder that pruned differently sends no content.
  msgReplyReceiveListSync pruned;
  pruned.shard = 1;
  pruned.shardCount = 2;
  pruned.setRound = 30;
  pruned.prunedRoundChanged = true;
  const types::Bytes pb = rlWrite(pruned);
  EXPECT_EQ(pb.size(), 4u + 4u + 4u + 1u + 1u);
  msgReplyReceiveListSync pback;
  types::BytesReader pr(pb);
  ASSERT_FALSE(pback.Unmarshal(pr));
  EXPECT_TRUE(pback.prunedRoundChanged);
  EXPECT_EQ(pback.setRound, 30u);
  EXPECT_FALSE(pback.recvList);

  // A full answer: an empty snapshot, no proofs, no IBLT entries, an empty
  // hash-list difference (three zero counts).
  msgReplyReceiveListSync full;
  full.shard = 1;
  full.recvList = std::make_shared<ledger::recvinfo::RecvInfoListSnapshot>();
  const types::Bytes fb = rlWrite(full);
  msgReplyReceiveListSync fback;
  types::BytesReader fr(fb);
  ASSERT_FALSE(fback.Unmarshal(fr));
  EXPECT_EQ(fr.Len(), 0);
  ASSERT_TRUE(fback.recvListHashDiff);
  EXPECT_TRUE(fback.recvListHashDiff->More.empty());
  EXPECT_EQ(rlWrite(fback), fb);
}

}  // namespace
}  // namespace qc::node::localproc::sync
