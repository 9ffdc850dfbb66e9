// Facade messages per second through the receive path and dispatch, on the
// in-memory bus, one thread: peer messages with the receive-once filter on,
// and broadcasts with a pre-check (relayed to no peer). Target: >= 200k/s.
#include <benchmark/benchmark.h>

#include "network/membus.h"
#include "network/netfacade.h"
#include "types/core/switches.h"

namespace qc::network {
namespace {

constexpr LocalTime kStart = 230'000'000'000'000'000;
constexpr MsgType kPeerMsg = 641;
constexpr MsgType kMsg = 640;
constexpr size_t kRing = 16384;
constexpr size_t kBatch = 256;  // messages per tick

NodeID benchID(uint8_t n) {
  NodeID id{};
  id[0] = n;
  id[31] = 0x5A;
  return id;
}

// Distinct encoded messages made at the facade's present time.
std::vector<Chunk> makeRing(NetFacade& f, MsgType id, bool broadcast, uint64_t& serial) {
  std::vector<Chunk> ring;
  ring.reserve(kRing);
  for (size_t i = 0; i < kRing; ++i, ++serial) {
    Bytes payload(64, 0x33);
    for (int k = 0; k < 8; ++k) payload[k] = static_cast<uint8_t>(serial >> (8 * k));
    MessagePtr m = *f.MakeMessage(id, std::move(payload), 0);
    if (broadcast) (void)m->SetProtocolTo(PROTOCOL_BROADCAST, GetSingleRegion(0));
    ring.push_back(encodeMessage(*m).Chunks().front());
  }
  return ring;
}

void runDispatch(benchmark::State& st, bool broadcast) {
  types::TF_GOSSIP_IN_THREAD = false;
  MemBus bus(kStart);
  NetFacade f;
  (void)f.Init(bus.NewEndpoint());
  f.SetLocalShard(0, 0);
  (void)f.Connect(0, benchID(1), {}, {}, 0);
  int64_t handled = 0;
  f.SetPeerMessageHandler(kPeerMsg, 0, true, [&](const PeerRef&, const MessagePtr&, NetworkTime) {
    ++handled;
    return Error();
  });
  f.SetMessageHandler(kMsg, 0, false, false, [&](const MessagePtr&) {
    ++handled;
    return Error();
  });
  f.SetMessagePropagatePrechecker(kMsg, [](const Message& m, int, const PrecheckInfo&) { return m.Data.size() > 0; });
  FacadeNetworkReceiver rcv(&f);
  const NodeID sender = benchID(2);
  uint64_t serial = 0;
  std::vector<Chunk> ring = makeRing(f, broadcast ? kMsg : kPeerMsg, broadcast, serial);
  size_t i = 0;
  int64_t sent = 0;
  for (auto _ : st) {
    (void)rcv.OnReceiveFromPeer(sender, ring[i]);
    ++sent;
    if (++i % kBatch == 0) {
      (void)f.Process();
      bus.Advance(1'000'000'000);  // a ring spans 64 s, past the 40 s memory
      if (i == kRing) {
        st.PauseTiming();
        ring = makeRing(f, broadcast ? kMsg : kPeerMsg, broadcast, serial);
        i = 0;
        st.ResumeTiming();
      }
    }
  }
  (void)f.Process();
  st.SetItemsProcessed(sent);
  st.counters["lost"] = static_cast<double>(sent - handled);
  types::TF_GOSSIP_IN_THREAD = true;
}

void BM_PeerMessagesReceiveOnce(benchmark::State& st) { runDispatch(st, false); }
void BM_BroadcastsPrechecked(benchmark::State& st) { runDispatch(st, true); }
BENCHMARK(BM_PeerMessagesReceiveOnce);
BENCHMARK(BM_BroadcastsPrechecked);

}  // namespace
}  // namespace qc::network
