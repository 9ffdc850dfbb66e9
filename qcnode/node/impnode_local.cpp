#include "node/impnode_local.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/debug/ledgerdump.h"
#include "ledger/world/worldinfo.h"
#include "network/netfacade.h"
#include "network/protocol/joinchannelctx.h"
#include "node/commonproc/committee.h"
#include "node/commonproc/stakesortition.h"
#include "node/impnode.h"
#include "node/node.h"
#include "node/nodedebug.h"
#include "node/state/nodeledgers.h"
#include "node/state/nodetime.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/worldproc/integritychannel_node.h"
#include "node/worldproc/world.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::node {

namespace {

namespace lnclog = util::clog;

// How many validated event lists the adapter keeps (the consensus keeps the
// one of the round it confirms; a few older ones cover late calls).
constexpr size_t LN_EVENT_LISTS_KEPT = 4;

state::NodeLedgerEnv lnLedgerEnv(impNode& n) { return n.LedgerEnv(n.GetStorageFactory()); }

// One vote check of VerifyRSNewVoterSigns: all verified so far, answers due.
struct lnVoteCheck {
  bool allValid = true;
  size_t left = 0;
  bool done = false;
  std::function<void(bool)> result;
  void answer(bool ok) {
    if (done) return;
    if (!ok) allValid = false;
    if (left > 0) --left;
    if (left == 0) {
      done = true;
      if (result) result(allValid);
    }
  }
};

}  // namespace

impNodeLocal::impNodeLocal(impNode& n)
    : n_(n), lct_(std::make_unique<localproc::LocalContext>()), life_(std::make_shared<impNodeLocal*>(this)) {}

impNodeLocal::~impNodeLocal() {
  *life_ = nullptr;
  lct_.reset();
}

void impNodeLocal::InitContext(const int64_t* tag) {
  lct_->Tag = tag;
  lct_->Init(this);
  initialised_ = true;
}

// ---------------------------------------------------------------- the node

std::optional<types::Address> impNodeLocal::GetHost() { return n_.GetHost(); }
types::VPublicKey impNodeLocal::GetHostValidatePublicKey() { return n_.GetHostValidatePublicKey(); }
const types::VSecretKey* impNodeLocal::GetHostValidateSecretKey() { return n_.GetHostValidateSecretKey(); }
types::ShardNum impNodeLocal::GetLocalShard() { return n_.GetLocalShard(); }
types::RoundNum impNodeLocal::GetRound() { return n_.GetRound(); }
int64_t impNodeLocal::GetRoundStartTime() { return n_.GetRoundStartTime(); }
int64_t impNodeLocal::GetNetworkTime() { return n_.GetNetworkTime(); }
int impNodeLocal::NodeNumber() { return n_.GetTag(); }
bool impNodeLocal::IsInSync() { return n_.IsInSync(); }
bool impNodeLocal::IsBlockedSyncReply(uint32_t elements) {
  return n_.State().IsBlockedSyncReply(network::protocol::SyncElements(elements));
}
void impNodeLocal::StartSync(uint32_t elements) { n_.State().StartSync(network::protocol::SyncElements(elements)); }
void impNodeLocal::EnqueueSyncErrors(uint32_t code) {
  if (code != 0) n_.State().EnqueueSyncErrors(code);
}
void impNodeLocal::SetSyncGoalRsInfo(const RoundState& rs, bool polka) { n_.State().SetSyncGoalRsInfo(rs, polka); }
void impNodeLocal::AddSyncCompleteCallback(const std::string& key, std::function<void()> cb) {
  n_.AddSyncCompleteCallback(key, std::move(cb));
}

std::pair<bool, Error> impNodeLocal::IsReliableNodeAndLocalShardNetworkIntegrityViolated(RoundNum round) {
  return worldproc::IsReliableNodeAndShardNetworkIntegrityViolated(n_.WorldCtx(), GetLocalShard(), round);
}

void impNodeLocal::ProceedConsensusLock(RoundNum round) { n_.ProceedConsensusLock(GetLocalLedger(), round); }
void impNodeLocal::RollbackConsensusLock(RoundNum failedRound) {
  n_.RollbackConsensusLock(GetLocalLedger(), failedRound);
}
void impNodeLocal::SetLastProposedRS(RoundNum round, const ledger::roundstate::RSCore& core) {
  if (LedgerPtr l = GetLocalLedger()) {
    l->roundStates.SetLastProposedRS(round, core);
    // The account snapshot of the proposed round, for the other nodes' checks.
    QC_LEDGER_DEBUG_REGISTRY(l->DebugSetProposedSnapshot(l->GetAccountsSnapshot(round)));
  }
  n_.SetLastProposedRS(round);
}
void impNodeLocal::ResendProposedTx(RoundNum round) { n_.ResendProposedTx(GetLocalLedger(), round); }

