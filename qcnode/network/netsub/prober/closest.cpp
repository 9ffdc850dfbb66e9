// Closest-peer selection, lookups and relay peers.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "network/netsub/prober/prober.h"
#include "types/core/switches.h"
#include "crypto/grand/grand.h"
#include "util/gutil/generic_util.h"

namespace qc::network::netsub::prober {

namespace {
bool containsId(const Peers& l, const NodeID& id) {
  for (const auto& p : l)
    if (p.ID == id) return true;
  return false;
}

bool idLess(const NodeID& a, const NodeID& b) { return a < b; }

// The node-id distance as a relay rank: -1 (the own id) counts as 16.
int relayDistance(const NodeID& a, const NodeID& own) {
  const int d = a.CalcDistance(own);
  return d == -1 ? 16 : d;
}

// now - age without overflow; an age below 0 (a claim of life in the
// future) counts as 0.
TimeDuration aliveTimeFromAge(LocalTime now, TimeDuration age) {
  if (age.ns <= 0) return TimeDuration(now);
  // The test adds to the minimum because now - age.ns itself could overflow; the sum cannot, as
  // age.ns is above 0 here. With now 100 and age 30 the result is the time 70.
  if (now < std::numeric_limits<int64_t>::min() + age.ns) return TimeDuration(std::numeric_limits<int64_t>::min());
  return TimeDuration(now - age.ns);
}
}  // namespace

Peer Prober::selfForResult() {
  // Sets FromID in the record that With hands over by reference, not just in the result; the
  // lambda's return type makes what comes back a copy.
  return self_->With([](Peer& me) {
    me.FromID = me.ID;
    return me;
  });
}

// With cfg.Alive off a peer passes without a timer query; with it on, cfg.Ban decides whether
// banned peers count as alive.
bool Prober::aliveForSelection(const Peer& p, const ClosestConfig& cfg, LocalTime now) {
  return !cfg.Alive || timer_->IsAliveTime(p.ID.AsBinStr(), cfg.Ban, now);
}

// The selections pass pooled records, so this writes into the table and needs mtxPeerpool_ held;
// copies made afterwards carry the value.
void Prober::setLastAliveTime(Peer& p) { p.LastAliveTime = timer_->GetLifeTime(p.ID.AsBinStr()); }

// The selections collect references to the pooled records (null standing
// for the own record) with a hash set for the duplicate test, and copy only
// what the cut keeps: a shuffled selection collects a whole start pool,
// which remote input can make long.
namespace {
struct Picked {
  std::vector<Peer*> refs;  // null: the own record
  std::unordered_set<NodeID, NodeIDHash> ids;
  bool add(Peer* p) {
    if (!ids.insert(p->ID).second) return false;
    refs.push_back(p);
    return true;
  }
  int64_t size() const { return static_cast<int64_t>(refs.size()); }
};
}  // namespace

// Callers hold mtxPeerpool_ and pass a delta of at least 1. Unshuffled selections stop collecting
// at delta, so they skip the cut and keep the order of collection. A shuffled one with 5 refs and
// delta 3 is mixed in place and cut to 3.
Peers Prober::pickedToPeers(std::vector<Peer*>& refs, int64_t delta) {
  if (static_cast<int64_t>(refs.size()) > delta) {
    for (size_t i = refs.size() - 1; i >= 1; --i) {
      const auto j = static_cast<size_t>(crypto::grand::Rand.Intn(static_cast<int64_t>(i)));
      std::swap(refs[i], refs[j]);
    }
    refs.resize(static_cast<size_t>(delta));
  }
  Peers out;
  out.reserve(refs.size());
  for (Peer* p : refs) out.push_back(p ? *p : selfForResult());
  return out;
}

Peers Prober::closestIntra(const Peer& target, int64_t delta, const ClosestConfig& cfg) {
  if (delta < 1) return {};
  std::unique_lock g(mtxPeerpool_);
  Picked picked;
  int k = target.ID.CalcDistance(id_);
  // -1 means the target has the own id: the own record may then lead the result, and the walk
  // starts at the last pool.
  if (k == -1) {
    if (!cfg.ExceptSelf) picked.refs.push_back(nullptr);
    k = prenv::NIDBytesLength - 1;
  }
  int64_t limit = delta;
  if (cfg.Shuffle) {
    const auto len = static_cast<int64_t>(kpools_[static_cast<size_t>(k)]->Len());
    // A shuffled selection collects up to this limit and not to delta: the length of the start
    // pool or BucketSize, whichever is larger. pickedToPeers then makes the cut.
    limit = len > prenv::BucketSize ? len : prenv::BucketSize;
  }
  const LocalTime now = types::GetCurrentTime();

  int order[prenv::NIDBytesLength];
  int n = 0;
  // Start pool first, then down to 0, then upward: k = 3 gives 3, 2, 1, 0, 4, 5 and so on.
  for (int d = k; d >= 0; --d) order[n++] = d;
  for (int d = k + 1; d < prenv::NIDBytesLength; ++d) order[n++] = d;
  std::array<KPoolBase::ElementPtr, prenv::NIDBytesLength> cursor{};
  // A pool walked to its end would give nothing new in a later pass (the
  // tests use one time and the table cannot change under the lock).
  std::array<bool, prenv::NIDBytesLength> exhausted{};

  bool done = false;
  // Goes round the pools in passes, taking up to CollectEa new peers per pool each time, so that
  // one long pool does not fill the result alone. It ends at the limit or after a pass that added
  // nothing, so fewer than delta peers may come back.
  while (!done) {
    bool added = false;
    for (int d : order) {
      const auto di = static_cast<size_t>(d);
      if (exhausted[di]) continue;
      KPool& pool = *kpools_[di];
      int64_t count = 0;
      bool reachedEnd = true;
      // Resumes after the last pick. If that pick was the pool's last element, the cursor is null
      // and the walk restarts at the front; add refuses the ids already taken, and the pool then
      // counts as exhausted.
      for (auto e = cursor[di] ? cursor[di] : pool.Front(); e; e = e->Next()) {
        if (picked.size() >= limit) {
          done = true;
          reachedEnd = false;
          break;
        }
        Peer& p = *e->Value;
        if (!aliveForSelection(p, cfg, now)) continue;
        if (p.SID != target.SID && !cfg.SelfHasNoShardId) continue;
        setLastAliveTime(p);
        if (!picked.add(&p)) continue;
        added = true;
        // count rises only for new peers. A CollectEa of 0 or less sets no bound, so a pool is
        // walked to its end before the next one.
        if (cfg.CollectEa > 0 && ++count >= cfg.CollectEa) {
          cursor[di] = e->Next();
          reachedEnd = false;
          break;
        }
      }
      if (reachedEnd) exhausted[di] = true;
      if (done || picked.size() >= limit) {
        done = true;
        break;
      }
    }
    if (!added) break;
  }
  return pickedToPeers(picked.refs, delta);
}

// Walks skpools_ from index 0 and takes from each pool as much as the limit allows; CollectEa and
// ExceptSelf play no part here.
Peers Prober::myClosestInter(int64_t delta, const ClosestConfig& cfg) {
  if (delta <= 0) return {};
  std::unique_lock g(mtxPeerpool_);
  int64_t limit = delta;
  if (cfg.Shuffle) {
    const auto len = static_cast<int64_t>(skpools_[0]->Len());
    limit = len > prenv::ShardBucketSize ? len : prenv::ShardBucketSize;
  }
  const LocalTime now = types::GetCurrentTime();
  const ShardNum mySid = GetMyShard();
  Picked picked;
  for (auto& pool : skpools_) {
    for (auto e = pool->Front(); e; e = e->Next()) {
      if (picked.size() >= limit) goto collected;
      Peer& p = *e->Value;
      if (!aliveForSelection(p, cfg, now)) continue;
      setLastAliveTime(p);
      if (p.SID != mySid) picked.add(&p);
    }
  }
collected:
  return pickedToPeers(picked.refs, delta);
}

Peers Prober::closestInter(const Peer& target, int64_t delta, const ClosestConfig& cfg) {
  if (delta <= 0) return {};
  std::unique_lock g(mtxPeerpool_);
  const LocalTime now = types::GetCurrentTime();
  const ShardNum maxShard = maxShardNum_.load();
  Peers result;
  result.reserve(static_cast<size_t>(std::max<int64_t>(std::min<int64_t>(delta, 4096), static_cast<int64_t>(peerpool_.size() / 2))));
  std::vector<std::pair<int64_t, PeerRef>> candidates;
  candidates.reserve(peerpool_.size());
  const bool stopped = util::gutil::MapEnum(peerpool_, idLess, [&](const NodeID&, const PeerRef& p) {
    if (p->SID == target.SID) return false;
    if (!aliveForSelection(*p, cfg, now)) return false;
    setLastAliveTime(*p);
    const int64_t s = types::CalcShardDistanceHypercube(p->SID, target.SID, maxShard);
    if (cfg.Shuffle) {
      // The random part stays below 1000, so it mixes only peers of equal shard distance: distance
      // 2 gives 2000 to 2999, and distance 3 starts at 3000.
      candidates.emplace_back(s * 1000 + crypto::grand::Rand.Intn(1000), p);
    } else if (s == 1) {
      if (!containsId(result, p->ID)) {
        result.push_back(*p);
        if (static_cast<int64_t>(result.size()) >= delta) return true;
      }
    } else {
      candidates.emplace_back(s, p);
    }
    return false;
  });
  if (stopped) return result;
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [dist, p] : candidates) {
    if (static_cast<int64_t>(result.size()) >= delta) break;
    if (containsId(result, p->ID)) continue;
    result.push_back(*p);
  }
  return result;
}

