/*
 * Checks the prune-round rules against a small in-memory chain instead of a ledger. Each test
 * fills a PruneRulesChain with validated or blank round states, may give it a world round state,
 * and passes the PruneRoundView made by View to the rule under test. The view's functions read the
 * chain through its address, so the chain must outlive the view.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "ledger/prune/managedata_prunerules.h"
#include "types/core/constants.h"

namespace qc::ledger {

using roundstate::RoundState;
using types::RoundNum;
using types::ShardNum;

namespace {

// A round-state chain in memory: rounds with a state, each linked to the
// one before; blank states (no account hash) are not validated.
struct PruneRulesChain {
  std::map<RoundNum, RoundStateRef> states;
  // The latest validated world round state: NextRound and RoundDiffs.
  std::optional<RoundNum> vwrs;
  std::vector<int> diffs;
  ShardNum shard = 0;

  // Rounds must be added in ascending order, since the link goes to the highest round present. The
  // first state links to itself, which is how applyRSKeepRule recognises the start of the chain.
  void Add(RoundNum r, bool validated = true) {
    auto s = std::make_shared<RoundState>();
    s->Core.NextRound = r;
    s->Core.PrevNextRound = states.empty() ? r : states.rbegin()->first;
    if (validated) s->Core.AcctHash[0] = 1;
    states[r] = s;
  }
  void AddRange(RoundNum from, RoundNum to) {
    for (RoundNum r = from; r <= to; ++r) Add(r);
  }
  void World(RoundNum next, std::vector<int> d) {
    vwrs = next;
    diffs = std::move(d);
  }
  // The state in force at r is the last one whose round is not above r; before the first state
  // there is none.
  RoundStateRef At(RoundNum r) const {
    auto it = states.upper_bound(r);
    if (it == states.begin()) return nullptr;
    return std::prev(it)->second;
  }
  // The two rounds and the shard are copied into the view when it is made, while states, vwrs and
  // diffs are read at each call.
  PruneRoundView View(RoundNum prunedRound = 0, RoundNum setRound = 0) const {
    PruneRoundView v;
    v.prunedRound = prunedRound;
    v.setRound = setRound;
    v.latestRS = [this]() -> RoundStateRef { return states.empty() ? nullptr : states.rbegin()->second; };
    v.rsAt = [this](RoundNum r) { return At(r); };
    v.validatedRSAt = [this](RoundNum r) -> RoundStateRef {
      for (RoundStateRef s = At(r); s; s = At(s->Core.NextRound - 1)) {
        if (!s->Core.AcctHash.IsBlank()) return s;
        // Stops before NextRound - 1 would wrap below round 0.
        if (s->Core.NextRound == 0) break;
      }
      return nullptr;
    };
    v.nextValidatedRSAfter = [this](RoundNum r) -> RoundStateRef {
      for (auto it = states.upper_bound(r); it != states.end(); ++it)
        if (!it->second->Core.AcctHash.IsBlank()) return it->second;
      return nullptr;
    };
    v.shard = shard;
    v.worldConfirmedBound = [this]() -> std::optional<int64_t> {
      if (!vwrs) return std::nullopt;
      // A shard outside diffs, negative ones included, gets lag -1, so its bound is one above the
      // world's NextRound.
      const int lag = shard >= 0 && shard < static_cast<int>(diffs.size()) ? diffs[static_cast<size_t>(shard)] : -1;
      return static_cast<int64_t>(*vwrs) - lag;
    };
    // The chain holds a single world state, so there is no older one to fall back to when it is
    // newer than r.
    v.validatedWRSRoundAt = [this](RoundNum r) -> std::optional<RoundNum> {
      if (vwrs && *vwrs <= r) return vwrs;
      return std::nullopt;
    };
    return v;
  }
};

// The result moves only when the round reaches 5k + 1: 11 to 15 give 6, and 16 to 20 give 11. For
// 1000 it is 1000 - 4 - 5 = 991.
TEST(PruneRules, QuantizedPruneRound) {
  const std::pair<RoundNum, RoundNum> cases[] = {{0, 1},  {1, 1},  {5, 1},  {6, 1},   {10, 1},  {11, 6},
                                                 {15, 6}, {16, 11}, {20, 11}, {21, 16}, {1000, 991}};
  for (auto [round, want] : cases) EXPECT_EQ(calculateQuantizedPruneRound(round), want) << round;
}

// Pins both sides of the inclusive boundary. The 360 comes back uncapped here; the cap of 5 is
// applied in AdjustPruneRound.
TEST(PruneRules, PivotStepDuringAndAfterTheInitialEpochs) {
  EXPECT_EQ(GetEpochPivotRoundUpperLimit(16), 3u);
  EXPECT_EQ(GetEpochPivotRoundUpperLimit(types::InitEpochRound + types::InitEpochCycleInRound + 359), 3u);
  EXPECT_EQ(GetEpochPivotRoundUpperLimit(types::InitEpochRound + types::InitEpochCycleInRound + 360), 360u);
}

TEST(PruneRules, CalculatePruneRound) {
  PruneRulesChain c;
  c.AddRange(1, 16);
  c.World(16, {0});
  // The quantized round is 11; the states at 16, the world's round 16 and the state at check round
  // 13 all allow it.
  EXPECT_EQ(CalculatePruneRound(c.View(), 16), 11u);
  struct Case {
    const char* name;
    RoundNum round, pruned, set;
    // In the second case 16 is below 13 + 4, so the pruned round 6 stays. In the third, 16 just
    // reaches 12 + 4, and 12 replaces the quantized 11.
    RoundNum want;
  } cases[] = {
      {"round 10 never prunes", 10, 4, 0, 4},
      {"below setRound + 4", 16, 6, 13, 6},
      {"setRound raises the quantized round", 16, 0, 12, 12},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(CalculatePruneRound(c.View(k.pruned, k.set), k.round), k.want);
  }
  // No validated world round state at the round, or one not above p: no progress.
  c.World(11, {0});
  EXPECT_EQ(CalculatePruneRound(c.View(3), 16), 3u);
  c.vwrs.reset();
  EXPECT_EQ(CalculatePruneRound(c.View(3), 16), 3u);
}

// Looking up round 11 walks back over the blank states to 9, which is below 11, and this sends the
// rule forward.
TEST(PruneRules, CalculatePruneRoundMovesToTheNextValidatedState) {
  PruneRulesChain c;
  c.AddRange(1, 9);
  c.Add(10, false);
  c.Add(11, false);
  c.AddRange(12, 16);
  c.World(16, {0});
  // p = 11 has no validated state of its own: the next one (12) is taken,
  // and the validated state three rounds back (13) is not below it.
  EXPECT_EQ(CalculatePruneRound(c.View(), 16), 12u);
}

TEST(PruneRules, AdjustPruneRound) {
  PruneRulesChain c;
  const RoundNum r = 1000;
  c.AddRange(980, 994);
  // With 995 blank, the check at r - 5 falls back to 994, so a candidate of 996 is refused and 994
  // is accepted.
  c.Add(995, false);
  c.AddRange(996, r);
  EXPECT_EQ(AdjustPruneRound(c.View(7), 3, 2), 2u) << "check round 1: unchanged";
  EXPECT_EQ(AdjustPruneRound(c.View(7), r, r - 4), 7u) << "validated state at r - 5 lies below r - 4";
  EXPECT_EQ(AdjustPruneRound(c.View(7), r, r - 6), r - 6) << "the state of r - 6 stands for r - 5";
  PruneRulesChain empty;
  EXPECT_EQ(AdjustPruneRound(empty.View(7), r, r - 6), 7u);
}

TEST(PruneRules, KeepRule) {
  PruneRulesChain c;
  c.AddRange(1, 20);
  EXPECT_EQ(applyRSKeepRule(c.View(), 100), 14u) << "the seven newest states stay";
  EXPECT_EQ(applyRSKeepRule(c.View(), 9), 9u);
  c.World(18, {5, 2});
  // 18 - 5 = 13 is below the 14 kept by the chain, so the world's bound decides; for shard 1, 18 -
  // 2 = 16 does not.
  EXPECT_EQ(applyRSKeepRule(c.View(), 100), 13u) << "shard 0 lags 5 rounds";
  c.shard = 1;
  EXPECT_EQ(applyRSKeepRule(c.View(), 100), 14u);
  c.shard = 2;  // unknown to the world round state: its NextRound + 1
  c.World(10, {5, 2});
  EXPECT_EQ(applyRSKeepRule(c.View(), 100), 11u);
  c.shard = -1;
  EXPECT_EQ(applyRSKeepRule(c.View(), 100), 11u);
  PruneRulesChain shortChain;
  shortChain.AddRange(4, 6);
  // With fewer than seven states the walk ends at the first one, which links to itself, and p
  // stops at its round 4.
  EXPECT_EQ(applyRSKeepRule(shortChain.View(), 100), 4u);
}

}  // namespace
}  // namespace qc::ledger
