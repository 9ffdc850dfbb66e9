// The hooks of the world round-state consensus into the consensus engine.
#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/worldproc/world.h"
#include "node/worldproc/wrsconsensus.h"

namespace qc::node::worldproc {

using network::consensus::CandidatePtr;
using network::consensus::VoteObjectPtr;

namespace {

constexpr uint64_t kTrCatConsensus = util::clog::CL_Consensus.value();

// Gives null for an empty pointer as well as for another kind of vote object, so callers need a
// single check.
const WRSCandState* asWRSCand(const VoteObjectPtr& o) { return dynamic_cast<const WRSCandState*>(o.get()); }

}  // namespace

// A tenth of the total, but at least 3 and never more than the total: 280 gives 28, 20 gives 3 and
// 2 gives 2. The outer min keeps the cut-off reachable for a tiny committee.
int64_t StageOneCutoff(int64_t total) { return std::min<int64_t>(total, std::max<int64_t>(total / 10, 3)); }

// Tells whether s was built directly on the locked polka. The round has to match, and so does the
// link hash, which covers the validator list: the same core with other signers is not linked.
bool isLinked(network::consensus::LockedCandidate& oldPolka, const WRSCandState& s) {
  if (!oldPolka.Cand || !s.Core) return false;
  const WRSCandState* o = asWRSCand(oldPolka.Cand->State);
  if (!o || !o->Core) return false;
  if (s.Core->PrevNextRound != oldPolka.Cand->Round) return false;
  // The round state is rebuilt from our own copy of the votes. When the proposer collected a
  // different set of votes this comparison fails, and pushLockedByCarriedPolka tries the set that
  // came with the new state.
  ledger::world::WorldRoundStatePtr p = MakeWRS(*o->Core, oldPolka.GetValidatorList());
  return s.Core->PrevLink == p->CalculateLinkHash();
}

// ---------------------------------------------------------------- vote objects

Digest WRSBCTraits::CalculateVoteObjectKey(RoundNum, const VoteObjectPtr& rs) {
  // The key is the hash of the core alone, so two candidates that differ only in the carried
  // signatures of the previous round share one key.
  const WRSCandState* s = asWRSCand(rs);
  return s && s->Core ? ledger::world::CalculateWRSHash(*s->Core) : Digest{};
}

std::string WRSBCTraits::GetDesc(const Digest& key, const VoteObjectPtr& rs) {
  const WRSCandState* s = asWRSCand(rs);
  if (!s || !s->Core) return "not WRSCandState";
  return util::strfmt::Sprintf("PrevRound=%d  best Proposer=%.2x  RootHash=%.2x  PrevLink=%.2x",
                               s->Core->PrevNextRound, key, s->Core->RootHash, s->Core->PrevLink);
}

std::pair<Digest, RoundNum> WRSBCTraits::GetPrevLink(const VoteObjectPtr& rs) {
  const WRSCandState* s = asWRSCand(rs);
  if (!s || !s->Core) return {Digest{}, 0};
  return {s->Core->PrevLink, s->Core->PrevNextRound};
}

int64_t WRSBCTraits::GetTotalCommitteeWeight(RoundNum round) {
  IWorldCommittee* c = wcsc ? wcsc->committee() : nullptr;
  return c ? c->GetTotalWorldCommitteeWeight(round) : 0;
}

// Makes a state that keeps the base's place in the chain but claims no content: the hashes and
// totals stay at their defaults. Without a usable base the result is an entirely default state,
// not null.
VoteObjectPtr WRSBCTraits::MakeBlankVoteObject(RoundNum, const CandidatePtr& baseState) {
  auto out = std::make_shared<WRSCandState>();
  const WRSCandState* base = baseState ? asWRSCand(baseState->State) : nullptr;
  if (!base || !base->Core) return out;
  const WRSCore& b = *base->Core;
  WRSCore& k = *out->Core;
  k.Height = b.Height;
  k.NextRound = b.NextRound;
  k.AddShardRound = b.AddShardRound;
  k.FeeLevel = b.FeeLevel;
  k.JumpDist = b.JumpDist;
  k.JumpLink = b.JumpLink;
  k.PrevLink = b.PrevLink;
  k.PrevNextRound = b.PrevNextRound;
  // The list keeps its length, one entry per entry of the base, with each difference set to zero.
  k.RoundDiffs = ledger::difflist::DiffList(std::vector<uint16_t>(static_cast<size_t>(b.RoundDiffs.GetCount()), 0));
  // The signers of the previous round go along because PrevLink was computed over them.
  out->PrevSigInfo = base->PrevSigInfo;
  return out;
}

Error WRSBCTraits::WriteVoteObject(types::Writer& w, const VoteObjectPtr& rs) {
  const WRSCandState* s = asWRSCand(rs);
  if (!s) return Error::Text("not WRSCandState");
  return s->Write(w);
}

Result<VoteObjectPtr> WRSBCTraits::ReadVoteObject(types::ByteReader& r) {
  auto s = std::make_shared<WRSCandState>();
  if (Error err = s->Read(r)) return err;
  return VoteObjectPtr(s);
}

// These are the bytes that get signed. forPrecommit is passed on to the serializer, so the stage
// of the vote takes part in making them. An unusable object gives empty bytes.
types::Bytes WRSBCTraits::Serialize(RoundNum, const VoteObjectPtr& rs, bool forPrecommit) {
  const WRSCandState* s = asWRSCand(rs);
  if (!s || !s->Core) return {};
  return SerializeWRSInfo(*s->Core, forPrecommit);
}

// ---------------------------------------------------------------- the node

void WRSBCTraits::AddSleepCallback(const std::string& id, TimeDuration sleepTime, std::any arg,
                                   network::consensus::FnSleepCallback callback) {
  if (network::NetFacade* f = wcsc ? wcsc->net() : nullptr) f->AddSleepCallback(id, sleepTime, std::move(arg), callback);
}

// An error from the lookup is dropped and only the weight is used.
int64_t WRSBCTraits::GetCommitteeWeight(const Address& addr, RoundNum round) {
  return wcsc ? wcsc->getCommitteeWeightFor(addr, round).first : 0;
}

std::optional<Address> WRSBCTraits::GetHost() { return wcsc && wcsc->node ? wcsc->node->GetHost() : std::nullopt; }

int64_t WRSBCTraits::GetHostCommitteeWeight(RoundNum round) {
  const std::optional<Address> host = GetHost();
  // GetHost gives nothing when wcsc or its node is absent, so past this point both can be
  // dereferenced.
  if (!host) return 0;
  auto [violated, err] = wcsc->node->IsReliableNodeAndWorldNetworkIntegrityViolated(round);
  // The weight is withheld only when the check succeeded and reported a violation. A check that
  // failed leaves the weight as it is.
  if (violated && !err) return 0;
  return GetCommitteeWeight(*host, round);
}

types::VPublicKey WRSBCTraits::GetHostValidatePublicKey() {
  return wcsc && wcsc->node ? wcsc->node->GetHostValidatePublicKey() : types::VPublicKey{};
}

// Having proposed for a later round locks out the earlier ones: after a proposal for round 6,
// round 5 and below are blocked while round 6 itself is not.
bool WRSBCTraits::IsBlockedByConsensusLock(RoundNum round) {
  return wcsc && wcsc->lastProposedWRS.round >= static_cast<RoundNum>(round + 1);
}

bool WRSBCTraits::IsLatestVoteObjectKey(const Digest& key) {
  ledger::world::WorldInfo* wi = wcsc ? wcsc->world() : nullptr;
  // The key is compared with the hash of the recorded core, made the same way as in
  // CalculateVoteObjectKey. With no recorded state, only the default digest matches.
  if (wi && wi->GetLatestWorldRoundState())
    return key == ledger::world::CalculateWRSHash(wi->GetLatestWorldRoundState()->Core);
  return key == Digest{};
}

// Decides whether this node may take part in round m. The checks go from local timing, through the
// recorded state, to the host's own standing; the first one that fails ends the decision.
bool WRSBCTraits::IsNodeReadyToReceiveConsensusMessage(RoundNum m, ShardNum, const network::consensus::VoteState* v) {
  if (!wcsc || !wcsc->node) return false;
  INodeW* node = wcsc->node;
  ledger::world::WorldInfo* wi = wcsc->world();
  if (!wi) return false;
  const RoundNum cur = wi->GetRound();
  if (cur < m) return false;
  // In the current round, messages are taken only once 35 seconds have passed since the round
  // began. Messages for earlier rounds do not wait.
  if (m == cur && wcsc->now() < node->GetRoundStartTime() + 35 * types::TimeSecond.ns) return false;
  // Doubtful shard states start a sync but do not refuse the message. The sync is skipped when its
  // reply is blocked, and round 1 is exempt.
  if (!node->IsBlockedSyncReply(network::protocol::SeShards) && m != 1 && wi->ShouldSyncShardPivotState(m)) {
    wcsc->print(kTrCatConsensus, 9,
                "found invalid shard pivot states during the processing of the consensus message, round:%d\n", m);
    node->StartSync(network::protocol::SeShards);
  }
  if (const ledger::world::WorldRoundStatePtr& l = wi->GetLatestWorldRoundState()) {
    if (m < l->Core.NextRound) return false;
    // The round that is already recorded stays open only for a node whose vote state has moved
    // past VOTE_BEFORE. Without a vote state there is nothing to continue.
    if (m == l->Core.NextRound && (!v || v->GetVoteState(m) == network::consensus::VOTE_BEFORE)) return false;
  }
  const std::optional<Address> host = node->GetHost();
  IWorldCommittee* c = wcsc->committee();
  // The host must hold weight in the committee of round m; a node outside it has no part in the
  // vote.
  if (!host || !c || c->GetWorldCommitteeWeightFor(*host, m, false) <= 0) return false;
  if (m < 2) return true;
  // From round 2 on, the host must also be its own representative as of the round validated at m -
  // 1. If that round is not known locally, the answer is no.
  std::optional<RoundNum> vr = wcsc->localLedger().ValidatedRoundAt(m - 1);
  if (!vr) return false;
  return wcsc->localLedger().IsOwnRepresentative(*host, *vr);
}

bool WRSBCTraits::IsNodeReadyToSendConsensusMessage() {
  return wcsc && wcsc->node && !wcsc->node->IsBlockedSyncReply(network::protocol::SeWRSChain);
}

// A backup may step in only when the chain has fallen behind. With round 5 recorded, round 6
// belongs to the ordinary proposers and a backup qualifies from round 7 on, provided its host is
// reliable at the local shard.
bool WRSBCTraits::MakeBackupProposerQualification(RoundNum round) {
  ledger::world::WorldInfo* wi = wcsc ? wcsc->world() : nullptr;
  if (!wi) return false;
  // The comparison is made in 64 bits so that adding 1 to the recorded round cannot wrap around.
  if (const ledger::world::WorldRoundStatePtr& l = wi->GetLatestWorldRoundState())
    if (static_cast<uint64_t>(round) <= static_cast<uint64_t>(l->Core.NextRound) + 1) return false;
  const std::optional<Address> host = GetHost();
  if (!host) return false;
  auto [ok, err] = wi->IsReliableNodeHostAtShard(wcsc->node->GetLocalShard(), *host, round);
  return ok && !err;
}

Result<network::consensus::ProposerQualification> WRSBCTraits::MakeProposerQualification(RoundNum round) {
  // Round 1 has no validated predecessor to check against, so it skips the test of the host's
  // standing.
  if (round > 1) {
    if (!wcsc) return Error::Text("prev validated rs needed");
    std::optional<RoundNum> vr = wcsc->localLedger().ValidatedRoundAt(round - 1);
    if (!vr) return Error::Text("prev validated rs needed");
    const std::optional<Address> host = GetHost();
    if (!host || !wcsc->localLedger().IsOwnRepresentative(*host, *vr))
      return Error::Text("guest account cannot propose");
  }
  // The qualification carries no data: the test above is local, and VerifyProposerQualification
  // accepts without looking at any.
  return network::consensus::ProposerQualification{};
}

// Layout: the candidate state, one bool, then the jump-link proof if the bool is true.
// MakeVoteObject reads the same order, so both have to change together.
Result<types::Bytes> WRSBCTraits::MakeProposeInfo(RoundNum round) {
  if (!wcsc) return Error::Text("no world consensus");
  Result<WRSConsensus::proposal> p = wcsc->makeProposeWRS(round);
  if (!p.ok()) return p.error();
  types::Buffer b;
  if (Error err = p->state->Write(b)) return err;
  if (Error err = types::BinaryWrites(b, p->proof.has_value())) return err;
  if (p->proof)
    if (Error err = p->proof->Write(b)) return err;
  return b.Take();
}

// Reads back what MakeProposeInfo wrote. The proposer and round are not used here; what is
// verified is that the core's jump link agrees with the proof.
Result<VoteObjectPtr> WRSBCTraits::MakeVoteObject(const Address&, RoundNum, types::ByteView proposeInfo) {
  types::BytesReader r(proposeInfo);
  auto s = std::make_shared<WRSCandState>();
  if (Error err = s->Read(r)) return err;
  bool hasProof = false;
  if (Error err = types::BinaryReads(r, hasProof)) return err;
  std::optional<types::HSMT::JumpLinkProof> proof;
  if (hasProof) {
    proof.emplace();
    if (Error err = proof->Read(r)) return err;
  }
  // A missing proof is passed on as null, so the verifier decides whether the state can do without
  // one. Dropping this call would let a wrong jump link become a vote object.
  if (!types::HSMT::Chain<hsmtAdaptor::O, types::BlockHeight, hsmtAdaptor>::VerifyObjJumpLink(
          s->Core.get(), proof ? &*proof : nullptr))
    return Error::Text("invalid wrs jump link");
  return VoteObjectPtr(s);
}

// ---------------------------------------------------------------- sending

Error WRSBCTraits::OnBroadcastPolkaState(RoundNum, network::consensus::MarshalPtr) { return {}; }

Error WRSBCTraits::OnBroadcastPrecommitState(RoundNum, network::consensus::MarshalPtr msg) {
  return wcsc ? wcsc->broadcastToCommittee(MSG_PRECOMMIT_WRS, msg.get()) : Error{};
}

Error WRSBCTraits::OnBroadcastPrevoteState(RoundNum, network::consensus::MarshalPtr msg) {
  return wcsc ? wcsc->broadcastToCommittee(MSG_PREVOTE_WRS, msg.get()) : Error{};
}

Error WRSBCTraits::OnBroadcastProposeState(RoundNum round, const types::Bytes& proposeInfo,
                                           network::consensus::MarshalPtr msg) {
  if (!wcsc || !wcsc->node) return {};
  // Only the core is needed for the lock. It is read from the front of the proposal, which relies
  // on the state writing its core first.
  types::BytesReader r(proposeInfo);
  auto core = std::make_shared<WRSCore>();
  if (Error err = core->Read(r)) return err;
  // The lock is set before the proposal goes out, so this node is already bound to it when the
  // first answers arrive.
  wcsc->node->SetProposeWLock(round, core);
  return wcsc->broadcastToCommittee(MSG_PROPOSE_WRS, msg.get());
}

void WRSBCTraits::OnConsensusEnd(bool, RoundNum round) {
  ledger::world::WorldInfo* wi = wcsc ? wcsc->world() : nullptr;
  // The lock is reset only if the world info still reports the round before this one as locked.
  if (wi && wi->IsLockedRound(static_cast<RoundNum>(round - 1))) wcsc->node->ResetProposeWLock(false);
}

Error WRSBCTraits::OnPushConsensusResult(RoundNum round, const CandidatePtr& state,
                                         const network::consensus::VotesInfoMap& pvVotes,
                                         const network::consensus::VotesInfoMap& pcVotes) {
  // A finished consensus has its own precommits, so no polka is needed to vouch for it.
  return pushConsensusResultOrPolka(round, state, pvVotes, pcVotes, nullptr);
}

Error WRSBCTraits::OnReceiveNonDuplicatedProposeState(RoundNum, const network::MessagePtr&) { return {}; }

// Called when a newer polka displaces the locked one. If the new state builds on the old one, the
// old round is thereby settled and can be pushed, with the new polka as evidence in place of
// precommits.
void WRSBCTraits::OnReplacePolka(const network::consensus::LockedCandidate& oldPolka, const CandidatePtr& newPolka,
                                 network::consensus::VoteStage newPolkaStage) {
  if (!wcsc || !newPolka) return;
  const WRSCandState* s = asWRSCand(newPolka->State);
  if (!s || !s->Core) return;
  // A copy, because isLinked takes a reference it may modify while the parameter is const.
  network::consensus::LockedCandidate old = oldPolka;
  bool pushing = false;
  if (old.Cand) {
    // The new state together with the votes of the stage in which it became a polka; this is the
    // evidence that is broadcast with the old round.
    ledger::world::WorldRoundStatePtr q = MakeWRS(*s->Core, VotesOf(newPolka->GetVotes(newPolkaStage)));
    // First choice: our own votes for the old round give the link the new state refers to.
    // Otherwise the votes carried inside the new state are tried, and those must be verified
    // first.
    if (isLinked(old, *s)) {
      const network::consensus::VotesInfoMap pv = old.Cand->GetVotes(old.Stage);
      (void)pushConsensusResultOrPolka(old.Cand->Round, old.Cand, pv, {}, q);
    } else {
      pushing = pushLockedByCarriedPolka(old, *s, q);
    }
  }
  ledger::world::WorldInfo* wi = wcsc->world();
  // Being behind the round the new state builds on calls for a sync. While a push is pending this
  // is left to its callback, since a successful push may close the gap without one.
  if (!pushing && wi && wi->GetLatestWorldRoundState() &&
      wi->GetLatestWorldRoundState()->Core.NextRound < s->Core->PrevNextRound)
    wcsc->node->StartSync(SyncElements(0xFFFF));
  (void)inspectPolka(*s);
}

// Pushes the locked state with the signer list the new state brought along. Returns true once the
// check of that list has been accepted for processing, not when the push is done; on false the
// caller makes the sync decision itself.
bool WRSBCTraits::pushLockedByCarriedPolka(const network::consensus::LockedCandidate& old, const WRSCandState& s,
                                           const ledger::world::WorldRoundStatePtr& q) {
  const WRSCandState* o = old.Cand ? asWRSCand(old.Cand->State) : nullptr;
  if (!wcsc || !o || !o->Core || !s.Core || s.Core->PrevNextRound != old.Cand->Round) return false;
  const std::vector<VoteInfo>& carried = s.PrevSigInfo.Validators;
  // Our core with the carried votes must hash to exactly the link the new state names. This costs
  // no key lookups, so it comes before the signature check.
  if (carried.empty() || MakeWRS(*o->Core, carried)->CalculateLinkHash() != s.Core->PrevLink) return false;
  const RoundNum round = old.Cand->Round;
  const RoundNum prevOfNew = s.Core->PrevNextRound;
  // The callback can run after this call has returned, so it owns a copy of the locked state
  // instead of referring to the caller's.
  auto locked = std::make_shared<WRSCandState>(*o);
  // The consensus object may be gone when the keys arrive. The callback therefore holds a weak
  // token and reaches the object only through WithWRSConsensus.
  const std::weak_ptr<WRSConsensus*> tok = wcsc->LifeToken();
  Error err = wcsc->checkPrevoteSet(carried, round, *o->Core, [tok, locked, carried, q, round, prevOfNew](bool ok) {
    return WithWRSConsensus(tok, "pushLockedByCarriedPolka", [&](WRSConsensus& c) -> Error {
      // Precommits are left empty because q stands in for them.
      if (ok) return c.bcTraits.pushResultOrPolka(round, *locked, carried, {}, q);
      c.print(kTrCatConsensus, 3, "the polka of round %d carries no polka of round %d\n", q->Core.NextRound, round);
      ledger::world::WorldInfo* w = c.world();
      // The same test as at the end of OnReplacePolka, repeated here because the caller skipped it
      // while the push was pending.
      if (w && w->GetLatestWorldRoundState() && w->GetLatestWorldRoundState()->Core.NextRound < prevOfNew)
        c.node->StartSync(SyncElements(0xFFFF));
      return Error{};
    });
  });
  if (err) {
    wcsc->print(kTrCatConsensus, 3, "the polka of round %d carries no polka of round %d: %s\n", q->Core.NextRound,
                round, err.text());
    return false;
  }
  return true;
}

void WRSBCTraits::OnResetPolka() {}

Error WRSBCTraits::OnSendRequestCandidate(RoundNum, const network::consensus::CandidateKey&, network::consensus::MarshalPtr msg,
                                          network::FnOnReturn onReturn, network::FnOnExpire onExpire) {
  if (!wcsc) return {};
  // The query layer keeps the message only while sending.
  return wcsc->queryToCommittee(MSG_REQUEST_WRS_CANDIDATE, msg.get(), std::move(onReturn), std::move(onExpire));
}

void WRSBCTraits::OnStartConsensus(RoundNum round) {
  if (ledger::world::WorldInfo* wi = wcsc ? wcsc->world() : nullptr) wi->DebugSetEvictedInfo(round);
}

Error WRSBCTraits::OnUpdateConsensusResult(RoundNum round, const Digest& key, const CandidatePtr&,
                                           const std::vector<VoteInfo>& voteInfo) {
  return wcsc ? wcsc->updateWorldRoundState(key, round, voteInfo) : Error{};
}

std::pair<int, Error> WRSBCTraits::Print(uint64_t flag, unsigned level, std::string_view format,
                                         util::clog::Args args) {
  if (!wcsc || !wcsc->node) return {0, {}};
  return wcsc->node->Print(flag, level, format, args);
}

Error WRSBCTraits::ReqAccountValidateKey(const Address& addr, RoundNum round, network::consensus::FnValidateKey callback) {
  if (!wcsc || !wcsc->node) return Error::Text("no node");
  INodeW* node = wcsc->node;
  // The round at which the key is looked up. For an account in the local ledger it is the previous
  // validated round, but at least 1; an unknown account is looked up at the given round.
  RoundNum keyRound = round;
  if (wcsc->localLedger().HasAccount(addr))
    keyRound = std::max<RoundNum>(wcsc->localLedger().GetPrevValidatedRound(round), 1);
  // Shared because the answer and the expiry handler both need the one callback.
  auto cb = std::make_shared<network::consensus::FnValidateKey>(std::move(callback));
  return node->RequestAccountValidateKey(
      addr, keyRound, [cb](const types::VPublicKey* key, WaitEvent) { return (*cb)(key); },
      [cb](WaitEvent) { (void)(*cb)(nullptr); });
}

Error WRSBCTraits::ReqVoteObjectValid(const VoteObjectPtr&, network::consensus::FnVoteObjectValid callback) {
  return callback ? callback(true, true) : Error{};
}

Result<types::VSign> WRSBCTraits::SignByHostValidationKey(types::ByteView message) {
  const types::VSecretKey* sk = wcsc && wcsc->node ? wcsc->node->GetHostValidateSecretKey() : nullptr;
  return types::SignByValidationKey(sk, message);
}

bool WRSBCTraits::VerifyBackupProposerQualification(ShardNum shard, const Address& addr, RoundNum round) {
  ledger::world::WorldInfo* wi = wcsc ? wcsc->world() : nullptr;
  if (!wi) return false;
  auto [ok, err] = wi->IsReliableNodeHostAtShard(shard, addr, round);
  return ok && !err;
}

bool WRSBCTraits::VerifyProposerQualification(const Address&, const types::VPublicKey&, RoundNum, types::ByteView) {
  return true;
}

bool WRSBCTraits::VerifyProposerQualificationByCandidate(const VoteObjectPtr&, types::ByteView) { return true; }

// ---------------------------------------------------------------- choosing the prevote

void WRSBCTraits::setLocalInfo(RoundNum round) {
  // The values are taken once per round and then kept, so candidates within one round are all
  // measured against the same local view.
  if (local.round == round || !wcsc) return;
  local.round = round;
  const proposedWRSInfo& lp = wcsc->lastProposedWRS;
  // If this node proposed for the round, its own proposal is the local view. This spares the root
  // hash calculation and makes sure its own candidate matches.
  if (lp.wrsCore && lp.round == round) {
    local.rootHash = lp.wrsCore->RootHash;
    local.globalInfoHash = lp.wrsCore->GlobalInfoHash;
    local.totalTxCount = lp.wrsCore->TotalTxCount;
    local.totalSupply = lp.wrsCore->TotalSupply;
    local.totalUnactBalance = lp.wrsCore->TotalUnactivatedBalance;
    local.prevRound = lp.wrsCore->PrevNextRound;
    return;
  }
  ledger::world::WorldInfo* wi = wcsc->world();
  if (!wi) return;
  // Calculated before the global info hash, which needs the round differences it yields.
  ledger::world::WorldRootHashResult r = wi->CalculateWorldRootHash(round);
  local.rootHash = r.root;
  local.globalInfoHash = wi->GetGlobalInfo().CalculateHash(round, &r.roundDiffs);
  local.totalTxCount = r.totalTxCount;
  local.totalSupply = r.totalSupply;
  local.totalUnactBalance = r.totalUnactivatedBalance;
  local.prevRound = wcsc->getLastWRSRound();
}

// All six values must agree. RoundDiffs is not compared directly, nor are the jump link and the
// fee level.
bool WRSBCTraits::isMatchingToLocalState(const WRSCore& k) const {
  return k.RootHash == local.rootHash && k.GlobalInfoHash == local.globalInfoHash &&
         k.TotalTxCount == local.totalTxCount && k.TotalSupply == local.totalSupply &&
         k.TotalUnactivatedBalance == local.totalUnactBalance && k.PrevNextRound == local.prevRound;
}

// Picks the candidate to prevote for. The first stage looks for full agreement with the local
// view, the second follows where the first-stage votes went, and the third settles for a candidate
// that merely fits the chain.
Result<network::consensus::PrevoteChoice> WRSBCTraits::SelectStateForPrevote(network::consensus::VoteCandidates& candidates,
                                                                      network::consensus::VoteStage stage, RoundNum round) {
  setLocalInfo(round);
  // Scores 10 for full agreement, 1 for a state that differs but builds on our last round or a
  // later one, and 0 for one built on an older round.
  auto matching = [this](const CandidatePtr& c) -> int64_t {
    const WRSCandState* s = c ? asWRSCand(c->State) : nullptr;
    if (!s || !s->Core || s->Core->PrevNextRound < local.prevRound) return 0;
    return isMatchingToLocalState(*s->Core) ? 10 : 1;
  };
  // Favours states whose shards are up to date. The penalty is the sum of the differences times
  // the number of shards that lag: {0, 2, 3} gives 5 * 2 = 10 and a score of 999989. The same lag
  // spread over more shards thus costs more.
  auto lag = [this](const CandidatePtr& c) -> int64_t {
    const WRSCandState* s = c ? asWRSCand(c->State) : nullptr;
    if (!s || !s->Core || s->Core->PrevNextRound < local.prevRound) return 0;
    int64_t sum = 0, nonZero = 0;
    for (uint16_t d : s->Core->RoundDiffs.Diffs()) {
      sum += d;
      nonZero += d != 0;
    }
    return 999999 - sum * nonZero;
  };
  // A negative result favours cand. The later previous round wins outright, and only between
  // states on the same previous round do the values p and q decide, the larger one winning.
  auto byChain = [](const CandidatePtr& cand, const CandidatePtr& best, int64_t p, int64_t q) -> int64_t {
    const WRSCandState* c = asWRSCand(cand->State);
    const WRSCandState* b = asWRSCand(best->State);
    if (!c || !b || !c->Core || !b->Core) return network::consensus::defCompare(cand, best, p, q);
    if (c->Core->PrevNextRound == b->Core->PrevNextRound) return q - p;
    return c->Core->PrevNextRound > b->Core->PrevNextRound ? -1 : 1;
  };
  network::consensus::SelectedCandidate sel;
  switch (stage) {
    case network::consensus::PREVOTE_STAGE_1st:
      // The 10 equals the score of a full match, so a state that scores 1 falls short of it.
      sel = candidates.SelectBestCandidate(10, false, matching, network::consensus::defCompare);
      break;
    case network::consensus::PREVOTE_STAGE_2nd:
      // The cut-off is a tenth of the committee's weight, with the small-committee limits of
      // StageOneCutoff.
      sel = candidates.SelectMostVotedCandidate(network::consensus::PREVOTE_STAGE_1st,
                                                StageOneCutoff(GetTotalCommitteeWeight(round)), 1, lag, byChain);
      break;
    case network::consensus::PREVOTE_STAGE_3rd:
      // The 1 lets in a state that differs from the local view, but not one scored 0 for building
      // on an older round.
      sel = candidates.SelectBestCandidate(1, true, matching, network::consensus::defCompare);
      break;
    default:
      break;
  }
  return network::consensus::PrevoteChoiceOf(sel);
}

// ---------------------------------------------------------------- results

Error WRSBCTraits::pushConsensusResultOrPolka(RoundNum round, const CandidatePtr& cand,
                                              const network::consensus::VotesInfoMap& pvVotes,
                                              const network::consensus::VotesInfoMap& pcVotes,
                                              const ledger::world::WorldRoundStatePtr& polka) {
  if (!wcsc || !cand) return {};
  const WRSCandState* s = asWRSCand(cand->State);
  if (!s || !s->Core) return Error::Text("not WRSCandState");
  return pushResultOrPolka(round, *s, VotesOf(pvVotes), VotesOf(pcVotes), polka);
}

// Both the direct result and the delayed one from pushLockedByCarriedPolka end here: the state is
// recorded first and broadcast only if that succeeded.
Error WRSBCTraits::pushResultOrPolka(RoundNum round, const WRSCandState& s, std::vector<VoteInfo> pv,
                                     std::vector<VoteInfo> pc, const ledger::world::WorldRoundStatePtr& polka) {
  if (!wcsc || !s.Core) return {};
  auto byVoter = [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; };
  // The link hash is taken over the signer list, so a fixed order by voter keeps it independent of
  // the order in which votes arrived.
  std::sort(pv.begin(), pv.end(), byVoter);
  std::sort(pc.begin(), pc.end(), byVoter);
  Error err = wcsc->pushWorldRoundState(round, s, pv);
  wcsc->node->NotifyNewLocalInfoAfterWRS(round, *s.Core);
  if (err) {
    wcsc->print(kTrCatConsensus, 3, "pushWorldRoundState failed %s\n", err);
    return err;
  }
  return wcsc->broadcastWRS(round, s, pv, pc, polka);
}

// Compares what a polka states with the local data and starts a sync for the parts that differ.
// Returns the requested parts, empty when nothing differs or nothing could be compared.
SyncElements WRSBCTraits::inspectPolka(const WRSCandState& s) {
  ledger::world::WorldInfo* wi = wcsc ? wcsc->world() : nullptr;
  if (!wi || !s.Core) return {};
  const WRSCore& k = *s.Core;
  const RoundNum n = k.NextRound;
  SyncElements e{};
  // A blank hash states nothing and is skipped, here and for the global info below.
  if (k.RootHash != types::BlankDigest && !wi->VerifyWorldRootHash(n, k.RoundDiffs, k.RootHash)) e = network::protocol::SeShards;
  // A different hash need not mean wrong data: the evictions and new host nodes of this round may
  // simply not be applied here yet. They are applied first, and the hash is then compared again.
  if (k.GlobalInfoHash != types::BlankDigest && k.GlobalInfoHash != wi->GetGlobalInfo().CalculateHash(n, &k.RoundDiffs)) {
    if (Error err = wi->MakeEvictedInfos(n, k.RoundDiffs)) {
      // The evicted-node records of the round cannot be made here: the shard
      // list is in doubt.
      e.Set(network::protocol::SeShards);
    } else {
      (void)wi->GetGlobalInfo().AssignEvictedNodes(n, k.AddShardRound, k.RoundDiffs);
      (void)wi->GetGlobalInfo().AssignBecomeHostNodes(n, k.RoundDiffs);
      // Still different after applying the round's changes, so the global info itself has to be
      // fetched. It is added to a shard request made above and does not replace it.
      if (k.GlobalInfoHash != wi->GetGlobalInfo().CalculateHash(n, &k.RoundDiffs)) e.Set(network::protocol::SeWorldGlobalInfo);
    }
  }
  if (e.v == 0) return e;
  wcsc->print(util::clog::CL_Ledger.value(), 5, "WRSBCTraits.inspectPolka - round:%v, SE:%s\n", n, e.String());
  wcsc->node->StartSync(e);
  return e;
}

}  // namespace qc::node::worldproc