std::pair<Peers, Peers> Prober::MyClosestPeers(ClosestPeerSize delta, ClosestConfig cfg) {
  const Peer me = self_->Get();
  // Without an own shard there is no intra/inter split: the first list holds at most the own
  // record, the second the selected peers of any shard. ExceptSelf is forced there so that the own
  // record does not come twice.
  if (me.SID == -1) {
    Peers intra;
    if (!cfg.ExceptSelf) intra.push_back(selfForResult());
    ClosestConfig any = cfg;
    any.ExceptSelf = true;
    any.SelfHasNoShardId = true;
    return {std::move(intra), closestIntra(me, delta.Inter, any)};
  }
  Peers intra = closestIntra(me, delta.Intra, cfg);
  return {std::move(intra), myClosestInter(delta.Inter, cfg)};
}

std::pair<Peers, Peers> Prober::ClosestPeers(const Peer& target, ClosestPeerSize delta, ClosestConfig cfg) {
  if (target.SID == -1) {
    ClosestConfig any = cfg;
    any.SelfHasNoShardId = true;
    return {Peers{}, closestIntra(target, delta.Intra, any)};
  }
  Peers intra = closestIntra(target, delta.Intra, cfg);
  return {std::move(intra), closestInter(target, delta.Inter, cfg)};
}

