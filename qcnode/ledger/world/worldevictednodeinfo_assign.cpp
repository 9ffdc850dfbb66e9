/*
 * Decides which shard each listed host goes to and writes that decision into the world's records.
 * A call collects the unassigned records in a fixed order, describes the shards as survey inputs
 * at their own check rounds, lets a planner name one shard per candidate, and applies the plan
 * record by record. Both planners walk the hosts in digest order and give the shards turns, one by
 * weights that run down, the other by plain rotation. Records, candidates and plan share one
 * index, so their order must not change between collecting and applying.
 */
#include "ledger/world/worldevictednodeinfo_assign.h"

#include "ledger/world/worldinfo.h"

#include <algorithm>
#include <numeric>

#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using types::Currency;
using types::Digest;

namespace clog = util::clog;
using util::strfmt::Sprintf;

namespace {

constexpr int64_t kVulnerabilityScale = 1000000000000000000LL;  // 10^18

// Wrapping signed arithmetic: the same result on every node, never undefined.
int64_t wrapAdd(int64_t a, int64_t b) {
  // Unsigned addition wraps modulo 2^64, so INT64_MAX plus 1 comes out as INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Filled by surveyAssignShards for both planners; total also counts the excluded shards and serves
// the become-host average.
struct assignSurvey {
  std::vector<size_t> eligible;      // shard indices, in index order
  std::vector<std::string> exclude;  // per shard index; empty for an eligible shard
  Currency total;                    // PivotStake of every surveyed shard
};

// False when a shard has no incentive record at its check round.
bool surveyAssignShards(int64_t tag, RoundNum round, const std::vector<AssignShardInput>& shards, assignSurvey& out) {
  out.exclude.assign(shards.size(), std::string());
  for (size_t i = 0; i < shards.size(); ++i) {
    const AssignShardInput& s = shards[i];
    // One shard without a record stops the whole plan: the planners return an empty shardOf and
    // applyAssignPlan changes nothing. The report is written only when the shard's index starts
    // above checkRound + 1, for example check round 10 with a bottom of 12.
    if (s.incentive == nullptr) {
      if (s.rsBottom != 0 && s.checkRound + 1 < s.rsBottom)
        clog::PrintfAndReport(clog::CL_Evict_Assign, clog::L_CRITICAL_ERROR, false,
                              "N#%02d The check round of wrs is older than the prune round of shard rs. check "
                              "round:%d, bottom shard rs round:%d.\n",
                              tag, s.checkRound + 1, s.rsBottom);
      return false;
    }
    const IncentiveInfo& inc = *s.incentive;
    // Added before the exclusion tests, so an excluded shard still raises the total.
    out.total.Add_Set(inc.PivotStake);
    // Both ends belong to the window: with NewEpochRound 102 the shard is left out from round 100
    // through round 104.
    if (inc.SplitShard && inc.NewEpochRound - 2 <= round && round <= inc.NewEpochRound + 2) {
      out.exclude[i] = Sprintf("Upcoming Split:%dR", inc.NewEpochRound);
    } else if (round < s.checkRound + 2) {
      // A lag of 0 or 1 passes: at round 100 a check round of 99 is accepted and 98 is not.
      out.eligible.push_back(i);
    } else {
      out.exclude[i] = "No Consensus for 2R+";
    }
  }
  return true;
}

// Prints the hosts in the order the planner placed them, each with its final shard. A stricter
// itemLevel keeps the head line and leaves out the hosts.
void logAssignedOrder(int64_t tag, unsigned level, const std::string& head, const std::vector<size_t>& order,
                      const std::vector<AssignCandidate>& candidates, const std::vector<ShardNum>& shardOf,
                      unsigned itemLevel) {
  if (!clog::IsLogLevel(clog::CL_Evict_Assign, level)) return;
  // One line: the head, then the order when its level is logged too.
  std::string line = head;
  if (clog::IsLogLevel(clog::CL_Evict_Assign, itemLevel))
    for (size_t k : order)
      line += util::strfmt::Sprintf(" [%d:%.2x]", shardOf[k],
                                    types::Bytes(candidates[k].host.begin(), candidates[k].host.end()));
  clog::Printf(clog::CL_Evict_Assign, level, false, "%s\n", line);
}

struct assignCounts {
  std::vector<int> evicted, assigned;  // per shard index
};

// Matches by shard id, not by index, and feeds only the summary log lines. A host whose shard is
// not among the inputs is counted nowhere.
assignCounts countAssignments(const std::vector<AssignShardInput>& shards,
                              const std::vector<AssignCandidate>& candidates, const std::vector<ShardNum>& shardOf) {
  assignCounts c;
  c.evicted.assign(shards.size(), 0);
  c.assigned.assign(shards.size(), 0);
  for (size_t i = 0; i < shards.size(); ++i) {
    for (size_t k = 0; k < candidates.size(); ++k) {
      if (candidates[k].evictedShard == shards[i].id) ++c.evicted[i];
      if (shardOf[k] == shards[i].id) ++c.assigned[i];
    }
  }
  return c;
}

}  // namespace

// Sorts indices rather than candidates, so a planner can walk in digest order and still write each
// result at the candidate's own position. Two records of one host have equal digests; the stable
// sort then keeps them as they came.
std::vector<size_t> orderCandidatesByDigest(const std::vector<AssignCandidate>& candidates, const std::string& text) {
  std::vector<Digest> digests(candidates.size());
  for (size_t k = 0; k < candidates.size(); ++k) {
    types::DigestBuilder b;
    b.Write(types::ByteView(candidates[k].host.data(), candidates[k].host.size()));
    b.Write(types::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    digests[k] = b.Sum();
  }
  std::vector<size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&digests](size_t a, size_t b) { return digests[a] < digests[b]; });
  return order;
}

