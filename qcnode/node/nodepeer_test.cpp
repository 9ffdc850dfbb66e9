#include "node/nodepeer_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/impnode_prop.h"
#include "node/sync/nodesync.h"
#include "types/tx/txfields.h"
#include "util/clog/clog.h"

namespace qc::node {
namespace {

using peertest::PeerShard;
namespace pxn = qc::network::peerxnet::pxnet;

void nodepeerLogFromEnv() {
  if (!std::getenv("QC_NODEPEER_LOG")) return;
  util::clog::SetLogEnable(true);
  util::clog::SetLogLevel(static_cast<unsigned>(std::atoi(std::getenv("QC_NODEPEER_LOG"))));
  util::clog::SetLogFlags(util::clog::Bits(~uint64_t{0}));
}

std::string nodepeerState(PeerShard& s) { return s.Describe(); }

// The genesis node confirms its rounds alone; three nodes then join by its
// address with empty folders, sync everything from it and follow its rounds.
void nodepeerJoin(PeerShard& s) {
  nodepeerLogFromEnv();
  ASSERT_NO_FATAL_FAILURE(s.StartGenesis());
  ledger::Ledger& g = *s.At(0).localLedger;
  ASSERT_TRUE(s.RunUntil(600, [&] { return g.GetLatestRSRound() >= 2 && s.At(0).IsNodeStateStable(); }))
      << nodepeerState(s);
  for (size_t i = 1; i < s.nodes.size(); ++i) ASSERT_NO_FATAL_FAILURE(s.StartJoining(i));
  ASSERT_TRUE(s.Meet(1, std::chrono::seconds(90))) << nodepeerState(s);
  ASSERT_TRUE(s.RunUntil(1200, [&] { return s.AllStable(); })) << nodepeerState(s);
  for (size_t i = 1; i < s.nodes.size(); ++i) {
    Node& n = s.At(i);
    EXPECT_EQ(n.GetLocalShard(), 0) << "node " << i;
    EXPECT_TRUE(n.localLedger->HasAccount(s.nodes[0]->keys.addr)) << "node " << i << " has the genesis account";
    EXPECT_GE(n.net.GetPeerCount(true, false), 1) << "node " << i;
  }
}

// The lowest of a round that each running node reports.
RoundNum nodepeerLowest(PeerShard& s, const std::function<RoundNum(Node&)>& roundOf) {
  RoundNum low = 0;
  bool first = true;
  for (auto& p : s.nodes) {
    if (!p->started) continue;
    const RoundNum r = roundOf(*p->node);
    low = first ? r : std::min(low, r);
    first = false;
  }
  return low;
}
// The lowest latest round state of the running nodes.
RoundNum nodepeerLowestRound(PeerShard& s) {
  return nodepeerLowest(s, [](Node& n) { return n.localLedger->GetLatestRSRound(); });
}
// The lowest round of the running nodes' latest world round states.
RoundNum nodepeerLowestWorldRound(PeerShard& s) {
  return nodepeerLowest(s, [](Node& n) {
    ledger::world::WorldRoundStatePtr w = n.worldInfo->GetLatestWorldRoundState();
    return w ? w->Core.NextRound : RoundNum{0};
  });
}

TEST(NodePeer, JoiningNodesSyncFromNothingOverLoopbackAndFollowTheRounds) {
  PeerShard s(4);
  ASSERT_NO_FATAL_FAILURE(nodepeerJoin(s));
  const RoundNum top = s.At(0).localLedger->GetLatestRSRound();
  ASSERT_TRUE(s.RunUntil(600, [&] { return nodepeerLowestRound(s) >= top + 1; })) << nodepeerState(s);
  // The joiners check and keep the world round states agreed after the join.
  ASSERT_TRUE(s.RunUntil(600, [&] { return nodepeerLowestWorldRound(s) >= top + 2; })) << nodepeerState(s);
  for (size_t i = 1; i < s.nodes.size(); ++i) {
    ledger::Ledger& l = *s.At(i).localLedger;
    const RoundNum r = std::min(l.GetLatestRSRound(), s.At(0).localLedger->GetLatestRSRound());
    ledger::roundstate::RoundStatePtr mine = l.GetRoundState(r);
    ledger::roundstate::RoundStatePtr theirs = s.At(0).localLedger->GetRoundState(r);
    ASSERT_TRUE(mine && theirs) << "node " << i << " round " << r;
    EXPECT_EQ(mine->CalculateLinkHash(), theirs->CalculateLinkHash()) << "node " << i << " round " << r;
    EXPECT_TRUE(l.HasAccount(s.nodes[0]->keys.addr)) << "node " << i;
    ledger::world::WorldRoundStatePtr w = s.At(i).worldInfo->GetLatestWorldRoundState();
    ASSERT_TRUE(w) << "node " << i;
    ledger::world::WorldRoundStatePtr g = s.At(0).worldInfo->GetWorldRoundState(w->Core.NextRound);
    ASSERT_TRUE(g) << "node " << i;
    EXPECT_EQ(ledger::world::CalculateWRSHash(w->Core), ledger::world::CalculateWRSHash(g->Core)) << "node " << i;
  }
}

// A proposal through one of Node's public operations in its two passes: the
// first hands over the hash to sign, the second the owner's signature over
// it with the height of the transaction built first. The transaction
// proposed, or none with the refusal's text in *why.
using nodepeerOp = std::function<Error(const FlexSignature* sig, TxHeight height, state::CreateTxCallback cb)>;
TxPtr nodepeerPropose(const nodepeerOp& op, const types::FlexSecretKey& sk, std::string* why) {
  std::optional<Digest> hash;
  TxPtr tx;
  std::string refused;
  auto cb = [&](const Digest* h, const TxPtr& t, const Error& err) -> Error {
    if (err) refused = err.text();
    hash = h ? std::optional<Digest>(*h) : std::nullopt;
    tx = t;
    return {};
  };
  if (Error err = op(nullptr, 0, cb)) refused = err.text();
  if (!refused.empty() || !hash || !tx) {
    *why = refused.empty() ? "no hash to sign" : refused;
    return nullptr;
  }
  Result<FlexSignature> sig = sk.Sign(*hash);
  if (!sig.ok()) {
    *why = sig.error().text();
    return nullptr;
  }
  const TxHeight height = tx->Height;
  tx = nullptr;
  if (Error err = op(&*sig, height, cb)) refused = err.text();
  if (!refused.empty() || !tx) {
    *why = refused.empty() ? "nothing proposed" : refused;
    return nullptr;
  }
  return tx;
}

// Every running node's ledger has the account with that balance.
bool nodepeerAllHold(PeerShard& s, const Address& a, const types::Currency& want) {
  for (size_t i = 0; i < s.nodes.size(); ++i)
    if (s.nodes[i]->started && (!s.At(i).localLedger->HasAccount(a) || s.BalanceAt(i, a) != want)) return false;
  return true;
}

// The genesis host pays `first` to a new address of the client, which opens
// its account from that transfer (its representative the genesis host);
// every node then holds it. The opening, or none after a failed check.
TxPtr nodepeerOpenFromTransfer(PeerShard& s, const gentest::AccountKeys& client, const Address& account,
                               const types::Currency& first) {
  Node& n0 = s.At(0);
  const gentest::AccountKeys& host = s.nodes[0]->keys;
  std::string why;
  TxPtr transfer = nodepeerPropose(
      [&](const FlexSignature* sig, TxHeight h, state::CreateTxCallback cb) {
        return n0.TransferCoin(host.addr, account, first, false, sig, h, std::move(cb));
      },
      host.node.sk, &why);
  EXPECT_TRUE(transfer) << why;
  if (!transfer) return nullptr;

  // The opening looks for a transfer to the new address (index 0). Until the
  // transfer's round is confirmed there is none to receive, or the one found
  // is not confirmed yet: both refusals pass once it is.
  TxPtr opening;
  const bool opened = s.RunUntil(600, [&] {
    opening = nodepeerPropose(
        [&](const FlexSignature* sig, TxHeight h, state::CreateTxCallback cb) {
          return n0.OpenAccount(account, client.node.pk, client.keySign, client.master.pk, host.addr, 0, {}, sig,
                                std::move(cb));
        },
        client.node.sk, &why);
    if (!opening) {
      EXPECT_TRUE(why == "no tx to receive" || why == "lead tx is not confirmed") << why;
    }
    return opening != nullptr;
  });
  EXPECT_TRUE(opened) << why << nodepeerState(s);
  if (!opened) return nullptr;
  const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(opening.get());
  EXPECT_TRUE(ref && ref->RefAddr == host.addr && ref->RefIndex == transfer->Height) << "the opening receives the transfer";
  EXPECT_TRUE(s.RunUntil(600, [&] { return nodepeerAllHold(s, account, first); })) << nodepeerState(s);
  return opening;
}

// The genesis host pays a new address, which opens its account from that
// transfer; a second transfer to the open account is activated for it. Each
// step reaches the ledgers of all four nodes.
TEST(NodePeer, AnAccountOpenedFromATransferAndAnActivatedTransferReachEveryNode) {
  PeerShard s(4);
  ASSERT_NO_FATAL_FAILURE(nodepeerJoin(s));
  Node& n0 = s.At(0);
  const gentest::AccountKeys& host = s.nodes[0]->keys;
  const std::optional<types::AgeTimeUnitNum> hour = n0.impl.HourOfRound(n0.localLedger->GetLatestValidatedRound());
  ASSERT_TRUE(hour);
  const gentest::AccountKeys client;
  const Address account = gentest::WithHour(client.addr, *hour);
  const types::Currency first = types::MakeCurrency(1000, types::CuUnit);
  const types::Currency second = types::MakeCurrency(500, types::CuUnit);
  const TxPtr opening = nodepeerOpenFromTransfer(s, client, account, first);
  ASSERT_TRUE(opening);

  std::string why;
  TxPtr more = nodepeerPropose(
      [&](const FlexSignature* sig, TxHeight h, state::CreateTxCallback cb) {
        return n0.TransferCoin(host.addr, account, second, false, sig, h, std::move(cb));
      },
      host.node.sk, &why);
  ASSERT_TRUE(more) << why;
  ASSERT_TRUE(s.RunUntil(600, [&] { return nodepeerAllHold(s, account, first.Add(second)); })) << nodepeerState(s);
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    Result<types::TxPtr> top = s.At(i).localLedger->GetAccountLatestTx(account);
    ASSERT_TRUE(top.ok()) << "node " << i;
    EXPECT_EQ((*top)->Height, opening->Height + 1) << "node " << i << ": the activation follows the opening";
    EXPECT_EQ(s.BalanceAt(i, host.addr), s.BalanceAt(0, host.addr)) << "node " << i;
  }
  EXPECT_TRUE(s.AllStable()) << nodepeerState(s);
}

// A round's activations made a few at a time over the host's ticks (here
// one a slice, as a pass of thousands is on a loaded node): every transfer
// is activated once, on each account's chain in the same order on every
// node, and the nodes stay in step.
TEST(NodePeer, ActivationsMadeInSlicesOverTheTicksReachEveryChainInOneOrder) {
  PeerShard s(4);
  ASSERT_NO_FATAL_FAILURE(nodepeerJoin(s));
  for (size_t i = 0; i < s.nodes.size(); ++i) s.At(i).impl.Contexts().TxContext().ActivationSlice = {};
  Node& n0 = s.At(0);
  const gentest::AccountKeys& host = s.nodes[0]->keys;
  const std::optional<types::AgeTimeUnitNum> hour = n0.impl.HourOfRound(n0.localLedger->GetLatestValidatedRound());
  ASSERT_TRUE(hour);
  const types::Currency first = types::MakeCurrency(1000, types::CuUnit);
  const gentest::AccountKeys clients[2];
  std::vector<Address> accounts;
  std::vector<TxPtr> openings;
  for (const gentest::AccountKeys& c : clients) {
    accounts.push_back(gentest::WithHour(c.addr, *hour));
    openings.push_back(nodepeerOpenFromTransfer(s, c, accounts.back(), first));
    ASSERT_TRUE(openings.back());
  }

  // Three transfers to each account, proposed one after the other.
  constexpr int kEach = 3;
  std::vector<types::Currency> want(accounts.size(), first);
  for (int k = 1; k <= kEach; ++k) {
    for (size_t a = 0; a < accounts.size(); ++a) {
      const types::Currency amount = types::MakeCurrency(10 * k + static_cast<int64_t>(a), types::CuUnit);
      std::string why;
      TxPtr t = nodepeerPropose(
          [&](const FlexSignature* sig, TxHeight h, state::CreateTxCallback cb) {
            return n0.TransferCoin(host.addr, accounts[a], amount, false, sig, h, std::move(cb));
          },
          host.node.sk, &why);
      ASSERT_TRUE(t) << why;
      want[a] = want[a].Add(amount);
    }
  }
  auto allHeld = [&] {
    for (size_t a = 0; a < accounts.size(); ++a)
      if (!nodepeerAllHold(s, accounts[a], want[a])) return false;
    return true;
  };
  bool sliced = false;  // seen with a pass left between two steps
  for (int t = 0; t < 900 * 5 && !allHeld(); ++t) {
    s.Step();
    sliced = sliced || n0.impl.Contexts().TxContext().ActivationPassLeft();
  }
  ASSERT_TRUE(allHeld()) << nodepeerState(s);
  EXPECT_TRUE(sliced) << "the host's pass went on over its ticks";
  for (size_t a = 0; a < accounts.size(); ++a) {
    Result<types::TxPtr> top0 = n0.localLedger->GetAccountLatestTx(accounts[a]);
    ASSERT_TRUE(top0.ok());
    EXPECT_EQ((*top0)->Height, openings[a]->Height + kEach) << "account " << a << ": each transfer activated once";
    for (size_t i = 1; i < s.nodes.size(); ++i) {
      for (TxHeight h = openings[a]->Height; h <= (*top0)->Height; ++h) {
        Result<types::TxPtr> mine = s.At(i).localLedger->GetAccountTx(accounts[a], h);
        Result<types::TxPtr> theirs = n0.localLedger->GetAccountTx(accounts[a], h);
        ASSERT_TRUE(mine.ok() && theirs.ok()) << "node " << i << " account " << a << " height " << h;
        EXPECT_TRUE(types::IsSameTx(mine->get(), theirs->get())) << "node " << i << " account " << a << " height " << h;
      }
    }
  }
  EXPECT_TRUE(s.AllStable()) << nodepeerState(s);
}

// Node i, restarted from its folders, catches up with the genesis node by
// sync: it becomes stable again and holds the genesis node's round states.
void nodepeerCatchUp(PeerShard& s, size_t i) {
  ASSERT_NO_FATAL_FAILURE(s.Restart(i));
  ASSERT_TRUE(s.Meet(1, std::chrono::seconds(90))) << nodepeerState(s);
  ledger::Ledger& g = *s.At(0).localLedger;
  const RoundNum behind = g.GetLatestRSRound();
  ASSERT_TRUE(s.RunUntil(900, [&] {
    return s.AllStable() && s.At(i).localLedger->GetLatestRSRound() > behind;
  })) << nodepeerState(s);
  ledger::Ledger& l = *s.At(i).localLedger;
  // The oldest round states go when the ledgers are pruned (a loaded run
  // reaches the first prune before the restart), and a round state read for
  // a round may be the one in force from an earlier round: the oldest round
  // whose own state both nodes still hold, and the round the genesis node
  // had when it was met.
  auto own = [](ledger::Ledger& at, RoundNum r) {
    ledger::roundstate::RoundStatePtr rs = at.GetRoundState(r);
    return rs && rs->Core.NextRound == r ? rs : nullptr;
  };
  RoundNum oldest = 1;
  while (oldest < behind && !(own(l, oldest) && own(g, oldest))) ++oldest;
  for (RoundNum r : {oldest, behind}) {
    ledger::roundstate::RoundStatePtr mine = own(l, r);
    ledger::roundstate::RoundStatePtr theirs = own(g, r);
    ASSERT_TRUE(mine && theirs) << "round " << r << ": restarted node " << (mine ? "holds it" : "lacks it")
                                << ", genesis node " << (theirs ? "holds it" : "lacks it");
    EXPECT_EQ(mine->CalculateLinkHash(), theirs->CalculateLinkHash()) << "round " << r;
  }
  EXPECT_TRUE(l.HasAccount(s.nodes[0]->keys.addr));
  EXPECT_EQ(s.BalanceAt(i, s.nodes[0]->keys.addr), s.BalanceAt(0, s.nodes[0]->keys.addr));
}

// A joined node stopped for five rounds starts again from its folders and
// syncs the rounds it missed.
TEST(NodePeer, AStoppedNodeRestartsFromItsFoldersAndCatchesUp) {
  PeerShard s(4);
  ASSERT_NO_FATAL_FAILURE(nodepeerJoin(s));
  peertest::PeerNode& p = *s.nodes[3];
  const RoundNum stoppedAt = s.At(3).localLedger->GetLatestRSRound();
  s.End(p);
  ledger::Ledger& g = *s.At(0).localLedger;
  ASSERT_TRUE(s.RunUntil(900, [&] { return g.GetLatestRSRound() >= stoppedAt + 5; })) << nodepeerState(s);
  ASSERT_NO_FATAL_FAILURE(nodepeerCatchUp(s, 3));
}

// The genesis node stopped while the joined nodes run on, started again
// from its folders three rounds later, hears its peers only after its first
// request for the round clock went out (as a program's peers connect some
// seconds after its start): it takes their round, not its stored one, and
// the rounds go on with one chain on every node. Until it hears them it runs
// a round of its own, as a lone genesis node does: its stored round anew, or
// the next one when the stored round's state was agreed before the stop
// (where in that round the stop lands depends on the machine's speed).
TEST(NodePeer, AGenesisNodeStartedAgainBesideRunningJoinersTakesTheirRound) {
  PeerShard s(3);
  ASSERT_NO_FATAL_FAILURE(nodepeerJoin(s));
  Node& first = s.At(1);
  const RoundNum stored = s.At(0).GetRound();
  s.End(*s.nodes[0]);
  ASSERT_TRUE(s.RunUntil(600, [&] { return first.GetRound() >= stored + 3; })) << nodepeerState(s);
  const RoundNum confirmed = first.localLedger->GetLatestRSRound();
  ASSERT_NO_FATAL_FAILURE(s.RestartGenesisCut());
  Node& g = s.At(0);
  const bool agreed = g.localLedger->GetLatestRSRound() >= stored;
  ASSERT_TRUE(s.RunUntil(60, [&] {
    const state::SyncContextPtr& sc = g.impl.State().GetMainSync();
    return sc && sc->GetRunningSyncElement() == network::protocol::SeBasisInfo;
  })) << nodepeerState(s);
  // No peer answers: the node begins a round of its own; a round whose state
  // it holds ends a second later, with the clock's next tick.
  ASSERT_TRUE(s.RunUntil(60, [&] { return g.IsNodeStateReady(); })) << nodepeerState(s);
  (void)s.RunUntil(3, nullptr);
  EXPECT_EQ(g.GetRound(), agreed ? stored + 1 : stored)
      << "before any peer is heard, stopped in round " << stored
      << (agreed ? " after its state was agreed" : " before its state was agreed") << ":" << nodepeerState(s);
  s.nodes[0]->socket->Mend();
  ASSERT_TRUE(s.Meet(1, std::chrono::seconds(90))) << nodepeerState(s);
  ASSERT_TRUE(s.RunUntil(600, [&] { return g.IsNodeStateReady() && g.GetRound() + 1 >= first.GetRound(); }))
      << "the restarted genesis node runs behind its peers' round:" << nodepeerState(s);
  const RoundNum back = first.GetRound();
  ASSERT_TRUE(s.RunUntil(900, [&] { return nodepeerLowestRound(s) >= back + 1; })) << nodepeerState(s);
  const RoundNum r = nodepeerLowestRound(s);
  EXPECT_GT(r, confirmed);
  ledger::roundstate::RoundStatePtr theirs = g.localLedger->GetRoundState(r);
  ASSERT_TRUE(theirs) << "round " << r;
  for (size_t i = 1; i < s.nodes.size(); ++i) {
    ledger::roundstate::RoundStatePtr mine = s.At(i).localLedger->GetRoundState(r);
    ASSERT_TRUE(mine) << "node " << i << " round " << r;
    EXPECT_EQ(mine->CalculateLinkHash(), theirs->CalculateLinkHash()) << "node " << i << " round " << r;
  }
}

// A joined node whose ledger folder was deleted while it was stopped starts
// with an empty ledger and brings it back by a full sync.
TEST(NodePeer, ANodeWhoseLedgerFolderWasDeletedRecoversByAFullSync) {
  PeerShard s(4);
  ASSERT_NO_FATAL_FAILURE(nodepeerJoin(s));
  peertest::PeerNode& p = *s.nodes[2];
  s.End(p);
  const std::filesystem::path ledgerFolder = p.Folder() + "/l";
  ASSERT_TRUE(std::filesystem::is_directory(ledgerFolder)) << ledgerFolder;
  std::error_code ec;
  std::filesystem::remove_all(ledgerFolder, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_NO_FATAL_FAILURE(nodepeerCatchUp(s, 2));
}

TEST(NodePeer, JoiningNodesConvergeAtOneDatagramInTenLost) {
  pxn::FaultPlan plan;
  plan.drop = 0.1;
  PeerShard s(4, &plan, 61);
  ASSERT_NO_FATAL_FAILURE(nodepeerJoin(s));
  const RoundNum top = s.At(0).localLedger->GetLatestRSRound();
  ASSERT_TRUE(s.RunUntil(600, [&] { return nodepeerLowestRound(s) >= top + 2; })) << nodepeerState(s);
  EXPECT_TRUE(s.AllStable()) << nodepeerState(s);
}

}  // namespace
}  // namespace qc::node