std::pair<Peers, Peers> Prober::ClosestWithoutSetLatestClosest(const ClosestPeerSize& delta) {
  const ClosestConfig cfg{false, true, false, true, CollectClosestEa, false};
  return MyClosestPeers(delta, cfg);
}

std::pair<Peers, Peers> Prober::Closest(const ClosestPeerSize* delta) {
  // Held across the selection, which takes mtxPeerpool_ in turn. Code that holds mtxPeerpool_ must
  // therefore not wait for this lock, or the two could deadlock.
  std::unique_lock g(mtxLatest_closest_);
  const ClosestPeerSize sizes = delta ? *delta : prenv::Delta;
  auto res = ClosestWithoutSetLatestClosest(sizes);
  latest_intra_closest_ = res.first;
  latest_inter_closest_ = res.second;
  return res;
}

void Prober::SetLatestClosest(Peers intra, Peers inter) {
  std::unique_lock g(mtxLatest_closest_);
  latest_intra_closest_ = std::move(intra);
  latest_inter_closest_ = std::move(inter);
}

std::pair<Peers, Peers> Prober::GetLatestClosest() {
  std::unique_lock g(mtxLatest_closest_);
  return {latest_intra_closest_, latest_inter_closest_};
}

// Gives true only when the latest set for that side holds at least the prenv::Delta count and id
// is not in it; while the set is shorter, every id gets false.
bool Prober::IsOutOfClosest(const NodeID& id, ShardNum sid) {
  std::unique_lock g(mtxLatest_closest_);
  const bool intra = sid == GetMyShard();
  const Peers& set = intra ? latest_intra_closest_ : latest_inter_closest_;
  const int64_t size = intra ? prenv::Delta.Intra : prenv::Delta.Inter;
  if (static_cast<int64_t>(set.size()) < size || containsId(set, id)) return false;
  return true;
}

