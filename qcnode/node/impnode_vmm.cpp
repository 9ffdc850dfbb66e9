// The VM engine manager of the internal node, its channel of contract
// runners, and the node as the manager sees it (vmemgr::INode).
#include <utility>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "network/netfacade.h"
#include "network/protocol/joinchannelctx.h"
#include "node/impnode_prop.h"
#include "node/localproc/localproc.h"
#include "node/node.h"
#include "node/nodequery.h"
#include "node/state/nodetime.h"
#include "node/vmemgr/vmledgerview.h"
#include "node/vmemgr/vmmchannel.h"
#include "node/vmemgr/vmmchannelnet.h"
#include "node/vmemgr/vmworldview.h"

namespace qc::node {

// Builds the manager once; later calls return at the first test. The order matters: the tag is set
// before its address is given out, the channel exists before its protocols are initialised, and
// the channel's network side exists before it is passed to them. The manager comes last because it
// takes the finished channel. vmmView_ must already be set, as both the network side and the
// manager receive it.
void impNodeContexts::InitVmm() {
  if (vmm_) return;
  // Copied into a member because the channel and the manager get its address, which must stay
  // valid after this call. A later change of the node's tag isn't picked up here.
  vmmTag_ = n_.GetTag();
  vmmChannel_ = std::make_unique<vmemgr::VmmChContext>();
  vmmChannel_->SetTag(&vmmTag_);
  vmmChannelNet_ =
      std::make_unique<vmemgr::VmmChannelNet>(vmmView_.get(), n_.GetNetFacade(), n_.GetJoinChannelContext().get());
  vmmChannel_->InitChannelProtocols(vmmChannelNet_.get(), n_.GetNetFacade());
  vmm_ = vmemgr::VmEngineManager::InitVmEngineManager(vmmView_.get(), &vmmTag_, vmmChannel_.get(), nullptr);
  // The parent gets a plain pointer while vmm_ keeps the ownership. An internal node may run
  // without a parent, hence the test.
  if (n_.parent) n_.parent->vmm = vmm_.get();
}

vmemgr::IVmLedger* impNodeContexts::VmLedgerView() {
  LedgerPtr l = n_.GetLocalLedger();
  if (!l) return nullptr;
  // The view is matched to its ledger by address. With ledger A, the first call builds a view and
  // the next returns the same one; after a swap to B the addresses differ, a view of B is built
  // and that of A is destroyed. A pointer from an earlier call must therefore not be kept across a
  // swap.
  if (!vmLedger_ || vmLedgerOf_ != l.get()) {
    // The view of a swapped-out ledger is dropped with it; the manager asks
    // for the view at each use.
    vmLedger_ = std::make_unique<vmemgr::LedgerVmView>(l.get());
    // Set together with the view, so the next call compares against the ledger the view was really
    // built on.
    vmLedgerOf_ = l.get();
  }
  return vmLedger_.get();
}

vmemgr::IVmWorld* impNodeContexts::VmWorldView() {
  ledger::world::WorldInfo* wi = n_.GetWorldInfo();
  if (!wi) return nullptr;
  // Same scheme as for the ledger view: rebuilt when the world info object changes, reused
  // otherwise, and null without world info.
  if (!vmWorld_ || vmWorldOf_ != wi) {
    vmWorld_ = std::make_unique<vmemgr::WorldVmView>(wi);
    vmWorldOf_ = wi;
  }
  return vmWorld_.get();
}

// ---------------------------------------------------------------------------
// vmemgr::INode

void impNodeVmm::AddSyncCompleteCallback(const std::string& id, std::function<void()> fn) {
  c_.node().AddSyncCompleteCallback(id, std::move(fn));
}
RoundNum impNodeVmm::GetCurRound() { return c_.node().GetCurRound(); }
std::optional<Address> impNodeVmm::GetHost() { return c_.node().GetHost(); }
std::optional<types::VPublicKey> impNodeVmm::GetHostValidatePublicKey() {
  // Without a host there is no key to speak of, so the node isn't asked for one.
  if (!c_.node().GetHost()) return std::nullopt;
  return c_.node().GetHostValidatePublicKey();
}
std::optional<types::VSecretKey> impNodeVmm::GetHostValidateSecretKey() {
  const types::VSecretKey* sk = c_.node().GetHostValidateSecretKey();
  if (!sk) return std::nullopt;
  // Hands out a copy, so the caller's key doesn't depend on how long the node's own pointer stays
  // valid.
  return *sk;
}
vmemgr::IVmLedger* impNodeVmm::GetLocalLedger() { return c_.VmLedgerView(); }
types::ShardNum impNodeVmm::GetLocalShard() { return c_.node().GetLocalShard(); }
network::NetFacade* impNodeVmm::GetNetFacade() { return c_.node().GetNetFacade(); }
RoundNum impNodeVmm::GetRound() { return c_.node().GetRound(); }
RoundNum impNodeVmm::GetLatestValidatedRound() {
  LedgerPtr l = c_.node().GetLocalLedger();
  // Without a local ledger the answer is 0, which a caller can't tell from a ledger that itself
  // reports round 0.
  return l ? l->GetLatestValidatedRound() : 0;
}
int64_t impNodeVmm::GetUTCFromRound(RoundNum round) {
  return node::state::GetUTCFromRound(c_.node().GetRoundClock(), round);
}
vmemgr::IVmWorld* impNodeVmm::GetWorldInfo() { return c_.VmWorldView(); }
bool impNodeVmm::IsContractRunnerNode(const Address& addr, RoundNum round) {
  return c_.node().IsContractRunnerNode(addr, round);
}
bool impNodeVmm::IsInSync() { return c_.node().IsInSync(); }
Error impNodeVmm::NotifyVtxToReceiverShard(const Address& owner, const types::VtxRec& rec, const Address& vmId,
                                           RoundNum confirmedRound, bool equalToPreview,
                                           const types::MerkleProof* previewProof) {
  return c_.NotifyVtxToReceiverShard(owner, rec, vmId, confirmedRound, equalToPreview, previewProof);
}
void impNodeVmm::OnTxCanceled(const Address& addr, const types::TxPtr& tx) { c_.OnTxCanceled(addr, tx); }
std::pair<int, Error> impNodeVmm::Print(util::clog::Bits flag, unsigned level, std::string_view format,
                                        util::clog::Args args) {
  return c_.node().Print(flag.value(), level, format, args);
}
Error impNodeVmm::PropagateLocalPreviewVtxList(const Address& vmId,
                                               const std::vector<std::shared_ptr<types::PreviewVtxList>>& list) {
  return c_.PropagateLocalPreviewVtxList(vmId, list);
}
Error impNodeVmm::ProposeContractTxList(const Address& owner, const std::vector<vmemgr::TxInfoToPropose>& list) {
  return c_.ProposeContractTxList(owner, list);
}
Error impNodeVmm::ProposeTx(const Address& owner, const types::TxPtr& tx, const vmemgr::JumpLinkProofPtr& jumpLinkProof,
                            const ledger::TxProofInfo* refProof, RoundNum refRound) {
  // The proof is lent as a plain pointer for the call, whereas PushContractTx below passes the
  // holder itself.
  return c_.ProposeTx(owner, tx, jumpLinkProof.get(), refProof, refRound, nullptr);
}
Error impNodeVmm::PushContractTx(const Address& owner, const types::TxPtr& tx,
                                 const vmemgr::JumpLinkProofPtr& jumpLinkProof) {
  return c_.PushContractTx(owner, tx, jumpLinkProof);
}
// Adapts the manager's simpler callbacks to those of the contexts by dropping the wait event. With
// an empty fn the answer is accepted and a default Error is returned.
Error impNodeVmm::RequestAccountValidateKey(const Address& addr, RoundNum round, FnValidateKey fn,
                                            std::function<void()> onExpire) {
  // Engine blocks are checked against the key: only a proven key counts.
  return c_.RequestAccountValidateKey(
      addr, round, [fn](const types::VPublicKey* vpkey, network::WaitEvent) { return fn ? fn(vpkey) : Error{}; },
      [onExpire](network::WaitEvent) {
        // Calling an empty std::function throws, so a caller that gave no expiry handler is tested
        // for here.
        if (onExpire) onExpire();
      });
}
// Folds answer and expiry into one callback. An answer naming shard 3 gives fn the value 3; an
// answer without a shard, or an expiry, gives nullopt, so fn can't tell those two apart. Each
// lambda holds its own copy of fn, since either may be the one that runs.
Error impNodeVmm::RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger,
                                             std::function<void(std::optional<types::ShardNum>)> fn) {
  localproc::LocalContext* l = c_.Local();
  // On this path fn is never called; the returned error is the whole answer.
  if (!l) return ErrNotAvailable("RequestAccountWorkingShard");
  return l->RequestAccountWorkingShard(
      addr, round, includeLedger,
      [fn](const network::protocol::ShardRoundPair* ws, bool, network::WaitEvent) -> Error {
        if (fn) fn(ws ? std::optional<types::ShardNum>(ws->Shard) : std::nullopt);
        return {};
      },
      [fn](network::WaitEvent) {
        if (fn) fn(std::nullopt);
      });
}
void impNodeVmm::RequestInProgressVmeResults() { c_.RequestInProgressVmeResults(); }
void impNodeVmm::RequestVmEngineBlockProof(const Address& vmId, const types::VmEngineBlock& block,
                                           FnBlockProof onReturn, std::function<void(Error)> onError) {
  // Returns nothing, so a failure can reach the caller only through onError.
  c_.node().Queries().RequestVmEngineBlockProof(vmId, block, std::move(onReturn), std::move(onError));
}

}  // namespace qc::node
