// Fuzzes the readers of the node query records 50 to 56 and their
// propagation prechecks: the first input byte picks the record or the
// precheck. No crash and bounded allocation on any input; a record that
// reads writes, reads back to the last byte and writes the same again.
#include <cstdint>
#include <cstdlib>

#include "network/message.h"
#include "node/nodequery.h"
#include "node/state/nodequery_records.h"
#include "types/core/roundtrip_fuzz.h"

namespace {

using qc::types::ByteView;
using qc::types::FuzzRoundTripMarshal;

// Byte 0 the protocol, byte 1 the local shard, byte 2 the destination
// shard; the rest is the payload.
void nodequeryFuzzPrecheck(ByteView in, int which) {
  if (in.size() < 3) return;
  auto m = qc::network::MakeMessage(qc::node::MSG_REQUEST_TX_WITH_PROOF,
                                    qc::types::Bytes(in.begin() + 3, in.end()), 0, 0);
  if (!m.ok() || !*m) return;
  qc::network::Message& msg = **m;
  if (msg.SetProtocolTo(static_cast<uint8_t>(in[0] & 7), qc::network::GetSingleRegion(in[2] & 0x3f))) return;
  qc::network::PrecheckInfo info;
  info.LocalShard = static_cast<int8_t>(in[1]);
  info.VmmMember = (in[1] & 0x80) != 0;
  const int offset = static_cast<int>(in[0] >> 3);
  if (static_cast<size_t>(offset) > msg.Data.size()) return;
  using Q = qc::node::impNodeQuery;
  switch (which) {
    case 0: (void)Q::precheckMsgTxDataWithProof(msg, offset, info); break;
    case 1: (void)Q::precheckMsgVmEngineBlockProof(msg, offset, info); break;
    case 2: (void)Q::precheckMsgAccountDetail(msg, offset, info); break;
    case 3: (void)Q::precheckMsgAccountRecvList(msg, offset, info); break;
    default: (void)Q::precheckQRA2Vmm(msg, offset, info); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  using namespace qc::node;
  switch (data[0] % 18) {
    case 0: FuzzRoundTripMarshal<state::msgRequestTxDataWithProof>(in); break;
    case 1: FuzzRoundTripMarshal<state::msgReplyTxDataWithProof>(in); break;
    case 2: FuzzRoundTripMarshal<state::msgRequestAccountDetail>(in); break;
    case 3: FuzzRoundTripMarshal<state::msgReplyAccountDetail>(in); break;
    case 4: FuzzRoundTripMarshal<state::msgRequestAccountRecvList>(in); break;
    case 5: FuzzRoundTripMarshal<state::msgReplyAccountRecvList>(in); break;
    case 6: FuzzRoundTripMarshal<state::msgRequestVmEngineBlockProof>(in); break;
    case 7: FuzzRoundTripMarshal<state::msgReplyVmEngineBlockProof>(in); break;
    case 8: FuzzRoundTripMarshal<state::msgRequestViewContract>(in); break;
    case 9: FuzzRoundTripMarshal<state::msgRequestVmeRpc>(in); break;
    case 10: FuzzRoundTripMarshal<state::msgReplyVmeCall>(in); break;
    case 11: (void)IsReadOnlyVmeRpc(in); break;
    default: nodequeryFuzzPrecheck(in, data[0] % 18 - 12); break;
  }
  return 0;
}
