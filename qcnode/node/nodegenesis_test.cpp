// The genesis account, the shard set-up and the reliable-node token on
// started nodes.
#include "node/nodegenesis_test.h"

#include "node/nodedebug.h"
#include "node/faultstore_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "node/worldproc/world.h"
#include "types/core/constants.h"

namespace qc::node {
namespace {

using gentest::AccountKeys;
using gentest::GenesisNode;

TEST(NodeGenesisTest, AOneNodeNetworkGetsItsGenesisAccountShardAndFirstEpoch) {
  GenesisNode g(types::GENESIS_BALANCE);
  Node& n = *g.node;
  ASSERT_FALSE(g.err) << g.err.text();
  ASSERT_FALSE(g.sig.v.empty()) << "the genesis transaction's signature";

  // The genesis transaction carries the balance, the keys and a binding
  // that the master key made; its signature verifies with the node key.
  auto [bottom, top, rangeErr] = n.DebugGetHoldTxChainRange(g.keys.addr);
  ASSERT_FALSE(rangeErr) << rangeErr.text();
  ASSERT_TRUE(bottom);
  EXPECT_EQ(bottom->Type, types::TX_GENESIS_ACCOUNT);
  EXPECT_EQ(bottom->Height, 0);
  Result<Digest> h = types::calculateTxHash(*bottom, false);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(g.keys.node.pk.Verify(*h, g.sig));

  auto [balance, balErr] = n.DebugGetOwnerBalance();
  ASSERT_FALSE(balErr) << balErr.text();
  EXPECT_EQ(balance.Cmp(types::GENESIS_BALANCE), 0);
  EXPECT_EQ(n.localLedger->GetAccountBalance(g.keys.addr).first.Cmp(types::GENESIS_BALANCE), 0);
  // The debug balance list: "address:balance:grant" in text forms.
  EXPECT_EQ(n.localLedger->DebugGetBalanceGrant(),
            std::vector<std::string>{g.keys.addr.EncodeToString() + ":" + types::GENESIS_BALANCE.String() + ":0"});

  // The host holds its account with the key binding the ledger made.
  EXPECT_EQ(n.DebugIsHoldingAccount(g.keys.addr), std::make_pair(true, true));
  auto [kb, kbErr] = n.DebugGetKeyBindInfo(g.keys.addr);
  ASSERT_FALSE(kbErr) << kbErr.text();
  ASSERT_TRUE(kb);
  EXPECT_TRUE(kb->Mpkey.Equal(g.keys.master.pk));
  EXPECT_EQ(n.DebugGetHoldAccountList(), std::vector<Address>{g.keys.addr});

  // One shard, this node in shard 0, and the first epoch change forced:
  // the world has left round 0.
  EXPECT_EQ(n.DebugGetTotalShardCount(), 1);
  EXPECT_EQ(n.GetLocalShard(), 0);
  EXPECT_EQ(n.localLedger->GetShard(), 0);
  EXPECT_EQ(n.GetRound(), 1u);
  EXPECT_TRUE(n.impl.IAmGenesis());

  // The host's token: the host address with the class byte 4.
  const std::optional<types::TokenID> token = types::GetTokenIDForAddress(g.keys.addr);
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)[23], 4);
  EXPECT_TRUE(std::equal(token->begin(), token->begin() + 23, g.keys.addr.begin()));

  // A second forced epoch change does not set the world back.
  ASSERT_TRUE(n.worldInfo);
  n.worldInfo->SetRound(7);
  n.TestInitialEpochChange();
  EXPECT_EQ(n.GetRound(), 7u);

  // Once past round 0 nothing more is created.
  Error again;
  EXPECT_TRUE(n.TestCreateGenesisAccount(g.keys.addr, g.keys.node.sk, g.keys.node.pk, g.keys.keySign,
                                         g.keys.master.pk, g.keys.vk.pk, types::GENESIS_BALANCE, &again)
                  .v.empty());
  EXPECT_FALSE(again);
}

TEST(NodeGenesisTest, TheGenesisAccountIsRefusedForAnotherAddressAndAFailureIsReported) {
  gentest::Folder dir;
  network::MemBus bus(230'000'000'000'000'000);
  AccountKeys host, other;
  auto n = gentest::StartedNode(bus, 1, 0x7a, true);
  n->TestSetLocalShard(true);
  n->TestSetupShard(1, 0);
  ASSERT_FALSE(n->SetHostAccount(host.addr, host.vk.sk, host.vk.pk));

  // Not the host: nothing happens, the round stays 0.
  Error err;
  EXPECT_TRUE(n->TestCreateGenesisAccount(other.addr, other.node.sk, other.node.pk, other.keySign, other.master.pk,
                                          other.vk.pk, types::GENESIS_BALANCE, &err)
                  .v.empty());
  EXPECT_FALSE(err);
  EXPECT_EQ(n->GetRound(), 0u);
  EXPECT_FALSE(n->localLedger->HasAccount(other.addr));

  // The host's node key bound by another master key: the ledger refuses
  // the binding and the failure reaches the caller.
  EXPECT_TRUE(n->TestCreateGenesisAccount(host.addr, host.node.sk, host.node.pk, other.keySign, other.master.pk,
                                          host.vk.pk, types::GENESIS_BALANCE, &err)
                  .v.empty());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "invalid master public key");
  EXPECT_FALSE(n->localLedger->HasAccount(host.addr));
  (void)n->EndNode();
}

