/*
 * Encodes and decodes the integrity channel's proofs and turns node counts and world round states
 * into verdicts. Nothing is kept between calls except the ticket, which is built on first use and
 * also serves the binding check.
 */
#include "node/worldproc/integritychannelrules.h"

namespace qc::node::worldproc {

types::Bytes makeIntegrityChannelEnvProof(types::RoundNum round) {
  types::Buffer b;
  (void)types::BinaryWrites(b, round);
  return b.Take();
}

Result<types::RoundNum> decodeIntegrityChannelEnvProof(types::ByteView b) {
  types::BytesReader r(b);
  types::RoundNum round = 0;
  if (Error e = types::BinaryReads(r, round)) return e;
  return round;
}

types::Bytes encodeIntegrityChannelMemberProof(const types::Address& addr) {
  types::Buffer b;
  (void)types::BinaryWrites(b, addr);
  return b.Take();
}

Result<types::Address> decodeIntegrityChannelMemberProof(types::ByteView b) {
  types::BytesReader r(b);
  types::Address a{};
  if (Error e = types::BinaryReads(r, a)) return e;
  return a;
}

network::netsub::nodeid::TicketID IntegrityChannelTicket() {
  static const network::netsub::nodeid::TicketID t = network::netsub::nodeid::ChannelTicketOfKind(
      types::Bytes(INTEGRITY_CHANNEL_SEED.begin(), INTEGRITY_CHANNEL_SEED.end()), INTEGRITY_CHANNEL_KIND);
  return t;
}

bool IntegrityChannelMemberProofBound(types::ByteView proof, network::netsub::nodeid::ChMemberID dna) {
  // An empty result counts as not bound, the same as false.
  return network::netsub::nodeid::CheckMemberProofBinding(proof, types::AddressSize, IntegrityChannelTicket(), dna) ==
         std::optional<bool>(true);
}

// With 4 reliable nodes, seeing 2 is a violation (4 >= 4) and seeing 3 is not (4 < 6). The early
// return keeps 2 * seen from overflowing.
bool integrityCountViolated(int64_t totalReliable, int64_t seen) {
  if (seen < 0) seen = 0;
  if (seen > INT64_MAX / 2) return false;
  return totalReliable >= 2 * seen;
}

shardLagVerdict judgeShardLag(types::ShardNum s, types::RoundNum r, types::ShardNum total,
                              const ledger::world::WorldRoundState* w) {
  if (r <= 1 || total <= 1) return shardLagVerdict::NotJudged;
  if (!w) return shardLagVerdict::NoWRS;
  // A state of round 100 still serves round 102, but not round 103 (100 < 101).
  if (static_cast<int64_t>(w->Core.NextRound) < static_cast<int64_t>(r) - 2) return shardLagVerdict::Violated;
  const int lag = w->GetRoundDiff(s);
  if (lag <= 2) return shardLagVerdict::SmallLag;
  // The count below includes s itself, so under 8 shards s alone is enough for a violation; from 8
  // on, another shard must lag at least as far.
  const int threshold = total < 8 ? 0 : 1;
  int unstable = 0;
  for (types::ShardNum i = 0; i < total; ++i)
    if (w->GetRoundDiff(i) >= lag) ++unstable;
  return unstable > threshold ? shardLagVerdict::Violated : shardLagVerdict::NotViolated;
}

}  // namespace qc::node::worldproc
