// Checks of what a received round state brings that the node's own copy of
// it lacks: the signatures of new votes and the qualification of new
// sub-proposers.
//
// Both run on the node thread. The vote check may finish later, from the
// facade's events of its key lookups: its shared state lives as long as any
// of its callbacks, and `onResult` runs exactly once whatever mix of answers,
// expiries and failed starts the lookups give. The sub-proposer check needs
// every key at once; a key that would only come later is logged and the
// sub-proposer dropped, never waited for (the check is reached from network
// events and must not hold the node thread).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ledger/roundstate.h"
#include "node/localproc/localdirquery.h"
#include "types/round.h"
#include "types/validationkey.h"
#include "util/cerrors/error.h"

namespace qc::node {

// What the checks need of local shard processing and of the node.
class IRSCheckEnv {
 public:
  virtual ~IRSCheckEnv() = default;
  virtual Error RequestAccountValidationKey(const types::Address& addr, types::RoundNum round,
                                            localproc::FnOnValidationKey onReturn,
                                            localproc::FnOnDirExpire onExpire) = 0;
  virtual bool VerifyProposerQualification(const types::Address& addr, const types::VPublicKey& vpkey,
                                           types::RoundNum round, types::ByteView proof) = 0;
  // For the log lines: the local shard, the node's tag and whether the host
  // is a committee member at a round.
  virtual types::ShardNum LocalShard() = 0;
  virtual int64_t Tag() = 0;
  virtual bool IsHostCommittee(types::RoundNum round) = 0;
};

// The votes of `votes`, in order, that `rs` holds no vote of the same voter
// and signature for (the weight is not compared).
std::vector<ledger::VoteInfo> NewVotes(const ledger::RoundState& rs, const std::vector<ledger::VoteInfo>& votes);
// The sub-proposers of `newRS`, in order, that `myRS` has no equal entry for
// (same proposer, byte-equal proof).
std::vector<ledger::SubProposer> NewSubProposers(const ledger::RoundState& myRS, const ledger::RoundState& newRS);

// Verifies the signatures of the votes that `rs` lacks over its round-state
// information with the voters' validation keys at `round`; `onResult` gets
// true when every one verifies. Without `rs`: true exactly when `votes` is
// empty. Returns no error; the result may come later.
Error VerifyRSNewVoterSigns(IRSCheckEnv& env, types::RoundNum round, const ledger::RoundState* rs,
                            const std::vector<ledger::VoteInfo>& votes, std::function<void(bool)> onResult);

// Keeps in `newRS` only its new sub-proposers whose qualification verifies
// (keys at newRS's round, known at once) and gives them; with either round
// state absent or nothing new: an empty list and `newRS` unchanged.
std::vector<ledger::SubProposer> VerifyRSSubProposerQualification(IRSCheckEnv& env, const ledger::RoundState* myRS,
                                                                  ledger::RoundState* newRS);

}  // namespace qc::node
