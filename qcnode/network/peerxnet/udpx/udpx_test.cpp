#include "network/peerxnet/udpx/udpx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "network/netsub/prober/utils/logcapture_test.h"
#include "types/core/digest.h"

namespace qc::network::peerxnet::udpx {
namespace {

using types::Bytes;

class FakeNode final : public ICNode {
 public:
  explicit FakeNode(uint8_t first) { id[0] = first; id[31] = 1; }
  nodeid::NodeID GetNodeID() const override { return id; }
  ISessionMgr* GetISessionMgr() override { return nullptr; }
  peer::Peer Self() const override {
    peer::Peer p;
    p.ID = id;
    p.Endpoint = {"10.0.0.1", 30803};
    return p;
  }
  void SignalSenders() override { ++signals; }
  std::string String() const override { return "fake"; }
  nodeid::NodeID id{};
  std::atomic<int> signals{0};
};

peer::UDPAddr addr(const char* ip, int port) { return peer::UDPAddr{*peer::ParseIP(ip), port}; }

msgx::Msg msgOf(pxenv::CMD_TYPE t) {
  msgx::Msg m;
  m.Type = t;
  return m;
}

TEST(UDPConn, SendQueuesWithDeliveryTypes) {
  FakeNode node(0x11);
  const std::string key = node.id.AsBinStr();
  RemoveQBC(key);
  auto c = UDPConn::Make(&node, addr("10.1.1.1", 30803), 5);
  struct Case {
    pxenv::CMD_TYPE t;
    MsgDeliveryType want;
  } cases[] = {{pxenv::CMD_KEEPALIVE_NEW, MDT_TIME_CRITICAL}, {pxenv::CMD_SESSION_OFFER, MDT_TIME_CRITICAL},
               {pxenv::CMD_SESSION_ANSWER, MDT_TIME_CRITICAL}, {pxenv::CMD_DUMMY, MDT_TIME_CRITICAL},
               {pxenv::CMD_IMM_BLOCK, MDT_TIME_CRITICAL},      {pxenv::CMD_PING, MDT_NORMAL},
               {pxenv::CMD_BLOCK, MDT_NORMAL}};
  for (const auto& cs : cases) ASSERT_FALSE(c->Send(msgOf(cs.t)));
  EXPECT_EQ(node.signals.load(), 7);
  EXPECT_EQ(Len(key), 7u);
  for (const auto& cs : cases) {
    auto p = Pop(key);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Msg->Type, cs.t);
    EXPECT_EQ(p->DeliveryType, cs.want) << cs.t;
    EXPECT_EQ(p->UDPConn, c);
    EXPECT_FALSE(p->TicketID);
  }
  EXPECT_FALSE(Pop(key));