void impNodeLocal::VerifyRSNewVoterSigns(RoundNum prevRound, const RoundState* prevRS,
                                         const std::vector<ledger::roundstate::VoteInfo>& votes,
                                         std::function<void(bool)> result) {
  if (!prevRS) {
    if (result) result(votes.empty());
    return;
  }
  std::vector<ledger::roundstate::VoteInfo> fresh;
  for (const ledger::roundstate::VoteInfo& v : votes) {
    const bool known =
        std::any_of(prevRS->Validators.begin(), prevRS->Validators.end(),
                    [&](const ledger::roundstate::VoteInfo& o) { return o.Voter == v.Voter && o.Sign == v.Sign; });
    if (!known) fresh.push_back(v);
  }
  if (fresh.empty()) {
    if (result) result(true);
    return;
  }
  auto msg = std::make_shared<types::Bytes>();
  ledger::roundstate::SerializeRSInfo(*msg, prevRS->Proposer, prevRS->Core);
  auto check = std::make_shared<lnVoteCheck>();
  check->left = fresh.size();
  check->result = std::move(result);
  for (const ledger::roundstate::VoteInfo& v : fresh) {
    const types::VSign sign = v.Sign;
    Error err = lct_->RequestAccountValidationKey(
        v.Voter, prevRound,
        [check, msg, sign](const types::VPublicKey* key, bool, network::WaitEvent) -> Error {
          check->answer(key && types::VerifyByValidationKey(key, *msg, &sign));
          return {};
        },
        [check](network::WaitEvent) { check->answer(false); });
    // A lookup that could not start gets no answer: it counts as failed.
    if (err) check->answer(false);
  }
}

void impNodeLocal::UpdateAndNotifyLocalRoundState(RoundNum round,
                                                  const std::vector<ledger::roundstate::VoteInfo>& precommits,
                                                  const RoundState* polka, const localproc::consensus::StakeEvents* stakeEvents) {
  ledger::roundstate::RoundStatePtr polkaRS = polka ? std::make_shared<RoundState>(*polka) : nullptr;
  std::shared_ptr<ledger::roundstate::StakeEvents> stakes =
      stakeEvents ? std::make_shared<ledger::roundstate::StakeEvents>(*stakeEvents) : nullptr;
  if (Error err = n_.WorldCtx().UpdateAndNotifyLocalRoundState(round, precommits, polkaRS, stakes))
    lnclog::Printf(lnclog::CL_Node, 5, false, "N%d#%02d UpdateAndNotifyLocalRoundState round %d: %v\n",
                   GetLocalShard(), NodeNumber(), round, err);
}

void impNodeLocal::OnConfirmRoundState(RoundNum round, const ledger::roundstate::ValidatedEventList* events) {
  OnConfirmRoundState(round, events, false);
}

void impNodeLocal::DebugOnBeforePushRS(const RoundState& rs) { n_.DebugPart().DebugOnBeforePushRS(rs); }

void impNodeLocal::AddSleepCallback(const std::string& id, types::TimeDuration sleepTime, std::any arg,
                                    network::consensus::FnSleepCallback callback) {
  if (network::NetFacade* f = GetNetFacade()) f->AddSleepCallback(id, sleepTime, std::move(arg), std::move(callback));
}

std::pair<int, Error> impNodeLocal::Print(uint64_t flag, unsigned level, std::string_view format,
                                          util::clog::Args args) {
  return n_.Print(flag, level, format, args);
}

// ---------------------------------------------------------------- committee and world

Result<int64_t> impNodeLocal::GetLedgerCommitteeWeightFor(const Address& addr, RoundNum round, bool allowUpdate) {
  LedgerPtr l = GetLocalLedger();
  if (!l || !GetWorldInfo()) return Error::Text("no local ledger");
  return n_.GetCommonCache().GetLedgerCommitteeWeightFor(*l, addr, round, allowUpdate);
}

types::Digest impNodeLocal::GetConsensusSeedHash(RoundNum round) {
  return n_.GetCommonCache().GetConsensusSeedHash(round);
}

