// Received node-monitor commands from outside bytes: the activation flags,
// the reports passed on by a boot node and the reports the monitor reads as
// lists of strings, at the monitor, at a boot node that keeps a monitor
// connection and at an ordinary node; and the report record itself. Nothing
// may crash, and a report grows the monitor's queue by one block at most.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/pxnet/cnode.h"
#include "network/peerxnet/pxnet/config.h"
#include "network/peerxnet/pxnet/monitor.h"
#include "network/peerxnet/pxnet/cnode_fuzz.h"
#include "network/peerxnet/pxnet/pxnet_fuzz.h"

using namespace qc::network::peerxnet;
using namespace qc::network::peerxnet::pxnet;

namespace {

struct MonitorFuzzNode {
  std::shared_ptr<FakeNet> net = FakeNet::Make(7);
  std::unique_ptr<CNode> node;
  udpx::ConnPtr fromPeer, fromOther;
  NodeID peer{}, other{};
  MonitorFuzzNode() {
    node = fuzzing::MakeFuzzNode(*net);
    node->SetBootNode(fuzzing::FuzzAddr(3), std::nullopt);
    (void)node->SetBootNodeConn();
    peer.fill(0x42);
    other.fill(0x17);
    fromPeer = fuzzing::FuzzProvedConn(*node, peer, 2, 0x0a0b0c0d);
    fromOther = fuzzing::FuzzProvedConn(*node, other, 4, 0x0a0b0c0e);
  }
};

const pxenv::CMD_TYPE kMonitorCommands[] = {pxenv::NOM_ACTIVATE_WATCH_TO_BOOT, pxenv::NOM_ACTIVATE_WATCH_TO_NODE,
                                            pxenv::NOM_SEND_TO_NODEMONITOR, pxenv::NOM_TOGGLE_OUTPUT_TO_BOOT};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MonitorFuzzNode f;
  if (size < 2) return 0;
  const uint8_t flags = data[1];
  // Who the monitor is: this node, the peer the message comes from, or nobody here.
  const NodeID monitorId = (flags & 3) == 0 ? f.node->GetNodeID() : (flags & 3) == 1 ? f.peer : NodeID{};
  SetWatcherNodeID(monitorId);
  (void)f.node->CanNodeMonitor(int64_t((flags >> 2) & 3) - 1);
  (void)f.node->HasNodeMonitorConn((flags & 16) ? f.fromOther : udpx::ConnPtr{});
  msgx::Msg m;
  m.Type = kMonitorCommands[data[0] % (sizeof kMonitorCommands / sizeof kMonitorCommands[0])];
  m.SenderID = (flags & 32) ? f.peer.AsBinStr()
                            : std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 40));
  if (size > 2) m.Content = DataSlice::Copy(qc::types::ByteView(data + 2, size - 2));
  const udpx::ConnPtr conn = (flags & 64) ? f.fromPeer : (flags & 128) ? f.fromOther : nullptr;
  (void)f.node->handleMsgEvent(conn, m, pxenv::RUNMODE_TASK);
  size_t n = 0;
  while (f.node->ReceiveC.TryRecv() || f.node->ReceiveImmC.TryRecv()) n++;
  if (n > 1) __builtin_trap();

  // The report record on its own: what reads must write back the same.
  msgx::WatchMsg w;
  qc::types::BytesReader r(qc::types::ByteView(data + 2, size - 2));
  if (!w.Read(r)) {
    qc::types::Buffer b;
    if (w.Write(b)) __builtin_trap();
    msgx::WatchMsg again;
    qc::types::BytesReader r2(b.View());
    if (again.Read(r2) || !(again == w)) __builtin_trap();
  }
  // What the node sent stays in the process-wide send queue: drop it.
  const std::string queue = IdText(f.node->GetNodeID());
  while (udpx::Pop(queue)) {
  }
  return 0;
}