// Weighs each eligible shard by its lack of net stake and lets every placed host use up an equal
// portion d. Net stakes of 3 and 1 are shares of 0.75 and 0.25 of the scale, which turn into
// weights of 0.25 and 0.75; four hosts listed elsewhere cost 0.25 each, so shard 1 gets three and
// shard 0 gets one.
AssignPlan planEvictedNodeAssignment(int64_t tag, RoundNum round, const std::vector<AssignShardInput>& shards,
                                     const std::vector<AssignCandidate>& candidates,
                                     std::optional<ShardNum> splitParent) {
  AssignPlan plan;
  if (candidates.empty()) return plan;
  assignSurvey survey;
  if (!surveyAssignShards(tag, round, shards, survey)) return plan;

  // index is the position in shards, by which the log finds an entry after the sort. vulnerability
  // holds first the share of net stake, then the weight still left.
  struct ratio {
    size_t index;
    ShardNum shardId;
    Currency net;
    int64_t vulnerability;
  };
  std::vector<ratio> ratios;
  Currency netTotal;
  for (size_t i : survey.eligible) {
    const IncentiveInfo& inc = *shards[i].incentive;
    ratios.push_back({i, shards[i].id, inc.PivotStake.Sub(inc.EvictedStake), 0});
    netTotal.Add_Set(ratios.back().net);
  }
  // Without a positive net stake there is nothing to weigh by.
  if (netTotal.Sign() <= 0) ratios.clear();
  int64_t sum = 0;
  for (ratio& r : ratios) {
    // Multiplying first keeps the fraction through the integer division: 3 of 4 gives
    // 750000000000000000. A net total of zero never gets here, as ratios is empty by then.
    r.vulnerability = r.net.MulI64(kVulnerabilityScale).Div(netTotal);
    sum = wrapAdd(sum, r.vulnerability);
  }
  int64_t total = 0;
  // A single shard keeps its share as its weight; the inversion below would leave it sum minus
  // itself, which is 0, and it could take no host.
  if (ratios.size() == 1) {
    total = ratios[0].vulnerability;
  } else if (ratios.size() >= 2) {
    for (ratio& r : ratios) {
      r.vulnerability = wrapSub(sum, r.vulnerability);
      if (splitParent && r.shardId == *splitParent) r.vulnerability = wrapMul(r.vulnerability, 4);
      total = wrapAdd(total, r.vulnerability);
    }
    // The most vulnerable shard gets the first turn; equal weights keep the shard order, so ties
    // are settled the same way everywhere.
    std::stable_sort(ratios.begin(), ratios.end(),
                     [](const ratio& a, const ratio& b) { return a.vulnerability > b.vulnerability; });
  }
  // Saved for the log at the positions of the sorted ratios, because the walk uses the weights up.
  std::vector<int64_t> before;
  for (const ratio& r : ratios) before.push_back(r.vulnerability);

  const std::vector<size_t> order =
      orderCandidatesByDigest(candidates, Sprintf("round:%d,totalStake:%s", round, netTotal.String()));
  plan.shardOf.assign(candidates.size(), -1);
  size_t i = 0;
  if (!ratios.empty()) {
    // The weight one host costs. A total below the number of hosts would make it 0 and the weights
    // would never run down, hence the minimum of 1.
    int64_t d = total / static_cast<int64_t>(candidates.size());
    if (d == 0) d = 1;
    size_t k = 0;
    // Position of the shard passed over for the current host because it had listed that host; -1
    // when there is none.
    ptrdiff_t p = -1;
    while (i < order.size()) {
      // One weight of at least 1 guarantees that the skipping below ends in a placement.
      if (std::none_of(ratios.begin(), ratios.end(), [](const ratio& r) { return r.vulnerability >= 1; })) break;
      if (k >= ratios.size()) k = 0;
      ratio& r = ratios[k];
      const AssignCandidate& c = candidates[order[i]];
      // A used-up shard loses its turn, but any rest of 1 or more still pays for a whole host:
      // with d at 0.25 of the scale, a weight of 0.30 takes two hosts and ends below zero.
      if (r.vulnerability < 1) {
        ++k;
        continue;
      }
      const bool isSplitParent = splitParent && r.shardId == *splitParent;
      // The shard that listed the host is passed over once. If the walk comes back with p still
      // set, no other shard could take the host, so this one does. The split parent takes its own
      // hosts on the first visit.
      if (!isSplitParent && r.shardId == c.evictedShard && p != static_cast<ptrdiff_t>(k)) {
        p = static_cast<ptrdiff_t>(k);
        ++k;
        continue;
      }
      plan.shardOf[order[i]] = r.shardId;
      r.vulnerability = wrapSub(r.vulnerability, d);
      ++i;
      p = -1;
      ++k;
    }
  }
  // Whatever could not be weighed stays where it was listed.
  for (; i < order.size(); ++i) plan.shardOf[order[i]] = candidates[order[i]].evictedShard;

  if (!shards.empty() && clog::IsLogLevel(clog::CL_Evict_Assign, clog::L_CRITICAL_ERROR)) {
    const assignCounts counts = countAssignments(shards, candidates, plan.shardOf);
    std::string line = Sprintf("EvAsNode: Evicted: N[%.03d] round= %d: ", tag, round);
    const char* none = ratios.empty() ? "x" : "";
    for (size_t s = 0; s < shards.size(); ++s) {
      // Present for every shard, since the survey has returned true.
      const IncentiveInfo& inc = *shards[s].incentive;
      const char* mark = splitParent && shards[s].id == *splitParent ? "s" : "";
      std::string cell;
      auto it = std::find_if(ratios.begin(), ratios.end(), [s](const ratio& r) { return r.index == s; });
      // A shard missing from ratios was excluded by the survey or, when its reason is empty,
      // dropped because the net total was not positive.
      if (it == ratios.end()) {
        cell = Sprintf("[%d(%dR:%dE):%s(e:%d,a:%d)<%s>]%s%s ", s, inc.EndRound, inc.NewEpoch, inc.PivotStake.String(),
                       counts.evicted[s], counts.assigned[s],
                       survey.exclude[s].empty() ? std::string("No Stake") : survey.exclude[s], mark, none);
      } else {
        cell = Sprintf("[%d(%dR:%dE):%s,%s,%s,%d(e:%d,a:%d)]%s%s ", s, inc.EndRound, inc.NewEpoch,
                       inc.PivotStake.String(), inc.EvictedStake.String(), it->net.String(),
                       before[static_cast<size_t>(it - ratios.begin())] / 10000, counts.evicted[s], counts.assigned[s],
                       mark, none);
      }
      line = Sprintf("%s%-64s ", line, cell);
    }
    clog::Printf(clog::CL_Evict_Assign, clog::L_CRITICAL_ERROR, false, "%s\n", line);
  }
  logAssignedOrder(tag, clog::L_NORMAL_INFO, Sprintf("N#%02d assigns nodes for round %d:", tag, round), order,
                   candidates, plan.shardOf, clog::L_NORMAL_INFO);
  return plan;
}

