// Further services of the internal node to its processing contexts:
// accessors and tests, clearing of bookkeeping tables, time-out proofs and
// revoke history, forwards to the contexts that do the work, and the
// subscription bookkeeping of cancellations. Also the Node operations over
// them.
#include <utility>

#include "ledger/ledger.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/world/worldinfo.h"
#include "network/protocol/tcpsync.h"
#include "network/tcpdownload/server.h"
#include "node/impnode_local.h"
#include "node/impnode_prop.h"
#include "node/localproc/localproc.h"
#include "node/node.h"
#include "node/txprocess/context/txcontext.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "node/txprocess/subscribe/subscribectx.h"
#include "node/worldproc/world.h"
#include "types/tx/txkinds.h"

namespace qc::node {

// ---- accessors and tests ----

bool impNodeContexts::IsVerbose() { return n_.parent && n_.parent->verbose; }

bool impNodeContexts::HasConfirmingIncentiveInfo() { return local_ && local_->HasConfirmingIncentiveInfo(); }

std::pair<bool, Error> impNodeContexts::IsReliableNodeAndWorldNetworkIntegrityViolated(RoundNum round) {
  const std::shared_ptr<worldproc::IntegrityChContext>& ic = n_.WorldCtx().integrityChContext;
  if (!ic) return {false, {}};
  return ic->IsWorldNetworkIntegrityViolated(round);
}

std::pair<bool, Error> impNodeContexts::IsReliableNodeAndLocalShardNetworkIntegrityViolated(RoundNum round) {
  const std::shared_ptr<worldproc::IntegrityChContext>& ic = n_.WorldCtx().integrityChContext;
  if (!ic) return {false, {}};
  return ic->IsShardNetworkIntegrityViolated(n_.GetLocalShard(), round);
}

// ---- clearing of bookkeeping ----

void impNodeContexts::ClearConflictInfo() {
  if (txprocess::resolver::ConflictResolver* cr = Resolver()) cr->ClearConflictInfo();
}
void impNodeContexts::ClearNonPushedTx() {
  if (txprocess::resolver::ConflictResolver* cr = Resolver()) cr->ClearNonPushedTx();
}
void impNodeContexts::ClearTxMsgHash() {
  if (txprocess::resolver::ConflictResolver* cr = Resolver()) cr->ClearTxMsgHash();
}
void impNodeContexts::ClearOpenRequestedAccountsBecauseOfChangeShard() {
  txContext_->ClearOpenRequestedAccountsBecauseOfChangeShard();
}
void impNodeContexts::ClearSortitionFailRound() {
  if (local_) local_->ClearSortitionFailRound();
}

// ---- time-out proofs and revoke history ----

std::optional<ledger::recvinfo::TxTimeoutProof> impNodeContexts::GetTxTimeoutProof(const Address& addr, TxHeight height) {
  txprocess::resolver::ConflictResolver* cr = Resolver();
  if (!cr) return std::nullopt;
  return cr->GetTimeoutProof(addr, height);
}
std::vector<ledger::recvinfo::TxTimeoutProof> impNodeContexts::GetTxTimeoutProofs(const Address& addr) {
  txprocess::resolver::ConflictResolver* cr = Resolver();
  if (!cr) return {};
  return cr->GetTimeoutProofs(addr);
}
void impNodeContexts::AddTxTimeoutProofs(const Address& addr, const std::vector<ledger::recvinfo::TxTimeoutProof>& proofs) {
  txprocess::resolver::ConflictResolver* cr = Resolver();
  if (!cr) return;
  for (const ledger::recvinfo::TxTimeoutProof& p : proofs) {
    if (Error err = cr->AddTimeoutProof(addr, p))
      (void)n_.Print(util::clog::CL_Node.value(), 5, "time-out proof of %.4x not kept: %v\n",
                     util::clog::Args({util::strfmt::Arg(addr), util::strfmt::Arg(err)}));
  }
}
void impNodeContexts::DelTxTimeoutProof(const Address& addr, TxHeight height) {
  if (txprocess::resolver::ConflictResolver* cr = Resolver()) cr->DelTimeoutProof(addr, height);
}
void impNodeContexts::AddRevokeHistory(const Address& addr, TxHeight revokeIndex, const TxPtr& tx) {
  txContext_->AddRevokeHistory(addr, revokeIndex, tx);
}

// ---- forwards ----

Error impNodeContexts::BroadcastToRSCommitteeChannel(network::MsgType id, const network::IMarshal* msg) {
  if (!local_) return ErrNotAvailable("BroadcastToRSCommitteeChannel");
  return local_->BroadcastToCommitteeChannel(id, msg);
}

Error impNodeContexts::RequestAccountValidateKey(
    const Address& addr, RoundNum round, std::function<Error(const types::VPublicKey*, network::WaitEvent)> onReturn,
    std::function<void(network::WaitEvent)> onExpire) {
  if (!local_) return ErrNotAvailable("RequestAccountValidateKey");
  return local_->RequestAccountValidationKey(
      addr, round,
      // Votes are checked with proven keys only; the ledger's own record is
      // proven at its validated rounds.
      [onReturn](const types::VPublicKey* vpkey, bool verified, network::WaitEvent wev) -> Error {
        return onReturn ? onReturn(verified ? vpkey : nullptr, wev) : Error{};
      },
      std::move(onExpire));
}

std::map<Address, std::vector<TxPtr>> impNodeContexts::NotifyTxsCanceledToShard(
    const std::map<Address, std::vector<TxPtr>>& txs) {
  if (!shardTx_) return txs;
  return shardTx_->NotifyTxsCanceledToShard(txs);
}

Error impNodeContexts::RequestUnconfirmedLeadTxProof(const Address& addr, const TxPtr& tx, ShardNum shard,
                                                     RoundNum round) {
  if (!shardTx_) return ErrNotAvailable("RequestUnconfirmedLeadTxProof");
  return shardTx_->RequestUnconfirmedLeadTxProof(addr, tx, shard, round);
}

Error impNodeContexts::RequestContractRecvInfoProof(const Address& contract, const types::RefTxInfo& ref,
                                                    RoundNum vtxConfirmedRound, std::function<Error()> onReturn) {
  if (!shardTx_) return ErrNotAvailable("RequestContractRecvInfoProof");
  return shardTx_->RequestContractRecvInfoProof(contract, ref, vtxConfirmedRound, std::move(onReturn));
}

void impNodeContexts::ProcessUnconfirmedShardTxRefList(ShardNum shard) {
  if (shardTx_) shardTx_->ProcessUnconfirmedShardTxRefList(shard);
}

void impNodeContexts::ProcessUnconfirmedShardRefTxList() {
  ledger::world::WorldInfo* wi = n_.GetWorldInfo();
  if (!shardTx_ || !wi) return;
  const ShardNum count = wi->GetShardInfoCount();
  for (ShardNum s = 0; s < count; ++s) shardTx_->ProcessUnconfirmedShardTxRefList(s);
}

Error impNodeContexts::PushContractTx(const Address& owner, const TxPtr& tx,
                                      const vmemgr::JumpLinkProofPtr& jumpLinkProof) {
  if (!shardTx_) return ErrNotAvailable("PushContractTx");
  return shardTx_->PushContractTx(owner, tx, jumpLinkProof);
}

Error impNodeContexts::ProposeContractTxList(const Address& owner, const std::vector<vmemgr::TxInfoToPropose>& list) {
  if (!shardTx_) return ErrNotAvailable("ProposeContractTxList");
  std::vector<txprocess::shardtx::ContractTxToPropose> out;
  out.reserve(list.size());
  for (const vmemgr::TxInfoToPropose& i : list) out.push_back({i.Tx, i.JumpLinkProof});
  return shardTx_->ProposeContractTxList(owner, out);
}

Error impNodeContexts::NotifyVtxToReceiverShard(const Address& contract, const types::VtxRec& rec,
                                                const Address& vmId, RoundNum confirmedRound, bool equalToPreview,
                                                const types::MerkleProof* previewProof) {
  if (!shardTx_) return ErrNotAvailable("NotifyVtxToReceiverShard");
  return shardTx_->NotifyVtxToReceiverShard(rec, vmId, confirmedRound, equalToPreview, previewProof, contract);
}

Error impNodeContexts::PropagateLocalPreviewVtxList(
    const Address& vmId, const std::vector<std::shared_ptr<types::PreviewVtxList>>& results) {
  if (!local_) return ErrNotAvailable("PropagatePreviewVtxList");
  return local_->PropagatePreviewVtxList(vmId, results);
}

void impNodeContexts::RequestInProgressVmeResults() {
  if (vmm_) vmm_->RequestInProgressVmeResults(0);
}

int impNodeContexts::RestoreRSChain(ledger::Ledger& l,
                                    const std::vector<std::shared_ptr<ledger::roundstate::RoundState>>& roundStates) {
  std::vector<ledger::roundstate::RoundState> list;
  list.reserve(roundStates.size());
  for (const auto& rs : roundStates)
    if (rs) list.push_back(*rs);
  return static_cast<int>(l.roundStates.RestoreRoundStateChain(std::move(list), nullptr));
}

Error impNodeContexts::ProposeTx(const Address& owner, const TxPtr& tx, const types::HSMT::JumpLinkProof* jumpLinkProof,
                                 const ledger::TxProofInfo* refProof, RoundNum refConfirmedRound,
                                 const ledger::recvinfo::TxTimeoutProof* timeoutProof) {
  txprocess::resolver::ConflictResolver* cr = Resolver();
  if (!cr) return ErrNotAvailable("ProposeTx");
  auto jlp = jumpLinkProof ? std::make_shared<types::HSMT::JumpLinkProof>(*jumpLinkProof) : nullptr;
  auto top = timeoutProof ? std::make_shared<ledger::recvinfo::TxTimeoutProof>(*timeoutProof) : nullptr;
  auto ref = refProof ? std::make_shared<ledger::TxProofInfo>(*refProof) : nullptr;
  return cr->ProposeTx(owner, tx, std::move(jlp), std::move(top), std::move(ref), refConfirmedRound);
}

// ---- subscription bookkeeping and VM engine manager lists ----

void impNodeContexts::OnTxCanceled(const Address& addr, const TxPtr& tx) {
  if (!tx) return;
  subscriptions_->RegisterAccountChangedEventRewind(addr, tx->Height);
}

void impNodeContexts::OnTxsCanceled(const std::map<Address, std::vector<TxPtr>>& txs) {
  for (const auto& [addr, list] : txs)
    for (const TxPtr& tx : list) OnTxCanceled(addr, tx);
}

void impNodeContexts::ProcessPendingContractTasks() {
  ledger::world::WorldInfo* wi = n_.GetWorldInfo();
  if (!vmm_ || !wi) return;
  const bool clear = !vmm_->IsChannelMember() && !vmm_->HasVmEngine();
  const ShardNum count = wi->GetShardInfoCount();
  for (ShardNum s = 0; s < count; ++s) {
    if (clear) {
      vmm_->ClearPendingProofs(s);
    } else {
      vmm_->ProcessPendingProofs(s);
    }
  }
}

void impNodeContexts::RegisterUnconfirmedContractTx(const Address& addr, const TxPtr& tx) {
  if (!vmm_ || !tx) return;
  switch (tx->Type) {
    case types::TX_CREATE_CONTRACT:
    case types::TX_CREATE_CONTRACT_FEE:
    case types::TX_CALL_CONTRACT:
    case types::TX_CALL_CONTRACT_FEE:
      vmm_->RegisterUnconfirmedContractTx(addr, tx);
      return;
    default:
      return;
  }
}

bool impNodeContexts::ApplyTxToLedgerRecvList(ledger::Ledger& l, const Address& addr, const TxPtr& tx) {
  return l.InsertTxToRecvList(addr, tx);
}

void impNodeContexts::RegisterAccountChangedEventPush(const Address& addr, const TxPtr& tx) {
  if (tx) subscriptions_->RegisterAccountChangedEventPush(addr, *tx);
}

Error impNodeContexts::NotifySubscribeMsg(const Address& publisher, const types::Bytes& msg) {
  if (!subscriptionsReady_) return ErrNotAvailable("NotifySubscriberUserMsg");
  return subscriptions_->NotifySubscriberUserMsg(publisher, msg);
}

// ---------------------------------------------------------------------------
// Node

types::AgeTimeUnitNum Node::GetATU() { return types::GetCurrentATU(); }

types::TimeDuration Node::GetAvrageTxTransferTime() {
  txprocess::resolver::ConflictResolver* cr = impl.GetConflictResolver();
  return types::TimeDuration(cr ? cr->GetAverageTxTransferTime() : 0);
}

Node::WaitingTxFigures Node::GetWaitingTxFigures() {
  WaitingTxFigures out;
  txprocess::resolver::ConflictResolver* cr = impl.GetConflictResolver();
  if (!cr) return out;
  const txprocess::resolver::NonPushedTxStore& s = cr->NonPushed();
  out.Waiting = static_cast<int64_t>(s.Size());
  out.LetGo = static_cast<int64_t>(s.Counters().Refused);
  out.Expired = static_cast<int64_t>(s.Counters().Expired);
  out.AskedAgain = static_cast<int64_t>(s.Counters().AskedAgain);
  out.MarksExpired = static_cast<int64_t>(s.Counters().MarksExpired);
  out.MarksLetGo = static_cast<int64_t>(s.Counters().MarksLetGo);
  out.Bound = static_cast<int64_t>(s.Bound());
  out.ProposalsTooOld = static_cast<int64_t>(cr->ProposalsTooOld());
  return out;
}

static_assert(Node::DefaultWaitingTxBound == txprocess::resolver::NonPushedTxStore::MaxTxs);

void Node::SetWaitingTxBound(size_t maxTxs) {
  if (txprocess::resolver::ConflictResolver* cr = impl.GetConflictResolver()) cr->NonPushed().SetBound(maxTxs);
}

Error Node::NotifySubscribeMsg(const Address& publisher, const types::Bytes& msg) {
  return impl.Contexts().NotifySubscribeMsg(publisher, msg);
}

void Node::InitTcpDownloadServer() {
  network::tcpdownload::TcpDownloadServer* srv = network::tcpdownload::G_TcpDownloadServer.get();
  if (!srv) return;
  network::NetFacade* f = &net;
  srv->SetHandler([f, srv](const types::Bytes& key, const types::Bytes& req) -> Error {
    return network::protocol::ReceiveSyncRequest(f, key, req, srv);
  });
}

network::NetFacade* Node::getNetFacade() { return &net; }

void Node::SetExternalProcessor(std::shared_ptr<localproc::ExternalProcessor> processor) {
  impl.LocalView().Context().SetExternalProcessor(std::move(processor));
}

}  // namespace qc::node
