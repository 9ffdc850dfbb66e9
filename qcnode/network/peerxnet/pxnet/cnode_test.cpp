// The peer-network node: dispatch and liveness commands, block batches and
// queues, dialing between two nodes (fake lossy network and loopback), stop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/peerxnet/netutil/netutil.h"
#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "network/peerxnet/taskstat/taskstat.h"

namespace qc::network::peerxnet::pxnet {
namespace {

::testing::Environment* const cnodeFilesEnv = ::testing::AddGlobalTestEnvironment(new testing::NodeFilesEnv);

using netsub::datatrain::DataSliceClass;
using testing::Eventually;
using testing::RecordAt;
using testing::StartTestNode;
using testing::StopTestNode;

types::Bytes CnBytes(std::string_view s) { return types::Bytes(s.begin(), s.end()); }

// A node on a fake network with nobody else on it.
struct LoneNode {
  std::shared_ptr<FakeNet> net = FakeNet::Make(7);
  std::shared_ptr<CNode> node;
  LoneNode() {
    auto r = StartTestNode(std::move(net->Open(testing::Addr(1, 4000))).value(), testing::Addr(9, 4000));
    if (r.ok()) node = *r;
  }
  ~LoneNode() { StopTestNode(node); }
};

TEST(CNodeBlocks, BatchVectors) {
  struct Case {
    std::vector<std::string> msgs;
    types::Bytes wire;
  };
  const std::vector<Case> cases = {
      {{}, {0}},
      {{"abc"}, {1, 'a', 'b', 'c'}},
      {{"a", "bc", "def"}, {3, 0, 1, 0, 2, 'a', 'b', 'c', 'd', 'e', 'f'}},
      {{"", "x"}, {2, 0, 0, 'x'}},
  };
  LoneNode lone;
  ASSERT_NE(lone.node, nullptr);
  const NodeID sender = netsub::nodeid::NewNodeID()->id;
  for (const Case& c : cases) {
    std::vector<DataSlice> in;
    for (auto& m : c.msgs) in.push_back(DataSlice::FromBytes(CnBytes(m)));
    const DataSlice wire = DataSliceClass::EncodeMessageToNet(in);
    EXPECT_EQ(wire.Bytes(), c.wire) << c.msgs.size();

    // The block handler hands the same messages on, in order.
    msgx::Msg m;
    m.Type = pxenv::CMD_BLOCK;
    m.SenderID = sender.AsBinStr();
    m.Content = wire;
    ASSERT_FALSE(handlers::CMD_BLOCK(*lone.node, nullptr, m, pxenv::RUNMODE_TASK));
    ReceivedBlock got;
    ASSERT_TRUE(lone.node->WaitReceive(false, got));
    EXPECT_EQ(got.ID, sender);
    ASSERT_EQ(got.Data.size(), c.msgs.size());
    for (size_t i = 0; i < c.msgs.size(); i++)
      EXPECT_EQ(std::string(got.Data[i].View().begin(), got.Data[i].View().end()), c.msgs[i]);
  }
  // The sender was not a connected peer: it is an early node now.
  EXPECT_TRUE(lone.node->qcpeers.PopEarlyNode(sender).has_value());

  // Empty content is refused; a length past the end drops the block.
  msgx::Msg bad;
  bad.Type = pxenv::CMD_IMM_BLOCK;
  bad.SenderID = sender.AsBinStr();
  EXPECT_EQ(handlers::CMD_IMM_BLOCK(*lone.node, nullptr, bad, pxenv::RUNMODE_TASK).text(), "content nil");
  bad.Content = DataSlice::FromBytes({2, 0x7f, 0xff, 'a'});
  EXPECT_FALSE(handlers::CMD_IMM_BLOCK(*lone.node, nullptr, bad, pxenv::RUNMODE_TASK));
  EXPECT_EQ(lone.node->ReceiveImmC.Len(), 0u);
}

TEST(CNodeBlocks, ABurstBeyondTheReadyQueueAllArrivesInOrder) {
  LoneNode lone;
  ASSERT_NE(lone.node, nullptr);
  CNode& c = *lone.node;
  constexpr int N = 2049;
  for (int i = 0; i < N; i++) {
    ReceivedBlock b;
    b.Data.emplace_back(CnBytes(std::to_string(i)));
    c.ReceiveBlock(std::move(b));
  }
  EXPECT_EQ(c.ReceiveC.Len(), size_t(pxenv::MAX_RBCHANNEL));
  EXPECT_EQ(c.ReceiveQ.Len(), size_t(N - pxenv::MAX_RBCHANNEL));
  // No further producer: the consumer alone drains the list behind.
  for (int i = 0; i < N; i++) {
    ReceivedBlock b;
    ASSERT_TRUE(c.WaitReceive(false, b));
    ASSERT_EQ(b.Data.size(), 1u);
    ASSERT_EQ(std::string(b.Data[0].View().begin(), b.Data[0].View().end()), std::to_string(i));
  }
  EXPECT_TRUE(c.ReceiveQ.IsZero());

  // The send side: the 2049th block stays queued and is kept.
  for (int i = 0; i < N; i++) {
    PublishBlock b;
    b.Data = std::vector<DataSlice>{DataSlice::FromBytes(CnBytes(std::to_string(i)))};
    EXPECT_FALSE(c.SendBlock(std::move(b)));
  }
  EXPECT_EQ(c.PublishC.Len() + c.PublishQ.Len(), size_t(N));
}

TEST(CNodeDispatch, UnknownAndMalformedCommands) {
  LoneNode lone;
  ASSERT_NE(lone.node, nullptr);
  CNode& c = *lone.node;
  const NodeID x = netsub::nodeid::NewNodeID()->id;
  struct Case {
    pxenv::CMD_TYPE cmd;
    int32_t cbIndex;
    std::optional<types::Bytes> content;
    std::string want;  // error text; empty for success
  };
  const std::vector<Case> cases = {
      {pxenv::CMD_TYPE(0), 0, std::nullopt, ""},
      {pxenv::NOM_TOGGLE_OUTPUT_TO_BOOT, 0, std::nullopt, ""},
      {pxenv::CMD_ENCRYPT, 0, std::nullopt, ""},
      {pxenv::CMD_GENERAL_RESPONSE, 0, std::nullopt, "content nil"},
      {pxenv::CMD_GENERAL_RESPONSE, 0, types::Bytes{1}, "invalid callback index"},
      {pxenv::CMD_GENERAL_RESPONSE, 77, types::Bytes{1}, ""},  // no callback under 77
      {pxenv::CMD_PING, 1, std::nullopt, "invalid endpoint"},  // no connection
      {pxenv::CMD_PERFORM_DRUM, 0, types::Bytes{0}, "content nil"},  // an empty list
      {pxenv::CMD_PERFORM_DRUM, 0, types::Bytes{5}, "content nil"},  // a count past the end
      {pxenv::CMD_KEEPALIVE, 0, std::nullopt, "content nil"},
      {pxenv::CMD_SESSION_OFFER, 0, types::Bytes{1}, "content nil"},
      {pxenv::CMD_DUMMY, 0, std::nullopt, ""},
  };
  for (const Case& k : cases) {
    msgx::Msg m;
    m.Type = k.cmd;
    m.CBIndex = k.cbIndex;
    m.SenderID = x.AsBinStr();
    if (k.content) m.Content = DataSlice::FromBytes(*k.content);
    EXPECT_EQ(c.handleMsgEvent(nullptr, m, pxenv::RUNMODE_TASK).text(), k.want) << int(k.cmd);
  }
}

// A connection of `c` whose key exchange proved the peer `peer`.
udpx::ConnPtr CnProvedConn(CNode& c, const NodeID& peer, const UDPAddr& at) {
  auto conn = udpx::UDPConn::Make(&c, at, 0x0a0b0c0d);
  conn->PeerNodeId.store(std::make_shared<const NodeID>(peer));
  return conn;
}

msgx::Msg CnPingpong(pxenv::CMD_TYPE t, const Peer& sender, const NodeID& from) {
  msgx::Msg m;
  m.Type = t;
  m.SenderID = from.AsBinStr();
  m.CBIndex = 5;
  m.Content = msgx::EncodeContent(ParamPingpong{0, sender});
  return m;
}

TEST(CNodeLiveness, PingAndPongBindOnlyTheProvedPeer) {
  LoneNode lone;
  ASSERT_NE(lone.node, nullptr);
  CNode& c = *lone.node;
  auto pr = c.GetProber();
  const NodeID x = netsub::nodeid::NewNodeID()->id, y = netsub::nodeid::NewNodeID()->id;
  Peer rx;
  rx.ID = x;
  rx.SID = 0;
  Peer ry = rx;
  ry.ID = y;
  auto connX = CnProvedConn(c, x, testing::Addr(2, 5000));

  // A ping whose record names another node than the connection's is refused.
  EXPECT_EQ(handlers::CMD_PING(c, connX, CnPingpong(pxenv::CMD_PING, ry, x), pxenv::RUNMODE_TASK).text(),
            "sender nil");
  EXPECT_FALSE(pr->FindById(y).second);
  EXPECT_EQ(c.GetPingSent(IdText(y)), udpx::PeerHoleInit);

  // A pong nobody asked for changes nothing.
  EXPECT_FALSE(handlers::CMD_PONG(c, connX, CnPingpong(pxenv::CMD_PONG, rx, x), pxenv::RUNMODE_TASK));
  EXPECT_FALSE(pr->FindById(x).second);
  EXPECT_EQ(c.GetPingSent(IdText(x)), udpx::PeerHoleInit);

  // While a dial to x runs, its pong binds x.
  c.SetPingSent(IdText(x), udpx::PeerHoleTrying);
  EXPECT_FALSE(handlers::CMD_PONG(c, connX, CnPingpong(pxenv::CMD_PONG, rx, x), pxenv::RUNMODE_TASK));
  EXPECT_TRUE(pr->FindById(x).second);
  EXPECT_EQ(c.GetPingSent(IdText(x)), udpx::PeerHoleSuccess);
  EXPECT_EQ(pr->FindById(x).first.Endpoint.Port, 5000);

  // A ping of the proved peer binds it and is answered.
  auto connY = CnProvedConn(c, y, testing::Addr(3, 5001));
  EXPECT_FALSE(handlers::CMD_PING(c, connY, CnPingpong(pxenv::CMD_PING, ry, y), pxenv::RUNMODE_TASK));
  EXPECT_TRUE(pr->FindById(y).second);
  EXPECT_EQ(c.GetPingSent(IdText(y)), udpx::PeerHoleSuccess);
  StopTestNode(lone.node);
}

TEST(CNodeLiveness, KeepAliveBanAndExpire) {
  LoneNode lone;
  ASSERT_NE(lone.node, nullptr);
  CNode& c = *lone.node;
  auto pr = c.GetProber();
  const NodeID x = netsub::nodeid::NewNodeID()->id, other = netsub::nodeid::NewNodeID()->id;
  Peer rx;
  rx.ID = x;
  rx.SID = 1;
  rx.Endpoint = {"127.0.0.5", 6000};
  pr->Update(rx);

  // A relayed keep-alive arrives over the relay's connection: nothing of it
  // is recorded for the sender.
  auto relayConn = CnProvedConn(c, other, testing::Addr(7, 7000));
  msgx::Msg ka;
  ka.Type = pxenv::CMD_KEEPALIVE;
  ka.SenderID = x.AsBinStr();
  ka.Content = msgx::EncodeContent(ParamKeepAlive{99, 3});
  ka.Relay = msgx::Relay{};
  ka.Relay->TargetID = c.GetNodeID();
  EXPECT_FALSE(handlers::CMD_KEEPALIVE(c, relayConn, ka, pxenv::RUNMODE_TASK));
  EXPECT_EQ(pr->FindById(x).first.Endpoint.Port, 6000);
  EXPECT_EQ(pr->FindById(x).first.SID, 1);

  // Direct: credit, shard and endpoint are taken.
  ka.Relay.reset();
  auto connX = CnProvedConn(c, x, testing::Addr(5, 6001));
  EXPECT_FALSE(handlers::CMD_KEEPALIVE(c, connX, ka, pxenv::RUNMODE_TASK));
  EXPECT_EQ(pr->FindById(x).first.Endpoint.Port, 6001);
  EXPECT_EQ(pr->FindById(x).first.SID, 3);

  // A ban or expire naming another node than the connection's changes nothing.
  msgx::Msg ban;
  ban.Type = pxenv::CMD_BAN_ME;
  ban.SenderID = x.AsBinStr();
  EXPECT_FALSE(handlers::CMD_BAN_ME(c, relayConn, ban, pxenv::RUNMODE_TASK));
  auto st = pr->Timer()->GetStatus(IdText(x));
  EXPECT_TRUE(!st || !st->ban);
  // From x itself, without content: banned with shard -1.
  EXPECT_FALSE(handlers::CMD_BAN_ME(c, connX, ban, pxenv::RUNMODE_TASK));
  st = pr->Timer()->GetStatus(IdText(x));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ban);
  EXPECT_EQ(st->SID, -1);
}

// A peer's connection that the session manager drops and makes again is
// reported as a disconnect and then a connect: the node's peer changes come
// out in the order they were posted (before, connects and disconnects sat
// in two queues read in random order, so the disconnect could come last
// and the network's user counted a connected peer out for good).
TEST(CNodePeerChanges, ComeOutInTheOrderTheyWerePosted) {
  LoneNode lone;
  ASSERT_NE(lone.node, nullptr);
  CNode& c = *lone.node;
  ChangedNode ev;
  ev.ID = netsub::nodeid::NewNodeID()->id;
  std::vector<bool> posted;
  for (int i = 0; i < 12; i++) {
    if (i % 2 == 0) {
      c.PostDisconnect(ev);
    } else {
      ASSERT_TRUE(c.PostConnect(ev));
    }
    posted.push_back(i % 2 != 0);
  }
  ASSERT_TRUE(c.PostLeft(ev));
  posted.push_back(false);
  std::vector<bool> got;
  for (size_t i = 0; i < posted.size(); i++) {
    auto [change, added, open] = c.WaitPeerChange();
    ASSERT_TRUE(open);
    EXPECT_EQ(change.ID, ev.ID);
    got.push_back(added);
  }
  EXPECT_EQ(got, posted);
}

TEST(CNodeDial, ArgumentChecksAndDuplicateDial) {
  LoneNode lone;
  ASSERT_NE(lone.node, nullptr);
  CNode& c = *lone.node;
  Peer p;
  EXPECT_EQ(c.DialPeer(nullptr, p).text(), "id is empty");
  p.ID = netsub::nodeid::NewNodeID()->id;
  EXPECT_EQ(c.DialPeer(nullptr, p).text(), "endpoint is empty - ID:" + p.ID.ToHex());
  Peer self = c.Self();
  self.Endpoint = {"127.0.0.1", 4000};
  EXPECT_EQ(c.DialPeer(nullptr, self).text(), "self");
  p.Endpoint = {"127.0.0.8", 4000};  // nobody there: the attempt goes on
  EXPECT_FALSE(c.DialPeer(nullptr, p));
  EXPECT_EQ(c.GetPingSent(IdText(p.ID)), udpx::PeerHoleTrying);
  EXPECT_EQ(c.DialPeer(nullptr, p).text(), "Duplicated dial");
  // A send to a peer being dialled is refused.
  msgx::Msg m;
  m.Type = pxenv::CMD_DUMMY;
  EXPECT_EQ(c.sendToPeerOrThroughRelay(&p, m, pxenv::RUNMODE_TASK).text(),
            "no connection: connection attempt is in progress");
  EXPECT_EQ(c.SendCmd(p.ID, m).text(), "Not found connection(1)");
}

// Two nodes dial each other, bind their connections (status 2 on both) and
// carry a block from one to the other.
void CnDialAndExchange(std::unique_ptr<IDatagramSocket> sa, std::unique_ptr<IDatagramSocket> sb) {
  const UDPAddr addrA = sa->LocalAddr(), addrB = sb->LocalAddr();
  auto ra = StartTestNode(std::move(sa), addrB);
  auto rb = StartTestNode(std::move(sb), addrA);
  ASSERT_TRUE(ra.ok() && rb.ok());
  std::shared_ptr<CNode> a = std::move(*ra), b = std::move(*rb);
  // Each node's connection towards its boot node, watched to its end.
  const std::weak_ptr<udpx::UDPConn> bootA = a->GetSessionMgrConn(), bootB = b->GetSessionMgrConn();
  ASSERT_FALSE(bootA.expired() || bootB.expired());
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool success = false;
  const Peer pb = RecordAt(*b, addrB), pa = RecordAt(*a, addrA);
  ASSERT_FALSE(a->DialPeer(
      [&](const udpx::ConnPtr&, bool ok) {
        std::lock_guard g(mu);
        calls++;
        success = ok;
        cv.notify_all();
      },
      pb));
  EXPECT_EQ(a->DialPeer(nullptr, pb).text(), "Duplicated dial");
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return calls > 0; }));
    EXPECT_TRUE(success);
  }
  EXPECT_TRUE(Eventually([&] { return b->GetPingSent(IdText(a->GetNodeID())) == udpx::PeerHoleSuccess; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(a->GetPingSent(IdText(b->GetNodeID())), udpx::PeerHoleSuccess);
  ASSERT_NE(a->GetPeerConn(IdText(b->GetNodeID())), nullptr);
  ASSERT_NE(b->GetPeerConn(IdText(a->GetNodeID())), nullptr);
  EXPECT_TRUE(a->GetProber()->FindById(b->GetNodeID()).second);
  EXPECT_TRUE(b->GetProber()->FindById(a->GetNodeID()).second);

  // Connected phase on both; a block from a reaches b exactly once.
  EXPECT_TRUE(a->StartPublishLoop(Peers{pb}));
  EXPECT_TRUE(b->StartPublishLoop(Peers{pa}));
  EXPECT_TRUE(a->WaitForConnected().second);
  EXPECT_TRUE(b->WaitForConnected().second);
  PublishBlock blk;
  blk.Data = std::vector<DataSlice>{DataSlice::FromBytes(CnBytes("one")), DataSlice::FromBytes(CnBytes("two"))};
  blk.Includeid = {b->GetNodeID()};
  blk.Excludeid = {a->GetNodeID()};
  ASSERT_FALSE(a->SendBlock(blk));
  ReceivedBlock got;
  ASSERT_TRUE(b->WaitReceive(false, got));
  EXPECT_EQ(got.ID, a->GetNodeID());
  ASSERT_EQ(got.Data.size(), 2u);
  EXPECT_EQ(std::string(got.Data[1].View().begin(), got.Data[1].View().end()), "two");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(b->ReceiveC.Len(), 0u);

  StopTestNode(a);
  StopTestNode(b);
  EXPECT_FALSE(a->IsPrepared());
  EXPECT_FALSE(a->WaitForConnected().second);
  EXPECT_FALSE(std::get<2>(b->WaitPeerChange()));
  for (const char* label : {"PublishLoop", "PublishLoop.ImmSender", "Start.Boot", "Run.ExitWatch"}) {
    auto st = taskstat::Get(IdText(a->GetNodeID()), label);
    EXPECT_TRUE(!st || st->Num == 0) << label;
  }
  // A stopped node that is let go leaves none of its connections behind:
  // nothing it queued keeps a connection (and its sessions) alive.
  const std::weak_ptr<CNode> nodeA = a, nodeB = b;
  a.reset();
  b.reset();
  // The exit watch lets its node go just after the stop has returned.
  ASSERT_TRUE(Eventually([&] { return nodeA.expired() && nodeB.expired(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(bootA.expired()) << "the first node's boot connection outlived its node";
  EXPECT_TRUE(bootB.expired()) << "the second node's boot connection outlived its node";
}

TEST(CNodeDial, TwoNodesOverALossyFakeNetwork) {
  FaultPlan plan;
  plan.drop = 0.05;
  plan.duplicate = 0.05;
  plan.reorder = 0.05;
  plan.maxDelay = std::chrono::milliseconds(20);
  auto net = FakeNet::Make(11, plan);
  CnDialAndExchange(std::move(net->Open(testing::Addr(1, 4100))).value(),
                    std::move(net->Open(testing::Addr(2, 4100))).value());
}

TEST(CNodeDial, TwoNodesOnLoopback) {
  auto sa = OpenUDPSocket(false, 0, "127.0.0.1");
  auto sb = OpenUDPSocket(false, 0, "127.0.0.1");
  ASSERT_TRUE(sa.ok() && sb.ok());
  CnDialAndExchange(std::move(*sa), std::move(*sb));
}

TEST(CNodeRun, StopAndFinalHandlers) {
  // An unknown id with no single fallback.
  EXPECT_EQ(Stop(std::string(32, 'z')).text(), "no ic handler");
  // FixFinalHandler moves only a lone "single node" entry.
  const NodeID id = netsub::nodeid::NewNodeID()->id;
  std::atomic<int> runnerCalls{0};
  SetFinalHandler(SINGLE_NODE, [&] { runnerCalls++; });
  SetFinalHandler("other", [] {});
  EXPECT_FALSE(FixFinalHandler(id));
  EXPECT_TRUE(HasFinalHandler(SINGLE_NODE));
  SetFinalHandler("other", nullptr);

  LoneNode lone;
  ASSERT_NE(lone.node, nullptr);
  // The adapter's stop returns without calling the runner's handler.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Stop(lone.node->GetNodeID().AsBinStr()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_FALSE(lone.node->IsPrepared());
  EXPECT_EQ(GetRunningNode(lone.node->GetNodeID()), nullptr);
  EXPECT_EQ(runnerCalls.load(), 0);
  EXPECT_TRUE(HasFinalHandler(SINGLE_NODE));
  SetFinalHandler(SINGLE_NODE, nullptr);
}

TEST(CNodeRun, AnInterruptStopsTheNodeAndCallsTheRunnersHandlerOnce) {
  std::atomic<int> runnerCalls{0};
  SetFinalHandler(SINGLE_NODE, [&] { runnerCalls++; });
  LoneNode lone;
  ASSERT_NE(lone.node, nullptr);
  ASSERT_TRUE(EnableSignalRouting());
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(Eventually([&] { return runnerCalls.load() == 1; }, std::chrono::seconds(10)));
  EXPECT_FALSE(lone.node->IsPrepared());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runnerCalls.load(), 1);
  SetFinalHandler(SINGLE_NODE, nullptr);
}

// A gateway whose table and answers a test sets.
class CnFakeGateway final : public nat::Interface {
 public:
  Result<uint16_t> AddMapping(std::string_view, uint16_t ext, uint16_t, std::string_view desc,
                              std::chrono::seconds) override {
    std::lock_guard g(mu);
    if (failMaps > 0) {
      failMaps--;
      return Error::Text("refused");
    }
    mapped.push_back(ext);
    nat::MappedPort p{"UDP", ext, ext, ownIp, std::string(desc), true};
    table.Add(p);
    return ext;
  }
  Error DeleteMapping(std::string_view proto, uint16_t ext, uint16_t) override {
    std::lock_guard g(mu);
    deleted.push_back(ext);
    table.Delete(proto, ext);
    return {};
  }
  Result<std::string> ExternalIP() override { return std::string("203.0.113.9"); }
  Result<nat::MappedPortMap> GetMappedPorts() override {
    std::lock_guard g(mu);
    return table;
  }
  std::string String() override { return "fake gateway"; }
  std::mutex mu;
  nat::MappedPortMap table;
  std::vector<uint16_t> mapped, deleted;
  int failMaps = 0;
  std::string ownIp;
};

TEST(CNodeRun, PortChoiceWithAGateway) {
  const pxconfig::CommonConfig saved = pxconfig::Common;
  // Without a local address (a host with loopback only) no mapping can be
  // this host's own: the stale case is left out.
  const std::vector<std::string> ips = netutil::GetLocalIp();
  const std::string ownIp = ips.empty() ? std::string("192.0.2.1") : ips.front();
  struct Case {
    int failMaps;
    bool foreignFirst;  // the first port is mapped for another host
    bool staleOwn;      // an old mapping of ours on the third port
  };
  for (const Case& k : {Case{0, true, !ips.empty()}, Case{10, false, false}}) {
    auto gw = std::make_shared<CnFakeGateway>();
    gw->ownIp = ownIp;
    gw->failMaps = k.failMaps;
    const int base = 42000 + (k.failMaps ? 100 : 0);
    if (k.foreignFirst) gw->table.Add({"UDP", uint16_t(base), uint16_t(base), "198.51.100.7", "someone", true});
    // Ours by description, address and internal port: it forwards to the
    // port the node ends up on (the one after the skipped foreign port).
    if (k.staleOwn) gw->table.Add({"UDP", uint16_t(base + 2), uint16_t(base + 1), ownIp, "quarnchain", true});
    pxconfig::Common.Bootnode = "127.0.0.1:9";
    pxconfig::Common.Bootnode6.clear();
    pxconfig::Common.PublicPort = base;
    SetPortMapper(gw);
    auto keys = netsub::nodeid::NewNodeID();
    auto cfg = std::make_shared<pxconfig::NodeConfig>();
    cfg->NodeID = keys->id;
    cfg->MapPort = true;
    auto r = pxnet::Run(cfg, keys->pk, keys->sk, 0);
    SetPortMapper(nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::shared_ptr<CNode> node = *r;
    node->StopGrace = std::chrono::milliseconds(0);
    EXPECT_FALSE(node->IsIpv6Possible());
    if (k.failMaps == 0) {
      // The foreign port is skipped; the next one is mapped and kept, the
      // stale one of ours is removed.
      EXPECT_GE(cfg->Tag, 1);
      ASSERT_EQ(gw->mapped.size(), 1u);
      EXPECT_EQ(node->ExtPort(), gw->mapped[0]);
      if (k.staleOwn) {
        EXPECT_EQ(gw->deleted, std::vector<uint16_t>{uint16_t(base + 2)});
      }
    } else {
      // Ten refusals: the eleventh port that opens is used without mapping.
      EXPECT_GE(cfg->Tag, 10);
      EXPECT_TRUE(gw->mapped.empty());
      EXPECT_EQ(node->ExtPort(), 0);
    }
    EXPECT_EQ(cfg->Port, base + cfg->Tag);
    StopTestNode(node);
  }
  pxconfig::Common = saved;
}

// A UDP socket on the first free port of [base, base + count), held in fd;
// the port, or 0 when none was free.
int takeFirstFreeUdpPort(int base, int count, int& fd) {
  for (int p = base; p < base + count; ++p) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return p;
    ::close(fd);
  }
  fd = -1;
  return 0;
}

// A node whose boot port another program took before the node's socket did
// (the node's port search went on to the next port): a node that boots
// from itself boots from the port it holds, since the taken port would
// lead it to that program and never to itself; a node that boots from
// another node keeps the address it was given.
TEST(CNodeRun, ANodeBootingFromItselfBootsFromThePortItHolds) {
  const pxconfig::CommonConfig saved = pxconfig::Common;
  struct Case {
    const char* name;
    bool fromSelf;
    bool taken;  // the boot port is held by another socket
    bool bootsFromHeldPort;
    bool takenByOwnNode = false;  // held by a peer-network manager of this process
  };
  const Case cases[] = {
      {"from itself, its port taken", true, true, true},
      {"from itself, its port free", true, false, true},
      {"from another node", false, true, false},
      {"settings of a program whose first node holds the port (a sub-node)", true, true, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The other program's socket on the first free port of a range of this
    // test's own.
    const int base = 43000 + (::getpid() % 50) * 20 + int(&k - cases) * 5;
    int fd = -1;
    const int port = takeFirstFreeUdpPort(base, 5, fd);
    ASSERT_NE(port, 0);
    std::unique_ptr<SessionMgr> ownNode;
    if (!k.taken || k.takenByOwnNode) ::close(fd);
    if (k.takenByOwnNode) {
      auto m = SessionMgr::newSessionMgr("udp", port);
      ASSERT_TRUE(m.ok()) << m.error().text();
      ownNode = std::move(*m);
    }
    pxconfig::Common.Bootnode = "127.0.0.1:" + std::to_string(port);
    pxconfig::Common.Bootnode6.clear();
    pxconfig::Common.PublicPort = port;
    pxconfig::Common.BootFromSelf = k.fromSelf;
    auto keys = netsub::nodeid::NewNodeID();
    auto cfg = std::make_shared<pxconfig::NodeConfig>();
    cfg->NodeID = keys->id;
    auto r = pxnet::Run(cfg, keys->pk, keys->sk, 0);
    if (k.taken && !k.takenByOwnNode) ::close(fd);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::shared_ptr<CNode> node = *r;
    node->StopGrace = std::chrono::milliseconds(0);
    EXPECT_EQ(cfg->Port == port, !k.taken);
    const std::string held = "127.0.0.1:" + std::to_string(cfg->Port);
    EXPECT_EQ(node->GetBootNodeEndpoint(), k.bootsFromHeldPort ? held : pxconfig::Common.Bootnode);
    StopTestNode(node);
  }
  pxconfig::Common = saved;
}

// A program's sub-node shares its first node's settings: when the first
// node's boot port was taken and it moved to the next one, the sub-node
// boots from the port the first node holds, not from the taken one nor
// from itself.
TEST(CNodeRun, ASubNodeBootsFromThePortItsFirstNodeMovedTo) {
  const pxconfig::CommonConfig saved = pxconfig::Common;
  const int base = 44000 + (::getpid() % 50) * 20;
  int fd = -1;
  const int port = takeFirstFreeUdpPort(base, 10, fd);
  ASSERT_NE(port, 0);
  pxconfig::Common.Bootnode = "127.0.0.1:" + std::to_string(port);
  pxconfig::Common.Bootnode6.clear();
  pxconfig::Common.PublicPort = port;
  pxconfig::Common.BootFromSelf = true;
  auto start = [](std::shared_ptr<pxconfig::NodeConfig>& cfg) -> std::shared_ptr<CNode> {
    auto keys = netsub::nodeid::NewNodeID();
    cfg = std::make_shared<pxconfig::NodeConfig>();
    cfg->NodeID = keys->id;
    auto r = pxnet::Run(cfg, keys->pk, keys->sk, 0);
    if (!r.ok()) return nullptr;
    (*r)->StopGrace = std::chrono::milliseconds(0);
    return *r;
  };
  std::shared_ptr<pxconfig::NodeConfig> firstCfg, subCfg;
  std::shared_ptr<CNode> first = start(firstCfg);
  ASSERT_TRUE(first);
  ASSERT_NE(firstCfg->Port, port) << "the taken port";
  std::shared_ptr<CNode> sub = start(subCfg);
  ::close(fd);
  ASSERT_TRUE(sub);
  EXPECT_NE(subCfg->Port, firstCfg->Port);
  EXPECT_EQ(sub->GetBootNodeEndpoint(), "127.0.0.1:" + std::to_string(firstCfg->Port));
  StopTestNode(sub);
  StopTestNode(first);
  pxconfig::Common = saved;
}

TEST(CNodeRun, RunRefusesBadSettingsWithoutEndingTheProcess) {
  EXPECT_EQ(pxnet::Run(nullptr, {}, {}, 0).error().text(), "node config is nil");
  auto cfg = std::make_shared<pxconfig::NodeConfig>();
  EXPECT_EQ(pxnet::Run(cfg, {}, {}, 0).error().text(), "cannot accept empty node id");
  cfg->NodeID = netsub::nodeid::NewNodeID()->id;
  const pxconfig::CommonConfig saved = pxconfig::Common;
  pxconfig::Common.Bootnode = "no-such-host.invalid:30803";
  auto r = pxnet::Run(cfg, {}, {}, 0);
  pxconfig::Common = saved;
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
