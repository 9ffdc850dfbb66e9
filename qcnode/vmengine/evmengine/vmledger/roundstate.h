// VM round states: what a VM engine's committee agrees on for each VM round.
//
// RSCore (117 + 26 per reward bytes, big-endian): Height (4), NextRound (4),
// Hash (32, accounts snapshot root at NextRound), TotalAddedTxCount (8,
// signed), CStateHash (32), PrevLink (32), PrevNextRound (4), the reward count
// (1 byte, at most 10) and each reward (Receiver 24, Weight 2).
//
// VmRSSignInfo: the votes (Count7 count, 90 bytes each); only while
// TF_USE_VMRS_MULTI_SIGN is on, then a presence byte and, after a 1, the
// aggregated nonce (33), the multi-signature (32) and the cosigners (Count7
// count, 24 bytes each). Votes and a multi-signature never go together.
//
// VmRoundState: the core, the sign info, then the proposer (24) only when
// the sign info holds votes or a multi-signature.
//
// Hashes (B = BLAKE2b-256):
//   CalculateHash              B(Proposer ‖ core)
//   CalculateMerkleSiblingHash B(Proposer ‖ core ‖ sign-info digest)
//   CalculateLinkHash          B(CalculateMerkleSiblingHash ‖ PrevLink)
// The sign-info digest is B(votes sorted by voter, 90 bytes each), or with the
// switch on and a multi-signature present B(MultiSign ‖ AggregatedNonce ‖
// cosigners). Voters sign SerializeRSInfo: Proposer ‖ core.
//
// Copies share the reward list and the nonce and signature bytes; those are
// never changed in place once a round state is built. Plain values without
// locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/vmledger/summary.h"

namespace qc::vmengine::evmengine::vmledger {

using ledger::roundstate::VoteInfo;
using types::Bytes;
using types::TotalTxHeight;
using types::VmReward;

inline constexpr size_t RSCoreBaseSize = 117;
inline constexpr size_t VmRewardSize = 26;
inline constexpr size_t VoteInfoSize = 90;
inline constexpr size_t AggregatedNonceSize = 33;
inline constexpr size_t MultiSignSize = 32;

inline const Error ErrInvalidRewardCount = Error::Text("invalid reward count");
inline const Error ErrMultiAndOldSigns = Error::Text("it has a multi-sign but also old signs");

struct RSCore {
  BlockHeight Height = 0;
  RoundNum NextRound = 0;
  Digest Hash{};
  TotalTxHeight TotalAddedTxCount = 0;
  Digest CStateHash{};
  Digest PrevLink{};
  RoundNum PrevNextRound = 0;
  std::shared_ptr<const std::vector<VmReward>> Rewards;  // none: no rewards

  Error Write(Writer& w) const;
  // Refuses a count above 10 before reading any entry.
  Error Read(ByteReader& r);
  // All but Height and NextRound.
  bool Equal(const RSCore& o) const;
  size_t RewardCount() const { return Rewards ? Rewards->size() : 0; }
};

struct VmRSSignInfo {
  std::vector<VoteInfo> Validators;
  std::shared_ptr<const Bytes> AggregatedNonce;
  std::shared_ptr<const Bytes> MultiSign;  // present: a multi-signature exists
  std::vector<Address> Cosigners;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  // With the switch off only the votes, without the consistency check; the
  // bytes are those of Write either way.
  Error WriteSignInfo(Writer& w) const;
  Error ReadSignInfo(ByteReader& r);
  void DeepCopyFrom(const VmRSSignInfo& src) { *this = src; }
  Digest CalculateHash() const;
  bool HasSigns() const { return !Validators.empty() || MultiSign != nullptr; }
};

struct VmRoundState {
  RSCore Core;
  Address Proposer{};
  VmRSSignInfo SignInfo;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  Digest CalculateHash() const { return _calculateHash(false); }
  Digest CalculateMerkleSiblingHash() const { return _calculateHash(true); }
  Digest CalculateLinkHash() const;
  Digest _calculateHash(bool includeVoteInfo) const;
  std::shared_ptr<VmRoundState> DeepCopy() const { return std::make_shared<VmRoundState>(*this); }
  // Hash, CStateHash and Proposer all zero.
  bool IsBlank() const;
};

using VmRoundStatePtr = std::shared_ptr<VmRoundState>;

// Appends Proposer ‖ core: the bytes voters sign.
Bytes& SerializeRSInfo(Bytes& buf, const Address& proposer, const RSCore& core);

Digest calculateValidatorsHash(const std::vector<VoteInfo>& votes);
Digest calculateMultiSignHash(const Bytes& multiSign, const Bytes& aggNonce, const std::vector<Address>& cosigners);

}  // namespace qc::vmengine::evmengine::vmledger
