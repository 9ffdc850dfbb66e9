/*
 * Drives EpochState through epoch changes, lookups, sync answers, restores and loads, and compares
 * what it holds and what it stored with a chain of epochs built beforehand. makeEpochChain links
 * each incentive info and pivot state to its predecessor by hash; the tests hand the infos to
 * setChangeEpoch, while chainMaker builds the matching state from the hash the tested object holds
 * at that moment. Infos are compared by pointer and pivot states by hash, because the maker
 * creates new state objects. The last tests cover the split-table choice of ShardEpochs against a
 * world double and kill an epoch change around its single write.
 */
#include "ledger/roundstate/epochstate.h"

#include <gtest/gtest.h>

#include "ledger/account/pivotstate_test.h"
#include "ledger/store/storageset.h"
#include "util/cerrors/cerrors.h"
#include "util/storage/memstorage.h"

namespace qc::ledger::roundstate {

using account::PivotState;
using account::PivotStatePtr;
using account::pivotStateWithRows;
using account::RSVoteHistory;
using account::splitPivotState;
using store::EnableStorage;
using store::EtcStorage;
using store::LedgerStorage;

namespace {

using testing::Addr;
using testing::Dig;

// Epoch e opens at round 10e; its pivot round is 10e - 3 (round 1 for the
// first epoch) and its vote picture depends on e alone.
RoundNum epochPivotRound(types::EpochNum e) { return e == 1 ? 1 : 10 * e - 3; }

// The rows depend on pivotRound alone, so two calls with equal arguments give states with equal
// hashes. That lets a state built by a maker match one built by makeEpochChain.
PivotStatePtr epochPivotFor(RoundNum pivotRound, RoundNum checkRound, const Digest& prev) {
  auto p = std::make_shared<PivotState>(
      pivotStateWithRows({{1, pivotRound, 100 + pivotRound}, {2, 2 * pivotRound, 50}, {3, 0, 7}}));
  p->round = pivotRound;
  p->checkRound = checkRound;
  // Must be set before the caller takes the hash: the link is part of what distinguishes a state
  // on the chain from one off it.
  p->prevLink = prev;
  return p;
}

// The infos and pivot states of epochs 1..n, oldest first.
struct EpochChain {
  std::vector<IncentiveInfoPtr> infos;
  std::vector<PivotStatePtr> states;
  // Newest first, from epoch `to` down to epoch `from`.
  std::vector<IncentiveInfoPtr> infosDown(int to, int from = 1) const {
    // Epoch e sits at index e - 1, so infosDown(4, 2) returns the infos at indexes 3, 2 and 1.
    // This is the newest-first order in which EpochState keeps its own lists.
    std::vector<IncentiveInfoPtr> out;
    for (int e = to; e >= from; --e) out.push_back(infos[static_cast<size_t>(e - 1)]);
    return out;
  }
  std::vector<PivotStatePtr> statesDown(int to, int from = 1) const {
    std::vector<PivotStatePtr> out;
    for (int e = to; e >= from; --e) out.push_back(states[static_cast<size_t>(e - 1)]);
    return out;
  }
};

// Builds the epochs in ascending order, since each one needs the finished hashes of the one
// before. For e = 3 the info gets StartRound 17, EndRound 27, Round 28 and NewEpochRound 30, and
// its pivot state gets round 27 and checkRound 30.
EpochChain makeEpochChain(int n) {
  EpochChain c;
  for (int e = 1; e <= n; ++e) {
    auto i = std::make_shared<IncentiveInfo>();
    i->NewEpoch = static_cast<types::EpochNum>(e);
    i->NewEpochRound = static_cast<RoundNum>(10 * e);
    i->EndRound = epochPivotRound(i->NewEpoch);
    i->StartRound = e == 1 ? 1 : epochPivotRound(i->NewEpoch - 1);
    i->Round = e == 1 ? 1 : static_cast<RoundNum>(10 * e - 2);
    // The first epoch has no predecessor and gets the blank digest, which is also what an empty
    // EpochState reports as its latest pivot state hash, so the first state of chainMaker matches
    // too.
    const Digest prevState = c.states.empty() ? Digest{} : c.states.back()->CalculateHash();
    PivotStatePtr p = epochPivotFor(i->EndRound, i->NewEpochRound, prevState);
    // The state hash has to be in the info before the next turn of the loop hashes that info for
    // its PrevLink; filling it in later would break the link.
    i->NewEpochPivotStateHash = p->CalculateHash();
    i->PrevLink = c.infos.empty() ? Digest{} : c.infos.back()->CalculateHash();
    c.infos.push_back(i);
    c.states.push_back(p);
  }
  return c;
}

// The maker of the tests: the same picture as the chain, linked to the
// newest held pivot state.
PivotStateMaker chainMaker(const EpochState& es) {
  // Holds es by reference and reads its latest hash on each call, not when the maker is created.
  // One maker therefore stays right while epochs are added, but es must outlive it.
  return [&es](RoundNum checkRound, RoundNum pivotRound, const IncentiveInfo&, const RSVoteHistory*) {
    return Result<PivotStatePtr>(epochPivotFor(pivotRound, checkRound, es.GetLatestPivotStateHash()));
  };
}

// Turns a list into comparable values. A null entry becomes the blank digest, so it shows up as a
// mismatch instead of crashing the test.
std::vector<Digest> stateHashes(const std::vector<PivotStatePtr>& list) {
  std::vector<Digest> out;
  for (const PivotStatePtr& p : list) out.push_back(p ? p->CalculateHash() : Digest{});
  return out;
}

class EpochStateTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::OpenTable(etc, space->Factory(), "etc"); }
  // Runs one epoch change with a maker that follows the held chain, so a refusal comes from the
  // info or the store and not from the pivot state.
  Error change(EpochState& es, const IncentiveInfoPtr& i) {
    return es.setChangeEpoch(0, i, etc, chainMaker(es), nullptr);
  }
  Result<types::Bytes> stored() const { return etc.Read(PivotStatesKey); }

