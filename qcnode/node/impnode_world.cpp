/*
 * Hands the calls of world processing and the integrity channel on to the node behind n_. Most
 * bodies are a single call; what differs is the part of the node that takes it: the node itself,
 * WorldCtx, Ops, State, RoundWork, Contexts or LocalView. The adapter keeps no state besides that
 * reference, so results come from the part called. A few slots also fit one signature to another,
 * turning a reference into a pointer or supplying an empty Error, and WriteRoundState tests a
 * precondition first.
 */
#include "node/impnode_world.h"

#include <utility>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/impnode.h"
#include "node/impnode_local.h"
#include "node/impnode_prop.h"
#include "node/node.h"
#include "node/nodeops.h"
#include "node/vmemgr/vmemgr.h"
#include "node/worldproc/integritychannel_node.h"
#include "node/worldproc/world.h"

namespace qc::node {

using worldproc::Address;
using worldproc::RoundNum;
using worldproc::ShardNum;

void impNodeWorld::AddProposeWUnlockCallback(const std::string& id, std::function<void()> cb) {
  // cb is this function's own copy, so it can be moved on; it must not be used after this line.
  n_.AddProposeWUnlockCallback(id, std::move(cb));
}
void impNodeWorld::AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) {
  n_.AddSyncCompleteCallback(id, std::move(cb));
}
Error impNodeWorld::BroadcastToWorld(worldproc::MsgType id, const network::IMarshal* msg) {
  return n_.WorldCtx().BroadcastToWorld(id, msg);
}
void impNodeWorld::CheckEvictedNodes(const worldproc::WRSCore& core) { n_.CheckEvictedNodes(core); }
void impNodeWorld::DoHostChangeShard(ShardNum newShard, RoundNum round) { n_.Ops().DoHostChangeShard(newShard, round); }
// The node hands out a reference, so the pointer made from it is not null and points at that same
// cache, not at a copy.
commonproc::CommonCache* impNodeWorld::GetCommonCache() { return &n_.GetCommonCache(); }
types::IEventProc* impNodeWorld::GetEventProc() { return n_.GetEventProc(); }
std::vector<Address> impNodeWorld::GetHoldAccountList() { return n_.GetHoldAccountList(); }
// An empty optional means there is no host account. Callers must test it before dereferencing, as
// the local context's vote credit report does.
std::optional<Address> impNodeWorld::GetHost() { return n_.GetHost(); }
types::VPublicKey impNodeWorld::GetHostValidatePublicKey() { return n_.GetHostValidatePublicKey(); }
const types::VSecretKey* impNodeWorld::GetHostValidateSecretKey() { return n_.GetHostValidateSecretKey(); }
std::shared_ptr<network::protocol::JoinChannelContext> impNodeWorld::GetJoinChannelContext() {
  return n_.GetJoinChannelContext();
}
worldproc::LedgerPtr impNodeWorld::GetLocalLedger() { return n_.GetLocalLedger(); }
ShardNum impNodeWorld::GetLocalShard() { return n_.GetLocalShard(); }
network::NetFacade* impNodeWorld::GetNetFacade() { return n_.GetNetFacade(); }
RoundNum impNodeWorld::GetRound() { return n_.GetRound(); }
worldproc::NetworkTime impNodeWorld::GetRoundStartTime() { return n_.GetRoundStartTime(); }
ledger::world::WorldInfo* impNodeWorld::GetWorldInfo() { return n_.GetWorldInfo(); }
void impNodeWorld::InitShards(ShardNum count, ShardNum goalCount,
                              const std::vector<ledger::store::ShardBaseInfo>* infos) {
  n_.InitShards(count, goalCount, infos);
}
// Goes to State(), the same object that StartSync and SyncDueToShardCountMismatch are sent to, so
// the answer and the sync requests concern one sync state.
bool impNodeWorld::IsBlockedSyncReply(worldproc::SyncElements se) { return n_.State().IsBlockedSyncReply(se); }
bool impNodeWorld::IsCommittee(const Address& addr, RoundNum round) { return n_.IsCommittee(addr, round); }
bool impNodeWorld::IsInLastApplySyncedData() { return n_.IsInLastApplySyncedData(); }
bool impNodeWorld::IsInSync() { return n_.IsInSync(); }
bool impNodeWorld::IsNodeStateReady() { return n_.IsNodeStateReady(); }
std::pair<bool, Error> impNodeWorld::IsReliableNodeAndWorldNetworkIntegrityViolated(RoundNum round) {
  return n_.Contexts().IsReliableNodeAndWorldNetworkIntegrityViolated(round);
}
void impNodeWorld::NotifyNewLocalInfoAfterWRS(RoundNum nextRound, const worldproc::WRSCore& core) {
  // The worldproc:: qualifier is needed: inside this class the plain name finds this member, which
  // hides the free function of the same name and takes no world context.
  worldproc::NotifyNewLocalInfoAfterWRS(n_.WorldCtx(), nextRound, core);
}
Error impNodeWorld::OnChangeRound(RoundNum round) {
  n_.RoundWork().OnChangeRound(round);
  // The slot must return an Error. The empty one tests false, so callers see success once the
  // round work has returned.
  return {};
}
void impNodeWorld::OnConfirmShardRS(ShardNum shard, const worldproc::RoundState& rs) { n_.OnConfirmShardRS(shard, rs); }
void impNodeWorld::OnConfirmWorldRoundState(const worldproc::WorldRoundState& wrs, bool checkEvictedInfoHash) {
  // The pointer is the address of the caller's object, so it is not null here and stays valid only
  // as long as that object lives.
  n_.RoundWork().OnConfirmWorldRoundState(&wrs, checkEvictedInfoHash);
}
// Takes the same shard and round pair that RegisterOnReceiveShardRSCallback takes along with an id
// and a callback.
void impNodeWorld::OnReceiveShardRSCallback(ShardNum shard, RoundNum round) { n_.OnReceiveShardRSCallback(shard, round); }
Error impNodeWorld::OnRoundConsensusStart(RoundNum round) {
  n_.RoundWork().OnRoundConsensusStart(round);
  return {};
}
std::pair<int, Error> impNodeWorld::Print(uint64_t category, unsigned level, std::string_view format,
                                          util::clog::Args args) {
  return n_.Print(category, level, format, args);
}
void impNodeWorld::ProcessPendingContractTasks() { n_.Contexts().ProcessPendingContractTasks(); }
void impNodeWorld::ProcessUnconfirmedShardRefTxList() { n_.Contexts().ProcessUnconfirmedShardRefTxList(); }
void impNodeWorld::RegisterOnReceiveShardRSCallback(ShardNum shard, RoundNum round, const std::string& id,
                                                    std::function<void()> cb) {
  n_.RegisterOnReceiveShardRSCallback(shard, round, id, std::move(cb));
}
Error impNodeWorld::RequestAccountValidateKey(const Address& addr, RoundNum round, worldproc::FnOnValidateKey onReturn,
                                              worldproc::FnOnValidateKeyExpire onExpire) {
  return n_.Contexts().RequestAccountValidateKey(addr, round, std::move(onReturn), std::move(onExpire));
}
Error impNodeWorld::RequestUnconfirmedLeadTxProof(const Address& addr, const std::shared_ptr<types::TxData>& tx,
                                                  ShardNum shard, RoundNum round) {
  return n_.Contexts().RequestUnconfirmedLeadTxProof(addr, tx, shard, round);
}
void impNodeWorld::ResetProposeWLock(bool isProposer) { n_.RoundWork().ResetProposeWLock(isProposer); }
int impNodeWorld::RestoreRSChain(ledger::Ledger& l, const std::vector<worldproc::RoundStatePtr>& list) {
  // l is a non-const reference, so the restore works on the caller's ledger itself. The int goes
  // back unchanged.
  return n_.Contexts().RestoreRSChain(l, list);
}
void impNodeWorld::SetProposeWLock(RoundNum round, const std::shared_ptr<const worldproc::WRSCore>& core) {
  // core is shared and const: the round work can hold on to it beyond this call but cannot alter
  // it through this pointer.
  n_.RoundWork().SetProposeWLock(round, core);
}
void impNodeWorld::StartSync(worldproc::SyncElements se) { n_.State().StartSync(se); }
void impNodeWorld::SyncDueToShardCountMismatch() { n_.State().SyncDueToShardCountMismatch(); }
Error impNodeWorld::VerifyRSNewVoterSigns(RoundNum prevRound, const worldproc::RoundState* prevRS,
                                          const std::vector<worldproc::VoteInfo>& votes,
                                          std::function<void(bool)> result) {
  // The verdict is delivered through result. The Error returned below is always empty and says
  // nothing about the signatures, so callers must wait for the callback.
  n_.LocalView().VerifyRSNewVoterSigns(prevRound, prevRS, votes, std::move(result));
  return {};
}
std::vector<worldproc::SubProposer> impNodeWorld::VerifyRSSubProposerQualification(const worldproc::RoundState* own,
                                                                                  worldproc::RoundState& next) {
  // next goes on as a mutable pointer, so the check may write to the caller's round state; own is
  // const and is passed without a null test.
  return n_.LocalView().verifyNewSubProposers(own, &next);
}
Error impNodeWorld::WriteRoundState(const worldproc::RoundState& rs, const std::vector<worldproc::SubProposer>& prevSubPros,
                                    const std::vector<worldproc::VoteInfo>& prevVotes) {
  // Context() is touched only once ContextReady() holds. A call before that writes nothing and
  // gets ErrNotAvailable, which the caller can tell from an error of the write itself.
  if (!n_.LocalView().ContextReady()) return ErrNotAvailable("WriteRoundState");
  return n_.LocalView().Context().WriteRoundState(rs, prevSubPros, prevVotes);
}

}  // namespace qc::node
