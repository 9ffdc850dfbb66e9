// Updates, selections and clean-ups from several tasks at once (run under
// ThreadSanitizer by the tsan presets). Bounded in count; nothing is timed.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "network/netsub/prober/prober.h"
#include "network/netsub/prober/prober_test.h"

namespace qc::network::netsub::prober {
namespace {

using testing::MakeID;
using testing::MakePeer;
using testing::OwnID;
using testing::Tables;
using types::TimeSecond;

// Two updaters, two selectors and one cleaner share one set of tables. The fixed seeds repeat each
// thread's choices but not how the threads interleave, so the checks are bounds and consistency,
// not exact contents.
TEST(Stress, UpdateClosestCleanUpTogether) {
  Tables t(0);
  constexpr int kRounds = 3000;
  std::atomic<size_t> closedCount{0};
  std::atomic<bool> failed{false};
  auto updater = [&](uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kRounds; ++i) {
      // Both updaters draw from the same id range, so they can hit the same records.
      const NodeID id = MakeID(static_cast<uint8_t>(rng()), rng() % 400);
      // Gives shards -1 to 3.
      const ShardNum sid = static_cast<ShardNum>(rng() % 5) - 1;
      switch (rng() % 8) {
        case 0:
          t.p->Timer()->BanAliveTime(id.AsBinStr(), sid);
          break;
        case 1:
          t.p->ChangePeerShardIfDiff(id, sid);
          break;
        case 2:
          t.p->UpdateEndpoint(id, {"10.9.8.7", 4000});
          t.p->UpdateCredit(OwnID(), rng());
          break;
        case 3: {
          DiscoveredNodes d;
          d.Peers = {MakePeer(id, sid), MakePeer(MakeID(static_cast<uint8_t>(rng()), rng() % 400), sid)};
          t.p->AppendLookupNodesFromBoot(d);
          break;
        }
        // Four of the eight draws end here, so adding live peers outweighs each other kind of
        // update.
        default:
          t.AddAlive(id, sid);
          break;
      }
    }
  };
  auto selector = [&](uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kRounds / 3; ++i) {
      auto [intra, inter] = t.p->Closest();
      // Threads only raise the flag; the test asserts it once after the join.
      if (intra.size() > 16 || inter.size() > 16) failed = true;
      // The number is 1000 to 1049, outside the 0 to 399 the updaters use.
      Peer dem = MakePeer(MakeID(static_cast<uint8_t>(rng()), 1000 + rng() % 50), 0);
      (void)t.p->GetLookupNodes(dem);
      (void)t.p->GetClosestRelayPeers(dem.ID, [](const NodeID& id) { return id[0] & 1; });
      (void)t.p->GetRandomSelectedNodes(10, (i & 1) != 0);
      (void)t.p->FindById(dem.ID);
      (void)t.p->IsOutOfClosest(dem.ID, 0);
      (void)t.p->PushIntraExtraNodeIfAvailable(dem.ID);
      (void)t.p->PopIntraExtraNodeIdIfExpired();
    }
  };
  auto cleaner = [&] {
    for (int i = 0; i < kRounds / 6; ++i) {
      closedCount += t.p->CleanUpTable([](const NodeID&) {}).size();
      (void)t.p->Debug_GetPeersInTables();
      if (i % 50 == 0) t.p->ClearBannedAlives(1);
      // Runs for i = 0, 100, 200, 300, 400: the shard limit goes 0, 4, 0, 4, 0 and the own shard
      // 0, 1, 2, 0, 1 while the other threads work.
      if (i % 100 == 0) {
        t.p->SetMaxShardNum(static_cast<ShardNum>(i % 8));
        t.p->ChangeMyShard(static_cast<ShardNum>(i % 3));
        t.p->SetReceivedLastBan();
      }
      // Fifty steps of 7 s, 350 s in all.
      if (i % 10 == 0) t.clock.Advance(7 * TimeSecond);
      (void)t.p->GetGrave();
    }
  };
  std::vector<std::thread> ts;
  ts.emplace_back(updater, 1);
  ts.emplace_back(updater, 2);
  ts.emplace_back(selector, 3);
  ts.emplace_back(selector, 4);
  ts.emplace_back(cleaner);
  // The checks below need the tables at rest, so all threads must have ended.
  for (auto& th : ts) th.join();
  EXPECT_FALSE(failed.load());
  // Under load the cleaner may finish its passes before the updaters' peers
  // have aged; one more pass once everything has aged closes what is left,
  // so the tables built side by side must still clean up.
  t.clock.Advance(3600 * TimeSecond);
  closedCount += t.p->CleanUpTable([](const NodeID&) {}).size();
  EXPECT_GT(closedCount.load(), 0u);
  Error err = t.p->Debug_CheckTables();
  EXPECT_TRUE(err.ok()) << err.text();
}

}  // namespace
}  // namespace qc::network::netsub::prober
