/*
 * Runs a world view over memory stores and checks how its shard list grows, splits, reloads and
 * schedules the next split. A wrapper around each store can refuse writes by folder name, which
 * lets a split fail partway. The tests set up shards and round states, call the world view, and
 * often load a second view from the same memory space to see what was really stored. A view's
 * stores point back to the wrapper's owner, so that owner has to outlive the view.
 */
#include <gtest/gtest.h>

#include <set>

#include "ledger/store/testsupport_test.h"
#include "ledger/world/worldinfo.h"
#include "util/cerrors/cerrors.h"
#include "util/testsupport/testsupport.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using roundstate::VoteInfo;
using store::EnableStorage;
using store::ShardBaseInfo;
using testing::Addr;
using types::Bytes;
using types::ByteView;

namespace {

using namespace testing;

// Memory stores whose writes fail under the folder names in `failing`.
struct FlakySpace {
  // Holds the data apart from any one WorldInfo, so a view opened later through the same factory
  // finds what an earlier one wrote.
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  std::set<std::string> failing;

  // The returned factory captures this object by raw pointer, and so does each store it makes. Do
  // not move or destroy the FlakySpace while a factory or store is in use.
  util::storage::StorageFactory Factory() {
    return [this]() -> std::shared_ptr<util::storage::IDataStorage> {
      struct Batch final : util::storage::IBatch {
        std::unique_ptr<util::storage::IBatch> in;
        std::function<bool()> fails;
        Error Delete(ByteView k) override { return in->Delete(k); }
        // Put and Delete pass through even for a failing folder. The error appears only in Write,
        // so a batch fails as a whole and none of its entries reach the memory store.
        Error Put(ByteView k, ByteView v) override { return in->Put(k, v); }
        void Reset() override { in->Reset(); }
        int64_t ValueSize() const override { return in->ValueSize(); }
        Error Write() override { return fails() ? Error::Text("simulated write failure") : in->Write(); }
      };
      struct S final : util::storage::IDataStorage {
        std::shared_ptr<util::storage::IDataStorage> in;
        FlakySpace* owner = nullptr;
        std::string name;
        // Looks the name up on each call, so a test can add or clear a folder while the stores are
        // open and the next write already follows the change.
        bool fails() const { return owner->failing.contains(name); }
        void Close() override { in->Close(); }
        Error Del(ByteView k) override { return fails() ? Error::Text("simulated write failure") : in->Del(k); }
        void Flush() override { in->Flush(); }
        int64_t GetKeyCount() override { return in->GetKeyCount(); }
        int64_t GetKeyCountByPrefix(ByteView p) override { return in->GetKeyCountByPrefix(p); }
        Error GetKeys(std::vector<Bytes>& k) override { return in->GetKeys(k); }
        Error GetKeysByPrefix(std::vector<Bytes>& k, ByteView p) override { return in->GetKeysByPrefix(k, p); }
        std::unique_ptr<util::storage::IBatch> NewBatch() override {
          auto b = std::make_unique<Batch>();
          b->in = in->NewBatch();
          // Captures the store by raw pointer, so the batch must be written before its store is
          // gone.
          b->fails = [this] { return fails(); };
          return b;
        }
        Error Open(const std::string& path, int bs) override {
          // Keeps the last path component: a path ending in "/shrs" gives "shrs". Without a slash,
          // npos + 1 wraps to 0 and the whole path is the name.
          name = path.substr(path.find_last_of('/') + 1);
          return in->Open(path, bs);
        }
        Error OpenReadOnly(const std::string& path) override { return in->OpenReadOnly(path); }
        Result<Bytes> Read(ByteView k) override { return in->Read(k); }
        void ScanAll(const util::storage::ScanFn& f) override { in->ScanAll(f); }
        void ScanPrefix(ByteView p, const util::storage::ScanFn& f) override { in->ScanPrefix(p, f); }
        Error Write(ByteView k, ByteView v) override {
          return fails() ? Error::Text("simulated write failure") : in->Write(k, v);
        }
      };
      auto s = std::make_shared<S>();
      s->in = space->Factory()();
      s->owner = this;
      return s;
    };
  }
};

// A world view over memory stores, loaded as at start-up.
struct ShardWorld {
  util::testsupport::TempFolder dir{"shard-world"};  // the set's folder
  FlakySpace space;
  // Declared after the space so that it is destroyed first; its stores still refer to the space.
  std::unique_ptr<WorldInfo> w;
  ShardWorld() {
    EnableStorage(true);
    open();
  }
  ~ShardWorld() { EnableStorage(false); }
  void open() {
    w = std::make_unique<WorldInfo>();
    w->Init();
    // The false asks for no reset, so data from an earlier view survives. Resetting here would
    // make the checks after reopen() meaningless.
    EXPECT_FALSE(w->SetStorage(space.Factory(), dir.str() + "/w", false));
    w->SetStorageWritable(true);
    EXPECT_FALSE(w->ReadWorldInfoData());
  }
  // Replaces the WorldInfo, so references taken earlier from shard() or GetGlobalInfo() dangle
  // afterwards and must be fetched again.
  void reopen() {
    w->CloseStorage();
    open();
  }
  ShardInfo& shard(ShardNum s) { return *w->GetShardInfo(s); }
  // Round states prev+1 .. last of shard s, each linked to the one before.
  void chain(ShardNum s, RoundNum first, RoundNum last) {
    RoundStatePtr prev = shard(s).GetLatestRoundState(w->GetShardsStorage());
    for (RoundNum r = first; r <= last; ++r) {
      auto rs = std::make_shared<RoundState>();
      rs->Core.NextRound = r;
      rs->Core.AcctHash[0] = static_cast<uint8_t>(r);
      // Makes the count readable from the round: a split at round 3 must give the new shard a base
      // count of 30.
      rs->Core.TotalAddedTxCount = 10 * r;
      rs->Validators.push_back(VoteInfo{Addr(1), 1, {}});
      if (prev) {
        rs->Core.PrevNextRound = prev->Core.NextRound;
        rs->Core.PrevLink = prev->CalculateLinkHash();
      }
      Error pe = shard(s).pushRS(rs, w->GetShardsStorage());
      // A failed ASSERT leaves only this helper; the calling test carries on.
      ASSERT_FALSE(pe) << pe.text();
      prev = rs;
    }
  }
};

TEST(WorldShardList, CountsAndLookupsByBaseRound) {
  ShardWorld f;
  const std::vector<ShardBaseInfo> bases{{50, 0}, {80, 0}};
  // Shard 0 needs no base entry, so three shards take two: shard 1 starts at round 50 and shard 2
  // at round 80. The single entry used further down is therefore too short.
  ASSERT_FALSE(f.w->InitShards(3, 3, &bases));
  EXPECT_EQ(f.w->GetTotalShardCountAtRound(79), 2);
  EXPECT_EQ(f.w->GetTotalShardCountAtRound(80), 3);
  EXPECT_EQ(f.w->GetTotalShardCountBeforeRound(80), 2);
  EXPECT_EQ(f.w->GetTotalShardCountBeforeRound(0), 0);
  EXPECT_EQ(f.w->GetShardAtRound(2, 80), 0);  // split off at 80: still its parent's
  EXPECT_EQ(f.w->GetShardAtRound(2, 81), 2);
  const std::vector<ShardBaseInfo> shortBases{{1, 0}};
  EXPECT_EQ(f.w->InitShards(3, 3, &shortBases).text(), "baseInfos too short");

  ASSERT_FALSE(f.w->InitShards(5, 5, nullptr));
  // The parent is the new number without its highest set bit: 5 is 101 in binary, which leaves
  // 001, shard 1.
  const NewShardResult next = f.w->GetNewShard();
  EXPECT_EQ(next.parent, 1);
  EXPECT_EQ(next.shard, 5);
  EXPECT_EQ(*f.w->GetSiblingShard(4), 0);
  EXPECT_EQ(*f.w->GetSiblingShard(0), 4);
  EXPECT_EQ(f.w->GetSiblingShard(2).error().text(), "not split");
  EXPECT_EQ(f.w->GetSiblingShard(-1).error().text(), "no sibling shard");
  EXPECT_EQ(f.shard(4).level, 3);  // new entries take the level rule; existing ones keep theirs

  ASSERT_FALSE(f.w->InitShards(6, 6, nullptr));
  // The expected lists hold the shard itself and then the existing numbers that differ from it in
  // one bit. For 5 these are 4 and 1; 7 would also differ in one bit but lies beyond six shards.
  EXPECT_EQ(f.w->GetRegionalShardList(0, 5), (std::vector<ShardNum>{5, 4, 1}));
  EXPECT_EQ(f.w->GetRegionalShardList(0, 0), (std::vector<ShardNum>{0, 1, 2, 4}));
  EXPECT_TRUE(f.w->GetRegionalShardList(0, 6).empty());
  // A shorter list forgets the shards beyond it, also across a reload.
  ASSERT_FALSE(f.w->InitShards(2, 2, nullptr));
  f.reopen();
  EXPECT_EQ(f.w->GetTotalShardCount(), 2);
}

TEST(WorldShardList, SplitCopiesTheParentsHistory) {
  ShardWorld f;
  f.chain(0, 1, 4);
  IncentiveInfo inc;
  inc.Round = 2;
  f.shard(0).incentives.push_back(inc);
  const NewShardResult r = f.w->AddNewShardBySplitShard(3);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.parent, 0);
  EXPECT_EQ(r.shard, 1);
  EXPECT_EQ(f.shard(1).baseInfo, (ShardBaseInfo{3, 30}));
  EXPECT_EQ(f.shard(0).level, 1);
  EXPECT_EQ(f.shard(1).level, 1);
  ASSERT_TRUE(f.shard(1).latestVRS);
  // The split is at round 3, yet the copy reaches round 4: states after the split round are taken
  // over too.
  EXPECT_EQ(f.shard(1).latestVRS->Core.NextRound, 4u);
  EXPECT_TRUE(f.w->IsNewlyCreatedShard(1) == false);
  f.reopen();
  ASSERT_EQ(f.w->GetTotalShardCount(), 2);
  EXPECT_EQ(f.shard(1).incentives.size(), 1u);
  EXPECT_EQ(f.shard(0).level, 1);
  // Runs after the reload, so it compares the stored copies and not objects the two shards might
  // share in memory.
  for (RoundNum round = 1; round <= 4; ++round) {
    RoundStatePtr a = f.shard(0).GetRoundState(round, f.w->GetShardsStorage());
    RoundStatePtr b = f.shard(1).GetRoundState(round, f.w->GetShardsStorage());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->CalculateLinkHash(), b->CalculateLinkHash());
  }
  EXPECT_EQ(f.w->GetNewlySplitRound(0), (std::pair<bool, RoundNum>{true, 3}));
  EXPECT_EQ(f.w->GetNewlySplitRound(2), (std::pair<bool, RoundNum>{false, 0}));
}

