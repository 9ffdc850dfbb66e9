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

#include "ledger/roundstate/roundstate.h"
#include "node/localproc/dir/localdirquery.h"
#include "node/localproc/localproc.h"
#include "types/core/round.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"

namespace qc::node::state {

// What the checks need of local shard processing and of the node.
class IRSCheckEnv {
 public:
  virtual ~IRSCheckEnv() = default;
  virtual Error RequestAccountValidationKey(const types::Address& addr, types::RoundNum round,
                                            localproc::dir::FnOnValidationKey onReturn,
                                            localproc::dir::FnOnDirExpire onExpire) = 0;
  virtual bool VerifyProposerQualification(const types::Address& addr, const types::VPublicKey& vpkey,
                                           types::RoundNum round, types::ByteView proof) = 0;
  // For the log lines: the local shard, the node's tag and whether the host
  // is a committee member at a round.
  virtual types::ShardNum LocalShard() = 0;
  virtual int64_t Tag() = 0;
  virtual bool IsHostCommittee(types::RoundNum round) = 0;
};

// The checks' view of the node: keys and qualification from the local
// context, the log facts from the node's own functions.
class LocalRSCheckEnv final : public IRSCheckEnv {
 public:
  LocalRSCheckEnv(localproc::LocalContext& local, std::function<types::ShardNum()> localShard,
                  std::function<int64_t()> tag, std::function<bool(types::RoundNum)> isHostCommittee)
      : local_(local),
        localShard_(std::move(localShard)),
        tag_(std::move(tag)),
        isHostCommittee_(std::move(isHostCommittee)) {}
  Error RequestAccountValidationKey(const types::Address& addr, types::RoundNum round,
                                    localproc::dir::FnOnValidationKey onReturn,
                                    localproc::dir::FnOnDirExpire onExpire) override {
    return local_.RequestAccountValidationKey(addr, round, std::move(onReturn), std::move(onExpire));
  }
  bool VerifyProposerQualification(const types::Address& addr, const types::VPublicKey& vpkey, types::RoundNum round,
                                   types::ByteView proof) override {
    return local_.VerifyProposerQualification(addr, vpkey, round, proof);
  }
  types::ShardNum LocalShard() override { return localShard_ ? localShard_() : -1; }
  int64_t Tag() override { return tag_ ? tag_() : 0; }
  bool IsHostCommittee(types::RoundNum round) override { return isHostCommittee_ && isHostCommittee_(round); }

 private:
  localproc::LocalContext& local_;
  std::function<types::ShardNum()> localShard_;
  std::function<int64_t()> tag_;
  std::function<bool(types::RoundNum)> isHostCommittee_;
};

// The votes of `votes`, in order, that `rs` holds no vote of the same voter
// and signature for (the weight is not compared).
std::vector<ledger::roundstate::VoteInfo> NewVotes(const ledger::roundstate::RoundState& rs,
                                                   const std::vector<ledger::roundstate::VoteInfo>& votes);
// The sub-proposers of `newRS`, in order, that `myRS` has no equal entry for
// (same proposer, byte-equal proof).
std::vector<ledger::roundstate::SubProposer> NewSubProposers(const ledger::roundstate::RoundState& myRS,
                                                             const ledger::roundstate::RoundState& newRS);

// Verifies the signatures of the votes that `rs` lacks over its round-state
// information with the voters' validation keys at `round`; `onResult` gets
// true when every one verifies. Without `rs`: true exactly when `votes` is
// empty. Returns no error; the result may come later.
Error VerifyRSNewVoterSigns(IRSCheckEnv& env, types::RoundNum round, const ledger::roundstate::RoundState* rs,
                            const std::vector<ledger::roundstate::VoteInfo>& votes, std::function<void(bool)> onResult);

// Keeps in `newRS` only its new sub-proposers whose qualification verifies
// (keys at newRS's round, known at once) and gives them; with either round
// state absent or nothing new: an empty list and `newRS` unchanged.
std::vector<ledger::roundstate::SubProposer> VerifyRSSubProposerQualification(
    IRSCheckEnv& env, const ledger::roundstate::RoundState* myRS, ledger::roundstate::RoundState* newRS);

}  // namespace qc::node::state