// The genesis node alone is its shard's committee: the round clock starts
// each round's consensus, the node confirms one round state per round with
// its own vote, becomes stable, and a transfer it proposes is confirmed in
// the sender's chain.
TEST(NodeGenesisTest, ALoneGenesisNodeConfirmsItsRoundsAndATransfer) {
  gentest::GenesisNode g(types::MakeCurrency(1'000'000, types::CuUnit));
  ASSERT_FALSE(g.err) << g.err.text();
  ledger::Ledger& l = *g.node->localLedger;
  auto runUntil = [&](int secs, const std::function<bool()>& done) {
    return gentest::RunGenesisUntil(g, secs, done);
  };
  ASSERT_TRUE(runUntil(600, [&] { return l.GetLatestRSRound() >= 3 && g.node->IsNodeStateStable(); }))
      << "latest round state " << l.GetLatestRSRound() << ", state " << int(g.node->impl.State().GetNodeState());
  for (RoundNum r = 1; r <= 3; ++r) {
    ledger::roundstate::RoundStatePtr rs = l.GetRoundState(r);
    ASSERT_TRUE(rs && rs->GetRound() == r) << "round " << r;
    EXPECT_EQ(rs->Core.PrevNextRound, r - 1);
    ASSERT_EQ(rs->Validators.size(), 1u) << "round " << r;
    EXPECT_EQ(rs->Validators[0].Voter, g.keys.addr);
  }

  const std::optional<types::AgeTimeUnitNum> hour = g.node->impl.HourOfRound(l.GetLatestValidatedRound());
  ASSERT_TRUE(hour);
  const Address receiver = gentest::WithHour(gentest::AccountKeys().addr, *hour);
  const types::Currency amount = types::MakeCurrency(5, types::CuUnit);
  ASSERT_FALSE(g.node->TestTransferCoin(g.keys.addr, g.keys.node.sk, receiver, amount, false));
  const RoundNum proposed = g.node->GetRound();
  // The sender's height in the account summary of the latest confirmed round.
  auto confirmedHeight = [&]() -> TxHeight {
    Result<std::shared_ptr<ledger::account::SummaryInfo>> s =
        l.GetAccountSummary(g.keys.addr, l.GetLatestValidatedRound());
    return s.ok() && *s ? (*s)->Height : 0;
  };
  ASSERT_TRUE(runUntil(400, [&] { return l.GetLatestValidatedRound() > proposed; }))
      << "no round confirmed after the proposal's round " << proposed;
  EXPECT_EQ(confirmedHeight(), 1u) << "the transfer is in the confirmed state of the sender";
  EXPECT_EQ(l.GetAccountBalance(g.keys.addr).first, types::MakeCurrency(1'000'000, types::CuUnit).Sub(amount));
  EXPECT_TRUE(g.node->IsNodeStateStable());
}

// The first epoch's incentive info is made in memory at genesis and reaches
// the tables only through the world's record of the shard (round state 1
// carries it there): a node started again on the same folders loads it and
// goes on confirming rounds.
TEST(NodeGenesisTest, AGenesisNodeStartedAgainInItsFirstEpochConfirmsTheNextRound) {
  gentest::GenesisNode g(types::MakeCurrency(1'000'000, types::CuUnit));
  ASSERT_FALSE(g.err) << g.err.text();
  auto runUntil = [&](int secs, const std::function<bool()>& done) {
    return gentest::RunGenesisUntil(g, secs, done);
  };
  auto worldIncentive = [&]() -> const ledger::roundstate::IncentiveInfo* {
    const ledger::world::ShardInfo* s = g.node->worldInfo ? g.node->worldInfo->GetShardInfo(0) : nullptr;
    return s ? s->GetLatestIncentiveInfo() : nullptr;
  };
  ASSERT_TRUE(runUntil(600, [&] { return g.node->localLedger->GetLatestRSRound() >= 1 && worldIncentive(); }));
  const types::Digest first = worldIncentive()->CalculateHash();
  const RoundNum confirmed = g.node->localLedger->GetLatestRSRound();
  ASSERT_FALSE(g.node->EndNode());
  g.node = gentest::StartedNode(g.bus, 1, 0x7a, true);
  ASSERT_TRUE(g.node->localLedger);
  const ledger::roundstate::EpochState& es = g.node->localLedger->epochs.GetEpochState();
  ASSERT_TRUE(es.GetLatestIncentiveInfo()) << "the first epoch's incentive info was not loaded";
  EXPECT_EQ(es.GetLatestIncentiveInfo()->CalculateHash(), first);
  EXPECT_EQ(es.GetEpoch(g.node->GetRound()), 1u);
  EXPECT_EQ(es.GetLatestIncentiveInfo()->NewEpochPivotStateHash, es.GetLatestPivotStateHash())
      << "the loaded pivot state is the one the incentive info announces";
  ASSERT_TRUE(runUntil(600, [&] { return g.node->localLedger->GetLatestRSRound() > confirmed; }))
      << "no round state after " << confirmed << ", state " << int(g.node->impl.State().GetNodeState());
  ledger::roundstate::RoundStatePtr rs = g.node->localLedger->GetRoundState(g.node->localLedger->GetLatestRSRound());
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->Core.PrevNextRound, confirmed);
  ASSERT_EQ(rs->Validators.size(), 1u);
  EXPECT_EQ(rs->Validators[0].Voter, g.keys.addr);
}

// The genesis node stopped and started again on its folders; it syncs
// within a minute of its start.
void genesisTestStartAgain(gentest::GenesisNode& g) {
  ASSERT_FALSE(g.node->EndNode());
  g.node = gentest::StartedNode(g.bus, 1, 0x7a, true);
  ASSERT_TRUE(g.node->localLedger);
  ASSERT_TRUE(gentest::RunGenesisUntil(g, 60, [&] { return g.node->IsNodeStateReady(); }))
      << "still syncing in round " << g.node->GetRound() << ", state " << int(g.node->impl.State().GetNodeState());
}