  // Kept apart from the table so that a test can close etc and open the same data again through
  // another storage object.
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  EtcStorage etc;
  EpochChain chain = makeEpochChain(5);
};

TEST_F(EpochStateTest, FourthEpochChangeKeepsThreePivotStates) {
  EpochState es;
  // Epochs 1 to 3 fill the lists; the fourth pushes out epoch 1, leaving 4, 3, 2 in both of them.
  for (int e = 1; e <= 4; ++e) ASSERT_FALSE(change(es, chain.infos[static_cast<size_t>(e - 1)])) << e;
  EXPECT_EQ(es.incentives, chain.infosDown(4, 2));
  EXPECT_EQ(stateHashes(es.pivotStates), stateHashes(chain.statesDown(4, 2)));

  // A second object sees just the stored record, which proves that the trimmed list was written
  // and not merely held in memory.
  EpochState back;
  ASSERT_FALSE(back.readEpochState(etc, 3));
  EXPECT_EQ(stateHashes(back.pivotStates), stateHashes(chain.statesDown(4, 2)));
  Result<types::Bytes> raw = stored();
  ASSERT_TRUE(raw.ok());
  // The record begins with a count byte, here 3 for the states of epochs 4, 3 and 2.
  EXPECT_EQ((*raw)[0], 3);

  // The same epoch again: accepted, nothing changes.
  EXPECT_FALSE(change(es, chain.infos[3]));
  EXPECT_EQ(es.incentives.size(), 3u);
  EXPECT_EQ(es.incentives.front(), chain.infos[3]);
}

