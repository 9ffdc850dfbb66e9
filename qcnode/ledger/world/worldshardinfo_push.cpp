// Pushing other shards' round states into the world view, the counts and
// lists read off the shard infos, pruning and shard proofs.
//
// Votes: a vote total is the sum of the weights of distinct voters, in 64
// bits. A stored state gains only votes and sub-proposers that the shard vote
// checker accepts; a predecessor's votes are replaced by the sender's view
// only when every one of them is accepted; a heavier branch replaces the
// local one only by the weight of its accepted votes.
#include <algorithm>
#include <set>

#include "ledger/store/failedwrites.h"
#include "ledger/world/worldinfo.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using roundstate::SubProposer;
using roundstate::VoteInfo;
using store::ShardsStorage;
using store::TxListWithProof;
using store::TxListWithShardProof;
using store::verifyTxProof;
using types::Digest;

namespace {

// Adds up votes already stored, without checking signatures again. A voter listed twice counts
// once, with the weight of the first entry.
uint64_t storedVoteTotal(const RoundState& rs) {
  std::set<Address> seen;
  uint64_t total = 0;
  for (const VoteInfo& v : rs.Validators)
    if (seen.insert(v.Voter).second) total += v.Weight;
  return total;
}

bool hasVoter(const std::vector<VoteInfo>& votes, const Address& voter) {
  return std::any_of(votes.begin(), votes.end(), [&voter](const VoteInfo& v) { return v.Voter == voter; });
}

bool hasSubProposer(const std::vector<SubProposer>& list, const Address& p) {
  return std::any_of(list.begin(), list.end(), [&p](const SubProposer& s) { return s.Proposer == p; });
}

}  // namespace

// Returns the accepted votes in their given order, one per voter. Since duplicates are looked up
// among accepted votes, a refused vote does not block a later valid one by the same voter. The
// result is shorter than the input as soon as one vote is refused or repeated, which PushShardRS
// uses as its test for a fully valid set.
std::vector<VoteInfo> WorldInfo::checkedShardVotes(ShardNum shard, const RoundState& rs,
                                                   const std::vector<VoteInfo>& votes) const {
  std::vector<VoteInfo> out;
  if (!shardVoteChecker) return out;
  for (const VoteInfo& v : votes)
    if (!hasVoter(out, v.Voter) && shardVoteChecker->CheckShardVote(shard, rs, v)) out.push_back(v);
  return out;
}

uint64_t WorldInfo::checkedVoteTotal(ShardNum shard, const RoundState& rs) const {
  uint64_t total = 0;
  for (const VoteInfo& v : checkedShardVotes(shard, rs, rs.Validators)) total += v.Weight;
  return total;
}

