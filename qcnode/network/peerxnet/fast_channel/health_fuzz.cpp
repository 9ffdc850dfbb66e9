// Reads peer bytes as the health contents of a channel: a signed health
// report, a keep-health colour and a release warning. Nothing made up is
// accepted as a signed report, and a keep-health from an unauthenticated
// connection changes no peer.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/fast_channel/fast_channel_test.h"

namespace fc = qc::network::peerxnet::fast_channel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fc::testing::FakeChannelNode node;
  static const auto tid = fc::testing::TestChannelTicket(7);
  static const fc::TicketChannelPtr ch = [] {
    auto c = fc::NewTicketChannel(&node, tid, qc::network::CHKIND_TEST, qc::network::DefaultChannelExpireTime,
                                  qc::network::netsub::nodeid::MakeDna(node.keys.id, tid));
    fc::MemberInfos l;
    for (uint32_t d : {0x11111111u, 0x22222222u, 0x99999999u}) l.AppendIfMissing(d, {1});
    c->AddVerifiedMembers(l);
    return c;
  }();
  if (size == 0) return 0;
  qc::types::ByteView body(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = fc::decodeContentInformFastChannelHealthChange(*ch, body, qc::types::GetCurrentTime());
      if (r.ok()) __builtin_trap();
      break;
    }
    case 1: {
      fc::FC_NetworkColor c;
      qc::types::BytesReader rd(body);
      if (c.Read(rd)) break;
      const auto before = ch->GetColor();
      if (fc::KeepHealthOfChannelPeer(ch, c.Dna, fc::testing::MakeTestConn(nullptr), c.Color)) __builtin_trap();
      if (ch->GetColor() != before) __builtin_trap();
      break;
    }
    default: {
      fc::ContentWarnDisconnectChannelPeer w;
      qc::types::BytesReader rd(body);
      if (w.Read(rd)) break;
      qc::types::Buffer out;
      if (w.Write(out) || out.Len() != 5) __builtin_trap();
      break;
    }
  }
  return 0;
}
