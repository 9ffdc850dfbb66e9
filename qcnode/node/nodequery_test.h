// A node of the node-query tests on the in-memory facade bus: its facade
// joins the bus in its shard (of three), and it takes a host account of its
// own and the node's query handlers, as a node does at its start.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "ledger/ledger_test.h"
#include "network/facade_test.h"
#include "network/membus.h"
#include "node/node.h"

namespace qc::node::nqtest {

// Joins `node` (its ledgers set) to `bus` in `shard` as the bus's node `n`.
inline void JoinQueryBus(Node& node, network::MemBus& bus, types::ShardNum shard, int n) {
  EXPECT_FALSE(node.net.Init(bus.NewEndpoint()));
  node.net.GetPrecheckInfo([&](network::PrecheckInfo& p) {
    p.TotalShardCount = 3;
    p.LocalShard = shard;
  });
  node.net.SetLocalShard(shard, 2);
  EXPECT_FALSE(node.net.Connect(shard, network::TestNodeID(n), {}, {}, 0));
  const types::Address host = ledger::testing::Addr(static_cast<uint8_t>(0x40 + n));
  Result<types::VKeyPair> keys = node.generateVKeyPair(host);
  EXPECT_TRUE(keys.ok());
  if (!keys.ok()) return;
  EXPECT_FALSE(node.impl.setHost(host, keys->sk, keys->pk));
  node.impl.assignNetworkMessageHandlers();
}

}  // namespace qc::node::nqtest
