// Kill-and-reopen of the world view: a split, a shard round-state push, a
// world round-state push and a prune, each killed before each of its store
// writes; the reloaded world view is the one before or the one after.
#include <gtest/gtest.h>

#include "ledger/store/testsupport_test.h"
#include "ledger/world/worldinfo.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using roundstate::VoteInfo;
using store::EnableStorage;
using store::ShardBaseInfo;
using testing::Addr;

namespace {

using namespace testing;

// A world view on the folder, loaded as at start-up.
std::unique_ptr<WorldInfo> wcOpen(const std::string& folder, const util::storage::StorageFactory& f) {
  // Storage is a process-wide switch that the fixture's TearDown turns off again, so each open has
  // to turn it on first. A failed SetStorage or ReadWorldInfoData gives null, which the checks
  // report as Mixed and the writers turn into an exit code.
  EnableStorage(true);
  auto w = std::make_unique<WorldInfo>();
  w->Init();
  if (w->SetStorage(f, folder, false)) return nullptr;
  w->SetStorageWritable(true);
  if (w->ReadWorldInfoData()) return nullptr;
  return w;
}

// Everything derives from r and prev, so two calls with equal arguments build equal states with
// equal link hashes. Round 3 gets 30 added transactions, the figure the split test expects in the
// new shard's base info.
RoundState wcState(RoundNum r, const RoundState* prev) {
  RoundState rs;
  rs.Core.NextRound = r;
  rs.Core.AcctHash[0] = static_cast<uint8_t>(r);
  rs.Core.TotalAddedTxCount = 10 * r;
  rs.Validators.push_back(VoteInfo{Addr(1), 1, {}});
  // The link hash covers the predecessor's content, so a chain has to be built from round 1
  // upwards; the first state has no predecessor and keeps the default link fields.
  if (prev) {
    rs.Core.PrevNextRound = prev->Core.NextRound;
    rs.Core.PrevLink = prev->CalculateLinkHash();
  }
  return rs;
}

// Shard 0 with the round states 1 .. n.
void wcPrepare(const std::string& folder, RoundNum n) {
  auto w = wcOpen(folder, Ldb());
  ASSERT_TRUE(w);
  ShardInfo& s = *w->GetShardInfo(0);
  RoundStatePtr prev;
  for (RoundNum r = 1; r <= n; ++r) {
    auto rs = std::make_shared<RoundState>(wcState(r, prev.get()));
    ASSERT_FALSE(s.pushRS(rs, w->GetShardsStorage()));
    prev = rs;
  }
  // The rounds went in through pushRS on the shard itself, so the shard's own record is stored
  // here, before the kill runs start from this folder.
  ASSERT_TRUE(w->storeShardInfo(0));
  w->CloseStorage();
}

// Builds the same chain as wcPrepare in memory, so the fourth state links to the stored third one
// although nothing is read from the folder.
RoundState wcFourth() {
  RoundState r1 = wcState(1, nullptr);
  RoundState r2 = wcState(2, &r1);
  RoundState r3 = wcState(3, &r2);
  RoundState r4 = wcState(4, &r3);
  // The incentive makes the push change the shard's incentive list as well as its round index, so
  // the check can see one updated without the other. Its hash is taken after Round is set.
  auto inc = std::make_shared<IncentiveInfo>();
  inc->Round = 4;
  r4.Core.Incentive = inc;
  r4.Core.IncentiveHash = inc->CalculateHash();
  return r4;
}

// The variable exists for the side effect: the writer is registered by name during static
// initialisation, before a test asks for it.
[[maybe_unused]] const bool regWorldSplit =
    RegisterCrashWriter("worldsplit", [](const std::string& folder, const util::storage::StorageFactory& f) {
      auto w = wcOpen(folder, f);
      // The split is at round 3 although round 4 exists, so the copy also has to carry a round
      // above the new shard's base. Exit code 4 marks a failed open or split.
      if (!w || w->AddNewShardBySplitShard(3).err) std::_Exit(4);
      w->CloseStorage();
    });

[[maybe_unused]] const bool regWorldShardPush =
    RegisterCrashWriter("worldshardpush", [](const std::string& folder, const util::storage::StorageFactory& f) {
      auto w = wcOpen(folder, f);
      if (!w || w->PushShardRS(0, wcFourth(), {}, {}).first != 1) std::_Exit(4);
      w->CloseStorage();
    });

[[maybe_unused]] const bool regWorldPush =
    RegisterCrashWriter("worldpush", [](const std::string& folder, const util::storage::StorageFactory& f) {
      auto w = wcOpen(folder, f);
      if (!w) std::_Exit(4);
      auto wrs = std::make_shared<WorldRoundState>();
      wrs->Core.Height = 1;
      wrs->Core.NextRound = 4;
      // A difference of 1 at world round 4 points to shard round 4 - 1 = 3, so the root hash is
      // the account hash of shard 0 at round 3.
      wrs->Core.RoundDiffs = DiffList({1});
      wrs->Core.RootHash = w->GetShardInfo(0)->GetRoundState(3, w->GetShardsStorage())->Core.AcctHash;
      const WRSPushResult r = w->PushWorldRoundState(wrs, nullptr);
      // A duplicate push comes back without an error but with didWrite false, so both fields are
      // tested. Code 5 tells a failed push from a failed open.
      if (r.err || !r.didWrite) std::_Exit(5);
      w->CloseStorage();
    });

[[maybe_unused]] const bool regWorldPrune =
    RegisterCrashWriter("worldprune", [](const std::string& folder, const util::storage::StorageFactory& f) {
      auto w = wcOpen(folder, f);
      if (!w) std::_Exit(4);
      w->pruneShardRS(w->GetShardInfo(0), 1000, 9);
      w->CloseStorage();
    });

class WorldCrashTest : public ::testing::Test {
 protected:
  void TearDown() override { EnableStorage(false); }
};

TEST_F(WorldCrashTest, SplitIsOneChange) {
  auto check = [](const std::string& folder) {
    auto w = wcOpen(folder, Ldb());
    if (!w) return CrashState::Mixed;
    CrashState st = CrashState::Mixed;
    if (w->GetTotalShardCount() == 1 && w->GetShardInfo(0)->level == 0) st = CrashState::Before;
    // A kill between the two shard records leaves the parent's stored level at 0. The reload
    // raises it to 1, so that folder counts as After too.
    if (w->GetTotalShardCount() == 2 && w->GetShardInfo(0)->level == 1 && w->GetShardInfo(1)->level == 1) {
      bool same = true;
      // Both shards must hold all four rounds with equal link hashes; a record that became visible
      // before its copies were complete would stay Mixed.
      for (RoundNum r = 1; r <= 4; ++r) {
        RoundStatePtr a = w->GetShardInfo(0)->GetRoundState(r, w->GetShardsStorage());
        RoundStatePtr b = w->GetShardInfo(1)->GetRoundState(r, w->GetShardsStorage());
        same = same && a && b && a->CalculateLinkHash() == b->CalculateLinkHash();
      }
      if (same && w->GetShardInfo(1)->baseInfo == ShardBaseInfo{3, 30}) st = CrashState::After;
    }
    w->CloseStorage();
    return st;
  };
  KillPointReport r = ForEachKillPoint(
      "worldsplit", [](const std::string& f) { wcPrepare(f, 4); }, check);
  // Four round-state copies, the round index and the two shard records make seven store calls, so
  // the bound shows that the kills reached past the copying.
  EXPECT_GT(r.writes, 5);
}

TEST_F(WorldCrashTest, ShardRoundStatePushIsOneChange) {
  auto check = [](const std::string& folder) {
    auto w = wcOpen(folder, Ldb());
    if (!w) return CrashState::Mixed;
    const ShardInfo& s = *w->GetShardInfo(0);
    CrashState st = CrashState::Mixed;
    // Top round, incentive list and latest validated round must all be old here, or all new below;
    // one that moved alone leaves the result Mixed.
    if (s.rsChunks.GetTopPos() == 3 && s.incentives.empty() && s.GetLatestValidatedRound() == 3)
      st = CrashState::Before;
    if (s.rsChunks.GetTopPos() == 4 && s.incentives.size() == 1 && s.GetLatestValidatedRound() == 4)
      st = CrashState::After;
    w->CloseStorage();
    return st;
  };
  KillPointReport r = ForEachKillPoint(
      "worldshardpush", [](const std::string& f) { wcPrepare(f, 3); }, check);
  EXPECT_GE(r.writes, 3);
}

TEST_F(WorldCrashTest, WorldRoundStatePushIsOneChange) {
  auto check = [](const std::string& folder) {
    auto w = wcOpen(folder, Ldb());
    if (!w) return CrashState::Mixed;
    CrashState st = CrashState::Mixed;
    const WorldRoundStatePtr& l = w->GetLatestWorldRoundState();
    // Preparation pushes shard states only, so a world round state can come from the killed writer
    // alone.
    if (!l) st = CrashState::Before;
    if (l && l->Core.NextRound == 4 && w->GetLatestValidatedWorldRoundState() == l) st = CrashState::After;
    w->CloseStorage();
    return st;
  };
  KillPointReport r = ForEachKillPoint(
      "worldpush", [](const std::string& f) { wcPrepare(f, 3); }, check);
  EXPECT_GE(r.writes, 1);
}

TEST_F(WorldCrashTest, PruneIsOneChange) {
  auto check = [](const std::string& folder) {
    auto w = wcOpen(folder, Ldb());
    if (!w) return CrashState::Mixed;
    const ShardInfo& s = *w->GetShardInfo(0);
    CrashState st = CrashState::Mixed;
    if (s.rsChunks.GetBottomPos() == 1 && s.rsChunks.GetTopPos() == 20) st = CrashState::Before;
    // Rounds 12 to 20 remain, nine in all. The top and the latest validated round are checked too,
    // because a prune may only move the bottom.
    if (s.rsChunks.GetBottomPos() == 12 && s.rsChunks.GetTopPos() == 20 && s.GetLatestValidatedRound() == 20)
      st = CrashState::After;
    w->CloseStorage();
    return st;
  };
  KillPointReport r = ForEachKillPoint(
      "worldprune", [](const std::string& f) { wcPrepare(f, 20); }, check);
  EXPECT_GE(r.writes, 1);
}

}  // namespace
}  // namespace qc::ledger::world