// Rotates over the strong shards, one host per turn, without weights. Strong means a PivotStake of
// at least nine tenths of the average: stakes of 20, 50 and 30 give 100 * 9 / 10 / 3 = 30, so the
// shards with 50 and 30 share the hosts.
AssignPlan planBecomeHostAssignment(int64_t tag, RoundNum round, const std::vector<AssignShardInput>& shards,
                                    const std::vector<AssignCandidate>& candidates) {
  AssignPlan plan;
  if (candidates.empty()) return plan;
  assignSurvey survey;
  if (!surveyAssignShards(tag, round, shards, survey)) return plan;

  std::vector<size_t> sorted = survey.eligible;
  std::stable_sort(sorted.begin(), sorted.end(), [&shards](size_t a, size_t b) {
    return shards[a].incentive->PivotStake.Cmp(shards[b].incentive->PivotStake) > 0;
  });
  Currency average;
  // The divisor counts excluded shards too, matching the total they were added to.
  if (!shards.empty()) average = survey.total.MulI64(9).DivI64(10).DivI64(static_cast<int64_t>(shards.size()));
  size_t strongEnd = 0;  // index of the last strong shard in sorted
  for (size_t k = 0; k < sorted.size(); ++k) {
    if (shards[sorted[k]].incentive->PivotStake.Cmp(average) < 0) break;
    strongEnd = k;
  }
  // Where two shards are eligible, at least two take part, so a host listed by the strongest one
  // has another place to go.
  if (sorted.size() >= 2 && strongEnd == 0) strongEnd = 1;

  const std::vector<size_t> order = orderCandidatesByDigest(candidates, Sprintf("round:%d", round));
  plan.shardOf.assign(candidates.size(), -1);
  if (sorted.empty()) {
    for (size_t k : order) plan.shardOf[k] = candidates[k].evictedShard;
  } else {
    size_t s = 0;
    ptrdiff_t e = -1;
    for (size_t n = 0; n < order.size();) {
      if (s > strongEnd) s = 0;
      const AssignCandidate& c = candidates[order[n]];
      const ShardNum id = shards[sorted[s]].id;
      // The same single pass-over as in the evicted walk, with e in the role of p. With one
      // eligible shard, s wraps to 0 and the second visit places the host.
      if (c.evictedShard == id && e != static_cast<ptrdiff_t>(s)) {
        e = static_cast<ptrdiff_t>(s);
        ++s;
        continue;
      }
      plan.shardOf[order[n]] = id;
      ++n;
      e = -1;
      ++s;
    }
  }

  if (!shards.empty() && clog::IsLogLevel(clog::CL_Evict_Assign, clog::L_CRITICAL_ERROR)) {
    const assignCounts counts = countAssignments(shards, candidates, plan.shardOf);
    std::string line = Sprintf("EvAsNode: BecomeH: N[%.03d] round= %d: ", tag, round);
    const char* none = sorted.empty() ? "x" : "";
    for (size_t s = 0; s < shards.size(); ++s) {
      const IncentiveInfo& inc = *shards[s].incentive;
      std::string cell;
      auto pos = std::find(sorted.begin(), sorted.end(), s);
      if (pos == sorted.end()) {
        cell = Sprintf("[%d(%dR:%dE):%s(e:%d,a:%d)<%s>]%s%s ", s, inc.EndRound, inc.NewEpoch, inc.PivotStake.String(),
                       counts.evicted[s], counts.assigned[s], survey.exclude[s], "", none);
      } else {
        const bool strong = static_cast<size_t>(pos - sorted.begin()) <= strongEnd || sorted.size() == 1;
        cell = Sprintf("[%d(%dR:%dE):%s(e:%d,a:%d)]%s%s ", s, inc.EndRound, inc.NewEpoch, inc.PivotStake.String(),
                       counts.evicted[s], counts.assigned[s], strong ? "S" : "", none);
      }
      line = Sprintf("%s%-64s ", line, cell);
    }
    clog::Printf(clog::CL_Evict_Assign, clog::L_CRITICAL_ERROR, false, "%s\n", line);
  }
  logAssignedOrder(tag, clog::L_NORMAL_INFO,
                   Sprintf("N#%02d assigns BecomeHost %d node(s) for round %d :", tag, candidates.size(), round), order,
                   candidates, plan.shardOf, clog::L_MINOR_INFO);
  return plan;
}

