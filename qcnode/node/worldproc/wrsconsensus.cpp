// The world round-state consensus: start-up, the round hook, the proposal
// of this node, the push of agreed states into the world view and the
// world view's sync verdicts.
#include "node/worldproc/wrsconsensus.h"

#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/commonproc/committee.h"
#include "node/worldproc/world.h"
#include "node/worldproc/worldpivot.h"
#include "node/worldproc/worldvotes.h"
#include "types/tx/txbase.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::worldproc {

namespace {

// Runs the world's instance of the consensus engine from message handler to confirmed state.
// Incoming votes go through the handlers set in Init to the engine bc, and makeProposeWRS builds a
// proposal on the engine's polka or, failing that, on the latest state of the world view. An
// agreed state goes through pushWorldRoundState into the world view, and the flags that come back
// lead either to confirmPushed or to a sync by ProcessShouldSync. Init has to run first, because
// it sets the node that the other methods reach the ledger, network and world view through.
// Deferred callbacks hold the life token instead of a plain pointer.
constexpr uint64_t kWrsCatConsensus = util::clog::CL_Consensus.value();
// bc.Tag keeps the address of this value when no tag is set, so it must live as long as the
// program.
const int64_t kNoTag = 0;

// The world committee over the node's common cache.
class cacheWorldCommittee final : public IWorldCommittee {
 public:
  explicit cacheWorldCommittee(INodeW* node) : node(node) {}
  int64_t GetWorldCommitteeWeightFor(const Address& addr, RoundNum round, bool updateCache) override {
    // The cache is asked for on each call instead of being kept, and may be null. A weight is then
    // 0, so the voter counts for nothing.
    commonproc::CommonCache* cc = node->GetCommonCache();
    return cc ? cc->GetWorldCommitteeWeightFor(addr, round, updateCache) : 0;
  }
  int64_t GetTotalWorldCommitteeWeight(RoundNum round) override {
    commonproc::CommonCache* cc = node->GetCommonCache();
    return cc ? cc->GetTotalWorldCommitteeWeight(round) : 0;
  }
  Result<int64_t> GetShardCommitteeWeightFor(ShardNum shard, const Address& addr, RoundNum round,
                                             bool updateCache) override {
    commonproc::CommonCache* cc = node->GetCommonCache();
    // Unlike the world weights, a missing cache is an error here, so a caller can tell "not known"
    // from a real weight of 0.
    if (!cc) return Error::Text("no common cache");
    return cc->GetShardCommitteeWeightFor(shard, addr, round, updateCache);
  }
  ShardNum GetWRSVoteShard(RoundNum round) override {
    commonproc::CommonCache* cc = node->GetCommonCache();
    // -1 stands for no vote shard, since 0 would name a shard.
    return cc ? cc->GetWRSVoteShard(round) : -1;
  }
  std::pair<std::vector<Address>, RoundNum> GetNewWorldCommitteeListFor(const Address& host, RoundNum round,
                                                                        Error& err) override {
    commonproc::CommonCache* cc = node->GetCommonCache();
    if (!cc) {
      err = Error::Text("no common cache");
      return {};
    }
    commonproc::CommitteeList l = cc->GetNewWorldCommitteeListFor(host, round, true);
    err = l.err;
    return {std::move(l.members), l.round};
  }
  void OnConfirmWRS(const WorldRoundState& wrs) override {
    if (commonproc::CommonCache* cc = node->GetCommonCache()) cc->OnConfirmWRS(wrs);
  }

 private:
  INodeW* node;
};

}  // namespace

// ---------------------------------------------------------------- records

Error WRSCandState::Write(types::Writer& w) const {
  // A null core is refused before a byte is written, so a failed write leaves no half record of
  // the core in w.
  if (!Core) return types::ErrNilValue("WRSCore");
  if (Error err = Core->Write(w)) return err;
  return PrevSigInfo.Write(w);
}

Error WRSCandState::Read(types::ByteReader& r) {
  // Reading goes into a fresh core. Core is a shared pointer, and filling the old object would
  // change it for every other holder.
  Core = std::make_shared<WRSCore>();
  if (Error err = Core->Read(r)) return err;
  return PrevSigInfo.Read(r);
}

// The core is copied, so later changes to the returned state do not reach the candidate it was
// made from. The validator list is complete before the sign info is attached.
ledger::world::WorldRoundStatePtr MakeWRS(const WRSCore& core, std::vector<VoteInfo> validators) {
  auto w = std::make_shared<WorldRoundState>();
  w->Core = core;
  auto si = std::make_shared<ledger::world::WRSSignInfo>();
  si->Validators = std::move(validators);
  w->SetSigInfo(std::move(si));
  return w;
}

