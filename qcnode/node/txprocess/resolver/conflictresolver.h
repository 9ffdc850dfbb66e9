// Room node/txprocess/resolver: the conflict resolver (this header), with its
// conflict records (conflictinfo.h), its message records and table
// (conflictinfomsg.h, conflictresolver_missing.h, conflictresolver_msgtable.h),
// its stores (conflictresolver_stores.h) and the transfer times
// (txtransfertime.h). Of node/txprocess it includes only nodeview (its node
// is INode) and the become-guest records of guest; the traffic between
// shards reaches it through ConflictNoticeHooks and PushHooks, which the
// shardtx room fills. The node core owns the one resolver.
//
// The conflict resolver: the node's context for transactions in transit.
// This holds its stores and its periodic upkeep; it reaches the node only
// through INode and runs on the node's processing thread.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ledger/recvinfo/recvinfo_proof.h"
#include "network/msgids.h"
#include "network/netfacade.h"
#include "node/txprocess/nodeview/inode.h"
#include "node/txprocess/resolver/conflictinfo.h"
#include "node/txprocess/resolver/conflictresolver_stores.h"
#include "node/txprocess/resolver/txtransfertime.h"
#include "types/core/switches.h"

namespace qc::node::txprocess::resolver {

using network::WaitEvent;
using nodeview::INode;

class ConflictResolver;

// A become-guest transaction without its requester proof once the proof
// holds; error 58 while a shard it names is not known yet.
Result<types::TxPtr> DetachBecomeGuestTxRequesterProof(ledger::world::WorldInfo& wi, const types::TxPtr& tx,
                                                       const types::Address& owner);

QC_MSGS_CONFLICT_TABLE(QC_MSG_USING)  // the ids of its messages: network/msgids.h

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

  // The average transfer time of the proposals taken in over the recent
  // rounds (ns); 0 without a measurement.
  int64_t GetAverageTxTransferTime() const { return statChecker_.GetAverageTransferTime(); }
  TxTransferTimeChecker& TransferTimes() { return statChecker_; }
  // Counts the transfer time of a proposed transaction taken in at network
  // time `now` (the round and time stamp the node derives from it).
  void RegisterTransferTime(types::NetworkTime now, const types::TxData* tx);
  // The same at the facade's network time now (0 without a facade).
  void RegisterTransferTime(const types::TxData* tx);

