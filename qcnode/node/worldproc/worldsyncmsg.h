// The records of the world sync exchanges (message ids 350 to 358): the
// survey answers of the basis info and of the latest world round state, and
// the requests and answers of the chain, shard, global-info, shard
// round-state, working-shard peer and genesis exchanges.
//
// Written form: the binary codec, fixed-width values big-endian; `tag`
// (MsgTag) takes two bytes only while TF_USE_MSG_TAG is on. Every list count
// read from a peer is checked against the bytes left (count times the
// element's smallest written size) before anything is allocated.
//
// The readers check the layout only. What a value may be (shard counts,
// rounds, times, genesis address) is checked where the record is used, by
// the check functions below, before anything of it reaches the world view.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ledger/store/worldstorage.h"
#include "ledger/world/worldglobalinfo.h"
#include "ledger/world/worldinfo_wrs.h"
#include "ledger/world/worldshardinfo_sync.h"
#include "network/message.h"
#include "network/netsub/prober/peer/peer.h"
#include "node/worldproc/worldnode.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"

namespace qc::node::worldproc {

using types::ByteReader;
using types::Bytes;
using types::ByteView;
using types::MsgTag;
using types::VPublicKey;
using types::Writer;

// The message ids are those of worldnode.h.

// Smallest written sizes of list elements.
inline constexpr uint64_t ShardBaseInfoSize = 12;
// A world round state: its core (134 bytes at the least) and the one-byte
// flag; the votes that may follow the flag can be shorter than a sign hash.
inline constexpr uint64_t WorldRoundStateMinSize = 135;
inline constexpr uint64_t MerkleProofMinSize = 4;
inline constexpr uint64_t ShardRSSyncInfoMinSize = 4;

// The world sync's own bounds on peer values.
// The largest shard count a peer may announce: a world round state's round
// differences hold at most this many shards.
inline constexpr ShardNum MaxSyncShardCount = ledger::difflist::MaxDiffListSize;

// ---- 350: basis info (survey answer) and its argument (a bare round)
struct basisInfoSyncData final : network::IMarshal {
  Address genesisAddr{};
  ShardNum shardCount = 0;
  ShardNum goalShardCount = 0;
  std::vector<ledger::store::ShardBaseInfo> shardBaseInfos;
  RoundNum round = 0;
  RoundNum latestWRSRound = 0;
  Digest latestWRSHash{};
  types::NetworkTime round0StartTime = 0;

  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
  // BLAKE2b-256 over the written form; all zero when it cannot be written.
  Digest CalculateHash() const;
};

// ---- 351: latest world round state
struct latestWRSSyncArg final : network::IMarshal {
  RoundNum round = 0;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct latestWRSSyncData final : network::IMarshal {
  ShardNum shardCount = 0;
  ShardNum goalShardCount = 0;
  std::vector<ledger::store::ShardBaseInfo> shardBaseInfos;
  RoundNum syncWRSRound = 0;
  Digest syncWRSHash{};

  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 352: shards
struct msgRequestShardsSync final : network::IMarshal {
  MsgTag tag;
  VPublicKey senderVKey{};
  RoundNum round = 0;
  ShardNum shardCount = 0;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// Exactly shardCount records follow, without a count of their own.
struct msgReplyShardsSync final : network::IMarshal {
  MsgTag tag;
  RoundNum round = 0;
  ShardNum shardCount = 0;
  std::vector<ledger::world::ShardRSSyncInfo> infos;
  // Refuses infos.size() != shardCount.
  Error Marshal(Writer& w) const override;
  // "shardCount is negative".
  Error Unmarshal(ByteReader& r);
};

// ---- 353 / 354: world round-state chain
struct msgRequestWRSChainSync final : network::IMarshal {
  MsgTag tag;
  VPublicKey senderVKey{};
  RoundNum fromRound = 0;
  Digest fromHash{};
  RoundNum toRound = 0;
  Digest toHash{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgReplyWRSChainSync final : network::IMarshal {
  MsgTag tag;
  std::vector<ledger::world::WorldRoundStatePtr> wrs;
  std::vector<std::shared_ptr<types::MerkleProof>> proof;
  Digest sigHash{};
  std::shared_ptr<ledger::world::WRSSignInfo> sigInfo;
  ledger::world::WorldRoundStatePtr firstWRS;
  // Written: tag, sigHash, wrs (with sign info), proof, sigInfo, firstWRS.
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 355: world global info
struct msgRequestWorldGlobalInfoSync final : network::IMarshal {
  MsgTag tag;
  VPublicKey senderVKey{};
  RoundNum round = 0;
  Digest hash{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgReplyWorldGlobalInfoSync final : network::IMarshal {
  MsgTag tag;
  // Never null after a read.
  std::shared_ptr<ledger::world::WorldGlobalInfoSnapshot> snapshot;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 356: one shard's round states
struct msgRequestShardRSSync final : network::IMarshal {
  MsgTag tag;
  VPublicKey senderVKey{};
  ShardNum shard = 0;
  RoundNum fromRound = 0;
  Digest fromHash{};
  RoundNum toRound = 0;
  Digest toHash{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgReplyShardRSSync final : network::IMarshal {
  MsgTag tag;
  ledger::world::ShardRSSyncInfo info;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 357: a peer of the working shard (no tag)
struct msgRequestWorkingShardPeer final : network::IMarshal {
  Address sender{};
  ShardNum shard = 0;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgReplyWorkingShardPeer final : network::IMarshal {
  network::netsub::prober::peer::Peer info;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 358: genesis info of shard 0
struct msgRequestGenesis0Info final : network::IMarshal {
  MsgTag tag;
  types::LocalTime reqTime = 0;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgReplyGenesis0Info final : network::IMarshal {
  Address genesisAddr{};
  types::NetworkTime round0StartTime = 0;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- value checks of peer answers (nothing is applied before they pass)

// What this node already knows of its network: the genesis address it was
// configured with or has stored (none before the first sync).
struct worldSyncAnchor {
  std::optional<Address> genesisAddr;
};

// A shard count and goal as a peer announces them: 1 <= count <=
// MaxSyncShardCount, count <= goal <= count + 1, and exactly count - 1 base
// infos with rounds that do not fall and transaction counts that are not
// negative, none beyond round when round is given (not 0). Errors: "invalid
// shard count", "invalid goal shard count", "invalid shard base infos".
Error checkShardListValues(ShardNum count, ShardNum goal, const std::vector<ledger::store::ShardBaseInfo>& baseInfos,
                           RoundNum round);
// The basis info of a peer: the shard list as above, a round of at least 1,
// a latest world round state not beyond it, a positive round-0 start time,
// and the genesis address the anchor names (when it names one). Errors:
// those above, "invalid round", "invalid latest wrs round", "invalid round0
// start time", "genesis address mismatched".
Error checkBasisInfoSyncData(const basisInfoSyncData& d, const worldSyncAnchor& anchor);
// The latest-WRS answer: the shard list as above (without the round bound).
Error checkLatestWRSSyncData(const latestWRSSyncData& d);
// The genesis answer of shard 0: a positive round-0 start time and the
// genesis address the anchor names; without an anchor address the answer is
// not taken. Errors: "invalid round0 start time", "genesis address
// mismatched", "no configured genesis address".
Error checkGenesis0Info(const msgReplyGenesis0Info& d, const worldSyncAnchor& anchor);

// Bounds of a working-shard peer record taken from a peer: local addresses
// and the length of every address text.
inline constexpr size_t MaxWorkingShardPeerLocalIPs = 16;
inline constexpr size_t MaxWorkingShardPeerText = 64;
// A working-shard peer answer to a request for `shard`: a record of that
// shard with a node id, at most MaxWorkingShardPeerLocalIPs local addresses
// and no address text longer than MaxWorkingShardPeerText. Errors: "peer of
// another shard", "peer without node id", "too many local addresses",
// "address text too long".
Error checkWorkingShardPeer(const msgReplyWorkingShardPeer& d, ShardNum shard);

}  // namespace qc::node::worldproc
