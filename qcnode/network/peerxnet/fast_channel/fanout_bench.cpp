// Channel broadcasts among 16 members wired in process: each member's
// connections deliver straight into the receiving member's channel. Reports
// broadcasts per second, sends per broadcast (the fan-out) and deliveries
// per member per broadcast, which must be exactly one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/peerxnet/fast_channel/channel.h"
#include "network/peerxnet/fast_channel/fast_channel_test.h"

namespace qc::network::peerxnet::fast_channel {
namespace {

using namespace testing;  // NOLINT: the package's test helpers

// The members' network clock: it moves 5 ms a broadcast, so that the
// frame memory (which keeps a frame as long as a copy may come) holds
// some 21,600 frames however long the benchmark runs.
std::atomic<types::LocalTime> benchNetworkTime{1'000'000'000'000};
struct BenchNode : FakeChannelNode {
  types::LocalTime GetNetworkTime() const override { return benchNetworkTime.load(); }
};

struct BenchMember {
  BenchNode node;
  TicketChannelPtr ch;
  int64_t deliveries = 0;
};

class BenchChannel {
 public:
  explicit BenchChannel(size_t n) {
    tid = TestChannelTicket(0x3C);
    MemberInfos members;
    for (size_t i = 0; i < n; ++i) {
      auto m = std::make_unique<BenchMember>();
      const ChMemberID dna = nodeid::MakeDna(m->node.keys.id, tid);
      members.AppendIfMissing(dna, Bytes{1, static_cast<uint8_t>(i)});
      byId[m->node.keys.id] = m.get();
      list.push_back(std::move(m));
    }
    for (auto& m : list) {
      const ChMemberID dna = nodeid::MakeDna(m->node.keys.id, tid);
      m->ch = NewTicketChannel(&m->node, tid, network::CHKIND_TEST, network::DefaultChannelExpireTime, dna);
      m->ch->AddVerifiedMembers(members);
      std::vector<ChMemberID> peers;
      m->ch->LockEnumChannelPeer([&](const ChannelPeerPtr& p, bool partner) {
        if (partner) peers.push_back(p->dna);
        return false;
      });
      for (ChMemberID d : peers)
        for (auto& o : list)
          if (nodeid::MakeDna(o->node.keys.id, tid) == d) m->ch->AddExtChannelPeer(d, TestEndpoint(o->node.keys.id));
    }
    // The connection at each member towards each of its peers.
    for (auto& m : list) {
      m->ch->LockEnumChannelPeer([&](const ChannelPeerPtr& p, bool) {
        if (p->udp && p->ep.NodeID) connTo[{m.get(), *p->ep.NodeID}] = p->udp;
        return false;
      });
    }
  }

  // Delivers every queued send until the network is quiet; the number of
  // sends.
  int64_t Pump() {
    int64_t sends = 0;
    bool moved = true;
    while (moved) {
      moved = false;
      for (auto& m : list) {
        while (auto p = udpx::Pop(m->node.keys.id.AsBinStr())) {
          if (!p->Msg || !p->UDPConn) continue;
          moved = true;
          ++sends;
          auto enc = msgx::EncryptMsg(*p->Msg, nullptr);
          auto msg = msgx::MsgIn(enc->Bytes(), nullptr, nodeid::NodeID{});
          auto to = p->UDPConn->GetPeerNodeId();
          if (!msg.ok() || !to) continue;
          BenchMember* r = byId[*to];
          const ConnPtr& back = connTo[{r, m->node.keys.id}];
          (void)r->ch->ReceiveBroadcast(back, *msg, pxenv::RUNMODE_TASK,
                                        [r](TicketChannel&, const DataSlice&) {
                                          ++r->deliveries;
                                          return std::pair<std::optional<DispatchParam>, bool>{std::nullopt, true};
                                        });
        }
      }
    }
    return sends;
  }

  nodeid::TicketID tid{};
  std::vector<std::unique_ptr<BenchMember>> list;
  std::map<nodeid::NodeID, BenchMember*> byId;
  std::map<std::pair<BenchMember*, nodeid::NodeID>, ConnPtr> connTo;
};

void BM_ChannelBroadcastToSixteen(benchmark::State& state) {
  BenchChannel net(16);
  int64_t broadcasts = 0, sends = 0;
  for (auto _ : state) {
    const std::string body = "broadcast " + std::to_string(broadcasts);
    BenchMember& from = *net.list[static_cast<size_t>(broadcasts) % net.list.size()];
    if (from.ch->SendBroadcast(pxenv::CMD_FC_BLOCK, false, DataSlice::FromBytes(Bytes(body.begin(), body.end())),
                               std::nullopt, pxenv::RUNMODE_TASK)) {
      state.SkipWithError("send refused");
      return;
    }
    sends += net.Pump();
    ++broadcasts;
    benchNetworkTime.fetch_add(5'000'000);
    // The message history keeps 10 s: move it on now and then so that it
    // stays small (broadcasts differ, so nothing is forgotten too early).
    if (broadcasts % 4096 == 0)
      for (auto& m : net.list) m->ch->advanceMsgHistoryTime(types::GetCurrentTime());
  }
  int64_t minDel = INT64_MAX, maxDel = 0;
  for (auto& m : net.list) {
    minDel = std::min(minDel, m->deliveries);
    maxDel = std::max(maxDel, m->deliveries);
  }
  // Each member hears every broadcast but its own exactly once.
  const int64_t want = broadcasts - broadcasts / static_cast<int64_t>(net.list.size());
  if (broadcasts >= static_cast<int64_t>(net.list.size()) && (minDel < want - 1 || maxDel > want + 1)) {
    state.SkipWithError("a member missed a broadcast or heard one twice");
  }
  state.counters["broadcasts/s"] = benchmark::Counter(static_cast<double>(broadcasts), benchmark::Counter::kIsRate);
  state.counters["sends/broadcast"] = broadcasts ? static_cast<double>(sends) / static_cast<double>(broadcasts) : 0;
  state.counters["deliveries/member/broadcast"] =
      broadcasts ? static_cast<double>(maxDel) / static_cast<double>(broadcasts) : 0;
}
BENCHMARK(BM_ChannelBroadcastToSixteen)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qc::network::peerxnet::fast_channel