bool impNodeLocal::IsReliableNodeHostAtShard(ShardNum shard, const Address& addr, RoundNum round) {
  ledger::world::WorldInfo* wi = GetWorldInfo();
  return wi && wi->IsReliableNodeHostAtShard(shard, addr, round).first;
}

// ---------------------------------------------------------------- the shard ledger

std::shared_ptr<ledger::roundstate::RoundState> impNodeLocal::GetLatestRoundState() {
  LedgerPtr l = GetLocalLedger();
  return l ? l->roundStates.GetLatestRoundState() : nullptr;
}
std::shared_ptr<ledger::roundstate::RoundState> impNodeLocal::GetRoundState(RoundNum round) {
  LedgerPtr l = GetLocalLedger();
  return l ? l->GetRoundState(round) : nullptr;
}
std::shared_ptr<ledger::roundstate::RoundState> impNodeLocal::GetValidatedRoundState(RoundNum round) {
  LedgerPtr l = GetLocalLedger();
  return l ? l->GetValidatedRoundState(round) : nullptr;
}
types::RoundNum impNodeLocal::GetLatestValidatedRound() {
  LedgerPtr l = GetLocalLedger();
  return l ? l->GetLatestValidatedRound() : 0;
}
types::RoundNum impNodeLocal::GetPrevValidatedRound(RoundNum round) {
  LedgerPtr l = GetLocalLedger();
  return l ? l->GetPrevValidatedRound(round) : 0;
}
types::RoundNum impNodeLocal::GetConsensusLockRound() {
  LedgerPtr l = GetLocalLedger();
  return l ? l->roundStates.consensusLock : 0;
}
types::RoundNum impNodeLocal::GetPrunedRound() {
  LedgerPtr l = GetLocalLedger();
  return l ? l->GetPrunedRound() : 0;
}
std::optional<types::VPublicKey> impNodeLocal::GetAccountValidateKey(const Address& addr, RoundNum round) {
  LedgerPtr l = GetLocalLedger();
  if (!l) return std::nullopt;
  auto [key, err] = l->GetAccountValidateKey(addr, round);
  if (err) return std::nullopt;
  return key;
}
std::pair<types::Address, Error> impNodeLocal::GetAccountTargetRepresentativeInRound(const Address& addr,
                                                                                    RoundNum round) {
  LedgerPtr l = GetLocalLedger();
  if (!l) return {Address{}, Error::Text("no local ledger")};
  return l->GetAccountTargetRepresentativeInRound(addr, round);
}
bool impNodeLocal::HasAccountAtRound(const Address& addr, RoundNum round) {
  LedgerPtr l = GetLocalLedger();
  return l && l->HasAccountAtRound(addr, round).has_value();
}

const ledger::roundstate::EpochState& impNodeLocal::GetEpochState() {
  static const ledger::roundstate::EpochState empty;
  LedgerPtr l = GetLocalLedger();
  // The ledger outlives the call: the node and its swapped-out ledgers hold it.
  return l ? l->epochs.GetEpochState() : empty;
}

void impNodeLocal::SetUseSplitTableOfPivotState(RoundNum round) {
  if (LedgerPtr l = GetLocalLedger()) (void)l->epochs.SetUseSplitTableOfPivotState(round);
}

localproc::consensus::rsRoundView impNodeLocal::GetRoundView(RoundNum round, RoundNum validatedPrevRound,
                                                  types::TotalTxHeight baseCount, const types::Currency& baseSupply) {
  localproc::consensus::rsRoundView v;
  LedgerPtr l = GetLocalLedger();
  if (!l) return v;
  if (std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l->GetAccountsSnapshot(round)) {
    v.hasSnapshot = true;
    v.acctHash = snap->GetRootHash();
    v.totalAddedTxCount = snap->GetTotalAddedTxCount(validatedPrevRound, baseCount);
    v.totalShardSupply =
        snap->GetTotalShardSupplyChange(validatedPrevRound, baseSupply, l->splitter.GetShardSplittingPosition());
  }
  v.totalUnactivatedBalance = l->recvInfos.GetTotalUnactivatedBalance(round, l.get());
  v.recvHash = l->recvInfos.CalculateHashWithPolka(l->GetRecvHashConfirmedRound(round), round);
  v.expressTxRefHash = l->expressTxRefInfos.GetHash(round);
  v.dirHash = l->directory.CalculateDirectoryHash(round);
  auto [preview, perr] = l->CalculateVmPreviewHash(round);
  if (perr) {
    v.vmPreviewHash = perr;
  } else {
    v.vmPreviewHash = preview;
  }
  v.pruneRound = l->CalculatePruneRound(round);
  return v;
}

