/*
 * Keeps two independent sets of traffic counters in process-wide tables, each under its own lock.
 * Packet counters go through setPacketStat, which finds or creates the address record, evicts old
 * records at the bound and applies the change under one exclusive lock. Message counters are
 * cumulative and never reset by a report: InvestigateStatMessage adds to them, and
 * GetPXNetStatMessage subtracts the totals saved by the previous report and divides by the elapsed
 * time. The first report therefore only stores a baseline, and each later one replaces it.
 */
#include "network/netsub/pxstat/pxstat.h"

#include <algorithm>
#include <shared_mutex>
#include <unordered_map>

#include "types/core/round.h"
#include "util/assert/assert.h"

namespace qc::network::netsub::pxstat {

namespace {

// ---- packet statistics ----

std::shared_mutex packetStatMtx;
// A record and the local time of its last change.
struct PacketEntry {
  PacketStat s;
  // Orders records for eviction; setPacketStat refreshes it on every change, so busy addresses
  // stay.
  types::LocalTime touched = 0;
};
// The table is a function-local static, built on first use, so it is ready even for a call made
// during static initialisation elsewhere. The caller holds packetStatMtx.
std::unordered_map<std::string, PacketEntry>& packetStats() {
  static std::unordered_map<std::string, PacketEntry> m;
  return m;
}

// ---- message statistics and report state (all under mtxStatMessage) ----

std::mutex mtxStatMessage;
std::unordered_map<std::string, StatMessage>& statMessageById() {
  static std::unordered_map<std::string, StatMessage> m;
  return m;
}

// The cumulative sums of one report.
enum Group { G_PXN_OUT, G_PXN_IN, G_OUT, G_IN, G_IN2, G_OUT_TRACK, G_IN_TRACK, G_OUT_CH, G_IN_CH, G_COUNT };

// What one report leaves for the next. There is a single state, not one per node id, so
// differences are meaningful only while successive reports ask for the same id.
struct ReportState {
  bool doneInit = false;
  // Cumulative totals as of the previous report, indexed by Group; the next report subtracts them.
  int64_t sumCount[G_COUNT] = {};
  int64_t sumSize[G_COUNT] = {};
  StatMessageInfo peaks;  // only the peak fields are used
  // Cumulative outgoing count per message type at the previous report, used to find the type that
  // grew most.
  std::map<std::string, int64_t> prevMsgStat;
  types::LocalTime prevTime = 0;
};
ReportState& reportState() {
  static ReportState s;
  return s;
}

// The pointer to member selects the counter, so the six Add functions share one locked path. The
// addition is unsigned and wraps modulo 2^32.
void addPacket(std::string_view addr, uint32_t PacketStat::*counter, uint32_t n) {
  setPacketStat(addr, [&](PacketStat& s) { s.*counter += n; });
}

}  // namespace

// The callback runs while packetStatMtx is held exclusively, so it must be short and must not call
// a packet function of this namespace: the mutex is not recursive.
void setPacketStat(std::string_view addr, const std::function<void(PacketStat&)>& change) {
  const std::string key(addr);
  const types::LocalTime now = types::GetCurrentTime();
  std::unique_lock<std::shared_mutex> g(packetStatMtx);
  auto& m = packetStats();
  auto it = m.find(key);
  if (it == m.end()) {
    // Addresses come from the network: at the bound, the records changed
    // longest ago (an eighth of the bound) make room.
    const size_t limit = static_cast<size_t>(std::max<int64_t>(1, MaxPacketStats.load()));
    if (m.size() >= limit) {
      std::vector<types::LocalTime> times;
      times.reserve(m.size());
      for (const auto& kv : m) times.push_back(kv.second.touched);
      // With a bound of 64 and 64 records, k is 8 and the cutoff is the eighth oldest time. The
      // lower limit of 1 keeps the index k - 1 valid for bounds under 8, where limit / 8 is 0.
      const size_t k = std::min(times.size(), std::max<size_t>(1, limit / 8));
      // A partial selection is enough: only the k-th smallest time is needed, not a sorted list.
      std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(k - 1), times.end());
      const types::LocalTime cutoff = times[k - 1];
      // Records that tie with the cutoff go too, so at least k are dropped and possibly more; if
      // all share one time, the table is emptied.
      std::erase_if(m, [&](const auto& kv) { return kv.second.touched <= cutoff; });
    }
    // Inserted after the eviction, so the new record cannot be among those dropped, and the
    // iterator is set afresh.
    it = m.emplace(key, PacketEntry{}).first;
    it->second.s.Addr = key;
  }
  change(it->second.s);
  it->second.touched = now;
}

