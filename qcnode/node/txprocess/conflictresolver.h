// The conflict resolver: the node's context for transactions in transit.
// This holds its stores and its periodic upkeep; it reaches the node only
// through INode and runs on the node's processing thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ledger/recvinfo_proof.h"
#include "node/txprocess/conflictinfo.h"
#include "node/txprocess/conflictresolver_stores.h"
#include "node/txprocess/inode.h"

namespace qc::node::txprocess {

class ConflictResolver;

// The node's one resolver: made with the node's services, every handler of
// the message table registered on the node's facade.
std::unique_ptr<ConflictResolver> InitConflictResolver(INode* node);

class ConflictResolver {
 public:
  // Keeps the node and opens the arrival memory at the facade's network
  // time. Conflicting marks go through mark / unmark (may be empty).
  ConflictResolver(INode* node, ConflictBook::MarkFn mark, ConflictBook::MarkFn unmark);
  // Conflicting marks go to the receivers' ledgers (AddConflictingTx /
  // RemoveConflictingTx) or, for receivers elsewhere, to their shards.
  explicit ConflictResolver(INode* node);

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

  // The outcome of a signature-failure notice (118) checked with the
  // sender's validation key.
  enum class SignFailVerdict { Ignored, Recorded, Rewind };
  // Known-failed messages and messages whose signature verifies are
  // ignored. Otherwise the message is recorded as failed; Rewind (undo the
  // push of its transaction) only when this very message was accepted here
  // and no other proposal of the transaction was accepted or verified here.
  Result<SignFailVerdict> CheckSignFailNotice(const MsgProposeTx& m, const types::VPublicKey& senderKey);

  // ---- arrivals ----
  std::pair<bool, types::Digest> DidArriveRecently(const types::TxData& tx, uint8_t bit);
  void AddArrivalTx(const types::Digest& key, uint8_t bit) { arrivals_.AddArrivalTx(key, bit); }

  // ---- proposals in the shard ----
  // Called for a received proposal that passed the relay checks (its
  // checks and push come next).
  using FnOnProposal = std::function<Error(const network::PeerRef& peer, const MsgProposeTx& m, bool skipPropagation)>;
  // Registers the handler of MSG_PROPOSE_TX (suspendable 0, receive once).
  void RegisterProposeHandler(FnOnProposal onProposal);
  // Sends a signed proposal to the local shard: every peer, once.
  Error SendProposal(const MsgProposeTx& m);
  // One-time relay: false when the transaction arrived in the window or
  // the delay is above 30 s.
  bool PropagateProposeTx(const network::PeerRef* source, int64_t arrivalDelay, const types::TxData& tx,
                          const network::MessagePtr& m, int limit);
  Error OnReceiveProposeTx(const network::PeerRef& peer, const network::MessagePtr& m, types::NetworkTime arrival);

  // ---- conflicts, votes, waiting transactions ----
  ConflictBook& Conflicts() { return conflicts_; }
  void ClearConflictInfo() { conflicts_.Clear(); }
  PendingVoteStore& PendingVotes() { return pendingVotes_; }
  NonPushedTxStore& NonPushed() { return nonPushed_; }

  // ---- conflicting marks at the receivers ----
  // How a mark reaches a receiver that is not in the local ledger, or one
  // that is leaving the shard: the conflict notice (106) and its
  // withdrawal (107) to another shard, and the test for an outgoing account.
  struct ConflictNoticeHooks {
    std::function<void(types::ShardNum shard, const types::Address& owner, const types::TxPtr& tx, bool withdraw)>
        SendToShard;
    // Calls back with the destination shard of a receiver leaving the local
    // shard; no call for one that stays.
    std::function<void(const types::Address& receiver, const std::function<void(types::ShardNum)>& onOutgoing)>
        WhenOutgoing;
  };
  void SetConflictNoticeHooks(ConflictNoticeHooks hooks) { noticeHooks_ = std::move(hooks); }
  // Marks (or unmarks) the transaction as conflicting at its receiver:
  // false for a transaction without a receiver.
  bool AddConflictingTx(const types::Address& owner, const types::TxPtr& tx);
  bool RemoveConflictingTx(const types::Address& owner, const types::TxPtr& tx);

 private:
  bool markConflictingTx(const types::Address& owner, const types::TxPtr& tx, bool withdraw);

  LocalTime localNow() const;

  INode* node_;
  FnOnProposal onProposal_;
  LocalTime nextProcessTime_ = 0;
  ConflictBook conflicts_;
  PendingVoteStore pendingVotes_;
  NonPushedTxStore nonPushed_;
  ArrivalMemory arrivals_;
  std::map<types::TxKey, ledger::TxTimeoutProof, TxKeyLessFn> timeoutProofs_;
  TxMsgHashStore msgHashes_;
  ConflictNoticeHooks noticeHooks_;
};

}  // namespace qc::node::txprocess
