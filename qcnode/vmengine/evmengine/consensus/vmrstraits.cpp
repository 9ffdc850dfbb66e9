// The consensus hooks of VM round states: weights, proposer sortition, the
// vote object's forms and validity, readiness and the forwarding hooks.
#include <algorithm>
#include <set>

#include "types/core/switches.h"
#include "util/alfg/alfg.h"
#include "util/clog/clog.h"
#include "types/sortition/sortition.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/consensus/vmrsconsensus.h"

namespace qc::vmengine::evmengine::consensus {

namespace {

// Plain hex with no prefix or padding: 20 becomes "14".
std::string lowerHex(uint64_t v) { return util::strfmt::Sprintf("%x", v); }

// Reads just the core at the front of a propose info; the previous votes and promise behind it are
// left unread.
Result<RSCore> readCoreFront(ByteView info) {
  types::BytesReader r(info);
  RSCore core;
  if (Error err = core.Read(r)) return err;
  return core;
}

}  // namespace

// The result can be null for an empty or foreign object, so callers test it before use.
const VmRSCandState* AsVmRSCand(const cp::VoteObjectPtr& o) {
  const auto* s = dynamic_cast<const VmRSCandState*>(o.get());
  util::assert::Should(s != nullptr, "vote object is not a VM round state");
  return s;
}

// The trailing 1 separates the two message forms, so a signature over the prevote form does not
// verify as a precommit.
Bytes SerializeVmRSCand(const Address& proposer, const RSCore& core, bool forPrecommit) {
  Bytes b;
  vmledger::SerializeRSInfo(b, proposer, core);
  if (forPrecommit) b.push_back(1);
  return b;
}

// The key covers proposer and core but not the previous votes, so two candidates that differ only
// in PrevSignInfo share one key.
Digest VmRSVoteKey(const Address& proposer, const RSCore& core) {
  return types::GetDigest(SerializeVmRSCand(proposer, core, false));
}

// Without a seed hash, round 20 and a stake total of 80 give "0,14,50". The stake goes through
// uint32_t first, so -1 is written as ffffffff and not as sixteen digits. Provers and verifiers
// need exactly the same text.
std::string VmRSSortitionSeed(const std::optional<Digest>& seedHash, RoundNum round, int32_t stakeTotal) {
  std::string seed = seedHash ? "&" + util::strfmt::Sprintf("%x", *seedHash) : std::string("0");
  seed += "," + lowerHex(round) + "," + lowerHex(static_cast<uint64_t>(static_cast<uint32_t>(stakeTotal)));
  return seed;
}

bool HasRepeatedVoter(const std::vector<VoteInfo>& votes) {
  std::set<Address> seen;
  for (const VoteInfo& v : votes)
    if (!seen.insert(v.Voter).second) return true;
  return false;
}

// The generator is seeded with the round alone, so nodes holding the same states in the same order
// compute the same rewards. With proposers A, B, A and draws 3, 7, 5 the result is A 8 and B 7.
std::vector<types::VmReward> ComputeVmRSRewards(RoundNum round, const std::vector<VmRoundStatePtr>& states) {
  util::alfg::LaggedFibonacci g(static_cast<int64_t>(round));
  std::vector<types::VmReward> out;
  for (size_t i = 0; i < states.size() && i < VmRSRewardStates; ++i) {
    // One draw from 1 to 10 is made per state, before looking for an existing receiver; skipping
    // it for repeated proposers would shift all later draws.
    const auto d = static_cast<uint16_t>(g.Int63() % 10 + 1);
    const Address& p = states[i]->Proposer;
    auto it = std::find_if(out.begin(), out.end(), [&](const types::VmReward& x) { return x.Receiver == p; });
    if (it != out.end()) {
      it->Weight = static_cast<uint16_t>(it->Weight + d);
    } else {
      out.push_back(types::VmReward{p, d});
    }
  }
  // rewardsMatch compares whole lists, so the order must be fixed.
  std::sort(out.begin(), out.end(),
            [](const types::VmReward& a, const types::VmReward& b) { return a.Receiver < b.Receiver; });
  return out;
}

// The field order mirrors WriteVoteObject; change both together.
Result<VmRSCandStatePtr> ReadVmRSCand(types::ByteReader& r) {
  auto s = std::make_shared<VmRSCandState>();
  if (Error err = types::ReadFull(r, s->Proposer)) return err;
  if (Error err = s->Core->Read(r)) return err;
  if (Error err = s->PrevSignInfo.ReadSignInfo(r)) return err;
  return s;
}

// Unlike ReadVmRSCand, the bytes hold no proposer, so the caller supplies it. With a null promise
// pointer the trailing promise is left unread; otherwise a promise that is too short fails the
// whole read.
Result<VmRSCandStatePtr> ReadProposeInfo(const Address& proposer, ByteView info, ByteVec* promise) {
  types::BytesReader r(info);
  auto s = std::make_shared<VmRSCandState>();
  s->Proposer = proposer;
  if (Error err = s->Core->Read(r)) return err;
  if (Error err = s->PrevSignInfo.ReadSignInfo(r)) return err;
  if (promise) {
    // ReadFull fills the buffer to its present size, so it has to be sized beforehand.
    promise->assign(PromiseSize, 0);
    if (Error err = types::ReadFull(r, *promise)) return err;
  }
  return s;
}

// ---------------------------------------------------------------- weights

int64_t VmRSBCTraits::baseWeight(const Address& addr, RoundNum round) const {
  // Without a consensus state every address weighs 0, and GetCommitteeWeight then returns early.
  return csc->cstate ? csc->cstate->GetVoteWeight(addr, round) : 0;
}

int64_t VmRSBCTraits::baseTotal(RoundNum round) const {
  int64_t sum = 0;
  if (csc->cstate)
    for (const auto& [a, m] : csc->cstate->committee) sum += csc->cstate->GetVoteWeight(a, round);
  return sum;
}

// Walks back from the latest state to the first one whose NextRound is not after the given round
// and measures the distance. With states leading to rounds 17 and 20, round 23 gives 3, round 20
// gives 3 (back to 17) and round 18 gives 1. The result is 0 when there is no such state.
int64_t VmRSBCTraits::calcRoundGap(RoundNum round) {
  VmLedger* l = csc->ledger();
  VmRoundStatePtr latest = l ? l->GetLatestRoundState() : nullptr;
  if (!latest) {
    gap_ = gapCache{};
    return 0;
  }
  // The cached gaps belong to one latest state and are dropped once its height or rounds change.
  // Votes are not compared, since the gap does not depend on them.
  if (!gap_.valid || gap_.height != latest->Core.Height || gap_.nextRound != latest->Core.NextRound ||
      gap_.prevNextRound != latest->Core.PrevNextRound) {
    gap_ = gapCache{latest->Core.Height, latest->Core.NextRound, latest->Core.PrevNextRound, true, {}};
  } else if (auto it = gap_.gaps.find(round); it != gap_.gaps.end()) {
    return it->second;
  }
  int64_t gap = 0;
  for (VmRoundStatePtr rs = latest; rs;) {
    if (rs->Core.NextRound <= round) {
      if (rs->Core.NextRound < round) {
        gap = round - rs->Core.NextRound;
      } else {
        // A state with no predecessor has nothing to measure from, so it counts as a gap of 1,
        // which leaves weights unchanged.
        gap = rs->Core.PrevNextRound != 0 ? round - rs->Core.PrevNextRound : 1;
      }
      break;
    }
    // Height 0 has no predecessor, so the walk ends before the subtraction. A state the ledger
    // does not return ends it too.
    if (rs->Core.Height == 0) break;
    rs = l->GetRoundState(rs->Core.Height - 1);
  }
  // Bounds the cache to 64 rounds; clearing costs only recomputation.
  if (gap_.gaps.size() >= 64) gap_.gaps.clear();
  gap_.gaps[round] = gap;
  return gap;
}

// The creator's weight is multiplied by the round gap, so it gains weight when rounds pass without
// a state: a base of 20 with a gap of 3 counts as 60. Others keep their base weight.
int64_t VmRSBCTraits::GetCommitteeWeight(const Address& addr, RoundNum round) {
  const int64_t w = baseWeight(addr, round);
  if (w == 0) return 0;
  const int64_t gap = calcRoundGap(round);
  if (gap <= 1) return w;
  const std::optional<Address> creator = csc->node->GetCreator();
  return creator && *creator == addr ? gap * w : w;
}

// Must stay equal to the sum of GetCommitteeWeight over the committee, or the two-thirds tests
// would be off. Four members of 20 with a gap of 3 give 80 + 2 * 20 = 120, which is 60 for the
// creator plus three times 20. A creator outside the committee adds nothing.
int64_t VmRSBCTraits::GetTotalCommitteeWeight(RoundNum round) {
  const int64_t t = baseTotal(round);
  const int64_t gap = calcRoundGap(round);
  const std::optional<Address> creator = csc->node->GetCreator();
  if (gap <= 1 || !creator || !csc->cstate || csc->cstate->committee.count(*creator) == 0) return t;
  return t + (gap - 1) * baseWeight(*creator, round);
}

int64_t VmRSBCTraits::GetHostCommitteeWeight(RoundNum round) {
  const std::optional<Address> host = GetHost();
  return host ? GetCommitteeWeight(*host, round) : 0;
}

// ---------------------------------------------------------------- forwarding

void VmRSBCTraits::AddSleepCallback(const std::string& id, TimeDuration sleepTime, std::any arg,
                                    cp::FnSleepCallback callback) {
  if (VmNetFacade* f = csc->node->GetNetFacade()) f->AddSleepCallback(id, sleepTime, std::move(arg), std::move(callback));
}

std::optional<Address> VmRSBCTraits::GetHost() { return csc->node->GetHost(); }
types::VPublicKey VmRSBCTraits::GetHostValidatePublicKey() { return csc->node->GetHostValidatePublicKey(); }

std::pair<int, Error> VmRSBCTraits::Print(uint64_t flag, unsigned level, std::string_view format,
                                          util::clog::Args args) {
  return csc->node->Print(flag, level, format, args);
}

Error VmRSBCTraits::ReqAccountValidateKey(const Address& addr, RoundNum round, FnValidateKey callback) {
  return csc->node->ReqAccountValidateKey(addr, round, std::move(callback));
}

Result<VSign> VmRSBCTraits::SignByHostValidationKey(ByteView message) {
  const types::VSecretKey sk = csc->node->GetHostValidateSecretKey();
  return types::SignByValidationKey(&sk, message);
}

// Goes through the ledger's checkedSigns when there is a ledger, and verifies directly otherwise.
bool VmRSBCTraits::VerifyVoteSign(const types::VPublicKey* key, ByteView message, const VSign* sign) {
  VmLedger* l = csc->ledger();
  return l ? l->checkedSigns.Verify(key, message, sign) : types::VerifyByValidationKey(key, message, sign);
}

// Key answers can arrive after the owner is gone. Once the life token has expired, tr must not be
// touched, so the signature is verified without it.
bool VmRSBCTraits::verifyVoteSignWhileAlive(VmRSBCTraits* tr, const std::weak_ptr<int>& life,
                                            const types::VPublicKey* key, ByteView message, const VSign* sign) {
  if (life.expired()) return types::VerifyByValidationKey(key, message, sign);
  return tr->VerifyVoteSign(key, message, sign);
}

bool VmRSBCTraits::IsBlockedByConsensusLock(RoundNum round) {
  VmLedger* l = csc->ledger();
  return l && l->IsBlockedByConsensusLock(round);
}

void VmRSBCTraits::OnStartConsensus(RoundNum round) { csc->node->ProceedConsensusLock(round); }

Error VmRSBCTraits::OnBroadcastPrecommitState(RoundNum round, cp::MarshalPtr msg) {
  return csc->broadcastToCommittee(round, VMSG_PRECOMMIT_VMRS, msg.get());
}

Error VmRSBCTraits::OnBroadcastPrevoteState(RoundNum round, cp::MarshalPtr msg) {
  return csc->broadcastToCommittee(round, VMSG_PREVOTE_VMRS, msg.get());
}

// The proposed core is recorded in the ledger before the message leaves. A propose info whose core
// cannot be read skips only the recording.
Error VmRSBCTraits::OnBroadcastProposeState(RoundNum round, const Bytes& proposeInfo, cp::MarshalPtr msg) {
  if (auto core = readCoreFront(proposeInfo); core.ok())
    if (VmLedger* l = csc->ledger()) l->SetLastProposedRS(round, *core);
  return csc->broadcastToCommittee(round, VMSG_PROPOSE_VMRS, msg.get());
}

// Without a facade the error is returned and neither callback is called.
Error VmRSBCTraits::OnSendRequestCandidate(RoundNum, const cp::CandidateKey&, cp::MarshalPtr msg,
                                           cp::FnOnReturn onReturn, cp::FnOnExpire onExpire) {
  VmNetFacade* f = csc->node->GetNetFacade();
  if (!f) return Error::Text("no message facade");
  return f->SendQuery(VMSG_REQUEST_VMRS_CANDIDATE, msg.get(), std::move(onReturn), std::move(onExpire));
}

// ---------------------------------------------------------------- vote object

Digest VmRSBCTraits::CalculateVoteObjectKey(RoundNum, const cp::VoteObjectPtr& rs) {
  const VmRSCandState* s = AsVmRSCand(rs);
  return s ? VmRSVoteKey(s->Proposer, *s->Core) : Digest{};
}

std::string VmRSBCTraits::GetDesc(const Digest& key, const cp::VoteObjectPtr& rs) {
  const VmRSCandState* s = AsVmRSCand(rs);
  if (!s) return {};
  return util::strfmt::Sprintf("PrevRound=%d  best Proposer=%.2x  totalHeight=(%d) hash=%.2x  PrevLink=%.2x",
                               s->Core->PrevNextRound, key, s->Core->TotalAddedTxCount, s->Core->Hash,
                               s->Core->PrevLink);
}

std::pair<Digest, RoundNum> VmRSBCTraits::GetPrevLink(const cp::VoteObjectPtr& rs) {
  const VmRSCandState* s = AsVmRSCand(rs);
  if (!s) return {Digest{}, 0};
  // The round is the one that the previous state led to, not the round of this object.
  return {s->Core->PrevLink, s->Core->PrevNextRound};
}

bool VmRSBCTraits::IsLatestVoteObjectKey(const Digest& key) {
  VmLedger* l = csc->ledger();
  VmRoundStatePtr latest = l ? l->GetLatestRoundState() : nullptr;
  return latest && latest->CalculateHash() == key;
}

Bytes VmRSBCTraits::Serialize(RoundNum, const cp::VoteObjectPtr& rs, bool forPrecommit) {
  const VmRSCandState* s = AsVmRSCand(rs);
  return s ? SerializeVmRSCand(s->Proposer, *s->Core, forPrecommit) : Bytes{};
}

// Writes the proposer as well, which propose info leaves out, so these two byte forms are not
// interchangeable.
Error VmRSBCTraits::WriteVoteObject(types::Writer& w, const cp::VoteObjectPtr& rs) {
  const VmRSCandState* s = AsVmRSCand(rs);
  if (!s) return Error::Text("not a VM round state");
  if (Error err = w.Write(s->Proposer)) return err;
  if (Error err = s->Core->Write(w)) return err;
  return s->PrevSignInfo.WriteSignInfo(w);
}

Result<cp::VoteObjectPtr> VmRSBCTraits::ReadVoteObject(types::ByteReader& r) {
  auto s = ReadVmRSCand(r);
  if (!s.ok()) return s.error();
  return cp::VoteObjectPtr(*s);
}

// The layout is core, previous votes, then promise, in the order ReadProposeInfo reads them.
Result<Bytes> VmRSBCTraits::MakeProposeInfo(RoundNum round) {
  auto p = csc->makeProposeRS(round);
  if (!p.ok()) return p.error();
  types::Buffer b;
  if (Error err = p->core.Write(b)) return err;
  VmRSSignInfo prev;
  prev.Validators = p->voters;
  if (Error err = prev.WriteSignInfo(b)) return err;
  ByteVec promise;
  if (types::TF_USE_VMRS_MULTI_SIGN) {
    VmRSMultiSign* ms = csc->MultiSign();
    const BlockHeight h = p->core.Height;
    // A promise already held for this height means a proposal was made before. No second nonce is
    // generated; the caller gets empty bytes without an error and has to tell that apart from a
    // usable info.
    if (ms && !ms->State().promise.empty() && ms->State().height == h) {
      const std::optional<Address> host = GetHost();
      util::clog::Printf(util::clog::CL_MultiSign, 7, false,
                         "VmRS-MS: ERROR: Account[%.2x] make propose info of VmRS more than once for round %d, "
                         "height %d.\n",
                         ByteView(host ? *host : Address{}), round, h);
      return Bytes{};
    }
    // A nonce that cannot be generated does not stop the proposal; the promise stays empty and is
    // still passed to writePromise.
    if (ms)
      if (auto g = ms->generateNonce4VmRSMultiSign(h, round); g.ok()) promise = std::move(*g);
  }
  if (Error err = writePromise(b, promise)) return err;
  return b.Take();
}

// With multi-sign switched on, a missing promise rejects the proposal. A promise that was read but
// is then refused by addPromise4VmRSMultiSign does not, as that result is ignored.
Result<cp::VoteObjectPtr> VmRSBCTraits::MakeVoteObject(const Address& proposer, RoundNum round,
                                                       ByteView proposeInfo) {
  if (!types::TF_USE_VMRS_MULTI_SIGN) {
    auto s = ReadProposeInfo(proposer, proposeInfo);
    if (!s.ok()) return s.error();
    return cp::VoteObjectPtr(*s);
  }
  ByteVec promise;
  auto s = ReadProposeInfo(proposer, proposeInfo, &promise);
  if (!s.ok()) return s.error();
  if (VmRSMultiSign* ms = csc->MultiSign()) (void)ms->addPromise4VmRSMultiSign(round, proposer, promise);
  return cp::VoteObjectPtr(*s);
}

// ---------------------------------------------------------------- proposers

Result<cp::ProposerQualification> VmRSBCTraits::MakeProposerQualification(RoundNum round) {
  return csc->makeProposerQualifications(round);
}

bool VmRSBCTraits::VerifyProposerQualification(const Address& addr, const types::VPublicKey& vpkey, RoundNum round,
                                               ByteView proofData) {
  return csc->verifyProposerQualifications(addr, vpkey, round, proofData);
}

// The creator steps in only when the chain lags or its latest state is blank. If the latest state
// has a proposer and leads to round 20, round 21 gets no backup but round 22 does.
bool VmRSBCTraits::MakeBackupProposerQualification(RoundNum round) {
  VmLedger* l = csc->ledger();
  if (VmRoundStatePtr latest = l ? l->GetLatestRoundState() : nullptr;
      latest && latest->Proposer != Address{} && latest->Core.NextRound + 1 >= round)
    return false;
  const std::optional<Address> creator = csc->node->GetCreator();
  const std::optional<Address> host = GetHost();
  return creator && host && *creator == *host;
}

// Accepts the creator without repeating the lag test from MakeBackupProposerQualification. Any
// other address also has the side effect of registering the round as one whose sortition failed.
bool VmRSBCTraits::VerifyBackupProposerQualification(types::ShardNum, const Address& addr, RoundNum round) {
  const std::optional<Address> creator = csc->node->GetCreator();
  if (creator && *creator == addr) return true;
  csc->registerSortitionFailedRound(round);
  return false;
}

// ---------------------------------------------------------------- readiness

bool VmRSBCTraits::IsNodeReadyToReceiveConsensusMessage(RoundNum m, types::ShardNum shard,
                                                        const cp::VoteState* ref) {
  if (shard != VmRSShard) return false;
  VmLedger* l = csc->ledger();
  if (!l) return false;
  if (VmRoundStatePtr latest = l->GetLatestRoundState()) {
    // With the latest state leading to round 20, messages for round 19 are refused, those for
    // round 20 pass only if this node's voting there has gone beyond VOTE_BEFORE, and those for
    // round 21 go on to the pivot check.
    if (m < latest->Core.NextRound) return false;
    if (m == latest->Core.NextRound && (!ref || ref->GetVoteState(m) == cp::VOTE_BEFORE)) return false;
  }
  return csc->checkPivotIsOk(m);
}

// ---------------------------------------------------------------- validity

std::optional<bool> VmRSBCTraits::rewardsMatch(const VmRSCandState& s) {
  const BlockHeight h = s.Core->Height;
  auto states = csc->rewardStates(h > 0 ? h - 1 : 0);
  if (!states) return std::nullopt;
  const std::vector<types::VmReward> want = ComputeVmRSRewards(s.Core->NextRound, *states);
  const std::vector<types::VmReward> got = s.Core->Rewards ? *s.Core->Rewards : std::vector<types::VmReward>{};
  return want == got;
}

// The callback takes (verified, valid): (true, false) refuses for good, while (false, false) says
// this node cannot judge. A missing previous state is therefore answered as unverified, and only
// height 1 may go without one.
Error VmRSBCTraits::ReqVoteObjectValid(const cp::VoteObjectPtr& rs, cp::FnVoteObjectValid callback) {
  const VmRSCandState* s = AsVmRSCand(rs);
  if (!s) return callback(true, false);
  VmRoundStatePtr prev;
  if (s->Core->Height != 1) {
    prev = csc->getPrevRS(s->Core->Height - 1);
    if (!prev) return callback(false, false);
  }
  const std::optional<bool> rewards = rewardsMatch(*s);
  if (rewards && !*rewards) {
    cp::TracePrint(*this, 3, "N#%02d : vmrs proposal of round %d carries rewards that differ\n", csc->tag(),
                   s->Core->NextRound);
    return callback(true, false);
  }
  // Rewards that cannot be recomputed here leave the proposal unverified
  // unless its signatures already refuse it.
  cp::FnVoteObjectValid onResult = callback;
  if (!rewards)
    onResult = [callback](bool verified, bool valid) {
      return verified && !valid ? callback(true, false) : callback(false, false);
    };
  return verifyRSNewVoterSigns(prev, s->PrevSignInfo, std::move(onResult));
}

// Only votes the local previous state does not hold with the same voter and signature are checked,
// so a proposal carrying known votes is answered at once. With no previous state, the list must be
// empty.
Error VmRSBCTraits::verifyRSNewVoterSigns(const VmRoundStatePtr& prev, const VmRSSignInfo& signInfo,
                                          cp::FnVoteObjectValid onResult) {
  if (!prev) return onResult(true, signInfo.Validators.empty());
  if (HasRepeatedVoter(signInfo.Validators)) return onResult(true, false);
  std::vector<VoteInfo> fresh;
  for (const VoteInfo& v : signInfo.Validators) {
    const bool held = std::any_of(prev->SignInfo.Validators.begin(), prev->SignInfo.Validators.end(),
                                  [&](const VoteInfo& o) { return o.Voter == v.Voter && o.Sign == v.Sign; });
    if (!held) fresh.push_back(v);
  }
  if (fresh.empty()) return onResult(true, true);
  // Shared by the key callbacks and the timer, which may run after this method has returned; the
  // message lives here for the same reason.
  struct pendingCheck {
    size_t pending = 0;
    bool allOk = true;
    bool answered = false;
    cp::FnVoteObjectValid onResult;
    Bytes msg;
  };
  auto st = std::make_shared<pendingCheck>();
  st->pending = fresh.size();
  st->onResult = std::move(onResult);
  vmledger::SerializeRSInfo(st->msg, prev->Proposer, prev->Core);
  // Weights and keys are taken as of the round the previous state led to, because that is when its
  // votes were cast.
  const RoundNum at = prev->Core.NextRound;
  // The outcome goes out once: when every key has answered; or, when some
  // key has not come in time, invalid if a vote failed already, else
  // unverified.
  auto answer = [st](bool timedOut) -> Error {
    if (st->answered) return {};
    st->answered = true;
    if (timedOut) return st->onResult(!st->allOk, false);
    return st->onResult(true, st->allOk);
  };
  Error first;
  for (const VoteInfo& v : fresh) {
    // Counts one voter as settled and answers on the last. The test for zero keeps the counter
    // from wrapping.
    auto done = [st, answer]() -> Error {
      if (st->pending > 0 && --st->pending == 0) return answer(false);
      return {};
    };
    // A voter without weight fails the check with no key request, but still has to be counted, or
    // the answer would wait for the timer.
    if (baseWeight(v.Voter, at) == 0) {
      st->allOk = false;
      if (Error err = done(); err && !first) first = err;
      continue;
    }
    // Copied because v refers to a local list that is gone when a key arrives late.
    const VSign sign = v.Sign;
    // Makes each voter count once, whether the callback fires twice or the request reports an
    // error after it has answered.
    auto called = std::make_shared<bool>(false);
    Error err = csc->node->ReqAccountValidateKey(v.Voter, at, [this, life = csc->lifeToken(), st, sign, done,
                                                                called](const types::VPublicKey* key) {
      if (*called) return Error{};
      *called = true;
      if (!key || !verifyVoteSignWhileAlive(this, life, key, st->msg, &sign)) st->allOk = false;
      return done();
    });
    // A request that fails without an answer is a key that cannot be had.
    if (err && !*called) {
      *called = true;
      st->allOk = false;
      err = done();
    }
    if (err && !first) first = err;
  }
  // Callbacks may all have run inside the loop, and then no timer is needed. Otherwise the timer
  // forces an outcome, and whichever of the two comes second is dropped by the answered flag.
  if (!st->answered) {
    AddSleepCallback({}, TimeDuration(VmKeyCheckExpire), std::any{},
                     [life = csc->lifeToken(), answer](const std::any&) -> Error {
                       // Once the owner is gone, the timer does nothing.
                       if (!life.lock()) return {};
                       return answer(true);
                     });
  }
  // An error from one voter does not stop the others; the first one is kept and returned here.
  return first;
}

}  // namespace qc::vmengine::evmengine::consensus