// Takes in a state from another node by comparing it with the latest stored one: same round merges
// votes, direct successor is appended, and a later state on an older predecessor may replace the
// local branch. Code 0 means nothing was taken, 1 means the state was stored or, with an error,
// that storing failed, and 2 means it was refused. prevSubPros and prevVoter are the sender's view
// of the predecessor.
std::pair<int, Error> WorldInfo::PushShardRS(ShardNum shard, const RoundState& rs,
                                             const std::vector<SubProposer>& prevSubPros,
                                             const std::vector<VoteInfo>& prevVoter) {
  ShardInfo* si = GetShardInfo(shard);
  if (!si) return {0, util::cerrors::New(util::cerrors::E_InvalidShard)};
  if (rs.Core.NextRound < si->GetBaseRound()) return {0, Error::Text("invalid rs round")};
  ShardsStorage& st = storage.shardsStorage;

  if (RoundStatePtr lrs = si->GetLatestRoundState(st)) {
    const RoundNum lr = lrs->Core.NextRound;
    if (rs.Core.NextRound < lr) return {0, {}};
    if (rs.Core.NextRound == lr) {
      // Two states of one round may differ in votes and sub-proposers, but not in their core.
      if (!lrs->Core.Equal(rs.Core)) return {2, util::cerrors::New(util::cerrors::E_ConflictingRS)};
      if (lrs->CalculateLinkHash() == rs.CalculateLinkHash()) return {0, {}};
      // The stored state is shared with the cache and perhaps latestVRS, so the merge works on a
      // copy and leaves both as they were if nothing is gained.
      auto merged = std::make_shared<RoundState>(lrs->DeepCopy());
      bool grew = false;
      // The votes sign the stored state's proposer and core.
      for (const VoteInfo& v : checkedShardVotes(shard, *lrs, rs.Validators)) {
        // The stored vote wins, so a voter cannot change its weight by sending a second vote.
        if (hasVoter(merged->Validators, v.Voter)) continue;
        merged->Validators.push_back(v);
        grew = true;
      }
      for (const SubProposer& sp : rs.SubProposers) {
        if (hasSubProposer(merged->SubProposers, sp.Proposer) || !shardVoteChecker ||
            !shardVoteChecker->CheckShardSubProposer(shard, *lrs, sp))
          continue;
        merged->SubProposers.push_back(sp);
        grew = true;
      }
      if (!grew) return {0, {}};
      if (si->pushRS(merged, st)) return {1, Error::Text("shard info store failed : updateRS")};
      return {1, {}};
    }
    if (rs.Core.PrevNextRound == lr) {
      // The link hash also depends on the predecessor's votes, so the sender may have linked to
      // the same core with another vote set. The predecessor is then rebuilt from the sender's
      // lists, and kept only if it gives exactly PrevLink.
      if (lrs->CalculateLinkHash() != rs.Core.PrevLink) {
        auto replaced = std::make_shared<RoundState>(lrs->DeepCopy());
        replaced->Validators = prevVoter;
        replaced->SubProposers = prevSubPros;
        const bool votesOk = checkedShardVotes(shard, *lrs, prevVoter).size() == prevVoter.size() &&
                             std::all_of(prevSubPros.begin(), prevSubPros.end(), [&](const SubProposer& sp) {
                               return shardVoteChecker && shardVoteChecker->CheckShardSubProposer(shard, *lrs, sp);
                             });
        if (!votesOk || replaced->CalculateLinkHash() != rs.Core.PrevLink)
          return {2, Error::Text("rs prevlink is invalid")};
        // The predecessor is stored before its successor, so that the new state's PrevLink matches
        // what lies below it.
        if (si->pushRS(replaced, st)) return {1, Error::Text("shard info store failed : pushRS - lrs")};
      }
    } else {
      // A newer state that does not follow the latest: it may replace the
      // local branch from its sibling on when it carries more votes.
      uint64_t total = 0;
      RoundStatePtr r = lrs;
      // Walks down to the local sibling, the state with the same predecessor round as rs, adding
      // votes on the way. With 28, 29 and 30 stored and a new 31 after 28, it adds the votes of 30
      // and stops at 29.
      while (r && r->Core.PrevNextRound > rs.Core.PrevNextRound) {
        total += storedVoteTotal(*r);
        // A state whose predecessor round is not below its own would keep the walk from ending.
        if (r->Core.PrevNextRound >= r->Core.NextRound) {
          r = nullptr;
          break;
        }
        r = si->GetRoundState(r->Core.PrevNextRound, st);
      }
      // GetRoundState may have landed on a lower round, so the sibling's links are compared in
      // full. The first condition refuses a predecessor above the local top, such as 32 when the
      // top is 30.
      if (rs.Core.PrevNextRound <= lr && r && r->Core.PrevNextRound == rs.Core.PrevNextRound &&
          r->Core.PrevLink == rs.Core.PrevLink && r->Core.NextRound > rs.Core.PrevNextRound) {
        total += storedVoteTotal(*r);
      } else {
        total = 0;
      }
      // A total of 0 stands for no usable sibling. Otherwise an equal weight is enough: a local
      // branch of 3 votes gives way to 3 accepted ones.
      if (total == 0 || checkedVoteTotal(shard, rs) < total) return {2, Error::Text("prev round error")};
      // Cuts the sibling and everything above it; for sibling 29 the chain then ends at 28.
      if (si->deleteAfter(r->Core.NextRound - 1, st)) return {1, Error::Text("shard info store failed : deleteAfter")};
      if (!si->incentives.empty()) {
        RoundStatePtr top = si->GetLatestRoundState(st);
        if (top && top->Core.NextRound < si->incentives.front().Round) return {2, {}};
      }
    }
  }

  RoundStatePtr prevRS = si->GetRoundState(rs.Core.PrevNextRound, st);
  // Round 1 needs no predecessor. A shard without states therefore starts at round 1 here, or is
  // filled by pushing on the ShardInfo directly.
  if (rs.Core.NextRound >= 2 && !prevRS) return {2, Error::Text("prev RS not found")};
  {
    RoundStatePtr top = si->GetLatestRoundState(st);
    const bool ok = top ? rs.Core.CheckIncentiveHash(&top->Core.IncentiveHash) : rs.Core.CheckIncentiveHash(nullptr);
    util::assert::Should(ok, "invalid incentive hash");
  }
  if (si->pushRS(std::make_shared<RoundState>(rs.DeepCopy()), st))
    return {1, Error::Text("shard info store failed : pushRS")};
  if (const IncentiveInfo* inc = rs.GetIncentive()) {
    // Taking only newer records keeps the list sorted with the newest first, which the lookups in
    // ShardInfo depend on.
    if (si->incentives.empty() || si->incentives.front().Round < rs.Core.NextRound) {
      // Each record links to the hash of the one before it; the first links to an all-zero digest.
      const Digest expected = si->incentives.empty() ? Digest{} : si->incentives.front().CalculateHash();
      util::assert::Should(inc->PrevLink == expected, "invalid incentive info");
      si->incentives.insert(si->incentives.begin(), *inc->deepCopy());
      if (si->incentives.size() > 3) si->incentives.resize(3);
    }
  }
  if (!storeShardInfo(shard)) return {1, Error::Text("shard info store failed : shardInfo")};
  return {1, {}};
}

