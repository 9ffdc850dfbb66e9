// Room node/txprocess/shardtx: the resolver's traffic between shards,
// InterShardTx (this header), with its records (shardtxmsg.h) and the
// receive-info prover's view of the shard ledger (recvproofledger.h). Of
// node/txprocess it includes only nodeview and the resolver, whose hooks it
// fills and whose message table lists the messages it handles; no other room
// includes it. The node core owns the one InterShardTx.
//
// The conflict resolver's traffic between shards: transactions announced to
// their receivers' shards with reference lists, shard transaction proofs and
// their waits, transactions with proofs and their confirmations, receive-info
// proofs, timeouts, conflict notices, cancellations, propagated proofs and
// the survey that checks a notified transaction in its sender's shard.
//
// It reaches the node only through INode, the stores of the resolver through
// the resolver, and other shards' round states through a round-state view
// (the node's world info unless a test gives its own). Everything runs on
// the node's processing thread.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/directory/directoryentry.h"
#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo_proof.h"
#include "ledger/recvinfo/recvinfodef.h"
#include "ledger/store/ledgerproof.h"
#include "ledger/world/worldinfo_rsview.h"
#include "node/txprocess/nodeview/inode.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/txprocess/shardtx/shardtxmsg.h"

namespace qc::node::txprocess::shardtx {

using network::WaitEvent;
using nodeview::INode;
using nodeview::PayloadOf;
using resolver::ConflictResolver;
using resolver::MsgProposeTx;

// Checks a transaction's signature against the owner's directory keys:
// error 37 "no account" without keys; the validation signature with the
// validation key, else the flexible signature with the master key; an
// unsigned transaction only from a synthetic, contract or VM-engine account.
Error VerifyTxSignWithKeyInfo(const types::Address& owner, const types::TxData& tx,
                              const ledger::directory::AccountDirKeyInfo* keyInfo);

// The negative proofs that announce a rewind's cancelled transactions of one
// owner whose chain at the validated round ends at `lastHeight`: every
// transaction above it shares one proof at lastHeight; every other one gets
// a proof at its own height. Transactions in height order.
struct CancelProofPlan {
  std::vector<types::TxPtr> Beyond;    // share the proof at lastHeight
  std::vector<types::TxPtr> Replaced;  // each its own proof
};
CancelProofPlan PlanCancelProofs(std::vector<types::TxPtr> txs, types::TxHeight lastHeight);

// The answers of one verification survey, by the first 8 bytes of the
// answering node's address.
class ShardTxVerifyTally {
 public:
  static constexpr size_t Enough = 5;
  enum Result : int8_t { Exists = 0, Missing = 1, Other = 2 };
  // "wrong duplicate result" when a node answers again otherwise.
  Error Add(const types::Address& sender, Result result, const types::TxPtr& conflicting);
  bool HasEnough() const { return answers_.size() >= Enough; }
  size_t Count() const { return answers_.size(); }
  // Popular: answers came, and at least four fifths of them confirm.
  bool IsPopular() const;
  // The transaction of an answer that reports another one, if any.
  types::TxPtr Conflicting() const;