std::pair<ledger::rsresult::Result, Error> impNodeLocal::PushRoundState(
    const RoundState& rs, const std::vector<ledger::roundstate::SubProposer>& subPros,
    const std::vector<ledger::roundstate::SubProposer>& prevSubPros,
    const std::vector<ledger::roundstate::VoteInfo>& votes,
    const std::vector<ledger::roundstate::VoteInfo>& prevVotes) {
  LedgerPtr l = GetLocalLedger();
  if (!l) return {ledger::rsresult::WRITE_RS_ERROR, Error::Text("no local ledger")};
  eventLists_.erase(rs.GetRound());
  return l->roundStates.PushRoundState(rs, subPros, prevSubPros, votes, prevVotes);
}

const ledger::roundstate::ValidatedEventList* impNodeLocal::GetValidatedEventList(const RoundState& rs) {
  LedgerPtr l = GetLocalLedger();
  if (!l) return nullptr;
  const RoundNum round = rs.GetRound();
  const types::Digest hash = rs.CalculateHash();
  auto it = eventLists_.find(round);
  if (it != eventLists_.end() && it->second.first == hash) return &it->second.second;
  std::optional<ledger::roundstate::ValidatedEventList> ev = l->roundStates.GetValidatedEventList(rs);
  if (!ev) return nullptr;
  auto& slot = eventLists_[round];
  slot = {hash, std::move(*ev)};
  // Keep the newest few: a pointer handed out stays valid while its round
  // is among them (the one just made always is).
  while (eventLists_.size() > LN_EVENT_LISTS_KEPT) {
    auto oldest = eventLists_.begin();
    if (oldest->first == round) oldest = std::next(oldest);
    eventLists_.erase(oldest);
  }
  return &slot.second;
}

Error impNodeLocal::UpdateRoundState(RoundNum round, const Address& proposer,
                                     const std::vector<ledger::roundstate::SubProposer>& subPros,
                                     const std::vector<ledger::roundstate::VoteInfo>& votes) {
  LedgerPtr l = GetLocalLedger();
  if (!l) return Error::Text("no local ledger");
  std::vector<const ledger::roundstate::VoteInfo*> refs;
  refs.reserve(votes.size());
  for (const ledger::roundstate::VoteInfo& v : votes) refs.push_back(&v);
  return l->roundStates.UpdateRoundState(round, proposer, subPros, refs);
}

void impNodeLocal::SetPolkaRS(const RoundState* rs) {
  if (LedgerPtr l = GetLocalLedger()) l->SetPolkaRS(rs);
}
void impNodeLocal::RaiseEventsProcessedRound(RoundNum round) {
  if (LedgerPtr l = GetLocalLedger()) l->SetEventProcessedRound(round);
}
void impNodeLocal::NotifyValidatedContractEvents(RoundNum round, const ledger::roundstate::ValidatedEventList& events) {
  n_.NotifyValidatedContractEvents(round, events);
}
void impNodeLocal::ClearOldProposedTxs(RoundNum round) {
  if (LedgerPtr l = GetLocalLedger()) l->roundStates.ClearOldProposedTxs(round);
}

void impNodeLocal::ReportHeldAccountEvents(RoundNum round) {
  LedgerPtr l = GetLocalLedger();
  if (!l) return;
  types::IEventProc* ev = GetEventProc();
  for (const Address& addr : GetHoldAccountList()) {
    const ledger::roundstate::RoundEvents e = l->roundStates.SearchNewAccountEventsAtRound(addr, round);
    if (e.KeyChanged.Valid) ev->OnHolderKeyChange(addr, e.KeyChanged.NewKey, e.KeyChanged.Index);
    if (e.AccountOpened.Valid) ev->OnHolderAccountOpen(addr, e.AccountOpened.Index);
  }
}

Result<types::RoundNum> impNodeLocal::GetNextEpochPivotRound(RoundNum newEpochRound) {
  LedgerPtr l = GetLocalLedger();
  if (!l) return Error::Text("no local ledger");
  commonproc::PivotRoundResult r = commonproc::GetNextEpochPivotRound(*l, newEpochRound);
  if (r.err) return r.err;
  return r.round;
}

