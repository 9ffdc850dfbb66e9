// The manager's view of the node's world info.
#pragma once

#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "node/vmemgr/vmledgerif.h"

namespace qc::node::vmemgr {

// Passes the manager's questions on to borrowed world info, which it uses unchecked, so the
// pointer must not be null.
class WorldVmView final : public IVmWorld {
 public:
  // The world info outlives the view.
  explicit WorldVmView(ledger::world::WorldInfo* world) : world(world) {}

  types::ShardNum GetShardCount() override { return world->GetTotalShardCount(); }
  types::ShardNum CalculateHomeShard(const types::Address& addr) override {
    // Uses the present shard count, so an address's home can differ once that count changes.
    return ledger::world::CalculateHomeShard(addr, world->GetTotalShardCount());
  }
  std::pair<bool, Error> VerifyTxShardProof(types::ShardNum shard,
                                            const ledger::store::TxListWithShardProof& proof) override {
    return world->VerifyTxShardProof(shard, proof);
  }
  bool IsReliableNodeHost(const types::Address& addr, types::RoundNum round) override {
    return world->IsReliableNodeHost(addr, round);
  }
  std::optional<types::RoundNum> GetLatestValidatedNextRound(types::ShardNum shard) override {
    // The range test comes before the lookup, so a negative or too large shard never reaches it.
    // Empty means the world lacks the shard; 0 means the shard is there but has no validated round
    // state.
    if (shard < 0 || shard >= world->GetShardInfoCount() || !world->GetShardInfo(shard)) return std::nullopt;
    auto rs = world->GetLatestValidatedRoundState(shard);
    return rs ? rs->Core.NextRound : 0;
  }
  std::vector<types::Address> GetVmEngineRunners(const types::Address& vmeId, types::RoundNum round) override {
    return world->GetVmeRunners(vmeId, round);
  }

 private:
  ledger::world::WorldInfo* world;
};

}  // namespace qc::node::vmemgr
