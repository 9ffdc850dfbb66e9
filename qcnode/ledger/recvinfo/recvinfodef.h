// Receive-info records: one two-phase transfer as its receiver sees it
// (txRecvInfo: the sender's lead, for a contract's payment the VM state, and
// the receiver's activating follow), one incentive payout (incentiveRecvInfo)
// and all lists of one receiver (accountRecvInfo), with their written forms,
// entry hashes, round predicates and round clones.
//
// Rounds: a confirmed round of 0 means "not confirmed"; a state is confirmed
// by r when its confirmed round is not 0 and at most r; r - 1 is unsigned
// 32-bit arithmetic (0 - 1 = 0xFFFFFFFF).
//
// Written forms (binary codec, big-endian):
//   state (TxiState):  hashed (1); hashed: height (4), Hash (32); full: the
//                      transaction's stored form; then ConfirmedRound (4).
//   VM state:          hashed (1); hashed: VtxHeight (4), VtxHash (32); full:
//                      the VM state's form; then VmId (24), ConfirmedRound (4).
//   transfer entry:    Sender (24), three presence bytes (lead, VM state,
//                      follow), the present states in that order, then
//                      LeadTxProof as an optional value.
//   incentive entry:   EarnedShard (4), EarnedRound (4), AddRound (4),
//                      AddShardRound (4), follow present (1), hashed (1),
//                      Hash (32) or PivotSummary and Proof, then the follow.
//   receiver's lists:  receive list, incentive list, timeout list, each a
//                      Count7 list; the address is not written.
// A state read in hashed form carries a placeholder transaction (TxDummy,
// kind code 0) holding only the height.
//
// Hash forms: a state gives 36 bytes (its link hash, then ConfirmedRound), a
// VM state 60 (its hash, VmId, ConfirmedRound); hashed and full states give
// the same bytes, so an entry reduced to hashes hashes like the full entry.
//
// Ownership: entries and states are held through shared_ptr. Clones copy the
// entry and its state records and share transactions, VM states, stored
// hashes and proofs of pivot summaries (which nothing changes in place);
// LeadTxProof is deep-copied. Decoding always builds fresh records.
//
// Records are used on the node's processing thread only; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ledger/account/pivotstate.h"
#include "ledger/store/ledgerproof.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/error.h"

namespace qc::ledger::recvinfo {

// List kinds.
inline constexpr int RI_RECEIVE = 0;
inline constexpr int RI_TIMEOUT = 1;

using types::Address;
using types::ByteReader;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::ShortDigest;
using types::TxHeight;
using types::TxKey;
using types::TxPtr;
using types::Writer;

// The smallest written transfer entry: sender, three presence bytes, a lead
// in hashed form (41 bytes; a hashed VM state takes 65) and the proof's
// presence byte.
inline constexpr uint64_t TxRecvInfoMinSize = 69;
// The smallest written incentive entry: four numbers, two flags and a Hash.
inline constexpr uint64_t IncentiveRecvInfoMinSize = 50;

// One native transaction inside a record.
struct TxiState {
  TxPtr Tx;
  RoundNum ConfirmedRound = 0;
  std::optional<Digest> Hash;  // hashed form: the link hash of Tx

  TxiState() = default;
  TxiState(TxPtr tx, RoundNum confirmedRound) : Tx(std::move(tx)), ConfirmedRound(confirmedRound) {}

  std::shared_ptr<TxiState> Copy() const { return std::make_shared<TxiState>(*this); }
  // The stored Hash, else the link hash of Tx. The link hash of Tx is kept
  // while Tx is the same record with the same cached signed hash (which
  // every change of the record's hash inputs drops).
  Result<Digest> GetLinkHash() const;

 private:
  mutable const types::TxData* linkTx = nullptr;
  mutable std::shared_ptr<const Digest> linkSigned;
  mutable Digest link{};
};
using TxiStatePtr = std::shared_ptr<TxiState>;

// A VM transaction state that pays the receiver.
struct VtxiState {
  std::shared_ptr<types::VmTxState> Vtx;  // none after reading the hashed form
  Address VmId{};
  RoundNum ConfirmedRound = 0;
  std::optional<Digest> VtxHash;  // hashed form: the hash of Vtx
  TxHeight VtxHeight = 0;

