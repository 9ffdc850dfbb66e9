/*
 * Answers the node interface of the transaction propagation by handing each call to the internal
 * node behind n_. Most calls go straight to the node; the others pick the part that does the work:
 * Contexts() for the committee channel and the account registrations, WorldCtx() for the world
 * broadcast, State() for blocked sync replies, LocalView() for the account requests, and free
 * functions for round times and transaction queries. Nothing is cached here, so each answer
 * reflects the node at the moment of the call. The two account requests need the local context to
 * be ready first and return an error until it is.
 */
#include "node/impnode_tx.h"

#include <utility>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/impnode.h"
#include "node/impnode_local.h"
#include "node/impnode_prop.h"
#include "node/node.h"
#include "node/nodequery.h"
#include "node/state/nodetime.h"
#include "node/worldproc/world.h"

namespace qc::node {

Error impNodeTx::ActivateTransferTx(const types::Address& receiver, const types::Address& sender,
                                    const types::TxPtr& lead, const ledger::TxProofInfo* proof) {
  return n_.ActivateTransferTx(receiver, sender, lead, proof);
}
Error impNodeTx::ActivateVmeResultTx(const types::Address& owner, const types::Address& contract,
                                     const types::VmTxState& state, types::RoundNum confirmedRound) {
  return n_.ActivateVmeResultTx(owner, contract, state, confirmedRound);
}
void impNodeTx::AddRevokeHistory(const types::Address& addr, types::TxHeight height, const types::TxPtr& tx) {
  n_.AddRevokeHistory(addr, height, tx);
}
void impNodeTx::AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) {
  n_.AddSyncCompleteCallback(id, std::move(cb));
}
// Goes out through the node's contexts, while BroadcastToWorld below uses the world context; the
// Error of either send is returned as it came, so the caller must check it.
Error impNodeTx::BroadcastToRSCommitteeChannel(network::MsgType id, const network::IMarshal* payload) {
  return n_.Contexts().BroadcastToRSCommitteeChannel(id, payload);
}
Error impNodeTx::BroadcastToWorld(network::MsgType id, const network::IMarshal* payload) {
  return n_.WorldCtx().BroadcastToWorld(id, payload);
}
// The conversion is a free function that needs the round clock, which is fetched from the node on
// each call rather than kept here.
std::pair<types::RoundNum, types::TimeStamp> impNodeTx::CalculateTimeStampFromNetworkTime(types::NetworkTime t) {
  return node::state::CalculateTimeStampFromNetworkTime(n_.GetRoundClock(), t);
}
types::RoundNum impNodeTx::GetCreationTimeoutRound(const types::Address& addr) {
  return node::state::GetCreationTimeoutRound(n_.GetRoundClock(), addr);
}
types::IEventProc* impNodeTx::GetEventProc() { return n_.GetEventProc(); }
ledger::HoldTxChain* impNodeTx::GetHoldTxChain() { return n_.GetHoldTxChain(); }
std::optional<types::Address> impNodeTx::GetHost() { return n_.GetHost(); }
// The pointer may be null when the node has no validate key, and it passes through untested, so
// the caller must check it before use.
const types::VSecretKey* impNodeTx::GetHostValidateSecretKey() { return n_.GetHostValidateSecretKey(); }
// Returns a shared pointer, so a caller that keeps it for the length of its work holds the ledger
// alive even if the node swaps its local ledger meanwhile. It can be null.
std::shared_ptr<ledger::Ledger> impNodeTx::GetLocalLedger() { return n_.GetLocalLedger(); }
types::ShardNum impNodeTx::GetLocalShard() { return n_.GetLocalShard(); }
network::NetFacade* impNodeTx::GetNetFacade() { return n_.GetNetFacade(); }
types::RoundNum impNodeTx::GetRound() { return n_.GetRound(); }
ledger::world::WorldGlobalInfo* impNodeTx::GetWorldGlobalInfo() {
  ledger::world::WorldInfo* wi = n_.GetWorldInfo();
  // The node may have no world info yet; null is passed on then instead of reaching through it.
  // Otherwise the pointer leads to an object owned elsewhere, so callers should ask again rather
  // than store it.
  return wi ? &wi->GetGlobalInfo() : nullptr;
}
ledger::world::WorldInfo* impNodeTx::GetWorldInfo() { return n_.GetWorldInfo(); }
bool impNodeTx::HasConfirmingIncentiveInfo() { return n_.Contexts().HasConfirmingIncentiveInfo(); }
bool impNodeTx::IsBlockedSyncReply(network::protocol::SyncElements se) { return n_.State().IsBlockedSyncReply(se); }
bool impNodeTx::IsCommittee(const types::Address& addr, types::RoundNum round) { return n_.IsCommittee(addr, round); }
std::pair<bool, bool> impNodeTx::IsHoldingAccount(const types::Address& addr) { return n_.IsHoldingAccount(addr); }
bool impNodeTx::IsHostValidateKeyNormal() { return n_.IsHostValidateKeyNormal(); }
bool impNodeTx::IsInSync() { return n_.IsInSync(); }
bool impNodeTx::IsNodeStateReady() { return n_.IsNodeStateReady(); }
bool impNodeTx::IsVmmChannelMember() { return n_.IsVmmChannelMember(); }
std::pair<int, Error> impNodeTx::Print(uint64_t flag, unsigned level, std::string_view format, util::clog::Args args) {
  return n_.Print(flag, level, format, args);
}
std::pair<int, Error> impNodeTx::PrintTx(uint64_t flag, unsigned level, const types::Address& sender,
                                         const types::TxData& tx, std::string_view format, util::clog::Args args) {
  return n_.PrintTx(flag, level, sender, tx, format, args);
}
void impNodeTx::RegisterAccountChangedEventPush(const types::Address& addr, const types::TxPtr& tx) {
  n_.Contexts().RegisterAccountChangedEventPush(addr, tx);
}
// The callback is moved on, so the node becomes its holder; whatever it captures must stay valid
// until the node has run or dropped it.
void impNodeTx::RegisterOnReceiveShardRSCallback(types::ShardNum shard, types::RoundNum round, const std::string& id,
                                                 std::function<void()> cb) {
  n_.RegisterOnReceiveShardRSCallback(shard, round, id, std::move(cb));
}
void impNodeTx::RegisterUnconfirmedContractTx(const types::Address& addr, const types::TxPtr& tx) {
  n_.Contexts().RegisterUnconfirmedContractTx(addr, tx);
}
Error impNodeTx::RequestAccountKeyInfo(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                       txprocess::nodeview::FnOnTxKeyInfo onReturn,
                                       txprocess::nodeview::FnOnTxKeyInfoExpire onExpire) {
  // Context() may be used only after ContextReady() says yes. On this early return neither
  // onReturn nor onExpire is called, so a caller that waits for one of them must treat the
  // returned error as the end of the request.
  if (!n_.LocalView().ContextReady()) return ErrNotAvailable("RequestAccountKeyInfo");
  return n_.LocalView().Context().RequestAccountKeyInfo(addr, round, includeLedger, std::move(onReturn),
                                                         std::move(onExpire));
}
Error impNodeTx::RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                            network::protocol::FnOnWorkingShard onReturn,
                                            network::protocol::FnOnWorkingShardExpire onExpire) {
  // The same gate as in RequestAccountKeyInfo: the error is the sole answer before the local
  // context is ready, and both callbacks are dropped unused.
  if (!n_.LocalView().ContextReady()) return ErrNotAvailable("RequestAccountWorkingShard");
  return n_.LocalView().Context().RequestAccountWorkingShard(addr, round, includeLedger, std::move(onReturn),
                                                             std::move(onExpire));
}
Error impNodeTx::RequestTxDataWithProof(const types::Address& addr, types::TxHeight base, int count, bool ascending,
                                        txprocess::nodeview::FnOnTxWithProof onTx,
                                        txprocess::nodeview::FnOnTxRequestError onError) {
  // Unlike the two requests above, this one takes the whole node and has no readiness test here;
  // what the query function returns goes straight back to the caller.
  return nodequeryRequestTxForResolver(n_, addr, base, count, ascending, std::move(onTx), std::move(onError));
}

}  // namespace qc::node
