// Received commands from outside bytes: the handlers of the node's own
// commands decode the content of any command number, with and without a
// relay part and a proved connection. Nothing may crash, and a dispatched
// message never grows the node's queues beyond what it carried.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/pxnet/cnode.h"
#include "network/peerxnet/pxnet/cnode_fuzz.h"
#include "network/peerxnet/pxnet/pxnet_fuzz.h"

using namespace qc::network::peerxnet;
using namespace qc::network::peerxnet::pxnet;

namespace {

struct FuzzNode {
  std::shared_ptr<FakeNet> net = FakeNet::Make(3);
  std::unique_ptr<CNode> node;
  udpx::ConnPtr conn;
  NodeID peer{};
  FuzzNode() {
    node = fuzzing::MakeFuzzNode(*net);
    peer.fill(0x42);
    conn = fuzzing::FuzzProvedConn(*node, peer, 2, 0x0a0b0c0d);
  }
};

const pxenv::CMD_TYPE kCommands[] = {
    pxenv::CMD_GENERAL_RESPONSE, pxenv::CMD_UPDATE_NODE,    pxenv::CMD_EXPIRE_ME,      pxenv::CMD_BAN_ME,
    pxenv::CMD_PING,             pxenv::CMD_PONG,           pxenv::CMD_PERFORM_DRUM,   pxenv::CMD_RELAY_DONE,
    pxenv::CMD_BLOCK,            pxenv::CMD_IMM_BLOCK,      pxenv::CMD_SESSION_OFFER,  pxenv::CMD_SESSION_ANSWER,
    pxenv::CMD_KEEPALIVE_NEW,    pxenv::CMD_KEEPALIVE,      pxenv::CMD_DUMMY,          pxenv::CMD_ENCRYPT,
    pxenv::CMD_ASK_FASTTRACK_TRANSIT, pxenv::CMD_FT_BLOCK,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzNode f;
  if (size < 2) return 0;
  msgx::Msg m;
  m.Type = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  const uint8_t flags = data[1];
  m.SenderID = (flags & 1) ? f.peer.AsBinStr() : std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 5));
  m.CBIndex = (flags & 2) ? 1 : 0;
  if (flags & 4) {
    m.Relay = msgx::Relay{};
    m.Relay->TargetID = (flags & 8) ? f.node->GetNodeID() : f.peer;
  }
  if (flags & 16) m.Sids = msgx::SIDs{int32_t(flags >> 5), 0};
  if (size > 2) m.Content = DataSlice::Copy(qc::types::ByteView(data + 2, size - 2));
  if (m.Type == pxenv::CMD_PING || m.Type == pxenv::CMD_PONG) f.node->SetPingSent(IdText(f.peer), udpx::PeerHoleTrying);
  (void)f.node->handleMsgEvent((flags & 32) ? f.conn : nullptr, m, pxenv::RUNMODE_TASK);
  // Drain what a block handed on: one block at most per input.
  size_t n = 0;
  while (f.node->ReceiveC.TryRecv() || f.node->ReceiveImmC.TryRecv()) n++;
  if (n > 1) __builtin_trap();
  f.node->qcpeers.Cleanup();
  return 0;
}
