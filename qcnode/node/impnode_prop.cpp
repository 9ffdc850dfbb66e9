// The proposal and subscription contexts of the internal node, the node as
// they see it (INodeT, INodeS) and impNode's hooks over them.
#include "node/impnode_prop.h"

#include <utility>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "network/netfacade.h"
#include "network/protocol/joinchannelctx.h"
#include "node/impnode_local.h"
#include "node/localproc/localproc.h"
#include "node/node.h"
#include "node/state/nodetime.h"
#include "node/txprocess/context/openaccount.h"
#include "node/txprocess/context/txcontext.h"
#include "node/txprocess/guest/becomeguest.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/txprocess/resolver/conflictresolver_msgtable.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "node/txprocess/subscribe/subscribectx.h"
#include "node/txprocess/subscribe/subscribemsg.h"
#include "node/txprocess/subscribe/subscribenet.h"
#include "node/vmemgr/vmledgerview.h"
#include "node/vmemgr/vmmchannel.h"
#include "node/vmemgr/vmmchannelnet.h"
#include "node/vmemgr/vmworldview.h"

namespace qc::node {

// ---------------------------------------------------------------------------
// The contexts

impNodeContexts::impNodeContexts(impNode& n)
    : n_(n),
      propView_(std::make_unique<impNodeProp>(*this)),
      subsView_(std::make_unique<impNodeSubs>(*this)),
      vmmView_(std::make_unique<impNodeVmm>(*this)),
      hooks_(std::make_unique<impNodeCtxHooks>(*this)),
      txContext_(std::make_unique<txprocess::context::ProcessTxContext>()),
      openAccounts_(std::make_unique<txprocess::context::OpenAccountRequests>()),
      becomeGuests_(std::make_unique<txprocess::guest::BecomeGuestRequests>()),
      subscribeNet_(std::make_unique<txprocess::subscribe::SubscribeNodeNet>(subsView_.get())),
      subscriptions_(std::make_unique<txprocess::subscribe::SubscribeContext>()) {}

impNodeContexts::~impNodeContexts() {
  if (n_.parent && n_.parent->vmm == vmm_.get()) n_.parent->vmm = nullptr;
  n_.SetProposalContext(nullptr);
  n_.SetSubscriptionEvents(nullptr);
  vmm_.reset();
  shardTx_.reset();
}

void impNodeContexts::InitProposal() {
  // The local context is made before the proposal context.
  if (n_.LocalView().ContextReady()) local_ = &n_.LocalView().Context();
  txContext_->Tag = n_.parent ? &n_.parent->Tag : nullptr;
  txContext_->Init(propView_.get());
  openAccounts_->Init(propView_.get(), txContext_.get());
  becomeGuests_->Init(propView_.get(), txContext_.get());
  proposalReady_ = true;
  n_.SetProposalContext(hooks_.get());
}

void impNodeContexts::InitConflictResolverParts() {
  txprocess::resolver::ConflictResolver* cr = Resolver();
  if (!cr || shardTx_) return;
  txprocess::resolver::RegisterTxMsgTable(cr, n_.GetNetFacade());
  txprocess::resolver::ConflictResolver::PushHooks base;
  // The system type of a VM engine comes from the VM engine manager.
  base.RequestContractSysType = [this](const Address& vme, std::function<void(const std::string&)> onInfo,
                                       std::function<void()> onExpire) -> Error {
    if (!vmm_) return ErrNotAvailable("RequestContractAccountInfo");
    return vmm_->RequestContractAccountInfo(
        vme,
        [onInfo, onExpire](const Address* vmId, const std::string& sysType, const Address*) {
          if (vmId) {
            if (onInfo) onInfo(sysType);
          } else if (onExpire) {
            onExpire();
          }
        },
        onExpire);
  };
  shardTx_ = txprocess::shardtx::InitInterShardTx(&n_.TxView(), cr, std::move(base));
}

void impNodeContexts::InitSubscriptions() {
  subscriptions_->Tag = n_.parent ? &n_.parent->Tag : nullptr;
  subscriptions_->Init(subscribeNet_.get());
  subscriptionsReady_ = true;
  n_.SetSubscriptionEvents(hooks_.get());
}

void impNodeContexts::OnTimer() {
  if (subscriptionsReady_) subscriptions_->OnTimer();
}

// ---------------------------------------------------------------------------
// impNode's hooks

void impNodeCtxHooks::ActivateTxFromRecvList(RoundNum confirmedRound) {
  c_.TxContext().ActivateTxFromRecvList(confirmedRound);
}
void impNodeCtxHooks::ActivateLocalTransferTxFromRecvList(RoundNum confirmedRound) {
  c_.TxContext().ActivateLocalTransferTxFromRecvList(confirmedRound);
}
bool impNodeCtxHooks::ContinueActivationPass() { return c_.TxContext().ContinueActivationPass(); }
bool impNodeCtxHooks::ActivationPassLeft() { return c_.TxContext().ActivationPassLeft(); }
Error impNodeCtxHooks::ActivateTransferTx(const Address& receiver, const Address& sender, const TxPtr& lead,
                                          const ledger::TxProofInfo* proof) {
  return c_.TxContext().ActivateTransferTx(receiver, sender, lead, proof);
}
Error impNodeCtxHooks::ActivateVmeResultTx(const Address& owner, const Address& contract,
                                           const types::VmTxState& state, RoundNum confirmedRound) {
  return c_.TxContext().ActivateVmeResultTx(owner, contract, state, confirmedRound);
}
void impNodeCtxHooks::AddRevokeHistory(const Address& addr, TxHeight height, const TxPtr& tx) {
  c_.AddRevokeHistory(addr, height, tx);
}
void impNodeCtxHooks::ClearOpenRequestedAccounts(const ledger::roundstate::RoundState& rs) {
  c_.TxContext().ClearOpenRequestedAccounts(rs);
}
void impNodeCtxHooks::ClearRevokeHistory(RoundNum round) { c_.TxContext().ClearRevokeHistory(round); }

void impNodeCtxHooks::RegisterRecv(const Address& receiver, const Address& sender, const TxPtr& sentTx) {
  if (sentTx) c_.Subscriptions().RegisterAccountChangedEventRecv(receiver, sender, *sentTx);
}
void impNodeCtxHooks::RegisterUnrecv(const Address& receiver, const Address& sender, TxHeight sentHeight,
                                     const Digest& linkHash) {
  c_.Subscriptions().RegisterAccountChangedEventUnrecv(receiver, sender, sentHeight, linkHash);
}
bool impNodeCtxHooks::IsSubscriber(const Address& addr) {
  const txprocess::subscribe::subscribeChlInfo* e = c_.Subscriptions().Entry(addr);
  return e && e->subscriber;
}
bool impNodeCtxHooks::VerifySubscriberUserMsgMPOW(const Address& addr, const types::SubscribeMsg& msg) {
  return txprocess::subscribe::VerifySubscriberUserMsgMPOW(addr, msg.Msg, msg.Work);
}

// ---------------------------------------------------------------------------
// INodeT

Error impNodeProp::AddGuest(const types::Address& addr) { return c_.node().AddGuest(addr); }
void impNodeProp::AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) {
  c_.node().AddSyncCompleteCallback(id, std::move(cb));
}
std::pair<types::RoundNum, types::TimeStamp> impNodeProp::CalculateTimeStampFromNetworkTime(types::NetworkTime t) {
  return node::state::CalculateTimeStampFromNetworkTime(c_.node().GetRoundClock(), t);
}
void impNodeProp::DelTxTimeoutProof(const types::Address& addr, types::TxHeight height) {
  c_.DelTxTimeoutProof(addr, height);
}
types::RoundNum impNodeProp::GetCurRound() { return c_.node().GetCurRound(); }
ledger::directory::DirectoryInfo* impNodeProp::GetDirectory() {
  LedgerPtr l = c_.node().GetLocalLedger();
  return l ? &l->GetDirectory() : nullptr;
}
types::IEventProc* impNodeProp::GetEventProc() { return c_.node().GetEventProc(); }
std::vector<types::Address> impNodeProp::GetHoldAccountList() { return c_.node().GetHoldAccountList(); }
ledger::HoldTxChain* impNodeProp::GetHoldTxChain() { return c_.node().GetHoldTxChain(); }
types::Address impNodeProp::GetHost() { return c_.node().GetHost().value_or(types::Address{}); }
types::VPublicKey impNodeProp::GetHostValidatePublicKey() { return c_.node().GetHostValidatePublicKey(); }
const types::VSecretKey* impNodeProp::GetHostValidateSecretKey() { return c_.node().GetHostValidateSecretKey(); }
std::shared_ptr<ledger::Ledger> impNodeProp::GetLocalLedger() { return c_.node().GetLocalLedger(); }
types::ShardNum impNodeProp::GetLocalShard() { return c_.node().GetLocalShard(); }
network::NetFacade* impNodeProp::GetNetFacade() { return c_.node().GetNetFacade(); }
types::ShardNum impNodeProp::GetNetworkShard() { return c_.node().GetNetworkShard(); }
types::RoundNum impNodeProp::GetRound() { return c_.node().GetRound(); }
std::optional<ledger::recvinfo::TxTimeoutProof> impNodeProp::GetTxTimeoutProof(const types::Address& addr,
                                                                     types::TxHeight height) {
  return c_.GetTxTimeoutProof(addr, height);
}
Error impNodeProp::RequestContractAccountInfo(const types::Address& vmId,
                                              txprocess::nodeview::FnOnContractAccountInfo onResult,
                                              std::function<void()> onExpire) {
  vmemgr::VmEngineManager* m = c_.Vmm();
  if (!m) return ErrNotAvailable("RequestContractAccountInfo");
  return m->RequestContractAccountInfo(vmId, std::move(onResult), std::move(onExpire));
}
ledger::world::WorldGlobalInfo* impNodeProp::GetWorldGlobalInfo() {
  ledger::world::WorldInfo* wi = c_.node().GetWorldInfo();
  return wi ? &wi->GetGlobalInfo() : nullptr;
}
ledger::world::WorldInfo* impNodeProp::GetWorldInfo() { return c_.node().GetWorldInfo(); }
std::pair<bool, bool> impNodeProp::IsHoldingAccount(const types::Address& addr) {
  return c_.node().IsHoldingAccount(addr);
}
bool impNodeProp::IsHostValidateKeyNormal() { return c_.node().IsHostValidateKeyNormal(); }
bool impNodeProp::IsInSync() { return c_.node().IsInSync(); }
Error impNodeProp::IsNodeBlockedSendTx() { return c_.node().IsNodeBlockedSendTx(); }
std::pair<int, Error> impNodeProp::Print(uint64_t flag, unsigned level, std::string_view format,
                                         util::clog::Args args) {
  return c_.node().Print(flag, level, format, args);
}
std::pair<int, Error> impNodeProp::PrintTx(uint64_t flag, unsigned level, const types::Address& sender,
                                           const types::TxData& tx, std::string_view format, util::clog::Args args) {
  return c_.node().PrintTx(flag, level, sender, tx, format, args);
}
Error impNodeProp::ProposeTx(const types::Address& owner, const types::TxPtr& tx,
                             const types::HSMT::JumpLinkProof* jumpLinkProof, const ledger::TxProofInfo* refProof,
                             types::RoundNum refConfirmedRound) {
  return c_.ProposeTx(owner, tx, jumpLinkProof, refProof, refConfirmedRound, nullptr);
}
Error impNodeProp::ReproposeRevokeTx(const types::Address& owner, const types::TxPtr& tx,
                                     const types::HSMT::JumpLinkProof* jumpLinkProof,
                                     const ledger::recvinfo::TxTimeoutProof& timeoutProof) {
  return c_.ProposeTx(owner, tx, jumpLinkProof, nullptr, 0, &timeoutProof);
}
Error impNodeProp::RequestAccountDirectory(const types::Address& addr, types::RoundNum round,
                                           txprocess::nodeview::FnOnAccountDirectory onReturn,
                                           txprocess::nodeview::FnOnAccountDirectoryExpire onExpire) {
  localproc::LocalContext* l = c_.Local();
  if (!l) return ErrNotAvailable("RequestAccountDirectory");
  return l->RequestAccountDirectory(addr, round, std::move(onReturn), std::move(onExpire));
}
Error impNodeProp::RequestAccountKeyInfo(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                         txprocess::nodeview::FnOnTxKeyInfo onReturn,
                                         txprocess::nodeview::FnOnTxKeyInfoExpire onExpire) {
  localproc::LocalContext* l = c_.Local();
  if (!l) return ErrNotAvailable("RequestAccountKeyInfo");
  return l->RequestAccountKeyInfo(addr, round, includeLedger, std::move(onReturn), std::move(onExpire));
}
Error impNodeProp::RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                              network::protocol::FnOnWorkingShard onReturn,
                                              network::protocol::FnOnWorkingShardExpire onExpire) {
  localproc::LocalContext* l = c_.Local();
  if (!l) return ErrNotAvailable("RequestAccountWorkingShard");
  return l->RequestAccountWorkingShard(addr, round, includeLedger, std::move(onReturn), std::move(onExpire));
}
Error impNodeProp::RequestContractRecvInfoProof(const types::Address& contract, const types::RefTxInfo& ref,
                                                types::RoundNum vmConfirmedRound, std::function<Error()> onReturn) {
  return c_.RequestContractRecvInfoProof(contract, ref, vmConfirmedRound, std::move(onReturn));
}
void impNodeProp::SetKeyBindInfo(const types::Address& addr, const types::KeyBindInfo& keyBind) {
  c_.node().SetKeyBindInfo(addr, keyBind);
}
void impNodeProp::StartSync(network::protocol::SyncElements se) { c_.node().State().StartSync(se); }

