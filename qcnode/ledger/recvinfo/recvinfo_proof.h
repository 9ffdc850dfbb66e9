// Proofs cut from the receive-hash trees: that one transfer entry of a
// receiver counts in a validated round state (RecvInfoProof, sent as
// MsgRecvInfoProof), that a transfer was still not activated after its
// activation limit (TxTimeoutProof), and the ledger-side builders that pick
// the round to prove in (RecvInfoProver).
//
// Written forms (binary codec, big-endian):
//   RecvInfoProof      the Merkle proof, ConfirmedRound (4), ConfirmingRound (4)
//   MsgRecvInfoProof   Shard (4, signed), the RecvInfoProof form, the entry
//   TxTimeoutProof     exactly a MsgRecvInfoProof
//
// All on the node's processing thread.
#pragma once

#include <memory>
#include <optional>
#include <tuple>

#include "ledger/recvinfo/recvinfo.h"
#include "ledger/world/worldinfo_rsview.h"
#include "types/assets/merkle.h"

namespace qc::ledger::recvinfo {

// "recv info to confirm does not exist", "owner does not exist".
const Error& ErrRecvInfoNotExist();
const Error& ErrOwnerNotExist();

struct RecvInfoProof {
  types::MerkleProof RecvInfoProof;
  RoundNum ConfirmedRound = 0;
  RoundNum ConfirmingRound = 0;

  // The entry's hash (list kind 0, with the proof's rounds) folded through
  // every sibling equals checkHash; an entry that does not count proves
  // nothing.
  bool VerifyRecvInfoProof(const txRecvInfo& recvInfo, const Digest& checkHash) const;
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct MsgRecvInfoProof {
  ShardNum Shard = 0;  // the receiver's shard
  TxRecvInfoPtr RecvInfo;
  qc::ledger::recvinfo::RecvInfoProof RecvInfoProof;

  Error Marshal(Writer& w) const;
  // Reads into a fresh entry.
  Error Unmarshal(ByteReader& r);
};

struct TxTimeoutProof : MsgRecvInfoProof {
  Error Write(Writer& w) const { return Marshal(w); }
  Error Read(ByteReader& r) { return Unmarshal(r); }

  // Against the validated round states of the receiver's shard: error 47
  // "no rs", error 25 "invalid round"; "no timeout entry" when the carried
  // entry is not a lead that waits without follow.
  std::pair<bool, Error> Verify(world::IShardRSView& wi) const;
  ShardNum GetTimeoutShard() const { return Shard; }
  RoundNum GetConfirmingRound() const { return RecvInfoProof.ConfirmingRound; }
  TxPtr GetTimeoutTx() const { return RecvInfo && RecvInfo->TxiLead ? RecvInfo->TxiLead->Tx : nullptr; }
};

// The receiver tree's root over the lists with C and R as the receiver's
// rounds; BlankDigest when nothing counts.
Digest CalculateAccountRecvListHash(const AccountRecvList& accInfo, RoundNum confirmedRound,
                                    RoundNum confirmingRound);

// What the proof builders need of the ledger beyond ILedgerForRecvInfoHolder.
class IRecvInfoProofLedger {
 public:
  virtual ~IRecvInfoProofLedger() = default;
  // The node's host is among the first max(1, percent * n / 100) validators
  // of the round state of round.
  virtual bool IsRandomSelectedNode(RoundNum round, int percent) = 0;
  virtual bool HasAccountAt(const Address& addr, RoundNum round) = 0;
  virtual bool IsAccountOutgoingAt(const Address& addr, RoundNum round) = 0;
  virtual bool IsHomeShardAndIsAccountNotOpened(const Address& addr) = 0;
  // The oldest validated round state whose NextRound is above round, the
  // latest validated one when none is; none without validated states.
  virtual std::shared_ptr<roundstate::RoundState> getNextValidatedRoundStateAfter(RoundNum round) = 0;
};

// The ledger's entry and timeout proofs.
class RecvInfoProver {
 public:
  RecvInfoProver(ILedgerForRecvInfoHolder* l, IRecvInfoProofLedger* pl, RecvInfoHolder* h) : l_(l), pl_(pl), h_(h) {}

  bool CanSendRecvInfoProof(const Address& receiver, RoundNum confirmingRound);
  // "timeout round is smaller than pruned round".
  Result<RoundNum> GetConfirmingRoundOfRecvInfo(const txRecvInfo& info);
  // Absent without error when there is nothing to prove in that round;
  // "VerifyRecvInfoProof failed" for a proof that does not verify.
  std::pair<std::optional<RecvInfoProof>, Error> generateRecvInfoProofInRound(const Address& receiver,
                                                                             const txRecvInfo& info,
                                                                             RoundNum confirmingRound);
  std::pair<std::optional<RecvInfoProof>, Error> GenerateRecvInfoProof(const Address& addr, const txRecvInfo& info);
  std::optional<TxTimeoutProof> MakeTimeoutProof(const Address& receiver, const txRecvInfo& info,
                                                 RoundNum confirmingRound);

 private:
  RoundNum nextValidatedAfter(RoundNum round);

  ILedgerForRecvInfoHolder* l_;
  IRecvInfoProofLedger* pl_;
  RecvInfoHolder* h_;
};

}  // namespace qc::ledger::recvinfo