  msgx::Msg fc = msgOf(pxenv::CMD_FC_BLOCK);
  nodeid::TicketID t{};
  t[0] = 2;
  t[9] = 9;
  fc.SenderID = t.AsBinStr();
  fc.Error = 4;
  fc.Content = msgx::DataSlice::FromBytes({1, 2});
  ASSERT_FALSE(c->Send(fc));
  fc.Content = msgx::DataSlice::FromBytes({3});  // the caller may change it afterwards
  auto p = Pop(key);
  ASSERT_TRUE(p && p->TicketID);
  EXPECT_EQ(*p->TicketID, t);
  EXPECT_EQ(p->Debug, 4);
  Bytes body = p->Msg->Content.Bytes();
  EXPECT_EQ(Bytes(body.end() - 2, body.end()), (Bytes{1, 2}));
}

TEST(UDPConn, RemovedAndExpiredConnectionsRefuse) {
  FakeNode node(0x12);
  const std::string key = node.id.AsBinStr();
  RemoveQBC(key);
  netsub::prober::utils::testing::LogCapture cap;
  auto c = UDPConn::Make(&node, addr("10.1.1.2", 1), 6);
  c->Removed = true;
  EXPECT_EQ(c->Send(msgOf(pxenv::CMD_PING)).text(), "removed connection");
  EXPECT_EQ(Len(key), 0u);
  EXPECT_EQ(cap.Find("to removed connection <nil>|10.1.1.2:1").size(), 1u);
  auto d = UDPConn::Make(&node, addr("10.1.1.3", 2), 7);
  ASSERT_FALSE(d->Send(msgOf(pxenv::CMD_EXPIRE_ME)));  // still goes out
  EXPECT_EQ(d->Send(msgOf(pxenv::CMD_PING)).text(), "expire me sent");
  EXPECT_EQ(d->Send(msgOf(pxenv::CMD_EXPIRE_ME)).text(), "expire me sent");
  EXPECT_EQ(Len(key), 1u);
  EXPECT_EQ(d->Send(msgOf(pxenv::CMD_TYPE(0))).text(), "expire me sent");
  auto e = UDPConn::Make(&node, addr("10.1.1.4", 2), 8);
  EXPECT_EQ(e->Send(msgOf(pxenv::CMD_TYPE(0))).text(), "unknown message event");
  RemoveQBC(key);
}

TEST(SendQueue, LongQueueLogsAndKeepsOrder) {
  FakeNode node(0x13);
  const std::string key = node.id.AsBinStr();
  RemoveQBC(key);
  netsub::prober::utils::testing::LogCapture cap;
  auto c = UDPConn::Make(&node, addr("10.1.1.5", 3), 9);
  for (int i = 0; i < 2049; ++i) {
    msgx::Msg m = msgOf(pxenv::CMD_PING);
    m.CBIndex = i + 1;
    ASSERT_FALSE(c->Send(m));
  }
  const auto lines = cap.Find("SendToQue : ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "SendToQue : 13000000, 2049\n");
  EXPECT_EQ(lines[0].level, 1u);
  EXPECT_EQ(Len(key), 2049u);
  for (int i = 0; i < 2049; ++i) {
    auto p = Pop(key);
    ASSERT_TRUE(p);
    const Bytes body = p->Msg->Content.Bytes();
    types::BytesReader r(body);
    msgx::Msg back;
    ASSERT_FALSE(back.unmarshalHeader(r));
    ASSERT_EQ(back.CBIndex, i + 1);
  }
}

TEST(SendQueue, ZeroIdUsesEmptyKeyAndRemoveDropsTheQueue) {
  FakeNode zero(0);
  zero.id = nodeid::NodeID{};
  RemoveQBC("");
  SendToQue(zero, UDPPayload{});
  SendToQue(zero, std::nullopt);  // ignored
  EXPECT_EQ(Len("empty"), 1u);
  EXPECT_EQ(Len(""), 1u);
  EXPECT_EQ(zero.signals.load(), 1);
  RemoveQBC("");
  EXPECT_EQ(Len("empty"), 0u);
  EXPECT_EQ(push("k", UDPPayload{}, QUETAIL), 1u);
  UDPPayload head;
  head.Debug = 7;
  EXPECT_EQ(push("k", head, QUEHEAD), 2u);
  EXPECT_EQ(Pop("k")->Debug, 7);
  RemoveQBC("k");
  EXPECT_FALSE(Pop("k"));  // a fresh, empty queue
}

TEST(SendQueue, ManyProducersAndConsumersTakeEachPayloadOnce) {
  const std::string key = "mpmc";
  RemoveQBC(key);
  std::atomic<bool> done{false};
  std::vector<std::thread> prod, cons;
  std::mutex mu;
  std::multiset<int> seen;
  for (int t = 0; t < 3; ++t)
    prod.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        UDPPayload p;
        p.Debug = static_cast<uint16_t>(t * 1000 + i);
        push(key, std::move(p), QUETAIL);
      }
    });
  for (int t = 0; t < 2; ++t)
    cons.emplace_back([&] {
      for (int idle = 0; idle < 1000;) {
        auto p = Pop(key);
        if (!p) {
          if (done) ++idle;
          std::this_thread::yield();
          continue;
        }
        std::lock_guard<std::mutex> g(mu);
        seen.insert(p->Debug);
      }
    });
  for (auto& th : prod) th.join();
  done = true;
  while (Len(key) > 0) std::this_thread::yield();
  for (auto& th : cons) th.join();
  EXPECT_EQ(seen.size(), 3000u);
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 3000u);
}

TEST(UDPConn, EndpointsAndAddresses) {
  FakeNode node(0x14);
  auto v6 = UDPConn::Make(&node, addr("::1", 30803), 1);
  EXPECT_EQ(v6->GetEndpoint(), (std::pair<std::string, int32_t>{"[::1]", 30803}));
  auto v4 = UDPConn::Make(&node, addr("10.2.3.4", 30803), 2);
  EXPECT_EQ(v4->GetEndpoint(), (std::pair<std::string, int32_t>{"10.2.3.4", 30803}));
  EXPECT_EQ(GetEndpoint(nullptr), (std::pair<std::string, int32_t>{"address is not valid", -1}));
  EXPECT_EQ(GetAddrStr(nullptr), "nil");
  EXPECT_FALSE(v4->IsEndpointEmpty());
  auto zeroPort = UDPConn::Make(&node, addr("10.2.3.4", 0), 3);
  EXPECT_TRUE(zeroPort->IsEndpointEmpty());
  auto noIp = UDPConn::Make(&node, peer::UDPAddr{{}, 99999999}, 4);
  EXPECT_EQ(noIp->GetAddrStr(), ":99999999");
  EXPECT_EQ(noIp->GetEndpoint().first, "");
  v4->SetHolePunchedAddr(addr("10.9.9.9", 7));
  EXPECT_TRUE(v4->IsHolePunched);
  EXPECT_EQ(v4->GetAddrStr(), "10.9.9.9:7");
  auto id = NewConnId();
  ASSERT_TRUE(id.ok());
  EXPECT_NE(*id, 0u);
}

