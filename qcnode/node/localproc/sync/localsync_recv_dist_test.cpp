// Distributed receive-list sync between the nodes of an in-process shard: a
// lagging node with no lists asks three responders for the rounds of its
// goal, split among those that answer; an answer whose multi-proof does not
// prove its rounds is refused, and the next attempt asks only for the rounds
// still missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "ledger/recvinfo/recvinfodef_test.h"
#include "node/localproc/sync/localsync_test.h"
#include "node/localproc/sync/localsyncelems.h"

namespace qc::node::localproc::sync {
namespace {

using lctest::TestShard;
using lstest::kGoalRound;

// The rounds at which the responders' entries were confirmed: the receive
// hash of the round after each changes. The round states from the first of
// them to the goal are the seven the chain holds in memory.
constexpr RoundNum rdConfirmRounds[] = {14, 16, 18};
constexpr RoundNum rdFirstRound = 14;

// The receivers are accounts of the ledgers (lists of others do not count).
Address rdReceiver(uint8_t i) { return lstest::AccountAddr(i); }

// A responder that answers a distributed request from its own lists, with
// the multi-proofs damaged while `tamper` is on, or with a set round of its
// own and no content. It records the rounds each
// detail asked for.
struct rdProofResponder {
  ledger::Ledger* l = nullptr;
  bool tamper = true;
  RoundNum claimedSetRound = 0;  // not 0: answers that it pruned to this round
  std::vector<std::vector<RoundNum>> asked;

  void Install(network::NetFacade& net, lctest::FakeNodeL& node) {
    network::protocol::SetSyncQueryHandler(
        &net, MSG_SYNC_RECEIVE_LIST, 40 * types::TimeSecond, 0, false, precheckMsgReceiveListSync,
        [this, &net, &node](const ReplyKey& key, const PeerRef& peer, ByteView payload) -> Error {
          auto q = std::make_shared<msgRequestReceiveListSync>();
          types::BytesReader r(payload);
          auto [reqData, err] = network::protocol::UnmarshalWithReqData(r, *q);
          if (err) return err;
          return network::protocol::ReplyLongSyncRequest(
              0, &net, peer, nullptr, reqData, node.GetHostValidatePublicKey(), q->senderVKey, key,
              [this](int64_t, ByteView, WaitEvent, const network::protocol::ResponsePtr& resp) -> Error {
                msgReplyReceiveListIbltSync first;
                first.shard = l->GetShard();
                return resp->SendResponse(
                    Error{}, &first,
                    [this](int64_t, ByteView d, WaitEvent, const network::protocol::ResponsePtr& resp2) -> Error {
                      msgRequestReceiveListIbltSync det;
                      types::BytesReader r2(d);
                      if (Error e = det.Unmarshal(r2)) return e;
                      asked.push_back(det.dr.rounds);
                      return answer(det, resp2);
                    },
                    nullptr);
              });
        });
  }

  Error answer(const msgRequestReceiveListIbltSync& det, const network::protocol::ResponsePtr& resp) {
    msgReplyReceiveListSync a;
    a.shard = l->GetShard();
    a.shardCount = static_cast<ShardNum>(l->GetTotalShardCount());
    a.setRound = l->GetSetRound();
    if (claimedSetRound != 0) {
      // It says it pruned to a round of its own choosing: no content.
      a.setRound = claimedSetRound;
      a.prunedRoundChanged = true;
      return resp->SendResponse(Error{}, &a, nullptr, nullptr);
    }
    auto [err, snap, proofs] = l->GetReceiveList().GenerateDistributedSnapshotAndProof(det.dr, 0);
    if (err) return err;
    a.recvList = snap;
    a.recvListProofs = std::move(proofs);
    if (tamper) {
      bool damaged = false;
      for (auto& p : a.recvListProofs) {
        if (!p || p->Bin.Siblings.empty()) continue;
        p->Bin.Siblings.front()[3] ^= 0x5A;
        damaged = true;
      }
      EXPECT_TRUE(damaged) << "no proof to damage";
    }
    return resp->SendResponse(Error{}, &a, nullptr, nullptr);
  }
};

std::set<RoundNum> rdAskedRounds(const rdProofResponder& r) {
  std::set<RoundNum> out;
  for (const std::vector<RoundNum>& v : r.asked) out.insert(v.begin(), v.end());
  return out;
}

// A shard of four: node 0 lags with no receive lists; nodes 1 to 3 hold the
// same accounts and the entries confirmed at the rounds above. Every ledger
// has the round states from the first confirmation round to the goal, with
// the responders' receive hashes.
struct rdShard {
  rdShard() : shard(4) {
    lstest::PutSameAccounts(shard, 8);
    for (size_t n = 1; n < shard.Size(); ++n) {
      ledger::recvinfo::RecvInfoHolder& h = Ledger(n).GetReceiveList();
      uint8_t k = 0;
      for (RoundNum c : rdConfirmRounds) {
        for (uint8_t j = 0; j < 3; ++j, ++k) {
          ledger::recvinfo::TxRecvInfos& list = h.prepareAccountInfo(rdReceiver(j))->getTxRecvInfos(ledger::recvinfo::RI_RECEIVE);
          list.push_back(ledger::recvinfo::recvtest::TestEntry(ledger::recvinfo::recvtest::TestAddr(static_cast<uint8_t>(40 + k)), k, c,
                                                     static_cast<types::TxRoundNum>(c - 1)));
          ledger::recvinfo::sortTxRecvInfos(list);
        }
      }
    }
    goal = lstest::PushRecvRoundStates(shard, Ledger(1), rdFirstRound);
  }
  ledger::Ledger& Ledger(size_t i) { return *shard.Node(i).local; }
  Digest LaggingHash() {
    Ledger(0).GetReceiveList().ClearAllRecvHashMerkleTree();
    return Ledger(0).GetReceiveList().CalculateHash(kGoalRound);
  }

