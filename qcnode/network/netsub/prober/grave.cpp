// Graves, extra nodes and reliable peers.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "network/netsub/prober/prober.h"

namespace qc::network::netsub::prober {

namespace {
TimeDuration graveNow() { return TimeDuration(types::GetCurrentTime()); }
// The limit is inclusive: an age of exactly GRAVE_LIMIT is still current. A time later than now
// gives a negative age and therefore also counts as current.
bool graveIsCurrent(TimeDuration now, TimeDuration tm) { return now - tm <= prenv::GRAVE_LIMIT; }
}  // namespace

// ---- graves ----

void Prober::SendToGrave(const NodeID& v) {
  const TimeDuration now = graveNow();
  std::unique_lock g(mtxGrave_);
  // The floor of 1 keeps the limit usable when MaxGraves is zero or negative. Room is made only
  // for an ID not yet in a full map; burying a known ID again just restarts its age.
  const size_t limit = static_cast<size_t>(std::max<int64_t>(1, prenv::MaxGraves));
  if (grave_.size() >= limit && grave_.count(v) == 0) {
    // Old graves go first, then the oldest eighth of the rest.
    std::erase_if(grave_, [&](const auto& kv) { return !graveIsCurrent(now, kv.second->TM); });
    if (grave_.size() >= limit) {
      std::vector<TimeDuration> times;
      times.reserve(grave_.size());
      for (const auto& kv : grave_) times.push_back(kv.second->TM);
      // With a limit of 16, k is 2: nth_element puts the second-smallest time at index 1, and
      // every grave at or before that time goes. Graves sharing the cutoff time go together, so
      // more than k may leave. The map holds at least one entry here, so k - 1 is a valid index.
      const size_t k = std::min(times.size(), std::max<size_t>(1, limit / 8));
      std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(k - 1), times.end());
      const TimeDuration cutoff = times[k - 1];
      std::erase_if(grave_, [&](const auto& kv) { return kv.second->TM <= cutoff; });
    }
  }
  grave_[v] = std::make_shared<GraveData>(GraveData{now});
}

// Filters by age without erasing, so the list can be shorter than GraveCount, which also counts
// expired graves. The order is that of the map; callers needing a fixed one must sort.
Graves Prober::GetGrave() {
  const TimeDuration now = graveNow();
  std::unique_lock g(mtxGrave_);
  Graves out;
  out.reserve(grave_.size());
  for (const auto& [id, gd] : grave_)
    if (graveIsCurrent(now, gd->TM)) out.push_back(Grave{id, gd->TM});
  return out;
}

// Merges the saved graves into the map and keeps their times, so a restart does not prolong them.
// Unlike SendToGrave it evicts nothing: once the map is full, new IDs are skipped.
void Prober::SetGrave(const Graves& graves) {
  const TimeDuration now = graveNow();
  std::unique_lock g(mtxGrave_);
  const size_t limit = static_cast<size_t>(std::max<int64_t>(1, prenv::MaxGraves));
  for (const auto& gr : graves) {
    if (!graveIsCurrent(now, gr.TM)) continue;
    if (grave_.size() >= limit && grave_.count(gr.ID) == 0) continue;  // a saved list beyond the bound
    grave_[gr.ID] = std::make_shared<GraveData>(GraveData{gr.TM});
  }
}

size_t Prober::GraveCount() {
  std::shared_lock g(mtxGrave_);
  return grave_.size();
}

// Each grave becomes an object with the ID as a list of byte values and TM as its integer ns
// count, the form GravesFromJSON reads back. No age filter applies in either direction.
std::string GravesToJSON(const Graves& graves) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& gr : graves) {
    nlohmann::json id = nlohmann::json::array();
    for (uint8_t b : gr.ID) id.push_back(b);
    arr.push_back({{"ID", std::move(id)}, {"TM", gr.TM.ns}});
  }
  return arr.dump();
}

