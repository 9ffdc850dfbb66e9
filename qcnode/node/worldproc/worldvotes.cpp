/*
 * Checks the votes of a round in two independent ways: their weights against a getter, and their
 * signatures against keys requested from the node. The weight check is synchronous and stops at
 * the first error. The signature check starts one key request per vote and lets the callbacks
 * share a countdown that reports the verified weight at the end. The ledger view answers round and
 * account questions from the node's local ledger, fetched anew on each call, with a fallback when
 * there is none.
 */
#include "node/worldproc/worldvotes.h"

#include <algorithm>
#include <memory>
#include <set>

#include "ledger/ledger.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::worldproc {

bool HasRepeatedVoter(const std::vector<VoteInfo>& votes) {
  std::set<Address> seen;
  for (const VoteInfo& v : votes)
    if (!seen.insert(v.Voter).second) return true;
  return false;
}

Error verifyVoterWeights(const std::vector<VoteInfo>& votes, RoundNum round, const FnVoterWeight& getter) {
  // Returns before the duplicate test too, so at round 1 the getter is not called at all.
  if (round == 1) return {};
  if (HasRepeatedVoter(votes)) return Error::Text("duplicated voter");
  for (const VoteInfo& v : votes) {
    auto [w, err] = getter(v.Voter, round);
    if (err) return err;
    if (w == 0) return Error::Text("voter weight is zero");
    if (w != static_cast<int64_t>(v.Weight)) return util::cerrors::New(82);
  }
  return {};
}

namespace {
// Shared by the callbacks of one verifyVoterSigns call; the last shared_ptr copy held by a
// callback frees it.
struct voterSignCheck {
  size_t pending = 0;
  int64_t validated = 0;
  std::set<Address> counted;
  FnVotesVerified done;

  Error step() {
    if (pending == 0) return {};
    if (--pending != 0) return {};
    // Moved out and cleared before the call, so done can run once at most, even if it leads back
    // into step.
    FnVotesVerified d = std::move(done);
    done = nullptr;
    return d ? d(validated) : Error{};
  }
};
}  // namespace

void verifyVoterSigns(INodeW* node, IWorldLocalLedger& ledger, const std::vector<VoteInfo>& votes, RoundNum round, types::Bytes data,
                      FnVotesVerified done, FnVoterKeyVerified keyVerified) {
  if (votes.empty() || HasRepeatedVoter(votes) || !node) {
    if (done) (void)done(0);
    return;
  }
  auto check = std::make_shared<voterSignCheck>();
  // Set to the full count before the first request, so an answer arriving inside the loop cannot
  // bring it to zero early.
  check->pending = votes.size();
  check->done = std::move(done);
  // The callbacks may run after this function has returned, so they share one copy of the data and
  // each copies its own vote.
  auto msg = std::make_shared<const types::Bytes>(std::move(data));
  for (const VoteInfo& v : votes) {
    RoundNum keyRound = round;
    // A voter with an account in this ledger is asked for its key at the previous validated round,
    // raised to 1 if lower; other voters use the given round.
    if (ledger.HasAccount(v.Voter)) keyRound = std::max<RoundNum>(ledger.GetPrevValidatedRound(round), 1);
    auto onReturn = [check, msg, v, keyVerified](const types::VPublicKey* key, WaitEvent) -> Error {
      if (key && types::VerifyByValidationKey(key, *msg, &v.Sign)) {
        if (keyVerified) keyVerified(v.Voter, *key);
        if (check->counted.insert(v.Voter).second) check->validated += v.Weight;
      }
      // A missing key or bad signature adds no weight but still counts down; otherwise done would
      // never run.
      return check->step();
    };
    auto onExpire = [check](WaitEvent) { (void)check->step(); };
    // A request that fails at once is counted as answered with no weight.
    if (Error err = node->RequestAccountValidateKey(v.Voter, keyRound, onReturn, onExpire)) (void)check->step();
  }
}

}  // namespace qc::node::worldproc

namespace qc::node::worldproc {

RoundNum NodeLedgerView::GetPrunedRound() {
  LedgerPtr l = node->GetLocalLedger();
  return l ? l->GetPrunedRound() : 0;
}
bool NodeLedgerView::HasAccount(const Address& addr) {
  LedgerPtr l = node->GetLocalLedger();
  return l && l->HasAccount(addr);
}
RoundNum NodeLedgerView::GetPrevValidatedRound(RoundNum round) {
  LedgerPtr l = node->GetLocalLedger();
  return l ? l->GetPrevValidatedRound(round) : 0;
}
std::optional<RoundNum> NodeLedgerView::ValidatedRoundAt(RoundNum round) {
  LedgerPtr l = node->GetLocalLedger();
  RoundStatePtr rs = l ? l->GetValidatedRoundState(round) : nullptr;
  if (!rs) return std::nullopt;
  return rs->Core.NextRound;
}
bool NodeLedgerView::IsOwnRepresentative(const Address& addr, RoundNum round) {
  LedgerPtr l = node->GetLocalLedger();
  if (!l) return false;
  auto [rep, err] = l->GetAccountTargetRepresentativeInRound(addr, round);
  return !err && rep == addr;
}

Error NodeLedgerView::FindVpkList(RoundNum round, const std::vector<Address>& list, const Address& host,
                                  std::vector<types::VPublicKey>& keys, int& hostIndex) {
  LedgerPtr l = node->GetLocalLedger();
  if (!l) return Error::Text("no local ledger");
  // The outputs are written after the error test, so on failure the caller's keys and index keep
  // their old values.
  auto [found, index, err] = l->accounts.FindVpkList(round, list, &host);
  if (err) return err;
  keys = std::move(found);
  hostIndex = index;
  return {};
}

}  // namespace qc::node::worldproc
