// The world context's records from outside bytes: the shard round-state
// notice (200, 204 and the answer of 201) and its request (201). The first
// byte picks the record. What reads writes, and what it writes reads again
// and writes the same bytes; the propagation precheck never fails loudly.
#include <cstddef>
#include <cstdint>

#include "node/worldproc/world.h"
#include "node/worldproc/worldnotice.h"

using namespace qc::node::worldproc;
using qc::types::Buffer;
using qc::types::ByteView;
using qc::types::BytesReader;

namespace {

template <class M>
void fixedPoint(ByteView in) {
  M first;
  BytesReader r(in);
  if (first.Read(r)) return;
  Buffer once;
  if (first.Marshal(once)) return;
  M second;
  BytesReader r2(once.View());
  if (second.Read(r2)) __builtin_trap();
  if (r2.Len() != 0) __builtin_trap();
  Buffer twice;
  if (second.Marshal(twice)) __builtin_trap();
  if (once.Data() != twice.Data()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  switch (data[0] & 0x03) {
    case 0:
      fixedPoint<msgNotifyShardRS>(body);
      break;
    case 1:
      fixedPoint<msgRequestShardRS>(body);
      break;
    default: {
      qc::network::Message m;
      m.idrec = MSG_NOTIFY_SHARD_RS;
      m.Data = qc::network::Chunk(qc::types::Bytes(body.begin(), body.end()));
      qc::network::PrecheckInfo info;
      info.Round = data[0] >> 2;
      (void)precheckMsgNotifyShardRS(m, 0, info);
      (void)precheckMsgNotifyShardRS(m, static_cast<int>(data[0] >> 4), info);
      break;
    }
  }
  return 0;
}
