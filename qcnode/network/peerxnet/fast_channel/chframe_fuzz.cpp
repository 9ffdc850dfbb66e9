// Channel frames from outside bytes under each channel command: a frame that
// reads writes back to the same bytes, and the age of any stamp pair stays
// inside one counter period.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/fast_channel/chframe.h"

using namespace qc::network::peerxnet;
using qc::network::netsub::datatrain::Chunk;
using qc::network::netsub::datatrain::DataSlice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const pxenv::CMD_TYPE cmds[] = {pxenv::CMD_FC_BLOCK, pxenv::CMD_FC_ASK_CONNECT, pxenv::CMD_FC_INFORM_ENTER,
                                         pxenv::CMD_FC_INFORM_HEALTH_CHANGE};
  const pxenv::CMD_TYPE cmd = cmds[data[0] % 4];
  // The second byte splits the rest into two chunks.
  const size_t cut = size - 2 == 0 ? 0 : data[1] % (size - 2 + 1);
  DataSlice in;
  in.AppendChunk(Chunk(qc::types::Bytes(data + 2, data + 2 + cut)));
  in.AppendChunk(Chunk(qc::types::Bytes(data + 2 + cut, data + size)));
  fast_channel::channelMsgFrame f;
  const bool ok = f.read(cmd, in, true);
  if (ok != (in.Len() >= static_cast<int64_t>(fast_channel::FrameHeaderLen(cmd, true)))) __builtin_trap();
  if (ok && f.write(cmd, true).Bytes() != in.Bytes()) __builtin_trap();
  if (size >= 6) {
    const auto ts = static_cast<uint16_t>(data[2] | (data[3] << 8));
    const auto now = static_cast<uint16_t>(data[4] | (data[5] << 8));
    const int64_t age = fast_channel::FrameAge(ts, now);
    if (age < 0 || age > 65535) __builtin_trap();
  }
  return 0;
}
