// Round-state chain: reading, pushing, merging late votes, vote checks.
#include <algorithm>
#include <set>

#include "ledger/roundstate/roundstatechain.h"
#include "types/tx/txfields.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace cerrors = qc::util::cerrors;
namespace clog = qc::util::clog;

namespace qc::ledger::roundstate {

using account::AccountMPTSnapshot;
using account::AccountPtr;
using account::Accounts;
using account::AccountsSnapshot;
using account::AF_immigrating;
using account::af_isAliveAtPos;
using account::AliveFlagEvent;
using account::CreateAccountsSnapshot;
using account::GetRSVoteFn;
using account::LatestRound;
using account::RSVoteStep;
using store::LedgerStorage;
using store::RoundStateStorage;
using store::TableBatch;
using types::Bytes;
using types::TxPtr;
using util::storage::MakeInt32Key;

// Wraps a round-state lookup as a per-address vote lookup. The getter is moved into the returned
// function, which can then outlive this call, though whatever the getter itself refers to must
// still be alive.
GetRSVoteFn VoteStepsOf(GetRSFn getRS) {
  return [getRS = std::move(getRS)](RoundNum round, const Address& addr) -> std::optional<RSVoteStep> {
    RoundStatePtr rs = getRS(round);
    // No state gives nullopt, which differs from a step with no votes: the latter says that a
    // state was found but the address took no part.
    if (!rs) return std::nullopt;
    RSVoteStep step;
    // Both rounds come from the state found, which need not be the round asked for, so callers can
    // follow PrevNextRound from step to step.
    step.NextRound = rs->Core.NextRound;
    step.PrevNextRound = rs->Core.PrevNextRound;
    // A blank state yields only its rounds; the proposer, vote and sub-proposer fields keep their
    // defaults.
    if (rs->IsBlank()) return step;
    step.Proposed = rs->Proposer == addr;
    // The first vote of the address is used and the search stops there, so a repeated voter does
    // not add weight.
    for (const VoteInfo& v : rs->Validators) {
      if (v.Voter != addr) continue;
      step.VoteWeight = v.Weight;
      break;
    }
    for (const SubProposer& sp : rs->SubProposers) {
      if (sp.Proposer != addr) continue;
      step.SubProposed = true;
      break;
    }
    return step;
  };
}

// ---------------------------------------------------------------------------
// roundStateChain

RoundStatePtr roundStateChain::getRoundState(RoundNum nextRound, const RoundStateStorage& st) {
  // The index maps the requested round to a recorded position, and that position, not the request,
  // is the cache and storage key. Position 0 means that nothing suitable is recorded, so round 0
  // cannot be looked up here.
  const RoundNum p = index.GetClosestPos(nextRound);
  if (p == 0) return nullptr;
  // The cache runs the fetch function on a miss. A record that cannot be read is reported as not
  // found with no error, so callers see nullptr both for a missing state and for an unreadable
  // one.
  auto [v, err] = rsCache.GetLRUCachedValue(ROUND_STATE_CHAIN_CACHE_LIMIT, p, false,
                                            [&st](const RoundNum& k) -> util::LRUcache::Fetched<RoundStatePtr> {
                                              Result<RoundState> r = st.Read<RoundState>(k);
                                              if (!r.ok()) return {nullptr, false, Error()};
                                              return {std::make_shared<RoundState>(std::move(*r)), true, Error()};
                                            });
  if (err) return nullptr;
  return v;
}

RoundStatePtr roundStateChain::getLatestRoundState(const RoundStateStorage& st) {
  if (index.GetChunkCount() == 0 || index.GetTopPos() == 0) return nullptr;
  return getRoundState(index.GetTopPos(), st);
}

// Prefers the polka state only when it is not newer than the request and is newer than what the
// chain holds. With the chain at 10 and polka at 12, a request for 12 gives the polka state and a
// request for 11 gives the chain's. Once the chain holds round 12 too, the chain's state wins.
RoundStatePtr roundStateChain::getRoundStateIncPolka(RoundNum nextRound, const RoundStateStorage& st) {
  RoundStatePtr s = getRoundState(nextRound, st);
  if (polkaRS && nextRound >= polkaRS->GetRound() && (!s || s->GetRound() < polkaRS->GetRound())) return polkaRS;
  return s;
}

// Follows PrevNextRound back past blank states to the first one that is not blank. With 12 and 11
// blank and 10 not, a walk from 12 ends at 10. Null means that the chain ran out or a link did not
// lead backwards.
RoundStatePtr roundStateChain::walkValidated(RoundStatePtr s, const RoundStateStorage& st) {
  while (s && s->IsBlank()) {
    if (s->GetPrevRound() >= s->GetRound()) return nullptr;  // a broken link ends the walk
    s = getRoundState(s->GetPrevRound(), st);
  }
  return s;
}

RoundStatePtr roundStateChain::getValidatedRoundState(RoundNum nextRound, const RoundStateStorage& st) {
  return walkValidated(getRoundState(nextRound, st), st);
}

RoundStatePtr roundStateChain::getValidatedRoundStateIncPolka(RoundNum nextRound, const RoundStateStorage& st) {
  RoundStatePtr s = getRoundStateIncPolka(nextRound, st);
  // Repeats the walk of walkValidated with the polka-aware lookup on each step, since the polka
  // state may itself be blank and then leads back into the stored chain.
  while (s && s->IsBlank()) {
    // The previous round must be lower than the current one; a state that points to itself or
    // ahead would otherwise keep the loop going.
    if (s->GetPrevRound() >= s->GetRound()) return nullptr;
    s = getRoundStateIncPolka(s->GetPrevRound(), st);
  }
  return s;
}

// Takes a private copy, so later changes to the caller's state do not reach the chain. The
// returned pointer is the cached object itself, so edits through it are seen by other holders.
// This updates memory only; storage is written beforehand by writeStates.
RoundStatePtr roundStateChain::pushRoundState(const RoundState* state) {
  // A null state empties the cache and index but, unlike clear(), keeps polkaRS and
  // eventProcessed.
  if (!state) {
    rsCache.Clear();
    index.Clear();
    return nullptr;
  }
  auto copy = std::make_shared<RoundState>(state->DeepCopy());
  // The cache and the index are updated together: lookups go through the index first, so a state
  // that is only cached would not be found under its round.
  rsCache.PutValue(ROUND_STATE_CHAIN_CACHE_LIMIT, copy->GetRound(), copy, true);
  index.InsertPos(copy->GetRound());
  return copy;
}

// The given round itself is kept: deleteBefore(10) drops cached rounds up to 9. Only the cache and
// the index are trimmed here, not the stored records.
void roundStateChain::deleteBefore(RoundNum round) {
  rsCache.DelValuesIf([round](const RoundNum& k, const RoundStatePtr&) { return k < round; });
  index.CutBottomBeforePos(round);
}

void roundStateChain::deleteAfter(RoundNum round) {
  rsCache.DelValuesIf([round](const RoundNum& k, const RoundStatePtr&) { return k > round; });
  // The given round stays, so the index is cut from the next one: deleteAfter(10) cuts from 11.
  // LatestRound leaves the index whole and avoids adding 1 to that marker.
  if (round != LatestRound) index.CutTopFromPos(round + 1);
}

void roundStateChain::clear() {
  rsCache.Clear();
  index.Clear();
  polkaRS.reset();
  eventProcessed = 0;
}

// ---------------------------------------------------------------------------
// LedgerRoundStates: accessors

void LedgerRoundStates::Init(LedgerStorage* st, Accounts* acc, IRoundStateLedger* c) {
  // Keeps the raw pointers without taking ownership, so all three objects must outlive their use
  // here, and Init must run before methods that use them.
  storage = st;
  accounts = acc;
  core = c;
}

bool LedgerRoundStates::IsLatestRoundStateProcessed() {
  RoundStatePtr latest = GetLatestRoundState();
  // An empty chain counts as processed, as there is no event to wait for.
  return !latest || rsChain.eventProcessed >= latest->GetRound();
}

RoundNum LedgerRoundStates::GetLatestValidatedRound() {
  RoundStatePtr s = GetLatestValidatedRoundState();
  return s ? s->GetRound() : 0;
}

RoundNum LedgerRoundStates::GetPrevValidatedRound(RoundNum round) {
  // Round 0 has nothing before it; returning early keeps the subtraction below from going under
  // zero. For other rounds the search starts one below, so the result is not the given round
  // itself.
  if (round == 0) return 0;
  RoundStatePtr s = GetValidatedRoundState(round - 1);
  return s ? s->GetRound() : 0;
}

void LedgerRoundStates::SetLastProposedRS(RoundNum round, const RSCore& c) {
  lastProposedRS.round = round;
  lastProposedRS.rsCore = c;
}

const RSCore* LedgerRoundStates::GetProposedRS(RoundNum round) const {
  // Only the last proposal is remembered, so an earlier round gives nullptr even if it was once
  // proposed. The pointer returned refers to the stored core and must not be kept across another
  // SetLastProposedRS.
  if (round != lastProposedRS.round || !lastProposedRS.rsCore) return nullptr;
  return &*lastProposedRS.rsCore;
}

void LedgerRoundStates::SetEventProcessedRound(RoundNum round) {
  // The mark only moves up here, so a late report for an older round cannot make a processed round
  // look unprocessed.
  if (rsChain.eventProcessed < round) rsChain.eventProcessed = round;
}

void LedgerRoundStates::SetPolkaRS(const RoundState* rs) {
  // Stores a deep copy, so the caller keeps its own state; null removes the polka state.
  rsChain.polkaRS = rs ? std::make_shared<RoundState>(rs->DeepCopy()) : nullptr;
}

// Puts the states in one batch under their round numbers, so PushRoundState can replace the
// previous state's votes and add the new state together. An error while filling the batch returns
// before Commit.
Error LedgerRoundStates::writeStates(const std::vector<const RoundState*>& states) {
  TableBatch batch(rsTable());
  for (const RoundState* s : states)
    if (Error e = batch.Put(MakeInt32Key(s->GetRound()), [s](Writer& w) { return s->Write(w); })) return e;
  return batch.Commit();
}

// ---------------------------------------------------------------------------
// Vote checks

namespace {
// With `keyless`, a vote whose voter's account the ledger does not hold is
// counted there and left out; without it, it is an error. A held voter
// without a key in force at the round is an error either way, and so is a
// voter's record that cannot be read.
template <class Votes, class Get>
Error rscVerifySigns(IRoundStateLedger* core, const Votes& votes, const RoundState& rs, Get&& get,
                     size_t* keyless = nullptr) {
  // The signed bytes hold only the proposer and the core, so they are the same for each vote and
  // are built once before the loop.
  Bytes signedBytes;
  SerializeRSInfo(signedBytes, rs.Proposer, rs.Core);
  for (const auto& item : votes) {
    const VoteInfo& v = get(item);
    Result<types::VPublicKey> key = core->GetAccountValidateKey(v.Voter, rs.GetRound());
    // A missing key is looked into further only when the caller asked for a count. The account
    // lookup then tells an unknown voter, who is skipped, from a held account without a usable
    // key, which falls through to the error below.
    if (!key.ok() && keyless) {
      Result<bool> stored = core->IsAccountStored(v.Voter);
      if (!stored.ok()) return stored.error();
      if (!*stored) {
        ++*keyless;
        continue;
      }
    }
    if (!key.ok()) return cerrors::New(cerrors::E_VoterNotExist);
    if (!types::VerifyByValidationKey(&*key, signedBytes, &v.Sign))
      return types::GetVerifyErrorV("voter sign is wrong", &*key, &v.Sign);
  }
  return {};
}
}  // namespace

Error LedgerRoundStates::verifyRSVoterSigns(const std::vector<VoteInfo>& votes, const RoundState& rs) {
  return rscVerifySigns(core, votes, rs, [](const VoteInfo& v) -> const VoteInfo& { return v; });
}

// Pointer form for UpdateRoundState, which checks only the votes it is about to add. The entries
// must not be null.
Error LedgerRoundStates::verifyRSVoterSigns(const std::vector<const VoteInfo*>& votes, const RoundState& rs) {
  return rscVerifySigns(core, votes, rs, [](const VoteInfo* v) -> const VoteInfo& { return *v; });
}

// Returns how many votes were left unchecked because their voter's account is not held. Success
// with a count above zero therefore means that only the remaining votes were verified.
Result<size_t> LedgerRoundStates::verifyHeldRSVoterSigns(const std::vector<VoteInfo>& votes, const RoundState& rs) {
  size_t keyless = 0;
  if (Error e = rscVerifySigns(core, votes, rs, [](const VoteInfo& v) -> const VoteInfo& { return v; }, &keyless))
    return e;
  return keyless;
}

Error LedgerRoundStates::verifyRSVotes(const RoundState& rs) {
  // Fails at once without votes, before any signature work.
  if (rs.Validators.empty()) return Error::Text("invalid validator");
  if (Error e = verifyRSVoterSigns(rs.Validators, rs)) return e;
  // A voter listed twice adds weight once. The signatures were all checked above, so a bad
  // duplicate still fails the whole state.
  std::set<Address> counted;
  int64_t total = 0;
  for (const VoteInfo& v : rs.Validators) {
    if (!counted.insert(v.Voter).second) continue;
    // The weight comes from the committee at this round, not from the Weight field in the vote.
    // Voters without a positive weight add nothing.
    const int64_t w = core->GetCommitteeWeight(v.Voter, rs.GetRound());
    if (w > 0) total += w;
  }
  const int64_t committee = core->GetTotalCommitteeWeight(rs.GetRound());
  // The total must exceed two thirds of the committee weight, with the division rounded down. For
  // a committee weight of 100 the bound is 66, so 66 fails and 67 passes; for 3 the bound is 2, so
  // all 3 are needed.
  if (total <= (2 * committee) / 3) return Error::Text("insufficient precommit votes");
  return {};
}

void LedgerRoundStates::onCriticalConsensusError(const RoundState& prevRS, const RoundState& rs) {
  std::array<uint8_t, 4> host{};
  // Only the first four address bytes go into the log; they stay zero when there is no host
  // address.
  if (const Address* h = core->HostAddress()) std::copy(h->begin(), h->begin() + 4, host.begin());
  clog::Printf(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR, true,
               "N#%02d(%.4X) : consensus conflict > latest rs round:%d, new rs prev round:%d, new rs round:%d\n",
               core->Tag(), host, prevRS.GetRound(), rs.GetPrevRound(), rs.GetRound());
  core->CriticalError("consensus conflict");
}

// ---------------------------------------------------------------------------
// Pushing a state

std::pair<rsresult::Result, Error> LedgerRoundStates::PushRoundState(const RoundState& rs,
                                                                     const std::vector<SubProposer>& subPros,
                                                                     const std::vector<SubProposer>& prevSubPros,
                                                                     const std::vector<VoteInfo>& votes,
                                                                     const std::vector<VoteInfo>& prevVotes) {
  const RoundNum R = rs.GetRound();
  const RoundNum P = rs.GetPrevRound();
  // Warnings gather here while the push goes on, so a call can store the state, return no error
  // and still have flags set. Callers need to look at both parts of the result.
  rsresult::Result flags;

  // 1. Combined pivot summary.
  if (const IncentiveInfo* inc = rs.GetIncentive()) {
    // A summary that cannot be computed is treated like one that differs: it raises the warning
    // and does not stop the push.
    std::optional<Digest> h = core->CombinedPivotSummaryHash(inc->StartRound, inc->EndRound);
    if (!h || *h != inc->PivotSummaryHash) flags |= rsresult::WRITE_RS_WARNING_WRONG_COMBINED_PIVOT_SUMMARY_HASH;
  }

  // 2. Place in the chain.
  RoundStatePtr prev = GetLatestRoundState();
  if (prev) {
    if (R < prev->GetRound()) return {flags | rsresult::WRITE_RS_ERROR, cerrors::New(cerrors::E_OldRS)};
    // The same round again is accepted only with an equal core, and then serves just to merge
    // votes and sub-proposers into the stored state. A different core for that round is a
    // conflict. The previous-round votes are not used on this path.
    if (R == prev->GetRound()) {
      if (rs.Core.Equal(prev->Core)) {
        std::vector<const VoteInfo*> refs;
        refs.reserve(votes.size());
        for (const VoteInfo& v : votes) refs.push_back(&v);
        return {flags | rsresult::WRITE_RS_UPDATED, UpdateRoundState(R, rs.Proposer, subPros, refs)};
      }
      return {flags | rsresult::WRITE_RS_ERROR, cerrors::New(cerrors::E_ConflictingRS)};
    }
    if (P != prev->GetRound()) {
      // A previous round below our latest means that the new state branches off before a state
      // already held. With latest 10, a new state of round 12 with previous round 9 raises the
      // critical error, while previous round 11 only shows that round 11 has not arrived here.
      // Both are refused.
      if (P < prev->GetRound()) onCriticalConsensusError(*prev, rs);
      return {flags | rsresult::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH, Error::Text("prev round error")};
    }
  } else if (P != 0) {
    return {flags | rsresult::WRITE_RS_ERROR_PREVIOUS_RS_NOT_FOUND, Error::Text("prev RS not found")};
  }

  // 3. Local hashes.
  if (!rs.IsBlank()) {
    if (core->RecvHashWithPolka(0, R) != rs.GetRecvListHash()) {
      flags |= rsresult::WRITE_RS_WARNING_RECV_HASH_MISMATCH;
    } else {
      core->DebugPrintRecvHashMismatch(rs);
    }
    if (core->ExpressTxRefHash(R) != rs.GetExpressTxRefHash())
      flags |= rsresult::WRITE_RS_WARNING_EXPRESS_TX_REF_HASH_MISMATCH;
    if (core->CalculateDirectoryHash(R) != rs.GetDirHash()) flags |= rsresult::WRITE_RS_WARNING_DIR_HASH_MISMATCH;
    Result<Digest> vm = core->VmPreviewHash(R);
    Digest vmHash{};
    if (!vm.ok()) {
      // E_InvalidRound does not end the push: vmHash keeps its default and is still compared with
      // the state's hash. Other errors return here, before anything is stored.
      if (ErrCode(vm.error()) != cerrors::E_InvalidRound) return {flags, vm.error()};
    } else {
      vmHash = *vm;
    }
    if (vmHash != rs.GetVmPreviewHash()) flags |= rsresult::WRITE_RS_WARNING_VM_PREVIEW_HASH_MISMATCH;
    std::shared_ptr<AccountMPTSnapshot> snap = core->GetAccountsSnapshot(R);
    // Without a snapshot and its extmpt there is no root hash to compare, so the push stops here.
    if (!snap || !snap->extmpt)
      return {flags | rsresult::WRITE_RS_ERROR_INVALID_ACCT_SNAPSHOT, Error::Text("round snapshot is nil")};
    // A differing account hash sets a flag but does not return, so the state can still be stored
    // and the caller learns of the mismatch from the flags.
    if (snap->GetRootHash() != rs.GetAccountsHash()) {
      flags |= rsresult::WRITE_RS_ERROR_ACCT_HASH_MISMATCH;
      if (types::TF_TEST_ACCOUNT_RESYNC_LOG && R >= types::TF_TEST_ACCOUNT_SYNC_LOG_START_ROUND) {
        clog::Printf(clog::CL_Consensus, clog::L_CRITICAL_ERROR, true,
                     "******** N%d#%02d : push round state fail start > round : %d\n", core->Shard(), core->Tag(), R);
        AccountsSnapshot dbg = CreateAccountsSnapshot(*accounts, R);
        dbg.TestGetRootHash();
        clog::Printf(clog::CL_Consensus, clog::L_CRITICAL_ERROR, true,
                     "******** N%d#%02d : push round state fail end > round : %d\n%v\n", core->Shard(), core->Tag(), R,
                     dbg.String());
      }
    }
  }

  // 4. Link, with the proposer's view of the previous votes when needed.
  prev = GetLatestRoundState();
  std::optional<RoundState> prevReplaced;
  // Nodes may hold different late votes for the same previous round, which changes its link hash.
  // If ours does not match, the hash is tried again with the previous votes and sub-proposers
  // handed in. The work is done on a copy, so a failed match or signature leaves the held state as
  // it was.
  if (prev && prev->CalculateLinkHash() != rs.GetPrevLink()) {
    RoundState view = *prev;
    view.Validators = prevVotes;
    view.SubProposers = prevSubPros;
    if (view.CalculateLinkHash() != rs.GetPrevLink())
      return {flags | rsresult::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH, cerrors::New(cerrors::E_PrevLinkMismatched)};
    // The replaced votes feed vote credit: they must be the committee's.
    if (Error e = verifyRSVoterSigns(view.Validators, view))
      return {flags | rsresult::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH, e};
    prevReplaced = std::move(view);
  }

  // 5. Incentive chain.
  util::assert::Should(rs.Core.CheckIncentiveHash(prev ? &prev->GetIncentiveHash() : nullptr),
                       "invalid incentive hash");

  // 6. Store: the previous state's new votes and the new state in one batch.
  RoundState stored = rs.DeepCopy();
  // The votes and sub-proposers stored are the ones passed as arguments, not those inside rs. With
  // empty votes the write below fails, because RoundState::Write refuses a state without them.
  stored.Validators = votes;
  stored.SubProposers = subPros;
  std::vector<const RoundState*> writes;
  // These pointers refer to locals, which stay alive until writeStates returns.
  if (prevReplaced) writes.push_back(&*prevReplaced);
  writes.push_back(&stored);
  if (Error e = writeStates(writes)) {
    clog::Printf(clog::CL_Ledger, clog::L_CRITICAL_ERROR, true, "PushRoundState write failure round:%d : %v\n", R,
                 e.text());
    return {flags | rsresult::WRITE_RS_ERROR, e};
  }
  // Memory changes only after the batch is committed, so a failed write leaves the held state
  // unchanged. The lists are set through the shared pointer, so other holders of that state see
  // them too.
  if (prevReplaced) {
    prev->Validators = prevReplaced->Validators;
    prev->SubProposers = prevReplaced->SubProposers;
    clog::Printf(clog::CL_Ledger, clog::L_MAJOR_INFO, true,
                 "----->>>>>>>>>>>> Node #%d replaced previous voter information for round %d\n", core->Tag(),
                 prev->GetRound());
  }
  // Follows the replacement of the previous votes, because from here on the new state is the top
  // of the index.
  rsChain.pushRoundState(&stored);
  {
    Address host{};
    if (const Address* h = core->HostAddress()) host = *h;
    clog::Printf(clog::CL_Ledger, clog::L_MINOR_INFO, true, "L%.2x : PushRoundState > rs.nextRound=%d\n", host, R);
  }

  // 7. Event.
  if (core->IsHoldChainShard()) core->OnPushRS(core->Shard(), R, flags.v != 0);

  // 8. Forced resync test switch.
  const RoundNum F = types::TF_FORCED_RESYNC_RECVLIST;
  // Covers five rounds: with F at 100, rounds 100 to 104. The 64-bit casts keep F + 5 from
  // wrapping near the top of the round range.
  if (F != 0 && F <= R && static_cast<uint64_t>(R) < static_cast<uint64_t>(F) + 5) {
    clog::Printf(clog::CL_Ledger, clog::L_CRITICAL_ERROR, true, "Forced Resync\n");
    if (std::optional<Address> receiver = core->LastLatestConfirmedReceiver()) core->RemoveRecvAccount(*receiver);
    flags |= rsresult::WRITE_RS_WARNING_RECV_HASH_MISMATCH;
  }
  return {flags, Error()};
}

// ---------------------------------------------------------------------------
// Merging late votes

Error LedgerRoundStates::UpdateRoundState(RoundNum nextRound, const Address& proposer,
                                          const std::vector<SubProposer>& subProInfo,
                                          const std::vector<const VoteInfo*>& voteInfo) {
  RoundStatePtr latest = GetLatestRoundState();
  if (!latest) return cerrors::Newf(cerrors::E_NoRS, "no round state to update");
  // Only the latest state can take late votes. The proposer is compared here because it lies
  // outside the core that PushRoundState has already found equal.
  if (nextRound != latest->GetRound() || proposer != latest->Proposer)
    return Error::Text("not matching round state to update");

  // Votes: a voter already there must be identical; new voters are queued
  // (a voter given twice counts once).
  std::map<Address, const VoteInfo*> known;
  // The map points into the latest state's own list, so that list must not change until the checks
  // are done; this is one reason to build the merged lists in a copy.
  for (const VoteInfo& v : latest->Validators) known.emplace(v.Voter, &v);
  std::vector<const VoteInfo*> newVotes;
  for (const VoteInfo* v : voteInfo) {
    if (!v) continue;
    auto it = known.find(v->Voter);
    if (it != known.end()) {
      // The same voter with another weight or signature rejects the whole update, including valid
      // new votes in the same call.
      if (!(*it->second == *v)) return Error::Text("voter info mismatch");
      continue;
    }
    // New voters join the map at once, so a repeat later in the input is compared with the first:
    // an identical one is skipped and a differing one is an error.
    known.emplace(v->Voter, v);
    newVotes.push_back(v);
  }
  // Sub-proposers: the same proposer must carry the same proof.
  std::map<Address, const SubProposer*> knownSubs;
  for (const SubProposer& s : latest->SubProposers) knownSubs.emplace(s.Proposer, &s);
  std::vector<const SubProposer*> newSubs;
  for (const SubProposer& s : subProInfo) {
    auto it = knownSubs.find(s.Proposer);
    if (it != knownSubs.end()) {
      if (it->second->VrfProof != s.VrfProof) return Error::Text("sub proposer info mismatch");
      continue;
    }
    knownSubs.emplace(s.Proposer, &s);
    newSubs.push_back(&s);
  }
  // With nothing new there is no signature check and no write, so repeating the same update is
  // cheap and succeeds.
  if (newVotes.empty() && newSubs.empty()) return {};
  // The merged votes feed vote credit: each must be the voter's signature.
  if (Error e = verifyRSVoterSigns(newVotes, *latest)) return e;

  // Merging into a copy means that a failed write leaves the latest state as it was.
  RoundState merged = *latest;
  for (const VoteInfo* v : newVotes) merged.Validators.push_back(*v);
  for (const SubProposer* s : newSubs) merged.SubProposers.push_back(*s);
  // Sorting gives test runs the same list order however the votes arrived. The link hash does not
  // depend on it, as CalculateMerkleSiblingHash sorts for itself.
  if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST) {
    if (!newVotes.empty())
      std::sort(merged.Validators.begin(), merged.Validators.end(),
                [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
    if (!newSubs.empty())
      std::sort(merged.SubProposers.begin(), merged.SubProposers.end(),
                [](const SubProposer& a, const SubProposer& b) { return a.Proposer < b.Proposer; });
  }
  if (Error e = writeStates({&merged})) return e;
  // Updates the shared latest state only after the write has succeeded, so memory does not run
  // ahead of storage.
  latest->Validators = std::move(merged.Validators);
  latest->SubProposers = std::move(merged.SubProposers);
  return {};
}

// ---------------------------------------------------------------------------
// Arrival and departure

ImmigrationEvent LedgerRoundStates::isAccountImmigrated(const AccountPtr& account, RoundNum baseRound,
                                                        RoundNum nextRound) {
  ImmigrationEvent out;
  if (!account) return out;
  const AliveFlagEvent* ev = account->aliveFlags.GetLatestEvent(true).second;
  // The event must fall within baseRound up to but not including nextRound, and must be an
  // immigration. With base 10 and next 12, events at 10 and 11 count and one at 12 does not.
  if (!ev || ev->Pos < baseRound || ev->Pos >= nextRound || ev->On != AF_immigrating) return out;
  auto [repr, tx] = account->getTargetRepresentativeWithTx(nextRound, *accounts->accountStorage);
  (void)tx;
  // The target representative must be an account held here; otherwise the default, empty event is
  // returned.
  if (!accounts->getAccount(repr)) return out;
  // Holds the round after the event: an event at 11 gives 12.
  out.RoundP1 = ev->Pos + 1;
  out.TargetRepr = repr;
  return out;
}

// Returns the account's latest transaction when it leads to a representative not present here at
// nextRound, and null when the account is not leaving.
TxPtr LedgerRoundStates::isAccountEmigrating(const AccountPtr& account, RoundNum nextRound) {
  if (!account) return nullptr;
  const uint8_t cls = account->Class();
  // Accounts of these classes are not treated as leaving, whatever their latest transaction says.
  if (cls == types::AccountClass_Synthetic || cls == types::AccountClass_Contract ||
      cls == types::AccountClass_VmEngine)
    return nullptr;
  // The account must still be alive in the round just before nextRound; one that had already gone
  // by then is not reported again.
  if (!af_isAliveAtPos(account->aliveFlags, nextRound - 1)) return nullptr;
  TxPtr latest = account->getLatestTx(*accounts->accountStorage);
  // A latest transaction at or after nextRound ends the search with null; no older transaction is
  // tried in its place.
  if (!latest || latest->Round >= nextRound) return nullptr;
  const Address* repr = types::GetRepresentativeFromTx(account->addr, latest.get());
  if (!repr) return nullptr;
  auto [ra, ok] = accounts->getRawAccount(*repr);
  // A representative present at nextRound means that the account stays. One that is not found at
  // all counts as elsewhere, so the transaction is returned.
  if (ok && ra && ra->hasAccountAtRound(nextRound)) return nullptr;
  return latest;
}

}  // namespace qc::ledger::roundstate
