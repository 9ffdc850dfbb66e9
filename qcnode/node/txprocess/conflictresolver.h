// The conflict resolver: the node's context for transactions in transit.
// This holds its stores and its periodic upkeep; it reaches the node only
// through INode and runs on the node's processing thread.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "ledger/recvinfo_proof.h"
#include "node/txprocess/conflictinfo.h"
#include "node/txprocess/conflictresolver_stores.h"
#include "node/txprocess/inode.h"

namespace qc::node::txprocess {

class ConflictResolver {
 public:
  // Keeps the node and opens the arrival memory at the facade's network
  // time. Conflicting marks go through mark / unmark (may be empty).
  ConflictResolver(INode* node, ConflictBook::MarkFn mark, ConflictBook::MarkFn unmark);

  const int64_t* Tag = nullptr;

  // Every call drops expired proposal entries; at most once a second the
  // bounded stores are aged.
  void OnTimer();

  // ---- timeout proofs ----
  // Keyed by the address and the height of the proof's timed-out lead;
  // a proof without one is refused.
  Error AddTimeoutProof(const types::Address& addr, const ledger::TxTimeoutProof& proof);
  void DelTimeoutProof(const types::Address& addr, types::TxHeight h);
  std::optional<ledger::TxTimeoutProof> GetTimeoutProof(const types::Address& addr, types::TxHeight h) const;
  std::vector<ledger::TxTimeoutProof> GetTimeoutProofs(const types::Address& addr) const;

  // ---- proposal messages ----
  Error AddTxMsgHash(const MsgProposeTx& m, bool verifiedHere);
  bool HasTxMsgHash(const MsgProposeTx& m) const { return msgHashes_.Has(m, TxMsgAccepted); }
  Error AddTxMsgSignFailMsgHash(const MsgProposeTx& m);
  bool HasTxMsgSignFailMsgHash(const MsgProposeTx& m) const { return msgHashes_.Has(m, TxMsgSignFailed); }
  bool HasTxMsgSignFailMsgHashOfTx(const types::Address& owner, const types::TxData& tx) const {
    return msgHashes_.HasSignFailOfTx(owner, tx);
  }
  bool MayRewindOnSignFailure(const MsgProposeTx& m) const { return msgHashes_.MayRewindOnFailure(m); }
  void ClearTxMsgHash() { msgHashes_.Clear(); }

  // ---- arrivals ----
  std::pair<bool, types::Digest> DidArriveRecently(const types::TxData& tx, uint8_t bit);
  void AddArrivalTx(const types::Digest& key, uint8_t bit) { arrivals_.AddArrivalTx(key, bit); }

  // ---- conflicts, votes, waiting transactions ----
  ConflictBook& Conflicts() { return conflicts_; }
  void ClearConflictInfo() { conflicts_.Clear(); }
  PendingVoteStore& PendingVotes() { return pendingVotes_; }
  NonPushedTxStore& NonPushed() { return nonPushed_; }

 private:
  LocalTime localNow() const;

  INode* node_;
  LocalTime nextProcessTime_ = 0;
  ConflictBook conflicts_;
  PendingVoteStore pendingVotes_;
  NonPushedTxStore nonPushed_;
  ArrivalMemory arrivals_;
  std::map<types::TxKey, ledger::TxTimeoutProof, TxKeyLessFn> timeoutProofs_;
  TxMsgHashStore msgHashes_;
};

}  // namespace qc::node::txprocess
