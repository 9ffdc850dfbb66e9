// Checks of a vote list against the committee: weights as the committee
// gives them, and signatures with the voters' validation keys. Shared by the
// shard round-state notices and the world round-state broadcast.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "node/worldproc/worldnode.h"

namespace qc::node::worldproc {

using FnVoterWeight = std::function<std::pair<int64_t, Error>(const Address& voter, RoundNum round)>;
using FnVotesVerified = std::function<Error(int64_t verifiedWeight)>;
// Told of every voter key that verified a signature.
using FnVoterKeyVerified = std::function<void(const Address& voter, const types::VPublicKey& key)>;

// True when a voter appears twice in the list.
bool HasRepeatedVoter(const std::vector<VoteInfo>& votes);

// Every vote's weight must be the committee weight of its voter at the
// round (round 1 needs no check); a voter listed twice is refused.
Error verifyVoterWeights(const std::vector<VoteInfo>& votes, RoundNum round, const FnVoterWeight& getter);

// Asks each voter's validation key and checks its signature over data; when
// every request has answered or expired, done gets the weight of the votes
// that verified, each voter counted once. An empty list completes at once
// with weight 0; a list with a repeated voter completes at once with
// weight 0 and asks nothing. keyVerified, when set, hears of each key that
// verified a vote.
void verifyVoterSigns(INodeW* node, IWorldLocalLedger& ledger, const std::vector<VoteInfo>& votes, RoundNum round, types::Bytes data,
                      FnVotesVerified done, FnVoterKeyVerified keyVerified = nullptr);

// The shard ledger questions answered by the node's local ledger.
class NodeLedgerView final : public IWorldLocalLedger {
 public:
  explicit NodeLedgerView(INodeW* node) : node(node) {}
  RoundNum GetPrunedRound() override;
  bool HasAccount(const Address& addr) override;
  RoundNum GetPrevValidatedRound(RoundNum round) override;
  std::optional<RoundNum> ValidatedRoundAt(RoundNum round) override;
  bool IsOwnRepresentative(const Address& addr, RoundNum round) override;
  Error FindVpkList(RoundNum round, const std::vector<Address>& list, const Address& host,
                    std::vector<types::VPublicKey>& keys, int& hostIndex) override;

 private:
  INodeW* node;
};

// The more-than-two-thirds rule of a committee of total weight t.
inline bool AboveTwoThirds(int64_t weight, int64_t total) { return (2 * total) / 3 < weight; }

}  // namespace qc::node::worldproc
