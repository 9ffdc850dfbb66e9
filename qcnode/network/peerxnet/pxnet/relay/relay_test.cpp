/*
 * Runs real Relay objects against each other in one process, without sockets or threads. RtNode
 * plays the host: its SendOn queues a copy in RtNet::inFlight, and run() passes the packets in
 * order to handle(), which calls the relay as a node's dispatcher would and keeps what is
 * delivered. Because a send only queues, a test can stop between two hops and inspect or inject
 * messages. Nodes must be added first, then introduced by meetAll, then linked, since link
 * overwrites the dial state that meetAll sets.
 */
#include "network/peerxnet/pxnet/relay/relay.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>

namespace qc::network::peerxnet::pxnet::relay {
namespace {

using msgx::Msg;

// Ids differ only in their first byte, so that byte alone decides the XOR distance and also gives
// the name back. Seen from F, D is at 2, E at 3, B at 4 and C at 5.
NodeID rtId(char name) {
  NodeID id{};
  id[0] = static_cast<uint8_t>(name);
  id[31] = 0x5a;
  return id;
}

struct RtNet;

// One node of the in-memory network: its peer table, its direct links and
// what reached its handlers.
struct RtNode final : RelayHost {
  // Must be set before the relay is built, because Relay's constructor asks for the time and Now()
  // reads it from the net.
  RtNet* net = nullptr;
  char name = '?';
  NodeID id{};
  std::map<NodeID, Peer> known;
  std::map<NodeID, ConnPtr> links;          // peer -> connection at this node
  std::map<NodeID, udpx::PeerHoleStatus> ping;
  std::set<NodeID> broken;                  // sends to these fail
  bool force = false;
  // Counts sends that were accepted, delivery notices included; refused ones do not show.
  int sends = 0;
  std::vector<Msg> delivered;               // messages handled here
  std::unique_ptr<Relay> relay;

  NodeID OwnID() const override { return id; }
  // All nodes share shard 0, and meetAll records the same for every peer, so stamped messages
  // never cause a shard correction that would disturb the send counts.
  types::ShardNum OwnShard() const override { return 0; }
  bool ForceRelay() const override { return force; }
  ConnPtr GetPeerConn(const NodeID& p) override {
    auto it = links.find(p);
    return it == links.end() ? nullptr : it->second;
  }
  udpx::PeerHoleStatus GetPingSent(const NodeID& p) override {
    auto it = ping.find(p);
    // Records the first sight of an id, as the host interface asks.
    if (it == ping.end()) return ping[p] = udpx::PeerHoleInit;
    return it->second;
  }
  // Dialling is not simulated: an unlinked peer simply has no connection.
  ConnPtr GetConnOrDial(const Peer& p) override { return GetPeerConn(p.ID); }
  std::optional<Peer> FindPeer(const NodeID& p) override {
    auto it = known.find(p);
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
  // Offers linked peers only, nearest to the target first. From A toward F that gives B before C,
  // which some tests rely on.
  Peers GetClosestRelayPeers(const NodeID& target) override {
    Peers out;
    for (const auto& [pid, p] : known)
      if (links.count(pid)) out.push_back(p);
    std::sort(out.begin(), out.end(), [&](const Peer& a, const Peer& b) { return a.ID.Xor(target) < b.ID.Xor(target); });
    return out;
  }
  void ResetAliveTime(const NodeID&, types::ShardNum) override {}
  void ChangePeerShardIfDiff(const NodeID&, types::ShardNum) override {}
  Error SendOn(const ConnPtr& conn, const Msg& m) override;
  Error SendCmdEvenSelf(const Msg& m, ThreadRunMode) override {
    delivered.push_back(m);
    return {};
  }
  // No boot node is known, so a peer without FromID does not end a send.
  NodeID BootNodeID() const override { return NodeID{}; }
  types::LocalTime Now() const override;

  // Takes the message by value because the relay rewrites it. Delivery notices bypass RelayStep,
  // as they carry no relay part.
  void handle(const ConnPtr& conn, Msg m) {
    if (m.Type == pxenv::CMD_RELAY_DONE) {
      (void)relay->ReceiveNotifyRelaySuccess(conn, m);
      return;
    }
    if (relay->RelayStep(conn, m, pxenv::RUNMODE_TASK, true)) return;
    delivered.push_back(std::move(m));
  }
};

struct RtNet {
  // The clock stands still unless a test moves it, so nothing ages by accident.
  types::LocalTime now = 1'000'000'000;
  std::map<char, std::unique_ptr<RtNode>> nodes;
  // Lets SendOn find the receiver from the connection alone, as a real session would.
  std::map<const udpx::UDPConn*, std::pair<RtNode*, RtNode*>> ends;  // conn -> (owner, peer)
  struct Packet {
    RtNode* to;
    ConnPtr conn;  // the receiver's connection to the sender
    Msg m;
  };
  std::deque<Packet> inFlight;

