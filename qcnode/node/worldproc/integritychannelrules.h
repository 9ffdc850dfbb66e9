// The measurements of the network-integrity channel and the proofs its
// members carry: the environment proof (the round, 4 bytes big-endian) and
// the member proof (the member's host address, 24 bytes, then its binding to
// the member's DNA by the member node's network key).
#pragma once

#include <cstdint>
#include <string_view>

#include "ledger/world/worldinfo_wrs.h"
#include "network/netsub/nodeid/nodeid.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::node::worldproc {

inline constexpr std::string_view INTEGRITY_CHANNEL_SEED = "<<RELIABLE_NODE_INTEGRITY_SENSING_CHANNEL>>";
inline constexpr uint8_t INTEGRITY_CHANNEL_KIND = 2;

types::Bytes makeIntegrityChannelEnvProof(types::RoundNum round);
Result<types::RoundNum> decodeIntegrityChannelEnvProof(types::ByteView b);
types::Bytes encodeIntegrityChannelMemberProof(const types::Address& addr);
// The address of a member proof: its first 24 bytes; what follows them is
// the binding to the member (netsub::nodeid::BindMemberProof), in proofs
// made since members bind them.
Result<types::Address> decodeIntegrityChannelMemberProof(types::ByteView b);
// The channel's ticket (its seed joined as kind 2).
network::netsub::nodeid::TicketID IntegrityChannelTicket();
// The proof is bound to the member of the DNA in the channel.
bool IntegrityChannelMemberProofBound(types::ByteView proof, network::netsub::nodeid::ChMemberID dna);

// Partitioned as a reliable node sees it: the reliable nodes counted are at
// least twice those seen (so at most half are seen).
bool integrityCountViolated(int64_t totalReliable, int64_t seen);

// The world-round-state part of the shard integrity test of shard s at
// round r with total shards existing at r and W the world round state in
// force at r (null: none).
enum class shardLagVerdict {
  NotJudged,     // r <= 1 or a single shard: the channel's answer stands
  NoWRS,         // no world round state in force
  Violated,      // the world lags or too many shards lag as far as s
  NotViolated,   // s lags, but few others do
  SmallLag,      // s lags at most 2 rounds: the channel's answer stands
};
shardLagVerdict judgeShardLag(types::ShardNum s, types::RoundNum r, types::ShardNum total,
                              const ledger::world::WorldRoundState* w);

}  // namespace qc::node::worldproc
