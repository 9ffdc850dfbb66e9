// The shard round-state notice (messages 200 and 204, the answer of 201)
// and the request for one (201).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "ledger/roundstate/validatedevents.h"
#include "ledger/world/worldshardpivotstate.h"
#include "network/message.h"
#include "types/core/codec.h"

namespace qc::node::worldproc {

// The smallest written vote: a read vote list claims at most bytes-left / 90
// entries.
inline constexpr uint64_t NOTICE_LIST_ELEM_SIZE = 90;
// The smallest written sub-proposer (address and an empty proof): bounding
// that list by 90 bytes an entry would refuse notices this node writes.
inline constexpr uint64_t NOTICE_SUBPRO_MIN_SIZE = 24 + 1;

struct msgNotifyShardRS final : network::IMarshal {
  types::MsgTag tag;
  types::ShardNum shard = 0;
  std::shared_ptr<ledger::roundstate::RoundState> rs = std::make_shared<ledger::roundstate::RoundState>();
  std::vector<ledger::roundstate::SubProposer> prevSubPros;
  std::vector<ledger::roundstate::VoteInfo> prevVoter;
  std::vector<ledger::roundstate::VoteInfo> pcVotes;
  std::shared_ptr<ledger::roundstate::RoundState> polkaRS;
  std::shared_ptr<ledger::world::ShardPivotState> pivotstate;
  std::shared_ptr<ledger::roundstate::StakeEvents> stakeEvents;

  Error Marshal(types::Writer& w) const override;
  Error Read(types::ByteReader& r);
};

struct msgRequestShardRS final : network::IMarshal {
  types::ShardNum shard = 0;
  types::RoundNum round = 0;

  Error Marshal(types::Writer& w) const override { return types::BinaryWrites(w, shard, round); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, shard, round); }
};

// Reads a notice from bytes (the whole view).
Result<std::shared_ptr<msgNotifyShardRS>> ReadNotifyShardRS(types::ByteView data);

}  // namespace qc::node::worldproc