 private:
  struct Answer {
    Result result = Missing;
    types::TxPtr conflicting;
  };
  std::map<types::ShortDigest, Answer> answers_;
};

// The receivers of a VM result: its caller, its transfer targets (but a
// blank target of a write), then the contract.
std::vector<types::Address> VtxReceivers(const types::VmTxState& vtx, const types::Address& contract);

// Relay prechecks of the queries: a query reads as the request, an answer as
// the reply; nothing else passes.
bool PrecheckMsgReqShardTxProof(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool PrecheckMsgVerifyShardTx(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool PrecheckMsgReqContractRecvInfoProof(const network::Message& m, int offset, const network::PrecheckInfo& info);

class InterShardTx {
 public:
  // The conflict handling of two transactions of one owner's height.
  using FnOnConflictingTxs = std::function<void(const types::Address& owner, const types::TxPtr& tx,
                                                const types::TxPtr& other)>;
  using FnProofHolds = std::function<Error()>;
  // (link hash of the transaction the chain holds, link hash of the asked one).
  using FnNegativeProofHolds = std::function<Error(const types::Digest& found, const types::Digest& asked)>;
  using FnOnShardTxProof = std::function<Error(const ledger::store::ShardTxProofWithNegativeInfo& proof)>;

  // Bounds of the waiting stores.
  static constexpr size_t MaxProofWaitKeys = 4096;
  static constexpr size_t MaxProofWaitsPerKey = 16;
  static constexpr size_t MaxPendingShardTxProofs = 1024;
  static constexpr size_t MaxVerifiedPending = 16384;
  static constexpr int MaxKeyInfoAttempts = 6;
  // Callbacks that waited this long for a proof are dropped.
  static constexpr int64_t MaxProofWaitAge = 600'000'000'000;

  InterShardTx(INode* node, ConflictResolver* resolver, FnOnConflictingTxs onConflict);
  InterShardTx(const InterShardTx&) = delete;
  InterShardTx& operator=(const InterShardTx&) = delete;

  // The round-state view of other shards (tests); the node's world info
  // when none is set.
  void SetShardRSView(ledger::world::IShardRSView* view) { view_ = view; }
  // Where broadcasts to a shard go instead of the facade, and whether this
  // node counts as selected for a task (tests of several shards in one
  // process).
  using FnSendToShard = std::function<Error(types::ShardNum dest, network::MsgType id, const network::IMarshal* payload)>;
  void SetShardTransport(FnSendToShard send, std::function<bool(types::ByteView task, int divider)> selected) {
    sendToShard_ = std::move(send);
    selected_ = std::move(selected);
  }
  using FnQueryToShard = std::function<Error(types::ShardNum dest, network::MsgType id, const network::IMarshal* payload,
                                             network::FnOnReturn onReturn, network::FnOnExpire onExpire)>;
  void SetQueryTransport(FnQueryToShard query) { queryToShard_ = std::move(query); }
  // Periodic upkeep (with the resolver's timer): drops proof waits past
  // their age limit.
  void OnTimer();
  // Registers the handlers of the messages of this context on the facade,
  // with the settings of the resolver's message table.
  void RegisterHandlers();
  // Decodes a received message of one of the ids and handles it.
  Error OnReceiveMessage(network::MsgType id, const network::MessagePtr& m);

  // ---- shared services ----
  // Calls cb with the shard the account is leaving for; true when it is
  // leaving (the call may come later, after a directory answer).
  bool ExecuteCallbackWhenAccountIsOutgoing(const types::Address& addr, types::RoundNum round,
                                            std::function<void(types::ShardNum)> cb);
  Error BroadcastTo(types::ShardNum dest, network::MsgType id, const network::IMarshal* payload);
  // To every node of the own shard, this one included.
  Error BroadcastInShard(network::MsgType id, const network::IMarshal* payload);
  Error SendQueryToShard(types::ShardNum dest, network::MsgType id, const network::IMarshal* payload,
                         network::FnOnReturn onReturn, network::FnOnExpire onExpire);

  // ---- transactions to other shards ----
  Error CheckAndNotifyTxToShard(const types::TxPtr& tx, const types::Address& sender);
  Error NotifyTxToShard(const types::Address& sender, types::ShardNum txShard, const types::TxPtr& tx,
                        types::ShardNum dest, const std::vector<types::AddrTxPair>& refList);
  Error OnReceiveNotifyTxToShard(const network::MessagePtr& m);
  Error HandleNotifyTxToShard(const MsgNotifyTxToShard& msg);
  Error ApplyExternalTxToRecvList(const types::Address& sender, const types::TxPtr& tx,
                                  const std::vector<types::AddrTxPair>& refList);

  // ---- shard transaction proofs ----
  Error CheckShardTxProof(const types::Address& owner, const types::TxPtr& tx,
                          const ledger::store::ShardTxProofWithNegativeInfo& proof, FnProofHolds onHolds,
                          FnNegativeProofHolds onNegative);
  Error CheckAndProcessLeadTxProof(const types::Address& owner, const types::TxPtr& tx,
                                   const ledger::store::ShardTxProofWithNegativeInfo& proof, bool addClosedAccount);
  Error CheckAndProcessShardActivateTxProof(const types::TxPtr& tx,
                                            const ledger::store::ShardTxProofWithNegativeInfo& proof,
                                            const types::Address& receiver);
  Error NotifyLeadTxProof(const types::TxPtr& tx, const ledger::store::ShardTxProofWithNegativeInfo& proof,
                          const types::Address& owner);
  Error HandleNotifyLeadTxProof(const MsgNotifyLeadTxProof& msg);
  Error RequestUnconfirmedLeadTxProof(const types::Address& sender, const types::TxPtr& lead, types::ShardNum shard,
                                      types::RoundNum round);
  Error RequestShardTxProof(const types::Address& owner, types::TxHeight height, types::ShardNum shard,
                            types::RoundNum round, FnOnShardTxProof onProof, const types::Digest& link);
  Error OnReceiveRequestShardTxProof(const network::ReplyKey& key, const network::PeerRef& peer,
                                     types::ByteView payload);
  // The answer of a proof request from the local ledger; none when this
  // node declines.
  std::optional<MsgReplyShardTxProof> MakeShardTxProofAnswer(const MsgRequestShardTxProof& req);
  size_t ProofWaitKeyCount() const { return proofWaits_.size(); }

  // ---- transactions with proofs and confirmations ----
  Error NotifyTxWithProofToShard(const ledger::TxProofInfo& entry, std::function<bool(types::ShardNum)> check);
  // The same for an entry of the monitoring list: a proof that `check` makes
  // in the entry is the one sent.
  Error NotifyTxWithProofToShard(const ledger::TxProofInfoPtr& entry, std::function<bool(types::ShardNum)> check);
  Error NotifyTxWithProofTo(const types::Address& owner, types::ShardNum dest, const types::TxPtr& tx,
                            const ledger::store::AddrTxCombinedProof& proof, std::vector<types::AddrTxPair> refList);
  Error NotifyCloseAccountProofToWorld(const types::Address& owner, const types::TxPtr& tx,
                                       const ledger::store::AddrTxCombinedProof& proof);
  Error NotifyContractExecTxWithProofToShard(const types::Address& owner, const types::TxPtr& tx,
                                             const ledger::store::AddrTxCombinedProof& proof);
  Error NotifyTxConfirmed(const types::Address& owner, const types::TxPtr& tx,
                          const std::vector<types::AddrTxPair>& sources);
  Error HandleNotifyTxConfirmed(const MsgNotifyTxConfirmed& msg);
  Error HandleNotifyTxWithProofToShard(const MsgNotifyTxWithProofToShard& msg, const network::MessagePtr& raw);
  Error ActivateTransferTx(const types::Address& owner, const types::TxPtr& lead, const ledger::TxProofInfo* proof);
  Error NotifyRecvInfoWithProofToShard(const types::Address& sender, const types::Address& receiver,
                                       const ledger::recvinfo::TxRecvInfoPtr& entry);
  Error NotifyRecvInfoWithProofTo(const types::Address& sender, const types::Address& receiver, types::ShardNum dest,
                                  const ledger::recvinfo::TxRecvInfoPtr& entry);
  Error NotifyRecvTxWithProofToShard(const types::Address& sender, const types::Address& receiver,
                                     const types::TxPtr& follow, types::RoundNum confirmed);
  Error CheckNNotifyRecvInfoWithProofToShard();
  Error ProcessRecvInfoProof(types::ShardNum shard, const ledger::recvinfo::TxRecvInfoPtr& entry,
                             const ledger::recvinfo::RecvInfoProof& proof, const std::string& waitId, FnProofHolds onHolds);
  Error HandleNotifyRecvInfoWithProofToShard(const ledger::recvinfo::MsgRecvInfoProof& msg);

  // ---- timeouts and conflict notices ----
  void NotifyConfirmedTxTimeoutsToShards(ledger::Ledger& l);
  Error TryMakeAndAddTimeoutProof(int retry, const types::Address& receiver, const ledger::recvinfo::TxRecvInfoPtr& entry);
  Error TryNotifyTxTimeoutToShard(int retry, const types::Address& sender, const types::Address& receiver,
                                  types::ShardNum dest, const ledger::recvinfo::TxRecvInfoPtr& entry);
  Error HandleNotifyTxTimeoutToShard(const MsgNotifyTxTimeoutToShard& msg);
  // Sends the conflict notice of a lead in conflict to its receiver's shard.
  Error NotifyConflictToShard(const types::Address& owner, const types::TxPtr& tx, const types::TxPtr& other);
  Error NotifyResolveConflictToShard(const types::Address& owner, const types::TxPtr& tx,
                                     const ledger::store::ShardTxProofWithNegativeInfo* proof);
  Error HandleNotifyConflictToShard(const MsgNotifyConflictToShard& msg, bool resolve);

  // ---- cancellations and propagated proofs ----
  // The owners left unannounced when an error ends the visit (to be tried
  // again by the caller).
  std::map<types::Address, std::vector<types::TxPtr>> NotifyTxsCanceledToShard(
      const std::map<types::Address, std::vector<types::TxPtr>>& canceled);
  void NotifyTxCanceledToShard(const types::Address& owner, const types::TxPtr& tx,
                               const ledger::store::ShardTxProofWithNegativeInfo& proof);
  Error HandleNotifyTxCanceledToShard(const MsgNotifyTxCanceledToShard& msg);
  void ProcessUnconfirmedShardTxRefList(types::ShardNum shard);
  Error PropagateShardTxProof(const types::Address& owner, types::TxHeight height, const types::Digest& link,
                              const ledger::store::ShardTxProofWithNegativeInfo& proof);
  Error HandlePropagateShardTxProof(const MsgPropagateShardTxProof& msg);
  void ProcessPendingShardTxProofs(types::ShardNum shard);
  size_t PendingShardTxProofCount() const { return pendingShardTxProofs_.size(); }

  // ---- VM results and contract receive-info proofs ----
  Error NotifyVtxToReceiverShard(const types::VtxRec& rec, const types::Address& vmId, types::RoundNum confirmed,
                                 bool equalToPreview, const types::MerkleProof* previewProof,
                                 const types::Address& contract);
  Error HandleNotifyVtxToReceiverShard(const MsgNotifyVtxToReceiverShard& msg, const network::MessagePtr& raw);
  // The receiver's entry for the reference and its proof (either may be none).
  Result<std::pair<ledger::recvinfo::TxRecvInfoPtr, std::optional<ledger::recvinfo::RecvInfoProof>>> GenerateRecvInfoProof(
      const types::Address& receiver, const types::RefTxInfo& ref);
  Error RequestContractRecvInfoProof(const types::Address& contract, const types::RefTxInfo& ref,
                                     types::RoundNum confirmed, FnProofHolds onReturn);
  Error OnReceiveRequestContractRecvInfoProof(const network::ReplyKey& key, const network::PeerRef& peer,
                                              types::ByteView payload);
  Error RequestLeadVtx(const types::Address& receiver, const types::RefTxInfo& ref);
  // Files an answer of the lead VM result query ("invalid lead vtx answer"
  // for one that is not the asked result).
  Error FileLeadVtxAnswer(const types::Address& receiver, const types::RefTxInfo& ref, const MsgReplyLeadVtx& ans);
  Error OnReceiveRequestLeadVtx(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView payload);

  // ---- contract transaction lists ----
  Error ProposeContractTxList(const types::Address& contract, const std::vector<ContractTxToPropose>& list);
  Error OnReceiveProposeContractTxList(const network::PeerRef& peer, const network::MessagePtr& m,
                                       types::NetworkTime arrival);
  Error ProcessReceivedProposeContractTxList(const network::PeerRef& peer, const MsgProposeContractTxList& msg);
  // "invalid msg sign" unless the sender's validation key verifies the list.
  Error VerifyProposeContractTxList(const MsgProposeContractTxList& msg);
  // Error 33 when the jump link does not verify against the proof.
  Error PushContractTx(const types::Address& contract, const types::TxPtr& tx,
                       const std::shared_ptr<types::HSMT::JumpLinkProof>& jumpLinkProof);
  types::RoundNum CurrentRound() { return node_->GetRound(); }
  // A proposal that reached a committee member through the committee
  // channel, spread in the shard as an ordinary proposal and then checked.
  Error OnReceiveCommitteeProposeTx(const network::MessagePtr& m);

  // ---- verification in the sender's shard ----
  Error RequestVerifyShardTxInfo(types::ShardNum shard, const types::Address& sender, const types::TxPtr& tx);
  Error OnReceiveRequestVerifyShardTx(const network::ReplyKey& key, const network::PeerRef& peer,
                                      types::ByteView payload);
  // Builds this node's signed answer; none when it declines.
  std::optional<MsgReplyVerifyShardTx> MakeVerifyShardTxAnswer(const MsgRequestVerifyShardTx& req);
  void ReportShardTxInfoVerificationResult(const types::TxKey& key, const types::TxPtr& tx,
                                           const ShardTxVerifyTally& tally);
  void PruneVerifiedPendingTx(ledger::Ledger& l, types::RoundNum confirmed);
  // (popular, known).
  std::pair<bool, bool> GetPendingTxState(const types::TxKey& key) const;

 private:
  struct ProofWait {
    std::vector<FnProofHolds> positive;
    std::vector<FnNegativeProofHolds> negative;
    int64_t since = 0;  // local time of the first wait
  };
  struct VerifiedPending {
    types::TxPtr tx;
    bool popular = false;
  };

  ledger::world::IShardRSView* view();
  std::shared_ptr<ledger::Ledger> ledger() { return node_->GetLocalLedger(); }
  network::NetFacade* facade() { return node_->GetNetFacade(); }
  bool selectedFor(types::ByteView task, int64_t divider);
  void addProofWait(const types::RefTxInfo& key, FnProofHolds pos, FnNegativeProofHolds neg);
  Error callTxProofCallback(const types::RefTxInfo& key, const FnProofHolds& cb);
  Error callTxProofNegCallback(const types::RefTxInfo& key, const FnNegativeProofHolds& cb, const types::Digest& found,
                               const types::Digest& asked);
  Error activateWithCombinedProof(const types::Address& owner, const types::TxPtr& tx,
                                  const ledger::store::AddrTxCombinedProof& proof);
  void removeRefusedLead(const types::Address& owner, const types::TxPtr& tx);
  Error processReceivedPropagateShardTxProof(const MsgPropagateShardTxProof& msg);
  void keepPendingShardTxProof(const MsgPropagateShardTxProof& msg);
  Error applyExternalTx(const types::Address& sender, const types::TxPtr& tx,
                        const std::vector<types::AddrTxPair>& refList, int attempt);
  void applyConflictNotice(const MsgNotifyConflictToShard& msg, bool resolve);
  // One transaction of a verified contract list into the ledger: skipped
  // below the consensus lock, monitored when pushed, its missing parents
  // asked for.
  void pushListedContractTx(ledger::Ledger& l, const types::Address& contract, const ContractTxToPropose& e,
                            types::TxHeight base);

  INode* node_;
  ConflictResolver* resolver_;
  FnOnConflictingTxs onConflict_;
  ledger::world::IShardRSView* view_ = nullptr;
  FnSendToShard sendToShard_;
  FnQueryToShard queryToShard_;
  std::function<bool(types::ByteView, int)> selected_;
  std::unique_ptr<ledger::world::WorldInfoShardRSView> worldView_;
  ledger::world::WorldInfo* worldViewOf_ = nullptr;
  std::map<types::RefTxInfo, ProofWait, bool (*)(const types::RefTxInfo&, const types::RefTxInfo&)> proofWaits_;
  std::deque<MsgPropagateShardTxProof> pendingShardTxProofs_;
  std::map<types::TxKey, VerifiedPending, resolver::TxKeyLessFn> verifiedPending_;
};

// The resolver's hooks served by the inter-shard context: the receiver
// shard's notice of a pushed transaction, reference proofs of proposals and
// lead VM results (the other hooks as in base).
ConflictResolver::PushHooks InterShardPushHooks(InterShardTx& ist, ConflictResolver::PushHooks base);
// Conflict notices to other shards: a notice carries the competing
// transaction of the owner's height (none is sent without one).
ConflictResolver::ConflictNoticeHooks InterShardConflictNoticeHooks(InterShardTx& ist, ConflictResolver& cr);
// The node's inter-shard context: made over the resolver, its handlers
// registered and the resolver's hooks connected.
std::unique_ptr<InterShardTx> InitInterShardTx(INode* node, ConflictResolver* cr, ConflictResolver::PushHooks base);

}  // namespace qc::node::txprocess::shardtx