ledger::roundstate::IncentiveInfoPtr impNodeLocal::MakeIncentiveInfo(const ledger::account::PivotState* pivot,
                                                                     RoundNum currentRound, RoundNum newEpochRound,
                                                                     RoundNum newPivotRound, types::EpochNum newEpoch,
                                                                     RoundNum oldEpochStartRound) {
  LedgerPtr l = GetLocalLedger();
  if (!l) return nullptr;
  ledger::world::WorldInfo* wi = GetWorldInfo();
  const bool splitWanted = wi && wi->IsSplitShardNeeded(l->GetShard());
  const types::RetireChecker checker = MakeRetireChecker();
  return l->pivotMaker.MakeIncentiveInfo(pivot, currentRound, newEpochRound, newPivotRound, &checker, newEpoch,
                                         oldEpochStartRound, splitWanted);
}

Error impNodeLocal::SetChangeEpoch(RoundNum round, const ledger::roundstate::IncentiveInfoPtr& info) {
  LedgerPtr l = GetLocalLedger();
  if (!l) return Error::Text("no local ledger");
  return l->epochs.SetChangeEpoch(round, info);
}

bool impNodeLocal::IsUnagreedGenesisNode() { return n_.WorldCtx().GenesisNetworkUnagreed(); }

void impNodeLocal::InsertIncentiveInfo(const ledger::roundstate::IncentiveInfo& info, RoundNum earnRound,
                                       RoundNum addRound) {
  LedgerPtr l = GetLocalLedger();
  if (!l) return;
  l->recvInfos.InsertIncentiveInfo(l.get(), l->GetShard(), info.StartRound, info.EndRound, earnRound, addRound);
}

std::pair<bool, types::RoundNum> impNodeLocal::GetWorldShardNewestIncentiveRound() {
  ledger::world::WorldInfo* wi = GetWorldInfo();
  LedgerPtr l = GetLocalLedger();
  if (!wi || !l) return {false, 0};
  ledger::world::ShardInfo* si = wi->GetShardInfo(l->GetShard());
  if (!si) return {false, 0};
  const ledger::roundstate::IncentiveInfo* newest = si->GetLatestIncentiveInfo();
  return {true, newest ? newest->Round : 0};
}

void impNodeLocal::PrepareVmPreviewHash(RoundNum round) {
  if (LedgerPtr l = GetLocalLedger()) (void)l->CalculateVmPreviewHash(round);
}

Error impNodeLocal::JoinCommitteeChannel(RoundNum round) { return lct_->JoinCommitteeChannel(round); }

// ---------------------------------------------------------------- the network

// Without committee channel services the committee is reached through the
// shard: every member of the committee is a node of the local shard.
Error impNodeLocal::BroadcastToCommittee(network::MsgType id, const network::consensus::MarshalPtr& msg) {
  network::NetFacade* f = GetNetFacade();
  if (!f) return Error::Text("no network facade");
  return f->BroadcastIM(id, msg.get());
}
Error impNodeLocal::BroadcastToShard(network::MsgType id, const network::consensus::MarshalPtr& msg) {
  network::NetFacade* f = GetNetFacade();
  if (!f) return Error::Text("no network facade");
  return f->BroadcastIM(id, msg.get());
}
Error impNodeLocal::QueryToCommittee(network::MsgType id, const network::consensus::MarshalPtr& msg,
                                     network::consensus::FnOnReturn onReturn, network::consensus::FnOnExpire onExpire) {
  network::NetFacade* f = GetNetFacade();
  if (!f) return Error::Text("no network facade");
  return f->SendQuery(id, msg.get(), std::move(onReturn), std::move(onExpire));
}

// ---------------------------------------------------------------- INodeL

void impNodeLocal::AbortPresync(std::function<void()> cb) { n_.State().AbortPresync(std::move(cb)); }
Error impNodeLocal::AddGuest(const Address& addr) { return n_.AddGuest(addr); }
void impNodeLocal::AddSplitShardDoneCallback(const std::string& id, std::function<void()> cb) {
  n_.AddSplitShardDoneCallback(id, std::move(cb));
}

void impNodeLocal::AddTxTimeoutProofs(const Address& addr, const std::vector<ledger::recvinfo::TxTimeoutProof>& proofs) {
  txprocess::resolver::ConflictResolver* cr = n_.GetConflictResolver();
  if (!cr) return;
  for (const ledger::recvinfo::TxTimeoutProof& p : proofs) {
    if (Error err = cr->AddTimeoutProof(addr, p))
      lnclog::Printf(lnclog::CL_Node, 5, false, "N%d#%02d timeout proof of %.2x not kept: %v\n", GetLocalShard(),
                     NodeNumber(), addr, err);
  }
}

