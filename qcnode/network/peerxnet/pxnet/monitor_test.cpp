// The node monitor's commands on one node: flags, the monitor's own
// connection at a boot node, reports at the monitor, and the report record.
#include <gtest/gtest.h>

#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/config.h"
#include "network/peerxnet/pxnet/monitor.h"
#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet {
namespace {

struct MonitorNode : ::testing::Test {
  std::shared_ptr<FakeNet> net = FakeNet::Make(11);
  std::shared_ptr<CNode> node;
  // Read when the fixture is constructed, before SetUp replaces the process-wide id, so TearDown
  // can put the old one back.
  NodeID savedWatcher = WATCHER_NODEID_FIXED();
  // A fresh id, so the node under test is not the monitor unless a test makes it so.
  NodeID monitorId = netsub::nodeid::NewNodeID()->id;
  void SetUp() override {
    auto r = testing::StartTestNode(std::move(net->Open(testing::Addr(1, 4400))).value(), testing::Addr(9, 4400));
    ASSERT_TRUE(r.ok());
    node = *r;
    SetWatcherNodeID(monitorId);
  }
  // Holds the hand-made connections until the node has stopped; TearDown clears the list only
  // after that.
  std::vector<udpx::ConnPtr> made;
  void TearDown() override {
    // Stopped as an ordinary node: a monitor's stop would leave its switch-off
    // waiting on the boot connection, which nobody answers here.
    SetWatcherNodeID(savedWatcher);
    testing::StopTestNode(node);
    made.clear();
    // Process-wide like the monitor's id, so it is set back for the tests that follow.
    pxenv::ALLOW_WATCHER = true;
  }
  // Storing the peer id directly takes the place of a handshake: the handlers read this field to
  // learn who is at the other end.
  udpx::ConnPtr provedConn(const NodeID& peer, uint8_t host) {
    auto conn = udpx::UDPConn::Make(node.get(), testing::Addr(host, 4400), 0x0a0b0c0d);
    conn->PeerNodeId.store(std::make_shared<const NodeID>(peer));
    made.push_back(conn);
    return conn;
  }
  // Without content the message stays empty, which the handlers refuse on its own; bytes that are
  // present but wrong take the decoding path instead.
  static msgx::Msg monMsg(pxenv::CMD_TYPE t, const NodeID& from, std::optional<types::Bytes> content) {
    msgx::Msg m;
    m.Type = t;
    m.SenderID = from.AsBinStr();
    if (content) m.Content = DataSlice::FromBytes(*content);
    return m;
  }
  static types::Bytes flagBytes(int32_t f) { return msgx::EncodeContent(f).Bytes(); }
};

TEST_F(MonitorNode, ActivationFlagsAndTheMonitorsConnection) {
  const udpx::ConnPtr fromMonitor = provedConn(monitorId, 2);
  const NodeID stranger = netsub::nodeid::NewNodeID()->id;
  const udpx::ConnPtr fromStranger = provedConn(stranger, 3);
  const std::string errContent = pxenv::ErrContent.text();
  // The expected error text, empty for none, followed by the watch state and whether a monitor
  // connection is kept once the command was handled.
  struct Case {
    const char* what;
    pxenv::CMD_TYPE cmd;
    bool byMonitor;  // on the monitor's connection (else a stranger's)
    std::optional<types::Bytes> content;
    std::string want;
    int64_t watch;
    bool watcher;
  };
  // The rows run in order on one node and build on each other. The stranger's switch-off expects
  // state 1 and a kept connection only because the row before it switched reporting on, so a row
  // cannot be moved or removed alone.
  const std::vector<Case> cases = {
      {"to-node empty", pxenv::NOM_ACTIVATE_WATCH_TO_NODE, false, std::nullopt, errContent, 0, false},
      {"to-node short", pxenv::NOM_ACTIVATE_WATCH_TO_NODE, false, types::Bytes{0, 1}, errContent, 0, false},
      {"to-node odd value kept", pxenv::NOM_ACTIVATE_WATCH_TO_NODE, false, flagBytes(7), "", 7, false},
      {"to-node off", pxenv::NOM_ACTIVATE_WATCH_TO_NODE, false, flagBytes(0), "", 0, false},
      {"to-boot from a stranger", pxenv::NOM_ACTIVATE_WATCH_TO_BOOT, false, flagBytes(1), "", 0, false},
      {"to-boot from a stranger, empty", pxenv::NOM_ACTIVATE_WATCH_TO_BOOT, false, std::nullopt, "", 0, false},
      {"to-boot empty", pxenv::NOM_ACTIVATE_WATCH_TO_BOOT, true, std::nullopt, errContent, 0, false},
      {"to-boot on", pxenv::NOM_ACTIVATE_WATCH_TO_BOOT, true, flagBytes(1), "", 1, true},
      {"to-boot off from a stranger", pxenv::NOM_ACTIVATE_WATCH_TO_BOOT, false, flagBytes(0), "", 1, true},
      {"to-boot off", pxenv::NOM_ACTIVATE_WATCH_TO_BOOT, true, flagBytes(0), "", 0, false},
  };
  for (const Case& k : cases) {
    const msgx::Msg m = monMsg(k.cmd, k.byMonitor ? monitorId : stranger, k.content);
    EXPECT_EQ(node->handleMsgEvent(k.byMonitor ? fromMonitor : fromStranger, m, pxenv::RUNMODE_TASK).text(), k.want)
        << k.what;
    EXPECT_EQ(node->CanNodeMonitor(), k.watch) << k.what;
    EXPECT_EQ(node->HasNodeMonitorConn() != nullptr, k.watcher) << k.what;
    if (k.watcher) {
      // Being set is not enough: it must be the very connection the command came on, since reports
      // leave on it.
      EXPECT_EQ(node->HasNodeMonitorConn(), fromMonitor) << k.what;
    }
  }
  // Without ALLOW_WATCHER every check of the watch state reads 0.
  (void)node->CanNodeMonitor(1);
  pxenv::ALLOW_WATCHER = false;
  EXPECT_EQ(node->CanNodeMonitor(), 0);
  pxenv::ALLOW_WATCHER = true;
  // The stored 1 was only hidden while ALLOW_WATCHER was off; it shows again without being set
  // anew.
  EXPECT_EQ(node->CanNodeMonitor(), 1);
  // Not the monitor: its start and stop change nothing.
  (void)node->CanNodeMonitor(0);
  // Called without a flag it would store 1 on the monitor, so the state still reading 0 below
  // proves that the role is checked before anything is stored.
  EXPECT_FALSE(StartNodeMonitor(*node));
  EXPECT_FALSE(StartNodeMonitor(*node, 0));
  EXPECT_EQ(node->CanNodeMonitor(), 0);
}

TEST_F(MonitorNode, TheMonitorReadsReportsAsBlocks) {
  // Makes the node under test the monitor, so reports end in its block queue instead of being
  // passed on.
  SetWatcherNodeID(node->GetNodeID());
  const NodeID boot = netsub::nodeid::NewNodeID()->id;
  const udpx::ConnPtr fromBoot = provedConn(boot, 2);
  msgx::WatchMsg w;
  w.Type = WCMD().Number("NOM_WATCH_NODE_PEERLIST");
  w.SenderID = MonitorPeerText(3, boot);
  // The empty second entry checks that an empty string is kept as a chunk of its own and not
  // dropped.
  w.PeerID = {MonitorPeerText(0, node->GetNodeID()), ""};
  const types::Bytes report = msgx::EncodeContent(w).Bytes();

  EXPECT_EQ(node->handleMsgEvent(fromBoot, monMsg(pxenv::NOM_SEND_TO_NODEMONITOR, boot, std::nullopt),
                                 pxenv::RUNMODE_TASK).text(),
            pxenv::ErrContent.text());
  // Content that is no list of strings is dropped without an answer.
  EXPECT_FALSE(node->handleMsgEvent(fromBoot, monMsg(pxenv::NOM_SEND_TO_NODEMONITOR, boot, types::Bytes{9, 0}),
                                    pxenv::RUNMODE_TASK));
  // Neither the empty report nor the undecodable one may have left a block behind.
  EXPECT_FALSE(node->ReceiveC.TryRecv().has_value());

  ASSERT_FALSE(node->handleMsgEvent(fromBoot, monMsg(pxenv::NOM_SEND_TO_NODEMONITOR, boot, report),
                                    pxenv::RUNMODE_TASK));
  std::optional<ReceivedBlock> b = node->ReceiveC.TryRecv();
  ASSERT_TRUE(b.has_value());
  // The block's id comes from the message's sender, while the sender text inside the report
  // arrives as the second chunk.
  EXPECT_EQ(b->ID, boot);
  EXPECT_EQ(b->TicketID, TicketID{});
  ASSERT_EQ(b->Data.size(), 4u);  // number, sender, two entries
  // The report name's number, 125, as four bytes with the highest first.
  EXPECT_EQ(std::vector<uint8_t>(b->Data[0].View().begin(), b->Data[0].View().end()),
            (std::vector<uint8_t>{0, 0, 0, 125}));
  EXPECT_EQ(std::string(b->Data[1].View().begin(), b->Data[1].View().end()), "3-" + boot.ToHex());
  EXPECT_TRUE(b->Data[3].View().empty());
}

TEST(MonitorReport, RecordLayout) {
  msgx::WatchMsg w;
  w.Type = 140;
  w.SenderID = "s";
  w.PeerID = {"ab"};
  types::Buffer buf;
  ASSERT_FALSE(w.Write(buf));
  // A count of 3, then three strings, each after a two-byte length: 0 4 and the number 140 in four
  // bytes, 0 1 and the sender, 0 2 and the single entry. A further entry would raise the count and
  // follow at the end.
  EXPECT_EQ(buf.Data(), (types::Bytes{3, 0, 4, 0, 0, 0, 140, 0, 1, 's', 0, 2, 'a', 'b'}));
  msgx::WatchMsg back;
  types::BytesReader r(buf.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back, w);

  struct Bad {
    types::Bytes wire;
    std::string want;
  };
  // The first record holds a valid four-byte number but no sender, so its count of 1 is too small.
  // The second has two strings, but its number is three bytes long instead of four.
  for (const Bad& k : std::vector<Bad>{
           {{1, 0, 4, 0, 0, 0, 1}, "watch report too short"},
           {{2, 0, 3, 0, 0, 1, 0, 0}, "bad watch report number"},
       }) {
    msgx::WatchMsg x;
    types::BytesReader rr(k.wire);
    EXPECT_EQ(x.Read(rr).text(), k.want);
  }
  // A count beyond what the bytes can hold is refused before anything is made.
  msgx::WatchMsg x;
  const types::Bytes huge = {0xff, 0xff, 0xff, 0xff, 0x0f};
  types::BytesReader rh(huge);
  EXPECT_TRUE(x.Read(rh));
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
