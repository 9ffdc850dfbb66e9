// World round states: the record the world committee agrees on once per
// round (WorldRoundState with its core WRSCore and the votes WRSSignInfo),
// its written forms, its hashes and the traits through which the generic
// hash-chain code (types/HSMT) walks the world chain.
//
// Written form of WRSCore (binary codec, big-endian): Height, NextRound,
// TotalTxCount (8, signed), TotalSupply (Currency), TotalUnactivatedBalance
// (8), RootHash, GlobalInfoHash, AddShardRound, FeeLevel, JumpDist, PrevLink,
// PrevNextRound, JumpLink (32 bytes, only when JumpDist is not 0), RoundDiffs.
// WRSSignInfo: Count7 and each vote (Voter 24, Weight 2, Sign 64).
// WorldRoundState: the core, a flag byte, then the votes (flag 1) or SigHash
// (flag 0).
//
// Hashes (B = BLAKE2b-256): state hash B(core); validators hash B of the
// votes ordered by voter, without a count; object hash
// B(B(B(core) || SigHash) || RootHash); link hash
// B(B(B(index digest || object hash) || PrevLink) [|| JumpLink]).
//
// A vote list never holds two votes of one voter: its hash orders by voter
// only, so such a list would not hash alike on every node. Reading one is
// refused ("duplicated voter").
//
// Plain values on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ledger/difflist/difflist.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/store/storageset.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "types/HSMT/hsmt.h"
#include "util/cerrors/error.h"

namespace qc::ledger::world {

using difflist::DiffList;
using types::Address;
using types::BlockHeight;
using types::ByteReader;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::Writer;

inline constexpr uint64_t WrsVoteSize = 90;

struct WRSCore {
  BlockHeight Height = 0;
  RoundNum NextRound = 0;
  types::TotalTxHeight TotalTxCount = 0;
  Currency TotalSupply;
  uint64_t TotalUnactivatedBalance = 0;
  Digest RootHash{};
  DiffList RoundDiffs;
  Digest GlobalInfoHash{};
  RoundNum AddShardRound = 0;
  uint8_t FeeLevel = 0;
  uint8_t JumpDist = 0;
  std::optional<Digest> JumpLink;
  Digest PrevLink{};
  RoundNum PrevNextRound = 0;

  // A jump link present without JumpDist, or JumpDist without a link, is
  // refused ("invalid jump link"): the reader could not read it back.
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  // Every field but Height.
  bool Equal(const WRSCore& o) const;
  // A validated world round state has a non-blank RootHash.
  bool IsValidated() const { return RootHash != types::BlankDigest; }
};

struct WRSSignInfo {
  std::vector<roundstate::VoteInfo> Validators;

  Error Write(Writer& w) const;
  // Refuses a list with two votes of one voter.
  Error Read(ByteReader& r);
  Digest CalculateHash() const;
  bool HasDuplicateVoter() const;
  // The vote of the voter, or null.
  const roundstate::VoteInfo* FindVote(const Address& voter) const;
};

struct WorldRoundState {
  WRSCore Core;
  Digest SigHash{};
  std::shared_ptr<WRSSignInfo> SigInfo;

  Error Write(Writer& w, bool writeSigInfo) const;
  Error Read(ByteReader& r);
  // The state hash of the core.
  Digest CalculateHash() const;
  // The link hash (refreshes SigHash from the votes).
  Digest CalculateLinkHash();
  // SigHash from the votes when they are present.
  void RefreshSigHash();
  // Sets (or drops, with null) the votes and refreshes SigHash.
  void SetSigInfo(std::shared_ptr<WRSSignInfo> si);

  bool IsBlank() const { return Core.RootHash == types::BlankDigest; }
  bool IsAddShardRound(RoundNum round) const { return Core.AddShardRound > 1 && round >= Core.AddShardRound; }
  int GetShardCount() const;
  int GetRoundDiff(ShardNum shard) const;
  RoundNum GetRound() const { return Core.NextRound; }
  RoundNum GetPrevRound() const { return Core.PrevNextRound; }

  // An independent copy (the votes copied too).
  std::shared_ptr<WorldRoundState> DeepCopy() const;
};

using WorldRoundStatePtr = std::shared_ptr<WorldRoundState>;

Error WriteWRSWithSignFunc(Writer& w, const WorldRoundState& wrs);
Digest CalculateWRSHash(const WRSCore& core);
Digest CalculateValidatorsHash(const std::vector<roundstate::VoteInfo>& votes);
// The object hash; the record's SigHash is refreshed from its votes.
Digest CalculateWRSObjHash(WorldRoundState& wrs);
// The link hash; all zero for an absent record.
Digest CalculateWRSLinkHash(const WorldRoundStatePtr& wrs);

struct WrsHsmtTraits {
  static bool IsNil(const WorldRoundStatePtr& o) { return !o; }
  static BlockHeight GetIndex(const WorldRoundStatePtr& o) { return o->Core.Height; }
  static Digest GetIndexHash(const WorldRoundStatePtr& o) { return types::HSMT::detail::IndexDigest(o->Core.Height); }
  static const Digest& GetPrevLink(const WorldRoundStatePtr& o) { return o->Core.PrevLink; }
  static BlockHeight GetPrevIndex(const WorldRoundStatePtr& o) { return o->Core.Height - 1; }
  static const Digest* GetJumpLink(const WorldRoundStatePtr& o) {
    return o->Core.JumpLink ? &*o->Core.JumpLink : nullptr;
  }
  static uint8_t GetJumpDist(const WorldRoundStatePtr& o) { return o->Core.JumpDist; }
  static Digest CalculateObjHash(const WorldRoundStatePtr& o) { return CalculateWRSObjHash(*o); }
};

// Decides whether a peer's vote on a world round state is a valid vote of
// the world committee of that round (membership and signature).
class IWorldVoteChecker {
 public:
  virtual ~IWorldVoteChecker() = default;
  virtual bool CheckWorldVote(const WorldRoundState& wrs, const roundstate::VoteInfo& vote) const = 0;
};

using WrsChain = types::HSMT::Chain<WorldRoundStatePtr, BlockHeight, WrsHsmtTraits>;

// The record of `round` from "wrs" (absent on any read error); from signRound
// on its votes from "wrsn" are attached when they are stored and hash to the
// record's SigHash.
WorldRoundStatePtr getWRS(RoundNum round, RoundNum signRound, const store::LedgerStorageWorld& storage);

}  // namespace qc::ledger::world
