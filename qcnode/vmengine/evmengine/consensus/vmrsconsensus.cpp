// The VM round-state consensus driver: set-up and message binding, the
// start of each round, the proposed core, candidate requests, writing agreed
// states and receiving their broadcast.
#include "vmengine/evmengine/consensus/vmrsconsensus.h"

#include <algorithm>
#include <set>

#include "types/sortition/sortition.h"

namespace qc::vmengine::evmengine::consensus {

// ---------------------------------------------------------------- 619

Error msgBroadcastVmRS::Marshal(types::Writer& w) const {
  // Unmarshal reads in this same order, so a change to one needs the same change in the other.
  if (Error err = rs.Write(w)) return err;
  if (Error err = prevSignInfo.WriteSignInfo(w)) return err;
  if (Error err = types::WriteCount7(w, pcVotes.size())) return err;
  for (const VoteInfo& v : pcVotes)
    if (Error err = v.Write(w)) return err;
  return {};
}

Error msgBroadcastVmRS::Unmarshal(types::ByteReader& r) {
  if (Error err = rs.Read(r)) return err;
  if (Error err = prevSignInfo.ReadSignInfo(r)) return err;
  uint64_t n = 0;
  if (Error err = types::ReadCount7(r, n)) return err;
  // The count comes from the payload and is checked before the list is sized, so it cannot ask for
  // more memory than the bytes received justify. Dividing the bytes left, instead of multiplying
  // the count, keeps a huge count from overflowing the comparison.
  if (n > static_cast<uint64_t>(r.Len()) / vmledger::VoteInfoSize)
    return types::ErrListReadOverflow(n, vmledger::VoteInfoSize, r.Len());
  pcVotes.assign(n, VoteInfo{});
  for (VoteInfo& v : pcVotes)
    if (Error err = v.Read(r)) return err;
  return {};
}

// ---------------------------------------------------------------- set-up

VmRSConsensus::VmRSConsensus() : life_(std::make_shared<int>(0)) { bcTraits.csc = this; }
// Handlers and callbacks hold weak references to life_. Once the object is gone they fail to lock
// it and return before using the captured pointer.
VmRSConsensus::~VmRSConsensus() = default;

// Sets up the consensus context before any handler can deliver a message to it. Without a node or
// facade the set-up still completes, but no messages are bound. A timeSecond of 0 means
// 1,000,000,000, which makes the waits 10, 10, 10 and 15 seconds in nanoseconds; a smaller value
// shortens all four alike.
void VmRSConsensus::Init(INodeVC* n, vmledger::VmConsensusState* cs, int64_t timeSecond) {
  node = n;
  cstate = cs;
  if (timeSecond == 0) timeSecond = 1'000'000'000;
  waits = {TimeDuration(10 * timeSecond), TimeDuration(10 * timeSecond), TimeDuration(10 * timeSecond),
           TimeDuration(15 * timeSecond)};
  bcTraits.csc = this;
  bc.Init(&bcTraits, cp::CSC_VM_RS, &waits);
  tag64_ = tag();
  // The context keeps a pointer to this member, not a copy, so the member must outlive its use.
  bc.Tag = &tag64_;
  bc.Reset();
  clearSortitionFailCount();
  ms_ = std::make_unique<VmRSMultiSign>(node, this);
  ms_->clearMultiSignState(0, 0);

  VmNetFacade* f = node ? node->GetNetFacade() : nullptr;
  if (!f) return;
  const std::weak_ptr<int> w = life_;
  using Op = Error (cp::ConsensusContext::*)(const network::MessagePtr&);
  // Turns a method of the consensus context into a message handler. The message is copied into
  // shared ownership, because the handler only gets a reference to it.
  auto onMsg = [this, w](Op op) {
    return [this, w, op](const network::Message& m) -> Error {
      if (!w.lock()) return Error::Text("VM round-state consensus gone");
      return (bc.*op)(std::make_shared<network::Message>(m));
    };
  };
  f->SetMessageHandler(VMSG_PROPOSE_VMRS, 0, onMsg(&cp::ConsensusContext::OnReceiveProposeState));
  f->SetMessageHandler(VMSG_PREVOTE_VMRS, 0, onMsg(&cp::ConsensusContext::OnReceivePrevoteState));
  f->SetMessageHandler(VMSG_PRECOMMIT_VMRS, vmprotocol::VmSuspendSync,
                       onMsg(&cp::ConsensusContext::OnReceivePrecommitState));
  f->SetQueryHandler(VMSG_REQUEST_VMRS_CANDIDATE, TimeDuration(VmQueryExpire), 0, false,
                     [this, w](const network::ReplyKey& key, const network::PeerRef& peer, ByteView payload) -> Error {
                       if (!w.lock()) return Error::Text("VM round-state consensus gone");
                       return onReceiveRequestCandidate(key, peer, payload);
                     });
  f->SetMessageHandler(VMSG_BROADCAST_VMRS, 0, [this, w](const network::Message& m) -> Error {
    if (!w.lock()) return Error::Text("VM round-state consensus gone");
    return onReceiveBroadcastVmRS(m);
  });
  // Comes last since it needs the ms_ object made above.
  ms_->BindHandlers();
}

int32_t VmRSConsensus::GetTotalCommitteeWeight(RoundNum round) {
  return static_cast<int32_t>(bcTraits.GetTotalCommitteeWeight(round));
}

int32_t VmRSConsensus::GetCommitteeWeight(const Address& addr, RoundNum round) {
  return static_cast<int32_t>(bcTraits.GetCommitteeWeight(addr, round));
}

void VmRSConsensus::Reset() {
  bc.Reset();
  clearSortitionFailCount();
}

Error VmRSConsensus::OnChangeRound(RoundNum round) { return bc.OnChangeRound(round); }

// Returns a reference, so the empty answer has to be a static object and not a temporary.
const network::NodeID& VmRSConsensus::getNodeID() {
  static const network::NodeID none{};
  VmNetFacade* f = node ? node->GetNetFacade() : nullptr;
  return f ? f->GetID() : none;
}

// Starts the round at once, or puts it off while the node is in VM sync. A node without an id or a
// host takes no part, which counts as success and not as an error. The context is also given the
// round of the latest stored state, or 0 when there is none.
Error VmRSConsensus::startVmRSConsensus(RoundNum round) {
  if (!node || node->GetId() == Address{} || !node->GetHost()) return {};
  if (!node->IsInVmSync()) {
    VmLedger* l = ledger();
    VmRoundStatePtr latest = l ? l->GetLatestRoundState() : nullptr;
    return bc.StartStateConsensus(round, latest ? latest->Core.NextRound : 0, VmRSShard);
  }
  const std::weak_ptr<int> w = life_;
  node->AddVmSyncCompleteCallback("", [this, w, round]() {
    // Sync may end long after this round has passed, so the start is dropped unless the node is
    // still in the same round. If sync has begun again by then, the call registers a new callback.
    if (w.lock() && node->GetRound() == round) (void)startVmRSConsensus(round);
  });
  return {};
}

Error VmRSConsensus::broadcastToCommittee(RoundNum, MsgType id, const network::IMarshal* msg) {
  return node->BroadcastToContractRunners(id, msg);
}

Error VmRSConsensus::onReceiveRequestCandidate(const network::ReplyKey& key, const network::PeerRef&,
                                               ByteView payload) {
  VmNetFacade* f = node->GetNetFacade();
  if (!f) return Error::Text("no message facade");
  auto [reply, err] = bc.OnReceiveRequestCandidate(payload);
  // With no candidate to send, the query is closed through SkipReply, which also receives the
  // error, if there is one.
  if (!reply || err) return f->SkipReply(key, err);
  return f->SendAnswer(key, reply.get());
}

void VmRSConsensus::registerSortitionFailedRound(RoundNum round) {
  // A round is listed once however many proposals fail in it. Failures in 301 and again in 301
  // report nothing; one in 302 then makes two rounds and queues the sync error. Further failures
  // queue it again while the list holds two or more.
  if (std::find(sortitionFailedRounds.begin(), sortitionFailedRounds.end(), round) == sortitionFailedRounds.end())
    sortitionFailedRounds.push_back(round);
  if (sortitionFailedRounds.size() >= 2) node->EnqueueVmSyncErrors(VmRS_ERROR_SORTITION_VERIFICATION);
}

// ---------------------------------------------------------------- previous state

VmRoundStatePtr VmRSConsensus::decodePolka() {
  // Builds a round state from the candidate that holds the polka, so that a following round can
  // build on it before the ledger has it. The votes of the polka's stage become its validators.
  // Null when there is no such candidate or its state is of another kind.
  const cp::CandidatePtr& c = bc.GetPolka().Cand;
  const VmRSCandState* s = c ? AsVmRSCand(c->State) : nullptr;
  if (!s) return nullptr;
  auto rs = std::make_shared<VmRoundState>();
  rs->Core = *s->Core;
  rs->Proposer = s->Proposer;
  for (const auto& [voter, v] : c->GetVotes(bc.GetPolka().Stage))
    if (v) rs->SignInfo.Validators.push_back(VoteInfo{voter, static_cast<uint16_t>(v->Weight & 0xFFFF), v->Signature});
  return rs;
}

// Finds the state that a proposal for round c builds on. The polka's state is preferred, but only
// if it belongs to an earlier round: for c = 305 a polka of round 304 is used, while one of 305
// gives way to the ledger's latest state. With neither, the default value is returned.
VmRSConsensus::lastRSInfo VmRSConsensus::getLastRSHash(RoundNum c) {
  VmRoundStatePtr rs = decodePolka();
  if (!rs || rs->Core.NextRound >= c) {
    VmLedger* l = ledger();
    rs = l ? l->GetLatestRoundState() : nullptr;
  }
  lastRSInfo out;
  if (!rs) return out;
  out.validated = !rs->IsBlank();
  out.linkHash = rs->CalculateLinkHash();
  out.voters = rs->SignInfo.Validators;
  out.height = rs->Core.Height;
  out.round = rs->Core.NextRound;
  out.total = rs->Core.TotalAddedTxCount;
  return out;
}

std::pair<RoundNum, types::TotalTxHeight> VmRSConsensus::getValidatedRSInfo(RoundNum round) {
  VmLedger* l = ledger();
  VmRoundStatePtr rs = l ? l->GetValidatedRoundStateByRound(round) : nullptr;
  if (!rs) return {0, 0};
  return {rs->Core.NextRound, rs->Core.TotalAddedTxCount};
}

// The ledger comes first; the polka's state fills in for a height not stored yet. Null means that
// neither has a state of exactly this height.
VmRoundStatePtr VmRSConsensus::getPrevRS(BlockHeight height) {
  VmLedger* l = ledger();
  if (VmRoundStatePtr rs = l ? l->GetRoundState(height) : nullptr; rs && rs->Core.Height == height) return rs;
  if (VmRoundStatePtr p = decodePolka(); p && p->Core.Height == height) return p;
  return nullptr;
}

// Collects the states from prevHeight downwards, newest first, up to VmRSRewardStates of them or
// down to height 1. One missing state gives nullopt instead of a shorter list, since rewards
// computed from a partial list would differ from those of other runners. A prevHeight of 0 gives
// an empty list.
std::optional<std::vector<VmRoundStatePtr>> VmRSConsensus::rewardStates(BlockHeight prevHeight) {
  std::vector<VmRoundStatePtr> out;
  for (BlockHeight h = prevHeight; h > 0 && out.size() < VmRSRewardStates; --h) {
    VmRoundStatePtr rs = getPrevRS(h);
    if (!rs) return std::nullopt;
    out.push_back(std::move(rs));
  }
  return out;
}

Result<VmRSConsensus::proposal> VmRSConsensus::makeProposeRS(RoundNum r) {
  lastRSInfo last = getLastRSHash(r);
  RoundNum baseRound = last.round;
  types::TotalTxHeight baseTotal = last.total;
  // A blank state is no base for counting transactions, so the count starts from the validated
  // state the ledger gives for that round. Height and links still follow the blank one: after a
  // blank state of height 8 and round 305, the proposal has height 9 and PrevNextRound 305, even
  // if the count starts from round 304.
  if (!last.validated) std::tie(baseRound, baseTotal) = getValidatedRSInfo(last.round);
  VmLedger* l = ledger();
  vmledger::VmAccountsSnapshotPtr snap = l ? l->GetAccountsSnapshot(r) : nullptr;
  if (!snap) return vmledger::ErrRoundSnapshotNil;
  proposal p;
  p.core.Height = last.height + 1;
  p.core.NextRound = r;
  p.core.Hash = snap->GetRootHash();
  p.core.TotalAddedTxCount = snap->GetTotalAddedTxCount(baseRound, baseTotal);
  if (cstate) p.core.CStateHash = cstate->CalculateRootHash(r);
  p.core.PrevLink = last.linkHash;
  p.core.PrevNextRound = last.round;
  // Every runner can recompute these from the states the proposal builds
  // on, so the rewards are checked before the proposal is voted for.
  if (auto states = rewardStates(last.height)) {
    auto rewards = ComputeVmRSRewards(r, *states);
    // An empty result leaves Rewards unset instead of pointing to an empty list.
    if (!rewards.empty()) p.core.Rewards = std::make_shared<const std::vector<types::VmReward>>(std::move(rewards));
  }
  p.voters = std::move(last.voters);
  return p;
}

// ---------------------------------------------------------------- writing

Error VmRSConsensus::WriteVmRS(const VmRoundState& rs, const std::vector<VoteInfo>& votes,
                               const VmRSSignInfo& prevSignInfo) {
  // Stores an agreed state and tells the node what follows from it. A blank state releases the
  // round's lock and is confirmed as not validated; a state that fits is confirmed as validated;
  // one with flags becomes the goal of a VM sync instead.
  VmLedger* l = ledger();
  if (!l) return Error::Text("no VM ledger");
  auto [res, err] = l->PushRoundState(rs, votes, prevSignInfo);
  const uint32_t flags = res.v;
  // This flag ends the call early: the node gets no confirmation, sync goal or sync error from it.
  if (flags & VmRS_UPDATED) return err;
  if (!err) {
    clearSortitionFailCount();
    if (rs.IsBlank()) {
      node->RollbackConsensusLock(rs.Core.NextRound);
      node->OnConfirmVmRS(rs.Core.NextRound, false);
      return {};
    }
    uint32_t f = flags;
    // A node behind the agreed round syncs even if the ledger raised no flag. With the node in
    // round 304 and a state of round 305, f becomes non-zero, so the state is set as the sync goal
    // and OnConfirmVmRS is not called.
    if (node->GetRound() < rs.Core.NextRound) f |= VmRS_WARNING_CONSENSUS_ROUND_MISMATCH;
    if (f != 0) f |= VmRS_INFO_APPLY_VALIDATED_EVENTS_NEEDED;
    node->EnqueueVmSyncErrors(f);
    if (f != 0) {
      node->SetVmSyncGoalRsInfo(rs, false);
    } else {
      node->OnConfirmVmRS(rs.Core.NextRound, true);
    }
    return {};
  }
  cp::TracePrint(bcTraits, 3, "PushRoundState failed %s\n", err.text());
  // On failure the state becomes a sync goal only if the ledger raised a flag, but the sync error
  // is queued in either case.
  if (flags != 0) node->SetVmSyncGoalRsInfo(rs, false);
  node->EnqueueVmSyncErrors(flags | VmRS_INFO_APPLY_VALIDATED_EVENTS_NEEDED);
  return err;
}

// Checks each vote of a broadcast state and writes the state once the last check is in. Voter keys
// may arrive during this call or after it, so the progress lives in a shared record that the
// callbacks keep alive.
Error VmRSConsensus::onReceiveBroadcastVmRS(const network::Message& m) {
  auto msg = std::make_shared<msgBroadcastVmRS>();
  types::BytesReader r(m.Data.View());
  if (Error err = msg->Unmarshal(r)) return err;
  if (msg->pcVotes.empty()) return Error::Text("VM round-state broadcast without votes");
  // One voter counts once: a repeated voter refuses the whole broadcast.
  if (HasRepeatedVoter(msg->pcVotes)) return Error::Text("VM round-state broadcast repeats a voter");
  const RoundNum at = msg->rs.Core.NextRound;
  // pending counts the votes not yet checked. inCall tells whether the handler is still running,
  // as only then can finish hand its error back through result.
  struct pendingCheck {
    size_t pending = 0;
    bool allOk = true;
    bool inCall = true;
    int64_t sum = 0;
    Bytes signedBytes;
    Error result;
  };
  auto st = std::make_shared<pendingCheck>();
  // Set to the full number before the loop. Counting up inside it would let a key that arrives at
  // once bring pending to zero after the first vote.
  st->pending = msg->pcVotes.size();
  vmledger::SerializeRSInfo(st->signedBytes, msg->rs.Proposer, msg->rs.Core);
  const std::weak_ptr<int> w = life_;
  auto finish = [this, w, st, msg, at]() {
    if (!w.lock()) return;
    const int64_t total = bcTraits.GetTotalCommitteeWeight(at);
    Error err;
    // Both conditions must hold: a single bad vote refuses the broadcast even when the other votes
    // carry enough weight.
    if (!st->allOk || !cp::PassesTwoThirds(st->sum, total)) {
      err = Error::Text("VM round-state broadcast without valid votes of two thirds");
      node->OnRoundStateNotTaken(msg->rs, msg->pcVotes);
    } else {
      err = WriteVmRS(msg->rs, msg->pcVotes, msg->prevSignInfo);
    }
    if (err) cp::TracePrint(bcTraits, 3, "N#%02d : VmRS broadcast of round %d dropped : %v\n", tag(), at, err);
    if (st->inCall) st->result = err;
  };
  VmLedger* l = ledger();
  for (const VoteInfo& v : msg->pcVotes) {
    // The weight comes from this node's own view of the committee, not from the weight written in
    // the vote.
    const int64_t weight = bcTraits.GetCommitteeWeight(v.Voter, at);
    // A vote this node holds for the same state was checked when it came.
    if (l && l->HoldsCheckedVote(msg->rs, v)) {
      // Only the key request and the signature check are skipped for such a vote; its voter still
      // needs weight in this round.
      if (weight <= 0) st->allOk = false;
      st->sum += weight;
      if (--st->pending == 0) finish();
      continue;
    }
    const VSign sign = v.Sign;
    VmRSBCTraits* tr = &bcTraits;
    Error err = node->ReqAccountValidateKey(v.Voter, at, [tr, w, st, sign, weight,
                                                          finish](const types::VPublicKey* key) {
      if (!key || weight <= 0 || !VmRSBCTraits::verifyVoteSignWhileAlive(tr, w, key, st->signedBytes, &sign))
        st->allOk = false;
      st->sum += weight;
      if (--st->pending == 0) finish();
      return Error{};
    });
    if (err) {
      // The votes after this one are not looked at. Clearing inCall keeps a callback still to come
      // from storing a result for a call that has ended.
      st->inCall = false;
      return err;
    }
  }
  // If keys are still awaited, result is empty and the call reports no error; a later refusal is
  // then only traced and told to the node.
  st->inCall = false;
  return st->result;
}

// ---------------------------------------------------------------- proposers

Result<cp::ProposerQualification> VmRSConsensus::makeProposerQualifications(RoundNum r) {
  // Draws this node's proposer seats for round r. The proof holds the seat count, the VRF output
  // and the VRF proof, in the order verifyProposerQualifications reads them.
  const std::optional<Address> host = node->GetHost();
  if (!host) return cp::ProposerQualification{};
  const auto total = static_cast<int32_t>(bcTraits.baseTotal(r));
  const int64_t stake = bcTraits.baseWeight(*host, r);
  const std::optional<Digest> seedHash = node->GetConsensusSeedHash(r);
  // The verifier rebuilds this seed from its own seed hash, round and total, so both sides must
  // derive it in the same way or honest proofs fail.
  const std::string seed = VmRSSortitionSeed(seedHash, r, total);
  const types::VSecretKey sk = node->GetHostValidateSecretKey();
  const types::VPublicKey pk = node->GetHostValidatePublicKey();
  auto res = types::sortition::SortitionWeightedValidator(sk, pk, types::ByteView(
                                                                      reinterpret_cast<const uint8_t*>(seed.data()),
                                                                      seed.size()),
                                                        static_cast<double>(stake), static_cast<double>(total),
                                                        VmRSProposerSeats);
  if (!res.ok()) return res.error();
  if (res->j > 0)
    cp::TracePrint(bcTraits, 3,
                   "N#%02d-%.2x : Elected as a primary proposer (count=%d, stake=%d/%d, rh=%.4x) for vmround #%d\n",
                   tag(), *host, res->j, stake, total, seedHash.value_or(Digest{}), r);
  types::Buffer b;
  if (Error err = types::BinaryWrites(b, res->j, types::BinData(res->vrfOutput), types::BinData(res->proof)))
    return err;
  // A draw without seats still returns its encoded proof, but is marked as not qualified.
  return cp::ProposerQualification{res->j != 0, b.Take()};
}

bool VmRSConsensus::verifyProposerQualifications(const Address& addr, const types::VPublicKey& key, RoundNum r,
                                                 ByteView proof) {
  types::BytesReader rd(proof);
  uint32_t j = 0;
  types::BinData hash, vrfProof;
  // A proof that cannot be decoded is refused here and does not count as a failed sortition round.
  // Only a decoded claim that fails the check below does.
  if (types::BinaryReads(rd, j, hash, vrfProof)) return false;
  const auto total = static_cast<int32_t>(bcTraits.baseTotal(r));
  const int64_t stake = bcTraits.baseWeight(addr, r);
  const std::optional<Digest> seedHash = node->GetConsensusSeedHash(r);
  const std::string seed = VmRSSortitionSeed(seedHash, r, total);
  // A primary claim without a seat is no qualification, even when the VRF
  // output indeed maps to no seat.
  const bool valid =
      j > 0 && types::sortition::VerifySortitionWeightedValidator(
                   key, types::ByteView(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()),
                   static_cast<double>(stake), static_cast<double>(total), VmRSProposerSeats, hash, vrfProof, j);
  if (valid) return true;
  cp::TracePrint(bcTraits, 3, "N#%02d : vmrs sortition verification failed.> stake=%d/%d, rh=%x\n", tag(), stake,
                 total, seedHash.value_or(Digest{}));
  registerSortitionFailedRound(r);
  return false;
}

// Tells whether addr proposed one of the validated states of the last few rounds. For r = 305 a
// state of round 302 still counts, as 302 + 3 reaches 305, while one of 301 ends the walk.
bool VmRSConsensus::isRecentRSProposer(RoundNum r, const Address& addr) {
  VmLedger* l = ledger();
  VmRoundStatePtr rs = l ? l->GetLatestValidatedRoundState() : nullptr;
  for (size_t steps = 0; rs && rs->Core.NextRound + 3 >= r && steps < 64; ++steps) {
    if (rs->Proposer == addr) return true;
    // Zero means there is no earlier state. A link that does not point to a lower round stops the
    // walk, and the step limit bounds it whatever the ledger returns.
    if (rs->Core.PrevNextRound == 0 || rs->Core.PrevNextRound >= rs->Core.NextRound) break;
    rs = l->GetValidatedRoundStateByRound(rs->Core.PrevNextRound);
  }
  return false;
}

bool VmRSConsensus::checkPivotIsOk(RoundNum r) {
  const std::optional<Address> host = node->GetHost();
  // The host is tested first because it may be absent and is dereferenced right after.
  return host && node->IsContractRunnerNode(*host, r);
}

}  // namespace qc::vmengine::evmengine::consensus