std::vector<VoteInfo> VotesOf(const network::consensus::VotesInfoMap& votes) {
  std::vector<VoteInfo> out;
  out.reserve(votes.size());
  for (const auto& [voter, v] : votes) {
    // Empty entries are left out, so the result can be shorter than the map.
    if (!v) continue;
    out.push_back(VoteInfo{voter, static_cast<uint16_t>(v->Weight), v->Signature});
  }
  // Sorting makes the list independent of the map's iteration order, so the same votes give the
  // same list on each node.
  std::sort(out.begin(), out.end(), [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
  return out;
}

// The extra byte keeps the two stages apart: a prevote signature does not fit the precommit form
// of the same core. checkPrevoteSet relies on this by asking for the form without the byte.
types::Bytes SerializeWRSInfo(const WRSCore& core, bool forPrecommit) {
  types::Buffer b;
  (void)core.Write(b);
  types::Bytes out = b.Take();
  if (forPrecommit) out.push_back(1);
  return out;
}

// The level rises with the rate but falls only by dropping straight to 0. With a previous level of
// 3, a rate of 128 gives 0, 150 keeps 3, 200 computes (200 - 190) / 10 = 1 and keeps 3, and 250
// gives 6. The computed level stops at 100, reached at a rate of 1190, which also keeps the cast
// to one byte in range.
uint8_t FeeLevelFor(int64_t rate, uint8_t prevLevel) {
  if (rate <= 128) return 0;
  if (rate < 200) return prevLevel;
  const int64_t level = std::min<int64_t>((rate - 190) / 10, 100);
  return static_cast<uint8_t>(std::max<int64_t>(prevLevel, level));
}

// ---------------------------------------------------------------- set-up

WRSConsensus::WRSConsensus() : life_(std::make_shared<WRSConsensus*>(this)) { bcTraits.wcsc = this; }
// Clearing the pointer matters beside releasing it: a callback that has already locked the token
// keeps the cell alive, and the null in it tells WithWRSConsensus that the record is gone.
WRSConsensus::~WRSConsensus() { *life_ = nullptr; }

// An installed committee wins over the cached one. The wrapper is made on first use because it
// needs the node, so before Init the result can be null and callers check for that.
IWorldCommittee* WRSConsensus::committee() {
  if (Committee) return Committee;
  if (!cacheCommittee_ && node) cacheCommittee_ = std::make_unique<cacheWorldCommittee>(node);
  return cacheCommittee_.get();
}

// The view is built from the node of the first call and then kept, so the first use belongs after
// Init.
IWorldLocalLedger& WRSConsensus::localLedger() {
  if (LocalLedger) return *LocalLedger;
  if (!nodeLedger_) nodeLedger_ = std::make_unique<NodeLedgerView>(node);
  return *nodeLedger_;
}

// The installed source comes first, then the facade's time. With neither the time is 0.
NetworkTime WRSConsensus::now() {
  if (NetworkTimeSource) return NetworkTimeSource();
  network::NetFacade* f = net();
  return f ? f->GetNetworkTime() : 0;
}

void WRSConsensus::Init(INodeW* n) {
  node = n;
  bcTraits.wcsc = this;
  bc.Init(&bcTraits, network::consensus::CSC_WORLD_RS);
  bc.Tag = Tag ? Tag : &kNoTag;
  bc.Reset();
  wrsMessages.clear();

  network::NetFacade* f = net();
  // Without a network facade the engine is still set up, but no handler is registered.
  if (!f) return;
  using Op = Error (network::consensus::ConsensusContext::*)(const network::MessagePtr&);
  // The handlers can outlive this record, so they capture the weak token and never this.
  const std::weak_ptr<WRSConsensus*> w = life_;
  // Turns a member function of the engine into a message handler. The id plays no part in the
  // dispatch; it only names the message in the log line of a late call.
  auto onMsg = [w](Op op, MsgType id) {
    return [w, op, id](const network::MessagePtr& m) -> Error {
      return WithWRSConsensus(w, id, [&](WRSConsensus& c) { return (c.bc.*op)(m); });
    };
  };
  f->SetMessageHandler(MSG_PROPOSE_WRS, 0, true, false,
                       onMsg(&network::consensus::ConsensusContext::OnReceiveProposeState, MSG_PROPOSE_WRS));
  f->SetMessageHandler(MSG_PREVOTE_WRS, 0, true, false,
                       onMsg(&network::consensus::ConsensusContext::OnReceivePrevoteState, MSG_PREVOTE_WRS));
  f->SetMessageHandler(MSG_PRECOMMIT_WRS, network::St_Stable, true, false,
                       onMsg(&network::consensus::ConsensusContext::OnReceivePrecommitState, MSG_PRECOMMIT_WRS));
  f->SetQueryHandler(MSG_REQUEST_WRS_CANDIDATE, 10 * types::TimeSecond, 0, false, network::GetWholeDataKey,
                     precheckMsgWRSCandidate,
                     [w](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView data) -> Error {
                       return WithWRSConsensus(w, MSG_REQUEST_WRS_CANDIDATE, [&](WRSConsensus& c) {
                         return c.onReceiveRequestCandidate(key, peer, data);
                       });
                     });
  f->SetMessageHandler(MSG_BROADCAST_WRS, network::St_Stable, true, false, [w](const network::MessagePtr& m) -> Error {
    return WithWRSConsensus(w, MSG_BROADCAST_WRS, [&](WRSConsensus& c) { return c.onReceiveBroadcastWRS(m); });
  });
  f->SetMessagePropagatePrechecker(MSG_BROADCAST_WRS, precheckMsgBroadcastWRS);
  f->SetPeerQueryHandler(MSG_REQUEST_MISSING_WRS, 20 * types::TimeSecond, 0, false, network::GetWholeDataKey,
                         [w](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView data) {
                           return WithWRSConsensus(w, MSG_REQUEST_MISSING_WRS, [&](WRSConsensus& c) {
                             return c.onReceiveRequestMissingWRS(key, peer, data);
                           });
                         });
  initChannelProtocols();
}

void WRSConsensus::Reset() { bc.Reset(); }

void WRSConsensus::onChangeRound(RoundNum round) {
  if (network::NetFacade* f = net()) {
    const std::weak_ptr<WRSConsensus*> w = life_;
    // The round travels inside std::any and has to be stored as exactly RoundNum, because the
    // any_cast on the other side throws for any other type, even another integer of the same
    // value.
    f->AddSleepCallback("", 15 * types::TimeSecond, std::any(round), [w](const std::any& arg) -> Error {
      return WithWRSConsensus(w, "checkAndRequestMissingWRS",
                              [&](WRSConsensus& c) { return c.checkAndRequestMissingWRS(arg); });
    });
    f->AddSleepCallback("", 15 * types::TimeSecond, std::any(round), [w](const std::any& arg) -> Error {
      const RoundNum r = std::any_cast<RoundNum>(arg);
      return WithWRSConsensus(w, "joinWorldCommitteeChannel",
                              [&](WRSConsensus& c) { return c.joinWorldCommitteeChannel(r); });
    });
  }
  ledger::world::WorldInfo* wi = world();
  // The pruning below is measured against the latest validated state. Without a world view or such
  // a state, all kept broadcasts stay.
  if (!wi) return;
  if (const ledger::world::WorldRoundStatePtr& v = wi->GetLatestValidatedWorldRoundState()) {
    // max(N - 2, 1) without wrapping for N < 2.
    const RoundNum floor = RoundFloor(v->Core.NextRound, 2);
    // With a validated NextRound of 10 the floor is 8, so broadcasts of rounds 7 and below go and
    // 8 and above stay. The iterator must be taken from erase, since the erased one is no longer
    // valid to advance.
    for (auto it = wrsMessages.begin(); it != wrsMessages.end();) {
      if (it->first < floor) {
        it = wrsMessages.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// ---------------------------------------------------------------- starting a round

Error WRSConsensus::StartWRSConsensus(RoundNum round, int32_t count, int32_t total) {
  // The result is ignored on purpose of flow: the consensus starts whether or not the shard's own
  // state could be added to the world view.
  if (count < total) (void)updateLocalRSToWorld(round);
  // A node that has proposed for this round or a later one does not start the engine again. After
  // a proposal for round 12, calls for 11 and 12 return success at once and a call for 13 starts.
  if (lastProposedWRS.wrsCore && lastProposedWRS.round >= round) return {};
  return bc.StartStateConsensus(round, getLastWRSRound(), node->GetLocalShard());
}

// Pushes the local shard's state of the round into the world view, with the voters and
// sub-proposers of the state before it, and then the shard's pivot state if the round closed an
// epoch. True means the round state was accepted, even when the pivot state was left alone.
bool WRSConsensus::updateLocalRSToWorld(RoundNum round) {
  ledger::world::WorldInfo* wi = world();
  LedgerPtr l = node->GetLocalLedger();
  const ShardNum shard = node->GetLocalShard();
  if (!wi || !l) return false;
  // The world view already holds this round or a later one of the shard, so there is nothing to
  // add.
  if (RoundStatePtr latest = wi->GetLatestRoundState(shard); latest && latest->Core.NextRound >= round) return false;
  RoundStatePtr rs = l->GetRoundState(round);
  // The ledger's answer counts only if it is of exactly the round asked for. The previous state
  // below is held to the same test.
  if (!rs || rs->Core.NextRound != round) return false;
  std::vector<VoteInfo> prevVoters;
  std::vector<SubProposer> prevSubPros;
  // A PrevNextRound of 0 marks a state with no predecessor, which is pushed with empty lists. In
  // other cases a missing predecessor stops the push.
  if (rs->Core.PrevNextRound != 0) {
    RoundStatePtr prev = l->GetRoundState(rs->Core.PrevNextRound);
    if (!prev || prev->Core.NextRound != rs->Core.PrevNextRound) return false;
    prevVoters = prev->Validators;
    prevSubPros = prev->SubProposers;
  }
  auto [code, err] = wi->PushShardRS(shard, *rs, prevSubPros, prevVoters);
  // Only code 1 goes on to the pivot state.
  if (code != 1) return false;
  const ledger::roundstate::IncentiveInfo* inc = rs->GetIncentive();
  if (!inc) return true;
  const ledger::roundstate::EpochState& es = l->epochs.GetEpochState();
  const ledger::account::PivotState* pivot = nullptr;
  for (const ledger::account::PivotStatePtr& p : es.pivotStates)
    if (p && p->round == inc->EndRound) {
      pivot = p.get();
      break;
    }
  // Without the pivot state of the epoch the world view keeps the one it
  // has; the shard's next notice brings it.
  if (!pivot) return true;
  // The previous pivot hash comes from the incentive record whose own hash is the PrevLink of the
  // current one, found by hashing each record in the epoch state.
  Digest prevLink{};
  for (const ledger::roundstate::IncentiveInfoPtr& i : es.incentives)
    if (i && i->CalculateHash() == inc->PrevLink) {
      prevLink = i->NewEpochShardPivotStateHash;
      break;
    }
  const ledger::world::ShardPivotState sp = ToShardPivotState(*pivot, prevLink);
  (void)wi->UpdateShardPivotState(shard, &sp);
  return true;
}

// Builds a new state on each call, with the polka's voters as its validators. The result is null
// as well when the candidate is of another type or has no core, so callers test only the pointer.
ledger::world::WorldRoundStatePtr WRSConsensus::polkaWRS() {
  network::consensus::LockedCandidate& polka = bc.GetPolka();
  if (!polka.Cand) return nullptr;
  auto s = std::dynamic_pointer_cast<WRSCandState>(polka.Cand->State);
  if (!s || !s->Core) return nullptr;
  return MakeWRS(*s->Core, polka.GetValidatorList());
}

// A polka below the round comes before the latest state of the world view: it is locked by votes
// but may not be pushed yet, and a proposal that ignored it would build on the wrong predecessor.
// With neither, the defaults remain, so the first proposal gets height 1.
WRSConsensus::lastLink WRSConsensus::getLastWRSLinkHash(RoundNum round) {
  lastLink out;
  auto fill = [&](const ledger::world::WorldRoundStatePtr& w) {
    if (w->SigInfo) out.validators = w->SigInfo->Validators;
    out.height = w->Core.Height;
    out.nextRound = w->Core.NextRound;
    out.feeLevel = w->Core.FeeLevel;
    out.totalTxCount = w->Core.TotalTxCount;
    // The link hash depends on the validators as well as the core, which is why both are taken
    // from the same state here.
    out.linkHash = w->CalculateLinkHash();
  };
  if (ledger::world::WorldRoundStatePtr p = polkaWRS(); p && p->Core.NextRound < round) {
    fill(p);
    return out;
  }
  ledger::world::WorldInfo* wi = world();
  if (wi && wi->GetLatestWorldRoundState()) fill(wi->GetLatestWorldRoundState());
  return out;
}

// The test on NextRound is the one in getLastWRSLinkHash, so CheckEvictedNodes runs for the very
// polka that the proposal is going to build on.
void WRSConsensus::preprocessPolkaWRS(RoundNum round) {
  network::consensus::LockedCandidate& polka = bc.GetPolka();
  if (!polka.Cand) return;
  auto s = std::dynamic_pointer_cast<WRSCandState>(polka.Cand->State);
  if (s && s->Core && s->Core->NextRound < round) node->CheckEvictedNodes(*s->Core);
}

Result<WRSConsensus::jumpLink> WRSConsensus::calculateWRSJumpLink(types::BlockHeight height) {
  ledger::world::WorldInfo* wi = world();
  if (!wi) return Error::Text("no world info");
  ledger::world::WorldRoundStatePtr polka = polkaWRS();
  // The polka stands in for its own height when the world view does not hold it yet. A proposal of
  // height 8 built on a polka of height 7 could not find its predecessor otherwise.
  auto getObj = [&](types::BlockHeight h) -> ledger::world::WorldRoundStatePtr {
    if (ledger::world::WorldRoundStatePtr w = wi->GetWorldRoundStateByHeight(h)) return w;
    if (polka && polka->Core.Height == h) return polka;
    return nullptr;
  };
  auto r = ledger::world::WrsChain::GenerateObjJumpLink(height, height - 1, getObj);
  if (r.err) return r.err;
  jumpLink out;
  // Having no link is not an error: dist stays 0 and link and proof stay empty.
  if (r.link) {
    out.dist = r.exp;
    out.link = r.link;
    out.proof = std::move(r.proof);
  }
  return out;
}

void WRSConsensus::printAssignedNodesInfo(const ledger::world::EvictedNodeInfoList& list) {
  for (const ledger::world::EvictedNodeInfoPtr& e : list) {
    if (!e) continue;
    print(util::clog::CL_Change_Shard.value(), 3,
          "Node_Move_Shard > H%.2x is evicted from %d shard to %d shard at %d round\n", e->Host, e->EvictedShard,
          e->AssignedShard, e->EvictedRound);
    util::assert::Should(e->AssignedShard >= 0, "");
  }
}

// The order of steps matters. The polka is handled before the root hash is calculated,
// AddShardRound is set before the evicted nodes are assigned, and the global info is hashed only
// after the assignments that work on it. Errors end the proposal before anything is handed to the
// engine.
Result<WRSConsensus::proposal> WRSConsensus::makeProposeWRS(RoundNum round) {
  ledger::world::WorldInfo* wi = world();
  if (!wi) return Error::Text("no world info");
  preprocessPolkaWRS(round);
  lastLink prev = getLastWRSLinkHash(round);
  std::vector<VoteInfo> prevValidators = prev.validators ? *prev.validators : std::vector<VoteInfo>{};

  ledger::world::WorldRootHashResult root = wi->CalculateWorldRootHash(round);
  auto core = std::make_shared<WRSCore>();
  core->Height = prev.height + 1;
  core->NextRound = round;
  core->TotalTxCount = root.totalTxCount;
  core->TotalSupply = root.totalSupply;
  core->TotalUnactivatedBalance = root.totalUnactivatedBalance;
  core->RootHash = root.root;
  core->RoundDiffs = root.roundDiffs;
  core->AddShardRound = wi->CalculateSplitShardRound(round, prev.nextRound);

  // Shards at the round: one past the last whose base round is at or before it.
  int64_t shardsAtRound = 0;
  // Counting down stops at the last shard that has started. With base rounds 1, 1 and 50, round 40
  // skips shard 2, stops at shard 1 and gives 2 shards.
  for (ShardNum s = wi->GetShardInfoCount() - 1; s >= 0; --s) {
    const ledger::world::ShardInfo* si = wi->GetShardInfo(s);
    if (si && si->GetBaseRound() <= round) {
      shardsAtRound = s + 1;
      break;
    }
  }
  int64_t rate = 0;
  // The guard avoids a division by zero; the rate then stays 0 and so does the fee level. As an
  // example, 96000 new transactions over 4 shards give 96000 / 120 / 4 = 200, which is level 1
  // when the previous level was 0.
  if (shardsAtRound > 0)
    rate = (static_cast<int64_t>(core->TotalTxCount) - static_cast<int64_t>(prev.totalTxCount)) / 120 / shardsAtRound;
  core->FeeLevel = FeeLevelFor(rate, prev.feeLevel);

  if (Error err = wi->MakeEvictedInfos(round, core->RoundDiffs)) return err;
  printAssignedNodesInfo(wi->GetGlobalInfo().AssignEvictedNodes(round, core->AddShardRound, core->RoundDiffs));
  printAssignedNodesInfo(wi->GetGlobalInfo().AssignBecomeHostNodes(round, core->RoundDiffs));
  // RoundDiffs goes into this hash, so it has to be final by now; MakeEvictedInfos and both
  // assignments receive it above.
  core->GlobalInfoHash = wi->GetGlobalInfo().CalculateHash(round, &core->RoundDiffs);

  // Needs the Height set above, since the link is computed from that height back to the one before
  // it.
  Result<jumpLink> jl = calculateWRSJumpLink(core->Height);
  if (!jl.ok()) return jl.error();
  core->JumpDist = jl->dist;
  core->JumpLink = jl->link;
  core->PrevLink = prev.linkHash;
  core->PrevNextRound = prev.nextRound;

  auto state = std::make_shared<WRSCandState>();
  state->Core = core;
  // The validators behind PrevLink travel with the core, so a node that holds another valid list
  // for the same state can check these votes and take them over.
  state->PrevSigInfo.Validators = std::move(prevValidators);

  {
    // This block only feeds the log line. The unactivated balance is in whole coins and the supply
    // in units of 10^-18 coin, so a balance of 5 becomes 5 followed by 18 zeros before the two are
    // added.
    types::Currency unact;
    (void)unact.SetString(std::to_string(core->TotalUnactivatedBalance) + "000000000000000000");
    const types::Currency total = core->TotalSupply.Add(unact);
    types::Currency oneCoin;
    (void)oneCoin.SetString("1000000000000000000");
    const network::NodeID id = net() ? net()->GetID() : network::EmptyNodeID;
    util::clog::Printf(util::clog::CL_Consensus, 7, false,
                       "ChkSupply: N[%.2x](T:%2d,S:%d) makeProposeWRS: TotalSupply= %s, TotalUnactivatgedBalance= "
                       "%d000000000000000000, Total= %s, TotalNoDecimal=, %d, @R(%d)\n",
                       id, GetTag(), node->GetLocalShard(), core->TotalSupply.String(), core->TotalUnactivatedBalance,
                       total.String(), total.Div(oneCoin), round);
  }
  proposal out;
  out.state = state;
  out.proof = std::move(jl->proof);
  return out;
}

// ---------------------------------------------------------------- pushing

Error WRSConsensus::pushWorldRoundState(RoundNum round, const WRSCandState& cand, const std::vector<VoteInfo>& votes) {
  ledger::world::WorldInfo* wi = world();
  if (!wi || !cand.Core) return Error::Text("no world info");
  // Taken before the push, because confirmPushed has to compare the new state with the one that
  // was latest before it.
  ledger::world::WorldRoundStatePtr latest = wi->GetLatestWorldRoundState();
  auto prevSigInfo = std::make_shared<ledger::world::WRSSignInfo>(cand.PrevSigInfo);

  // The push may run now or later, from the callback of the signature check, so it owns copies of
  // the votes and pointers it needs. It holds this directly, so the late path calls it only inside
  // WithWRSConsensus.
  auto proceed = [this, votes, latest, prevSigInfo, core = cand.Core]() -> Error {
    ledger::world::WorldInfo* w2 = world();
    if (!w2) return Error::Text("no world info");
    ledger::world::WorldRoundStatePtr w = MakeWRS(*core, votes);
    if (IWorldDebug* dbg = node->GetIDebug()) dbg->DebugOnBeforePushWRS(*w);
    bc.CheckAndResetPolka(w->Core.NextRound);
    ledger::world::WRSPushResult r = w2->PushWorldRoundState(w, prevSigInfo);
    if (r.shouldSync.v == 0) {
      confirmPushed(w, latest);
      return {};
    }
    // The world view refused the state. Its round and hash are noted before the sync starts, and
    // the push's own error goes back to the caller.
    if (!r.didWrite) {
      syncWRSRound = w->Core.NextRound;
      syncWRSHash = ledger::world::CalculateWRSHash(w->Core);
      ProcessShouldSync(r.shouldSync.v);
      return r.err;
    }
    // The state was written but something in the view is in doubt, so confirmation waits for the
    // sync. The callback is registered before the sync is started, so that even a sync ending at
    // once finds it.
    const std::weak_ptr<WRSConsensus*> tok = life_;
    node->AddSyncCompleteCallback(util::strfmt::Sprintf("PushWRS:r%d", w->Core.NextRound), [tok, w, latest]() {
      (void)WithWRSConsensus(tok, "PushWRS", [&](WRSConsensus& c) {
        c.confirmPushed(w, latest);
        return Error{};
      });
    });
    ProcessShouldSync(r.shouldSync.v);
    return {};
  };

  if (latest) {
    // An older round, or the same core again, counts as done. A different core at the same round
    // goes on to the world view, which judges it.
    if (round < latest->Core.NextRound || (round == latest->Core.NextRound && cand.Core->Equal(latest->Core)))
      return {};
    // The candidate names our latest state as its predecessor by round but not by link. For
    // example, latest has NextRound 20 and the candidate PrevNextRound 20, while the link hashes
    // differ.
    if (latest->Core.NextRound == cand.Core->PrevNextRound && latest->CalculateLinkHash() != cand.Core->PrevLink) {
      if (!latest->SigInfo) return Error::Text("latest wrs siginfo is nil");
      // The proposer built on the latest state with another validator list.
      // The list replaces ours only once its votes are shown to be weighted
      // and signed prevotes of the latest state of more than two thirds.
      const std::weak_ptr<WRSConsensus*> tok = life_;
      // Shared with the callback to show whether it has already run. If it ran within
      // checkPrevoteSet, its outcome is returned below; if not, the caller gets success and the
      // push follows once the signatures are answered.
      auto result = std::make_shared<std::optional<Error>>();
      if (Error err = checkPrevoteSet(
              prevSigInfo->Validators, latest->Core.NextRound, latest->Core,
              [tok, latest, prevSigInfo, proceed, result](bool signedByMoreThanTwoThirds) -> Error {
                Error outcome;
                if (!signedByMoreThanTwoThirds) {
                  outcome = Error::Text("invalid prev sign info");
                } else {
                  (void)WithWRSConsensus(tok, "pushWorldRoundState", [&](WRSConsensus& c) {
                    // The new list has to be set and stored before proceed runs, because the
                    // candidate being pushed was built on the latest state with that list.
                    latest->SigInfo->Validators = prevSigInfo->Validators;
                    latest->SetSigInfo(latest->SigInfo);
                    if (ledger::world::WorldInfo* w3 = c.world()) (void)w3->StoreWorldRoundState(*latest);
                    outcome = proceed();
                    return Error{};
                  });
                }
                *result = outcome;
                return outcome;
              }))
        return err;
      return result->has_value() ? **result : Error{};
    }
  }
  return proceed();
}

Error WRSConsensus::checkPrevoteSet(const std::vector<VoteInfo>& votes, RoundNum round, const WRSCore& core,
                                    std::function<Error(bool)> done) {
  // A repeated voter would have its weight counted twice, so such a list is refused before any
  // signature work.
  if (votes.empty() || HasRepeatedVoter(votes)) return Error::Text("invalid prev sign info");
  // The claimed weights are compared with the committee's first. The sum of verified weight below
  // means something only if each single weight is right.
  if (Error err = verifyVoterWeights(votes, round, committeeWeightGetter())) return err;
  const int64_t total = committee() ? committee()->GetTotalWorldCommitteeWeight(round) : 0;
  // The votes are checked against the prevote form of the core, so precommit signatures do not
  // count. The total is captured now, and done receives whether the verified weight is above two
  // thirds of it.
  verifyVoterSigns(node, localLedger(), votes, round, SerializeWRSInfo(core, false),
                   [total, done = std::move(done)](int64_t verified) -> Error {
                     return done ? done(AboveTwoThirds(verified, total)) : Error{};
                   });
  return {};
}

void WRSConsensus::confirmPushed(const ledger::world::WorldRoundStatePtr& w,
                                 const ledger::world::WorldRoundStatePtr& latestBefore) {
  ledger::world::WorldInfo* wi = world();
  if (!wi) return;
  // A blank state, or a first state with nothing before it, cannot trigger a new shard. It is
  // still confirmed below.
  if (!w->IsBlank() && latestBefore) {
    const WorldRoundState* ref = latestBefore.get();
    // A blank predecessor is a poor reference, so the latest validated state replaces it when
    // there is one.
    if (latestBefore->IsBlank() && wi->GetLatestValidatedWorldRoundState())
      ref = wi->GetLatestValidatedWorldRoundState().get();
    checkAndTriggerAddShard(*w, ref);
  }
  onConfirmWorldRoundState(*w, true);
}

// Spreads a confirmed state: first the propose lock, then the pruning of the world view, then the
// node, the event processor and the committee. The last two are optional, and a missing world view
// skips only the pruning and the lock.
void WRSConsensus::onConfirmWorldRoundState(const WorldRoundState& wrs, bool checkEvictedInfoHash) {
  ledger::world::WorldInfo* wi = world();
  updateProposeWLock(wrs);
  if (wi) {
    wi->PruneShardsInfo(wrs);
    wi->PruneWRSSignInfo(wrs.Core.NextRound);
  }
  node->OnConfirmWorldRoundState(wrs, checkEvictedInfoHash);
  if (types::IEventProc* ev = node->GetEventProc()) ev->OnConfirmWRS(wrs.Core.NextRound);
  if (IWorldCommittee* c = committee()) c->OnConfirmWRS(wrs);
}

void WRSConsensus::updateProposeWLock(const WorldRoundState& wrs) {
  ledger::world::WorldInfo* wi = world();
  if (!wi) return;
  const RoundNum n = wrs.Core.NextRound;
  // Locked round set and at least n - 1 (unsigned).
  if (!wi->IsLockedRound(static_cast<RoundNum>(n - 1))) return;
  // True only if the confirmed core is the one this node proposed. Having proposed for the same
  // round is not enough, as another node's proposal may have won, so the hashes are compared too.
  const bool isProposer =
      lastProposedWRS.wrsCore && lastProposedWRS.round == n &&
      ledger::world::CalculateWRSHash(*lastProposedWRS.wrsCore) == ledger::world::CalculateWRSHash(wrs.Core);
  node->ResetProposeWLock(isProposer);
}

// Adds late votes to the latest state without changing its core. Round and core hash must both
// match, so votes for a state that has since been replaced are refused.
Error WRSConsensus::updateWorldRoundState(const Digest& key, RoundNum round, const std::vector<VoteInfo>& votes) {
  ledger::world::WorldInfo* wi = world();
  ledger::world::WorldRoundStatePtr l = wi ? wi->GetLatestWorldRoundState() : nullptr;
  if (!l) return Error::Coded(54, "no wrs to update");
  if (round != l->Core.NextRound || ledger::world::CalculateWRSHash(l->Core) != key)
    return Error::Text("not matching wrs to update");
  if (!l->SigInfo) return Error::Text("wrs sigInfo is nil");
  // New votes are collected apart, so a mismatch found halfway leaves the stored list untouched.
  // With A and B stored, the votes B, C, C add C once.
  std::vector<VoteInfo> add;
  for (const VoteInfo& v : votes) {
    const VoteInfo* have = l->SigInfo->FindVote(v.Voter);
    if (have) {
      // A voter already on the list must have the identical record. A different one refuses the
      // whole batch.
      if (!(*have == v)) return Error::Text("voter info mismatch");
      continue;
    }
    if (std::any_of(add.begin(), add.end(), [&](const VoteInfo& a) { return a.Voter == v.Voter; })) {
      // The same voter twice among the new votes counts once.
      continue;
    }
    add.push_back(v);
  }
  if (add.empty()) return {};
  l->SigInfo->Validators.insert(l->SigInfo->Validators.end(), add.begin(), add.end());
  if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST)
    std::sort(l->SigInfo->Validators.begin(), l->SigInfo->Validators.end(),
              [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
  // The list was changed in place, so the signature hash has to be renewed before the state is
  // stored.
  l->RefreshSigHash();
  (void)wi->StoreWorldRoundState(*l);
  return {};
}

Error WRSConsensus::onReceiveRequestCandidate(const network::ReplyKey& key, const network::PeerRef&,
                                              types::ByteView data) {
  network::NetFacade* f = net();
  if (!f) return {};
  auto [reply, err] = bc.OnReceiveRequestCandidate(data);
  // Each request ends in exactly one of SkipReply or SendAnswer; a missing reply without an error
  // is skipped as well.
  if (!reply || err) return f->SkipReply(key, err);
  return f->SendAnswer(key, reply.get());
}

bool precheckMsgWRSCandidate(const network::Message& m, int offset, const network::PrecheckInfo& info) {
  // Traits with no consensus record behind them are enough to decode a candidate, so this check
  // needs no life token and touches no consensus state.
  WRSBCTraits unbound;
  return network::consensus::PrecheckMsgCandidate(m, offset, unbound, info);
}

// ---------------------------------------------------------------- verdicts

void WRSConsensus::ProcessShouldSync(uint32_t flags) {
  if (!node) return;
  // The flags are bits: a push may report several doubts at once, and each
  // starts the sync that repairs it.
  if (flags & WRS_SYNC_UNKNOWN) {
    print(kWrsCatConsensus, 9, "unknown error during processing WRS.\n");
    node->StartSync(SE_UNKNOWN_WRS_SYNC);
  }
  // Both doubts are repaired by the same chain sync, so they share one test and start it once.
  // Flags of 8 + 8192 = 8200 start this sync and the shard sync below.
  if (flags & (WRS_SYNC_PREV_ROUND | WRS_SYNC_PREV_LINK)) {
    print(kWrsCatConsensus, 9, "prev round or prev link of WRS mismatched.\n");
    node->StartSync(network::protocol::SeWRSChain);
  }
  if (flags & WRS_SYNC_ROOT_HASH) {
    print(kWrsCatConsensus, 9, "root hash of WRS mismatched.\n");
    node->StartSync(network::protocol::SeShards);
  }
  if (flags & WRS_SYNC_GLOBAL_INFO) {
    print(kWrsCatConsensus, 9, "global info hash of WRS mismatched.\n");
    node->StartSync(network::protocol::SeWorldGlobalInfo);
  }
  // A rollback starts no sync; it is reported as a critical error to the event processor.
  if (flags & WRS_SYNC_ROLLBACK) {
    if (types::IEventProc* ev = node->GetEventProc()) {
      const std::string text = util::strfmt::Sprintf("N#%02d : wrs rollback critical error\n", GetTag()) +
                               util::strfmt::Sprintf("N#%02d : node is ended!!!!!\n", GetTag());
      ev->OnCriticalError(text);
    }
  }
}

void WRSConsensus::SyncFullWRS() {
  if (node) node->StartSync(SE_FULL_SYNC);
}

// ---------------------------------------------------------------- committee

RoundNum WRSConsensus::getLastWRSRound() {
  ledger::world::WorldInfo* wi = world();
  // Round 0 stands for no world state yet.
  if (!wi || !wi->GetLatestWorldRoundState()) return 0;
  return wi->GetLatestWorldRoundState()->Core.NextRound;
}

FnVoterWeight WRSConsensus::committeeWeightGetter() const {
  const std::weak_ptr<WRSConsensus*> tok = life_;
  return [tok](const Address& a, RoundNum r) -> std::pair<int64_t, Error> {
    std::pair<int64_t, Error> out{0, {}};
    (void)WithWRSConsensus(tok, "committee weight", [&](WRSConsensus& c) {
      out = c.getCommitteeWeightFor(a, r);
      return Error{};
    });
    return out;
  };
}

std::pair<int64_t, Error> WRSConsensus::getCommitteeWeightFor(const Address& addr, RoundNum round) {
  IWorldCommittee* c = committee();
  if (!c) return {0, {}};
  // The committee cache may be updated only while the sync replies for shards and the world chain
  // are not blocked; otherwise updateCache is passed as false.
  const bool update = !node->IsBlockedSyncReply(network::protocol::SeShards | network::protocol::SeWRSChain);
  return {c->GetWorldCommitteeWeightFor(addr, round, update), {}};
}

}  // namespace qc::node::worldproc
