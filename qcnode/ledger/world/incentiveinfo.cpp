/*
 * Walks the shard's round-state chain backwards, either to the nearest state that carries an
 * incentive info or to add up the votes cast in an epoch. Both walks follow PrevNextRound and stop
 * when it does not decrease, so a damaged chain cannot make them loop.
 */
#include "ledger/world/incentiveinfo.h"

#include "ledger/world/cmtrounds.h"
#include "types/core/constants.h"

namespace qc::ledger::world {

using roundstate::LedgerRoundStates;
using roundstate::RoundStatePtr;
using roundstate::VoteInfo;
using types::Address;
using types::RoundNum;

RoundStatePtr findRSWithIncentive(LedgerRoundStates& chain, RoundNum round) {
  for (RoundStatePtr s = chain.GetRoundState(round); s;) {
    if (s->Core.Incentive) return s;
    // The walk only goes back; a state that does not lead back ends it.
    if (s->Core.PrevNextRound >= s->Core.NextRound) return nullptr;
    s = chain.GetRoundState(s->Core.PrevNextRound);
  }
  return nullptr;
}

uint32_t calculateTotalVoteCastCount(LedgerRoundStates& chain, IIncentiveLedger& ledger, RoundNum firstRound,
                                     RoundNum lastRound) {
  // The evict check starts at the committee's bottom round, which can lie before firstRound.
  const std::vector<RoundNum> committee = CollectRSCommitteeRounds(chain, lastRound, RS_COMMITTEE_ROLLING);
  const RoundNum bottom = committee.empty() ? lastRound : committee.back();
  auto counts = [&](const Address& a) {
    // Unsettled accounts fail first, so the evict list is asked only about settled ones.
    return ledger.IsAccountSettledAtRound(a, lastRound) && !ledger.IsAccountInEvictList(a, bottom, lastRound);
  };
  uint32_t weight = 0;
  uint32_t proposals = 0;
  if (lastRound == 0) return 0;
  // Starting at lastRound - 1 keeps lastRound itself out of the count; round 0 has no round before
  // it and returned above.
  for (RoundStatePtr s = chain.GetRoundState(lastRound - 1); s && s->Core.NextRound >= firstRound;) {
    // A state with an empty proposer address earns no proposer weight, but its votes still count.
    if (s->Proposer != Address{} && counts(s->Proposer)) ++proposals;
    for (const VoteInfo& v : s->Validators) {
      if (counts(v.Voter)) weight += v.Weight;
    }
    if (s->Core.PrevNextRound >= s->Core.NextRound) break;
    s = chain.GetRoundState(s->Core.PrevNextRound);
  }
  return weight + static_cast<uint32_t>(types::INCENTIVE_RS_PROPOSE_WEIGHT) * proposals;
}

}  // namespace qc::ledger::world