// The genesis node agrees the round state after its newest one, by its
// host's vote.
void genesisTestAgreesTheNextRoundState(gentest::GenesisNode& g) {
  ledger::Ledger& l = *g.node->localLedger;
  const RoundNum before = l.GetLatestRSRound();
  ASSERT_TRUE(gentest::RunGenesisUntil(g, 400, [&] { return l.GetLatestRSRound() > before; }))
      << "no round state after " << before << ", round " << g.node->GetRound() << ", state "
      << int(g.node->impl.State().GetNodeState());
  ledger::roundstate::RoundStatePtr rs = l.GetRoundState(l.GetLatestRSRound());
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->Core.PrevNextRound, before);
  EXPECT_EQ(l.GetLatestValidatedRound(), rs->GetRound());
  ASSERT_EQ(rs->Validators.size(), 1u);
  EXPECT_EQ(rs->Validators[0].Voter, g.keys.addr);
}

// A lone genesis node agrees a round's world round state some 10 s after
// the round's state: stopped before each of them, it holds none. Started
// again, in round 1 it syncs as a new network does; in a later round its
// world is still its own (no peer gives one), and it syncs on it. Started
// four times more, the second start stopped at its next round state, at
// once after its sync or 40 s after it, and every later one at its next
// round state, each start syncs and agrees the next round state; left
// running, it agrees the world round state that begins its chain.
TEST(NodeGenesisTest, ALoneGenesisNodeStartedAgainAndAgainSyncsAndAgreesItsNextRoundStateEachTime) {
  struct row {
    const char* name;
    int secondStop;  // seconds after the second start's sync (-1: at its next round state)
  };
  const row rows[] = {{"the second start stopped at its next round state", -1},
                      {"the second start stopped at once after its sync", 0},
                      {"the second start stopped 40 s after its sync", 40}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    gentest::GenesisNode g(types::MakeCurrency(1'000'000, types::CuUnit));
    ASSERT_FALSE(g.err) << g.err.text();
    ASSERT_TRUE(gentest::RunGenesisUntil(g, 600, [&] { return g.node->localLedger->GetLatestRSRound() >= 1; }));
    ASSERT_NO_FATAL_FAILURE(genesisTestStartAgain(g));
    if (r.secondStop < 0) {
      ASSERT_NO_FATAL_FAILURE(genesisTestAgreesTheNextRoundState(g));
    } else {
      (void)gentest::RunGenesisUntil(g, r.secondStop, [] { return false; });
    }
    for (int start = 3; start <= 5; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      ASSERT_NO_FATAL_FAILURE(genesisTestStartAgain(g));
      ASSERT_NO_FATAL_FAILURE(genesisTestAgreesTheNextRoundState(g));
    }
    auto worldState = [&] { return g.node->worldInfo->GetLatestValidatedWorldRoundState(); };
    ASSERT_FALSE(worldState()) << "stopped before its world round states";
    ASSERT_TRUE(gentest::RunGenesisUntil(g, 60, [&] { return worldState() != nullptr; }));
    EXPECT_EQ(worldState()->Core.NextRound, g.node->localLedger->GetLatestRSRound());
  }
}

// A genesis node over tables whose writes fail on request.
struct genesisTestFaultyNode {
  storetest::StoreFaults faults;
  util::storage::StorageFactory stores = storetest::FaultFactory(util::storage::leveldbstorage::Factory(), &faults);
  gentest::GenesisNode g{types::MakeCurrency(1'000'000, types::CuUnit), stores};
  RoundNum Latest() const { return g.node->localLedger->GetLatestRSRound(); }
};

// Writes succeed again on a genesis node with no round state: within
// 400 s its chain's first round state is made, of round 1 (the newest, what
// quarn_getRoundState answers for round -1), by the host's vote and with
// the first epoch's incentive info, and rounds 2 and 3 are confirmed.
void genesisTestFirstRoundStateFollows(gentest::GenesisNode& g) {
  ledger::Ledger& l = *g.node->localLedger;
  ASSERT_TRUE(gentest::RunGenesisUntil(g, 400, [&] { return l.GetLatestRSRound() >= 1; }))
      << "no round state after writes succeed again, round " << g.node->GetRound() << ", state "
      << int(g.node->impl.State().GetNodeState());
  ledger::roundstate::RoundStatePtr rs = l.roundStates.GetRoundState(types::MaxRoundNum);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->GetRound(), 1u);
  EXPECT_EQ(rs->Core.PrevNextRound, 0u) << "the chain's first round state";
  ASSERT_EQ(rs->Validators.size(), 1u);
  EXPECT_EQ(rs->Validators[0].Voter, g.keys.addr);
  EXPECT_TRUE(rs->Core.Incentive) << "the first round state carries the first epoch's incentive info";
  ASSERT_TRUE(gentest::RunGenesisUntil(g, 400, [&] { return l.GetLatestRSRound() >= 3; }))
      << "latest " << l.GetLatestRSRound();
  EXPECT_EQ(l.GetLatestValidatedRound(), l.GetLatestRSRound());
}

