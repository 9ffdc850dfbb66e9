// The world view's check of shard votes that peers add to stored round
// states: committee weight at the round and the voter's signature.
#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/worldproc/world.h"

namespace qc::node::worldproc {

namespace {

// Learned keys are bounded at 4096 voters with two keys each, so an older and a newer key of one
// voter can both verify.
constexpr size_t kMaxVoterKeys = 4096;
constexpr size_t kKeysPerVoter = 2;

// Passes each check on to the context through a weak token, so a checker that outlives the context
// answers false instead of calling into it.
class worldShardVoteChecker final : public ledger::world::IShardVoteChecker {
 public:
  explicit worldShardVoteChecker(std::weak_ptr<WorldContext*> token) : token_(std::move(token)) {}
  bool CheckShardVote(ShardNum shard, const RoundState& rs, const VoteInfo& vote) const override {
    std::shared_ptr<WorldContext*> c = token_.lock();
    return c && *c && (*c)->checkShardVote(shard, rs, vote);
  }
  bool CheckShardSubProposer(ShardNum shard, const RoundState& rs, const SubProposer& sp) const override {
    std::shared_ptr<WorldContext*> c = token_.lock();
    return c && *c && (*c)->checkShardSubProposer(shard, rs, sp);
  }

 private:
  std::weak_ptr<WorldContext*> token_;
};

}  // namespace

std::shared_ptr<const ledger::world::IShardVoteChecker> WorldContext::MakeShardVoteChecker() {
  return std::make_shared<worldShardVoteChecker>(life_);
}

void WorldContext::learnVoterKey(const Address& voter, const types::VPublicKey& key) {
  auto it = voterKeys_.find(voter);
  if (it == voterKeys_.end()) {
    // A full map is emptied as a whole, so a forgotten voter's key must be learned again before it
    // can verify a vote.
    if (voterKeys_.size() >= kMaxVoterKeys) voterKeys_.clear();
    voterKeys_[voter].push_back(key);
    return;
  }
  std::vector<types::VPublicKey>& keys = it->second;
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
  // Keys sit oldest first, so the front one makes room. A key already held returned above and
  // keeps its place.
  if (keys.size() >= kKeysPerVoter) keys.erase(keys.begin());
  keys.push_back(key);
}

bool WorldContext::checkShardVote(ShardNum shard, const RoundState& rs, const VoteInfo& vote) {
  if (!node) return false;
  const RoundNum round = rs.Core.NextRound;
  // At round 1 the committee is not asked: the stated weight is not compared and the signature
  // alone decides.
  if (round != 1) {
    IWorldCommittee* cc = wcsc.committee();
    if (!cc) return false;
    Result<int64_t> w = cc->GetShardCommitteeWeightFor(shard, vote.Voter, round, false);
    // Zero is refused by itself, since a vote stating 0 would otherwise pass the equality.
    if (!w.ok() || *w == 0 || *w != static_cast<int64_t>(vote.Weight)) return false;
  }
  types::Bytes signedInfo;
  ledger::roundstate::SerializeRSInfo(signedInfo, rs.Proposer, rs.Core);
  if (LedgerPtr l = node->GetLocalLedger(); l && l->HasAccount(vote.Voter)) {
    const RoundNum keyRound = std::max<RoundNum>(l->GetPrevValidatedRound(round), 1);
    auto [key, err] = l->GetAccountValidateKey(vote.Voter, keyRound);
    // A failed lookup or signature here is not final; the learned keys are tried next.
    if (!err && types::VerifyByValidationKey(&key, signedInfo, &vote.Sign)) return true;
  }
  auto it = voterKeys_.find(vote.Voter);
  if (it == voterKeys_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const types::VPublicKey& key) {
    return types::VerifyByValidationKey(&key, signedInfo, &vote.Sign);
  });
}

bool WorldContext::checkShardSubProposer(ShardNum shard, const RoundState& rs, const SubProposer& sp) {
  if (!node || shard != node->GetLocalShard()) return false;
  // The same proposer's entry is taken out of a copy, so sp is judged as new even when rs holds
  // it. `without` must be copied before sp is added.
  RoundState with = rs.DeepCopy();
  with.SubProposers.erase(std::remove_if(with.SubProposers.begin(), with.SubProposers.end(),
                                         [&](const SubProposer& s) { return s.Proposer == sp.Proposer; }),
                          with.SubProposers.end());
  const RoundState without = with.DeepCopy();
  with.SubProposers.push_back(sp);
  const std::vector<SubProposer> added = node->VerifyRSSubProposerQualification(&without, with);
  return std::find(added.begin(), added.end(), sp) != added.end();
}

}  // namespace qc::node::worldproc