// ---------------------------------------------------------------------------
// Applying the plans to the world's records

namespace {

// A shard that is 3 rounds behind is judged at round 97 when round is 100. A shard number outside
// the list counts as up to date.
RoundNum assignCheckRound(RoundNum round, const difflist::DiffList& roundDiffs, ShardNum shard) {
  if (shard < 0 || shard >= roundDiffs.GetCount()) return round;
  const uint16_t d = roundDiffs.Diffs()[static_cast<size_t>(shard)];
  return d > 0 ? round - d : round;
}

// The length of roundDiffs sets how many shards are surveyed. An unknown shard still gets an
// input, without an incentive record, so that the survey stops. The incentive pointers lead into
// the world's own records and must be used before those change.
std::vector<AssignShardInput> assignSurveyInputs(const WorldInfo& world, RoundNum round,
                                                 const difflist::DiffList& roundDiffs) {
  std::vector<AssignShardInput> out;
  for (ShardNum i = 0; i < roundDiffs.GetCount(); ++i) {
    AssignShardInput in;
    const ShardInfo* si = world.GetShardInfo(i);
    in.id = si ? si->id : i;
    in.checkRound = assignCheckRound(round, roundDiffs, in.id);
    if (si) {
      for (const IncentiveInfo& inc : si->incentives) {
        if (inc.Round <= in.checkRound) {
          in.incentive = &inc;
          break;
        }
      }
      in.rsBottom = si->rsChunks.GetBottomPos();
    }
    out.push_back(in);
  }
  return out;
}

}  // namespace

