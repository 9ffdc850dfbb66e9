// The status report and the process figures it carries.
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "nodeext/websock/websock.h"
#include "util/strfmt/strfmt.h"
#include "util/warntext/warntext.h"

namespace qc::nodeext::websock {

namespace {

std::mutex g_peakMu;
uint64_t g_peakAlloc = 0, g_peakSys = 0;
int32_t g_peakNumGo = 0;
double g_peakUsage = 0;

struct CpuSample {
  uint64_t idle = 0, total = 0;
};

CpuSample readCpuSample() {
  CpuSample s;
  std::ifstream f("/proc/stat");
  std::string cpu;
  f >> cpu;
  if (cpu != "cpu") return s;
  // user nice system idle iowait irq softirq steal
  uint64_t v[8] = {};
  for (auto& x : v) f >> x;
  s.idle = v[3] + v[4];
  for (auto x : v) s.total += x;
  return s;
}

std::mutex g_cpuMu;
CpuSample g_lastCpu = readCpuSample();

int32_t countThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return static_cast<int32_t>(std::strtol(line.c_str() + 8, nullptr, 10));
  }
  return 0;
}

// Resident bytes of the process, and its highest resident size.
std::pair<uint64_t, uint64_t> residentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  uint64_t rss = 0, hwm = 0;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return {rss, hwm};
}

std::string countText(int64_t count) {
  return util::strfmt::Sprintf("%.1f", static_cast<double>(count) / 10.0);
}

}  // namespace

MemFigures getMemUsage() {
  MemFigures m;
  struct mallinfo2 mi = mallinfo2();
  m.Alloc = mi.uordblks + mi.hblkhd;
  auto [rss, hwm] = residentBytes();
  m.Sys = rss;
  m.TotalAlloc = hwm;  // the highest resident size stands for the total allocated
  m.NumGC = 0;         // no reclamation cycles in this setting
  m.NumGo = countThreads();
  if (m.NumGo <= 0) m.NumGo = 1;
  std::lock_guard<std::mutex> lk(g_peakMu);
  if (m.Alloc > g_peakAlloc) g_peakAlloc = m.Alloc;
  if (m.Sys > g_peakSys) g_peakSys = m.Sys;
  if (m.NumGo > g_peakNumGo) g_peakNumGo = m.NumGo;
  m.PeakAlloc = g_peakAlloc;
  m.PeakSys = g_peakSys;
  m.PeakNumGo = g_peakNumGo;
  return m;
}