TEST_F(EpochStateTest, RefusedEpochChangesChangeNothing) {
  EpochState es;
  for (int e = 1; e <= 2; ++e) ASSERT_FALSE(change(es, chain.infos[static_cast<size_t>(e - 1)]));
  // A copy of the record's bytes after epoch 2, so that even a rewrite with other content is
  // noticed below.
  const types::Bytes before = *stored();
  const IncentiveInfo& next = *chain.infos[2];

  // Edits a copy of the epoch 3 info. The chain's own object must stay as it is, since the
  // fixture's expected lists point to it.
  auto withInfo = [&next](auto edit) {
    auto i = std::make_shared<IncentiveInfo>(next);
    edit(*i);
    return i;
  };
  const PivotStateMaker good = chainMaker(es);
  // A maker whose state names a prevLink other than the held state: the
  // info announces exactly that state, so only the chain check catches it.
  PivotStatePtr unlinked = epochPivotFor(next.EndRound, next.NewEpochRound, Dig(77));
  struct Case {
    const char* name;
    IncentiveInfoPtr info;
    PivotStateMaker maker;
    std::string want;
  } cases[] = {
      {"wrong prev link", withInfo([](IncentiveInfo& i) { i.PrevLink = Dig(9); }), good, "invalid prev link"},
      {"blank prev link while held", withInfo([](IncentiveInfo& i) { i.PrevLink = Digest{}; }), good,
       "invalid prev link"},
      {"other pivot state", withInfo([](IncentiveInfo& i) { i.NewEpochPivotStateHash = Dig(8); }), good,
       "not match pivot state hash"},
      {"maker fails", chain.infos[2],
       [](RoundNum, RoundNum, const IncentiveInfo&, const RSVoteHistory*) {
         return Result<PivotStatePtr>(Error::Text("inconsistent split plan"));
       },
       "inconsistent split plan"},
      {"pivot state off the chain",
       withInfo([&unlinked](IncentiveInfo& i) { i.NewEpochPivotStateHash = unlinked->CalculateHash(); }),
       [&unlinked](RoundNum, RoundNum, const IncentiveInfo&, const RSVoteHistory*) {
         return Result<PivotStatePtr>(unlinked);
       },
       "invalid pivot state prev link"},
  };
  // The cases share one EpochState: each must be refused with its own text and leave infos, states
  // and stored bytes at epoch 2, or the following case would start from a different base.
  for (const Case& c : cases) {
    Error e = es.setChangeEpoch(0, c.info, etc, c.maker, nullptr);
    EXPECT_EQ(e.text(), c.want) << c.name;
    EXPECT_EQ(es.incentives, chain.infosDown(2)) << c.name;
    EXPECT_EQ(stateHashes(es.pivotStates), stateHashes(chain.statesDown(2))) << c.name;
    EXPECT_EQ(*stored(), before) << c.name;
  }
}

TEST_F(EpochStateTest, StoreFailureIsReportedAndChangesNothing) {
  EpochState es;
  ASSERT_FALSE(change(es, chain.infos[0]));
  // The same data, reopened read-only: every write fails.
  etc.Close();
  // A new storage object over the same space, so the record of epoch 1 is still there to be read.
  etc.SetStorage(std::make_shared<util::storage::MemDataStorage>(space));
  ASSERT_FALSE(etc.OpenReadOnly("etc"));
  etc.SetWritable(true);
  Error e = change(es, chain.infos[1]);
  EXPECT_TRUE(e);
  EXPECT_EQ(es.incentives, chain.infosDown(1));
  EXPECT_EQ(stateHashes(es.pivotStates), stateHashes(chain.statesDown(1)));
  // Memory and record must agree after the failed write: both still hold epoch 1 alone, so a
  // restart would continue from the same state.
  EpochState back;
  ASSERT_FALSE(back.readEpochState(etc, 1));
  EXPECT_EQ(stateHashes(back.pivotStates), stateHashes(chain.statesDown(1)));
}

TEST_F(EpochStateTest, Queries) {
  EpochState es;
  for (int e = 1; e <= 3; ++e) ASSERT_FALSE(change(es, chain.infos[static_cast<size_t>(e - 1)]));
  struct Case {
    RoundNum round;
    types::EpochNum epoch;
    RoundNum pivotRound;
  } cases[] = {{5, 0, 0}, {10, 1, 1}, {19, 1, 1}, {20, 2, 17}, {31, 3, 27}, {1000, 3, 27}};
  for (const Case& c : cases) {
    EXPECT_EQ(es.GetEpoch(c.round), c.epoch) << c.round;
    EXPECT_EQ(es.GetPivotRound(c.round), c.pivotRound) << c.round;
  }
  EXPECT_EQ(es.GetPivotStateAtRound(9), nullptr);
  // This lookup goes by pivot round, not by a round within the epoch: 17 is the pivot round of
  // epoch 2, whose state has checkRound 20.
  EXPECT_EQ(es.GetPivotState(17)->checkRound, 20u);
  EXPECT_EQ(es.GetIncentiveInfoByHash(chain.infos[1]->CalculateHash()), chain.infos[1].get());
  EXPECT_EQ(es.GetLatestPivotStateHash(), chain.states[2]->CalculateHash());
  EXPECT_EQ(EpochState{}.GetLatestPivotStateHash(), Digest{});

  // Without pivot states the pivot round comes from the incentive infos.
  EpochState infosOnly;
  ASSERT_TRUE(infosOnly.restoreIncentives(chain.infosDown(3)));
  // Round 25 lies in epoch 2, which opened at 20, and the EndRound of that info is 17.
  EXPECT_EQ(infosOnly.GetPivotRound(25), 17u);
}

