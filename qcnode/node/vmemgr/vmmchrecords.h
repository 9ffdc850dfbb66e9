// Records of the channel of contract-runner nodes: the environment proof a
// node states when joining or answering a join, the member proof of a
// channel member, and the payload of message 501 (ask a shard for a proxy).
//
// Shard s is bit s mod 64 of a 64-bit shard set; negative shards are never
// set.
#pragma once

#include <cstdint>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "types/keys/validationkey.h"
#include "util/bitset/bitset.h"
#include "util/cerrors/error.h"

namespace qc::node::vmemgr {

inline constexpr int VmmShardSetSize = 64;
inline constexpr int VmmChannelKind = 6;
inline constexpr int64_t VmmChannelExpirySeconds = 7'200;
inline constexpr std::string_view VmmChannelSeed = "<<ALTMHUKM_HZFVLCO_NMZHGIN_DAKA>>";
inline constexpr uint64_t VmmEnvProofSize = 4 + 8;

// Sets the shard's bit; a negative shard changes nothing.
void SetShardBit(util::bitset::Bitset& set, types::ShardNum shard);
bool HasShardBit(const util::bitset::Bitset& set, types::ShardNum shard);

// Round and the engine type "vmemgr" padded with two zero bytes.
struct vmmChEnvProof {
  types::RoundNum round = 0;
  types::Bytes Marshal() const;
  // Refuses another size or engine type.
  Error Unmarshal(types::ByteView data);
};

struct vmmChMemberProof {
  types::VSign vsign{};
  types::Address proofOwner{};
  types::ShardNum shard = 0;
  bool proxy = false;
  uint16_t tag = 0;  // written only under TF_USE_MSG_TAG

  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

// The text a member signs: its 4-byte big-endian channel member id.
types::Bytes MemberIdSignText(uint32_t chMemberId);

struct msgAskProxyUpdaterJoinVmmChannel {
  types::RoundNum round = 0;
  util::bitset::Bitset coveredList;

  Error Write(types::Writer& w) const;
  // Refuses a set of another size than 64 bits.
  Error Read(types::ByteReader& r);
};

}  // namespace qc::node::vmemgr