// A record qualifies once the shard that listed it has itself reached the eviction round: at round
// 100, with that shard 3 behind, an EvictedRound of 98 has to wait. The pointers returned are the
// map's own records, so assigning changes them in place.
EvictedNodeInfoList WorldGlobalInfo::getUnassignedNodeInfo(RoundNum round, const difflist::DiffList& roundDiffs,
                                                           bool becomeHost) const {
  EvictedNodeInfoList out;
  for (const auto& [addr, list] : evictedNodeInfos) {
    for (const EvictedNodeInfoPtr& e : list) {
      if (e->EvictedRound <= assignCheckRound(round, roundDiffs, e->EvictedShard) && e->AssignedRound == 0 &&
          e->BecomeHost == becomeHost)
        out.push_back(e);
    }
  }
  // Makes the order independent of the map's iteration; it also decides between candidates with
  // equal digests.
  std::stable_sort(out.begin(), out.end(),
                   [](const EvictedNodeInfoPtr& a, const EvictedNodeInfoPtr& b) { return a->compare(*b) < 0; });
  return out;
}

// Setting AssignedRound is what keeps the record out of later getUnassignedNodeInfo results.
void WorldGlobalInfo::assignShardToEvictedNode(const EvictedNodeInfoPtr& info, ShardNum shard, RoundNum round) {
  util::assert::Should(info != nullptr, "no evicted node info to assign");
  if (!info) return;
  info->AssignedShard = shard;
  info->AssignedRound = round;
  (void)storeEvictedNodeInfo(info->Host);
}

