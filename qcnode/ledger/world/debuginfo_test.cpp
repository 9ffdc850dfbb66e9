#include "ledger/world/debuginfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ledger/store/testsupport_test.h"
#include "ledger/world/worldinfo.h"

namespace qc::ledger::world {

using account::RetireAccountInfo;
using testing::Addr;

namespace {

using namespace testing;

// The registry switch for one test.
struct DebugInfoSwitch : ScopedSetting<bool> {
  explicit DebugInfoSwitch(bool on) : ScopedSetting<bool>(ENABLE_LEDGER_DEBUG_INFO, on) {}
};

// A world view in memory (storage off) with its own tag. The registry is
// shared by the whole test program, so every test takes tags of its own.
struct DebugInfoWorld {
  explicit DebugInfoWorld(int64_t tag) {
    w.Tag = std::make_shared<const int64_t>(tag);
    w.Init();
  }
  WorldInfo w;
};

// Evicted hosts and retired accounts around round 60 (the retire window of
// round 60 is rounds 20 to 60; an eviction confirms at 60 when it was listed
// at or before 60 and is not accepted, or was accepted at 59 or later).
// A host's record placed in a shard at a round and accepted there.
void debugInfoAccepted(WorldGlobalInfo& g, const Address& host, ShardNum shard, RoundNum accepted) {
  ASSERT_EQ(g.evictedNodeInfos[host].size(), 1u);
  g.evictedNodeInfos[host][0]->AssignedRound = accepted - 1;
  g.evictedNodeInfos[host][0]->AssignedShard = shard;
  ASSERT_TRUE(g.UpdateAcceptedRoundOfEvictedNodeInfo(host, shard, accepted));
}

void debugInfoRecords(WorldGlobalInfo& g) {
  ASSERT_TRUE(g.addEvictedNodeInfo(Addr(1), false, 58, 0));  // listed, not accepted
  ASSERT_TRUE(g.addEvictedNodeInfo(Addr(2), false, 61, 1));  // listed after the round
  ASSERT_TRUE(g.addEvictedNodeInfo(Addr(3), false, 50, 0));
  debugInfoAccepted(g, Addr(3), 2, 55);  // accepted long before
  ASSERT_TRUE(g.addEvictedNodeInfo(Addr(4), true, 40, 1));
  debugInfoAccepted(g, Addr(4), 3, 59);  // accepted at r - 1
  ASSERT_FALSE(g.addRetireAccountInfo(Addr(10), 7, 55, 0));
  ASSERT_FALSE(g.addRetireAccountInfo(Addr(11), 3, 10, 1));  // before the window
  ASSERT_FALSE(g.addRetireAccountInfo(Addr(12), 9, 61, 0));  // after the round
  ASSERT_FALSE(g.addRetireAccountInfo(Addr(13), 2, 20, 1));  // the window's first round
}

std::vector<Address> debugInfoHosts(const ledgerDebugInfo& d) {
  std::vector<Address> out;
  for (const EvictedNodeInfo& e : d.evictedNodeInfo) out.push_back(e.Host);
  return out;
}
std::vector<Address> debugInfoRetired(const ledgerDebugInfo& d) {
  std::vector<Address> out;
  for (const RetireAccountInfo& r : d.retireAccInfo) out.push_back(r.Addr);
  return out;
}

TEST(LedgerDebugInfo, SwitchedOffNothingIsRecorded) {
  DebugInfoWorld world(9101);
  debugInfoRecords(world.w.GetGlobalInfo());
  {
    DebugInfoSwitch off(false);
    world.w.DebugSetEvictedInfo(60);
    EXPECT_FALSE(DebugGetLedgerDebugInfo(9101)) << "nothing is readable while off";
  }
  DebugInfoSwitch on(true);
  EXPECT_FALSE(DebugGetLedgerDebugInfo(9101)) << "the call made while off left no record";
}

TEST(LedgerDebugInfo, TheRoundsConfirmingListsArriveAsValues) {
  DebugInfoSwitch on(true);
  DebugInfoWorld world(9102);
  WorldGlobalInfo& g = world.w.GetGlobalInfo();
  debugInfoRecords(g);
  world.w.DebugSetEvictedInfo(60);
  std::optional<ledgerDebugInfo> d = DebugGetLedgerDebugInfo(9102);
  ASSERT_TRUE(d);
  EXPECT_EQ(debugInfoHosts(*d), (std::vector<Address>{Addr(1), Addr(4)}));
  EXPECT_EQ(debugInfoRetired(*d), (std::vector<Address>{Addr(10), Addr(13)}));
  ASSERT_EQ(d->evictedNodeInfo.size(), 2u);
  EXPECT_EQ(d->evictedNodeInfo[1].AcceptedRound, 59u);
  EXPECT_TRUE(d->evictedNodeInfo[1].BecomeHost);
  ASSERT_EQ(d->retireAccInfo.size(), 2u);
  EXPECT_EQ(d->retireAccInfo[0].Height, 7);
  EXPECT_EQ(d->retireAccInfo[0].RetireRound, 55u);

  // Copies: a later change of the world's records does not reach them.
  g.evictedNodeInfos[Addr(1)][0]->AcceptedRound = 60;
  d = DebugGetLedgerDebugInfo(9102);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->evictedNodeInfo[0].AcceptedRound, 0u);

