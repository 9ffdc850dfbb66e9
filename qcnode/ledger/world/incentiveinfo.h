// Making the incentive info of an epoch change: the round states that carry
// one, the vote-cast count of an epoch's committees.
//
// The vote-cast count of the rounds [first, last) adds, for every round
// state in that range, 20 for its proposer and each vote's weight, counting
// only accounts settled at the last round and not evicted between the
// committee's bottom round and the last round.
//
// What these read of the shard ledger beyond its round-state chain comes
// through IIncentiveLedger.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>

#include "ledger/roundstate/roundstatechain.h"

namespace qc::ledger::world {

using types::Address;
using types::RoundNum;

class IIncentiveLedger {
 public:
  virtual ~IIncentiveLedger() = default;
  // The account exists and is settled (on, or in the splitting state that
  // stays in this shard) at round - 1.
  virtual bool IsAccountSettledAtRound(const Address& addr, RoundNum round) = 0;
  // The account is in the evict list between the two rounds.
  virtual bool IsAccountInEvictList(const Address& addr, RoundNum from, RoundNum to) = 0;
};

// The newest round state at or before the round whose core carries an
// incentive info; none when there is none.
roundstate::RoundStatePtr findRSWithIncentive(roundstate::LedgerRoundStates& chain, RoundNum round);

uint32_t calculateTotalVoteCastCount(roundstate::LedgerRoundStates& chain, IIncentiveLedger& ledger,
                                     RoundNum firstRound, RoundNum lastRound);

}  // namespace qc::ledger::world