TEST(WorldShardList, FailedSplitLeavesTheListAsBefore) {
  // Fails the split at two different tables, since each leaves a different part of the work
  // undone.
  for (const char* folder : {"shrs", "sh"}) {
    ShardWorld f;
    f.chain(0, 1, 4);
    // Set only after chain(), whose own writes have to succeed.
    f.space.failing.insert(folder);
    const NewShardResult r = f.w->AddNewShardBySplitShard(3);
    EXPECT_EQ(r.err.text(), "store failed") << folder;
    EXPECT_EQ(r.shard, -1);
    EXPECT_EQ(f.w->GetTotalShardCount(), 1) << folder;
    // Checked before the reload, so the level held in memory must be rolled back as well; the
    // checks after reopen() cover the stored side.
    EXPECT_EQ(f.shard(0).level, 0) << folder;
    f.space.failing.clear();
    f.reopen();
    EXPECT_EQ(f.w->GetTotalShardCount(), 1) << folder;
    // A retry adds exactly one shard.
    ASSERT_FALSE(f.w->AddNewShardBySplitShard(3).err);
    f.reopen();
    EXPECT_EQ(f.w->GetTotalShardCount(), 2) << folder;
  }
  ShardWorld f;
  f.chain(0, 5, 6);
  const NewShardResult r = f.w->AddNewShardBySplitShard(3);  // no state at or below round 3
  EXPECT_EQ(r.err.text(), "parent RS is nil");
  EXPECT_EQ(r.parent, 0);
  EXPECT_EQ(f.shard(0).level, 0);
  EXPECT_EQ(f.w->GetTotalShardCount(), 1);
}