bool WorldInfo::HasShardRSList(RoundNum round, const DiffList& roundDiffs) const {
  const auto& diffs = roundDiffs.Diffs();
  for (const ShardInfoPtr& s : shards) {
    if (s->id < 0 || static_cast<size_t>(s->id) >= diffs.size()) continue;
    // With round 20 and a diff of 3, the shard must have reached validated round 17; being further
    // ahead also passes. Shards outside the diff list are not asked for.
    const RoundNum needed = round - diffs[static_cast<size_t>(s->id)];
    if (s->GetLatestValidatedRound() < needed) return false;
  }
  return true;
}

std::pair<ShardNum, ShardNum> WorldInfo::CountShardRS(RoundNum round) const {
  ShardNum count = 0, total = 0;
  for (const ShardInfoPtr& s : shards) {
    if (s->GetBaseRound() > round) continue;
    ++total;
    // A shard that has already moved past the round is in the total but not in the count.
    if (s->GetLatestValidatedRound() == round) ++count;
  }
  return {count, total};
}

std::vector<ShardNum> WorldInfo::GetRegionalShardList(RoundNum round, ShardNum shard) const {
  const ShardNum n = GetTotalShardCountAtRound(round);
  std::vector<ShardNum> out;
  if (shard < 0 || shard >= n) return out;
  out.push_back(shard);
  // Neighbours differ from the shard in one bit of the number. Among 6 shards, shard 1 gives 1, 0,
  // 3, 5, and shard 3 gives 3, 2, 1, since 7 does not exist.
  for (int64_t bit = 1; bit < n; bit <<= 1) {
    const int64_t other = static_cast<int64_t>(shard) ^ bit;
    if (other < n) out.push_back(static_cast<ShardNum>(other));
  }
  return out;
}