  std::shared_ptr<VtxiState> Copy() const { return std::make_shared<VtxiState>(*this); }
  // The stored VtxHash, else the hash of Vtx.
  Result<Digest> GetVtxHash() const;
};
using VtxiStatePtr = std::shared_ptr<VtxiState>;

Error writeTxiState(Writer& w, const TxiState& s);
// A fresh state.
Error ReadTxiState(ByteReader& r, TxiStatePtr& s);
Error writeVtxiState(Writer& w, const VtxiState& s);
Error readVtxiState(ByteReader& r, VtxiStatePtr& s);
Error writeTxiStateHash(Writer& w, const TxiState& s);
Error writeVtxiStateHash(Writer& w, const VtxiState& s);

// State predicates; each is false for an absent state.
bool isConfirmed(const TxiState* s, RoundNum r);
bool isConfirmed(const VtxiState* s, RoundNum r);
// Confirmed by r - 1.
bool CanAddInCalculatingRecvHash(const TxiState* s, RoundNum r);
bool CanAddInCalculatingRecvHash(const VtxiState* s, RoundNum r);
// Not confirmed yet and the transaction's round lies before r.
bool canConfirm(const TxiState* s, RoundNum r);
// The activation limit L of the lead is 0 or round < L.
bool canActivate(const TxiState* s, RoundNum round);
// Both absent, or both present and the same transaction: equal signed
// hashes, or equal link hashes when either is in hashed form.
bool isCompatible(const TxiState* a, const TxiState* b);
// Both absent, or both present with equal VmId and equal VM states.
bool isCompatible(const VtxiState* a, const VtxiState* b);

// One transfer in a receive list (list kind 0) or timeout list (any other).
struct txRecvInfo {
  Address Sender{};
  TxiStatePtr TxiLead;
  VtxiStatePtr VtxiLead;
  TxiStatePtr TxiFollow;
  std::shared_ptr<store::AddrTxCombinedProof> LeadTxProof;

  // The VM state's reference (owner, index) for a TX_LEAD_VTX lead with a
  // full VM state; else Sender and the lead's height.
  TxKey GetKey() const;
  bool IsLeadVtx() const;
  // The VM state's short reference link for a TX_LEAD_VTX lead with a full
  // VM state; else the first 8 bytes of the lead's link hash.
  ShortDigest GetLeadTxLink() const;

  bool canLeadActivate(RoundNum round) const;
  bool IsLeadConfirmed(RoundNum confirmingRound) const;
  RoundNum GetLeadConfirmedRound() const;
  bool IsActivationTimeout(RoundNum round) const;
  bool IsActivationTimeoutInRound(RoundNum prevRound, RoundNum round) const;
  bool isPrunable(int riType, RoundNum pruneRound) const;
  bool CanAddInCalculatingRecvHash(int riType, RoundNum confirmedRound, RoundNum confirmingRound) const;
  // Leads, VM states and follows compatible with equal confirmed rounds.
  bool isEqual(const txRecvInfo& other) const;

  bool SetLeadConfirmedRound(RoundNum r, bool checkTimeout);
  bool SetFollowConfirmedRound(RoundNum r);
  bool correctLeadNotToIncludedInHash(RoundNum confirmedRound);
  bool correctFollowNotToIncludedInHash(RoundNum confirmedRound);
  // Without a follow: a TX_FINALIZE follow confirmed at confirmedRound + 1.
  void forceToFinalize(RoundNum confirmedRound);

  // BlankDigest when the entry does not count.
  Digest calculateHash(int riType, RoundNum confirmedRound, RoundNum confirmingRound) const;
  Digest calculateHashIgnoreConfirmedRound(RoundNum confirmingRound) const;