// ---------------------------------------------------------------------------
// INodeS

types::IEventProc* impNodeSubs::GetEventProc() { return c_.node().GetEventProc(); }
ledger::HoldTxChain* impNodeSubs::GetHoldTxChain() { return c_.node().GetHoldTxChain(); }
std::optional<types::Address> impNodeSubs::GetHost() { return c_.node().GetHost(); }
network::protocol::JoinChannelContext* impNodeSubs::GetJoinChannelContext() { return c_.node().GetJoinChannelContext().get(); }
std::shared_ptr<ledger::Ledger> impNodeSubs::GetLocalLedger() { return c_.node().GetLocalLedger(); }
types::ShardNum impNodeSubs::GetLocalShard() { return c_.node().GetLocalShard(); }
network::NetFacade* impNodeSubs::GetNetFacade() { return c_.node().GetNetFacade(); }
types::RoundNum impNodeSubs::GetRound() { return c_.node().GetRound(); }
ledger::world::WorldInfo* impNodeSubs::GetWorldInfo() { return c_.node().GetWorldInfo(); }
bool impNodeSubs::IsNodeStateReady() { return c_.node().IsNodeStateReady(); }
Error impNodeSubs::RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                              network::protocol::FnOnWorkingShard onReturn,
                                              network::protocol::FnOnWorkingShardExpire onExpire) {
  return c_.PropView().RequestAccountWorkingShard(addr, round, includeLedger, std::move(onReturn),
                                                  std::move(onExpire));
}

}  // namespace qc::node