// An answer runs from the requested hash down to the oldest held entry. A single entry is enough
// only when it is the genesis; otherwise, as for an unknown hash, the answer is empty.
TEST_F(EpochStateTest, EpochSyncAnswers) {
  EpochState es;
  for (int e = 1; e <= 3; ++e) ASSERT_FALSE(change(es, chain.infos[static_cast<size_t>(e - 1)]));
  EXPECT_EQ(es.GetAllIncentiveInfoUntil(chain.infos[2]->CalculateHash()), chain.infosDown(3));
  EXPECT_EQ(es.GetAllIncentiveInfoUntil(chain.infos[0]->CalculateHash()), chain.infosDown(1)) << "genesis alone";
  EXPECT_EQ(stateHashes(es.GetAllPivotStatesUntil(chain.states[1]->CalculateHash())), stateHashes(chain.statesDown(2)));
  EXPECT_EQ(stateHashes(es.GetAllPivotStatesUntil(chain.states[0]->CalculateHash())), stateHashes(chain.statesDown(1)));
  // Pushes epoch 1 out, so epoch 2 is now the oldest entry held. The hash of state 2, which gave
  // two states above, now gives none.
  ASSERT_FALSE(change(es, chain.infos[3]));
  EXPECT_TRUE(es.GetAllIncentiveInfoUntil(chain.infos[1]->CalculateHash()).empty()) << "oldest, not genesis";
  EXPECT_TRUE(es.GetAllPivotStatesUntil(chain.states[1]->CalculateHash()).empty());
  EXPECT_TRUE(es.GetAllIncentiveInfoUntil(Dig(1)).empty());
}