size_t PacketStatCount() {
  std::shared_lock<std::shared_mutex> g(packetStatMtx);
  return packetStats().size();
}

void AddDataSentPacketStat(std::string_view addr, uint32_t n) { addPacket(addr, &PacketStat::DataSent, n); }
void AddDataResentPacketStat(std::string_view addr, uint32_t n) { addPacket(addr, &PacketStat::DataResent, n); }
void AddAnkSentPacketStat(std::string_view addr, uint32_t n) { addPacket(addr, &PacketStat::AnkSent, n); }
void AddDirectSentPacketStat(std::string_view addr, uint32_t n) { addPacket(addr, &PacketStat::DirectSent, n); }
void AddDataRecvedPacketStat(std::string_view addr, uint32_t n) { addPacket(addr, &PacketStat::DataRecved, n); }
void AddAnkRecvedPacketStat(std::string_view addr, uint32_t n) { addPacket(addr, &PacketStat::AnkRecved, n); }

// One shared lock covers the whole walk, so the total agrees with the copied records. The TOTAL
// record comes last and is present even when the table is empty; its sums are 32-bit and wrap as
// well.
std::vector<PacketStat> CopyPacketStatsAsSlice() {
  std::vector<PacketStat> out;
  PacketStat total;
  total.Addr = "TOTAL";
  std::shared_lock<std::shared_mutex> g(packetStatMtx);
  out.reserve(packetStats().size() + 1);
  for (const auto& [addr, entry] : packetStats()) {
    const PacketStat& s = entry.s;
    out.push_back(s);
    total.DataSent += s.DataSent;
    total.DataResent += s.DataResent;
    total.AnkSent += s.AnkSent;
    total.DirectSent += s.DirectSent;
    total.DataRecved += s.DataRecved;
    total.AnkRecved += s.AnkRecved;
  }
  out.push_back(total);
  return out;
}

// Handed out so that a caller can keep the lock while using a reference from GetStatMessageById. A
// holder must not call InvestigateStatMessage or GetPXNetStatMessage, which lock the same
// non-recursive mutex.
std::mutex& MtxStatMessage() { return mtxStatMessage; }

// The returned reference survives later insertions, because unordered_map does not move its
// elements on rehash; it ends when ResetForTest clears the table.
StatMessage& GetStatMessageById(std::string_view id) {
  auto& m = statMessageById();
  auto it = m.find(std::string(id));
  if (it != m.end()) return it->second;
  StatMessage s;
  for (int cls : {-2, -1, 0, 1, 999}) {
    // Indexing alone creates the empty class entry. The track and channel maps get no such entries
    // and stay empty until a message arrives.
    s.outgoing[cls];
    s.incoming[cls];
    s.incoming2[cls];
  }
  return m.emplace(std::string(id), std::move(s)).first->second;
}

// Picks the map by kind, then the entry by class and key. INVESTIGATESTATMESSAGE is not consulted
// here, so that test is up to the caller.
void InvestigateStatMessage(std::string_view myid, int connect, int32_t size, std::string_view msgType, int t) {
  std::lock_guard<std::mutex> g(mtxStatMessage);
  StatMessage& s = GetStatMessageById(myid);
  ClassMap* map = nullptr;
  std::string key;
  switch (t) {
    // Only this kind keeps the type name, which the report needs to name the busiest outgoing
    // type; the others ignore msgType.
    case ST_OUTGOING: map = &s.outgoing; key = std::string(msgType); break;
    case ST_INCOMING: map = &s.incoming; key = "in"; break;
    case ST_INCOMING2: map = &s.incoming2; key = "in2"; break;
    case ST_OUTGOING_TRACK: map = &s.outgoingTrack; key = "trackOut"; break;
    case ST_INCOMING_TRACK: map = &s.incomingTrack; key = "trackIn"; break;
    case ST_OUTGOING_CHANNEL: map = &s.outgoingChannel; key = "channelOut"; break;
    case ST_INCOMING_CHANNEL: map = &s.incomingChannel; key = "channelIn"; break;
    default:
      util::assert::Should(false, "invalid stat");
      return;
  }
  ContentStatMessage& c = (*map)[connect][key];
  c.totalCount += 1;
  c.totalSize += size;
  if (size > c.maxSize) c.maxSize = size;
  // Zero doubles as "not set": sizes 50, 0, 20 give a minimum of 50, then 0, then 20.
  if (c.minSize == 0 || size < c.minSize) c.minSize = size;
}

