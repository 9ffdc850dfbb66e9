// Contents of received peer-network commands from outside bytes: the boot
// requests and answers, lookup answers and requests, peer lists. Whatever
// reads must write and read back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "network/netsub/prober/peer/peer.h"
#include "network/peerxnet/msgx/msgx.h"
#include "network/peerxnet/pxnet/phase/bootparams.h"

namespace phase = qc::network::peerxnet::pxnet::phase;
namespace msgx = qc::network::peerxnet::msgx;
using qc::network::netsub::datatrain::DataSlice;

namespace {
template <class T>
void bcRoundTrip(const DataSlice& in) {
  T rec;
  if (msgx::DecodeContent(in, rec)) return;
  const DataSlice out = msgx::EncodeContent(rec);
  T again;
  if (msgx::DecodeContent(out, again)) __builtin_trap();
  if (msgx::EncodeContent(again).Bytes() != out.Bytes()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const DataSlice in = DataSlice::Copy(qc::types::ByteView(data, size));
  bcRoundTrip<phase::ParamConnectBootNode>(in);
  bcRoundTrip<phase::ParamRegisterBootResponse>(in);
  bcRoundTrip<qc::network::netsub::prober::peer::DiscoveredNodes>(in);
  bcRoundTrip<qc::network::netsub::prober::peer::PeerWithoutID>(in);
  bcRoundTrip<qc::network::netsub::prober::peer::Peers>(in);
  return 0;
}
