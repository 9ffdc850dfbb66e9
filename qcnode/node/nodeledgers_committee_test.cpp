// The committee weights the node gives the ledgers it makes: its running
// shard consensus answers for the local ledger, nothing answers for another
// ledger or for a ledger that outlives the node.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ledger/ledger.h"
#include "node/impnode_local.h"
#include "node/localproc/localproc.h"
#include "node/nodegenesis_test.h"
#include "types/core/constants.h"

namespace qc::node {
namespace {

// What a ledger's round-state chain counts for an account's vote at a round.
struct ChainWeights {
  int64_t member = 0;
  int64_t total = 0;
};
ChainWeights ChainWeightsOf(ledger::Ledger& l, const Address& addr, RoundNum round) {
  return {l.roundStates.core->GetCommitteeWeight(addr, round), l.roundStates.core->GetTotalCommitteeWeight(round)};
}

// A started genesis node of a one-shard network with its local ledger.
struct CommitteeNode {
  gentest::GenesisNode g{types::GENESIS_BALANCE};
  Node& n = *g.node;
  std::shared_ptr<ledger::Ledger> local = n.DebugGetLocalLedger();
  const Address& host = g.keys.addr;
};

TEST(NodeLedgerCommittee, TheLocalLedgerCountsTheWeightsTheShardConsensusComputes) {
  CommitteeNode c;
  ASSERT_FALSE(c.g.err) << c.g.err.text();
  ASSERT_TRUE(c.local);
  ASSERT_TRUE(c.n.impl.LocalView().ContextReady());
  localproc::consensus::RSConsensus& csc = c.n.impl.LocalView().Context().csc;
  const gentest::AccountKeys stranger;

  const RoundNum now = c.n.GetRound();
  bool hostIsMember = false;
  for (RoundNum r : std::vector<RoundNum>{1, now, now + 1}) {
    const ChainWeights host = ChainWeightsOf(*c.local, c.host, r);
    EXPECT_EQ(host.member, csc.calculateCommitteeWeight(c.host, r)) << "round " << r;
    EXPECT_EQ(host.total, csc.bcTraits.GetTotalCommitteeWeight(r)) << "round " << r;
    EXPECT_GT(host.total, 0) << "round " << r;
    EXPECT_EQ(ChainWeightsOf(*c.local, stranger.addr, r).member, 0) << "round " << r;
    hostIsMember = hostIsMember || host.member > 0;
  }
  EXPECT_TRUE(hostIsMember) << "the genesis host is the whole committee of its one shard";
}

// A ledger the node makes beside its local one (as for a next shard) is not
// the one the consensus counts for, so it gets no weights, and gets them
// once it is the local ledger.
TEST(NodeLedgerCommittee, AnotherLedgerOfTheNodeGetsNoWeightsUntilItIsTheLocalOne) {
  CommitteeNode c;
  ASSERT_FALSE(c.g.err) << c.g.err.text();
  ASSERT_TRUE(c.local);
  const RoundNum r = c.n.GetRound() + 1;
  const ChainWeights localWeights = ChainWeightsOf(*c.local, c.host, r);
  ASSERT_GT(localWeights.total, 0);

  Result<LedgerPtr> next = c.n.impl.LocalView().MakeLedger("/l2", true);
  ASSERT_TRUE(next.ok()) << next.error().text();
  const ChainWeights other = ChainWeightsOf(**next, c.host, r);
  EXPECT_EQ(other.member, 0);
  EXPECT_EQ(other.total, 0);

  c.n.localLedger = *next;  // as a swap makes it
  const ChainWeights swapped = ChainWeightsOf(**next, c.host, r);
  EXPECT_EQ(swapped.total, localWeights.total);
  EXPECT_EQ(swapped.member, c.n.impl.LocalView().Context().csc.calculateCommitteeWeight(c.host, r));
  EXPECT_EQ(ChainWeightsOf(*c.local, c.host, r).total, 0) << "the ledger swapped out";
  c.n.localLedger = c.local;
}

TEST(NodeLedgerCommittee, ALedgerThatOutlivesItsNodeGetsNoWeightsAndNoSummaryHash) {
  std::shared_ptr<ledger::Ledger> kept;
  Address host;
  RoundNum r = 0;
  {
    CommitteeNode c;
    ASSERT_FALSE(c.g.err) << c.g.err.text();
    kept = c.local;
    ASSERT_TRUE(kept);
    host = c.host;
    r = c.n.GetRound() + 1;
    ASSERT_GT(ChainWeightsOf(*kept, host, r).total, 0);
  }
  ASSERT_NE(kept->pivotData, nullptr) << "the ledger keeps what the node gave it";
  const ChainWeights after = ChainWeightsOf(*kept, host, r);
  EXPECT_EQ(after.member, 0);
  EXPECT_EQ(after.total, 0);
  EXPECT_EQ(kept->CombinedPivotSummaryHash(r, r), std::nullopt);
}

}  // namespace
}  // namespace qc::node