std::optional<StatMessageInfo> GetPXNetStatMessage(std::string_view myid) {
  // Returns before touching the baseline, so the first report after the switch comes back on
  // averages over the pause too.
  if (!INVESTIGATESTATMESSAGE.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard<std::mutex> g(mtxStatMessage);
  const types::LocalTime now = types::GetCurrentTime();
  StatMessage& s = GetStatMessageById(myid);

  int64_t count[G_COUNT] = {}, size[G_COUNT] = {};
  std::map<std::string, int64_t> names;
  // Adds up one kind over its classes and keys; with byName, counts of the same type in different
  // classes are merged under its name.
  auto sum = [&](const ClassMap& m, Group grp, bool byName) {
    for (const auto& [cls, keys] : m) {
      if (cls != -1 && cls != 0 && cls != 1) continue;
      for (const auto& [k, c] : keys) {
        count[grp] += c.totalCount;
        size[grp] += c.totalSize;
        if (byName) names[k] += c.totalCount;
      }
    }
  };
  sum(s.outgoing, G_OUT, true);
  sum(s.incoming, G_IN, false);
  sum(s.incoming2, G_IN2, false);
  sum(s.outgoingTrack, G_OUT_TRACK, false);
  sum(s.incomingTrack, G_IN_TRACK, false);
  sum(s.outgoingChannel, G_OUT_CH, false);
  sum(s.incomingChannel, G_IN_CH, false);

  ReportState& st = reportState();
  // Without a baseline the whole history would be taken for growth, so the first call stores the
  // totals and reports nothing.
  if (!st.doneInit) {
    std::copy(std::begin(count), std::end(count), st.sumCount);
    std::copy(std::begin(size), std::end(size), st.sumSize);
    st.prevMsgStat = std::move(names);
    st.prevTime = now;
    st.doneInit = true;
    return std::nullopt;
  }

  const double secs = static_cast<double>(now - st.prevTime) / 1e9;
  // Counts are scaled by ten to keep one decimal in an integer: 25 messages in 10 s give 25,
  // meaning 2.5 per second. If no time has passed, or the clock went back, the rate is 0.
  auto countRate = [&](int64_t diff) -> int32_t {
    return secs > 0 ? static_cast<int32_t>(static_cast<double>(diff) * 10 / secs) : 0;
  };
  auto sizeRate = [&](int64_t diff) -> int64_t { return secs > 0 ? static_cast<int64_t>(static_cast<double>(diff) / secs) : 0; };
  int64_t dc[G_COUNT], ds[G_COUNT];
  for (int i = 0; i < G_COUNT; ++i) {
    dc[i] = count[i] - st.sumCount[i];
    ds[i] = size[i] - st.sumSize[i];
  }

  StatMessageInfo r;
  r.PXNOutgoingCount = countRate(dc[G_PXN_OUT]);
  r.PXNOutgoingSize = sizeRate(ds[G_PXN_OUT]);
  r.PXNIncomingCount = countRate(dc[G_PXN_IN]);
  r.PXNIncomingSize = sizeRate(ds[G_PXN_IN]);
  r.OutgoingCount = countRate(dc[G_OUT]);
  r.OutgoingSize = sizeRate(ds[G_OUT]);
  r.IncomingCount = countRate(dc[G_IN]);
  r.IncomingSize = sizeRate(ds[G_IN]);
  r.Incoming2Count = countRate(dc[G_IN2]);
  r.Incoming2Size = sizeRate(ds[G_IN2]);
  r.OutgoingTrackCount = countRate(dc[G_OUT_TRACK]);
  r.OutgoingTrackSize = sizeRate(ds[G_OUT_TRACK]);
  r.IncomingTrackCount = countRate(dc[G_IN_TRACK]);
  r.IncomingTrackSize = sizeRate(ds[G_IN_TRACK]);
  r.OutgoingChannelCount = countRate(dc[G_OUT_CH]);
  r.OutgoingChannelSize = sizeRate(ds[G_OUT_CH]);
  r.IncomingChannelCount = countRate(dc[G_IN_CH]);
  r.IncomingChannelSize = sizeRate(ds[G_IN_CH]);
  // Totals are computed from the summed growth, not from the rounded rates: one message of each of
  // three kinds in 20 s gives three rates of 0 but a total of 1.
  r.OutgoingTotalCount = countRate(dc[G_OUT] + dc[G_OUT_TRACK] + dc[G_OUT_CH]);
  r.OutgoingTotalSize = sizeRate(ds[G_OUT] + ds[G_OUT_TRACK] + ds[G_OUT_CH]);
  r.IncomingTotalCount = countRate(dc[G_IN] + dc[G_IN2] + dc[G_IN_TRACK] + dc[G_IN_CH]);
  r.IncomingTotalSize = sizeRate(ds[G_IN] + ds[G_IN2] + ds[G_IN_TRACK] + ds[G_IN_CH]);

  // The busiest outgoing message type since the previous report.
  int64_t best = 0;
  for (const auto& [name, c] : names) {
    auto it = st.prevMsgStat.find(name);
    // A type not seen at the previous report counts from 0. The strict comparison below leaves the
    // name empty when nothing grew, and on a tie keeps the first name in map order.
    const int64_t growth = c - (it == st.prevMsgStat.end() ? 0 : it->second);
    if (growth > best) {
      best = growth;
      r.MaxOutMessage = name;
    }
  }
  r.MaxOutMessageCount = countRate(best);

  StatMessageInfo& pk = st.peaks;
  // Raises the stored peak if needed and copies it into the report. Count and size peak
  // separately, so the two may stem from different reports.
  auto peak = [](int32_t rate, int32_t& pc, int64_t srate, int64_t& ps, int32_t& outC, int64_t& outS) {
    pc = std::max(pc, rate);
    ps = std::max(ps, srate);
    outC = pc;
    outS = ps;
  };
  peak(r.OutgoingCount, pk.OutgoingPeakCount, r.OutgoingSize, pk.OutgoingPeakSize, r.OutgoingPeakCount, r.OutgoingPeakSize);
  peak(r.IncomingCount, pk.IncomingPeakCount, r.IncomingSize, pk.IncomingPeakSize, r.IncomingPeakCount, r.IncomingPeakSize);
  peak(r.Incoming2Count, pk.Incoming2PeakCount, r.Incoming2Size, pk.Incoming2PeakSize, r.Incoming2PeakCount,
       r.Incoming2PeakSize);
  peak(r.OutgoingTrackCount, pk.OutgoingTrackPeakCount, r.OutgoingTrackSize, pk.OutgoingTrackPeakSize,
       r.OutgoingTrackPeakCount, r.OutgoingTrackPeakSize);
  peak(r.IncomingTrackCount, pk.IncomingTrackPeakCount, r.IncomingTrackSize, pk.IncomingTrackPeakSize,
       r.IncomingTrackPeakCount, r.IncomingTrackPeakSize);
  peak(r.OutgoingChannelCount, pk.OutgoingChannelPeakCount, r.OutgoingChannelSize, pk.OutgoingChannelPeakSize,
       r.OutgoingChannelPeakCount, r.OutgoingChannelPeakSize);
  peak(r.IncomingChannelCount, pk.IncomingChannelPeakCount, r.IncomingChannelSize, pk.IncomingChannelPeakSize,
       r.IncomingChannelPeakCount, r.IncomingChannelPeakSize);
  peak(r.OutgoingTotalCount, pk.OutgoingTotalPeakCount, r.OutgoingTotalSize, pk.OutgoingTotalPeakSize,
       r.OutgoingTotalPeakCount, r.OutgoingTotalPeakSize);
  peak(r.IncomingTotalCount, pk.IncomingTotalPeakCount, r.IncomingTotalSize, pk.IncomingTotalPeakSize,
       r.IncomingTotalPeakCount, r.IncomingTotalPeakSize);

  // The baseline may be replaced only now, since the differences above were taken against the old
  // one.
  std::copy(std::begin(count), std::end(count), st.sumCount);
  std::copy(std::begin(size), std::end(size), st.sumSize);
  st.prevMsgStat = std::move(names);
  st.prevTime = types::GetCurrentTime();
  return r;
}

namespace detail {
// The inner block releases the packet lock before the message lock is taken, so the two are never
// held together here.
void ResetForTest() {
  {
    std::unique_lock<std::shared_mutex> g(packetStatMtx);
    packetStats().clear();
  }
  std::lock_guard<std::mutex> g(mtxStatMessage);
  statMessageById().clear();
  // Clears the baseline and the peaks, so the next report only sets a baseline again.
  reportState() = ReportState{};
}
}  // namespace detail

}  // namespace qc::network::netsub::pxstat
