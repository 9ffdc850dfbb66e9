// The consensus engine's receive operations from outside bytes, on a small
// committee of nodes on the in-memory bus. The first byte picks the
// operation (low three bits), whether a parsed proposal, prevote or
// precommit is re-signed by a committee member (bit 3, member from bits 4-5)
// so that it reaches the tallies, and whether the bus then runs a tick
// (bits 6 and 7 both set). Nothing may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "network/consensus/consensuscontext_test.h"

using namespace qc::network::consensus;
using qc::types::Buffer;
using qc::types::Bytes;
using qc::types::BytesReader;
using qc::types::ByteView;

namespace {

csctest::Cluster& fuzzCluster() {
  static auto* c = new csctest::Cluster(csctest::Committee::Make(4, 70));
  return *c;
}

template <class M>
Bytes fuzzResign(ByteView body, const csctest::Member& m, qc::types::Address M::*who) {
  M msg;
  BytesReader r(body);
  if (msg.Unmarshal(r)) return Bytes(body.begin(), body.end());
  msg.*who = m.addr;
  if (auto s = qc::types::SignByValidationKey(&m.keys.sk, msg.serialize()); s.ok()) msg.sign = *s;
  Buffer b;
  (void)msg.Marshal(b);
  return b.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  csctest::Cluster& cl = fuzzCluster();
  csctest::Node& n = *cl.nodes[0];
  const uint8_t op = data[0];
  const bool resign = (op & 0x08) != 0;
  const csctest::Member& signer = cl.committee.members[(op >> 4) & 3];
  const ByteView body(data + 1, size - 1);
  Bytes payload(body.begin(), body.end());
  auto wrap = [&](qc::network::MsgType id) { return *qc::network::MakeMessage(id, payload, 0, 0); };
  switch (op & 0x07) {
    case 0:
      if (resign) payload = fuzzResign<msgProposeState>(body, signer, &msgProposeState::proposer);
      (void)n.csc.OnReceiveProposeState(wrap(csctest::kMsgPropose));
      break;
    case 1:
      if (resign) payload = fuzzResign<msgPrevoteState>(body, signer, &msgPrevoteState::sender);
      (void)n.csc.OnReceivePrevoteState(wrap(csctest::kMsgPrevote));
      break;
    case 2:
      if (resign) payload = fuzzResign<msgPrecommitState>(body, signer, &msgPrecommitState::sender);
      (void)n.csc.OnReceivePrecommitState(wrap(csctest::kMsgPrecommit));
      break;
    case 3:
      (void)n.csc.OnReceivePolkaState(wrap(csctest::kMsgPolka));
      break;
    case 4:
      (void)n.csc.OnReceiveRequestCandidate(body);
      break;
    case 5: {
      qc::network::MessagePtr m = wrap(csctest::kMsgRequest);
      m->ChangeProtocol(static_cast<uint8_t>((op >> 4) & 7));
      (void)PrecheckMsgCandidate(*m, 0, n, {});
      break;
    }
    case 6:
      (void)n.Start(static_cast<qc::types::RoundNum>(body.empty() ? 1 : body[0]));
      break;
    default:
      n.csc.Reset();
      n.csc.pendingConsensusCallback.clear();
      break;
  }
  if ((op & 0xC0) == 0xC0) {
    cl.bus.Advance(3 * csctest::kSec);
    cl.Settle(4);
  }
  // Nothing held without bound.
  if (n.csc.pendingConsensusCallback.size() > MaxPendingConsensusCallbacks) __builtin_trap();
  return 0;
}
