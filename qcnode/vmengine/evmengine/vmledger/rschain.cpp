// The round-state chain of the VM ledger: pushing agreed round states with
// their checks, lookups by round, the consensus lock and the seed hashes.
//
// A round state from outside enters the chain only with verified votes:
// signatures of distinct committee members over the state, holding more than
// two thirds of the committee's weight at the state's round. The same holds
// for the sender's previous sign info that repairs the link to the previous
// round state. A member that knows no committee yet weighs votes against the
// engine's runners as the node's world records them: more than two thirds
// of them, each with its key.
#include <algorithm>
#include <optional>
#include <set>

#include "types/core/switches.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/vmledger/bigendian.h"
#include "vmengine/evmengine/vmledger/ledger.h"

namespace qc::vmengine::evmengine::vmledger {

namespace rsr = ledger::rsresult;

Error VmLedger::checkVoteWeight(const std::vector<VoteInfo>& votes, RoundNum round) const {
  if (!committeeWeight || !committeeTotalWeight) return ErrNoCommittee;
  std::set<Address> seen;
  int64_t sum = 0;
  for (const VoteInfo& v : votes) {
    if (!seen.insert(v.Voter).second) return ErrRepeatedVoter;
    // A member without weight at the round (one that enters in it, or has
    // left) may not vote: its vote spoils the list, as an outsider's does.
    const int32_t w = committeeWeight(v.Voter, round);
    if (w <= 0) return util::cerrors::New(util::cerrors::E_VoterNotExist);
    sum += w;
  }
  const int64_t total = committeeTotalWeight(round);
  if (total <= 0 || 3 * sum <= 2 * total) return ErrInsufficientVotes;
  return {};
}

Error VmLedger::verdictDuringCall(const std::function<void(ResultFn)>& check) {
  bool delivered = false;
  Error verdict;
  check([&delivered, &verdict](Error e) {
    delivered = true;
    verdict = std::move(e);
  });
  // The key answers of a push or an update must come during the call: a
  // verdict after it returned could not undo it.
  return delivered ? verdict : ErrVotesNotVerified;
}

Error VmLedger::verifyRunnerVotes(const std::vector<VoteInfo>& votes, const VmRoundState& rs, VmRunnerList list) {
  std::vector<Address>& runners = list.runners;
  // The member's own share counts where it signed the state (its signature
  // checked as the others'); beside other runners a member that did not sign
  // weighs nothing, since it votes only once it has caught up.
  if (list.self && runners.size() > 1 &&
      std::none_of(votes.begin(), votes.end(), [&](const VoteInfo& v) { return v.Voter == *list.self; }))
    runners.erase(std::remove(runners.begin(), runners.end(), *list.self), runners.end());
  std::set<Address> seen;
  std::vector<VoteInfo> counted;
  for (const VoteInfo& v : votes) {
    if (!seen.insert(v.Voter).second) return ErrRepeatedVoter;
    if (std::binary_search(runners.begin(), runners.end(), v.Voter)) counted.push_back(v);
  }
  if (runners.empty() || 3 * counted.size() <= 2 * runners.size()) return ErrInsufficientVotes;
  if (!runnerKey) return ErrNoCommittee;
  return verdictDuringCall(
      [&](ResultFn onResult) { (void)verifyVoterSigns(counted, rs, runnerKey, std::move(onResult), false); });
}

Error VmLedger::verifyRSVotes(const std::vector<VoteInfo>& votes, const VmRoundState& rs) {
  if (runnersWithoutCommittee)
    if (std::optional<VmRunnerList> runners = runnersWithoutCommittee(rs.Core.NextRound))
      return verifyRunnerVotes(votes, rs, std::move(*runners));
  if (!committeeKey) return ErrNoCommittee;
  return verdictDuringCall(
      [&](ResultFn onResult) { (void)verifyRSVoterSigns(votes, rs, committeeKey, std::move(onResult)); });
}

Error VmLedger::verifyRSSignNow(const VmRSSignInfo& signInfo, const VmRoundState& rs) {
  if (!(types::TF_USE_VMRS_MULTI_SIGN && signInfo.MultiSign)) return verifyRSVotes(signInfo.Validators, rs);
  if (!committeeKey) return ErrNoCommittee;
  return verdictDuringCall(
      [&](ResultFn onResult) { (void)verifyRSMultiSign(signInfo, rs, committeeKey, std::move(onResult)); });
}

Error VmLedger::VerifyLinkedRoundStates(const std::vector<VmRoundState>& list, bool newestFirst) {
  if (list.empty()) return {};
  const VmRoundState& newest = newestFirst ? list.front() : list.back();
  if (runnersWithoutCommittee)
    if (std::optional<VmRunnerList> runners = runnersWithoutCommittee(newest.Core.NextRound))
      return verifyRunnerVotes(newest.SignInfo.Validators, newest, std::move(*runners));
  for (const VmRoundState& rs : list)
    if (Error err = verifyRSSignNow(rs.SignInfo, rs)) return err;
  return {};
}

void VmLedger::onCriticalConsensusError(const VmRoundState& latest, const VmRoundState& rs) {
  util::clog::Printf(util::clog::CL_LedgerSync, 1, false,
                     "N#%02d : consensus conflict > latest rs round:%d, new rs prev round:%d, new rs round:%d\n", tag(),
                     latest.Core.NextRound, rs.Core.PrevNextRound, rs.Core.NextRound);
  if (criticalErrorCallback) criticalErrorCallback("consensus conflict");
}

bool VmLedger::HoldsCheckedVote(const VmRoundState& rs, const VoteInfo& v) {
  VmRoundStatePtr top = GetLatestRoundState();
  if (!top || top->Proposer != rs.Proposer || !top->Core.Equal(rs.Core)) return false;
  return std::any_of(top->SignInfo.Validators.begin(), top->SignInfo.Validators.end(),
                     [&](const VoteInfo& h) { return h.Voter == v.Voter && h.Sign == v.Sign; });
}

Error VmLedger::verifyPushedVotes(const std::vector<VoteInfo>& votes, const VmRoundState& rs) {
  std::vector<VoteInfo> fresh;
  for (const VoteInfo& v : votes)
    if (!HoldsCheckedVote(rs, v)) fresh.push_back(v);
  if (fresh.size() == votes.size()) return verifyRSVotes(votes, rs);
  // Some are held already: the weight over all of them, the signatures of
  // the others.
  if (!committeeKey) return ErrNoCommittee;
  if (Error err = checkVoteWeight(votes, rs.Core.NextRound)) return err;
  if (fresh.empty()) return {};
  return verdictDuringCall(
      [&](ResultFn onResult) { (void)verifyVoterSigns(fresh, rs, committeeKey, std::move(onResult), false); });
}

std::pair<rsr::Result, Error> VmLedger::PushRoundState(const VmRoundState& rs, const std::vector<VoteInfo>& votes,
                                                       const VmRSSignInfo& prevSignInfo) {
  if (Error err = verifyPushedVotes(votes, rs)) return {rsr::WRITE_RS_ERROR, err};
  VmRoundStatePtr prev = GetLatestRoundState();
  if (prev) {
    if (rs.Core.NextRound < prev->Core.NextRound)
      return {rsr::WRITE_RS_ERROR, util::cerrors::Newf(util::cerrors::E_OldRS, "old rs")};
    if (rs.Core.NextRound == prev->Core.NextRound) {
      if (!rs.Core.Equal(prev->Core))
        return {rsr::WRITE_RS_ERROR, util::cerrors::Newf(util::cerrors::E_ConflictingRS, "conflicting rs")};
      util::clog::Printf(util::clog::CL_MultiSign, 1, false,
                         "VmRS-MS: !!!!!!!!: node[%d]: PushRoundState same core duplicately.\n", tag());
      if (prev->SignInfo.MultiSign)
        util::clog::Printf(util::clog::CL_MultiSign, 1, false,
                           "VmRS-MS: !!!!!!!!: node[%d]: PushRoundState same core duplicately with MultiSign.\n", tag());
      // The votes were verified above: they go in without a second check.
      std::vector<const VoteInfo*> ptrs;
      ptrs.reserve(votes.size());
      for (const VoteInfo& v : votes) ptrs.push_back(&v);
      return {rsr::WRITE_RS_UPDATED, updateRoundStateUnchecked(rs.Core.Height, rs.Proposer, &ptrs, nullptr)};
    }
    if (rs.Core.PrevNextRound != prev->Core.NextRound) {
      if (rs.Core.PrevNextRound < prev->Core.NextRound) onCriticalConsensusError(*prev, rs);
      return {rsr::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH, Error::Text("prev round error")};
    }
  } else if (rs.Core.PrevNextRound != 0) {
    return {rsr::WRITE_RS_ERROR_PREVIOUS_RS_NOT_FOUND, Error::Text("prev RS not found")};
  }

  rsr::Result result = rsr::WRITE_RS_OK;
  if (!rs.IsBlank()) {
    VmAccountsSnapshotPtr snap = GetAccountsSnapshot(rs.Core.NextRound);
    if (!snap) return {rsr::WRITE_RS_ERROR_INVALID_ACCT_SNAPSHOT, ErrRoundSnapshotNil};
    if (snap->GetRootHash() != rs.Core.Hash) result = rsr::WRITE_RS_ERROR_ACCT_HASH_MISMATCH;
  }

  VmRoundStatePtr top = GetLatestRoundState();
  std::optional<VmRoundState> repairedTop;
  if (top && top->CalculateLinkHash() != rs.Core.PrevLink) {
    // The sender's view of the previous votes may repair the link, but only
    // with votes that hold for the previous round state themselves.
    VmRoundState repaired = *top;
    repaired.SignInfo.DeepCopyFrom(prevSignInfo);
    if (repaired.CalculateLinkHash() != rs.Core.PrevLink)
      return {result | rsr::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH,
              util::cerrors::Newf(util::cerrors::E_PrevLinkMismatched, "prev link mismatched")};
    if (Error verr = verifyRSSignNow(prevSignInfo, repaired))
      return {result | rsr::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH, verr};
    repairedTop = std::move(repaired);
  }

  util::clog::Printf(util::clog::CL_MultiSign, 7, false,
                     "VmRS-MS: node[%d]: PushRoundState: round(%d), height(%d), proposer(%.2x), hash(%.2x), pvLink(%.2x)\n",
                     tag(), rs.Core.NextRound, rs.Core.Height, types::ByteView(rs.Proposer), rs.Core.Hash.Byte(),
                     rs.Core.PrevLink.Byte());
  VmRoundState stored = rs;
  stored.SignInfo.Validators = votes;
  // The store first (the repaired previous state and the new one in one
  // batch): a push whose write failed leaves the chain as it was.
  Error werr = WriteBatch(storage.roundStateStorage, [&](util::storage::IBatch& b) -> Error {
    for (const VmRoundState* s : {repairedTop ? &*repairedTop : nullptr, &stored}) {
      if (!s) continue;
      types::Buffer w;
      if (Error e = s->Write(w)) return e;
      (void)b.Put(RoundStateKey(s->Core.Height), w.Data());
    }
    return Error();
  });
  if (werr) return {rsr::WRITE_RS_ERROR, werr};
  if (repairedTop) {
    top->SignInfo.DeepCopyFrom(prevSignInfo);
    util::clog::Printf(util::clog::CL_LedgerSync, 3, false,
                       "----->>>>>>>>>>>> Node #%d replaced previous voter information for round %d\n", tag(),
                       top->Core.NextRound);
  }
  rsChain.pushRoundState(&stored);
  util::clog::Printf(util::clog::CL_LedgerSync, 5, false, "L : PushRoundState > rs.nextRound=%d\n", rs.Core.NextRound);
  return {result, Error()};
}

VmRoundStatePtr VmLedger::GetRoundStateByRound(RoundNum round) {
  for (VmRoundStatePtr rs = GetLatestRoundState(); rs;) {
    if (rs->Core.NextRound <= round) return rs;
    if (rs->Core.Height == 0) return nullptr;
    rs = GetRoundState(rs->Core.Height - 1);
  }
  return nullptr;
}

VmRoundStatePtr VmLedger::GetValidatedRoundStateByRound(RoundNum round) {
  for (VmRoundStatePtr rs = GetLatestValidatedRoundState(); rs;) {
    if (rs->Core.NextRound <= round) return rs;
    if (rs->Core.Height == 0) return nullptr;
    rs = GetValidatedRoundState(rs->Core.Height - 1);
  }
  return nullptr;
}

RoundNum VmLedger::GetLatestValidatedRound() {
  VmRoundStatePtr rs = GetLatestValidatedRoundState();
  return rs ? rs->Core.NextRound : 0;
}

void VmLedger::SetLastProposedRS(RoundNum round, const RSCore& core) {
  lastProposedRS.round = round;
  lastProposedRS.rsCore = std::make_shared<const RSCore>(core);
}

std::shared_ptr<const RSCore> VmLedger::GetProposedRS(RoundNum round) const {
  if (!lastProposedRS.rsCore || lastProposedRS.round != round) return nullptr;
  return lastProposedRS.rsCore;
}

void VmLedger::RollbackConsensusLock() {
  const RoundNum r = GetLatestValidatedRound();
  const RoundNum lock = consensusLock;
  snapshotCache.DelValuesIf([&](const RoundNum& k, const VmAccountsSnapshotPtr&) { return k > r && k <= lock; });
  consensusLock = r;
}

namespace {

Digest seedOf(RoundNum round, const VmRoundStatePtr& rs) {
  types::Bytes rb;
  put32(rb, round);
  const Digest h = rs ? rs->Core.Hash : types::BlankDigest;
  return types::GetSumDigest({types::ByteView(rb), h.Byte()});
}

}  // namespace

std::pair<Digest, bool> VmLedger::GetConsensusSeedHash(RoundNum round) {
  const RoundNum n = round > 2 ? round - 2 : 0;
  VmRoundStatePtr v = GetValidatedRoundStateByRound(n);
  return {seedOf(round, v), n > 1 && v && v->Core.NextRound == n};
}

Digest VmLedger::GetShardConsensusSeedHash(RoundNum round) {
  const RoundNum n = round > 2 ? round - 2 : round;
  return seedOf(round, GetRoundStateByRound(n));
}

}  // namespace qc::vmengine::evmengine::vmledger