TEST(WorldShardList, ParentLevelIsRepairedAfterAnInterruptedSplit) {
  ShardWorld f;
  f.chain(0, 1, 2);
  ASSERT_FALSE(f.w->AddNewShardBySplitShard(2).err);
  // The parent's record as it was before the split (a crash before it was rewritten).
  f.shard(0).level = 0;
  // Writes the old record directly, leaving shard 1 stored while shard 0 still says level 0.
  // Loading has to notice that two shards put shard 0 at level 1.
  ASSERT_FALSE(f.w->GetShardsStorage().shardStorage.Write(0, f.shard(0)));
  f.reopen();
  EXPECT_EQ(f.shard(0).level, 1);
}

}  // namespace
}  // namespace qc::ledger::world

namespace qc::ledger::world {
namespace {

using namespace testing;

// World round states at the given rounds, each after the one before.
void wsChain(WorldInfo& w, std::initializer_list<RoundNum> rounds, RoundNum addShardRound = 0) {
  RoundNum prev = 0;
  BlockHeight h = 1;
  for (RoundNum r : rounds) {
    auto wrs = std::make_shared<WorldRoundState>();
    wrs->Core.Height = h++;
    wrs->Core.NextRound = r;
    wrs->Core.PrevNextRound = prev;
    // A nonzero root keeps the record from counting as blank, which validated lookups would skip.
    wrs->Core.RootHash[0] = 1;
    wrs->Core.RoundDiffs = DiffList({0, 0});
    wrs->Core.AddShardRound = addShardRound;
    // Stores and installs directly instead of restoring, so no link check runs and PrevLink can
    // stay unset. A repeated call may therefore write the same rounds again.
    ASSERT_TRUE(w.StoreWorldRoundState(*wrs));
    w.installWorldRoundState(wrs);
    prev = r;
  }
  // Moves the current round to the last record, because lookups below the latest record do not
  // answer above the current round.
  w.SetRound(prev);
}

TEST(WorldShardSplits, ScheduleWaitsForTheIntervalSinceTheLastSplit) {
  ShardWorld f;
  const std::vector<ShardBaseInfo> bases{{100, 0}};
  // Two shards with a goal of three; shard 1 split off at round 100, so the records from 101 on
  // count towards the interval.
  ASSERT_FALSE(f.w->InitShards(2, 3, &bases));
  wsChain(*f.w, {101, 102, 103, 104});
  EXPECT_EQ(f.w->CalculateSplitShardRound(104, 103), 0u);  // four records since the split
  wsChain(*f.w, {101, 102, 103, 104, 105});
  EXPECT_EQ(f.w->CalculateSplitShardRound(105, 104), 1u);  // due, round not yet fixed
  IncentiveInfo inc;
  inc.Round = 105;
  inc.SplitShard = true;
  inc.NewEpochRound = 110;
  f.shard(0).incentives = {inc};  // the next split's parent announces its epoch
  // The announcement is at round 105, which is later than the 104 passed here, so its epoch round
  // 110 is the answer. With 105 passed it is no longer later, and the result falls back to 1.
  EXPECT_EQ(f.w->CalculateSplitShardRound(105, 104), 110u);
  EXPECT_EQ(f.w->CalculateSplitShardRound(105, 105), 1u);  // announced before the previous round

  ShardWorld g;
  ASSERT_FALSE(g.w->InitShards(2, 3, &bases));
  wsChain(*g.w, {101, 102, 103, 104, 105, 106}, 120);
  EXPECT_EQ(g.w->CalculateSplitShardRound(106, 105), 120u);  // announced, not happened yet
  EXPECT_TRUE(g.w->IsBranchShard(1, 106));
  EXPECT_FALSE(g.w->IsBranchShard(0, 106));
  ASSERT_FALSE(g.w->InitShards(2, 2, &bases));
  EXPECT_EQ(g.w->CalculateSplitShardRound(106, 105), 0u);  // goal reached
}

TEST(WorldShardSplits, AssignmentWritesThroughAndAcceptsHomeComers) {
  ShardWorld f;
  const std::vector<ShardBaseInfo> bases{{0, 0}};
  ASSERT_FALSE(f.w->InitShards(2, 2, &bases));
  IncentiveInfo inc;
  inc.Round = 5;
  inc.PivotStake = types::MakeCurrency(10, types::CuUnit);
  // Both shards get the same stake, so the round differences below are what sets them apart.
  f.shard(0).incentives = {inc};
  f.shard(1).incentives = {inc};
  WorldGlobalInfo& g = f.w->GetGlobalInfo();
  ASSERT_TRUE(g.addEvictedNodeInfo(Addr(30), false, 9, 0));
  const DiffList diffs({0, 3});  // shard 1 three rounds behind: not eligible
  EvictedNodeInfoList moving = g.AssignEvictedNodes(10, 0, diffs);
  EXPECT_TRUE(moving.empty());  // the only eligible shard is its own: accepted at once
  // This node comes from shard 1, so shard 0 is a real move: it is assigned but not yet accepted,
  // and AcceptedRound stays 0.
  ASSERT_TRUE(g.addEvictedNodeInfo(Addr(31), false, 6, 1));
  moving = g.AssignEvictedNodes(10, 0, diffs);
  ASSERT_EQ(moving.size(), 1u);
  EXPECT_EQ(moving[0]->AssignedShard, 0);
  f.reopen();
  // Fetched anew because the reload destroyed the object behind g. No store call was made in
  // between, so the values found here show that the assignments wrote themselves through.
  const auto& hosts = f.w->GetGlobalInfo().evictedNodeInfos;
  EXPECT_EQ(hosts.at(Addr(30)).front()->AcceptedRound, 10u);
  EXPECT_EQ(hosts.at(Addr(31)).front()->AssignedShard, 0);
  EXPECT_EQ(hosts.at(Addr(31)).front()->AcceptedRound, 0u);
  // Nothing left to place.
  EXPECT_TRUE(f.w->GetGlobalInfo().AssignBecomeHostNodes(11, diffs).empty());
}

}  // namespace
}  // namespace qc::ledger::world