std::pair<double, double> getCpuUsagePercent() {
  std::lock_guard<std::mutex> lk(g_cpuMu);
  CpuSample now = readCpuSample();
  double usage = 0;
  if (now.total > g_lastCpu.total) {
    uint64_t dt = now.total - g_lastCpu.total;
    uint64_t di = now.idle >= g_lastCpu.idle ? now.idle - g_lastCpu.idle : 0;
    if (di > dt) di = dt;
    usage = 100.0 * static_cast<double>(dt - di) / static_cast<double>(dt);
  }
  g_lastCpu = now;
  if (usage > g_peakUsage) g_peakUsage = usage;
  return {usage, g_peakUsage};
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  int64_t h = ns / 3'600'000'000'000LL;
  ns %= 3'600'000'000'000LL;
  int64_t m = ns / 60'000'000'000LL;
  ns %= 60'000'000'000LL;
  int64_t s = ns / 1'000'000'000LL;
  int64_t frac = ns % 1'000'000'000LL;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac != 0) {
    std::string f = util::strfmt::Sprintf("%09d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "s";
  return out;
}

DataResponse BuildDataResponse(IManagedNode* node, int level, bool localSimNet) {
  DataResponse r;
  r.Tag = node->Index();
  if (level >= 8) {
    if (!localSimNet) {
      MemFigures m = getMemUsage();
      r.Alloc = m.Alloc;
      r.PeakAlloc = m.PeakAlloc;
      r.TotalAlloc = m.TotalAlloc;
      r.Sys = m.Sys;
      r.PeakSys = m.PeakSys;
      r.NumGC = m.NumGC;
      r.NumGo = m.NumGo;
      r.PeakNumGo = m.PeakNumGo;
    }
    if (!localSimNet || r.Tag == 0) {
      auto [u, p] = getCpuUsagePercent();
      r.UsageCPU = util::strfmt::Sprintf("%.1f", u);
      r.PeakUsageCPU = util::strfmt::Sprintf("%.1f", p);
    }
  }
  NodeStatusFigures st = node->NodeStatus();
  r.NodeID = st.NodeID;
  r.BaseTime = st.BaseTime;
  r.Host = st.Host;
  r.RoundTime = st.RoundTime;
  r.RoundCycle = st.RoundCycle;
  r.Round = st.Round;
  r.Epoch = st.Epoch;
  r.VmRound = st.VmRound;
  r.VmEpoch = st.VmEpoch;
  r.ShardID = st.ShardID;
  r.HomeShardID = st.HomeShardID;
  r.NetworkID = st.NetworkID;
  r.TotalHeight = st.TotalHeight;
  r.VmTotalHeight = st.VmTotalHeight;
  r.SyncState = st.SyncState;
  r.DetailState = st.DetailState;
  r.PresyncState = st.PresyncState;
  r.BuildTime = st.BuildTime;
  r.AvgTxTime = st.AvgTxTime;
  r.RsNextRound = st.RsNextRound;
  r.VmRsNextRound = st.VmRsNextRound;
  r.VmRsHeight = st.VmRsHeight;
  r.WrsNextRound = st.WrsNextRound;
  r.WrsHeight = st.WrsHeight;
  if (level >= 6) {
    PeersFigures p = node->Peers();
    r.PeersIPs = p.IPs;
    r.PeersDirectConns = p.DirectConns;
    r.PeersNodeIDs = p.NodeIds;
    r.PeersShardIDs = p.Shards;
    r.PeersDists = p.Dists;
    r.ChannelInfo = node->ChannelStats();
  }
  r.CountResync = node->CountResync();
  r.LatestElapsedResync = DurationText(node->LatestElapsedResync());

  const bool withHost = r.Host != "N/A";
  if (withHost) {
    if (level >= 8) {
      HostAccountFigures h = node->HostAccount(r.Host);
      r.NumGuests = h.NumGuests;
      r.NumInactTimeOutTxs = h.NumInactTimeOutTxs;
      r.NumInactTxs = h.NumInactTxs;
      r.NumInactUncoTxs = h.NumInactUncoTxs;
      r.NumInactPendTxs = h.NumInactPendTxs;
      r.NumInactUnsprTxs = h.NumInactUnsprTxs;
      r.NumInactCnflTxs = h.NumInactCnflTxs;
      r.NumSentProofedTxs = h.NumSentProofedTxs;
      r.NumSentPendingTxs = h.NumSentPendingTxs;
      r.NumContractExecPending = h.NumContractExecPending;
      r.NumContractExecConfirmed = h.NumContractExecConfirmed;
      r.NumContractExecConflict = h.NumContractExecConflict;
    }
    if (level >= 6) {
      auto d = node->HostAccountDetail(r.Host);
      if (!d.ok()) {
        r.TxChainHeight = -1;
      } else {
        r.Balance = d->Balance;
        r.LockBalance = d->LockBalance;
        r.Grant = d->Grant;
        r.TxChainHeight = d->TxChainHeight;
      }
    }
  }
  if (level >= 6) {
    VoteFigures v = node->Votes();
    r.VC = v.VC;
    r.TotalVC = v.TotalVC;
    r.Stake = withHost ? v.Stake : "0";
    r.TotalStake = v.TotalStake;
    r.VmVC = v.VmVC;
    r.VmTotalVC = v.VmTotalVC;
    r.VmStake = "0";
    r.VmTotalStake = "0";
  }
  if (level >= 7) {
    auto ms = node->MessageStats();
    if (node->OnPeerNet()) {
      if (ms) {
        r.PXNOutgoingCount = countText(ms->PXNOutgoing.Count);
        r.PXNOutgoingSize = ms->PXNOutgoing.Size;
        r.PXNIncomingCount = countText(ms->PXNIncoming.Count);
        r.PXNIncomingSize = ms->PXNIncoming.Size;
        r.OutgoingCount = countText(ms->Outgoing.Count);
        r.OutgoingSize = ms->Outgoing.Size;
        r.IncomingCount = countText(ms->Incoming.Count);
        r.IncomingSize = ms->Incoming.Size;
        r.OutgoingPeakCount = countText(ms->OutgoingPeak.Count);
        r.OutgoingPeakSize = ms->OutgoingPeak.Size;
        r.IncomingPeakCount = countText(ms->IncomingPeak.Count);
        r.IncomingPeakSize = ms->IncomingPeak.Size;
        r.MaxOutMessageCount = countText(ms->MaxOutMessageCount);
        r.MaxOutMessage = ms->MaxOutMessage;
        r.OutgoingTrackCount = countText(ms->OutgoingTrack.Count);
        r.OutgoingTrackSize = ms->OutgoingTrack.Size;
        r.OutgoingTrackPeakCount = countText(ms->OutgoingTrackPeak.Count);
        r.OutgoingTrackPeakSize = ms->OutgoingTrackPeak.Size;
        r.IncomingTrackCount = countText(ms->IncomingTrack.Count);
        r.IncomingTrackSize = ms->IncomingTrack.Size;
        r.IncomingTrackPeakCount = countText(ms->IncomingTrackPeak.Count);
        r.IncomingTrackPeakSize = ms->IncomingTrackPeak.Size;
        r.OutgoingChannelCount = countText(ms->OutgoingChannel.Count);
        r.OutgoingChannelSize = ms->OutgoingChannel.Size;
        r.OutgoingChannelPeakCount = countText(ms->OutgoingChannelPeak.Count);
        r.OutgoingChannelPeakSize = ms->OutgoingChannelPeak.Size;
        r.IncomingChannelCount = countText(ms->IncomingChannel.Count);
        r.IncomingChannelSize = ms->IncomingChannel.Size;
        r.IncomingChannelPeakCount = countText(ms->IncomingChannelPeak.Count);
        r.IncomingChannelPeakSize = ms->IncomingChannelPeak.Size;
      }
      if (level >= 9) r.PacketStats = node->PacketStats();
    } else if (ms) {
      r.OutgoingCount = countText(ms->Outgoing.Count);
      r.OutgoingSize = ms->Outgoing.Size;
      r.OutgoingPeakCount = countText(ms->OutgoingPeak.Count);
      r.OutgoingPeakSize = ms->OutgoingPeak.Size;
      r.MaxOutMessageCount = countText(ms->MaxOutMessageCount);
      r.MaxOutMessage = ms->MaxOutMessage;
      const CountSize* src[] = {&ms->Incoming,          &ms->IncomingPeak,        &ms->Incoming2,
                                &ms->Incoming2Peak,     &ms->OutgoingTrack,       &ms->OutgoingTrackPeak,
                                &ms->IncomingTrack,     &ms->IncomingTrackPeak,   &ms->OutgoingChannel,
                                &ms->OutgoingChannelPeak, &ms->IncomingChannel,   &ms->IncomingChannelPeak,
                                &ms->OutgoingTotal,     &ms->OutgoingTotalPeak,   &ms->IncomingTotal,
                                &ms->IncomingTotalPeak};
      std::pair<std::string*, int64_t*> dst[] = {
          {&r.IncomingCount, &r.IncomingSize},
          {&r.IncomingPeakCount, &r.IncomingPeakSize},
          {&r.Incoming2Count, &r.Incoming2Size},
          {&r.Incoming2PeakCount, &r.Incoming2PeakSize},
          {&r.OutgoingTrackCount, &r.OutgoingTrackSize},
          {&r.OutgoingTrackPeakCount, &r.OutgoingTrackPeakSize},
          {&r.IncomingTrackCount, &r.IncomingTrackSize},
          {&r.IncomingTrackPeakCount, &r.IncomingTrackPeakSize},
          {&r.OutgoingChannelCount, &r.OutgoingChannelSize},
          {&r.OutgoingChannelPeakCount, &r.OutgoingChannelPeakSize},
          {&r.IncomingChannelCount, &r.IncomingChannelSize},
          {&r.IncomingChannelPeakCount, &r.IncomingChannelPeakSize},
          {&r.OutgoingTotalCount, &r.OutgoingTotalSize},
          {&r.OutgoingTotalPeakCount, &r.OutgoingTotalPeakSize},
          {&r.IncomingTotalCount, &r.IncomingTotalSize},
          {&r.IncomingTotalPeakCount, &r.IncomingTotalPeakSize},
      };
      for (size_t i = 0; i < std::size(src); ++i) {
        *dst[i].first = countText(src[i]->Count);
        *dst[i].second = src[i]->Size;
      }
    }
  }
  if (level >= 8 && GetTpsConfig()) r.TotalTxChainHeight = node->TotalTxChainHeight();
  std::vector<std::string> warns = util::warntext::GetWarnText();
  if (level >= 9) r.WarnTexts = std::move(warns);
  return r;
}

}  // namespace qc::nodeext::websock