Peers Prober::GetClosestRelayPeers(const NodeID& targetId, const std::function<bool(const NodeID&)>& exclude) {
  Peers intra, inter;
  {
    std::shared_lock g(mtxLatest_closest_);
    intra = latest_intra_closest_;
    inter = latest_inter_closest_;
  }
  std::unique_lock g(mtxPeerpool_);
  const int t = relayDistance(targetId, id_);
  // The relay ranking: |t - p| per peer, excluded peers 17 further; taken
  // smallest first (equal ranks in the order met).
  std::vector<std::pair<int, const Peer*>> ranked;
  ranked.reserve(intra.size() + inter.size());
  for (const Peers* set : {&intra, &inter}) {
    for (const auto& p : *set) {
      // With t = 5 a peer of rank 3 gets key 2, or 19 if excluded: it moves back but stays in the
      // list.
      int key = std::abs(t - relayDistance(p.ID, id_));
      if (exclude && exclude(p.ID)) key += 17;
      ranked.emplace_back(key, &p);
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Peers out;
  for (const auto& [key, p] : ranked)
    if (!containsId(out, p->ID)) out.push_back(*p);
  return out;
}

// Hands the demander to Update, then answers with the peers closest to it and the own record. That
// record is added if the reply has fewer than BucketSize entries; otherwise it replaces the entry
// with the largest distance from p, provided the own distance is smaller.
std::shared_ptr<DiscoveredNodes> Prober::LookupNodeToReply(Peer p, ClosestPeerSize delta) {
  (void)Update(p);
  auto r = std::make_shared<DiscoveredNodes>();
  r->Sender = self_->Get();
  const ClosestConfig cfg{true, true, true, false, CollectClosestEa, false};
  auto [intra, inter] = ClosestPeers(p, delta, cfg);
  r->Peers = std::move(intra);
  r->Peers.insert(r->Peers.end(), inter.begin(), inter.end());
  if (static_cast<int64_t>(r->Peers.size()) < prenv::BucketSize) {
    if (!containsId(r->Peers, id_)) r->Peers.push_back(selfForResult());
    return r;
  }
  int best = std::numeric_limits<int>::min();
  size_t at = 0;
  for (size_t i = 0; i < r->Peers.size(); ++i) {
    const int dv = r->Peers[i].ID.CalcDistance(p.ID);
    // Strict, so the first of equal maxima is kept: distances 4, 9, 9 pick index 1. An own
    // distance of 6 then replaces that entry, one of 9 does not.
    if (dv > best) {
      best = dv;
      at = i;
    }
  }
  if (p.ID.CalcDistance(id_) < best) r->Peers[at] = selfForResult();
  return r;
}

std::shared_ptr<DiscoveredNodes> Prober::GetLookupNodes(Peer& demander, std::optional<ClosestPeerSize> delta) {
  auto r = LookupNodeToReply(demander, delta ? *delta : prenv::Delta);
  demander.FromID = id_;
  if (G_Add_Self_Node.load()) r->Peers.push_back(self_->Get());
  return r;
}

void Prober::AppendLookupNodesFromBoot(DiscoveredNodes& peerlist) {
  Peers& l = peerlist.Peers;
  for (size_t i = l.size(); i-- > 1;) {
    const auto j = static_cast<size_t>(crypto::grand::Rand.Intn(static_cast<int64_t>(i)));
    std::swap(l[i], l[j]);
  }
  for (const auto& entry : l) {
    const LocalTime now = types::GetCurrentTime();
    // The entry's LastAliveTime is read as an age and turned into a time on the local clock. The
    // timer is told before Update, because a peer without a timer record counts as dead.
    timer_->ResetAliveTimeIfNotExist(entry.ID.AsBinStr(), entry.SID, aliveTimeFromAge(now, entry.LastAliveTime));
    (void)Update(entry);
  }
}

std::vector<PeerRef> Prober::GetRandomSelectedNodes(int64_t num, bool includeBan) {
  std::unique_lock g(mtxPeerpool_);
  const auto n = static_cast<int64_t>(peerpool_.size());
  num = std::min(num, n);
  std::vector<PeerRef> out;
  if (num <= 0) return out;
  std::vector<NodeID> keys;
  keys.reserve(peerpool_.size());
  for (const auto& kv : peerpool_) keys.push_back(kv.first);
  if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST) std::sort(keys.begin(), keys.end());
  // The chance per peer, out of 100000: 10 of 40 gives 25000, or one in four, and num = n gives
  // 100000, which every draw passes. Peers missed by the draw or skipped as banned are not made up
  // for, so the result can be shorter than num.
  const int64_t threshold = num * 100000 / n;
  for (const auto& key : keys) {
    if (crypto::grand::Rand.Intn(100000) >= threshold) continue;
    const Peer& p = *peerpool_.at(key);
    if (!includeBan && timer_->IsBanTime(key.AsBinStr(), p.SID)) continue;
    out.push_back(std::make_shared<Peer>(p));
    if (static_cast<int64_t>(out.size()) >= num) break;
  }
  return out;
}

}  // namespace qc::network::netsub::prober
