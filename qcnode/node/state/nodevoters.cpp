/*
 * Picks out the votes and sub-proposers that our round state does not hold yet and verifies only
 * those, with keys requested through IRSCheckEnv. Votes are checked asynchronously: the lookups
 * share one heap-held record that counts them down and reports a single result after the last.
 * Sub-proposers are checked synchronously: a key must arrive before its request returns, and
 * entries that fail are left out of the new round state.
 */
#include "node/state/nodevoters.h"

#include <memory>
#include <optional>

#include "util/clog/clog.h"

namespace qc::node::state {

namespace {

namespace votersclog = util::clog;

// The shared state of one vote check.
struct votersCheck {
  // One failure turns this false for good, but the result still waits for the remaining lookups.
  bool allVerified = true;
  size_t pending = 0;
  std::function<void(bool)> onResult;
  types::Bytes signedBytes;

  // One lookup has ended (answer, expiry or failed start).
  void settle(bool ok) {
    if (!ok) allVerified = false;
    // A settle after the last one must do nothing, as the unsigned count would wrap around.
    if (pending == 0) return;
    if (--pending == 0 && onResult) {
      // The callback is moved out and cleared before the call, so it cannot be run again from
      // within itself.
      auto cb = std::move(onResult);
      onResult = nullptr;
      cb(allVerified);
    }
  }
};

}  // namespace

std::vector<ledger::roundstate::VoteInfo> NewVotes(const ledger::roundstate::RoundState& rs,
                                                   const std::vector<ledger::roundstate::VoteInfo>& votes) {
  std::vector<ledger::roundstate::VoteInfo> out;
  for (const ledger::roundstate::VoteInfo& v : votes) {
    bool known = false;
    for (const ledger::roundstate::VoteInfo& mine : rs.Validators) {
      // Both fields must match, so a known voter with a different signature counts as new and is
      // verified. Repeats within votes are not merged.
      if (mine.Voter == v.Voter && mine.Sign == v.Sign) {
        known = true;
        break;
      }
    }
    if (!known) out.push_back(v);
  }
  return out;
}

std::vector<ledger::roundstate::SubProposer> NewSubProposers(const ledger::roundstate::RoundState& myRS,
                                                             const ledger::roundstate::RoundState& newRS) {
  std::vector<ledger::roundstate::SubProposer> out;
  for (const ledger::roundstate::SubProposer& sp : newRS.SubProposers) {
    bool known = false;
    for (const ledger::roundstate::SubProposer& mine : myRS.SubProposers) {
      if (mine.Proposer == sp.Proposer && mine.VrfProof == sp.VrfProof) {
        known = true;
        break;
      }
    }
    if (!known) out.push_back(sp);
  }
  return out;
}

Error VerifyRSNewVoterSigns(IRSCheckEnv& env, types::RoundNum round, const ledger::roundstate::RoundState* rs,
                            const std::vector<ledger::roundstate::VoteInfo>& votes,
                            std::function<void(bool)> onResult) {
  // Without a round state there is nothing to check signatures against, so only an empty list
  // succeeds.
  if (!rs) {
    if (onResult) onResult(votes.empty());
    return {};
  }
  std::vector<ledger::roundstate::VoteInfo> fresh = NewVotes(*rs, votes);
  if (fresh.empty()) {
    if (onResult) onResult(true);
    return {};
  }
  auto check = std::make_shared<votersCheck>();
  // The full count is set before the first request. An answer may come inside the request, and
  // counting up as requests start could reach zero early and report too soon.
  check->pending = fresh.size();
  check->onResult = std::move(onResult);
  // The signed bytes are built once and kept in the shared record, because lookups may end after
  // this function has returned.
  ledger::roundstate::SerializeRSInfo(check->signedBytes, rs->Proposer, rs->Core);
  for (const ledger::roundstate::VoteInfo& v : fresh) {
    // Each lookup ends once, by whichever of its answer, expiry or failed
    // start comes first.
    auto ended = std::make_shared<bool>(false);
    // The signature is copied because v refers to a local vector that is gone when a late answer
    // arrives.
    const types::VSign sign = v.Sign;
    localproc::dir::FnOnValidationKey onKey = [check, ended, sign](const types::VPublicKey* pk, bool, network::WaitEvent) {
      if (*ended) return Error{};
      *ended = true;
      const bool ok = pk && types::VerifyByValidationKey(pk, check->signedBytes, &sign);
      check->settle(ok);
      // A bad signature is not an error of the lookup; it travels through settle alone.
      return Error{};
    };
    localproc::dir::FnOnDirExpire onExpire = [check, ended](network::WaitEvent) {
      if (*ended) return;
      *ended = true;
      check->settle(false);
    };
    Error err = env.RequestAccountValidationKey(v.Voter, round, std::move(onKey), std::move(onExpire));
    // The request may have called back before it returned an error; settling again would count
    // this lookup twice.
    if (err && !*ended) {
      // The lookup did not start: no callback will come for it.
      *ended = true;
      check->settle(false);
    }
  }
  return {};
}

std::vector<ledger::roundstate::SubProposer> VerifyRSSubProposerQualification(
    IRSCheckEnv& env, const ledger::roundstate::RoundState* myRS, ledger::roundstate::RoundState* newRS) {
  if (!myRS || !newRS) return {};
  std::vector<ledger::roundstate::SubProposer> fresh = NewSubProposers(*myRS, *newRS);
  // With nothing new, newRS keeps its list as it was.
  if (fresh.empty()) return {};
  const types::RoundNum round = newRS->GetRound();
  // Walking backwards lets an entry be erased without moving those still to be visited.
  for (size_t i = fresh.size(); i-- > 0;) {
    const ledger::roundstate::SubProposer& sp = fresh[i];
    // The answer must come before the request returns; one that comes later
    // finds its state still alive and changes nothing.
    struct Answer {
      // Kept apart from the key: an answer with a null key did arrive, so it fails without the
      // message about lateness.
      bool came = false;
      std::optional<types::VPublicKey> key;
    };
    auto answer = std::make_shared<Answer>();
    localproc::dir::FnOnValidationKey onKey = [answer](const types::VPublicKey* pk, bool, network::WaitEvent) {
      if (answer->came) return Error{};
      answer->came = true;
      if (pk) answer->key = *pk;
      return Error{};
    };
    (void)env.RequestAccountValidationKey(sp.Proposer, round, std::move(onKey), nullptr);
    // This must be read before the next line forces the flag, or every request would seem
    // answered.
    const bool inTime = answer->came;
    answer->came = true;  // a later answer is ignored
    const bool ok = inTime && answer->key &&
                    env.VerifyProposerQualification(sp.Proposer, *answer->key, round, sp.VrfProof);
    if (ok) continue;
    if (!inTime) {
      votersclog::Printf(votersclog::CL_Consensus, votersclog::L_NORMAL_ERROR, true,
                         "SubPro: S(%d) N[%2d]: proposer verification must be processed in thread: round= %d, "
                         "proposer= %.2x\n",
                         env.LocalShard(), env.Tag(), round, sp.Proposer);
    }
    votersclog::Printf(votersclog::CL_Consensus, 7, false,
                       "SubPro: S(%d) N[%2d:%c]: processNotifyShardRS-VerifyRSSubProposerQualification: round= %d, "
                       "vrfproof verification failed: proposer= %.2x\n",
                       env.LocalShard(), env.Tag(), env.IsHostCommittee(round) ? 'c' : ' ', round, sp.Proposer);
    // sp refers to this element, so the erase comes after its last use in the log call.
    fresh.erase(fresh.begin() + static_cast<std::ptrdiff_t>(i));
  }
  newRS->SubProposers = fresh;
  return fresh;
}

}  // namespace qc::node::state
