// Fast-track data from outside bytes: the guest's request, the host's
// transit data, the endpoints inside them, a ticket record as a transit
// request carries it and a sealed ticket message. Nothing may crash, and
// what reads writes back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/fast_track/fast_track.h"
#include "network/peerxnet/msgx/msgx.h"

using namespace qc::network::peerxnet;
using qc::types::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto r = fast_track::ReadRequestData(in);
      if (!r.ok()) break;
      (void)fast_track::ReadEndpoint(r->EP);
      auto w = fast_track::WriteRequestData(*r);
      if (!w.ok() || w->size() > in.size()) __builtin_trap();
      break;
    }
    case 1: {
      auto r = fast_track::ReadTransitData(in);
      if (!r.ok()) break;
      (void)fast_track::ReadEndpoint(r->EP);
      auto w = fast_track::WriteTransitData(*r);
      if (!w.ok() || w->size() > in.size()) __builtin_trap();
      break;
    }
    case 2: {
      auto ep = fast_track::ReadEndpoint(in);
      if (ep.ok()) (void)fast_track::WriteEndpoint(*ep);
      break;
    }
    case 3: {
      fast_track::TicketTrack t;
      if (!msgx::DecodeContent(qc::network::netsub::datatrain::DataSlice::Copy(in), t)) {
        if (!t.SK.empty() || !t.SymmetricKey.empty()) __builtin_trap();
        (void)t.String();
      }
      break;
    }
    case 4: {
      static const auto cipher = krypto::AesNewCipher(qc::types::Bytes(32, 0x5c));
      auto plain = fast_track::OpenTicketMessage(in, *cipher);
      if (plain.ok() && plain->size() + 17 > in.size()) __builtin_trap();
      break;
    }
  }
  return 0;
}
