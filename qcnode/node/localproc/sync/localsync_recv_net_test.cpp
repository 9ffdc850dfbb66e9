#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ledger/ledger.h"
#include "node/localproc/sync/localsyncelems.h"
#include "node/localproc/testshard_test.h"

namespace qc::node::localproc::sync {
namespace {

using lctest::TestShard;

// Round states 2 .. last, each with a receive hash neither node's lists
// have, pushed to both ledgers.
ledger::roundstate::RoundState rnChain(std::vector<ledger::Ledger*> ls, RoundNum last, RoundNum pruneRound) {
  ledger::roundstate::RoundState rs;
  for (RoundNum r = 2; r <= last; ++r) {
    rs = ledger::roundstate::RoundState{};
    rs.Core.NextRound = r;
    rs.Core.PrevNextRound = r - 1;
    rs.Core.AcctHash[0] = static_cast<uint8_t>(r);
    rs.Core.RecvHash[0] = static_cast<uint8_t>(0x40 + r);
    rs.Core.PruneRound = pruneRound;
    for (ledger::Ledger* l : ls) l->roundStates.rsChain.pushRoundState(&rs);
  }
  return rs;
}

struct rnOutcome {
  std::optional<Error> done;
  int expired = 0;
};

// The receive-list exchange between two nodes whose lists do not give the
// goal's receive hash: the answerer refuses (its accounts snapshot does not
// have the goal's accounts hash), so the requester's ledger stays as it was
// and no pruning happens on an answerer's word.
TEST(ReceiveListSyncNet, AnAnswererThatCannotProveDeclinesAndNothingChanges) {
  TestShard shard(2, true, true);
  ledger::Ledger& q = *shard.Node(0).local;
  ledger::Ledger& a = *shard.Node(1).local;
  const ledger::roundstate::RoundState goal = rnChain({&q, &a}, 10, 6);
  const Digest before = q.GetReceiveList().CalculateHash(10);
  rnOutcome out;
  LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
  network::protocol::SyncConnHolder th;
  Error err = RequestReceiveListSync(
      *sc, th, goal, nullptr, [&](Error e) { out.done = e; }, [&] { ++out.expired; });
  EXPECT_FALSE(err) << err.text();
  shard.RunFor(300, [&] { return out.done.has_value() || out.expired > 0; });
  EXPECT_TRUE(out.done.has_value() || out.expired > 0);
  if (out.done) {
    EXPECT_TRUE(*out.done) << "a sync that could not reach the goal reported success";
  }
  EXPECT_EQ(q.GetReceiveList().CalculateHash(10), before);
  EXPECT_EQ(shard.Node(0).CallCount("ProcessLedgerPruning"), 0u);
}

}  // namespace
}  // namespace qc::node::localproc::sync
