// Table clean-up, bans and debug views.
#include <cstdio>

#include "network/netsub/prober/prober.h"
#include "network/netsub/prober/utils/utils.h"
#include "util/gutil/generic_util.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::netsub::prober {

namespace {
namespace DPF = utils::DEBUG_PRINT_FLAGS;

constexpr TimeDuration kBanRenewal = 60 * types::TimeSecond;

bool cleanupIdLess(const NodeID& a, const NodeID& b) { return a < b; }

// A node id printed as a reference to it: "&" and its hex digits (the
// precision limits the bytes, as for the id itself).
void renderIdRef(std::string& out, const void* v, const util::strfmt::Spec& spec) {
  const auto& id = *static_cast<const NodeID*>(v);
  // A negative prec prints the whole id; otherwise the precision is capped at the id's size, so
  // %.4x gives 4 bytes, or 8 hex digits.
  const size_t n = spec.prec < 0 ? id.size() : std::min<size_t>(id.size(), static_cast<size_t>(spec.prec));
  out += '&';
  out += id.toHex(n);
}
// Arg::Custom receives the address of id, so the id must stay alive until the formatting call has
// returned.
util::strfmt::Arg idRef(const NodeID& id) { return util::strfmt::Arg::Custom(&id, &renderIdRef); }

void logRemoved(const NodeID& own, const NodeID& removed, std::string_view tag) {
  utils::Print(DPF::ON, "blue", "%.4x : removed expired %.4x in the %s\n", own, idRef(removed), tag);
}

// Passes true to IsAliveTime, which counts banned peers as alive, so one line can show both Alive
// and Ban as true.
PeerInTable tableLine(ptimer::Ptimer& timer, const Peer& p, int64_t distance, LocalTime now) {
  const std::string key = p.ID.AsBinStr();
  return PeerInTable{p.ID, p.SID, distance, timer.IsAliveTime(key, true, now), timer.IsBanTime(key, p.SID),
                     timer.GetLifeTime(key)};
}
}  // namespace

// Removes at most one peer, the first expired one in list order, and returns its id, or nullopt
// when none has expired. Only the pool changes here: the peerpool_ entry and the timer record are
// left to the caller.
std::optional<NodeID> deleteExpired(Prober& p, KPoolBase& pool, std::string_view tag, LocalTime curTime) {
  std::unique_lock g(pool.Mu());
  for (auto e = pool.Front(); e; e = e->Next()) {
    if (p.timer_->IsAliveTime(e->Value->ID.AsBinStr(), true, curTime)) continue;
    // Copied before Remove, because the log line and the return value need the id after its
    // element has left the pool.
    const NodeID id = e->Value->ID;
    pool.Remove(e);
    logRemoved(p.id_, id, tag);
    return id;
  }
  return std::nullopt;
}

void Prober::deleteAllExpired(KPoolBase& pool, std::string_view tag, LocalTime curTime, std::vector<NodeID>& removed) {
  std::unique_lock g(pool.Mu());
  for (auto e = pool.Front(); e;) {
    // Taken before a possible Remove, so the walk does not rely on the links of an element that is
    // already out of the list.
    auto next = e->Next();
    if (!timer_->IsAliveTime(e->Value->ID.AsBinStr(), true, curTime)) {
      const NodeID id = e->Value->ID;
      pool.Remove(e);
      logRemoved(id_, id, tag);
      removed.push_back(id);
    }
    e = std::move(next);
  }
}

// Works in three steps: renew bans, take dead peers out of the pools, then drop their timer and
// peerpool_ records. The returned list has one entry per pool membership, so a peer held by a
// distance pool and a shard pool appears twice.
std::vector<NodeID> Prober::CleanUpTable(const std::function<void(const NodeID&)>& closing) {
  {
    std::lock_guard bg(mtxBanTimer_);
    if (!banTimer_) {
      // The first call only starts the timer; a renewal needs a later call, after kBanRenewal has
      // passed.
      banTimer_ = std::make_unique<ptimer::PtimerLite>(ptimer::NewPtimerLite().SetInterval(kBanRenewal));
    } else if (banTimer_->ElapsedInterval()) {
      timer_->RenewBannedAlives(banTimer_->GetInterval());
    }
  }
  std::unique_lock g(mtxPeerpool_);
  // One clock reading serves all pools. With separate readings a peer could pass as alive in its
  // distance pool and expire moments later in its shard pool, leaving the two out of step.
  const LocalTime now = types::GetCurrentTime();
  std::vector<NodeID> willremove;
  // One walk per pool removes what one removal per pool member would.
  for (auto& pool : kpools_) deleteAllExpired(*pool, "kpool", now, willremove);
  for (auto& pool : skpools_) deleteAllExpired(*pool, "skpool", now, willremove);
  for (const NodeID& id : willremove) {
    // Done only after both walks, since they ask the timer about each pool member.
    timer_->RemoveAliveTime(id.AsBinStr());
    // For a peer listed twice the second erase returns 0, so it goes to the grave once, while
    // closing below still runs for both entries. closing is called with mtxPeerpool_ held.
    if (peerpool_.erase(id) != 0) {
      SendToGrave(id);
      utils::Print(DPF::ON, "red", "%.4x : send [%.4x] to grave peer\n", id_, id);
    }
    if (closing) closing(id);
  }
  return willremove;
}

