// The debug inspectors read the node's real objects; none ends the process
// on a node that lacks them; the debug hooks reach the embedding program.
#include "node/nodedebug.h"

#include <gtest/gtest.h>

#include <string>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/roundstate/roundstate.h"
#include "node/impnode_local.h"
#include "node/impnode_world.h"
#include "node/node.h"
#include "node/nodegenesis_test.h"
#include "types/core/constants.h"

namespace qc::node {
namespace {

using gentest::GenesisNode;

TEST(NodeDebugTest, ANodeWithoutLedgersOrHostAnswersZeroValues) {
  Node n;  // not started: no facade connection, ledgers, world or host
  EXPECT_EQ(n.DebugGetRepr(), "");
  EXPECT_EQ(std::get<0>(n.DebugGetRepr2()), "");
  auto [stake, stakeErr] = n.DebugGetStake();
  EXPECT_EQ(stakeErr.text(), "no owner account");
  EXPECT_EQ(stake.Cmp_0(), 0);
  auto [bal, balErr] = n.DebugGetOwnerBalance();
  EXPECT_EQ(balErr.text(), "no owner account");
  EXPECT_EQ(bal.Cmp_0(), 0);
  EXPECT_EQ(n.DebugGetLocalShardTotalStake().Cmp_0(), 0);
  EXPECT_EQ(n.DebugGetAccountsCount(), 0);
  EXPECT_EQ(n.DebugGetEpoch(), 0u);
  EXPECT_EQ(n.GetPivotRound(), 0u);
  EXPECT_EQ(n.DebugGetTotalVoteCredit(), 0u);
  EXPECT_EQ(n.DebugGetCurrentVoteCredit(), 0u);
  EXPECT_EQ(n.DebugGetVmVoteCredit(), std::make_pair(0, 0));
  EXPECT_EQ(n.DebugGetVmeBalance(nullptr, Address{}).Cmp_0(), 0);
  EXPECT_EQ(n.DebugGetVmEngine(nullptr), nullptr);
  EXPECT_EQ(n.DebugGetWorldContext(), n.impl.WorldCtxPtr());
  EXPECT_EQ(n.DebugGetTotalShardCount(), 0);
  EXPECT_TRUE(n.DebugGetHoldAccountList().empty());
  EXPECT_EQ(n.DebugGetHoldAccountEmptyKeyBindRound(Address{}), 0u);
  EXPECT_TRUE(n.DebugGetKeyBindInfo(Address{}).second);
  EXPECT_TRUE(std::get<2>(n.DebugGetHoldTxChainRange(Address{})));
  EXPECT_TRUE(n.DebugRemoveHoldAccount(Address{}));
  EXPECT_TRUE(n.DebugRestoreAccountTxList(Address{}, {}));
  EXPECT_TRUE(std::get<2>(n.DebugSearchAccountTargetRepresentative(Address{})));
  EXPECT_EQ(n.DebugGetAccountVoteStake(Address{}, 5).Cmp_0(), 0);
  EXPECT_FALSE(n.DebugIsCommittee());
  EXPECT_FALSE(n.RequestRoundStateBlock());
  EXPECT_EQ(n.DebugGetCallerName().rfind("???:0 ", 0), 0u);
  // Without a keys callback: four empty byte strings.
  const state::DebugKeys k = n.DebugGetKeys(Address{});
  EXPECT_TRUE(k.msk.empty() && k.mpk.empty() && k.nsk.empty() && k.npk.empty());
  // The test operations report the missing parts instead of touching them.
  EXPECT_TRUE(n.TestProposeTx(Address{}, nullptr, nullptr));
  EXPECT_TRUE(n.TestReviveAccount(Address{}));
  EXPECT_TRUE(std::get<2>(n.TestCreateTransferCoin(Address{}, {}, Address{}, Currency{}, false)));
  EXPECT_FALSE(n.TestSplitShard());
  n.TestInitialEpochChange();
  n.TestSetupShard(2, 1);
  EXPECT_EQ(n.GetRound(), 0u);
}

TEST(NodeDebugTest, TheStatusLineShowsTheStateAndTheSyncMarker) {
  Node n;
  struct row {
    int8_t state;
    const char* column;
    bool syncMark;
  };
  const row rows[] = {
      {state::NODE_STATE_IN_INIT, "IN_INIT", false}, {state::NODE_STATE_IN_SYNC, "IN_SYNC", true},
      {state::NODE_STATE_IN_RESYNC, "IN_RESYNC", true}, {state::NODE_STATE_SYNC_COMPLETE, "SYNC_COMPLETE", false},
      {state::NODE_STATE_STABLE, "STABLE", false}, {state::INACTIVE, "INACTIVE", false},
  };
  for (const row& r : rows) {
    n.impl.State().SetNodeStateDirect(r.state);
    const std::string line = n.DebugGetRepr3();
    std::vector<std::string> cols;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      cols.push_back(line.substr(from, tab - from));
    cols.push_back(line.substr(from));
    ASSERT_EQ(cols.size(), 8u) << line;
    EXPECT_EQ(cols[3], r.column) << line;
    EXPECT_EQ(cols[7], "0(0)") << "no world round state: " << line;
    EXPECT_EQ(std::get<0>(n.DebugGetRepr2()), r.syncMark ? "*" : "") << r.column;
  }
  // The eviction count that the local context reports.
  n.impl.LocalView().GetIDebug()->DebugIncEvictCount();
  n.impl.LocalView().GetIDebug()->DebugIncEvictCount();
  const std::string line = n.DebugGetRepr3();
  EXPECT_NE(line.find("\t2\tINACTIVE\t"), std::string::npos) << line;
}

TEST(NodeDebugTest, TheDebugHooksReachTheEmbeddingProgram) {
  Node n;
  IDebugNode* dbg = n.GetIDebug();
  ASSERT_NE(dbg, nullptr);
  std::vector<RoundNum> rsSeen, wrsSeen;
  dbg->SetDebugBeforePushRSCallback(
      [&](const ledger::roundstate::RoundState& rs) { rsSeen.push_back(rs.Core.NextRound); });
  dbg->SetDebugBeforePushWRSCallback(
      [&](const ledger::world::WorldRoundState& w) { wrsSeen.push_back(w.Core.NextRound); });
  ledger::roundstate::RoundState rs;
  rs.Core.NextRound = 12;
  ledger::world::WorldRoundState wrs;
  wrs.Core.NextRound = 13;
  // As the shard and the world consensus call them.
  n.impl.LocalView().DebugOnBeforePushRS(rs);
  n.impl.WorldView().GetIDebug()->DebugOnBeforePushWRS(wrs);
  EXPECT_EQ(rsSeen, std::vector<RoundNum>{12});
  EXPECT_EQ(wrsSeen, std::vector<RoundNum>{13});

  dbg->SetDebugCallbackListenAlways(true);
  EXPECT_TRUE(n.impl.Callbacks().debug.listenAlways);

  gentest::AccountKeys keys;
  dbg->DebugSetNormalKeyCallback([&](const Address& a) { return a == keys.addr ? keys.Debug() : state::DebugKeys{}; });
  EXPECT_EQ(n.DebugGetKeys(keys.addr).nsk, keys.node.sk.ToBytes());
  EXPECT_TRUE(n.DebugGetKeys(Address{}).nsk.empty());
}

TEST(NodeDebugTest, AChangedKeyKeepsOnlyTheLaterPair) {
  Node n;
  gentest::AccountKeys a, b;
  Address who{};
  who[0] = 0x31;
  EXPECT_FALSE(n.DebugGetChangedKey(who).first);
  n.DebugChangeKey(who, a.node.sk, a.node.pk);
  n.DebugChangeKey(who, b.node.sk, b.node.pk);
  auto [sk, pk] = n.DebugGetChangedKey(who);
  ASSERT_TRUE(sk && pk);
  EXPECT_TRUE(sk->Equal(b.node.sk));
  EXPECT_TRUE(pk->Equal(b.node.pk));
  // Shared by all nodes of the process.
  Node other;
  EXPECT_TRUE(other.DebugGetChangedKey(who).second->Equal(b.node.pk));
}

TEST(NodeDebugTest, ANewAccountComesFromItsMasterKey) {
  DebugNewAccount acc = DebugCreateNewAccount(nullptr);
  ASSERT_FALSE(acc.err) << acc.err.text();
  EXPECT_EQ(acc.addr, types::NewAddress(&acc.mpk));
  const types::Bytes msg{1, 2, 3};
  EXPECT_TRUE(acc.npk.Verify(msg, *acc.nsk.Sign(msg)));
  EXPECT_TRUE(acc.mpk.Verify(msg, *acc.msk.Sign(msg)));
  EXPECT_FALSE(acc.npk.Equal(acc.mpk));
}

TEST(NodeDebugTest, TheInspectorsShowTheLedgerAfterATransfer) {
  GenesisNode g(types::GENESIS_BALANCE);
  ASSERT_FALSE(g.err) << g.err.text();
  Node& n = *g.node;
  const std::string reprBefore = n.DebugGetRepr();
  const int64_t accountsBefore = n.DebugGetAccountsCount();
  EXPECT_EQ(accountsBefore, 1);

  // A few rounds on, past the round states the genesis set-up confirmed.
  ledger::testing::AddValidatedRS(*n.localLedger, 4, 3);
  n.worldInfo->SetRound(5);
  gentest::AccountKeys receiver;
  const Currency amount = types::MakeCurrency(5, types::CuUnit);
  auto [tx, proof, err] = n.TestCreateTransferCoin(g.keys.addr, g.keys.node.sk, receiver.addr, amount, true);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(tx);
  tx->SetTimeStamp(n.GetRound(), 0);
  auto [pushed, perr] = n.localLedger->PushAccountTx(g.keys.addr, tx);
  ASSERT_FALSE(perr) << perr.text();

  auto [balance, berr] = n.DebugGetOwnerBalance();
  ASSERT_FALSE(berr) << berr.text();
  const Currency inLedger = n.localLedger->GetAccountBalance(g.keys.addr).first;
  EXPECT_EQ(balance.Cmp(inLedger), 0);
  EXPECT_LT(balance.Cmp(types::GENESIS_BALANCE.Sub(amount)), 0) << "amount and fee left the host";
  EXPECT_NE(n.DebugGetRepr(), reprBefore) << "the host's height moved";

  auto [bottom, top, rerr] = n.DebugGetHoldTxChainRange(g.keys.addr);
  ASSERT_FALSE(rerr) << rerr.text();
  ASSERT_TRUE(bottom && top);
  EXPECT_EQ(bottom->Type, types::TX_GENESIS_ACCOUNT);
  EXPECT_EQ(top->Height, 1);
  EXPECT_EQ(top->Type, types::TX_TRANSFER_COIN_FEE);
}

}  // namespace
}  // namespace qc::node
