// Seeded damage to a ledger's receive lists and epoch state: what each
// operation changes (memory and tables) and that the ledger's own checks then
// see it (receive hashes against the round states, pivot states against
// their incentive infos).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "crypto/grand/grand.h"
#include "ledger/ledger_faultinject_test.h"
#include "ledger/ledger_test.h"
#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfodef_test.h"
#include "types/core/switches.h"

namespace qc::ledger::testing {
namespace {

using recvinfo::accountRecvInfo;
using recvinfo::RI_RECEIVE;
using recvinfo::RI_TIMEOUT;
using recvinfo::recvtest::TestAddr;
using recvinfo::recvtest::TestEntry;
using recvinfo::recvtest::TestIncentiveInfo;

// The deterministic random source while it lives, with `skip` draws taken
// first (each skip gives another, fixed sequence of draws).
struct lcnSeeded {
  explicit lcnSeeded(int skip = 0) {
    crypto::grand::SetRandomType(crypto::grand::RT_DebugRand);
    types::TF_DETERMINISTIC_RANDOM_FOR_TEST = true;
    for (int i = 0; i < skip; ++i) (void)crypto::grand::Rand.Intn(2);
  }
  ~lcnSeeded() {
    types::TF_DETERMINISTIC_RANDOM_FOR_TEST = false;
    crypto::grand::SetRandomType(crypto::grand::RT_CryptoRand);
  }
};

// Every key of the receive or timeout table.
std::set<std::pair<Address, TxHeight>> lcnStoredKeys(Ledger& l, int riType) {
  std::vector<types::TxKey> keys;
  EXPECT_FALSE(l.GetReceiveList().storage->GetTxRecvInfoStorage(riType).GetKeys(keys));
  std::set<std::pair<Address, TxHeight>> out;
  for (const types::TxKey& k : keys) out.emplace(k.Owner, k.Height);
  return out;
}

std::set<std::pair<Address, TxHeight>> lcnHeldKeys(Ledger& l, int riType) {
  std::set<std::pair<Address, TxHeight>> out;
  for (const auto& [r, rec] : l.GetReceiveList().accountInfos)
    for (const auto& e : rec->getTxRecvInfos(riType)) out.emplace(e->GetKey().Owner, e->GetKey().Height);
  return out;
}

// Eight receivers with three confirmed incoming transfers each (one of them
// a contract's payment, whose row is keyed by its VM state's reference), a
// timeout entry and an incentive entry, all written to the tables; round
// states 2 .. 12 carry the receive hashes of these lists.
struct lcnReceiveLists {
  lcnReceiveLists() {
    recvinfo::RecvInfoHolder& ri = l.GetReceiveList();
    for (uint8_t i = 1; i <= 8; ++i) {
      const Address r = TestAddr(i);
      auto rec = std::make_shared<accountRecvInfo>();
      rec->addr = r;
      const Address s = TestAddr(static_cast<uint8_t>(100 + i));
      recvinfo::TxRecvInfoPtr third = TestEntry(s, 3, 10);
      if (i % 2 == 0) {
        third = recvinfo::recvtest::TestVtxEntry(s, 3, 10);
        third->VtxiLead->Vtx->RefLink.RefAddr = TestAddr(static_cast<uint8_t>(150 + i));
      }
      rec->txRecvInfos = {TestEntry(s, 1, 10), TestEntry(s, 2, 10), third};
      rec->timeoutRecvInfos = {TestEntry(TestAddr(static_cast<uint8_t>(200 + i)), 4, 10)};
      rec->incentiveRecvInfos = {TestIncentiveInfo(0, 6, 7)};
      ri.accountInfos[r] = rec;
      for (const auto& e : rec->txRecvInfos) ri.writeTxRecvInfo(RI_RECEIVE, r, *e);
      for (const auto& e : rec->timeoutRecvInfos) ri.writeTxRecvInfo(RI_TIMEOUT, r, *e);
    }
    for (RoundNum round = 2; round <= 12; ++round) AddValidatedRS(l, round, round - 1);
    // The receive hash of a round depends on the round states around it:
    // computed once all are in, for each round the chain still keeps.
    for (RoundNum round = 2; round <= 12; ++round)
      if (std::shared_ptr<roundstate::RoundState> rs = l.GetValidatedRoundStateIncPolka(round))
        rs->Core.RecvHash = ri.CalculateHashWithPolka(0, round);
  }
  LedgerEnv env;
  Ledger& l = *env.ledger;
};

TEST(ReceiveListContamination, CutsListsInMemoryAndTablesAndTheReceiveHashCheckFindsIt) {
  lcnReceiveLists f;
  Ledger& l = f.l;
  recvinfo::RecvInfoHolder& ri = l.GetReceiveList();
  ASSERT_TRUE(ri.DoAllRecvHashesMatch(12, false).first) << "the fixture's round states do not fit its lists";
  ASSERT_NE(ri.CalculateHash(12), Digest{});
  ASSERT_EQ(lcnStoredKeys(l, RI_RECEIVE), lcnHeldKeys(l, RI_RECEIVE));
  const auto timeoutsBefore = lcnStoredKeys(l, RI_TIMEOUT);
  std::map<Address, std::vector<types::TxKey>> before;
  for (const auto& [r, rec] : ri.accountInfos)
    for (const auto& e : rec->txRecvInfos) before[r].push_back(e->GetKey());
  // The cached trees: those of real rounds go, the six highest keys stay.
  for (RoundNum k : {5u, 12u, 0xFFFFFFF9u, 0xFFFFFFFAu, 0xFFFFFFFDu, 0xFFFFFFFFu})
    ri.cachedRecvHashMerkleTree[k] = std::make_shared<recvinfo::RecvHashMerkleTree>();
  l.roundStates.lastProposedRS.round = 12;

  {
    lcnSeeded seeded;
    testing::DebugContaminateReceiveList(l);
  }

  EXPECT_EQ(l.roundStates.lastProposedRS.round, 0u);
  std::vector<RoundNum> cached;
  for (const auto& [k, t] : ri.cachedRecvHashMerkleTree) cached.push_back(k);
  EXPECT_EQ(cached, (std::vector<RoundNum>{0xFFFFFFFAu, 0xFFFFFFFDu, 0xFFFFFFFFu}));
  ri.ClearAllRecvHashMerkleTree();

  size_t cut = 0;
  for (const auto& [r, rec] : ri.accountInfos) {
    const std::vector<types::TxKey>& was = before.at(r);
    ASSERT_LE(rec->txRecvInfos.size(), was.size());
    // What stays is the front of the old list, in its order.
    for (size_t i = 0; i < rec->txRecvInfos.size(); ++i) EXPECT_EQ(rec->txRecvInfos[i]->GetKey(), was[i]);
    if (rec->txRecvInfos.size() < was.size()) ++cut;
    EXPECT_EQ(rec->timeoutRecvInfos.size(), 1u);
    EXPECT_EQ(rec->incentiveRecvInfos.size(), 1u);
  }
  ASSERT_GT(cut, 0u) << "the seeded draws cut no list";
  ASSERT_LT(cut, ri.accountInfos.size()) << "the draws of 1 leave some lists whole";
  // The table holds exactly what the lists still hold (the contract
  // payments' rows included); the timeout table is untouched.
  EXPECT_EQ(lcnStoredKeys(l, RI_RECEIVE), lcnHeldKeys(l, RI_RECEIVE));
  EXPECT_EQ(lcnStoredKeys(l, RI_TIMEOUT), timeoutsBefore);

  EXPECT_FALSE(ri.DoAllRecvHashesMatch(12, false).first);
}

TEST(ReceiveListContamination, EmptyListsDrawNothing) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  recvinfo::RecvInfoHolder& ri = l.GetReceiveList();
  auto rec = std::make_shared<accountRecvInfo>();
  rec->addr = TestAddr(1);
  rec->timeoutRecvInfos = {TestEntry(TestAddr(2), 4, 10)};
  ri.accountInfos[rec->addr] = rec;
  lcnSeeded seeded;
  testing::DebugContaminateReceiveList(l);
  // The receiver with only a timeout entry took no draw: the next draws are
  // the source's first ones.
  std::vector<int64_t> next, fresh;
  for (int i = 0; i < 8; ++i) next.push_back(crypto::grand::Rand.Intn(1000));
  crypto::grand::SetRandomType(crypto::grand::RT_DebugRand);
  for (int i = 0; i < 8; ++i) fresh.push_back(crypto::grand::Rand.Intn(1000));
  EXPECT_EQ(next, fresh);
  EXPECT_EQ(rec->timeoutRecvInfos.size(), 1u);
}

// ---------------------------------------------------------------------------
// Epoch state

// Pivot states of epochs 1..n (newest first), chained, with the incentive
// infos that announce them, stored in the etc table.
struct lcnEpochs {
  explicit lcnEpochs(int n) {
    roundstate::EpochState& es = l.epochs.GetEpochState();
    Digest prevState{}, prevInfo{};
    for (int e = 1; e <= n; ++e) {
      auto p = std::make_shared<account::PivotState>();
      p->round = e == 1 ? 1 : static_cast<RoundNum>(10 * e - 3);
      p->checkRound = static_cast<RoundNum>(10 * e);
      p->prevLink = prevState;
      auto i = std::make_shared<roundstate::IncentiveInfo>();
      i->NewEpoch = static_cast<types::EpochNum>(e);
      i->NewEpochRound = p->checkRound;
      i->EndRound = p->round;
      i->Round = e == 1 ? 1 : static_cast<RoundNum>(10 * e - 2);
      i->NewEpochPivotStateHash = p->CalculateHash();
      i->PrevLink = prevInfo;
      prevState = p->CalculateHash();
      prevInfo = i->CalculateHash();
      es.pivotStates.insert(es.pivotStates.begin(), p);
      es.incentives.insert(es.incentives.begin(), i);
    }
    EXPECT_FALSE(es.writePivotStatesToStorage(*l.epochs.etc));
  }
  roundstate::EpochState& es() { return l.epochs.GetEpochState(); }
  // The ledger's own view: the pivot states from the one the newest
  // incentive info announces, chained down to the genesis epoch.
  bool consistent() {
    const roundstate::IncentiveInfo* i = es().GetLatestIncentiveInfo();
    return i && es().GetAllPivotStatesUntil(i->NewEpochPivotStateHash).size() == es().pivotStates.size();
  }
  Result<types::Bytes> stored() { return l.epochs.etc->Read(roundstate::PivotStatesKey); }
  LedgerEnv env;
  Ledger& l = *env.ledger;
};

TEST(EpochStateContamination, ChangesMemoryOnlyAndThePivotChainCheckFindsIt) {
  bool dropped = false, moved = false;
  for (int skip = 0; skip < 24; ++skip) {
    SCOPED_TRACE(skip);
    lcnEpochs f(3);
    ASSERT_TRUE(f.consistent());
    const Result<types::Bytes> storedBefore = f.stored();
    ASSERT_TRUE(storedBefore.ok());
    const std::vector<account::PivotStatePtr> was = f.es().pivotStates;
    std::vector<RoundNum> roundsWas;
    for (const auto& p : was) roundsWas.push_back(p->round);
    f.l.roundStates.lastProposedRS.round = 9;
    {
      lcnSeeded seeded(skip);
      testing::DebugContaminateEpochState(f.l);
    }
    EXPECT_EQ(f.l.roundStates.lastProposedRS.round, 0u);
    const std::vector<account::PivotStatePtr>& now = f.es().pivotStates;
    ASSERT_TRUE(now.size() == was.size() || now.size() + 1 == was.size());
    const size_t off = was.size() - now.size();
    dropped |= off == 1;
    // Only the newest held state may have moved, by one round at most; the
    // older ones are the very same states.
    for (size_t i = 1; i < now.size(); ++i) EXPECT_EQ(now[i], was[i + off]);
    const int64_t shift = static_cast<int64_t>(now.front()->round) - static_cast<int64_t>(roundsWas[off]);
    EXPECT_LE(std::abs(shift), 1);
    moved |= shift != 0;
    // The states the test made are not changed in place.
    for (size_t i = 0; i < was.size(); ++i) EXPECT_EQ(was[i]->round, roundsWas[i]);
    EXPECT_EQ(f.consistent(), off == 0 && shift == 0);
    const Result<types::Bytes> storedAfter = f.stored();
    ASSERT_TRUE(storedAfter.ok());
    EXPECT_EQ(*storedAfter, *storedBefore) << "the stored pivot states changed";
  }
  EXPECT_TRUE(dropped) << "no seeded sequence dropped a pivot state";
  EXPECT_TRUE(moved) << "no seeded sequence moved a pivot round";
}

TEST(EpochStateContamination, ASinglePivotStateIsNeverDropped) {
  for (int skip = 0; skip < 12; ++skip) {
    SCOPED_TRACE(skip);
    lcnEpochs f(1);
    lcnSeeded seeded(skip);
    testing::DebugContaminateEpochState(f.l);
    EXPECT_EQ(f.es().pivotStates.size(), 1u);
  }
  LedgerEnv env;
  lcnSeeded seeded;
  testing::DebugContaminateEpochState(*env.ledger);
  EXPECT_TRUE(env.ledger->epochs.GetEpochState().pivotStates.empty());
}

// The NextRound of each shard's latest round state (0 for none).
std::vector<RoundNum> lcnShardTops(world::WorldInfo& w) {
  std::vector<RoundNum> out;
  for (ShardNum s = 0; s < w.GetShardInfoCount(); ++s) {
    roundstate::RoundStatePtr rs = w.GetShardInfo(s)->GetLatestRoundState(w.GetShardsStorage());
    out.push_back(rs ? rs->Core.NextRound : 0);
  }
  return out;
}

// Four shards, three with linked round states (shard 2 has none): the shards
// the draws choose lose their latest round state, in memory and in storage
// (a reloaded world view shows the same tops), the others keep theirs, and
// a chosen shard without round states stays empty.
TEST(ShardsInWorldInfoContamination, ChosenShardsLoseTheirLatestRoundState) {
  const std::vector<RoundNum> last{3, 5, 0, 4};
  std::set<ShardNum> chosen, leftAlone;
  for (int skip = 0; skip < 8; ++skip) {
    SCOPED_TRACE(skip);
    LedgerEnv env(4);
    world::WorldInfo& w = env.world;
    ASSERT_EQ(w.GetShardInfoCount(), 4);
    for (ShardNum s = 0; s < 4; ++s) {
      roundstate::RoundStatePtr prev;
      for (RoundNum r = 1; r <= last[static_cast<size_t>(s)]; ++r) {
        auto rs = std::make_shared<roundstate::RoundState>();
        rs->Core.NextRound = r;
        rs->Core.AcctHash[0] = static_cast<uint8_t>(r + 16 * s);
        rs->Validators.push_back(roundstate::VoteInfo{TestAddr(1), 1, {}});
        if (prev) {
          rs->Core.PrevNextRound = prev->Core.NextRound;
          rs->Core.PrevLink = prev->CalculateLinkHash();
        }
        ASSERT_FALSE(w.GetShardInfo(s)->pushRS(rs, w.GetShardsStorage()));
        prev = rs;
      }
    }
    ASSERT_EQ(lcnShardTops(w), last);
    // The draws the damage will make: one per shard, 1 chooses it.
    std::vector<int64_t> draws;
    {
      lcnSeeded seeded(skip);
      for (int i = 0; i < 4; ++i) draws.push_back(crypto::grand::Rand.Intn(2));
    }
    {
      lcnSeeded seeded(skip);
      DebugContaminateShardsInWorldInfo(w);
    }
    std::vector<RoundNum> want = last;
    for (size_t s = 0; s < 4; ++s) {
      if (want[s] == 0) continue;
      if (draws[s] == 1) {
        --want[s];
        chosen.insert(static_cast<ShardNum>(s));
      } else {
        leftAlone.insert(static_cast<ShardNum>(s));
      }
    }
    EXPECT_EQ(lcnShardTops(w), want);
    // The stored round states say the same once the view is read again.
    world::WorldInfo again;
    again.Tag = w.Tag;
    again.Init();
    ASSERT_FALSE(again.SetStorage(env.space->Factory(), env.root + "/w", false));
    ASSERT_FALSE(again.ReadWorldInfoData());
    EXPECT_EQ(lcnShardTops(again), want);
  }
  // The seeds chose every shard that holds round states at least once and
  // left each of them alone at least once.
  EXPECT_EQ(chosen, (std::set<ShardNum>{0, 1, 3}));
  EXPECT_EQ(leftAlone, (std::set<ShardNum>{0, 1, 3}));
}

}  // namespace
}  // namespace qc::ledger::testing