// Walks peerpool_ and not the timer's records, so a ban on an id outside the table is not touched.
void Prober::ClearBannedAlives(ShardNum shard) {
  std::unique_lock g(mtxPeerpool_);
  for (const auto& [id, p] : peerpool_)
    if (p->SID == shard) timer_->ResetBanTime(id.AsBinStr());
}

void Prober::ClearBannedAll() {
  std::unique_lock g(mtxPeerpool_);
  for (const auto& kv : peerpool_) timer_->ResetBanTime(kv.first.AsBinStr());
}

bool Prober::Debug_DumpPeerPool() {
  std::unique_lock g(mtxPeerpool_);
  if (peerpool_.empty()) return false;
  const LocalTime now = types::GetCurrentTime();
  std::string out;
  util::gutil::MapEnumOrdered(peerpool_, cleanupIdLess, [&](const NodeID& id, const PeerRef& p) {
    const std::string key = id.AsBinStr();
    const char* a = "DY";
    const char* b = "--";
    // A peer that is alive only when bans are ignored is banned and shows OB. One that is alive
    // either way shows XB, and a dead one keeps DY/--.
    if (timer_->IsAliveTime(key, true, now)) {
      a = "OK";
      b = timer_->IsAliveTime(key, false, now) ? "XB" : "OB";
    }
    out += util::strfmt::Sprintf(" %.4x(%d)%s/%s - ", id, p->SID, a, b);
    return false;
  });
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return true;
}

Peers Prober::Debug_GetBanPeers() {
  std::unique_lock g(mtxPeerpool_);
  Peers out;
  util::gutil::MapEnumOrdered(peerpool_, cleanupIdLess, [&](const NodeID& id, const PeerRef& p) {
    if (timer_->IsBanTime(id.AsBinStr(), p->SID)) out.push_back(*p);
    return false;
  });
  return out;
}

std::vector<PeerInTable> collectAlivePeer(Prober& pr, KPoolBase& pool, int64_t distance, bool isSameShard) {
  std::unique_lock g(pool.Mu());
  const LocalTime now = types::GetCurrentTime();
  const ShardNum mySid = pr.GetMyShard();
  std::vector<PeerInTable> res;
  for (auto e = pool.Front(); e; e = e->Next()) {
    const Peer& p = *e->Value;
    const std::string key = p.ID.AsBinStr();
    if (pr.timer_->IsBanTime(key, p.SID)) continue;
    if (!pr.timer_->IsAliveTime(key, false, now)) continue;
    // The inter view takes peers with shard -1 even when the own shard is -1 too, so such a peer
    // passes the filter of both views.
    const bool take = isSameShard ? p.SID == mySid : (p.SID != mySid || p.SID == -1);
    if (take) res.push_back(tableLine(*pr.timer_, p, distance, now));
  }
  return res;
}

std::vector<PeerInTable> collectAliveNBan(Prober& pr, KPoolBase& pool, int64_t distance) {
  std::unique_lock g(pool.Mu());
  const LocalTime now = types::GetCurrentTime();
  std::vector<PeerInTable> res;
  for (auto e = pool.Front(); e; e = e->Next()) res.push_back(tableLine(*pr.timer_, *e->Value, distance, now));
  return res;
}

std::pair<PeerInTables, PeerInTables> Prober::debugView(bool filtered) {
  std::unique_lock g(mtxPeerpool_);
  PeerInTables intra, inter;
  if (peerpool_.empty()) return {intra, inter};
  auto add = [&](PeerInTables& to, KPoolBase& pool, size_t index, bool sameShard) {
    if (pool.Len() == 0) return;
    // For a shard pool the index is its place in skpools_, so Distance in the inter lines is not
    // an id distance.
    const auto d = static_cast<int64_t>(index);
    auto lines = filtered ? collectAlivePeer(*this, pool, d, sameShard) : collectAliveNBan(*this, pool, d);
    to.insert(to.end(), lines.begin(), lines.end());
  };
  for (size_t d = 0; d < kpools_.size(); ++d) add(intra, *kpools_[d], d, true);
  for (size_t i = 0; i < skpools_.size(); ++i) add(inter, *skpools_[i], i, false);
  return {intra, inter};
}

std::pair<PeerInTables, PeerInTables> Prober::Debug_GetPeersInTables() { return debugView(true); }
std::pair<PeerInTables, PeerInTables> Prober::Debug_GetPeersInTablesAll() { return debugView(false); }

std::string PeerInTable::String() const {
  return util::strfmt::Sprintf("ID:%.4x SID:%d Distance:%d Alive:%v Ban:%v AliveTime:%v\n", ID, SID, Distance, Alive, Ban,
                               AliveTime);
}

std::string PeerInTables::String() const {
  std::string out = util::strfmt::Sprintf("PeerInTables: %d\n", size());
  for (const auto& l : *this) out += l.String();
  return out;
}

}  // namespace qc::network::netsub::prober