  RtNode& add(char name) {
    // Held by pointer so the node's address stays fixed: the relay, ends and the queued packets
    // all refer to it.
    auto n = std::make_unique<RtNode>();
    n->net = this;
    n->name = name;
    n->id = rtId(name);
    RtNode& ref = *n;
    nodes[name] = std::move(n);
    ref.relay = std::make_unique<Relay>(ref);
    return ref;
  }
  RtNode& operator[](char name) { return *nodes.at(name); }
  // Every node knows every other.
  void meetAll() {
    for (auto& [a, na] : nodes)
      for (auto& [b, nb] : nodes)
        if (a != b) {
          Peer p;
          p.ID = nb->id;
          p.NodeID = nb->id;
          p.SID = 0;
          na->known[nb->id] = p;
          // Failed is a state that leads on to relaying; with the default of a first lookup,
          // PeerHoleInit, each send would be refused.
          na->ping[nb->id] = udpx::PeerHoleFailed;
        }
  }
  // Each side gets its own connection object, bound to the other's id, because the relay takes the
  // sender of a notice from that binding.
  void link(char a, char b) {
    RtNode &na = (*this)[a], &nb = (*this)[b];
    ConnPtr ca = udpx::UDPConn::Make(nullptr, {}, static_cast<uint32_t>(ends.size() + 1));
    ConnPtr cb = udpx::UDPConn::Make(nullptr, {}, static_cast<uint32_t>(ends.size() + 2));
    ca->PeerNodeId.store(std::make_shared<const NodeID>(nb.id));
    cb->PeerNodeId.store(std::make_shared<const NodeID>(na.id));
    na.links[nb.id] = ca;
    nb.links[na.id] = cb;
    // Replaces the Failed state from meetAll, which is why links come after it.
    na.ping[nb.id] = nb.ping[na.id] = udpx::PeerHoleSuccess;
    ends[ca.get()] = {&na, &nb};
    ends[cb.get()] = {&nb, &na};
  }
  // Delivers everything in flight (bounded).
  void run() {
    // The bound ends the test even if messages were to circle without end.
    for (int i = 0; i < 10000 && !inFlight.empty(); ++i) {
      // Taken off the queue before handling, since the handler adds new packets to it.
      Packet p = std::move(inFlight.front());
      inFlight.pop_front();
      p.to->handle(p.conn, std::move(p.m));
    }
  }
  void resetCounts() {
    for (auto& [n, node] : nodes) {
      node->sends = 0;
      node->delivered.clear();
    }
  }
};

Error RtNode::SendOn(const ConnPtr& conn, const Msg& m) {
  auto it = net->ends.find(conn.get());
  if (it == net->ends.end()) return Error::Text("removed connection");
  RtNode* peer = it->second.second;
  // Checked before the counter is raised, so a failed send leaves no trace in sends.
  if (broken.count(peer->id)) return Error::Text("removed connection");
  ++sends;
  // The receiver gets its own connection back to this node, not the sender's. The reverse link
  // must exist, otherwise at() throws.
  net->inFlight.push_back({peer, peer->links.at(id), m});
  return {};
}
types::LocalTime RtNode::Now() const { return net->now; }

// Leaves SenderID and the relay part unset, which is how a message started by the node itself
// looks.
Msg rtBlock(std::string_view body) {
  Msg m;
  m.Type = pxenv::CMD_BLOCK;
  m.Content = netsub::datatrain::DataSlice::Copy(
      types::ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  return m;
}

std::string rtBody(const Msg& m) {
  const types::Bytes b = m.Content.Bytes();
  return std::string(b.begin(), b.end());
}

// A - B - D - E - F, A - C - D: A reaches F only through relays.
struct RelayNetTest : ::testing::Test {
  RtNet net;
  void SetUp() override {
    // The order matters: meetAll fills the table for the nodes that exist by then, and link
    // afterwards marks the connected pairs as successful.
    for (char c : std::string("ABCDEF")) net.add(c);
    net.meetAll();
    for (auto [a, b] : {std::pair{'A', 'B'}, {'A', 'C'}, {'B', 'D'}, {'C', 'D'}, {'D', 'E'}, {'E', 'F'}})
      net.link(a, b);
  }
  Error sendAtoF(std::string_view body) {
    Msg m = rtBlock(body);
    Peer f = *net['A'].FindPeer(rtId('F'));
    return net['A'].relay->SendToPeerOrThroughRelay(&f, m, pxenv::RUNMODE_MAINTHREAD);
  }
};

TEST_F(RelayNetTest, ArrivesOnceAndTheNextMessageTakesTheMemorizedRelay) {
  ASSERT_FALSE(sendAtoF("first"));
  EXPECT_EQ(net['A'].sends, 2);  // two candidates at counter 0
  net.run();
  // B and C both pass a copy to D, which forwards the first and drops the second as a duplicate,
  // so F sees one message.
  ASSERT_EQ(net['F'].delivered.size(), 1u);
  const Msg& got = net['F'].delivered[0];
  EXPECT_EQ(rtBody(got), "first");
  EXPECT_EQ(got.SenderID, rtId('A').AsBinStr());  // rewritten to the originator
  EXPECT_TRUE(got.Relay.has_value());             // still marked as relayed
  for (char c : std::string("BCDE")) EXPECT_TRUE(net[c].delivered.empty()) << c;
  // The delivery notice travelled back: everyone on the path memorized the next hop.
  ASSERT_TRUE(net['E'].relay->MemorizedRelay(rtId('F')));
  EXPECT_EQ(net['E'].relay->MemorizedRelay(rtId('F'))->Node, rtId('F'));
  EXPECT_EQ(net['D'].relay->MemorizedRelay(rtId('F'))->Node, rtId('E'));
  ASSERT_TRUE(net['A'].relay->MemorizedRelay(rtId('F')));
  const NodeID viaA = net['A'].relay->MemorizedRelay(rtId('F'))->Node;
  EXPECT_TRUE(viaA == rtId('B') || viaA == rtId('C'));
  // F answers with 0, E stores that and sends 1, D stores 1 and sends 2, B or C stores 2 and sends
  // 3, and A stores 3.
  EXPECT_EQ(net['A'].relay->MemorizedRelay(rtId('F'))->Ctr, 3);

  net.resetCounts();
  ASSERT_FALSE(sendAtoF("second"));
  EXPECT_EQ(net['A'].sends, 1);  // the memorized relay only
  net.run();
  ASSERT_EQ(net['F'].delivered.size(), 1u);
  EXPECT_EQ(rtBody(net['F'].delivered[0]), "second");
  // viaA[0] is the name of the relay in use, so this picks the other of the two.
  EXPECT_EQ(net[viaA[0] == 'B' ? 'C' : 'B'].sends, 0);  // the other branch stayed idle
}

TEST_F(RelayNetTest, DirectWhenConnectedAndRelayedWhenForced) {
  // Adds a direct link to the topology, and with it the dial state success between A and F.
  net.link('A', 'F');
  ASSERT_FALSE(sendAtoF("direct"));
  EXPECT_EQ(net['A'].sends, 1);
  net.run();
  ASSERT_EQ(net['F'].delivered.size(), 1u);
  EXPECT_FALSE(net['F'].delivered[0].Relay.has_value());

  net.resetCounts();
  // Only A is forced. F is now its nearest candidate and has to be skipped, so the message leaves
  // through B and C and reaches F by way of E.
  net['A'].force = true;
  ASSERT_FALSE(sendAtoF("forced"));
  net.run();
  ASSERT_EQ(net['F'].delivered.size(), 1u);
  EXPECT_TRUE(net['F'].delivered[0].Relay.has_value());
  EXPECT_EQ(rtBody(net['F'].delivered[0]), "forced");
}

TEST_F(RelayNetTest, ADeliveryNoticeFromANeighbourOffThePathChangesNothing) {
  ASSERT_FALSE(sendAtoF("x"));
  // Let B take its copy and pass it on to D.
  ASSERT_FALSE(net.inFlight.empty());
  // B is nearer to F than C is, so its packet is first in the queue. C's copy stays in flight
  // during the checks below.
  RtNet::Packet toB = net.inFlight.front();
  ASSERT_EQ(toB.to, &net['B']);
  net.inFlight.pop_front();
  net['B'].handle(toB.conn, toB.m);
  const int bSends = net['B'].sends;
  // Two copies would be allowed at counter 1, but A is the previous hop and D the only other link.
  EXPECT_EQ(bSends, 1);
  // A, which B never handed the message to, claims delivery to F.
  Msg forged;
  forged.Type = pxenv::CMD_RELAY_DONE;
  forged.SenderID = rtId('D').AsBinStr();  // the claimed name does not matter: the session's peer does
  forged.Content = msgx::EncodeContent(contentRelayDoneNotification{toB.m.Relay->DupHash, rtId('F'), 0});
  // No error is returned for a notice that is not accepted; the missing memory and the unchanged
  // send count show that it was ignored.
  EXPECT_FALSE(net['B'].relay->ReceiveNotifyRelaySuccess(net['B'].links.at(rtId('A')), forged));
  EXPECT_FALSE(net['B'].relay->MemorizedRelay(rtId('F')));
  EXPECT_EQ(net['B'].sends, bSends);  // nothing passed back
  // The same notice for another target, from the neighbour B did hand it to.
  forged.Content = msgx::EncodeContent(contentRelayDoneNotification{toB.m.Relay->DupHash, rtId('C'), 0});
  // D is a neighbour B did serve, so here only the target differs from the one in the record.
  EXPECT_FALSE(net['B'].relay->ReceiveNotifyRelaySuccess(net['B'].links.at(rtId('D')), forged));
  EXPECT_FALSE(net['B'].relay->MemorizedRelay(rtId('C')));
  // Undecodable content.
  forged.Content = rtBlock("short").Content;
  // Five bytes cannot hold the 49 of a notice, so decoding fails before any history is read.
  EXPECT_EQ(net['B'].relay->ReceiveNotifyRelaySuccess(net['B'].links.at(rtId('D')), forged).text(), "content nil");
  // The genuine flow still completes.
  net.run();
  EXPECT_EQ(net['F'].delivered.size(), 1u);
  EXPECT_TRUE(net['A'].relay->MemorizedRelay(rtId('F')));
}

TEST_F(RelayNetTest, AFailingMemorizedRelayFallsBackToTheCandidates) {
  ASSERT_FALSE(sendAtoF("one"));
  net.run();
  const NodeID viaA = net['A'].relay->MemorizedRelay(rtId('F'))->Node;
  // Breaks the way from A to this relay only; the rest of the network still works.
  net['A'].broken.insert(viaA);
  net.resetCounts();
  // The memorized relay fails and is forgotten, then fails again as a candidate without using up
  // the limit, and the other neighbour takes the message.
  ASSERT_FALSE(sendAtoF("two"));
  net.run();
  ASSERT_EQ(net['F'].delivered.size(), 1u);
  EXPECT_EQ(rtBody(net['F'].delivered[0]), "two");
  ASSERT_TRUE(net['A'].relay->MemorizedRelay(rtId('F')));
  // The new memory comes from the notice that the other neighbour brought back.
  EXPECT_NE(net['A'].relay->MemorizedRelay(rtId('F'))->Node, viaA);
}

TEST_F(RelayNetTest, TheTargetDropsForgedOriginators) {
  RtNode& e = net['E'];
  struct Case {
    const char* name;
    char originator;
    bool tamper;
  };
  // Z has a matching hash but is in no peer table; the second case has a known originator but
  // content that no longer fits the hash. The originators differ, so the hashes do too, and the
  // second message is not stopped as a duplicate of the first.
  for (const Case& c : {Case{"unknown originator", 'Z', false}, Case{"content changed on the way", 'A', true}}) {
    net.resetCounts();
    Msg m = rtBlock("forged");
    m.Relay = msgx::Relay{};
    m.Relay->TargetID = rtId('F');
    m.Relay->SenderID = rtId(c.originator).AsBinStr();
    m.Relay->DupHash = CalculateRelayHash(m, rtId('F'), m.Relay->SenderID);
    if (c.tamper) m.Content = rtBlock("changed").Content;
    m.Relay->Ctr = 2;
    m.SenderID = e.id.AsBinStr();
    // Put directly on the link, so E's own relay logic does not touch the prepared message.
    ASSERT_FALSE(e.SendOn(e.links.at(rtId('F')), m));
    net.run();
    EXPECT_TRUE(net['F'].delivered.empty()) << c.name;
    // F would answer a message it accepts with one send, so zero shows that the drop is silent.
    EXPECT_EQ(net['F'].sends, 0) << c.name;  // no delivery notice either
  }
}

TEST_F(RelayNetTest, SendRefusalsAndLocalDelivery) {
  RtNode& a = net['A'];
  Msg m = rtBlock("m");
  EXPECT_EQ(a.relay->SendToPeerOrThroughRelay(nullptr, m, pxenv::RUNMODE_TASK).text(), "destination nil");
  Peer empty;
  EXPECT_EQ(a.relay->SendToPeerOrThroughRelay(&empty, m, pxenv::RUNMODE_TASK).text(), "destination id empty");
  // A's entry is taken from B's table, since A does not list itself.
  Peer self = *net['B'].FindPeer(a.id);
  ASSERT_FALSE(a.relay->SendToPeerOrThroughRelay(&self, m, pxenv::RUNMODE_TASK));
  EXPECT_EQ(a.delivered.size(), 1u);
  EXPECT_EQ(a.sends, 0);
  Peer f = *a.FindPeer(rtId('F'));
  // Overrides the Failed state from meetAll to reach the refusal for a peer never dialled.
  a.ping[f.ID] = udpx::PeerHoleInit;
  Msg fresh = rtBlock("never dialled");
  EXPECT_EQ(a.relay->SendToPeerOrThroughRelay(&f, fresh, pxenv::RUNMODE_TASK).text(),
            "no connection: connection attempt has not been made yet");
  // A refused message must come back without a relay part, or a retry would count as forwarding.
  EXPECT_FALSE(fresh.Relay.has_value());
  a.ping[f.ID] = udpx::PeerHoleTrying;
  EXPECT_EQ(a.relay->SendToPeerOrThroughRelay(&f, fresh, pxenv::RUNMODE_TASK).text(),
            "no connection: connection attempt is in progress");
  // A channel message is relayed to a peer never dialled.
  a.ping[f.ID] = udpx::PeerHoleInit;
  Msg ch = rtBlock("channel");
  ch.SenderID = std::string(32, '\x02');
  DupHash chHash{};
  // The dial state that refused the block message above is not asked for here, so the send goes
  // out to A's linked candidates.
  ASSERT_FALSE(a.relay->SendFastChannelMessageThroughRelay(&f.ID, ch, &chHash, pxenv::RUNMODE_TASK));
  EXPECT_EQ(ch.Relay->SenderID, std::string(32, '\x02'));
}

TEST_F(RelayNetTest, HopCounterLimits) {
  RtNode& e = net['E'];
  Msg m = rtBlock("deep");
  m.Relay = msgx::Relay{};
  m.Relay->TargetID = rtId('F');
  m.Relay->SenderID = rtId('A').AsBinStr();
  // One below the limit: both paths raise it to 5 before testing, the direct one against 5 or more
  // and the relayed one against more than 4.
  m.Relay->Ctr = 4;
  m.SenderID = rtId('D').AsBinStr();
  Peer f = *e.FindPeer(rtId('F'));
  // Each attempt gets its own copy, because the counter is raised in the message itself.
  Msg direct = m;
  // D is the previous hop and A the originator, neither of them F, so only the depth can be the
  // reason for this refusal.
  EXPECT_EQ(e.relay->SendToPeerOrThroughRelay(&f, direct, pxenv::RUNMODE_TASK).text(), "Cannot return to sender");
  // Removes the connection but keeps the dial state at success, which leads the next send to the
  // relay branch.
  e.links.erase(rtId('F'));
  Msg relayed = m;
  EXPECT_EQ(e.relay->SendToPeerOrThroughRelay(&f, relayed, pxenv::RUNMODE_TASK).text(), "SendToPeer MaxRelay Depth");
  EXPECT_EQ(e.sends, 0);
}

TEST(RelayParts, DuplicatesAreKeptPerOriginatorAndShorterPathsWin) {
  RtNet net;
  RtNode& n = net.add('N');
  Msg m = rtBlock("same");
  m.Relay = msgx::Relay{};
  m.Relay->TargetID = rtId('T');
  m.Relay->SenderID = rtId('A').AsBinStr();
  m.Relay->DupHash = CalculateRelayHash(m, rtId('T'), m.Relay->SenderID);
  m.Relay->Ctr = 3;
  m.SenderID = rtId('P').AsBinStr();
  EXPECT_FALSE(n.relay->IsDupRelayMsg(m));
  EXPECT_TRUE(n.relay->IsDupRelayMsg(m));
  Msg other = m;
  other.Relay->SenderID = rtId('B').AsBinStr();
  other.Relay->DupHash = CalculateRelayHash(other, rtId('T'), other.Relay->SenderID);
  // Target, type and content are equal; the originator alone separates the two hashes.
  EXPECT_NE(other.Relay->DupHash, m.Relay->DupHash);
  EXPECT_FALSE(n.relay->IsDupRelayMsg(other));
  // A copy by a shorter path is a duplicate and replaces the recorded neighbour.
  Msg shorter = m;
  shorter.Relay->Ctr = 1;
  shorter.SenderID = rtId('Q').AsBinStr();
  // Counter 1 is below the recorded 3, so Q takes P's place in the record while the answer remains
  // true.
  EXPECT_TRUE(n.relay->IsDupRelayMsg(shorter));
  // Entries age out with the window.
  net.now += 40 * types::TimeSecond.ns;
  n.relay->AdvanceTimeRelayMsgHistory();
  net.now += 10 * types::TimeSecond.ns;
  n.relay->AdvanceTimeRelayMsgHistory();
  EXPECT_FALSE(n.relay->IsDupRelayMsg(m));
}

TEST(RelayParts, NotificationWireFormAndCounters) {
  contentRelayDoneNotification n;
  n.relayMsgHash[0] = 0xab;
  n.target[31] = 7;
  n.ctr = -2;
  const netsub::datatrain::DataSlice s = msgx::EncodeContent(n);
  const types::Bytes b = s.Bytes();
  ASSERT_EQ(b.size(), 49u);
  EXPECT_EQ(b[0], 0xab);
  // The target starts at byte 16, so its last byte, index 31, lies at 47.
  EXPECT_EQ(b[47], 7);
  // The counter is one signed byte, and -2 in two's complement is 0xfe.
  EXPECT_EQ(b[48], 0xfe);
  contentRelayDoneNotification back;
  ASSERT_FALSE(msgx::DecodeContent(s, back));
  EXPECT_EQ(back, n);
  contentRelayDoneNotification shortRead;
  // One byte short: hash and target fit, but the counter is missing, so decoding has to fail.
  EXPECT_TRUE(msgx::DecodeContent(netsub::datatrain::DataSlice::Copy(types::ByteView(b.data(), 48)), shortRead));

  RelayStat st;
  EXPECT_TRUE(st.ReturnTrueAndResetIfElapsed(60 * types::TimeSecond, 0));
  st.Increase(1);
  st.Increase(7);  // no such counter
  // A counter did change, but only 30 of the 60 s have passed.
  EXPECT_FALSE(st.ReturnTrueAndResetIfElapsed(60 * types::TimeSecond, 30 * types::TimeSecond.ns));
  EXPECT_TRUE(st.ReturnTrueAndResetIfElapsed(60 * types::TimeSecond, 61 * types::TimeSecond.ns));
  // 139 s have passed since the last answer, but no counter has changed, so there is nothing new
  // to report.
  EXPECT_FALSE(st.ReturnTrueAndResetIfElapsed(60 * types::TimeSecond, 200 * types::TimeSecond.ns));
  EXPECT_EQ(st.GetRelayCounter(), (std::array<uint32_t, 3>{0, 1, 0}));
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::relay

namespace qc::network::peerxnet::pxnet::relay {
namespace {

TEST_F(RelayNetTest, ChannelMessageToALinkedPeerKeepsItsTicket) {
  // B is linked to A: the message goes straight there, and still carries the
  // ticket in its relay part (its sender id is A's own id now).
  RtNode& a = net['A'];
  const NodeID b = rtId('B');
  Msg ch = rtBlock("channel over a peer link");
  ch.SenderID = std::string(32, '\x02');
  DupHash chHash{};
  chHash[0] = 7;
  const int before = a.sends;
  ASSERT_FALSE(a.relay->SendFastChannelMessageThroughRelay(&b, ch, &chHash, pxenv::RUNMODE_TASK));
  // B is the target and is linked, so there is one direct send and no choice of candidates.
  EXPECT_EQ(a.sends, before + 1);
  ASSERT_TRUE(ch.Relay.has_value());
  EXPECT_EQ(ch.Relay->SenderID, std::string(32, '\x02'));
  EXPECT_EQ(ch.Relay->TargetID, b);
  // The id on the message is the hop's, while the ticket survives only in the relay part, which is
  // where the target reads it.
  EXPECT_EQ(ch.SenderID, a.id.AsBinStr());
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::relay
