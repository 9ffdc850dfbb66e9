// The sync that a round-state lock starts, from the lock through the node's
// main sync to its last step, on a ledger of the node.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/recvinfo/recvinfo.h"
#include "node/localproc/consensus/rsfakes_test.h"
#include "node/sync/nodesync.h"
#include "node/sync/nodesync_test.h"

namespace qc::node {
namespace {

namespace lt = ledger::testing;
namespace rstest = localproc::consensus::rstest;

// A lock on a round state whose accounts this node's ledger does not match
// starts an accounts sync. That sync restores the accounts' transactions
// without their receive information, and ends, as every sync does, with
// the apply, which builds it from them: the transfers it restored reach
// their receivers' receive lists (where their activations join them once a
// round state confirms them). A lock's sync without the apply left them
// out, and the receive hash of the round state after next, the first to
// cover their round, differed from the peers'.
TEST(NodeSyncLock, TheTransfersALocksAccountsSyncRestoresReachTheReceiveLists) {
  lt::LedgerEnv le;
  std::shared_ptr<ledger::Ledger> l(std::move(le.ledger));
  const types::Address sender = lt::Addr(1), receiver = lt::Addr(2);
  lt::OpenTestAccount(*l, sender, 2);
  lt::OpenTestAccount(*l, receiver, 2);

  // The node's main sync, at round 5 with round 5 validated.
  sync::nsynctest::syncTestEnv env;
  env.useKeeper = true;
  env.rebuildsRecvInfo = true;
  env.round = 5;
  env.AddValidated(5);
  sync::syncContextPtr sc = sync::syncContext::createSyncContext(&env, l, SyncElements{}, true);
  env.keeper.SetMainSync(sc);

  // The shard's consensus locks a round state whose accounts differ; the
  // node hands what it starts to its sync keeper.
  rstest::Committee committee(7);
  rstest::FakeNode node(committee, 0);
  localproc::consensus::RSConsensus csc;
  ASSERT_FALSE(csc.Init(&node, &node));
  node.onStartSync = [&](uint32_t e) { env.keeper.StartSync(SyncElements(e)); };
  node.onSyncGoal = [&](const ledger::roundstate::RoundState& rs, bool polka) {
    env.keeper.SetSyncGoalRsInfo(rs, polka);
  };
  localproc::consensus::CandidatePtr cand = rstest::MatchedLockCandidate(node, committee);
  node.view.acctHash[1] ^= 1;
  csc.bcTraits.OnReplacePolka(network::consensus::LockedCandidate{}, cand, 0);
  ASSERT_EQ(node.startedSyncs.size(), 1u) << "the lock starts a sync";

  // The accounts sync restores the sender's transfer of round 3 into its
  // chain, as it writes chains: without its receive information.
  sc->ProcessPendingSyncElements();
  const sync::nsynctest::sentRequest* accounts = env.Last("accounts");
  ASSERT_NE(accounts, nullptr);
  types::TxPtr transfer = lt::NextTransfer(*l, sender, 3, 10);
  static_cast<types::TxTransferCoin&>(*transfer).Target = receiver;
  transfer->ClearHashCache();
  lt::AppendTestTx(*l, sender, transfer);
  auto entry = [&] {
    return l->GetReceiveList().getTxRecvInfo(ledger::recvinfo::RI_RECEIVE, receiver, sender, transfer->Height);
  };
  ASSERT_EQ(entry(), nullptr);
  accounts->accDone(sync::AccountsSyncDoneResult{});
  // Then the current lists, and what follows them.
  sc->ProcessPendingSyncElements();
  const sync::nsynctest::sentRequest* current = env.Last("current");
  ASSERT_NE(current, nullptr);
  current->accDone(sync::AccountsSyncDoneResult{});
  sc->ProcessPendingSyncElements();

  ledger::recvinfo::TxRecvInfoPtr e = entry();
  ASSERT_NE(e, nullptr) << "the restored transfer is in its receiver's receive list";
  ASSERT_TRUE(e->TxiLead);
  EXPECT_TRUE(types::IsSameTx(e->TxiLead->Tx.get(), transfer.get()));
}

}  // namespace
}  // namespace qc::node