std::vector<ledger::recvinfo::TxTimeoutProof> impNodeLocal::GetTxTimeoutProofs(const Address& addr) {
  txprocess::resolver::ConflictResolver* cr = n_.GetConflictResolver();
  return cr ? cr->GetTimeoutProofs(addr) : std::vector<ledger::recvinfo::TxTimeoutProof>{};
}

Error impNodeLocal::BroadcastToWorld(network::MsgType id, const network::IMarshal* msg) {
  return n_.WorldCtx().BroadcastToWorld(id, msg);
}
void impNodeLocal::ClearConflictInfo() {
  if (txprocess::resolver::ConflictResolver* cr = n_.GetConflictResolver()) cr->ClearConflictInfo();
}
void impNodeLocal::ClearNonPushedTx() {
  if (txprocess::resolver::ConflictResolver* cr = n_.GetConflictResolver()) cr->ClearNonPushedTx();
}
// The open-account requests belong to the transaction proposal context.
void impNodeLocal::ClearOpenRequestedAccountsBecauseOfChangeShard() {
  n_.Contexts().ClearOpenRequestedAccountsBecauseOfChangeShard();
}
void impNodeLocal::ClearSortitionFailRound() { lct_->ClearSortitionFailRound(); }
void impNodeLocal::ClearTxMsgHash() {
  if (txprocess::resolver::ConflictResolver* cr = n_.GetConflictResolver()) cr->ClearTxMsgHash();
}

Error impNodeLocal::DeleteLedger(const LedgerPtr& l) {
  network::NetFacade* f = GetNetFacade();
  return node::state::DeleteLedger(l, GetLocalLedger(), [f](std::chrono::seconds delay, std::function<void()> fn) {
    if (!f) return fn();
    // The callback holds the ledger object, so it is emptied even when the
    // node is gone by then.
    f->AddSleepCallback("", types::TimeDuration(static_cast<int64_t>(delay.count()) * types::TimeSecond.ns), {},
                        [fn = std::move(fn)](const std::any&) -> Error {
                          fn();
                          return {};
                        });
  });
}

commonproc::CommonCache* impNodeLocal::GetCommonCache() { return &n_.GetCommonCache(); }
types::IEventProc* impNodeLocal::GetEventProc() { return n_.GetEventProc(); }
std::vector<types::Address> impNodeLocal::GetHoldAccountList() { return n_.GetHoldAccountList(); }
ledger::HoldTxChain* impNodeLocal::GetHoldTxChain() { return n_.GetHoldTxChain(); }
std::shared_ptr<network::protocol::JoinChannelContext> impNodeLocal::GetJoinChannelContext() {
  return n_.GetJoinChannelContext();
}
impNodeLocal::LedgerPtr impNodeLocal::GetLocalLedger() { return n_.GetLocalLedger(); }
network::NetFacade* impNodeLocal::GetNetFacade() { return n_.GetNetFacade(); }
types::RoundNum impNodeLocal::GetRoundFromATU(types::AgeTimeUnitNum atu) {
  return node::state::GetRoundFromATU(n_.GetRoundClock(), atu);
}
ledger::world::WorldInfo* impNodeLocal::GetWorldInfo() { return n_.GetWorldInfo(); }
bool impNodeLocal::HasSyncElements(network::protocol::SyncElements se) { return n_.State().HasSyncElements(se); }
bool impNodeLocal::IsCommittee(const Address& addr, RoundNum round) { return n_.IsCommittee(addr, round); }
std::pair<bool, bool> impNodeLocal::IsHoldingAccount(const Address& addr) { return n_.IsHoldingAccount(addr); }
bool impNodeLocal::IsNodeStateReady() { return n_.IsNodeStateReady(); }
bool impNodeLocal::IsShardCommittee(const Address& addr, RoundNum round, ShardNum shard) {
  return n_.IsShardCommittee(addr, round, shard);
}
bool impNodeLocal::IsVerbose() { return n_.parent && n_.parent->verbose; }

Result<impNodeLocal::LedgerPtr> impNodeLocal::MakeLedger(const std::string& folder, bool reset) {
  auto [l, err] = node::state::MakeLedger(lnLedgerEnv(n_), GetWorldInfo(), GetHoldTxChain(), folder, reset);
  if (err) return err;
  if (!l) return Error::Text("no ledger made");
  return l;
}

types::RetireChecker impNodeLocal::MakeRetireChecker() { return node::state::MakeRetireChecker(n_.GetRoundClock()); }

