// The query layer driven by outside bytes: queries, answers and return
// queries from peers (with keys drawn from those the facade knows, so that
// contexts are hit), local sends, answers and replies, and ticks. Each step
// is one byte of kind followed by its arguments:
//   0 peer p connects (p)
//   1 peer p sends (p, protocol byte, id byte, key byte, origin byte,
//     payload length byte, payload)
//   2 tick after moving the clock (byte x 500 ms)
//   3 local query or survey (id byte, payload byte)
//   4 answer (key index byte, payload byte)
//   5 reply (key index byte, payload byte)
//   6 decline (key index byte)
// Nothing may crash, hang or grow without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "network/membus.h"
#include "network/netfacade.h"
#include "types/core/switches.h"

using namespace qc::network;
using qc::types::Bytes;

namespace {

constexpr LocalTime kQfStart = 230'000'000'000'000'000;
constexpr MsgType kQfIds[] = {660, 661, 662, 663};

NodeID qfIdOf(uint8_t p) {
  NodeID id{};
  id[0] = static_cast<uint8_t>(p % 8 + 1);
  id[31] = 0xA5;
  return id;
}

struct QfIn {
  const uint8_t* d;
  size_t n, i = 0;
  bool more() const { return i < n; }
  uint8_t byte() { return i < n ? d[i++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::types::TF_GOSSIP_IN_THREAD = false;
  MemBus bus(kQfStart);
  MemBus::Endpoint* ep = bus.NewEndpoint();
  NetFacade f;
  (void)f.Init(ep);
  f.GetPrecheckInfo([](PrecheckInfo& p) { p.TotalShardCount = 2; });
  f.SetLocalShard(0, 1);
  (void)f.Connect(0, qfIdOf(7), {}, {}, 0);
  std::vector<ReplyKey> keys;
  std::vector<Digest> known;
  auto remember = [&](const ReplyKey& k) {
    if (keys.size() < 32) keys.push_back(k);
    if (k.Key && known.size() < 32) known.push_back(*k.Key);
  };
  auto onQuery = [&](const ReplyKey& k, const PeerRef&, qc::types::ByteView) {
    remember(k);
    return qc::Error();
  };
  auto pre = [](const Message& m, int, const PrecheckInfo&) { return m.Data.size() % 3 != 0; };
  const qc::types::TimeDuration exp(4'000'000'000);
  f.SetQueryHandler(kQfIds[0], exp, 0, true, nullptr, pre, onQuery);
  f.SetQueryHandler(kQfIds[1], exp, St_Stable, false, nullptr, nullptr, onQuery);
  f.SetSurveyHandler(kQfIds[2], exp, 0, true, pre, onQuery);
  f.SetPeerSurveyHandler(kQfIds[3], exp, 0, onQuery);
  auto onReturn = [&](const ReplyKey& k, const PeerRef&, qc::types::ByteView, WaitEvent) {
    remember(k);
    return qc::Error();
  };
  FacadeNetworkReceiver rcv(&f);

  QfIn in{data, size};
  for (int steps = 0; in.more() && steps < 256; ++steps) {
    const uint8_t kind = in.byte();
    switch (kind % 7) {
      case 0:
        (void)rcv.OnPeerConnect(qfIdOf(in.byte()), 0, "127.0.0.9", 0);
        break;
      case 1: {
        const uint8_t p = in.byte();
        const uint8_t proto = static_cast<uint8_t>(2 + in.byte() % 3);
        const MsgType id = kQfIds[in.byte() % 4];
        const uint8_t kb = in.byte();
        const uint32_t origin = in.byte();
        size_t len = std::min<size_t>(in.byte(), in.n - in.i);
        Bytes body;
        if (!known.empty() && kb < 200) {
          const Digest& k = known[kb % known.size()];
          body.assign(k.begin(), k.end());
        }
        if (proto == PROTOCOL_RETURNQUERY && !known.empty()) {
          body.push_back(static_cast<uint8_t>(id >> 8));
          body.push_back(static_cast<uint8_t>(id));
          const Digest& k = known[(kb / 3) % known.size()];
          body.insert(body.end(), k.begin(), k.end());
        }
        body.insert(body.end(), in.d + in.i, in.d + in.i + len);
        in.i += len;
        auto m = f.MakeMessage(id, std::move(body), origin);
        if (!m.ok()) break;
        if (proto == PROTOCOL_QUERY) {
          (void)(*m)->SetProtocolTo(PROTOCOL_QUERY, GetSingleRegion(kb & 1));
        } else {
          (void)(*m)->SetProtocolToLocal(proto);
        }
        DataSlice enc = encodeMessage(**m);
        if (enc.IsEmpty()) break;
        (void)rcv.OnReceiveFromPeer(qfIdOf(p), enc.Chunks().front());
        break;
      }
      case 2:
        bus.Advance(static_cast<int64_t>(in.byte()) * 500'000'000);
        if (in.byte() & 1) f.SuspendMessage(St_Stable, (kind & 8) != 0);
        (void)f.Process();
        break;
      case 3: {
        const MsgType id = kQfIds[in.byte() % 4];
        MarshalWrapper w(Bytes{in.byte()});
        (void)f.SendQuery(id, &w, onReturn, [](int, int, WaitEvent) {});
        break;
      }
      case 4:
      case 5:
      case 6: {
        const uint8_t ki = in.byte();
        MarshalWrapper w(Bytes{in.byte()});
        if (keys.empty()) break;
        const ReplyKey k = keys[ki % keys.size()];
        if (kind % 7 == 4) {
          (void)f.SendAnswer(k, &w);
        } else if (kind % 7 == 5) {
          (void)f.SendReply(k, &w, onReturn, nullptr);
        } else {
          (void)f.SkipReply(k, qc::Error());
        }
        break;
      }
    }
  }
  (void)f.Process();
  bus.Pump(1000);
  return 0;
}