Result<Graves> GravesFromJSON(std::string_view text) {
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // turns into an error. One bad entry later on fails the whole list, so callers never get a
  // partial result.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Error::Text("graves: not a JSON list");
  Graves out;
  out.reserve(j.size());
  for (const auto& e : j) {
    if (!e.is_object()) return Error::Text("graves: an entry is not an object");
    auto id = e.find("ID");
    auto tm = e.find("TM");
    if (id == e.end() || !id->is_array() || id->size() != nodeid::NodeIDLength)
      return Error::Text("graves: ID is not a list of 32 numbers");
    if (tm == e.end() || !tm->is_number_integer()) return Error::Text("graves: TM is not an integer");
    Grave gr;
    for (size_t i = 0; i < nodeid::NodeIDLength; ++i) {
      const auto& b = (*id)[i];
      // The type test must come before the conversion: it rejects negative numbers, fractions and
      // strings, and the range test then rejects 256 and above before the narrowing cast could
      // wrap them.
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return Error::Text("graves: ID holds a value that is not a byte");
      gr.ID[i] = static_cast<uint8_t>(b.get<uint64_t>());
    }
    gr.TM = TimeDuration(tm->get<int64_t>());
    out.push_back(gr);
  }
  return out;
}

// ---- extra nodes ----

void Prober::SetReceivedLastBan() { lastBan_.store(types::GetCurrentTime()); }

// Builds a new timer from the stored ban time on each call, so changing the returned one does not
// affect lastBan_.
ptimer::PtimerLite Prober::LastBan() const {
  ptimer::PtimerLite t = ptimer::NewPtimerLite().SetInterval(prenv::LAST_BAN_TIMEOUT);
  t.CheckPoint(TimeDuration(lastBan_.load()));
  return t;
}

// Fills a slot only if it is empty and more than EXTRA_NODE_AVAILABLE has passed since lastBan_;
// at exactly that span it still refuses. The test and the store share one lock, so two callers
// cannot both fill the slot.
bool Prober::pushExtraNode(int slot, const NodeID& exid) {
  std::lock_guard g(mtxExNode_);
  auto& s = ExNode_[static_cast<size_t>(slot)];
  if (s) return false;
  if (TimeDuration(types::GetCurrentTime() - lastBan_.load()) <= prenv::EXTRA_NODE_AVAILABLE) return false;
  auto node = std::make_shared<ExtraNode>();
  node->Id = exid;
  node->Expire = ptimer::NewPtimerLite().SetInterval(prenv::EXTRA_NODE_TIMEOUT);
  s = std::move(node);
  return true;
}

std::optional<NodeID> Prober::popExtraNode(int slot) {
  std::lock_guard g(mtxExNode_);
  auto& s = ExNode_[static_cast<size_t>(slot)];
  // An entry may leave once its age equals the interval, not only beyond it. An empty slot and an
  // unexpired one both give nullopt.
  if (!s || s->Expire.Since() < s->Expire.GetInterval()) return std::nullopt;
  // The ID is copied first because the reset may destroy the node that holds it.
  const NodeID id = s->Id;
  s.reset();
  return id;
}

// Slot 0 holds the intra node and slot 1 the inter node; GetExNode takes the same numbers.
bool Prober::PushIntraExtraNodeIfAvailable(const NodeID& exid) { return pushExtraNode(0, exid); }
bool Prober::PushInterExtraNodeIfAvailable(const NodeID& exid) { return pushExtraNode(1, exid); }
std::optional<NodeID> Prober::PopIntraExtraNodeIdIfExpired() { return popExtraNode(0); }
std::optional<NodeID> Prober::PopInterExtraNodeIdIfExpired() { return popExtraNode(1); }

std::shared_ptr<const ExtraNode> Prober::GetExNode(int slot) const {
  std::lock_guard g(mtxExNode_);
  // A slot outside the array throws through at(). The shared pointer keeps the node alive for the
  // caller even if the slot is popped meanwhile.
  return ExNode_.at(static_cast<size_t>(slot));
}

// ---- reliable peers ----

Peers Prober::GetReliablePeers(int64_t credit) {
  Peers all = GetAllNodes();
  Peers out;
  for (auto& p : all)
    if (static_cast<int64_t>(static_cast<uint32_t>(p.Credit)) >= credit) out.push_back(std::move(p));
  return out;
}

void Prober::RestoreReliablePeers(const Peers& crediblepeers) {
  // Results are dropped on purpose of continuing: a peer that Update refuses does not stop the
  // ones after it.
  for (const auto& p : crediblepeers) (void)Update(p);
}

}  // namespace qc::network::netsub::prober
