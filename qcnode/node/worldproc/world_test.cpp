// The round clock, the round change and the small operations of the world
// context, over a scripted node, a world view in memory and an injected
// network time.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "network/facade_test.h"
#include "network/msgids.h"
#include "node/worldproc/world.h"
#include "node/worldproc/worldharness_test.h"
#include "node/worldproc/wrsconsensus.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::worldproc {
namespace {

using wtest::ClockFixture;
using wtest::SEC;

TEST(WorldClock, ConsensusStartAndRoundChangeMarks) {
  struct Case {
    const char* name;
    RoundNum round;
    NetworkTime prev, cur;  // offsets into the round
    bool start, change;
  };
  // A mark fires when the previous tick lies before it and the current one at or past it: 39.9 s
  // to 40 s starts the consensus, 40 s to 40.5 s does not start it again. In the last two cases
  // one tick passes the 40 s and the 120 s mark together and raises neither event.
  const Case cases[] = {
      {"crossing 40 s", 5, 39'900'000'000, 40 * SEC, true, false},
      {"before 40 s", 5, 39'900'000'000, 39'990'000'000, false, false},
      {"after 40 s", 5, 40 * SEC, 40'500'000'000, false, false},
      {"round 1 ignores 40 s", 1, 39'900'000'000, 40 * SEC, false, false},
      {"round 1 starts at 80 s", 1, 79'900'000'000, 80 * SEC, true, false},
      {"crossing 120 s", 5, 119'900'000'000, 120'100'000'000, false, true},
      {"round 1 crossing 120 s", 1, 119'900'000'000, 120'100'000'000, false, true},
      {"jump over both marks", 5, 30 * SEC, 130 * SEC, false, false},
      {"tick at 120 s from before 40 s", 5, 39 * SEC, 121 * SEC, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockFixture f(c.round);
    // Place sets lastTime without running OnTimer, so the single Tick after it is what can raise
    // an event.
    f.Place(c.prev);
    f.Tick(c.cur);
    EXPECT_EQ(f.node.consensusStarts.size(), c.start ? 1u : 0u);
    EXPECT_EQ(f.node.changedRounds.size(), c.change ? 1u : 0u);
    if (c.start) {
      EXPECT_EQ(f.node.consensusStarts[0], c.round);
    }
    if (c.change) {
      // The consensus start reports the running round, the change the round being entered: round 5
      // gives 5 there and 6 here.
      EXPECT_EQ(f.node.changedRounds[0], c.round + 1);
    }
    EXPECT_TRUE(f.node.syncs.empty());
  }
}

TEST(WorldClock, RoundOneStartsAt80AndChangesAt120) {
  ClockFixture f(1);
  // Offsets stay relative to round 1's start even after the change, so the last tick at 121 s is 1
  // s into round 2, short of its 40 s mark. The 0.1 s steps also show that a mark fires once, not
  // on every tick past it.
  for (NetworkTime t = 0; t <= 121 * SEC; t += SEC / 10) f.Tick(t);
  ASSERT_EQ(f.node.consensusStarts.size(), 1u);
  EXPECT_EQ(f.node.consensusStarts[0], 1u);
  ASSERT_EQ(f.node.changedRounds.size(), 1u);
  EXPECT_EQ(f.node.changedRounds[0], 2u);
  EXPECT_EQ(f.world->GetRound(), 2u);
}

TEST(WorldClock, RoundChangeMovesStartByOneRound) {
  ClockFixture f(7);
  const NetworkTime start = f.ctx.roundStartTime;
  f.Place(119'900'000'000);
  f.Tick(120'100'000'000);
  EXPECT_EQ(f.world->GetRound(), 8u);
  // The start advances by exactly one round, not to the time of the tick that noticed it, so the
  // 0.1 s delay of this tick does not add up over the rounds.
  EXPECT_EQ(f.ctx.roundStartTime, start + 120 * SEC);
  // The precheck facts hold the round before the advance.
  RoundNum precheckRound = 0;
  f.facade->GetPrecheckInfo([&](network::PrecheckInfo& p) { precheckRound = p.Round; });
  EXPECT_EQ(precheckRound, 7u);
  ASSERT_EQ(f.node.changedRounds.size(), 1u);
  EXPECT_EQ(f.node.changedRounds[0], 8u);
  // The next round's consensus start fires 40 s after the new start.
  f.Tick(159'900'000'000);
  f.Tick(160 * SEC);
  ASSERT_EQ(f.node.consensusStarts.size(), 1u);
  EXPECT_EQ(f.node.consensusStarts[0], 8u);
}

TEST(WorldClock, RealignmentTakesStrictlyMoreThanTwoRounds) {
  {
    ClockFixture f(5);
    const NetworkTime start = f.ctx.roundStartTime;
    f.Tick(10 * SEC);
    // A gap of exactly 240 s between two ticks is still tolerated. NetworkTime counts nanoseconds,
    // so the 1 added in the next block is the smallest step over the limit.
    f.Tick(10 * SEC + 240 * SEC);
    EXPECT_TRUE(f.node.syncs.empty());
    EXPECT_EQ(f.ctx.roundStartTime, start);
  }
  {
    ClockFixture f(5);
    const NetworkTime start = f.ctx.roundStartTime;
    f.Tick(10 * SEC);
    f.Tick(10 * SEC + 240 * SEC + 1);
    ASSERT_EQ(f.node.syncs.size(), 1u);
    EXPECT_EQ(f.node.syncs[0], SyncElements(0x37FFF));
    // The start moves by two whole rounds, so the tick at 250 s and 1 ns now lies 10 s and 1 ns
    // into the round. The world's round number stays at 5; a full sync is requested instead.
    EXPECT_EQ(f.ctx.roundStartTime, start + 240 * SEC);
    EXPECT_EQ(f.world->GetRound(), 5u);
    EXPECT_TRUE(f.node.changedRounds.empty());
    EXPECT_TRUE(f.node.consensusStarts.empty());
  }
}

TEST(WorldClock, MissedRoundChangeRealignsOnceTheLagPassesTwoRounds) {
  ClockFixture f(5);
  const NetworkTime start = f.ctx.roundStartTime;
  f.Tick(30 * SEC);
  // The step from 30 s to 130 s jumps both marks, and every later tick starts from beyond 120 s,
  // so no crossing can happen any more in this round.
  for (NetworkTime t = 130 * SEC; t <= 240 * SEC; t += 10 * SEC) f.Tick(t);
  EXPECT_TRUE(f.node.changedRounds.empty());
  EXPECT_TRUE(f.node.consensusStarts.empty());
  EXPECT_TRUE(f.node.syncs.empty());
  f.Tick(250 * SEC);  // still fires nothing: the previous tick lay at 240 s
  EXPECT_TRUE(f.node.syncs.empty());
  f.Tick(251 * SEC);  // the previous tick lay more than 240 s in
  ASSERT_EQ(f.node.syncs.size(), 1u);
  EXPECT_EQ(f.node.syncs[0], SyncElements(0x37FFF));
  EXPECT_EQ(f.ctx.roundStartTime, start + 240 * SEC);
  EXPECT_EQ(f.world->GetRound(), 5u);
}

TEST(WorldClock, NodeWithoutShardOnlyKeepsTheTime) {
  ClockFixture f(5);
  f.node.shard = -1;
  f.Tick(39 * SEC);
  f.Tick(41 * SEC);
  // With a shard, the 41 s tick would start the consensus and this gap of 459 s would realign the
  // clock; without one, just lastTime moves.
  f.Tick(500 * SEC);
  EXPECT_EQ(f.ctx.lastTime, f.ctx.roundStartTime + 500 * SEC);
  EXPECT_TRUE(f.node.consensusStarts.empty());
  EXPECT_TRUE(f.node.syncs.empty());
}

TEST(WorldClock, BiasShiftsOnlyOneTick) {
  ClockFixture f(5);
  const NetworkTime start = f.ctx.roundStartTime;
  f.Tick(35 * SEC);
  // With a bias of -10 s the tick at 36 s is 46 s into the round.
  f.ctx.roundStartTimeBias = TimeDuration{-10 * SEC};
  f.Tick(36 * SEC);
  EXPECT_EQ(f.node.consensusStarts.size(), 0u);  // previous tick already at 45 s: no crossing
  // The tick uses the bias up, so the next one measures from the plain start again: 36 s to 41 s
  // crosses the mark.
  EXPECT_EQ(f.ctx.roundStartTimeBias.ns, 0);
  EXPECT_EQ(f.ctx.roundStartTime, start);
  f.Tick(41 * SEC);  // crosses 40 s against the unchanged start
  EXPECT_EQ(f.node.consensusStarts.size(), 1u);
}

TEST(WorldClock, RoundChangeErrorsAndResults) {
  {
    ClockFixture f(0);
    // Round 0 means the world view has no round yet; the change is refused before the round number
    // is touched.
    EXPECT_EQ(f.ctx.onChangeRound().text(), "uninitialized state");
    EXPECT_EQ(f.world->GetRound(), 0u);
  }
  {
    ClockFixture f(3);
    f.node.onChangeRoundResult = Error::Text("node refused");
    f.node.onRoundConsensusStartResult = Error::Text("start refused");
    f.Tick(39 * SEC);
    EXPECT_EQ(f.Tick(41 * SEC).text(), "start refused");
    // The refused consensus start does not stop the clock: the round change is still reached and
    // returns its own error.
    f.Tick(119 * SEC);
    EXPECT_EQ(f.Tick(121 * SEC).text(), "node refused");
  }
}

TEST(WorldClock, TimeToRound) {
  ClockFixture f(5);
  f.Tick(10 * SEC);
  f.SetNow(10 * SEC);
  EXPECT_EQ(f.ctx.DebugGetTimeToRound().ns, 30 * SEC);
  f.Tick(50 * SEC);
  f.SetNow(50 * SEC);
  // Past the 40 s mark the time counts to the next round's start: 120 + 40 - 50 = 110 s.
  EXPECT_EQ(f.ctx.DebugGetTimeToRound().ns, 110 * SEC);
}

TEST(WorldClock, GenesisStartAndInit) {
  ClockFixture f(0);
  f.SetNow(1000 * SEC);
  bool localCalled = false;
  f.ctx.TestInitialEpochChange([&] { localCalled = true; });
  EXPECT_TRUE(localCalled);
  EXPECT_EQ(f.world->GetRound(), 1u);
  // Round 1 begins 25 s in the past, which leaves 55 s until its consensus start at 80 s.
  EXPECT_EQ(f.ctx.roundStartTime, f.Now() - 25 * SEC);
  EXPECT_EQ(f.world->GetZerothRoundStartTime(), f.ctx.roundStartTime - 120 * SEC);

  // A context started later over the same world view finds the round start
  // from round 0's start and the round.
  f.world->SetRound(4);
  WorldContext again;
  again.Tag = &f.tag;
  again.NetworkTimeSource = [&] { return f.Now(); };
  again.Init(&f.node);
  // Round r starts r rounds after round 0, so round 4 begins 480 s after the stored zeroth start.
  EXPECT_EQ(again.roundStartTime, f.world->GetZerothRoundStartTime() + 4 * 120 * SEC);
}

TEST(WorldClock, RoundFloorDoesNotWrap) {
  EXPECT_EQ(RoundFloor(10, 2), 8u);
  EXPECT_EQ(RoundFloor(3, 2), 1u);
  EXPECT_EQ(RoundFloor(2, 2), 1u);
  // Plain unsigned subtraction would wrap 1 - 2 to a huge bound, and pruning below it would drop
  // every record.
  EXPECT_EQ(RoundFloor(1, 2), 1u);
  EXPECT_EQ(RoundFloor(0, 2), 1u);
  EXPECT_EQ(RoundFloor(0xFFFFFFFFu, 0xFFFFFFFFu), 1u);
}

TEST(WorldClock, RoundChangePrunesNoticesBehindTheLatestWorldRoundState) {
  struct Case {
    RoundNum next;
    std::vector<uint16_t> diffs;  // shard 0 only; shard 1 has no entry
    RoundNum keep0, keep1;        // the lowest round kept of shards 0 and 1
  };
  // Shard 0 keeps notices from next - diff - 2 and shard 1, without an entry, from next - 1,
  // neither below 1: 10 - 3 - 2 = 5 and 10 - 1 = 9; 2 - 60000 - 2 is raised to 1.
  const Case cases[] = {
      {10, {3}, 5, 9},
      {3, {2}, 1, 2},
      {2, {60000}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    // The node's own round 20 lies far ahead of the world round states used here, so the expected
    // bounds show that pruning follows the latest world round state.
    ClockFixture f(20);
    auto w = std::make_shared<WorldRoundState>();
    w->Core.NextRound = c.next;
    w->Core.RoundDiffs = ledger::difflist::DiffList(c.diffs);
    w->Core.RootHash[0] = 1;
    (void)f.world->PushWorldRoundState(w, nullptr);
    // The push result is discarded above, so this makes sure the state was stored before pruning
    // is judged by it.
    ASSERT_TRUE(f.world->GetLatestWorldRoundState());
    for (ShardNum s : {0, 1})
      for (RoundNum r = 1; r <= 12; ++r) f.ctx.shardRSMessages[s][r] = std::make_shared<msgNotifyShardRS>();
    f.Place(119 * SEC);
    f.Tick(121 * SEC);
    ASSERT_EQ(f.world->GetRound(), 21u);
    // An empty shard yields 0xFFFFFFFF, so pruning too much fails the comparison as well.
    auto lowest = [&](ShardNum s) {
      RoundNum low = 0xFFFFFFFF;
      for (auto& [r, _] : f.ctx.shardRSMessages[s]) low = std::min(low, r);
      return low;
    };
    EXPECT_EQ(lowest(0), c.keep0);
    EXPECT_EQ(lowest(1), c.keep1);
  }
}

TEST(WorldContextMessages, TableNamesAndRegistration) {
  EXPECT_EQ(WorldMsgName(200), "MSG_NOTIFY_SHARD_RS");
  EXPECT_EQ(WorldMsgName(254), "MSG_BROADCAST_WRS");
  EXPECT_EQ(WorldMsgName(358), "MSG_REQUEST_GENESIS0_INFO");
  EXPECT_EQ(WorldMsgName(206), "");
}

// The log lines of the world consensus's late calls.
struct wmsgLines final : util::clog::ILoggerRuntime {
  std::vector<std::string> lines;
  void Print(util::clog::Bits, unsigned, std::string_view m) override { lines.emplace_back(m); }
  void Printf(util::clog::Bits, unsigned, std::string_view f, util::clog::Args a) override {
    lines.push_back(util::strfmt::Format(f, a));
  }
  void Printw(util::clog::Bits, unsigned, bool, std::string_view m, util::clog::Args) override { lines.emplace_back(m); }
  void RawPrint(std::string_view) override {}
  void RawPrintf(std::string_view, util::clog::Args) override {}
};

// The world consensus binds its handlers to ids of the world's messages,
// and each names the message it is registered for by the id list: a call
// that comes after the consensus is gone logs that message's listed name.
TEST(WorldContextMessages, ConsensusHandlersNameTheMessageTheyAreRegisteredFor) {
  network::MemBus bus{network::kBusStart};
  network::NetFacade facade;
  ASSERT_FALSE(facade.Init(bus.NewEndpoint()));
  wtest::FakeNodeW node;
  node.net = &facade;
  // Sorting comes first because unique drops adjacent duplicates only and set_difference needs
  // sorted ranges.
  auto sortedIds = [&facade] {
    std::vector<MsgType> ids = network::NetFacadeTestPeer::handledIds(facade);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  };
  const std::vector<MsgType> before = sortedIds();
  auto consensus = std::make_unique<WRSConsensus>();
  consensus->Init(&node);
  // The handlers stay registered in the facade after the consensus is destroyed, which is what
  // lets the loop below make late calls.
  consensus.reset();
  const std::vector<MsgType> after = sortedIds();
  std::vector<MsgType> ids;  // the consensus's own
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(ids));
  // Without any id the loop would check nothing and the test would still pass.
  ASSERT_FALSE(ids.empty());
  auto log = std::make_shared<wmsgLines>();
  util::clog::SetLoggerRuntime(log);
  for (MsgType id : ids) {
    const std::string name = network::ListedMsgName(id);
    SCOPED_TRACE(name + " (" + std::to_string(id) + ")");
    EXPECT_EQ(WorldMsgName(id), name) << "not a message of the world's table";
    log->lines.clear();
    // The id's callback may be of any of three kinds. Null arguments are enough, since a late
    // handler has to return without an error before it uses them.
    if (auto m = network::NetFacadeTestPeer::onMessage(facade, id)) {
      EXPECT_FALSE(m(nullptr, nullptr));
    } else if (auto p = network::NetFacadeTestPeer::onPeerMessage(facade, id)) {
      EXPECT_FALSE(p(nullptr, nullptr, 0));
    } else if (auto q = network::NetFacadeTestPeer::onQuery(facade, id)) {
      EXPECT_FALSE(q(network::ReplyKey{}, nullptr, types::ByteView{}));
    } else {
      ADD_FAILURE() << "no callback";
    }
    EXPECT_EQ(log->lines, std::vector<std::string>{name + ": world consensus is gone\n"});
  }
  // The logger is shared by the whole process, so it is taken out again before other tests run.
  util::clog::SetLoggerRuntime(nullptr);
  (void)facade.CloseNetwork();
}

}  // namespace
}  // namespace qc::node::worldproc
