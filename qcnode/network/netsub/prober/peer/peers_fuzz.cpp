// Peer lists, discovery replies and body-only records from outside bytes;
// whatever reads must write and read back to an equal list.
#include <cstddef>
#include <cstdint>

#include "network/netsub/prober/peer/peer.h"

using namespace qc::network::netsub::prober::peer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::types::ByteView in(data, size);
  {
    qc::types::BytesReader r(in);
    Peers l;
    if (!l.Read(r)) {
      qc::types::Buffer b;
      if (l.Write(b)) __builtin_trap();
      qc::types::BytesReader again(b.View());
      Peers l2;
      if (l2.Read(again) || l2 != l || again.Len() != 0) __builtin_trap();
      (void)l.String();
      (void)PeersFromJSON(PeersToJSON(l));
    }
  }
  {
    qc::types::BytesReader r(in);
    DiscoveredNodes d;
    (void)d.Read(r);
  }
  {
    qc::types::BytesReader r(in);
    PeerWithoutID p;
    (void)p.Read(r);
  }
  (void)PeersFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
