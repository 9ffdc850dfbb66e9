// In-process fixtures of the world processing's tests: a world view with
// its tables in memory, a network facade on an in-memory bus, the scripted
// node (wtest::FakeNodeW) and a WorldContext whose network time the test
// sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ledger/worldinfo.h"
#include "network/membus.h"
#include "network/netfacade.h"
#include "node/worldproc/world.h"
#include "node/worldproc/worldnodefake_test.h"
#include "util/storage/memstorage.h"

namespace qc::node::worldproc::wtest {

inline constexpr NetworkTime SEC = 1'000'000'000;

// A world view with tables in memory, n shards, at the round.
struct MemWorld {
  explicit MemWorld(ShardNum shards = 1, RoundNum round = 1, std::string folder = "/world") {
    ledger::EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(0);
    world.Init();
    EXPECT_FALSE(world.SetStorage(space->Factory(), folder, false));
    world.SetStorageWritable(true);
    EXPECT_FALSE(world.InitShards(shards, shards, nullptr));
    world.SetRound(round);
  }
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  ledger::WorldInfo world;
};

// One node's clock: the world context over the scripted node, with a facade
// on a bus of its own and the network time in the test's hand. Round r is
// taken to begin at a fixed base time; Tick(offset) is a clock tick that
// far into it.
struct ClockFixture {
  explicit ClockFixture(RoundNum round) : mem(1, round) {
    facade = std::make_unique<network::NetFacade>();
    endpoint = bus.NewEndpoint();
    EXPECT_FALSE(facade->Init(endpoint));
    world = &mem.world;
    node.world = world;
    node.net = facade.get();
    node.shard = 0;
    ctx.Tag = &tag;
    ctx.NetworkTimeSource = [this] { return nowTime; };
    nowTime = base;
    ctx.Init(&node);
    ctx.roundStartTime = base;
    ctx.lastTime = base;
  }
  ~ClockFixture() { (void)facade->CloseNetwork(); }

  Error Tick(NetworkTime offset) {
    nowTime = base + offset;
    return ctx.OnTimer(nowTime);
  }
  void SetNow(NetworkTime offset) { nowTime = base + offset; }
  // As if the previous tick had come that far into the round.
  void Place(NetworkTime offset) {
    nowTime = base + offset;
    ctx.lastTime = nowTime;
  }
  NetworkTime Now() const { return nowTime; }

  static constexpr NetworkTime base = 1'700'000'000 * SEC;
  network::MemBus bus{230'000'000'000'000'000};
  network::MemBus::Endpoint* endpoint = nullptr;
  std::unique_ptr<network::NetFacade> facade;
  MemWorld mem;
  ledger::WorldInfo* world = nullptr;
  FakeNodeW node;
  int64_t tag = 3;
  NetworkTime nowTime = 0;
  WorldContext ctx;
};

}  // namespace qc::node::worldproc::wtest