namespace {

EvictedNodeInfoList applyAssignPlan(WorldGlobalInfo& g, int64_t tag, RoundNum round, const EvictedNodeInfoList& list,
                                    const AssignPlan& plan) {
  // After a stopped survey shardOf is empty while list is not; the records stay unassigned and
  // come up again in a later call.
  if (plan.shardOf.size() != list.size()) return {};
  for (size_t k = 0; k < list.size(); ++k) g.assignShardToEvictedNode(list[k], plan.shardOf[k], round);
  EvictedNodeInfoList moving;
  for (const EvictedNodeInfoPtr& e : list) {
    // A host that stays has no other shard to wait for, so it counts as accepted in the assigning
    // round and is left out of the returned list.
    if (e->AcceptedRound == 0 && e->AssignedShard == e->EvictedShard) {
      e->AcceptedRound = e->AssignedRound;
      (void)g.storeEvictedNodeInfo(e->Host);
      clog::Printf(clog::CL_Evict_Assign, clog::L_NORMAL_INFO, false,
                   "N#%02d accepts nodes immediately because of the same shard for round %d: [%.2x]", tag, round,
                   types::Bytes(e->Host.begin(), e->Host.end()));
      continue;
    }
    moving.push_back(e);
  }
  return moving;
}

std::vector<AssignCandidate> assignCandidatesOf(const EvictedNodeInfoList& list) {
  std::vector<AssignCandidate> out;
  for (const EvictedNodeInfoPtr& e : list) out.push_back({e->Host, e->EvictedShard});
  return out;
}

}  // namespace

// The split parent is looked up only when addShardRound is 1; if the lookup fails, planning goes
// on without a favoured shard. The result holds only the records that change shard.
EvictedNodeInfoList WorldGlobalInfo::AssignEvictedNodes(RoundNum round, RoundNum addShardRound,
                                                        const difflist::DiffList& roundDiffs) {
  EvictedNodeInfoList list = getUnassignedNodeInfo(round, roundDiffs, false);
  if (list.empty()) {
    clog::Printf(clog::CL_Evict_Assign, clog::L_MINOR_INFO, false,
                 "N#%02d can't assign nodes because of the empty list for round %d.\n", tag(), round);
    return {};
  }
  if (!parent) return {};
  std::optional<ShardNum> splitParent;
  if (addShardRound == 1) {
    const NewShardResult next = parent->GetNewShard();
    util::assert::Should(!next.err, "no new shard for the split parent");
    if (!next.err) splitParent = next.parent;
  }
  const AssignPlan plan = planEvictedNodeAssignment(tag(), round, assignSurveyInputs(*parent, round, roundDiffs),
                                                    assignCandidatesOf(list), splitParent);
  return applyAssignPlan(*this, tag(), round, list, plan);
}

EvictedNodeInfoList WorldGlobalInfo::AssignBecomeHostNodes(RoundNum round, const difflist::DiffList& roundDiffs) {
  EvictedNodeInfoList list = getUnassignedNodeInfo(round, roundDiffs, true);
  if (list.empty()) {
    clog::Printf(clog::CL_Evict_Assign, clog::L_MINOR_INFO, false,
                 "N#%02d can't assign become-host nodes because of the empty list for round %d.\n", tag(), round);
    return {};
  }
  if (!parent) return {};
  const AssignPlan plan =
      planBecomeHostAssignment(tag(), round, assignSurveyInputs(*parent, round, roundDiffs), assignCandidatesOf(list));
  return applyAssignPlan(*this, tag(), round, list, plan);
}

}  // namespace qc::ledger::world
