// The channel-join records from outside bytes. The first byte picks the
// reader; whatever reads writes back and reads again to the same bytes. The
// join precheck and the user-data reader take the same bytes as message data.
#include <cstddef>
#include <cstdint>

#include "network/protocol/joinchannelctx.h"
#include "types/core/roundtrip_fuzz.h"

using namespace qc::network::protocol;
using qc::types::Buffer;
using qc::types::Bytes;
using qc::types::BytesReader;
using qc::types::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: (void)qc::types::FuzzRoundTripMarshal<msgJoinChannel>(in, qc::types::FuzzWriteRefusal::Fault); break;
    case 1: (void)qc::types::FuzzRoundTripMarshal<msgAcceptChannel>(in, qc::types::FuzzWriteRefusal::Fault); break;
    case 2: (void)qc::types::FuzzRoundTripMarshal<msgAskDecoyJoin>(in, qc::types::FuzzWriteRefusal::Fault); break;
    default: {
      auto [ud, shard, tag, err] = ExtractUserData(in);
      if (!err && ud && ud->size() > in.size()) __builtin_trap();
      if (err && (ud || shard != -1 || tag != -1)) __builtin_trap();
      qc::network::Message m;
      const uint8_t proto = static_cast<uint8_t>((data[0] >> 4) & 7);
      m.idrec = static_cast<qc::network::MsgType>(700 | (proto << 12));
      m.Data = qc::network::Chunk(Bytes(in.begin(), in.end()));
      const int offset = in.empty() ? 0 : in[0] % 40;
      (void)DefPrecheckMsgJoinChannel(m, offset, qc::network::PrecheckInfo{});
      break;
    }
  }
  return 0;
}
