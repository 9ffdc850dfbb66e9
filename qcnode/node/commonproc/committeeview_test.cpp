/*
 * Checks the committee weights, seeds and pivot rounds against a real Ledger and WorldInfo kept on
 * memory storage, rather than against fakes. The environment opens both, and the fixture fills
 * them with matching chains for rounds 1 to 100 and one pivot state. Expected weights are drawn
 * again by drawAt directly from the seed and the vote table, so CommonCache is compared with a
 * separate calculation. The tests then cover the filled ledger, one with no round states and one
 * with no pivot state.
 */
#include "node/commonproc/committeeview.h"

#include <gtest/gtest.h>

#include "ledger/ledger.h"
#include "ledger/store/storageset.h"
#include "ledger/world/cmtrounds.h"
#include "ledger/world/worldinfo.h"
#include "node/commonproc/committee.h"
#include "node/commonproc/committee_test.h"
#include "node/commonproc/stakesortition.h"
#include "types/sortition/sortition.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::node::commonproc {
namespace {

// A world of one shard and a ledger of shard 0 on a memory space, loaded
// empty and writable.
struct CommitteeLedgerEnv {
  // Storage is enabled before either set is opened, and the destructor disables it again. The
  // world is set up first because the ledger's Init takes a pointer to it. The ledger is also
  // declared after the world, so it is destroyed first, while that pointer is still good.
  CommitteeLedgerEnv() : space(std::make_shared<util::storage::MemStorageSpace>()) {
    ledger::store::EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(9);
    world.Init();
    EXPECT_FALSE(world.SetStorage(space->Factory(), dir.str() + "/w", false));
    world.SetStorageWritable(true);
    EXPECT_FALSE(world.ReadWorldInfoData());
    world.SetRound(100);
    ledger = std::make_unique<ledger::Ledger>();
    ledger->Tag = std::make_shared<const int64_t>(9);
    EXPECT_FALSE(ledger->SetStorage(space->Factory(), dir.str() + "/l", false));
    ledger->Init(&world, nullptr);
    ledger->SetShard(0);
    ledger->SetStorageWritable(true);
  }
  ~CommitteeLedgerEnv() { ledger::store::EnableStorage(false); }
  util::testsupport::TempFolder dir{"committee-ledger"};  // the sets' folders
  std::shared_ptr<util::storage::MemStorageSpace> space;
  ledger::world::WorldInfo world;
  std::unique_ptr<ledger::Ledger> ledger;
};

// A validated round state of the round (after prev) in the ledger's chain.
void cmtAddValidatedRS(ledger::Ledger& l, RoundNum round, RoundNum prev) {
  ledger::roundstate::RoundState rs;
  rs.Core.NextRound = round;
  rs.Core.PrevNextRound = prev;
  // Setting the lowest bit keeps this byte nonzero for any round, even after the cast to eight
  // bits: round 100 gives 101. That keeps the state from looking blank to the validated lookup.
  rs.Core.AcctHash[0] = static_cast<uint8_t>(round | 1);
  rs.Proposer = cmttest::Addr(90);
  l.roundStates.rsChain.pushRoundState(&rs);
}

// A shard ledger and the world info on memory storage: round states and
// world round states for rounds 1..100, one pivot state in force from round 1.
class LedgerCommittee : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger::Ledger& l = *env.ledger;
    for (RoundNum r = 1; r <= 100; ++r) {
      cmtAddValidatedRS(l, r, r - 1);
      auto w = std::make_shared<ledger::world::WorldRoundState>();
      w->Core.NextRound = r;
      w->Core.PrevNextRound = r - 1;
      // The root differs from round to round, so that seeds derived from it differ too; the second
      // byte is the same throughout.
      w->Core.RootHash[0] = static_cast<uint8_t>(r);
      w->Core.RootHash[1] = 1;
      w->Core.Height = r;
      w->Core.RoundDiffs = ledger::difflist::DiffList({0});
      ASSERT_TRUE(env.world.StoreWorldRoundState(*w));
      env.world.installWorldRoundState(w);
    }
    l.epochs.epstate.pivotStates.push_back(cmttest::MakeCommitteePivotState(1, rows, 10));
    cache.Init(env.world);
  }

  // Repeats one round's draw by hand: the seed picks 4 table indices and each pick adds 10, so a
  // round hands out 40 in total. An address picked twice gets 20. Reading rows[i] relies on the
  // vote table keeping the order in which rows were given.
  CommitteeMap drawAt(RoundNum r) {
    const auto [seed, keep] = world.ConsensusSeedHash(r);
    const auto picks = types::sortition::GetSelectedIndices(4, types::sortition::DigestToInt64(seed),
                                                           *env.ledger->epochs.epstate.pivotStates[0]
                                                                ->GetVoteCreditTable()
                                                                .vctable);
    CommitteeMap m;
    for (uint32_t i : *picks) m[rows[i]] += 10;
    return m;
  }

  std::vector<Address> rows = cmttest::CommitteeAddrs(1, 40);
  CommitteeLedgerEnv env;
  // The two views refer to objects inside env, so they are declared after it and destroyed before
  // it.
  WorldInfoCommitteeView world{env.world};
  LedgerCommitteeView view{*env.ledger};
  CommonCache cache;
};