// The newest held info decides which pivot state is current. The list from a peer must contain
// that state and be linked by hash from there on, and an accepted list is stored as well as held.
TEST_F(EpochStateTest, RestorePivotStates) {
  EpochState es;
  ASSERT_TRUE(es.restoreIncentives(chain.infosDown(3)));
  // [newer, announced, older]: the newer one is dropped.
  ASSERT_FALSE(es.restoreConsensusPivotStates(chain.statesDown(4, 2), etc));
  EXPECT_EQ(stateHashes(es.pivotStates), stateHashes(chain.statesDown(3, 2)));
  EpochState back;
  ASSERT_FALSE(back.readEpochState(etc, 1));
  EXPECT_EQ(stateHashes(back.pivotStates), stateHashes(chain.statesDown(3, 2)));

  std::vector<PivotStatePtr> broken = chain.statesDown(3, 1);
  // Gives the order 3, 1, 2. State 3 names state 2 as its predecessor but is followed by state 1,
  // so the link check fails at the first step.
  std::swap(broken[1], broken[2]);
  struct Case {
    const char* name;
    std::vector<PivotStatePtr> list;
    std::string want;
  } cases[] = {
      {"empty", {}, "empty pivot states"},
      {"not chained", broken, "prev link mismatch"},
      {"no announced state", chain.statesDown(2, 1), "invalid epoch pivot state"},
      {"one state, not genesis", chain.statesDown(3, 3), "not enough pivot states"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(es.restoreConsensusPivotStates(c.list, etc).text(), c.want) << c.name;
    // After each refusal the list restored at the start, epochs 3 and 2, must still be in place.
    EXPECT_EQ(stateHashes(es.pivotStates), stateHashes(chain.statesDown(3, 2))) << c.name;
  }
  // Without an incentive info there is no announced hash to look for, so even a well-formed list
  // is refused.
  EpochState none;
  EXPECT_EQ(none.restoreConsensusPivotStates(chain.statesDown(1), etc).text(), "empty incentive info");

  // The genesis state alone is enough.
  EpochState genesis;
  ASSERT_TRUE(genesis.restoreIncentives(chain.infosDown(1)));
  EXPECT_FALSE(genesis.restoreConsensusPivotStates(chain.statesDown(1), etc));
}

TEST_F(EpochStateTest, RestoreIncentivesTakesOnlyNewerChains) {
  EpochState es;
  ASSERT_TRUE(es.restoreIncentives(chain.infosDown(2)));

  EpochChain other = makeEpochChain(4);
  other.infos[1]->TotalVoteCastCount = 99;  // epoch 2 differs from the held one
  // Links the changed epoch 2 to epoch 3 again. The fork is then consistent in itself, and what
  // remains to refuse it is that its epoch 2 is not the held one.
  other.infos[2]->PrevLink = other.infos[1]->CalculateHash();
  // Gives epochs 4, 3, 1: the PrevLink of epoch 3 names epoch 2, so the step to epoch 1 does not
  // fit.
  std::vector<IncentiveInfoPtr> unchained = chain.infosDown(4, 3);
  unchained.push_back(chain.infos[0]);  // skips epoch 2
  struct Case {
    const char* name;
    std::vector<IncentiveInfoPtr> list;
  } refused[] = {
      {"empty", {}},
      {"not newer", chain.infosDown(2, 1)},
      {"not chained", unchained},
      {"forks from the held chain", {other.infos[2], other.infos[1]}},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(es.restoreIncentives(c.list)) << c.name;
    EXPECT_EQ(es.incentives, chain.infosDown(2)) << c.name;
  }
  // A newer chain is taken whole (no cut to three), also one that does not
  // reach the held epochs.
  EXPECT_TRUE(es.restoreIncentives(chain.infosDown(5, 1)));
  // Differs from setChangeEpoch, which keeps three infos; code that uses the list must not count
  // on that limit after a restore.
  EXPECT_EQ(es.incentives.size(), 5u);
  EpochState far;
  ASSERT_TRUE(far.restoreIncentives(chain.infosDown(1)));
  EXPECT_TRUE(far.restoreIncentives(chain.infosDown(5, 4)));
}

// A closed or an empty table is a fresh start and no error. Once the table holds any other key, a
// missing pivot state record is an error, since the node has run before.
TEST_F(EpochStateTest, ReadEpochStateAtLoad) {
  EpochState es;
  EtcStorage closed;
  EXPECT_FALSE(es.readEpochState(closed, 1)) << "closed table";
  EXPECT_FALSE(es.readEpochState(etc, 1)) << "empty table";
  // This key serves just to make the table non-empty, which turns the same read from accepted into
  // E_DB_NotFound.
  ASSERT_FALSE(etc.Write("PrunedRound", types::Bytes{0, 0, 0, 1}));
  EXPECT_EQ(es.readEpochState(etc, 1).code(), util::cerrors::E_DB_NotFound) << "missing record fails the load";
  // The count byte promises two states, but only two more bytes follow.
  ASSERT_FALSE(etc.Write(PivotStatesKey, types::Bytes{2, 0, 0}));
  EXPECT_TRUE(es.readEpochState(etc, 1)) << "unreadable record fails the load";

  // More states than the count byte holds are refused, not cut.
  EpochState many;
  // One byte counts up to 255, and 256 would wrap to 0. Repeating one state is enough, since it is
  // the length that matters here.
  for (int i = 0; i < 256; ++i) many.pivotStates.push_back(chain.states[0]);
  EXPECT_TRUE(many.writePivotStatesToStorage(etc));
  EXPECT_EQ((*stored())[0], 2) << "the record is left as it was";
}

// World view with a fixed base round for each shard, indexed by shard number. An unknown shard
// throws through at().
class SplitWorldDouble : public IEpochWorldView {
 public:
  size_t ShardCount() const override {
    // Counting these calls shows whether ShardEpochs consulted the world or used its remembered
    // round.
    ++calls;
    return baseRounds.size();
  }
  RoundNum ShardBaseRound(types::ShardNum s) const override { return baseRounds.at(static_cast<size_t>(s)); }
  // Follows a shard back to the one that covered its accounts at the given round, by taking off
  // the highest power of two while the shard's base round is not below that round. With base
  // rounds 0 and 150, shard 1 at round 130 or 150 gives 0, and at 151 it gives 1; shard 6 would
  // step to 2 and then to 0.
  types::ShardNum GetShardAtRound(types::ShardNum s, RoundNum round) const override {
    while (s > 0 && baseRounds.at(static_cast<size_t>(s)) >= round) {
      types::ShardNum high = 1;
      while (high * 2 <= s) high *= 2;
      s -= high;
    }
    return s;
  }
  std::vector<RoundNum> baseRounds;
  mutable int calls = 0;
};

TEST(ShardEpochs, SplitTableChoice) {
  SplitWorldDouble world;
  world.baseRounds = {0, 150};
  ShardEpochs se;
  // A plain pointer, so world is declared first and outlives se.
  se.worldInfo = &world;
  EXPECT_EQ(se.SetUseSplitTableOfPivotState(120).second.code(), util::cerrors::E_NoPivotState);

  auto p = std::make_shared<PivotState>(splitPivotState());
  p->checkRound = 100;
  p->branchShard = 1;
  se.epstate.pivotStates.push_back(p);
  // The order of the cases matters: they work on the same pivot state, and changed tells whether
  // the flags differ from those the previous case left behind.
  struct Case {
    types::ShardNum local;
    RoundNum round;
    bool changed, split, branch;
  } cases[] = {
      {0, 120, false, false, false},  // before the split: the unsplit table
      {0, 160, true, true, false},    // after it: the staying accounts' table
      {1, 170, true, true, true},     // the new shard: the branch table
      {1, 130, true, false, false},   // not yet split off
  };
  for (const Case& c : cases) {
    se.shard = c.local;
    auto [changed, err] = se.SetUseSplitTableOfPivotState(c.round);
    EXPECT_FALSE(err);
    EXPECT_EQ(changed, c.changed) << c.round;
    EXPECT_EQ(p->useSplitTable, c.split) << c.round;
    EXPECT_EQ(p->useBranchTable, c.branch) << c.round;
  }
  // The last case already settled round 130, so the call below has to return without another
  // ShardCount.
  const int calls = world.calls;
  EXPECT_FALSE(se.SetUseSplitTableOfPivotState(130).first);
  EXPECT_EQ(world.calls, calls) << "the same round again does not look at the world";
  se.ClearSetUseSplitTableOfPivotState();
  EXPECT_EQ(se.setUseSplitTableRound, 0u);

  // A shard created before the epoch start never makes the split table current.
  world.baseRounds = {0, 50};
  p->UseSplitTable(false, false);
  se.shard = 0;
  for (RoundNum r : {120u, 300u, 500u}) {
    (void)se.SetUseSplitTableOfPivotState(r);
    EXPECT_FALSE(p->useSplitTable) << r;
  }
}

// ---------------------------------------------------------------------------
// Kill-and-reopen of an epoch change.

const EpochChain& crashChain() {
  static const EpochChain c = makeEpochChain(4);
  return c;
}

// The variable exists for the side effect of its initializer. The name given here must be the one
// passed to ForEachKillPoint, and the different exit codes tell which step of the writer failed.
[[maybe_unused]] const bool regEpochChange =
    testing::RegisterCrashWriter("epochchange", [](const std::string& folder, const util::storage::StorageFactory& f) {
      LedgerStorage l;
      if (l.SetStorage(f, folder, false)) std::_Exit(4);
      l.SetStorageWritable(true);
      EpochState es;
      if (es.readEpochState(l.etcStorage, 1)) std::_Exit(5);
      // Supplies the infos of epochs 3, 2 and 1 from memory, because the change to epoch 4 is
      // checked against the link of the held epoch 3.
      if (!es.restoreIncentives(crashChain().infosDown(3))) std::_Exit(6);
      if (es.setChangeEpoch(0, crashChain().infos[3], l.etcStorage, chainMaker(es), nullptr)) std::_Exit(7);
      l.CloseStorage();
    });

TEST(EpochCrash, EpochChangeIsWholeAfterAKill) {
  EnableStorage(true);
  auto prepare = [](const std::string& folder) {
    LedgerStorage l;
    ASSERT_FALSE(l.SetStorage(testing::Ldb(), folder, true));
    l.SetStorageWritable(true);
    EpochState es;
    for (int e = 1; e <= 3; ++e)
      ASSERT_FALSE(
          es.setChangeEpoch(0, crashChain().infos[static_cast<size_t>(e - 1)], l.etcStorage, chainMaker(es), nullptr));
    l.CloseStorage();
  };
  // Sorts the reopened store into one of two whole outcomes: states 3, 2, 1 from before the change
  // or 4, 3, 2 from after it. A read error or any other list counts as Mixed.
  auto check = [](const std::string& folder) {
    LedgerStorage l;
    EXPECT_FALSE(l.SetStorage(testing::Ldb(), folder, false));
    EpochState es;
    Error e = es.readEpochState(l.etcStorage, 1);
    l.CloseStorage();
    if (e) return testing::CrashState::Mixed;
    const std::vector<Digest> got = stateHashes(es.pivotStates);
    if (got == stateHashes(crashChain().statesDown(3, 1))) return testing::CrashState::Before;
    if (got == stateHashes(crashChain().statesDown(4, 2))) return testing::CrashState::After;
    return testing::CrashState::Mixed;
  };
  testing::KillPointReport r = testing::ForEachKillPoint("epochchange", prepare, check);
  // The epoch change must stay a single write, since that is what makes it whole. With one write,
  // the outcomes before and after have to add up to 2, which leaves no room for a mixed one.
  EXPECT_EQ(r.writes, 1);
  EXPECT_EQ(r.before + r.after, r.writes + 1);
}

}  // namespace
}  // namespace qc::ledger::roundstate