  // The next start overwrites both lists with those of its round (window
  // 22 to 62; the host accepted at 60 no longer confirms at 62).
  world.w.DebugSetEvictedInfo(62);
  d = DebugGetLedgerDebugInfo(9102);
  ASSERT_TRUE(d);
  EXPECT_EQ(debugInfoHosts(*d), (std::vector<Address>{Addr(2)}));
  EXPECT_EQ(debugInfoRetired(*d), (std::vector<Address>{Addr(10), Addr(12)}));
}

TEST(LedgerDebugInfo, EachNodeHasItsOwnRecord) {
  DebugInfoSwitch on(true);
  DebugInfoWorld a(9103), b(9104);
  debugInfoRecords(a.w.GetGlobalInfo());
  a.w.DebugSetEvictedInfo(60);
  b.w.DebugSetEvictedInfo(60);
  std::optional<ledgerDebugInfo> da = DebugGetLedgerDebugInfo(9103), db = DebugGetLedgerDebugInfo(9104);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->evictedNodeInfo.size(), 2u);
  EXPECT_TRUE(db->evictedNodeInfo.empty());
  EXPECT_TRUE(db->retireAccInfo.empty());
  EXPECT_FALSE(DebugGetLedgerDebugInfo(9105));
}

// The debug add reaches the world's own records whatever the switch: off,
// the record is there (and no registry record is made); a later add for the
// same account replaces it; on, the round's copy lists it.
TEST(LedgerDebugInfo, AddedRetireRecordsReachTheWorldWhateverTheSwitch) {
  DebugInfoWorld world(9106);
  const WorldGlobalInfo& g = world.w.GetGlobalInfo();
  {
    DebugInfoSwitch off(false);
    ASSERT_FALSE(world.w.DebugAddRetireAccountInfo(Addr(20), 4, 50, 1));
    ASSERT_FALSE(world.w.DebugAddRetireAccountInfo(Addr(21), 2, 58, 0));
    ASSERT_FALSE(world.w.DebugAddRetireAccountInfo(Addr(20), 6, 52, 2));  // replaces the first
  }
  std::vector<RetireAccountInfo> held;
  for (const auto& r : g.GetRetireAccountInfo(60)) held.push_back(*r);
  ASSERT_EQ(held.size(), 2u);
  const auto rec20 = std::find_if(held.begin(), held.end(), [](const RetireAccountInfo& r) { return r.Addr == Addr(20); });
  ASSERT_NE(rec20, held.end());
  EXPECT_EQ(rec20->Height, 6);
  EXPECT_EQ(rec20->RetireRound, 52u);
  EXPECT_EQ(rec20->RetireShard, 2);
  DebugInfoSwitch on(true);
  EXPECT_FALSE(DebugGetLedgerDebugInfo(9106)) << "adding makes no registry record";
  world.w.DebugSetEvictedInfo(60);
  std::optional<ledgerDebugInfo> d = DebugGetLedgerDebugInfo(9106);
  ASSERT_TRUE(d);
  const std::vector<Address> retired = debugInfoRetired(*d);
  EXPECT_EQ(std::set<Address>(retired.begin(), retired.end()), (std::set<Address>{Addr(20), Addr(21)}));
}

}  // namespace
}  // namespace qc::ledger::world
