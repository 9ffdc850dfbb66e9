// Summary records and alive flags of accounts.
//
// SummaryInfo stands in for the pruned bottom of an account's chain: the
// state the removed transactions had built up and, by account kind, a user,
// contract or VM-engine part. It is stored beside the account record, sent
// in sync data and hashed into the account's leaf.
//
// Written form (binary codec): a flag byte (bit 0 user part, bit 1 contract
// part, bit 2 VM-engine part), Round, Height, Balance, StoredDataHeight,
// TokenHash, AssetHash, SetRound, PrevHash; in the readable form (the one
// stored and sent) then TxLink and StoredDataHash; then CreatedTokens (Count7
// and 24 bytes each); then the parts whose bits are set, user first:
//   user:     Pkey, KeyBindHash (8), Vpkey (33), TargetRepresentative (24),
//             BaseGrant, LinkVoteCredit, LinkVoteCastCount (4 each),
//             SumBalance, SumBalanceCount (2), IsReliableNode (1),
//             LockBalances (Count7, then SysId and LockBalance each)
//   contract: SysType, Code, SysId, VMStateHash, GatheredFuel,
//             LastRewarded (4), TokenBalances
//   VM engine: SysType, Creator (24), PrevBlock
// The form without TxLink and StoredDataHash feeds only the hash.
//
// Summary hash: H(hx, hd) with hx = BLAKE2b-256 of that short form and
// hd = H(TxLink, StoredDataHash), so TxLink and StoredDataHash can be
// proven without the rest.
//
// Alive flags: an on/off list over rounds whose states are OnOffState
// values; every state but AF_off counts as alive. Written as the event count
// (Count15) and 5 bytes per event (Pos big-endian, On).
//
// Plain values; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ledger/store/tablefamily.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"
#include "types/assets/tokenlist.h"
#include "types/keys/validationkey.h"
#include "types/tx/vmtxstate.h"
#include "util/onofflist/onofflist.h"

namespace qc::ledger::account {

using types::Address;
using types::ByteReader;
using types::Currency;
using types::Digest;
using types::MerkleProof;
using types::RoundNum;
using types::ShortDigest;
using types::TokenID;
using types::TxHeight;
using types::Writer;

// ---------------------------------------------------------------------------
// Alive flags.

using OnOffState = uint8_t;
inline constexpr OnOffState AF_off = 0;
inline constexpr OnOffState AF_emigrating = 1;
inline constexpr OnOffState AF_immigrating = 2;
inline constexpr OnOffState AF_reviving = 3;
inline constexpr OnOffState AF_splitting0 = 4;
inline constexpr OnOffState AF_splitting1 = 5;
inline constexpr OnOffState AF_on = 6;

using AliveFlagEvent = util::onofflist::Event<RoundNum, OnOffState>;

struct onOffTraits {
  static const AliveFlagEvent& InitialEvent() {
    static const AliveFlagEvent e{0, AF_off};
    return e;
  }
  static constexpr int EventSize() { return 5; }
};

using AliveFlags = util::onofflist::OnOffList<RoundNum, OnOffState, onOffTraits>;

inline bool afev_isAlive(OnOffState s) { return s != AF_off; }
// The state at position p is not off.
bool af_isAliveAtPos(const AliveFlags& list, RoundNum p);
// BLAKE2b-256 of the event's 5 written bytes.
Digest CalculateAliveFlagHash(const AliveFlagEvent& ev);

// ---------------------------------------------------------------------------
// Summary records.

inline constexpr uint8_t summaryflag_UserInfo = 1;
inline constexpr uint8_t summaryflag_ContractInfo = 2;
inline constexpr uint8_t summaryflag_VmEngineInfo = 4;
// The smallest written lock balance: the VM engine address and a Currency.
inline constexpr uint64_t VmeLockBalanceMinSize = 26;

struct UserSummaryInfo {
  types::FlexPublicKey Pkey;
  ShortDigest KeyBindHash{};
  types::VPublicKey Vpkey{};
  Address TargetRepresentative{};
  uint32_t BaseGrant = 0;
  uint32_t LinkVoteCredit = 0;
  uint32_t LinkVoteCastCount = 0;
  Currency SumBalance;
  int16_t SumBalanceCount = 0;
  std::vector<types::VmeLockBalance> LockBalances;  // ordered by SysId
  bool IsReliableNode = false;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct ContractSummaryInfo {
  Address SysId{};
  types::BinData SysType;
  types::BinData Code;
  Digest VMStateHash{};
  Currency GatheredFuel;
  types::BlockHeight LastRewarded = 0;
  types::TokenValues TokenBalances;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct VmEngineSummaryInfo {
  types::BinData SysType;
  Address Creator{};
  types::VmEngineBlock PrevBlock;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct SummaryInfo {
  RoundNum Round = 0;
  TxHeight Height = 0;
  Digest TxLink{};
  Currency Balance;
  TxHeight StoredDataHeight = 0;
  Digest StoredDataHash{};
  Digest TokenHash{};
  std::vector<TokenID> CreatedTokens;  // ascending, no duplicates
  Digest AssetHash{};
  RoundNum SetRound = 0;
  Digest PrevHash{};
  std::shared_ptr<UserSummaryInfo> UserInfo;
  std::shared_ptr<VmEngineSummaryInfo> VmEngineInfo;
  std::shared_ptr<ContractSummaryInfo> ContractInfo;

  // The readable form.
  Error Write(Writer& w) const { return write(w, true); }
  Error write(Writer& w, bool readable) const;
  Error Read(ByteReader& r);

  Digest calculateHashExcludeDataHash() const;
  Digest CalculateHash() const;
  // Extend the proof by two levels (to the summary hash); the same proof.
  MerkleProof& GenerateProofFromTxLink(MerkleProof& proof) const;
  MerkleProof& GenerateProofFromStoredDataHash(MerkleProof& proof) const;

  Digest GetStoredDataHash() const { return StoredDataHash; }
  Digest GetTokenHash() const { return TokenHash; }
  types::TokenValues GetTokenBalances() const;
  bool Valid() const { return Round != 0; }
  // An independent copy (parts copied too).
  SummaryInfo DeepCopy() const;
};

// Hashes of an absent summary are the blank digest.
inline Digest CalculateSummaryHash(const SummaryInfo* s) { return s ? s->CalculateHash() : Digest{}; }
inline Digest CalculateSummaryHashExcludeDataHash(const SummaryInfo* s) {
  return s ? s->calculateHashExcludeDataHash() : Digest{};
}

}  // namespace qc::ledger::account
