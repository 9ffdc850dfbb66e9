/*
 * One table of messages is driven through serverReceiveCallback, with a recording node in place of
 * the real one and a connection whose proven peer is fixed. Each row states how many handler
 * calls, alive-time refreshes and answers must result, so a gate that moves or vanishes shows up
 * as a wrong count. The node is new for each row, while the connection and its send queue are
 * shared.
 */
#include "network/peerxnet/pxnet/msgentry.h"

#include <gtest/gtest.h>

#include "network/peerxnet/pxerrors/pxerrors.h"
#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet {
namespace {

using namespace testing;

// The plain fields set what the callback is told, and alive and handled record what it did, in
// call order.
struct RecordingEntryNode : IMessageNode {
  bool prober = true, connected = true;
  nodeid::NodeID own{};
  std::map<nodeid::NodeID, types::ShardNum> shards;
  std::vector<std::pair<std::string, types::ShardNum>> alive;
  std::vector<pxenv::CMD_TYPE> handled;
  Error handlerErr;
  bool HasProber() const override { return prober; }
  bool IsConnected() const override { return connected; }
  nodeid::NodeID OwnID() const override { return own; }
  std::optional<types::ShardNum> FindPeerShard(const nodeid::NodeID& id) override {
    auto it = shards.find(id);
    if (it == shards.end()) return std::nullopt;
    return it->second;
  }
  void ResetAliveTime(const std::string& s, types::ShardNum sid) override { alive.emplace_back(s, sid); }
  Error HandleMsgEvent(const udpx::ConnPtr&, const msgx::Msg& m, pxenv::ThreadRunMode mode) override {
    EXPECT_EQ(mode, pxenv::RUNMODE_TASK);
    handled.push_back(m.Type);
    return handlerErr;
  }
};

TEST(MessageEntry, FiltersDispatchesAndAnswers) {
  FakeNode local;
  local.TakeQueued();
  nodeid::NodeID peer{}, stranger{};
  peer[0] = 0x42;
  stranger[0] = 0x43;
  auto conn = udpx::UDPConn::Make(&local, Addr(8, 8000), 77);
  // Stands in for the key exchange; without a stored peer id the callback would refuse the
  // ordinary rows as well.
  conn->PeerNodeId.store(std::make_shared<const nodeid::NodeID>(peer));
  nodeid::TicketID ticket{};
  ticket[0] = 1;
  nodeid::TicketID channel{};
  // Neither this id nor the ticket equals the connection's peer, so their rows reach the handler
  // only through the exceptions to the sender check.
  channel[0] = 2;
  channel[5] = 9;
  // The last three numbers are the expected counts. ErrInvalid shows the two dispatches apart: the
  // ping row expects 1, 1, 1 as its error is answered, the ticket block 1, 0, 0 as its error is
  // dropped.
  struct Case {
    const char* name;
    pxenv::CMD_TYPE type;
    std::string sender;
    uint16_t error;
    bool prober, connected;
    Error handlerErr;
    size_t handled, alive, answers;
  } cases[] = {
      {"ordinary", pxenv::CMD_PING, peer.AsBinStr(), 0, true, true, {}, 1, 1, 0},
      {"before the peer tables", pxenv::CMD_PING, peer.AsBinStr(), 0, false, true, {}, 0, 0, 0},
      {"no sender", pxenv::CMD_PING, "", 0, true, true, {}, 0, 0, 0},
      {"foreign sender", pxenv::CMD_PING, stranger.AsBinStr(), 0, true, true, {}, 0, 0, 0},
      {"ticket block", pxenv::CMD_FT_BLOCK, ticket.AsBinStr(), 0, true, true, pxerrors::ErrInvalid, 1, 0, 0},
      // A channel command names its channel, not its sender: no alive time.
      {"channel command", pxenv::CMD_FC_INFORM_ENTER, channel.AsBinStr(), 0, true, true, {}, 1, 0, 0},
      {"block before connected", pxenv::CMD_BLOCK, peer.AsBinStr(), 0, true, false, {}, 0, 0, 0},
      {"error answer", pxenv::CMD_PING, peer.AsBinStr(), 3, true, true, {}, 0, 1, 0},
      {"known handler error", pxenv::CMD_PING, peer.AsBinStr(), 0, true, true, pxerrors::ErrInvalid, 1, 1, 1},
      {"unknown handler error", pxenv::CMD_PING, peer.AsBinStr(), 0, true, true, Error::Text("other"), 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEntryNode node;
    node.own = local.id;
    node.prober = c.prober;
    node.connected = c.connected;
    node.handlerErr = c.handlerErr;
    node.shards[peer] = 4;
    msgx::Msg m;
    m.Type = c.type;
    m.SenderID = c.sender;
    m.Error = c.error;
    serverReceiveCallback(node, conn, m);
    EXPECT_EQ(node.handled.size(), c.handled);
    // Asserted, not just expected, because alive[0] is read next.
    ASSERT_EQ(node.alive.size(), c.alive);
    if (c.alive) {
      EXPECT_EQ(node.alive[0].second, 4);
    }
    // Taking the queue also empties it, so an answer is not counted again in the next row.
    auto q = local.TakeQueued();
    ASSERT_EQ(q.size(), c.answers);
    if (c.answers) {
      ASSERT_TRUE(q[0].Msg.has_value());
      EXPECT_EQ(q[0].Msg->Type, c.type);
    }
  }
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