Error impNodeLocal::NotifyCompleteMoveShard(const Address& host, ShardNum shard, RoundNum round) {
  return worldproc::NotifyCompleteMoveShard(n_.WorldCtx(), host, shard, round);
}

// The notices of canceled transactions belong to the transaction
// propagation between shards.
void impNodeLocal::NotifyTxsCanceledToShard(const std::map<Address, std::vector<types::TxPtr>>& txs) {
  if (!txs.empty()) (void)n_.Contexts().NotifyTxsCanceledToShard(txs);
}

void impNodeLocal::OnConfirmRoundState(RoundNum round, const ledger::roundstate::ValidatedEventList* events,
                                       bool skipNotify) {
  n_.RoundWork().OnConfirmRoundState(round, events, skipNotify);
}

// A cancelled transaction lowers the rewind height of its account's
// changed-account event.
void impNodeLocal::OnTxCanceled(const Address& addr, const types::TxPtr& tx) { n_.Contexts().OnTxCanceled(addr, tx); }

void impNodeLocal::PrintReceiveInfoDetail(const std::string& title, RoundNum round) {
  if (!types::TF_TEST_TX_RECV_LIST_LOG && !types::TF_TEST_INCENTIVE_RECV_LIST_LOG) return;
  if (LedgerPtr l = GetLocalLedger()) l->PrintReceiveInfoDetail(title, round);
}

std::string impNodeLocal::DebugDumpMontList() {
  LedgerPtr l = GetLocalLedger();
  return l ? ledger::debug::DebugDumpMontInfos(l.get(), l->GetMontList().GetSnapshot()) : std::string();
}

void impNodeLocal::ProceedConsensusLock(const LedgerPtr& l, RoundNum round) { n_.ProceedConsensusLock(l, round); }

void impNodeLocal::ProcessLedgerPruning(const LedgerPtr& l, RoundNum round) {
  if (!l) return;
  if (l == GetLocalLedger()) return n_.ProcessLedgerPruning(round);
  (void)l->PruneLedger(round, [](const Address&, types::TxHeight, types::TxHeight, const types::Digest&,
                                 const types::Digest&) {});
  lct_->RetireAccounts(l, round);
}

Error impNodeLocal::RemoveGuest(const Address& addr) { return n_.RemoveGuest(addr); }

void impNodeLocal::RequestTxDataWithProof(const Address& addr, types::TxHeight base, int count, bool ascending,
                                          localproc::FnOnTxWithProof onTx, localproc::FnOnTxRequestDone onDone) {
  if (!n_.requestTxDataWithProofFn) {
    if (onDone) onDone(ErrNotAvailable("RequestTxDataWithProof"));
    return;
  }
  // The node's request hands each transaction to the caller; a caller's
  // refusal is what ends the request with an error.
  auto failed = std::make_shared<Error>();
  n_.requestTxDataWithProofFn(
      addr, base, count, ascending,
      [onTx, failed](Node*, const Address&, const types::TxPtr& tx) {
        if (*failed || !onTx) return;
        if (Error err = onTx(tx, nullptr)) *failed = err;
      },
      [onDone, failed](const Error& err) {
        if (onDone) onDone(*failed ? *failed : err);
      });
}

void impNodeLocal::ResendProposedTx(const LedgerPtr& l, RoundNum round) { n_.ResendProposedTx(l, round); }
void impNodeLocal::RollbackConsensusLock(const LedgerPtr& l, RoundNum failedRound) {
  n_.RollbackConsensusLock(l, failedRound);
}
void impNodeLocal::SetKeyBindInfo(const Address& addr, const types::KeyBindInfo& info) {
  n_.SetKeyBindInfo(addr, info);
}
void impNodeLocal::StartPresyncShard(const LedgerPtr& l) { n_.State().StartPresyncShard(l); }
void impNodeLocal::StartSyncLocalShard() { n_.State().StartSyncLocalShard(); }

