// Channel command contents from outside bytes: ask-connects are read and
// checked (a forged one never passes), inform-enter
// contents that read write back the same.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/pxnet/chcontent.h"

using namespace qc::network::peerxnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qc::network::netsub::nodeid::TicketID tid = [] {
    qc::network::netsub::nodeid::TicketID t{};
    t[0] = 2;
    return t;
  }();
  const qc::types::ByteView in(data, size);
  (void)pxnet::decodeSignedFastChannelContent<pxnet::contentAskConnect>(in, tid);
  auto ie = pxnet::decodeContentInformFastChannelEnter(in);
  if (ie.ok()) {
    auto again = pxnet::encodeContentInformFastChannelEnter(*ie);
    if (!again.ok()) __builtin_trap();
    auto back = pxnet::decodeContentInformFastChannelEnter(*again);
    if (!back.ok() || !(back->Members == ie->Members) || back->Dna != ie->Dna || back->Sender != ie->Sender)
      __builtin_trap();
  }
  (void)pxnet::informEnterHashData(in);
  return 0;
}
