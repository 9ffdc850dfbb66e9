// The world consensus records from outside bytes: the broadcast of an agreed
// world round state (254), the request for a missing one (202), the world
// vote object (the candidate form of 250 to 253), the propose info with its
// jump-link proof, the committee channel's member proof and environment
// proof (255, 256). The first byte picks the record. What reads writes, and
// what it writes reads again and writes the same bytes.
#include <cstddef>
#include <cstdint>

#include "node/worldproc/wrscommitteechannel.h"
#include "node/worldproc/wrsconsensus.h"

using namespace qc::node::worldproc;
using qc::types::Buffer;
using qc::types::ByteView;
using qc::types::BytesReader;

namespace {

template <class M, class Read, class Write>
void fixedPoint(ByteView in, Read&& read, Write&& write) {
  M first;
  BytesReader r(in);
  if (read(first, r)) return;
  Buffer once;
  if (write(first, once)) return;
  M second;
  BytesReader r2(once.View());
  if (read(second, r2)) __builtin_trap();
  if (r2.Len() != 0) __builtin_trap();
  Buffer twice;
  if (write(second, twice)) __builtin_trap();
  if (once.Data() != twice.Data()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  switch (data[0] & 0x07) {
    case 0:
      fixedPoint<msgBroadcastWRS>(
          body, [](msgBroadcastWRS& m, BytesReader& r) { return m.Unmarshal(r); },
          [](const msgBroadcastWRS& m, Buffer& b) { return m.Marshal(b); });
      break;
    case 1:
      fixedPoint<msgRequestMissingWRS>(
          body, [](msgRequestMissingWRS& m, BytesReader& r) { return m.Unmarshal(r); },
          [](const msgRequestMissingWRS& m, Buffer& b) { return m.Marshal(b); });
      break;
    case 2:
      fixedPoint<WRSCandState>(
          body, [](WRSCandState& m, BytesReader& r) { return m.Read(r); },
          [](const WRSCandState& m, Buffer& b) { return m.Write(b); });
      break;
    case 3: {
      WRSBCTraits unbound;
      (void)unbound.MakeVoteObject(qc::types::Address{}, 2, body);
      break;
    }
    case 4: {
      qc::types::VRingSign ring;
      std::vector<qc::types::Address> list;
      if (!decodeWRSCommitteeChannelMemberProof(body, ring, list)) {
        auto enc = encodeWRSCommitteeChannelMemberProof(ring, list);
        if (!enc.ok()) __builtin_trap();
        qc::types::VRingSign ring2;
        std::vector<qc::types::Address> list2;
        if (decodeWRSCommitteeChannelMemberProof(*enc, ring2, list2)) __builtin_trap();
        if (ring2 != ring || list2 != list) __builtin_trap();
      }
      (void)ReadWRSChannelEnvProof(body);
      break;
    }
    default: {
      qc::network::Message m;
      m.idrec = MSG_BROADCAST_WRS;
      m.Data = qc::network::Chunk(qc::types::Bytes(body.begin(), body.end()));
      qc::network::PrecheckInfo info;
      info.Round = data[0] >> 3;
      (void)precheckMsgBroadcastWRS(m, 0, info);
      m.idrec = MSG_REQUEST_WRS_CANDIDATE;
      (void)precheckMsgWRSCandidate(m, 0, info);
      break;
    }
  }
  return 0;
}