impNodeLocal::LedgerPtr impNodeLocal::SwapLedgerWith(const LedgerPtr& next) {
  LedgerPtr local = GetLocalLedger();
  if (!next || !local || next == local || !n_.parent) return nullptr;
  lct_->ResetConsensusContext();
  const ShardNum oldShard = local->GetShard();
  const ShardNum newShard = next->GetShard();
  lnclog::Printf(lnclog::CL_Ledger, 1, false, "N%d#%02d swap ledger shard:%v --> shard:%v\n", GetLocalShard(),
                 NodeNumber(), oldShard, newShard);
  const state::NodeLedgerEnv env = lnLedgerEnv(n_);
  state::LedgerSwapResult r = state::SwapLedgerStorage(env, local, next);
  if (!r.swapped) {
    // The old ledger stays the local one, open where it was; the prepared
    // ledger is handed back as the one to let go.
    lnclog::Printf(lnclog::CL_Ledger, 1, false, "N%d#%02d swap ledger stopped, old ledger kept: %v\n",
                   GetLocalShard(), NodeNumber(), r.err);
    lct_->ResetConsensusContext();
    return next;
  }
  if (r.err)
    lnclog::Printf(lnclog::CL_Ledger, 1, false, "N%d#%02d swap ledger reopen error detail:%v\n", GetLocalShard(),
                   NodeNumber(), r.err);
  n_.parent->localLedger = next;
  QC_LEDGER_DEBUG_REGISTRY(n_.DebugPart().RegisterDebugLedger(next));
  if (const state::SyncContextPtr& s = n_.State().GetMainSync()) s->SetLedger(next);
  if (network::NetFacade* f = GetNetFacade()) {
    f->ClearBannedPeers(oldShard);
    f->ClearBannedPeers(newShard);
  }
  n_.SetLocalShard(newShard);
  next->SetShard(newShard);
  // The new shard is saved: the swap need not be finished at the next start.
  if (!r.err) {
    if (Error err = state::FinishLedgerSwap(env))
      lnclog::Printf(lnclog::CL_Ledger, 1, false, "N%d#%02d swap ledger marker: %v\n", GetLocalShard(), NodeNumber(),
                     err);
  }
  lct_->ResetConsensusContext();
  eventLists_.clear();
  return local;
}

std::vector<ledger::roundstate::SubProposer> impNodeLocal::VerifyRSSubProposerQualification(const RoundState& own,
                                                                                            const RoundState& next) {
  RoundState copy = next;
  return verifyNewSubProposers(&own, &copy);
}

std::vector<ledger::roundstate::SubProposer> impNodeLocal::verifyNewSubProposers(const RoundState* own,
                                                                                 RoundState* next) {
  if (!own || !next) return {};
  std::vector<ledger::roundstate::SubProposer> fresh;
  for (const ledger::roundstate::SubProposer& s : next->SubProposers) {
    const bool known = std::any_of(
        own->SubProposers.begin(), own->SubProposers.end(),
        [&](const ledger::roundstate::SubProposer& o) { return o.Proposer == s.Proposer && o.VrfProof == s.VrfProof; });
    if (!known) fresh.push_back(s);
  }
  if (fresh.empty()) return {};
  const RoundNum round = next->Core.NextRound;
  for (size_t i = fresh.size(); i-- > 0;) {
    const ledger::roundstate::SubProposer s = fresh[i];
    // The answer must come before the request returns; one that comes later
    // finds the check closed and is dropped.
    struct lnAnswer {
      bool open = true;
      bool answered = false;
      bool ok = false;
    };
    auto a = std::make_shared<lnAnswer>();
    std::weak_ptr<impNodeLocal*> token = life_;
    (void)lct_->RequestAccountValidationKey(
        s.Proposer, round,
        [a, token, s, round](const types::VPublicKey* key, bool, network::WaitEvent) -> Error {
          std::shared_ptr<impNodeLocal*> self = token.lock();
          if (!a->open || !self || !*self) return {};
          a->answered = true;
          a->ok = key && (*self)->Context().VerifyProposerQualification(s.Proposer, *key, round, s.VrfProof);
          return {};
        },
        nullptr);
    a->open = false;
    const bool answered = a->answered;
    const bool ok = a->ok;
    if (answered && ok) continue;
    // A key that is not known here at once is not waited for: the
    // sub-proposer is dropped (never block the node thread).
    const std::optional<Address> host = GetHost();
    const bool committee = host && IsCommittee(*host, round);
    lnclog::Printf(lnclog::CL_Consensus, 7, false,
                   "SubPro: S(%d) N[%2d:%c]: processNotifyShardRS-VerifyRSSubProposerQualification: round= %d, "
                   "vrfproof verification failed: proposer= %.2x\n",
                   GetLocalShard(), NodeNumber(), committee ? 'c' : ' ', round, s.Proposer);
    fresh.erase(fresh.begin() + static_cast<std::ptrdiff_t>(i));
  }
  next->SubProposers = fresh;
  return fresh;
}

}  // namespace qc::node