void WorldInfo::pruneShardRS(ShardInfo* shardInfo, RoundNum pruneRound, int minCount) {
  if (!shardInfo) return;
  // The lower of the two bounds wins, so the newest minCount stored rounds survive even a very
  // high pruneRound.
  const RoundNum before = std::min(pruneRound, shardInfo->SearchPrevRSRound(minCount));
  store::NoteFailedWrite("shrs", shardInfo->deleteBefore(before, storage.shardsStorage));
}

void WorldInfo::PruneShardsInfo(const WorldRoundState& lwrs) {
  const RoundNum pr = lwrs.Core.PrevNextRound;
  WorldRoundStatePtr w = GetValidatedWorldRoundState(pr >= 2 ? pr - 1 : 1);
  if (!w) return;
  // Goes back two validated world states from lwrs, and prunes by the older one. Near the start of
  // the chain, w serves as both.
  WorldRoundStatePtr p = w->Core.PrevNextRound > 1 ? GetValidatedWorldRoundState(w->Core.PrevNextRound - 1) : w;
  if (!p) return;
  for (ShardNum i = 0; i < w->Core.RoundDiffs.GetCount(); ++i) {
    const int diff = p->GetRoundDiff(i);
    // The diff is how far the shard's round lies behind the world round: world round 50 with a
    // diff of 2 gives 48, and deleteBefore keeps 48 itself. A negative diff has no such round, and
    // the bound moves just past the world round.
    const RoundNum pruneRound = diff < 0 ? p->Core.NextRound + 1 : p->Core.NextRound - static_cast<RoundNum>(diff);
    pruneShardRS(GetShardInfo(i), pruneRound, 9);
  }
  PruneLockStakeInfo();
}

std::optional<types::MerkleProof> WorldInfo::GenerateShardProof(const types::MerkleProof* proof, ShardNum shard) {
  std::vector<Digest> list;
  int index = -1;
  for (const ShardInfoPtr& s : shards) {
    if (s->id == shard) index = static_cast<int>(list.size());
    // A shard without a validated state still takes a leaf, so the positions of the others hold.
    // The index is the place in this list, not the shard number.
    list.push_back(s->latestVRS ? s->latestVRS->Core.AcctHash : Digest{});
  }
  if (index < 0) return std::nullopt;
  return types::GenerateProofFromDigestArray(proof, list, index, true).first;
}

std::pair<bool, Error> WorldInfo::VerifyTxWorldProof(const TxListWithProof& txInfo, const types::TxData& tx) {
  Digest goal = tx.PrevLink;
  // The field holds the round plus one, which leaves 0 free to mean that the proof leads to
  // tx.PrevLink instead of a world root.
  if (txInfo.CheckRoundP1 != 0) {
    WorldRoundStatePtr w = GetValidatedWorldRoundState(txInfo.CheckRoundP1 - 1);
    if (!w) return {false, Error::Text("invalid check round")};
    goal = w->Core.RootHash;
  }
  return verifyTxProof(txInfo.Txs, static_cast<int>(txInfo.Txs.size()), txInfo.Proof, goal);
}

std::pair<bool, Error> WorldInfo::VerifyTxShardProof(ShardNum shard, const TxListWithShardProof& txInfo) {
  ShardInfo* si = GetShardInfo(shard);
  if (!si) return {false, Error::Text("invalid shard")};
  RoundStatePtr rs = si->GetRoundState(txInfo.CheckRound, storage.shardsStorage);
  if (!rs || !IsValidatedRS(*rs)) return {false, Error::Text("invalid check round")};
  // The lookup may fall back to an earlier stored state, whose account hash says nothing about the
  // round asked for.
  if (rs->Core.NextRound < txInfo.CheckRound) return {false, util::cerrors::New(util::cerrors::E_OutdatedRS)};
  return txInfo.Verify(rs->Core.AcctHash);
}

}  // namespace qc::ledger::world