TEST(UDPConn, EncryptionKeys) {
  FakeNode node(0x15);
  auto c = UDPConn::Make(&node, addr("10.2.3.4", 1), 1);
  EXPECT_FALSE(c->EncKey());
  const Bytes k(32, 0x61);
  c->SetEncKey(k);
  ASSERT_TRUE(c->EncKey() && c->FrameKey());
  EXPECT_EQ(c->DecKey(), c->EncKey());
  const Bytes frame = {1, 2, 3, 4, 5};
  const types::Digest d = types::GetDigest(k);
  EXPECT_EQ(krypto::AesCalculateHash(c->FrameKey().get(), frame), krypto::AesCalculateHash(krypto::AesNewCipher(d).get(), frame));
  EXPECT_NE(krypto::AesCalculateHash(c->FrameKey().get(), frame), krypto::AesCalculateHash(c->EncKey().get(), frame));
  c->SetEncKey(Bytes(5));
  EXPECT_FALSE(c->EncKey());
  EXPECT_TRUE(c->FrameKey());
}

TEST(SessionContents, ByteVectors) {
  auto written = [](const auto& v) {
    types::Buffer b;
    EXPECT_FALSE(v.Write(b));
    return b.Take();
  };
  SessionMakingData s{1, 2, std::nullopt};
  EXPECT_EQ(written(s), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0}));
  nodeid::TicketID t{};
  t[0] = 1;
  s.TicketId = t;
  const Bytes st = written(s);
  EXPECT_EQ(st.size(), 41u);
  SessionMakingData back{9, 9, std::nullopt};
  types::BytesReader r(st);
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back, s);
  const Bytes nine = written(SessionMakingData{3, 4, std::nullopt});
  types::BytesReader r9(nine);
  ASSERT_FALSE(back.Read(r9));
  EXPECT_FALSE(back.TicketId);  // fresh: no ticket left over

  EXPECT_EQ(written(AliveSessions{}), (Bytes{0x00}));
  AliveSessions many;
  for (uint32_t i = 0; i < 200; ++i) many.Data.push_back(i);
  const Bytes m = written(many);
  EXPECT_EQ(m[0], 0xC8);
  EXPECT_EQ(m[1], 0x01);
  EXPECT_EQ(m.size(), 2u + 800);
  AliveSessions a;
  types::BytesReader ar(m);
  ASSERT_FALSE(a.Read(ar));
  EXPECT_EQ(a, many);
  Bytes shortList = {0x03, 0, 0, 0, 1};
  types::BytesReader sr(shortList);
  EXPECT_EQ(a.Read(sr).text(), "read overflow : 3*4>4");
}

TEST(UDPSession, Text) {
  EXPECT_EQ(SessionString(nullptr), "session:<nil>");
  FakeNode node(0x16);
  auto c = UDPConn::Make(&node, addr("10.2.3.4", 5), 1);
  c->PeerNodeId.store(std::make_shared<const nodeid::NodeID>(node.id));
  auto man = std::make_shared<UDPSession>(c, MDT_TIME_CRITICAL, std::nullopt, 1);
  nodeid::TicketID t{};
  t[0] = 1;
  t[1] = 0xAB;
  auto tk = std::make_shared<UDPSession>(c, MDT_NORMAL, t, 2);
  c->ManagerSession = man;
  c->Sessions = {man, tk};
  const std::regex form(
      R"(<man>\|16000000\|10\.2\.3\.4:5 AloneTime:\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\) Closed\(false\):\d{4}-\d\d-\d\d \d\d:\d\d:\d\d LastDataRecv:\S+ \S+ LastKeepAlive:\S+ \S+ sessions:2 HolePunchers:0)");
  EXPECT_TRUE(std::regex_match(man->String(), form)) << man->String();
  EXPECT_EQ(tk->String().rfind("01ab0000|16000000|", 0), 0u) << tk->String();
}

}  // namespace
}  // namespace qc::network::peerxnet::udpx