  lstest::RecvListRun Run(int64_t secs = 300) { return lstest::RunRecvListSync(shard, goal, th, secs); }

  lstest::NoFasttrack plainExchanges;
  TestShard shard;
  ledger::roundstate::RoundState goal;
  network::protocol::SyncConnHolder th;
};

TEST(ReceiveListSyncDistributed, TwoOfThreeAnswerABadProofIsRefusedAndTheRetryAsksForWhatIsMissing) {
  rdShard s;
  ASSERT_NE(s.LaggingHash(), s.goal.Core.RecvHash);
  ASSERT_EQ(s.Ledger(2).GetReceiveList().CalculateHash(kGoalRound), s.goal.Core.RecvHash);
  // The goal's rounds: one sync round per confirmation.
  std::shared_ptr<ledger::recvinfo::SyncRounds> rounds = s.Ledger(0).GetReceiveList().ListRecvValidatedRoundsIncPolka(kGoalRound);
  ASSERT_TRUE(rounds);
  ASSERT_EQ(rounds->CalculateUnreceivedCount(), 3);

  // Node 3 stays silent; node 2 damages its proofs; node 1 answers as it
  // should.
  s.shard.Silence(3);
  auto liar = std::make_shared<rdProofResponder>();
  liar->l = &s.Ledger(2);
  liar->Install(s.shard.Facade(2), s.shard.Node(2));
  lstest::RecvListRun first = s.Run();
  ASSERT_TRUE(first.done.has_value()) << "expired " << first.expired;
  EXPECT_EQ(first.done->text(), "unreceived round existed");
  // (The peers are picked at random: a responder may be asked twice, each
  // time for another share.)
  const std::set<RoundNum> missing = rdAskedRounds(*liar);
  ASSERT_FALSE(missing.empty()) << "the liar got its share of the rounds";
  if (s.shard.Node(1).PrintedCount("passed check in onReceiveRequestReceiveListSync") > 0) {
    EXPECT_LT(missing.size(), 3u) << "the rounds are split between the two that answered";
  }
  EXPECT_NE(s.LaggingHash(), s.goal.Core.RecvHash) << "nothing applied before every round is proven";
  EXPECT_EQ(s.shard.Node(0).CallCount("ProcessLedgerPruning"), 0u);
  std::shared_ptr<ledger::recvinfo::SyncRounds> kept = s.Ledger(0).GetReceiveList().GetSyncRounds();
  ASSERT_TRUE(kept) << "the verified rounds are kept for the next attempt";
  EXPECT_EQ(kept->CalculateUnreceivedCount(), static_cast<int>(missing.size()));

  // The next attempt asks only for the rounds of the refused answer, and
  // completes the lists.
  liar->tamper = false;
  liar->asked.clear();
  s.shard.Silence(1);
  lstest::RecvListRun second = s.Run();
  ASSERT_TRUE(second.done.has_value()) << "expired " << second.expired;
  EXPECT_FALSE(*second.done) << second.done->text();
  EXPECT_EQ(rdAskedRounds(*liar), missing);
  EXPECT_EQ(s.LaggingHash(), s.goal.Core.RecvHash);
  EXPECT_EQ(s.Ledger(0).GetReceiveList().DoAllRecvHashesMatch(kGoalRound, true),
            std::make_pair(true, kGoalRound));
}

// A responder that says it pruned (a set round far above the requester's)
// is taken only as far as the goal round state proves: the ledger is pruned
// for the responder's set round or not at all, and the attempt ends either
// way, keeping the rounds for the next one.
TEST(ReceiveListSyncDistributed, AResponderThatSaysItPrunedIsTakenOnlyAsFarAsTheGoalProves) {
  struct rdPruneCase {
    const char* name;
    RoundNum goalPruneRound;
    size_t prunings;
  };
  const rdPruneCase cases[] = {
      {"goal proves no prune round", 0, 0},
      {"goal proves a lower prune round", 12, 1},
  };
  for (const rdPruneCase& c : cases) {
    rdShard s;
    s.goal.Core.PruneRound = c.goalPruneRound;
    s.shard.Silence(2);
    s.shard.Silence(3);
    auto pruned = std::make_shared<rdProofResponder>();
    pruned->l = &s.Ledger(1);
    pruned->tamper = false;
    pruned->claimedSetRound = kGoalRound - 1;
    pruned->Install(s.shard.Facade(1), s.shard.Node(1));
    const Digest before = s.LaggingHash();
    lstest::RecvListRun out = s.Run();
    ASSERT_TRUE(out.done.has_value() || out.expired > 0) << c.name << ": the attempt never ended";
    ASSERT_TRUE(out.done.has_value()) << c.name;
    EXPECT_EQ(out.done->text(), "pruned responder existed") << c.name;
    EXPECT_FALSE(pruned->asked.empty()) << c.name;
    EXPECT_EQ(s.shard.Node(0).CallCount("ProcessLedgerPruning"), c.prunings) << c.name;
    // For the consensus round the responder pruned at, not for the goal's
    // prune round (which the ledger would take as the round to read it at).
    if (c.prunings != 0) {
      EXPECT_EQ(s.shard.Node(0).pruneRounds, std::vector<RoundNum>{kGoalRound - 1}) << c.name;
    }
    EXPECT_EQ(s.LaggingHash(), before) << c.name;
    ASSERT_TRUE(s.Ledger(0).GetReceiveList().GetSyncRounds()) << c.name;
    EXPECT_EQ(s.Ledger(0).GetReceiveList().GetSyncRounds()->CalculateUnreceivedCount(), 3) << c.name;
  }
}

}  // namespace
}  // namespace qc::node::localproc::sync