TEST_F(LedgerCommittee, WeightsOverTheRealLedgerAndWorldInfo) {
  EXPECT_EQ(view.RSCommitteeRounds(100, 7), (std::vector<RoundNum>{100, 99, 98, 97, 96, 95, 94}));
  CommitteeMap want;
  // A duration of 7 ending at round 100 covers rounds 94 to 100, so the expected map adds up seven
  // draws.
  for (RoundNum r = 94; r <= 100; ++r)
    for (const auto& [a, w] : drawAt(r)) want[a] += w;
  auto got = cache.GetLedgerCommitteeWeightMap(view, 100, true);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, want);
  // Asks again address by address, through the overload that takes the ledger itself, and must get
  // the same weights as the whole map.
  for (const auto& [a, w] : want) EXPECT_EQ(*cache.GetLedgerCommitteeWeightFor(*env.ledger, a, 100, false), w);
  EXPECT_EQ(cache.GetCommitteeBottomRound(*env.ledger, 100), 94u);
  const CommitteeList list = cache.GetNewCommitteeListFor(*env.ledger, want.begin()->first, 100, true);
  EXPECT_TRUE(list.err.ok());
  EXPECT_FALSE(list.members.empty());
  int64_t sum = 0;
  for (const auto& [a, w] : *got) sum += w;
  // Seven rounds of 40 each make 280, however the picks fall among the addresses.
  EXPECT_EQ(sum, 280);

  // The seed of the world view: round and the root two rounds back.
  const auto [seed, keep] = world.ConsensusSeedHash(50);
  EXPECT_TRUE(keep);
  EXPECT_EQ(cache.GetConsensusSeedHash(50), seed);
  EXPECT_NE(seed, world.ConsensusSeedHash(51).first);

  // At round 3 only rounds 1 to 3 exist, so the total is 3 times 40; by round 100 the full seven
  // rounds count.
  EXPECT_EQ(cache.GetTotalWorldCommitteeWeight(3), 120);
  EXPECT_EQ(cache.GetTotalWorldCommitteeWeight(100), 280);
  EXPECT_EQ(cache.GetWRSVoteShard(2), 0);
  EXPECT_EQ(world.EmergencyLevel(0, 100), 0u);
}

TEST_F(LedgerCommittee, PivotRoundOverTheRealChain) {
  // Round 100 is still within the early epochs, so the distance is 3. For 1000 the candidate is
  // 995, where the chain has no state, and the lookup falls back to round 100.
  EXPECT_EQ(GetNextEpochPivotRound(view, 100).round, 97u);
  EXPECT_EQ(GetNextEpochPivotRound(*env.ledger, 1000).round, 100u);  // the latest state in force
  EXPECT_TRUE(GetNextEpochPivotRound(view, 100).err.ok());
  // A second environment with no round states: the candidate 97 still comes back, together with
  // the error.
  CommitteeLedgerEnv bare;
  LedgerCommitteeView empty{*bare.ledger};
  const PivotRoundResult r = GetNextEpochPivotRound(empty, 100);
  EXPECT_EQ(r.round, 97u);
  EXPECT_EQ(r.err.text(), "rs of pivot round does not exist");
}

TEST_F(LedgerCommittee, LedgerWithoutPivotStateHasNoCommittee) {
  // Round states remain, so the error can come only from the missing pivot state.
  env.ledger->epochs.epstate.pivotStates.clear();
  auto w = cache.GetLedgerCommitteeWeightFor(view, rows[0], 100, true);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code(), util::cerrors::E_NoPivotState);
}

}  // namespace
}  // namespace qc::node::commonproc
