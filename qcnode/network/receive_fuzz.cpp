// A facade's receive path and peer records driven by outside bytes: a
// sequence of peer reports, received messages and ticks. Each step is one
// byte of kind followed by its arguments:
//   0 peer p connects (p, shard byte)   1 peer p disconnects (p)
//   2 peer p sends a message (p, 2-byte length, bytes; with bit 3 of the
//     kind set the message's time word is set to the current minute)
//   3 tick after moving the clock (byte x 100 ms)
//   4 own broadcast of (byte x 16) bytes
// Nothing may crash, hang or grow without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "network/membus.h"
#include "network/netfacade.h"
#include "types/core/switches.h"

using namespace qc::network;
using qc::types::Bytes;

namespace {

constexpr LocalTime kStart = 230'000'000'000'000'000;

NodeID idOf(uint8_t p) {
  NodeID id{};
  id[0] = p;
  id[31] = 0xA5;
  return id;
}

struct In {
  const uint8_t* d;
  size_t n, i = 0;
  bool more() const { return i < n; }
  uint8_t byte() { return i < n ? d[i++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::types::TF_GOSSIP_IN_THREAD = false;
  MemBus bus(kStart);
  MemBus::Endpoint* ep = bus.NewEndpoint();
  NetFacade f;
  (void)f.Init(ep);
  f.GetPrecheckInfo([](PrecheckInfo& p) { p.TotalShardCount = 4; });
  f.SetLocalShard(0, 3);
  (void)f.Connect(0, idOf(0), {}, {}, 0);
  f.SetMessageHandler(640, 0, true, false, [](const MessagePtr&) { return qc::Error(); });
  f.SetMessagePropagatePrechecker(640, [](const Message& m, int, const PrecheckInfo&) { return m.Data.size() != 3; });
  f.SetPeerMessageHandler(641, St_Stable, true, [](const PeerRef&, const MessagePtr&, NetworkTime) { return qc::Error(); });
  f.AddPeerConnectHandler([](const PeerRef&) { return qc::Error(); });
  f.AddPeerDisconnectHandler([](const PeerRef&) { return qc::Error(); });
  FacadeNetworkReceiver rcv(&f);

  In in{data, size};
  for (int steps = 0; in.more() && steps < 256; ++steps) {
    const uint8_t kind = in.byte();
    switch (kind & 7) {
      case 0: {
        const uint8_t p = in.byte();
        (void)rcv.OnPeerConnect(idOf(p), static_cast<ShardNum>(in.byte() % 5) - 1, "127.0.0.9", p & 31);
        break;
      }
      case 1:
        (void)rcv.OnPeerDisconnect(idOf(in.byte()));
        break;
      case 2: {
        const uint8_t p = in.byte();
        size_t len = (static_cast<size_t>(in.byte()) << 8) | in.byte();
        len = std::min(len, in.n - in.i);
        Bytes msg(in.d + in.i, in.d + in.i + len);
        in.i += len;
        if ((kind & 8) && msg.size() >= 6) {
          const uint32_t w = (MinuteOfNetworkTime(f.GetNetworkTime()) << 1) | (msg[5] & 1);
          for (int k = 0; k < 4; ++k) msg[2 + k] = static_cast<uint8_t>(w >> (24 - 8 * k));
        }
        (void)rcv.OnReceiveFromPeer(idOf(p), Chunk(std::move(msg)));
        break;
      }
      case 3:
        bus.Advance(static_cast<int64_t>(in.byte()) * 100'000'000);
        (void)f.Process();
        break;
      case 4: {
        auto m = f.MakeMessage(640, Bytes(static_cast<size_t>(in.byte()) * 16, 0x42), 0);
        if (m.ok()) (void)f.Broadcast(*m);
        break;
      }
      default:
        f.SuspendMessage(St_Stable, (kind & 8) != 0);
        break;
    }
  }
  (void)f.Process();
  bus.Pump(1000);
  return 0;
}
