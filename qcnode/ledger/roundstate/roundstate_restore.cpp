// Round-state chain from sync: restoring received states, listing the chain
// and proving links between two of its states.
#include <algorithm>

#include "ledger/roundstate/roundstatechain.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"

namespace qc::ledger::roundstate {

using store::TableBatch;
using types::MerkleProof;
using util::storage::MakeInt32Key;

namespace {
// Folds a blank digest into null, so callers need a single test for "no hash given".
const Digest* presentDigest(const Digest* d) { return d && *d != types::BlankDigest ? d : nullptr; }
}  // namespace

// Decides whether a state may enter the chain. States up to the anchored round pass without a vote
// check; with anchor 100, state 100 passes and 101 needs its votes. An anchor of 0 means there is
// none, and each state is checked.
bool LedgerRoundStates::restoreVerified(const RoundState& rs, RoundNum anchoredRound) {
  if (anchoredRound != 0 && rs.GetRound() <= anchoredRound) return true;
  Error e = verifyRSVotes(rs);
  if (!e) return true;
  util::clog::Printf(util::clog::CL_LedgerSync, 2, true,
                     "N#%02d RestoreRoundStateChain refused a round state, nextRound:%d : %v\n", core->Tag(),
                     rs.GetRound(), e.text());
  return false;
}

void LedgerRoundStates::logRestoreFailure(const RoundState& rs, const RoundState& top) {
  RoundStatePtr p = GetRoundState(top.GetPrevRound());
  const Digest calculated = p ? p->CalculateLinkHash() : Digest{};
  util::clog::Printf(util::clog::CL_LedgerSync, 2, true,
                     "N#%02d failed to RestoreRoundStateChain, nextRound:%d, prevNextRound:%d, prevLink:%.2x, "
                     "calculated:%.2x, calculateRound:%d\n",
                     core->Tag(), rs.GetRound(), rs.GetPrevRound(), rs.GetPrevLink(), calculated,
                     p ? p->GetRound() : 0);
}

// Merges received states into the chain in round order and returns how many were stored. A state
// that fails its link or vote check is skipped, a failed write ends the run, and a conflict with
// the chain returns at once.
uint32_t LedgerRoundStates::RestoreRoundStateChain(std::vector<RoundState> rsList,
                                                   const std::function<void(RoundNum)>& markConfirmarionByLedger,
                                                   RoundNum anchoredRound) {
  if (rsList.empty()) return 0;
  std::stable_sort(rsList.begin(), rsList.end(),
                   [](const RoundState& a, const RoundState& b) { return a.GetRound() < b.GetRound(); });
  // Taken before trimming; the loop uses it to tell whether anything newer than the current top
  // was received.
  const RoundNum endRound = rsList.back().GetRound();
  uint32_t count = 0;
  {
    RoundStatePtr top = GetLatestRoundState();
    const RoundNum topRound = top ? top->GetRound() : 0;
    // States older than the top are dropped, but one of the same round stays as a possible
    // replacement: with top 20, a list of 18, 20, 25 becomes 20, 25.
    auto first = std::find_if(rsList.begin(), rsList.end(),
                              [topRound](const RoundState& s) { return s.GetRound() >= topRound; });
    rsList.erase(rsList.begin(), first);
  }
  // Pushes the state (already verified) and writes it with the given
  // deletions in one batch; on a failed write the chain is put back.
  auto store = [&](const RoundState& rs, const std::vector<RoundNum>& deletes) -> bool {
    // The table comes first: each caller changes the chain in memory only after this has returned
    // true, so a failed commit leaves the chain as it was.
    TableBatch batch(rsTable());
    for (RoundNum r : deletes) batch.Delete(MakeInt32Key(r));
    if (batch.Put(MakeInt32Key(rs.GetRound()), [&rs](Writer& w) { return rs.Write(w); })) return false;
    if (Error e = batch.Commit()) {
      util::clog::Printf(util::clog::CL_LedgerSync, util::clog::L_CRITICAL_ERROR, true,
                         "N#%02d RestoreRoundStateChain write failure, nextRound:%d : %v\n", core->Tag(), rs.GetRound(),
                         e.text());
      return false;
    }
    return true;
  };
  for (const RoundState& rs : rsList) {
    // Read anew each time, because the previous state may have become the top.
    RoundStatePtr top = GetLatestRoundState();
    if (!top) {
      if (!restoreVerified(rs, anchoredRound)) continue;
      util::assert::Should(rs.Core.CheckIncentiveHash(nullptr), "invalid incentive hash");
      if (!store(rs, {})) break;
      rsChain.pushRoundState(&rs);
      ++count;
      continue;
    }
    const RoundNum topRound = top->GetRound();
    // The top may be replaced only if a later round was also received. With top 20, a different
    // state 20 alone changes nothing, but together with 25 it can take the top's place.
    if (rs.GetRound() == topRound && topRound != endRound) {
      if (rs.CalculateLinkHash() == top->CalculateLinkHash()) continue;
      RoundStatePtr p = GetRoundState(top->GetPrevRound());
      // A state at or above the top's round is no predecessor, so it is treated as absent.
      if (p && p->GetRound() >= topRound) p = nullptr;
      const Digest pLink = p ? p->CalculateLinkHash() : Digest{};
      // A replacement must hang on the same predecessor as the top it displaces.
      if (rs.GetPrevLink() != pLink) {
        logRestoreFailure(rs, *top);
        continue;
      }
      if (!restoreVerified(rs, anchoredRound)) continue;
      util::assert::Should(rs.Core.CheckIncentiveHash(p ? &p->GetIncentiveHash() : nullptr), "invalid incentive hash");
      if (!store(rs, {})) break;
      // The table record was overwritten under the same key, so only the chain in memory needs the
      // old top removed before the push.
      rsChain.deleteAfter(top->GetPrevRound());
      rsChain.pushRoundState(&rs);
      ++count;
      continue;
    }
    if (rs.GetRound() <= topRound) continue;
    // A newer state whose predecessor lies below the top bypasses it: with top 20, state 25 linked
    // to 15 contradicts the chain. It is reported, and no further state is tried.
    if (rs.GetPrevRound() < topRound) {
      onCriticalConsensusError(*top, rs);
      return count;
    }
    if (rs.GetPrevRound() == topRound) {
      if (rs.GetPrevLink() != top->CalculateLinkHash()) {
        logRestoreFailure(rs, *top);
        continue;
      }
      if (!restoreVerified(rs, anchoredRound)) continue;
      // The call needs the round of the top's successor, which is known only now.
      if (const IncentiveInfo* inc = top->GetIncentive(); inc && inc->TotalIncentive.Sign() > 0)
        core->InsertIncentiveInfo(inc->StartRound, inc->EndRound, topRound, rs.GetRound());
      util::assert::Should(rs.Core.CheckIncentiveHash(&top->GetIncentiveHash()), "invalid incentive hash");
      if (!store(rs, {})) break;
      RoundStatePtr pushed = rsChain.pushRoundState(&rs);
      // Blank states validate nothing, so they confirm nothing; the callback itself may be empty.
      if (pushed && !pushed->IsBlank() && markConfirmarionByLedger) markConfirmarionByLedger(GetLatestValidatedRound());
      ++count;
      continue;
    }
    // A gap: the chain starts afresh from this state, but only from one that
    // carries the committee's votes; the old records go in the same batch as
    // the new one, so the table holds the old chain or the new state.
    if (!restoreVerified(rs, anchoredRound)) continue;
    util::assert::Should(rs.Core.CheckIncentiveHash(nullptr), "invalid incentive hash");
    std::vector<RoundNum> old;
    if (Error e = rsTable().GetKeys(old)) break;
    // The new state's own key must not be among the deletions, as the same batch writes it.
    old.erase(std::remove(old.begin(), old.end(), rs.GetRound()), old.end());
    if (!store(rs, old)) break;
    rsChain.clear();
    rsChain.pushRoundState(&rs);
    ++count;
  }
  return count;
}

// Lists states newest first with rounds in from to to, both ends included: states 5, 7 and 9 asked
// for 6 to 9 give 9, 7. A given hash that contradicts the held state yields an empty list.
std::vector<RoundStatePtr> LedgerRoundStates::GetRoundStateList(RoundNum from, const Digest* fromHash, RoundNum to,
                                                                const Digest* toHash) {
  std::vector<RoundStatePtr> out;
  fromHash = presentDigest(fromHash);
  toHash = presentDigest(toHash);
  RoundStatePtr latest = GetLatestRoundState();
  if (!latest || latest->GetRound() < from) return out;
  if (fromHash) {
    RoundStatePtr f = GetRoundState(from);
    // If no state is found for this round, the hash cannot be checked and does not stop the
    // listing.
    if (f && f->CalculateHash() != *fromHash) return out;
  }
  if (toHash) {
    RoundStatePtr t = GetRoundState(to);
    if (t && (t->GetRound() != to || (t->CalculateHash() != *toHash && t->CalculateLinkHash() != *toHash))) return out;
  }
  for (RoundStatePtr s = GetRoundState(core->WorldRound()); s && s->GetRound() >= from;) {
    // States above to are left out of the result but still walked through, as their links lead
    // down to the range.
    if (s->GetRound() <= to) out.push_back(s);
    if (s->GetPrevRound() >= s->GetRound()) break;  // a broken link ends the walk
    s = GetRoundState(s->GetPrevRound());
  }
  return out;
}

// Extends a proof from state from up to state to. fromHash must be the link hash of from, while
// toHash must be the previous link stored in to, not a hash of to itself.
std::optional<MerkleProof> LedgerRoundStates::GenerateRoundStateProof(const MerkleProof* proof, RoundNum from,
                                                                      const Digest* fromHash, RoundNum to,
                                                                      const Digest* toHash) {
  fromHash = presentDigest(fromHash);
  toHash = presentDigest(toHash);
  RoundStatePtr latest = GetLatestRoundState();
  if (!latest || latest->GetRound() < from || from >= to || !fromHash || !toHash) return std::nullopt;
  RoundStatePtr t = GetRoundState(to);
  if (!t || t->GetRound() != to || t->GetPrevLink() != *toHash) return std::nullopt;
  RoundStatePtr f = GetRoundState(from);
  if (!f || f->GetRound() != from || f->CalculateLinkHash() != *fromHash) return std::nullopt;
  std::vector<Digest> siblings;
  // Collects siblings strictly between the ends. In a chain 5, 7, 9, 12 proved from 5 to 12, these
  // are 9 and then 7; if to directly follows from, there are none.
  for (RoundNum r = t->GetPrevRound(); r > from;) {
    RoundStatePtr s = GetRoundState(r);
    // The lookup can return a state of another round, so the round is compared; any hole makes the
    // proof impossible.
    if (!s || s->GetRound() != r) return std::nullopt;
    siblings.push_back(s->CalculateMerkleSiblingHash());
    if (s->GetPrevRound() >= r) return std::nullopt;
    r = s->GetPrevRound();
  }
  MerkleProof out = proof ? *proof : MerkleProof{};
  // The walk went down but the proof climbs from the older state, so the siblings are added in
  // reverse: 7, then 9.
  for (auto it = siblings.rbegin(); it != siblings.rend(); ++it) out.AddHash(1, *it);
  return out;
}

}  // namespace qc::ledger::roundstate
