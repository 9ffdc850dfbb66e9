// Round-state records: the agreed state of a shard round (RoundState with
// its core RSCore, the proposer, the other proposer candidates and the
// precommit votes) and the epoch-change record it may carry
// (IncentiveInfo), with their one written form, their hashes and their
// equality tests.
//
// Written forms (binary codec, integers big-endian):
//   RSCore: NextRound, AcctHash, TotalAddedTxCount (8, signed),
//     TotalShardSupply (Currency), TotalUnactivatedBalance (8), RecvHash,
//     ExpressTxRefHash, DirHash, VmPreviewHash, PrevLink, PrevNextRound,
//     PruneRound, IncentiveHash, a presence byte, the IncentiveInfo.
//   RoundState: RSCore, the vote count (Count7), the votes (Voter 24,
//     Weight 2, Sign 64: 90 bytes each); when there are votes, Proposer and
//     the sub-proposers (Count7; Proposer 24, VrfProof with a Count15
//     length). A record without votes ends after the count.
//   IncentiveInfo: Round, TotalIncentive, TotalVoteCastCount, StartRound,
//     EndRound, NewEpoch, NewEpochRound, PivotSummaryHash, PivotStake,
//     EvictedStake, PivotVoteCredit, SplitShard, SplitTrial,
//     EvictToUnstableIndex (2, signed), NewEpochPivotStateHash,
//     NewEpochShardPivotStateHash, PrevIncentiveRound, PrevLink; with
//     SplitShard a presence byte and the plane (four big-endian doubles);
//     EvictNodes (Count7, 24 bytes each); RetireAccounts (Count7; owner 24,
//     height 4).
//
// Hashes: CalculateHash is BLAKE2b-256 of the signed bytes (proposer, then
// the core); the Merkle sibling hash adds the votes and sub-proposers in
// ascending byte order of their addresses (so the stored order does not
// change it); the link hash is H(sibling hash, core PrevLink).
//
// Plain values; DeepCopy gives independent copies. No locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "types/tx/txbase.h"
#include "types/keys/validationkey.h"
#include "util/bigmath/bigmath.h"
#include "util/cerrors/error.h"

namespace qc::ledger::roundstate {

using types::Address;
using types::ByteReader;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::Writer;

inline constexpr uint64_t MinRSSize = 236;
// The smallest written IncentiveInfo: the fixed fields, three zero amounts
// (two bytes each), no plane and two empty lists.
inline constexpr uint64_t MinIncentiveInfoSize = 172;
inline constexpr uint64_t VoteInfoSize = 90;
// The smallest written sub-proposer: the address and an empty proof's
// Count15. (The vote size, 90, would refuse a state with short proofs that
// ends its buffer, one this writer produces.)
inline constexpr uint64_t SubProposerMinSize = 26;
inline constexpr uint64_t RetireTxKeySize = 28;

struct VoteInfo {
  Address Voter{};
  uint16_t Weight = 0;
  types::VSign Sign{};
  Error Write(Writer& w) const { return types::BinaryWrites(w, Voter, Weight, Sign); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, Voter, Weight, Sign); }
  bool operator==(const VoteInfo&) const = default;
};

struct SubProposer {
  Address Proposer{};
  types::BinData VrfProof;
  Error Write(Writer& w) const { return types::BinaryWrites(w, Proposer, VrfProof); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, Proposer, VrfProof); }
  bool operator==(const SubProposer&) const = default;
};

struct IncentiveInfo {
  RoundNum Round = 0;
  Currency TotalIncentive;
  uint32_t TotalVoteCastCount = 0;
  RoundNum StartRound = 0;
  RoundNum EndRound = 0;
  types::EpochNum NewEpoch = 0;
  RoundNum NewEpochRound = 0;
  Digest PivotSummaryHash{};
  Currency PivotStake;
  Currency EvictedStake;
  uint32_t PivotVoteCredit = 0;
  bool SplitShard = false;
  std::shared_ptr<util::bigmath::Point4> SplitPlane;
  uint8_t SplitTrial = 0;
  std::vector<Address> EvictNodes;
  int16_t EvictToUnstableIndex = 0;
  std::vector<types::TxKey> RetireAccounts;
  Digest NewEpochPivotStateHash{};
  Digest NewEpochShardPivotStateHash{};
  RoundNum PrevIncentiveRound = 0;
  Digest PrevLink{};

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  Digest CalculateHash() const;
  bool Equal(const IncentiveInfo* other, bool withNewEpochStateHash) const;
  std::shared_ptr<IncentiveInfo> deepCopy() const;
};

bool IncentiveInfoEqual(const IncentiveInfo* a, const IncentiveInfo* b, bool withNewEpochStateHash);

struct RSCore {
  RoundNum NextRound = 0;
  Digest AcctHash{};
  types::TotalTxHeight TotalAddedTxCount = 0;
  Currency TotalShardSupply;
  uint64_t TotalUnactivatedBalance = 0;
  Digest RecvHash{};
  Digest ExpressTxRefHash{};
  Digest DirHash{};
  Digest VmPreviewHash{};
  Digest PrevLink{};
  RoundNum PrevNextRound = 0;
  RoundNum PruneRound = 0;
  Digest IncentiveHash{};
  std::shared_ptr<IncentiveInfo> Incentive;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  bool Equal(const RSCore& o) const { return EqualWithoutPrevLink(o) && EqualPrevLink(o); }
  bool EqualWithoutPrevLink(const RSCore& o) const;
  bool EqualPrevLink(const RSCore& o) const { return PrevLink == o.PrevLink; }
  bool CheckIncentiveHash(const Digest* prevIncentiveHash) const;
};

struct RoundState {
  RSCore Core;
  Address Proposer{};
  std::vector<SubProposer> SubProposers;
  std::vector<VoteInfo> Validators;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);

  Digest CalculateHash() const;
  Digest CalculateMerkleSiblingHash() const;
  Digest CalculateLinkHash() const;
  bool IsBlank() const { return Core.AcctHash == types::BlankDigest && Proposer == Address{}; }
  std::pair<bool, RoundNum> IsEpochChanged() const;
  RoundState DeepCopy() const;

  RoundNum GetRound() const { return Core.NextRound; }
  RoundNum GetPrevRound() const { return Core.PrevNextRound; }
  const Digest& GetAccountsHash() const { return Core.AcctHash; }
  types::TotalTxHeight GetTotalAddedTxCount() const { return Core.TotalAddedTxCount; }
  const Currency& GetTotalShardSupply() const { return Core.TotalShardSupply; }
  uint64_t GetTotalUnactivatedBalance() const { return Core.TotalUnactivatedBalance; }
  const Digest& GetRecvListHash() const { return Core.RecvHash; }
  const Digest& GetExpressTxRefHash() const { return Core.ExpressTxRefHash; }
  const Digest& GetDirHash() const { return Core.DirHash; }
  const Digest& GetVmPreviewHash() const { return Core.VmPreviewHash; }
  const IncentiveInfo* GetIncentive() const { return Core.Incentive.get(); }
  const Digest& GetIncentiveHash() const { return Core.IncentiveHash; }
  const Digest& GetPrevLink() const { return Core.PrevLink; }
};

using RoundStatePtr = std::shared_ptr<RoundState>;

// Appends the signed bytes (proposer, then the core) to buf.
types::Bytes& SerializeRSInfo(types::Bytes& buf, const Address& proposer, const RSCore& core);

}  // namespace qc::ledger::roundstate