  // ---- timeout proofs ----
  // Keyed by the address and the height of the proof's timed-out lead;
  // a proof without one is refused.
  Error AddTimeoutProof(const types::Address& addr, const ledger::recvinfo::TxTimeoutProof& proof);
  void DelTimeoutProof(const types::Address& addr, types::TxHeight h);
  std::optional<ledger::recvinfo::TxTimeoutProof> GetTimeoutProof(const types::Address& addr, types::TxHeight h) const;
  std::vector<ledger::recvinfo::TxTimeoutProof> GetTimeoutProofs(const types::Address& addr) const;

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
  // Registers the handler of MSG_PROPOSE_TX (suspendable 0, receive once)
  // with onProposal in place of the checks and push (the relay stays).
  void RegisterProposeHandler(FnOnProposal onProposal);
  // Sends a signed proposal to the local shard: every peer, once.
  Error SendProposal(const MsgProposeTx& m);
  // What the one-time relay did with a proposal. A proposal whose
  // transaction arrived in the arrival window is dropped (SeenBefore); one
  // handled more than 30 s after it reached the node is not relayed but is
  // still taken in (TooOld, counted): its peers have had it for as long,
  // and dropping it left this node's accounts behind the shard's.
  enum class Relay { Relayed, SeenBefore, TooOld };
  Relay PropagateProposeTx(const network::PeerRef* source, int64_t arrivalDelay, const types::TxData& tx,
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

  // ======== conflict votes and decisions ========
  // Opens or updates the owner's record with a conflicting pair (tx1 the
  // ledger's, tx2 the newcomer); true only when a new record was opened.
  bool AddConflictInfo(const types::Address& owner, types::TxHeight h, const types::TxPtr& tx1,
                       const types::TxPtr& tx2);
  Error AddConflictingTxAndPushToLedger(const types::Address& owner, const types::TxPtr& tx);
  Error SendConflictVoteReq(const types::Address& owner, types::TxHeight h);
  Error OnReceiveConflictVoteReq(const network::PeerRef& peer, const network::MessagePtr& m, types::NetworkTime arrival);
  Error OnReceiveConflictVoteAck(const network::PeerRef& peer, const network::MessagePtr& m, types::NetworkTime arrival);
  Result<MsgConflictVoteAck> GetConflictVoteAckMsg(const types::Address& owner, const types::TxPtr& tx);
  Error SendConflictVoteAck(const network::PeerRef* skip, const types::Address& owner, const types::TxPtr& tx);
  // Reads an acknowledgement; a new or newer one of the local shard is
  // checked (host, key, signature).
  Result<MsgConflictVoteAck> UnmarshalConflictVoteAckMsg(const network::MessagePtr& m);
  const VoteInfo* GetVoteInfo(const types::Address& voter, const types::Address& owner, const types::TxPtr& tx);
  bool AddVoteInfo(const types::Address& voter, const types::Address& owner, const types::TxPtr& tx, uint64_t seq);
  void ProcessVoteInfo(const types::Address& owner, types::TxHeight h);
  Error ReplaceConflictWinner(ConflictInfo& rec, const types::TxPtr& winner);
  void CheckLockedRound();
  void RecheckLockedRound();
  // Settles the conflicts that the latest validated round decides.
  void ConfirmConflict();
  // Called by the node for each confirmed round state of its shard.
  void ProcessConfirm(types::RoundNum round);

  // ======== proposals: the node's own and received ones ========
  // The entry of every transaction this node originates: checks, stamps,
  // signs, pushes locally and sends the proposal to the shard.
  Error ProposeTx(const types::Address& owner, const types::TxPtr& tx,
                  std::shared_ptr<types::HSMT::JumpLinkProof> jumpLinkProof,
                  std::shared_ptr<ledger::recvinfo::TxTimeoutProof> timeoutProof, std::shared_ptr<ledger::TxProofInfo> refTxProof,
                  types::RoundNum refConfirmedRound);
  Error SendProposeTx(MsgProposeTx& msg);
  // True: drop the proposal (not ours, or seen before).
  using FnCheckPropagation = std::function<bool()>;
  using FnBroadcastToCommittee = std::function<void()>;
  // The checks and the push of a received proposal; tries 1 to 5.
  // At most this many proposals wait for the end of a sync; later ones are
  // dropped (their copies and the resends of their proposers remain).
  static constexpr size_t MaxSyncWaitingProposals = 4096;
  size_t SyncWaitingCount() const { return syncWaiting_.size(); }
  Error ProcessProposeTx(const network::PeerRef& peer, const std::shared_ptr<const MsgProposeTx>& msg, int tryCount,
                         bool checkVmeType, bool skipPropagation, FnCheckPropagation checkPropagation,
                         FnBroadcastToCommittee checkBroadcastToCommittee);
  // The key that must verify the proposal's signature; none (no error)
  // while it cannot be known yet.
  Result<std::optional<types::VPublicKey>> GetSenderValidationKey(const MsgProposeTx& msg);
  Error NotifyTxMsgSignFailMsg(const MsgProposeTx& msg);
  Error OnReceiveNotifyTxMsgSignFailMsg(const network::MessagePtr& m);
  Error ProcessNotifyTxMsgSignFailMsg(const std::shared_ptr<const MsgProposeTx>& msg, int tryCount);
  void CheckAndRequestMissingAccountTx(const types::Address& owner, const types::TxPtr& tx);

  // ======== pushes to the ledger ========
  // Asks the ledger where the transaction stands and pushes, opens a
  // conflict, or parks it; the numbered push errors tell the callers why not.
  Error CheckNPushTxToLedger(const types::Address& owner, const types::TxPtr& tx,
                             const std::shared_ptr<types::HSMT::JumpLinkProof>& jumpLinkProof, types::TxHeight bundleBase);
  Error CheckConflictAndPushTxToLedger(const types::Address& owner, const types::TxPtr& tx);
  Error PushTxToLedger(const types::Address& owner, const types::TxPtr& tx);
  // `asked`: a parent this node asked for (never refused for room).
  bool AddNonPushedTx(const types::Address& owner, const types::TxPtr& tx,
                      std::shared_ptr<types::HSMT::JumpLinkProof> jumpLinkProof, bool asked = false);
  void ClearNonPushedTx() { nonPushed_.Clear(); }
  // One pass over the waiting transactions, owners then heights ascending:
  // per owner the entries the chain has reached, and an ask for the parent
  // of each run above it (see NonPushedTxStore::Work).
  void ProcessNonPushedTx();
  // Received proposals taken in unrelayed because they were handled more
  // than 30 s after they arrived.
  uint64_t ProposalsTooOld() const { return proposalsTooOld_; }
  // The owner's wanted parents, keyed (height, link hash), each due again
  // at a local time.
  size_t MissingTxCount(const types::Address& owner) const;
  void RemoveMissingTxFromCache(const types::Address& owner, const types::TxData& tx);
  void CleanupMissingTxFromCache();

  // ======== missing account transactions and account revival ========
  // Parents asked for one at a time (114) or in owner batches of 16 (115);
  // every delivered parent that the ledger does not hold waits in the
  // non-pushed store.
  Error RequestMissingAccountTx(const types::Address& owner, const types::TxPtr& next);
  Error RequestMissingAccountTxs(const types::Address& owner, const types::TxPtr& next);
  Error SendMsgMissingAccountTxs(const types::Address& owner);
  Error OnReceiveRequestMissingAccountTx(const network::ReplyKey& key, const network::PeerRef& peer,
                                         types::ByteView payload);
  Error OnReceiveRequestMissingAccountTxs(const network::ReplyKey& key, const network::PeerRef& peer,
                                          types::ByteView payload);
  // The node's stored proposals of the round and the one before, sent again.
  void ResendProposedTx(ledger::Ledger& l, types::RoundNum round);
  // (retired, needs restoration) for a held account.
  std::pair<bool, bool> IsRetiredAccount(const types::Address& addr);
  Error NotifyReviveAccount(const types::Address& addr);
  Error OnReceiveNotifyReviveAccount(const network::MessagePtr& m);

  // ---- hooks to the inter-shard traffic and to the holders' requests ----
  struct PushHooks {
    // The pushed transaction's receiver shard is told of it.
    std::function<void(const types::Address& owner, const types::TxPtr& tx)> NotifyTxToShard;
    // In place of the built-in requester-proof check of a become-guest
    // transaction (a test's own).
    std::function<Result<types::TxPtr>(const types::Address& owner, const types::TxPtr& tx)> DetachRequesterProof;
    // Checks a reference proof of a joining proposal; onVerified runs once
    // the proof holds.
    std::function<Error(const ledger::TxProofInfo& proof, std::function<Error()> onVerified)> CheckShardTxProof;
    // The system type of a VM engine (onInfo), or onExpire when the engine
    // manager has no answer.
    std::function<Error(const types::Address& vme, std::function<void(const std::string& sysType)> onInfo,
                        std::function<void()> onExpire)>
        RequestContractSysType;
    // Asks the shard for the lead VM transaction of a contract activation.
    std::function<void(const types::Address& owner, const types::RefTxInfo& ref)> RequestLeadVtx;
  };
  void SetPushHooks(PushHooks hooks) { pushHooks_ = std::move(hooks); }

 private:
  template <class... A>
  void print(util::clog::Bits flag, unsigned level, std::string_view format, const A&... a) {
    const std::array<util::strfmt::Arg, sizeof...(A)> args{util::strfmt::Arg(a)...};
    (void)node_->Print(flag.value(), level, format, util::clog::Args(args.data(), args.size()));
  }
  template <class... A>
  void printTx(util::clog::Bits flag, unsigned level, const types::Address& sender, const types::TxData& tx,
               std::string_view format, const A&... a) {
    const std::array<util::strfmt::Arg, sizeof...(A)> args{util::strfmt::Arg(a)...};
    (void)node_->PrintTx(flag.value(), level, sender, tx, format, util::clog::Args(args.data(), args.size()));
  }
  // The conflict debug log (only with TF_DEBUG_LOG_CONFLICT_VOTE on): the
  // facade's line with this node's id and its peers in front.
  template <class... A>
  void debugLog(std::string_view format, const A&... a) {
    if (!types::TF_DEBUG_LOG_CONFLICT_VOTE) return;
    if (network::NetFacade* f = node_->GetNetFacade()) f->DebugLog(format, a...);
  }
  // A received proposal left out of the ledger (a round whose state is
  // being settled, a refused push, a missing parent): logged for the first
  // of each account, reason and round, so that the entries a round state
  // lacks can be traced to the proposal that broke the account's chain.
  void noteProposalLeftOut(const types::Address& owner, const types::TxData& tx, int reason, std::string_view why);
  std::map<std::pair<types::Address, int>, types::RoundNum> leftOutLogged_;
  bool isTaskNodeOf(const types::Address& owner);
  void addMyVoteInfo(ConflictInfo& rec);
  void mergeVoteInfo(const types::Address& owner, types::TxHeight h);
  types::TxPtr checkNChangeVSignatureTx(ConflictInfo& rec, const types::Address& owner, types::TxHeight h,
                                        const types::TxPtr& tx1, const types::TxPtr& tx2);
  Error pushUnpushedConflictingTxChain(ConflictInfo& rec);
  void addConflictInfoIfNeeded(const types::Address& owner, types::TxHeight h, const types::TxPtr& tx);
  void removeUnnecessaryConflict();
  bool isLockedRecord(const ConflictInfo& rec, ledger::Ledger& l) const;
  // Proposals that arrived during sync, run once it completes (bounded).
  void waitForSync(std::function<void()> run);
  void retryProposeAfter5Seconds(const network::PeerRef& peer, const std::shared_ptr<const MsgProposeTx>& msg,
                                 int tryCount, const Error& err, FnCheckPropagation checkPropagation,
                                 FnBroadcastToCommittee checkBroadcastToCommittee);
  Error checkAndPushProposedTx(const network::PeerRef& peer, const std::shared_ptr<const MsgProposeTx>& msg,
                               int tryCount, FnCheckPropagation checkPropagation,
                               FnBroadcastToCommittee checkBroadcastToCommittee);
  // The reference of a proposal whose proof holds: the proven lead enters
  // the owner's receive list (or replaces an unconfirmed other lead) and is
  // confirmed at the proposer's round when that round is not before the
  // proof's.
  Error takeInProvenReference(ledger::Ledger& l, const MsgProposeTx& m);
  Error fallbackPushTx(const types::Address& owner, const types::TxPtr& received);
  void parkTx(const types::Address& owner, const types::TxPtr& tx, std::shared_ptr<types::HSMT::JumpLinkProof> proof);
  void addMissingTx(const types::Address& owner, const types::TxPtr& next);
  void onMissingParent(const types::Address& owner, const types::TxPtr& parent);
  // Parks a delivered parent that the ledger does not hold: true when it was
  // parked.
  bool parkMissingParent(const types::Address& owner, const types::TxPtr& parent);
  // A delivered parent whose own parent is neither held nor waiting: asks
  // for that one at once.
  void requestNextAncestor(const types::Address& owner, const types::TxPtr& parent);
  // Asks the shard for the entry at (h, link) that the waiting store let go
  // for room (the answer brings its parents too).
  void askAgainForLetGo(const types::Address& owner, types::TxHeight h, const types::Digest& link);
  Error requestMissingAt(const types::Address& owner, types::TxHeight h, const types::Digest& link);
  // One log line a while with what the waiting store let go and the
  // proposals taken in unrelayed for their age since the line before.
  void noteWaitingStoreRefusals();

  bool markConflictingTx(const types::Address& owner, const types::TxPtr& tx, bool withdraw);

  LocalTime localNow() const;

  INode* node_;
  FnOnProposal onProposal_;
  LocalTime nextProcessTime_ = 0;
  ConflictBook conflicts_;
  PendingVoteStore pendingVotes_;
  NonPushedTxStore nonPushed_;
  NonPushedTxStore::Stats refusalsLogged_;
  LocalTime refusalsLoggedAt_ = 0;
  uint64_t proposalsTooOld_ = 0;
  uint64_t proposalsTooOldLogged_ = 0;
  ArrivalMemory arrivals_;
  std::map<types::TxKey, ledger::recvinfo::TxTimeoutProof, TxKeyLessFn> timeoutProofs_;
  TxMsgHashStore msgHashes_;
  ConflictNoticeHooks noticeHooks_;
  PushHooks pushHooks_;
  TxTransferTimeChecker statChecker_;
  std::vector<std::function<void()>> syncWaiting_;
  // Wanted parents per owner: (height, link hash) -> due local time.
  std::map<types::Address, std::map<std::pair<types::TxHeight, types::Digest>, LocalTime>> missingTxs_;
};

}  // namespace qc::node::txprocess::resolver