// A genesis node whose tables refuse writes (a full disk) in its first
// round: its VM preview table from before the round (the first round
// state's proposal fails at the round's consensus start), or every table
// from just after the proposal (its consensus cannot store what it
// agrees). No round state is made while they refuse. Writes succeed again
// while round 1 lasts, or only once it has ended, once or several times:
// with nothing agreed, round 1 begins anew instead of ending, and its
// consensus makes the chain's first round state, of round 1, as on a first
// start; the rounds after it are confirmed.
TEST(NodeGenesisTest, AFirstRoundStateRefusedForAFullDiskIsMadeOnceWritesSucceed) {
  struct row {
    const char* name;
    int refuseFrom;   // seconds after the genesis (round 1's consensus starts at 55 s)
    bool everyTable;  // every table refuses, not only the VM preview table
    int spaceBack;    // seconds after the genesis
  };
  const row rows[] = {{"the preview table, space back in round 1", 0, false, 75},
                      {"the preview table, space back after round 1 ended", 0, false, 200},
                      {"the preview table, space back after round 1 ended four times", 0, false, 500},
                      {"every table during the consensus, space back after round 1 ended", 56, true, 200}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    genesisTestFaultyNode f;
    gentest::GenesisNode& g = f.g;
    ASSERT_FALSE(g.err) << g.err.text();
    ASSERT_EQ(g.node->GetRound(), 1u);
    ASSERT_FALSE(gentest::RunGenesisUntil(g, r.refuseFrom, [&] { return f.Latest() >= 1; }));
    if (r.everyTable) {
      f.faults.writesUnder = g.dir.path;
    } else {
      f.faults.writes = "/pvmr";
    }
    EXPECT_FALSE(gentest::RunGenesisUntil(g, r.spaceBack - r.refuseFrom, [&] { return f.Latest() >= 1; }))
        << "a round state made while its tables refused writes";
    EXPECT_EQ(g.node->GetRound(), 1u) << "round 1 left with nothing agreed";
    f.faults.writes.clear();
    f.faults.writesUnder.clear();
    genesisTestFirstRoundStateFollows(g);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A disk that fills and frees again and again over a later round's
// consensus (round 2's): every table refuses writes for 7 s in every 10 s,
// for 50 s from before that round's consensus start (40 s into it) or from
// just before its state is agreed (some 50 s into it). Once space is back for good, round 2's state is made
// while the round lasts (its agreed state written again, or its start tried
// again), not left out nor synced towards, and the rounds after it follow.
TEST(NodeGenesisTest, ALaterRoundsStateAFlappingDiskRefusedIsMadeOnceSpaceIsBack) {
  struct row {
    const char* name;
    int fullFrom;  // seconds into round 2
  };
  const row rows[] = {{"full from before the consensus start", 35}, {"full from just before the state", 47}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    genesisTestFaultyNode f;
    gentest::GenesisNode& g = f.g;
    ASSERT_FALSE(g.err) << g.err.text();
    ASSERT_TRUE(gentest::RunGenesisUntil(g, 400, [&] { return g.node->GetRound() >= 2; }));
    ASSERT_EQ(f.Latest(), 1u);
    (void)gentest::RunGenesisUntil(g, r.fullFrom, [] { return false; });
    for (int cycle = 0; cycle < 5; ++cycle) {
      f.faults.writesUnder = g.dir.path;
      (void)gentest::RunGenesisUntil(g, 7, [] { return false; });
      f.faults.writesUnder.clear();
      (void)gentest::RunGenesisUntil(g, 3, [] { return false; });
    }
    ASSERT_EQ(g.node->GetRound(), 2u);
    EXPECT_TRUE(gentest::RunGenesisUntil(g, 118 - r.fullFrom - 50, [&] { return f.Latest() >= 2; }))
        << "round 2 ended without its state; latest " << f.Latest();
    ASSERT_TRUE(gentest::RunGenesisUntil(g, 400, [&] { return f.Latest() >= 4; })) << "latest " << f.Latest();
    EXPECT_TRUE(g.node->localLedger->roundStates.GetRoundState(2)) << "round 2 left out";
    EXPECT_EQ(g.node->localLedger->GetLatestValidatedRound(), f.Latest());
  }
}

// The same genesis node stopped while its VM preview table refuses writes,
// in round 1 or after it, and started again on its folders (as the program
// resumes a saved host: its unagreed network begun anew) with that table or
// every table refusing (on a full disk the first epoch change the restart
// makes again is refused too). Once writes succeed again the first round
// state is made, of round 1, and the rounds after it are confirmed.
TEST(NodeGenesisTest, AGenesisNodeRestartedWhileItsFirstRoundStateIsRefusedMakesItOnceWritesSucceed) {
  struct row {
    const char* name;
    int stopAfter;        // seconds from the genesis, the table refusing all along
    bool fullAtRestart;   // every table refuses writes from the restart on, not only that one
  };
  const row rows[] = {{"stopped in round 1", 75, false},
                      {"stopped after round 1", 200, false},
                      {"stopped in round 1, restarted on a full disk", 75, true},
                      {"stopped after round 1, restarted on a full disk", 200, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    genesisTestFaultyNode f;
    gentest::GenesisNode& g = f.g;
    ASSERT_FALSE(g.err) << g.err.text();
    f.faults.writes = "/pvmr";
    EXPECT_FALSE(gentest::RunGenesisUntil(g, r.stopAfter, [&] { return f.Latest() >= 1; }));
    ASSERT_FALSE(g.node->EndNode());
    if (r.fullAtRestart) f.faults.writesUnder = g.dir.path;
    auto [again, startErr] = gentest::StartNodeOn(g.bus, 1, 0x7a, true, f.stores);
    ASSERT_FALSE(startErr) << startErr.text();
    g.node = std::move(again);
    ASSERT_TRUE(g.node->GetHost()) << "the saved host";
    EXPECT_TRUE(g.node->BeginUnagreedGenesisNetworkAnew());
    // Past the first round's consensus start (55 s after its begin).
    EXPECT_FALSE(gentest::RunGenesisUntil(g, 60, [&] { return f.Latest() >= 1; }))
        << "a round state made while its table refused writes";
    f.faults.writes.clear();
    f.faults.writesUnder.clear();
    genesisTestFirstRoundStateFollows(g);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A genesis node and a peer of its shard started beside it in round 1, on
// one bus, the genesis node's tables refusing writes from just after its
// first round state's proposal (its consensus agrees the state and sends
// its lock to the shard before its own write, which fails). The peer holds
// no first state, stored or as its lock: it holds nothing of the network
// yet (its first sync waits for a world round state, which only the first
// round state brings), so it can check no vote of the genesis host, and it
// has no first state the genesis node could take. Round 1 begins anew
// beside it, and once writes succeed the genesis node makes the first
// state, of round 1, and the peer still holds no other.
TEST(NodeGenesisTest, APeerBesideAGenesisNodeWhoseFirstRoundStateIsRefusedHoldsNoFirstState) {
  gentest::Folder dir(true);
  network::MemBus bus(230'000'000'000'000'000);
  storetest::StoreFaults faults;
  const util::storage::StorageFactory stores =
      storetest::FaultFactory(util::storage::leveldbstorage::Factory(), &faults);
  AccountKeys host, peerHost;
  // Named variables, not structured bindings: clang 14 takes no binding
  // into the lambdas below.
  auto gStarted = gentest::StartNodeOn(bus, 1, 0x7a, true, stores);
  ASSERT_FALSE(gStarted.second) << gStarted.second.text();
  auto pStarted = gentest::StartNodeOn(bus, 2, 0x7b, false);
  ASSERT_FALSE(pStarted.second) << pStarted.second.text();
  auto& g = gStarted.first;
  auto& p = pStarted.first;
  for (Node* n : {g.get(), p.get()}) {
    n->TestSetLocalShard(n == g.get());
    n->TestSetupShard(1, 0);
  }
  ASSERT_FALSE(g->SetHostAccount(host.addr, host.vk.sk, host.vk.pk));
  ASSERT_FALSE(p->SetHostAccount(peerHost.addr, peerHost.vk.sk, peerHost.vk.pk));
  Error err;
  ASSERT_FALSE(g->TestCreateGenesisAccount(host.addr, host.node.sk, host.node.pk, host.keySign, host.master.pk,
                                           host.vk.pk, types::GENESIS_BALANCE, &err)
                   .v.empty());
  ASSERT_FALSE(err) << err.text();
  ledger::Ledger& gl = *g->localLedger;
  auto runUntil = [&](int secs, const std::function<bool()>& done) {
    for (int t = 0; t < secs && !done(); ++t) {
      bus.Advance(1'000'000'000);
      bus.Pump();
      (void)g->ProcessNode();
      (void)p->ProcessNode();
      bus.Pump();
    }
    return done();
  };
  auto peerFirstState = [&] { return p->localLedger->roundStates.GetRoundStateIncPolka(types::MaxRoundNum); };
  ASSERT_FALSE(runUntil(56, [&] { return gl.GetLatestRSRound() >= 1; }));
  faults.writesUnder = dir.path;
  // Past round 1's end (95 s after the genesis).
  EXPECT_FALSE(runUntil(200 - 56, [&] { return gl.GetLatestRSRound() >= 1 || peerFirstState(); }));
  EXPECT_GT(bus.DeliveredCount(network::msgid::MSG_INFORM_RS_POLKA_STATE), 0) << "the lock went out";
  EXPECT_FALSE(peerFirstState()) << "the peer holds a first state the genesis node does not";
  EXPECT_EQ(g->GetRound(), 1u) << "round 1 begun anew";
  faults.writesUnder.clear();
  ASSERT_TRUE(runUntil(400, [&] { return gl.GetLatestRSRound() >= 1; })) << "no first round state";
  ledger::roundstate::RoundStatePtr first = gl.roundStates.GetRoundState(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetRound(), 1u);
  EXPECT_EQ(first->Core.PrevNextRound, 0u);
  ledger::roundstate::RoundStatePtr held = peerFirstState();
  EXPECT_TRUE(!held || held->CalculateLinkHash() == first->CalculateLinkHash()) << "the peer holds another first state";
  (void)p->EndNode();
  (void)g->EndNode();
}

TEST(NodeGenesisTest, AFourShardLayoutAndTheLocalShardOfJoiningNodes) {
  gentest::Folder dir(true);
  network::MemBus bus(230'000'000'000'000'000);
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 4; ++i) nodes.push_back(gentest::StartedNode(bus, i + 1, static_cast<uint8_t>(0x70 + i), i == 0));

  // Joining nodes start without a shard; the genesis node in shard 0.
  for (int i = 0; i < 4; ++i) nodes[i]->TestSetLocalShard(i == 0);
  EXPECT_EQ(nodes[0]->GetLocalShard(), 0);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(nodes[i]->GetLocalShard(), -1) << i;

  // A fixed layout of four shards, one node in each.
  for (int i = 0; i < 4; ++i) {
    nodes[i]->TestSetupShard(4, i);
    EXPECT_EQ(nodes[i]->DebugGetTotalShardCount(), 4) << i;
    EXPECT_EQ(nodes[i]->worldInfo->GetGoalShardCount(), 4) << i;
    EXPECT_EQ(nodes[i]->GetLocalShard(), i) << i;
    EXPECT_EQ(nodes[i]->localLedger->GetShard(), i) << i;
    EXPECT_EQ(nodes[i]->GetNetworkShard(), i) << i;
  }

  // One more shard asked for: once, until the split happens.
  EXPECT_TRUE(nodes[0]->TestSplitShard());
  EXPECT_EQ(nodes[0]->worldInfo->GetGoalShardCount(), 5);
  EXPECT_FALSE(nodes[0]->TestSplitShard());
  EXPECT_EQ(nodes[0]->worldInfo->GetGoalShardCount(), 5);
  for (auto& n : nodes) (void)n->EndNode();
}

TEST(NodeGenesisTest, AFourNodeShardHasOneGenesisAccountAndOneShard) {
  gentest::Folder dir(true);
  network::MemBus bus(230'000'000'000'000'000);
  AccountKeys host;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 4; ++i) nodes.push_back(gentest::StartedNode(bus, i + 1, static_cast<uint8_t>(0x60 + i), i == 0));
  for (int i = 0; i < 4; ++i) {
    nodes[i]->TestSetLocalShard(i == 0);
    nodes[i]->TestSetupShard(1, 0);
  }
  Node& genesis = *nodes[0];
  ASSERT_FALSE(genesis.SetHostAccount(host.addr, host.vk.sk, host.vk.pk));
  Error err;
  EXPECT_FALSE(genesis
                   .TestCreateGenesisAccount(host.addr, host.node.sk, host.node.pk, host.keySign, host.master.pk,
                                             host.vk.pk, types::GENESIS_BALANCE, &err)
                   .v.empty());
  ASSERT_FALSE(err) << err.text();
  // A joining node without that host makes no genesis account.
  EXPECT_TRUE(nodes[1]
                  ->TestCreateGenesisAccount(host.addr, host.node.sk, host.node.pk, host.keySign, host.master.pk,
                                             host.vk.pk, types::GENESIS_BALANCE, &err)
                  .v.empty());

  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(nodes[i]->DebugGetTotalShardCount(), 1) << i;
    EXPECT_EQ(nodes[i]->GetLocalShard(), 0) << i;
    EXPECT_EQ(nodes[i]->DebugGetAccountsCount(), i == 0 ? 1 : 0) << i;
    EXPECT_EQ(nodes[i]->localLedger->HasAccount(host.addr), i == 0) << i;
  }
  EXPECT_EQ(genesis.GetRound(), 1u) << "the genesis node forced the first epoch change";
  EXPECT_EQ(nodes[1]->GetRound(), 0u);
  for (auto& n : nodes) (void)n->EndNode();
}

TEST(NodeGenesisTest, ANodeThatReadItsConfigurationKeepsItsShard) {
  gentest::Folder dir;
  network::MemBus bus(230'000'000'000'000'000);
  {
    auto first = gentest::StartedNode(bus, 1, 0x7a, false);
    first->TestSetupShard(2, 1);
    (void)first->EndNode();
  }
  auto n = std::make_unique<Node>();
  ASSERT_FALSE(n->config.ReadFrom({dir.path}));
  ASSERT_FALSE(n->StartNode(bus.NewEndpoint(), util::storage::leveldbstorage::Factory(), true, false));
  const ShardNum before = n->GetLocalShard();
  n->TestSetLocalShard(true);
  EXPECT_EQ(n->GetLocalShard(), before);
  n->TestSetLocalShard(false);
  EXPECT_EQ(n->GetLocalShard(), before);
  (void)n->EndNode();
}

TEST(NodeGenesisTest, TheReliableNodeTokenOnlyFromTheGenesisNodeWithItsKeys) {
  gentest::Folder dir(true);
  network::MemBus bus(230'000'000'000'000'000);
  auto joiner = gentest::StartedNode(bus, 2, 0x71, false);
  AccountKeys k;
  EXPECT_EQ(joiner->TestInitReliableNodes(4, types::MakeCurrency(1000, types::CuUnit), types::MakeCurrency(1, types::CuUnit)).text(),
            "not genesis node");
  EXPECT_EQ(joiner->TestSendGenesisToken(k.addr, types::MakeCurrency(1, types::CuUnit)).text(), "not genesis node");
  (void)joiner->EndNode();

  GenesisNode g(types::GENESIS_BALANCE);
  // No keys callback registered: the host's node key cannot be rebuilt.
  Error err = g.node->TestSendGenesisToken(k.addr, types::MakeCurrency(1, types::CuUnit));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "empty bytes");
  EXPECT_TRUE(g.node->TestInitReliableNodes(4, types::MakeCurrency(1000, types::CuUnit),
                                            types::MakeCurrency(1, types::CuUnit)));
}

TEST(NodeGenesisTest, ASyntheticAccountWithoutAnAddressGetsOneNewAddressForBothPasses) {
  GenesisNode g(types::GENESIS_BALANCE);
  Node& n = *g.node;
  ASSERT_FALSE(g.err) << g.err.text();
  ledger::testing::AddValidatedRS(*n.localLedger, 4, 3);
  n.worldInfo->SetRound(5);
  n.impl.State().SetNodeStateDirect(state::NODE_STATE_STABLE);
  struct call {
    bool hash = false;
    Address target{};
    std::string err;
  };
  std::vector<call> calls;
  Error err = n.TestCreateSynthAccountAutoFee(
      g.keys.addr, g.keys.node.sk, nullptr, types::MakeCurrency(2, types::CuUnit),
      [&](const Digest* h, const TxPtr& tx, const Error& e) {
        const auto* c = dynamic_cast<const types::TxCreateSynthAccount*>(tx.get());
        calls.push_back({h != nullptr, c ? c->Target : Address{}, e ? e.text() : ""});
        return e;
      });
  ASSERT_FALSE(err) << err.text();
  // The caller hears of the second pass only; its transaction was signed
  // over the first pass's hash, so both passes named the same address.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].hash);
  EXPECT_EQ(calls[0].err, "");
  EXPECT_EQ(calls[0].target[23], types::AccountClass_Synthetic);
  auto top = std::get<1>(n.DebugGetHoldTxChainRange(g.keys.addr));
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->Type == types::TX_CREATE_SA || top->Type == types::TX_CREATE_SA_FEE);
  Result<Digest> h = types::calculateTxHash(*top, false);
  ASSERT_TRUE(h.ok() && top->GetSignature());
  EXPECT_TRUE(g.keys.node.pk.Verify(*h, *top->GetSignature()));
  EXPECT_EQ(dynamic_cast<const types::TxCreateSynthAccount&>(*top).Target, calls[0].target);
}

TEST(NodeGenesisTest, ACancelledTransferIsRebuiltAndProposedAgain) {
  GenesisNode g(types::GENESIS_BALANCE);
  Node& n = *g.node;
  ASSERT_FALSE(g.err) << g.err.text();
  ledger::testing::AddValidatedRS(*n.localLedger, 4, 3);
  n.worldInfo->SetRound(5);
  n.impl.State().SetNodeStateDirect(state::NODE_STATE_STABLE);
  AccountKeys receiver;
  const Currency amount = types::MakeCurrency(3, types::CuUnit);
  auto [cancelled, proof, err] = n.TestCreateTransferCoin(g.keys.addr, g.keys.node.sk, receiver.addr, amount, true);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(cancelled);

  // Refused kinds: nothing is proposed.
  auto express = std::make_shared<types::TxTransferCoinExpress>();
  express->Type = types::TX_TRANSFER_COIN_EXPRESS;
  EXPECT_EQ(n.localLedger->TestRecreateCancelledTx(5, g.keys.addr, g.keys.addr, g.keys.node.sk, g.keys.vk.sk, express)
                .err.text(),
            "can not re-propose express transfer tx");
  auto open = std::make_shared<types::TxOpenAccount>();
  open->Type = types::TX_OPEN_ACCOUNT;
  n.TestReproposeCanceledTx(g.keys.addr, g.keys.node.sk, open);
  EXPECT_EQ(std::get<1>(n.DebugGetHoldTxChainRange(g.keys.addr))->Type, types::TX_GENESIS_ACCOUNT);

  n.worldInfo->SetRound(6);
  n.TestReproposeCanceledTx(g.keys.addr, g.keys.node.sk, cancelled);
  auto top = std::get<1>(n.DebugGetHoldTxChainRange(g.keys.addr));
  ASSERT_TRUE(top);
  ASSERT_EQ(top->Type, types::TX_TRANSFER_COIN_FEE);
  const auto& t = dynamic_cast<const types::TxTransferCoin&>(*top);
  EXPECT_EQ(t.Target, receiver.addr);
  EXPECT_EQ(t.Amount.Cmp(amount), 0);
  EXPECT_EQ(top->Round, 6u) << "rebuilt at the current round";
  Result<Digest> h = types::calculateTxHash(*top, false);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(g.keys.node.pk.Verify(*h, *top->GetSignature()));
}

TEST(NodeGenesisTest, TokenIdsOfAddressClasses) {
  Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0x10 + i);
  struct row {
    uint8_t cls;
    std::optional<std::pair<uint8_t, uint8_t>> byte19And23;
  };
  const row rows[] = {
      {types::AccountClass_User, std::make_pair(uint8_t{0x10 + 19}, uint8_t{4})},
      {types::AccountClass_Contract, std::make_pair(uint8_t{1}, uint8_t{5})},
      {types::AccountClass_Synthetic, std::nullopt},
      {types::AccountClass_VmEngine, std::nullopt},
      {types::AccountClass_Observer, std::nullopt},
  };
  for (const row& r : rows) {
    Address x = a;
    x[23] = r.cls;
    const std::optional<types::TokenID> t = types::GetTokenIDForAddress(x);
    ASSERT_EQ(t.has_value(), r.byte19And23.has_value()) << int(r.cls);
    if (!t) continue;
    EXPECT_EQ((*t)[19], r.byte19And23->first) << int(r.cls);
    EXPECT_EQ((*t)[23], r.byte19And23->second) << int(r.cls);
    EXPECT_TRUE(std::equal(t->begin(), t->begin() + 19, x.begin())) << int(r.cls);
  }
}

}  // namespace
}  // namespace qc::node

namespace qc::node {
namespace {

// A self-represented account opened in the genesis ledger at `round`.
void genesisTestOpenHost(ledger::Ledger& l, const gentest::AccountKeys& k, RoundNum round) {
  ledger::testing::OpenTestAccount(l, k.addr, round);
  auto tx = std::make_shared<types::TxOpenAccount>();
  tx->Type = types::TX_OPEN_ACCOUNT;
  tx->Round = round;
  tx->Addr = k.addr;
  tx->Host = k.addr;
  tx->Key = k.node.pk;
  tx->ValidateKey = k.vk.pk;
  tx->Balance = types::MakeCurrency(10, types::CuUnit);
  ledger::testing::AppendTestTx(l, k.addr, tx);
}

// Per shard of `shards`, the last self-represented account of that home
// shard in the ledger's order, and how many such accounts there are.
struct genesisTestReliable {
  std::map<ShardNum, Address> byShard;
  size_t count = 0;
};
genesisTestReliable genesisTestReliableNodes(ledger::Ledger& l, ShardNum shards) {
  genesisTestReliable out;
  for (const Address& acc : l.DebugGetAllAccounts()) {
    auto [repr, err] = l.GetAccountTargetRepresentative(acc);
    if (err || repr != acc) continue;
    out.byShard[ledger::world::CalculateHomeShard(acc, shards)] = acc;
    ++out.count;
  }
  return out;
}

// The token transfers in the host's chain above height `from`.
std::vector<std::shared_ptr<const types::TxTransferToken>> genesisTestTokenTransfers(Node& n, const Address& host,
                                                                                     TxHeight from) {
  std::vector<std::shared_ptr<const types::TxTransferToken>> out;
  auto top = std::get<1>(n.DebugGetHoldTxChainRange(host));
  if (!top) return out;
  for (TxHeight h = from + 1; h <= top->Height; ++h) {
    Result<TxPtr> tx = n.localLedger->GetAccountTx(host, h);
    if (!tx.ok() || !*tx || (*tx)->Type != types::TX_TRANSFER_TOKEN) continue;
    out.push_back(std::dynamic_pointer_cast<const types::TxTransferToken>(*tx));
  }
  return out;
}

// The genesis node runs on its own clock (its first sync, its rounds); 240 s
// after the token is created, each of two shards' last self-represented
// account gets it from the host, once (the host itself gets none). One
// more goes out by hand.
TEST(NodeGenesisTest, TheGenesisHostCreatesItsTokenAndSendsItToOneReliableNodePerShard) {
  constexpr ShardNum SHARDS = 2;
  GenesisNode g(types::GENESIS_BALANCE);
  Node& n = *g.node;
  ASSERT_FALSE(g.err) << g.err.text();
  ledger::Ledger& l = *n.localLedger;
  ASSERT_TRUE(
      gentest::RunGenesisUntil(g, 600, [&] { return n.IsNodeStateStable() && l.GetLatestValidatedRound() >= 2; }))
      << "state " << int(n.impl.State().GetNodeState()) << ", validated round " << l.GetLatestValidatedRound();
  n.GetIDebug()->DebugSetNormalKeyCallback(
      [&](const Address& addr) { return addr == g.keys.addr ? g.keys.Debug() : state::DebugKeys{}; });

  // Reliable nodes beside the host, two at a time, each pair among the
  // ledger's accounts once its round is confirmed: at least four, so that
  // two share a home shard, and until a shard's last one is not the host.
  std::vector<AccountKeys> reliable;
  std::set<Address> want;
  genesisTestReliable nodes;
  for (int i = 0; i < 8 && (reliable.size() < 4 || want.empty()); ++i) {
    const RoundNum opened = n.GetRound();
    for (int k = 0; k < 2; ++k) {
      reliable.emplace_back();
      genesisTestOpenHost(l, reliable.back(), opened);
    }
    ASSERT_TRUE(gentest::RunGenesisUntil(g, 300, [&] { return l.GetLatestValidatedRound() > opened; }));
    nodes = genesisTestReliableNodes(l, SHARDS);
    want.clear();
    for (const auto& [shard, a] : nodes.byShard)
      if (a != g.keys.addr) want.insert(a);
  }
  ASSERT_FALSE(want.empty()) << "every shard's last reliable node is the host";
  ASSERT_GT(nodes.count, static_cast<size_t>(SHARDS)) << "two reliable nodes share a home shard";

  Error err = n.TestInitReliableNodes(SHARDS, types::MakeCurrency(1000, types::CuUnit),
                                      types::MakeCurrency(3, types::CuUnit));
  ASSERT_FALSE(err) << err.text();
  auto top = std::get<1>(n.DebugGetHoldTxChainRange(g.keys.addr));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Type, types::TX_CREATE_TOKEN) << "the token first";
  const TxHeight created = top->Height;

  // Nothing is sent before 240 s.
  auto never = [] { return false; };
  (void)gentest::RunGenesisUntil(g, 239, never);
  EXPECT_TRUE(genesisTestTokenTransfers(n, g.keys.addr, created).empty());
  (void)gentest::RunGenesisUntil(g, 2, never);
  const types::TokenID token = *types::GetTokenIDForAddress(g.keys.addr);
  std::set<Address> got;
  for (const auto& t : genesisTestTokenTransfers(n, g.keys.addr, created)) {
    ASSERT_TRUE(t);
    EXPECT_TRUE(got.insert(t->Target).second) << "one transfer per reliable node";
    EXPECT_EQ(t->Amount, Currency{}) << "no coin";
    ASSERT_EQ(t->Tokens.size(), 1u);
    EXPECT_EQ(t->Tokens[0].TokenID, token);
    EXPECT_EQ(t->Tokens[0].TokenValueA, types::MakeCurrency(3, types::CuUnit)) << "the amount sent";
  }
  EXPECT_EQ(got, want) << "per shard the last reliable node in the ledger's order, never the host";

  // One more by hand, to a reliable node that got none.
  std::optional<Address> other;
  for (const AccountKeys& k : reliable)
    if (!want.count(k.addr)) other = k.addr;
  ASSERT_TRUE(other);
  const TxHeight before = std::get<1>(n.DebugGetHoldTxChainRange(g.keys.addr))->Height;
  ASSERT_FALSE(n.TestSendGenesisToken(*other, types::MakeCurrency(2, types::CuUnit)));
  const auto more = genesisTestTokenTransfers(n, g.keys.addr, before);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0]->Target, *other);
  EXPECT_EQ(more[0]->Tokens[0].TokenValueA, types::MakeCurrency(2, types::CuUnit));
}

}  // namespace
}  // namespace qc::node