  std::shared_ptr<txRecvInfo> clone() const;
  std::shared_ptr<txRecvInfo> cloneConfirmedInfo(RoundNum confirmingRound) const;
  std::shared_ptr<txRecvInfo> cloneUnconfirmedInfo(RoundNum confirmingRound) const;

  // An entry with neither a lead nor a VM state is refused on both sides
  // ("receive entry without lead").
  Error Write(Writer& w) const;
  // Reads a fresh entry.
  Error Read(ByteReader& r);
};
using TxRecvInfoPtr = std::shared_ptr<txRecvInfo>;
using TxRecvInfos = std::vector<TxRecvInfoPtr>;

// By key owner (24 bytes, unsigned), then key height.
int Compare(const txRecvInfo& a, const txRecvInfo& b);

// One incentive payout of a receiver.
struct incentiveRecvInfo {
  ShardNum EarnedShard = 0;
  RoundNum EarnedRound = 0;
  account::PivotSummaryInfo PivotSummary;
  RoundNum AddRound = 0;
  RoundNum AddShardRound = 0;
  types::MerkleProof Proof;
  std::optional<Digest> Hash;  // hashed form: stands in for PivotSummary and Proof
  TxiStatePtr TxiFollow;

  bool isPrunable(RoundNum pruneRound) const;
  bool SetFollowConfirmedRound(RoundNum r);
  bool correctFollowNotToIncludedInHash(RoundNum confirmedRound);

  Digest calculateHash(RoundNum confirmedRound, RoundNum confirmingRound) const;

  // A copy with a copied follow state.
  std::shared_ptr<incentiveRecvInfo> copy() const;
  std::shared_ptr<incentiveRecvInfo> cloneConfirmedInfo(RoundNum confirmingRound) const;
  std::shared_ptr<incentiveRecvInfo> cloneUnconfirmedInfo(RoundNum confirmingRound) const;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};
using IncentiveRecvInfoPtr = std::shared_ptr<incentiveRecvInfo>;
using IncentiveRecvInfos = std::vector<IncentiveRecvInfoPtr>;

// By EarnedShard, then EarnedRound.
int compare(const incentiveRecvInfo& a, const incentiveRecvInfo& b);
// BLAKE2b-256 of the written PivotSummary and Proof; BlankDigest when a write fails.
Digest calcRecvPivotAndProofHash(const incentiveRecvInfo& info);

// All lists of one receiver.
struct accountRecvInfo {
  Address addr{};
  TxRecvInfos txRecvInfos;  // list kind 0
  IncentiveRecvInfos incentiveRecvInfos;
  TxRecvInfos timeoutRecvInfos;  // list kind 1

  const Address& getAddr() const { return addr; }
  // The receive list for 0, the timeout list for any other value.
  TxRecvInfos& getTxRecvInfos(int riType) { return riType == 0 ? txRecvInfos : timeoutRecvInfos; }
  const TxRecvInfos& getTxRecvInfos(int riType) const { return riType == 0 ? txRecvInfos : timeoutRecvInfos; }
  bool isEmpty() const { return txRecvInfos.empty() && incentiveRecvInfos.empty() && timeoutRecvInfos.empty(); }

  std::shared_ptr<accountRecvInfo> DeepCopy() const;
  // None when all three lists come out empty.
  std::shared_ptr<accountRecvInfo> cloneConfirmedInfo(RoundNum confirmingRound, bool excludeTxRecvInfos) const;
  std::shared_ptr<accountRecvInfo> cloneUnconfirmedInfo(RoundNum confirmingRound) const;

  Error write(Writer& w) const;
  // Fresh lists; the address is left as it is.
  Error read(ByteReader& r);
};
using AccountRecvInfoPtr = std::shared_ptr<accountRecvInfo>;

// The per-receiver map of a holder or snapshot, keyed by the full address
// (two receivers sharing their first 20 bytes keep separate records); its
// order is ascending unsigned address bytes.
using AccountRecvInfoMap = std::map<Address, AccountRecvInfoPtr>;

}  // namespace qc::ledger::recvinfo
