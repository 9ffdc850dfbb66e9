// The facade's ticket side driven by outside bytes: ticket payloads of every
// kind (dispatched facade messages among them), traffic and expiry reports,
// handler registrations, queries over tickets and ticks. Each step is one
// byte of kind followed by its arguments:
//   0 payload on ticket t (t, length byte, bytes)
//   1 dispatched query, answer or return query on ticket t (t, protocol
//     byte, key byte, length byte, bytes)
//   2 traffic report (t)   3 expiry report (t)
//   4 handler for t (t, expiry byte x 500 ms, extension byte x 500 ms)
//   5 query over t (t, payload byte)
//   6 tick after moving the clock (byte x 250 ms)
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

constexpr LocalTime kTfStart = 230'000'000'000'000'000;
constexpr MsgType kTfQry = 670;

TicketID tfTicket(uint8_t b) {
  TicketID t{};
  t[0] = static_cast<uint8_t>(b % 4);
  t[1] = static_cast<uint8_t>(b >> 2 & 3);
  return t;
}

struct TfIn {
  const uint8_t* d;
  size_t n, i = 0;
  bool more() const { return i < n; }
  uint8_t byte() { return i < n ? d[i++] : 0; }
  Bytes take(size_t len) {
    len = std::min(len, n - i);
    Bytes b(d + i, d + i + len);
    i += len;
    return b;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::types::TF_GOSSIP_IN_THREAD = false;
  MemBus bus(kTfStart);
  MemBus::Endpoint* ep = bus.NewEndpoint();
  MemBus::Endpoint* other = bus.NewEndpoint();
  NetFacade f;
  (void)f.Init(ep);
  f.SetLocalShard(0, 1);
  NodeID own{};
  own[0] = 1;
  (void)f.Connect(0, own, {}, {}, 0);
  std::vector<Digest> known;
  f.SetQueryHandler(kTfQry, qc::types::TimeDuration(3'000'000'000), 0, false, nullptr, nullptr,
                    [&](const ReplyKey& k, const PeerRef&, qc::types::ByteView) {
                      if (k.Key && known.size() < 16) known.push_back(*k.Key);
                      MarshalWrapper w(Bytes{1});
                      return (k.Key && (*k.Key)[0] & 1) ? f.SendAnswer(k, &w) : f.SkipReply(k, qc::Error());
                    });
  f.AddTicketExpireHandler([](const TicketID&) {});
  for (int b = 0; b < 16; ++b) bus.BindTicket(tfTicket(static_cast<uint8_t>(b)), {ep, other});
  FacadeNetworkReceiver rcv(&f);

  TfIn in{data, size};
  for (int steps = 0; in.more() && steps < 256; ++steps) {
    const uint8_t kind = in.byte();
    switch (kind % 7) {
      case 0: {
        const TicketID t = tfTicket(in.byte());
        (void)rcv.OnReceiveByTicket(Chunk(in.take(in.byte())), t);
        break;
      }
      case 1: {
        const TicketID t = tfTicket(in.byte());
        const uint8_t proto = static_cast<uint8_t>(1 + in.byte() % 4);
        const uint8_t kb = in.byte();
        Bytes body;
        if (!known.empty() && proto >= PROTOCOL_ANSWER) {
          const Digest& k = known[kb % known.size()];
          body.assign(k.begin(), k.end());
          if (proto == PROTOCOL_RETURNQUERY) {
            body.push_back(static_cast<uint8_t>(kTfQry >> 8));
            body.push_back(static_cast<uint8_t>(kTfQry));
            body.insert(body.end(), k.begin(), k.end());
          }
        }
        Bytes extra = in.take(in.byte());
        body.insert(body.end(), extra.begin(), extra.end());
        auto m = f.MakeMessage(kTfQry, std::move(body), kb);
        if (!m.ok()) break;
        if (kb & 1)
          (void)(*m)->SetProtocolTo(proto, GetSingleRegion(kb >> 1 & 1));
        else
          (void)(*m)->SetProtocolToLocal(proto);
        if (kb & 4) (*m)->createTimeInMin = kb & 8 ? 0 : (*m)->createTimeInMin - 40;
        Bytes raw{FTM_DISPATCH};
        DataSlice enc = encodeMessage(**m);
        for (const Chunk& c : enc.Chunks()) raw.insert(raw.end(), c.View().begin(), c.View().end());
        (void)rcv.OnReceiveByTicket(Chunk(std::move(raw)), t);
        break;
      }
      case 2:
        (void)rcv.OnIncomingByTicket(tfTicket(in.byte()));
        break;
      case 3:
        (void)rcv.OnTicketExpired(tfTicket(in.byte()));
        break;
      case 4: {
        const TicketID t = tfTicket(in.byte());
        const int64_t exp = static_cast<int64_t>(in.byte()) * 500'000'000;
        const int64_t ext = static_cast<int64_t>(in.byte()) * 500'000'000;
        if (kind & 8) {
          (void)f.SetChannelHandler(t, [](const TicketID&, qc::types::ByteView, WaitEvent) {}, nullptr);
        } else {
          (void)f.SetFasttrackHandler(t, exp, ext, [](const TicketID&, qc::types::ByteView, WaitEvent) {},
                                      [](const TicketID&, WaitEvent) {});
        }
        break;
      }
      case 5: {
        const TicketID t = tfTicket(in.byte());
        MarshalWrapper w(Bytes{in.byte()});
        (void)f.SendQueryByTicket(t, kTfQry, &w, [](const ReplyKey&, const PeerRef&, qc::types::ByteView, WaitEvent) {
          return qc::Error();
        }, [](int, int, WaitEvent) {});
        break;
      }
      default:
        bus.Advance(static_cast<int64_t>(in.byte()) * 250'000'000);
        (void)f.Process();
        break;
    }
  }
  (void)f.Process();
  bus.Pump(1000);
  return 0;
}
