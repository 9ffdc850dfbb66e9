// The world context's duties between the local shard and the world:
// the completion notice of a node that moved into this shard (203), the
// re-sending of the local shard's notices after a world round state, the
// reliable-node upkeep of the integrity channel at each round change, and
// the two integrity questions the consensus asks before the host votes.
#pragma once

#include <memory>
#include <utility>

#include "node/worldproc/world.h"
#include "types/assets/merkle.h"

namespace qc::node::worldproc {

// Id 203: host (24), shard (4, signed), round (4), then the proof of the
// host in the shard's accounts at the round (always present).
struct msgNotifyCompleteMoveShard final : network::IMarshal {
  Address host{};
  ShardNum shard = 0;
  RoundNum round = 0;
  std::shared_ptr<types::MerkleProof> addrProof;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// The proof's leaf: the address followed by 8 zero bytes.
Digest completeMoveShardLeaf(const Address& host);

Error NotifyCompleteMoveShard(WorldContext& c, const Address& host, ShardNum shard, RoundNum round);
Error processReceiveNotifyCompleteMoveShard(WorldContext& c, const std::shared_ptr<msgNotifyCompleteMoveShard>& m);
void NotifyNewLocalInfoAfterWRS(WorldContext& c, RoundNum nextRound, const WRSCore& core);
std::pair<bool, Error> IsReliableNodeAndWorldNetworkIntegrityViolated(WorldContext& c, RoundNum round);
std::pair<bool, Error> IsReliableNodeAndShardNetworkIntegrityViolated(WorldContext& c, ShardNum shard, RoundNum round);

}  // namespace qc::node::worldproc
