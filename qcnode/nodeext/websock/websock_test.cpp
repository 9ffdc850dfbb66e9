#include "nodeext/websock/websock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "nodeext/websock/internal.h"
#include "nodeext/websock/standin.h"
#include "nodeext/websock/websock_test.h"
#include "types/core/address.h"
#include "util/warntext/warntext.h"

namespace qc::nodeext::websock {
namespace {

using namespace std::chrono_literals;
using testing::FakeManagedNode;
using testing::fastSettings;
using testing::waitFor;

nlohmann::json dataOf(const std::string& text) { return nlohmann::json::parse(text)["Data"]; }

class WebsockLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mgr_.Start("127.0.0.1", 0));
    SetSettings(fastSettings(mgr_.Address()));
  }
  void TearDown() override {
    mgr_.Stop();
    SetSettings(Settings{});
  }
  StandInManager mgr_;
  FakeManagedNode node_;
};

TEST_F(WebsockLinkTest, NetworkIdAnswers) {
  struct Case {
    std::optional<int> answer;
    int want;
  } cases[] = {{0, -3}, {-1, -1}, {77, 77}, {-2, -2}, {-7, -3}, {std::nullopt, -4}};
  for (const auto& c : cases) {
    mgr_.SetNetworkIdAnswer(c.answer);
    EXPECT_EQ(CheckNetworkId("bt", 5, 10, false), c.want) << (c.answer ? *c.answer : 999);
  }
  auto msgs = mgr_.Messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].act, "check-networkid");
  auto d = dataOf(msgs[0].text);
  EXPECT_EQ(d["NetworkID"], 5);
  EXPECT_EQ(d["BuildTime"], "bt");
  EXPECT_EQ(d["UseCheckNid"], false);
}

TEST_F(WebsockLinkTest, NoManagerReachable) {
  mgr_.Stop();
  EXPECT_EQ(CheckNetworkId("bt", 5, 10, false), -4);
  auto r = ConnectToManager(&node_, 9595, 0, "bt", 5, 10);
  EXPECT_FALSE(r.client);
  EXPECT_EQ(r.err.text(), "failed to connect to websocket server");
}

TEST_F(WebsockLinkTest, AdmissionAllowRefuseSilent) {
  struct Case {
    StandInManager::Admission adm;
    const char* answer;
  } cases[] = {{StandInManager::Admission::Allow, "allowed=1 allow=1"},
               {StandInManager::Admission::Refuse, "allowed=0 allow=-1"},
               {StandInManager::Admission::Silent, "allowed=0 allow=0"}};
  for (const auto& c : cases) {
    mgr_.SetAdmission(c.adm);
    EXPECT_EQ(testing::Registration(&node_, 9595, 30000), c.answer);
  }
}

TEST_F(WebsockLinkTest, RegistrationCarriesNoSecretKeys) {
  auto r = ConnectToManager(&node_, 9595, 30000, "bt", 5, 10);
  ASSERT_TRUE(r.allowed);
  auto msgs = mgr_.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].act, "rpc-notify");
  auto d = dataOf(msgs[0].text);
  EXPECT_EQ(d["RpcPort"], 9595);
  EXPECT_EQ(d["ServerPort"], 30000);
  EXPECT_EQ(d["NodeID"], "abcd0123");
  EXPECT_EQ(d["MPublicKey"], "MPUB");
  EXPECT_EQ(d["NPublicKey"], "NPUB");
  EXPECT_EQ(d["MSecretKey"], "");
  EXPECT_EQ(d["NSecretKey"], "");
  // Tab-indented JSON in field order.
  EXPECT_NE(msgs[0].text.find("{\n\t\"Act\": \"rpc-notify\""), std::string::npos);
}

TEST_F(WebsockLinkTest, ReportsThenReconnectsAfterDropAndWaitsForAdmission) {
  node_.status.NodeID = "feedbeef";
  node_.status.Host = "N/A";
  auto r = ConnectToManager(&node_, 9595, 0, "bt", 5, 10);
  ASSERT_TRUE(r.allowed);
  Client& c = *r.client;
  ASSERT_FALSE(c.SendWebSocketInfo(&node_));
  ASSERT_TRUE(waitFor([&] { return mgr_.CountAct("status-report") == 1; }));
  EXPECT_EQ(c.Registration().NodeID, "feedbeef");
  for (const auto& m : mgr_.Messages()) {
    if (m.act != "status-report") continue;
    auto d = dataOf(m.text);
    EXPECT_EQ(d["Tag"], 3);
    EXPECT_EQ(d["NodeID"], "feedbeef");
    EXPECT_GE(d["NumGo"].get<int>(), 1);
    EXPECT_GT(d["Sys"].get<uint64_t>(), 0u);
    const std::string cpu = d["UsageCPU"].get<std::string>();
    ASSERT_GE(cpu.size(), 3u);
    EXPECT_EQ(cpu[cpu.size() - 2], '.') << cpu;
    EXPECT_EQ(d["OutgoingCount"], "12.5");
    EXPECT_TRUE(d["PeersIPs"].is_array());
  }

  // The manager refuses re-admission first: the link keeps retrying and
  // nothing drains the send slot; the address messages do not wait for room.
  mgr_.SetAdmission(StandInManager::Admission::Refuse);
  mgr_.DropConnections();
  ASSERT_TRUE(waitFor([&] { return !c.Connected(); }));
  ASSERT_FALSE(c.SendWebSocketInfo(&node_));
  EXPECT_EQ(c.SendWebSocketInfo(&node_).text(), "websocket channel full");
  EXPECT_EQ(c.GetAddresses().text(), "websocket channel full");
  EXPECT_EQ(c.SendGuestAddresses(&node_, "h", {"g"}).text(), "websocket channel full");
  ASSERT_TRUE(waitFor([&] { return mgr_.CountAct("rpc-notify") >= 3; }));
  EXPECT_EQ(c.Reconnections(), 0);
  EXPECT_FALSE(c.Connected());

  mgr_.SetAdmission(StandInManager::Admission::Allow);
  ASSERT_TRUE(waitFor([&] { return c.Connected(); }));
  EXPECT_EQ(c.Reconnections(), 1);
  ASSERT_TRUE(waitFor([&] { return mgr_.CountAct("status-report") == 2; }));
  // Every re-registration carries the node id of the first report.
  int notifies = 0;
  for (const auto& m : mgr_.Messages()) {
    if (m.act != "rpc-notify") continue;
    EXPECT_EQ(dataOf(m.text)["NodeID"], ++notifies == 1 ? "abcd0123" : "feedbeef");
  }
  EXPECT_EQ(c.Allow(), 1) << "a reconnection leaves the first admission alone";
  c.CloseWebSocket();
  c.CloseWebSocket();
}

TEST_F(WebsockLinkTest, AddressMessages) {
  auto r = ConnectToManager(&node_, 9595, 0, "bt", 5, 10);
  ASSERT_TRUE(r.allowed);
  EXPECT_EQ(r.client->SendGuestAddresses(nullptr, "h", {}).text(), "invalid node");
  ASSERT_FALSE(r.client->SendGuestAddresses(&node_, "H", {"G1", "H", "G2"}));
  ASSERT_TRUE(waitFor([&] { return mgr_.CountAct("send-addresses") == 1; }));
  ASSERT_TRUE(waitFor([&] { return !r.client->SendSlotBusy(); }));
  ASSERT_FALSE(r.client->GetAddresses());
  ASSERT_TRUE(waitFor([&] { return mgr_.CountAct("get-addresses") == 1; }));
  EXPECT_EQ(GetHost(), "H");
  for (const auto& m : mgr_.Messages()) {
    auto d = dataOf(m.text);
    if (m.act == "send-addresses") {
      EXPECT_EQ(d["Genesis"], false);
      EXPECT_EQ(d["Host"], "H");
      EXPECT_EQ(d["Guests"], nlohmann::json::array({"G1", "G2"}));
    }
    if (m.act == "get-addresses") {
      EXPECT_TRUE(d.is_null());
    }
  }
}

TEST_F(WebsockLinkTest, ReceivedActsReachTheLink) {
  ClearAddrs();
  SetTpsConfig(std::nullopt);
  auto r = ConnectToManager(&node_, 9595, 0, "bt", 5, 10);
  ASSERT_TRUE(r.allowed);
  mgr_.SendToAll("change-tps", R"({"tps": 12.5, "NODES": 3})");
  ASSERT_TRUE(waitFor([] { return GetTpsConfig().has_value(); }));
  EXPECT_EQ(GetTpsConfig()->Tps, 12.5);
  EXPECT_EQ(GetTpsConfig()->Nodes, 3);
  SetTpsConfig(std::nullopt);
}

// A distinct address text for each seed.
std::string relayAddr(uint8_t seed) {
  types::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed + i);
  return a.EncodeToString();
}

// Connected nodes of the throughput test: each announces its accounts and
// asks for the others'.
struct relayNode {
  FakeManagedNode fake;
  std::unique_ptr<Client> client;
  void Connect(int index, const std::string& id) {
    fake.index = index;
    fake.nodeId = id;
    ConnectResult r = ConnectToManager(&fake, 9595, 0, "bt", 5, 10);
    ASSERT_TRUE(r.allowed) << r.err.text();
    client = std::move(r.client);
  }
  void Announce(const std::string& host, const std::vector<std::string>& guests) {
    ASSERT_FALSE(client->SendGuestAddresses(&fake, host, guests));
    ASSERT_TRUE(waitFor([&] { return !client->SendSlotBusy(); }));
  }
  // The addresses the link takes from the manager's answer.
  std::vector<std::string> Ask() {
    ClearAddrs();
    if (client->GetAddresses()) return {"refused"};
    if (!waitFor([] { return !GetAddrs().empty(); }, 3000ms)) return {};
    return GetAddrs();
  }
};

TEST_F(WebsockLinkTest, TheStandInRelaysTheOtherNodesAddresses) {
  relayNode genesis, a, b;
  genesis.Connect(0, "00aa");
  a.Connect(3, "aa01");
  b.Connect(4, "bb02");
  const std::string h0 = relayAddr(1), g0 = relayAddr(2), ha = relayAddr(10), ga1 = relayAddr(11),
                    ga2 = relayAddr(12), ga3 = relayAddr(13), hb = relayAddr(20), gb1 = relayAddr(21);
  genesis.Announce(h0, {g0});
  a.Announce(ha, {ga1, ga2});
  b.Announce(hb, {gb1});
  ASSERT_TRUE(waitFor([&] { return mgr_.Addresses().size() == 3; }));
  EXPECT_EQ(mgr_.Addresses(), (std::vector<AddressesFromNM>{{"genesis", "00aa", h0, {g0}},
                                                            {"", "aa01", ha, {ga1, ga2}},
                                                            {"", "bb02", hb, {gb1}}}));

  // The asker's own entry is left out; the genesis node's is skipped by the link.
  EXPECT_EQ(a.Ask(), (std::vector<std::string>{hb, gb1}));
  // A node's second announcement replaces its first, in its place.
  a.Announce(ha, {ga3});
  ASSERT_TRUE(waitFor([&] { return mgr_.Addresses().size() == 3 && mgr_.Addresses()[1].Guests.size() == 1; }));
  EXPECT_EQ(b.Ask(), (std::vector<std::string>{ha, ga3}));
  EXPECT_EQ(genesis.Ask(), (std::vector<std::string>{ha, ga3, hb, gb1}));

  // A node that reconnects is still known by its node id.
  mgr_.DropConnections();
  ASSERT_TRUE(waitFor([&] { return a.client->Reconnections() == 1 && b.client->Reconnections() == 1; }));
  EXPECT_EQ(b.Ask(), (std::vector<std::string>{ha, ga3}));
  for (relayNode* n : {&genesis, &a, &b}) n->client->CloseWebSocket();
  ClearAddrs();
}

// The answer stays one message that the link accepts: entries that would
// make it larger are left out, and the link keeps its connection.
TEST_F(WebsockLinkTest, TheStandInAnswerFitsInOneMessageOfTheLink) {
  const std::string guest = relayAddr(50);
  const std::vector<std::string> guests(10000, guest);  // some 450 KB an entry
  std::vector<std::unique_ptr<relayNode>> nodes;
  for (int i = 0; i < 4; ++i) {
    nodes.push_back(std::make_unique<relayNode>());
    nodes.back()->Connect(i + 1, "n" + std::to_string(i));
    nodes.back()->Announce(relayAddr(static_cast<uint8_t>(60 + i)), guests);
  }
  ASSERT_TRUE(waitFor([&] { return mgr_.Addresses().size() == 4; }));
  const std::vector<std::string> got = nodes[0]->Ask();
  EXPECT_EQ(got.size(), 2 * (guests.size() + 1)) << "two of the three other entries fit";
  EXPECT_TRUE(nodes[0]->client->Connected());
  EXPECT_EQ(nodes[0]->client->Reconnections(), 0);
  for (auto& n : nodes) n->client->CloseWebSocket();
  ClearAddrs();
}

TEST(WebsockMessages, WhatAManagerReadsOfTheNodesMessages) {
  struct Case {
    std::string text;
    std::optional<AddressesFromNM> notify, announce;
  } cases[] = {
      {R"({"Act":"rpc-notify","Data":{"NodeID":"ab","Memo":"genesis","RpcPort":1}})",
       AddressesFromNM{"genesis", "ab", "", {}}, std::nullopt},
      {R"({"act":"rpc-notify","data":{"nodeid":"cd"}})", AddressesFromNM{"", "cd", "", {}}, std::nullopt},
      {R"({"Act":"rpc-notify","Data":{"NodeID":7}})", std::nullopt, std::nullopt},
      {R"({"Act":"send-addresses","Data":{"Genesis":false,"Host":"H","Guests":["G1","G2"]}})", std::nullopt,
       AddressesFromNM{"", "", "H", {"G1", "G2"}}},
      {R"({"Act":"send-addresses","Data":{"host":"H","guests":null}})", std::nullopt, AddressesFromNM{"", "", "H", {}}},
      {R"({"Act":"send-addresses","Data":{"Host":"H","Guests":"G1"}})", std::nullopt, std::nullopt},
      {R"({"Act":"send-addresses","Data":{"Host":"H","Guests":[1]}})", std::nullopt, std::nullopt},
      {R"({"Act":"send-addresses","Data":null})", std::nullopt, std::nullopt},
      {R"({"Act":"get-addresses","Data":null})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRpcNotifyIdentity(c.text), c.notify) << c.text;
    EXPECT_EQ(parseSendAddresses(c.text), c.announce) << c.text;
  }
  const std::string one = encodeAddressesFromNM({"m", "id", "H", {"G"}});
  EXPECT_EQ(one, R"({"Memo":"m","NodeID":"id","Host":"H","Guests":["G"]})");
  const std::string answer = encodeResGetAddresses({one, one});
  EXPECT_EQ(answer.size(), encodeResGetAddresses({}).size() + 2 * one.size() + 1);
  auto j = nlohmann::json::parse(answer);
  EXPECT_EQ(j["Act"], "res-get-addresses");
  ASSERT_EQ(j["Data"].size(), 2u);
  EXPECT_EQ(j["Data"][1]["Guests"][0], "G");
}

TEST_F(WebsockLinkTest, OversizedManagerMessageDropsTheConnectionNotTheNode) {
  mgr_.SetAdmission(StandInManager::Admission::Allow);
  auto r = ConnectToManager(&node_, 9595, 0, "bt", 5, 10);
  ASSERT_TRUE(r.allowed);
  Client& c = *r.client;
  std::string big = "\"" + std::string(MaxManagerMessageBytes + 16, 'x') + "\"";
  mgr_.SendToAll("change-tps", big);
  ASSERT_TRUE(waitFor([&] { return !c.Connected(); })) << "the link refuses a message above its bound";
  // It registers again and carries on.
  ASSERT_TRUE(waitFor([&] { return c.Connected(); }));
  EXPECT_EQ(c.Reconnections(), 1);
  EXPECT_FALSE(c.SendWebSocketInfo(&node_));
  ASSERT_TRUE(waitFor([&] { return mgr_.CountAct("status-report") == 1; }));
}

TEST(WebsockMessages, ManagerMessagesTable) {
  ClearAddrs();
  const std::string a = "V3QSVFRP6YXKXE3XRBG47I3NREAKQQQAUTHCUAO7FU";
  struct Case {
    std::string text;
    std::optional<bool> allow;
    int added;
    bool err;
  } cases[] = {
      {R"({"Act":"allow-connect","Data":{"Allow":true}})", true, 0, false},
      {R"({"act":"allow-connect","data":{"allow":false}})", false, 0, false},
      {R"({"Act":"allow-connect","Data":{"Allow":"yes"}})", std::nullopt, 0, true},
      {"not json", std::nullopt, 0, true},
      {R"({"Act":"unknown","Data":1})", std::nullopt, 0, false},
      {R"({"Act":"res-get-addresses","Data":[{"Memo":"genesis","Host":")" + a + R"(","Guests":[]},)"
       R"({"Memo":"x","Host":")" + a + R"(","Guests":[")" + a + R"(","BAD"]},)"
       R"({"Memo":"y","Host":"BAD","Guests":[")" + a + R"("]}]})",
       std::nullopt, 2, false},
      // Once filled, a second list changes nothing.
      {R"({"Act":"res-get-addresses","Data":[{"Memo":"x","Host":")" + a + R"(","Guests":[]}]})", std::nullopt, 0,
       false},
      {R"({"Act":"change-tps","Data":{"Tps":"fast"}})", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    IncomingEffect e = ParseManagerMessage(c.text);
    EXPECT_EQ(e.allow, c.allow) << c.text;
    EXPECT_EQ(e.addressesAdded, c.added) << c.text;
    EXPECT_EQ(static_cast<bool>(e.err), c.err) << c.text;
  }
  EXPECT_EQ(GetAddrs(), (std::vector<std::string>{a, a}));
  ClearAddrs();
}

TEST(WebsockReport, LevelsDecideWhatIsFilled) {
  FakeManagedNode node;
  node.status.Host = "HOSTTEXT";
  util::warntext::AddWarnText("w1");
  DataResponse low = BuildDataResponse(&node, 5, false);
  EXPECT_FALSE(low.PeersIPs.has_value());
  EXPECT_EQ(low.ChannelInfo, "");
  EXPECT_EQ(low.Stake, "");
  EXPECT_EQ(low.Balance, "");
  EXPECT_EQ(low.Alloc, 0u);
  for (const auto* t : {&low.PXNOutgoingCount, &low.PXNIncomingCount, &low.OutgoingCount, &low.IncomingCount,
                        &low.MaxOutMessageCount}) {
    EXPECT_EQ(*t, "0");
  }
  EXPECT_FALSE(low.WarnTexts.has_value());
  EXPECT_TRUE(util::warntext::GetWarnText().empty()) << "warnings are consumed at every level";
  EXPECT_EQ(low.LatestElapsedResync, "1h2m3.5s");

  util::warntext::AddWarnText("w2");
  DataResponse full = BuildDataResponse(&node, 9, false);
  ASSERT_TRUE(full.PeersIPs.has_value());
  EXPECT_EQ(full.Balance, "1000");
  EXPECT_EQ(full.TxChainHeight, 12);
  EXPECT_EQ(full.NumGuests, 4);
  EXPECT_EQ(full.OutgoingCount, "12.5");
  EXPECT_EQ(full.PXNOutgoingCount, "3.0");
  EXPECT_EQ(full.OutgoingSize, 9000);
  ASSERT_TRUE(full.PacketStats.has_value());
  EXPECT_EQ(full.PacketStats->size(), 1u);
  EXPECT_EQ(full.WarnTexts, std::vector<std::string>{"w2"});
  EXPECT_GE(full.NumGo, 1);
  EXPECT_GT(full.Sys, 0u);

  node.detailFails = true;
  EXPECT_EQ(BuildDataResponse(&node, 6, false).TxChainHeight, -1);
  node.status.Host = "N/A";
  DataResponse noHost = BuildDataResponse(&node, 9, false);
  EXPECT_EQ(noHost.TxChainHeight, 0);
  EXPECT_EQ(noHost.NumGuests, 0);
  EXPECT_EQ(noHost.Stake, "0");

  auto j = nlohmann::json::parse(EncodeDataResponse(low));
  EXPECT_TRUE(j["PeersIPs"].is_null());
  EXPECT_TRUE(j["WarnTexts"].is_null());
  std::string wire = EncodeDataResponse(low);
  EXPECT_LT(wire.find("\"Tag\""), wire.find("\"NodeID\""));
  EXPECT_LT(wire.find("\"PeakUsageCPU\""), wire.find("\"WarnTexts\""));
}

TEST(WebsockReport, DurationTexts) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0ns, "0s"}, {1500ms, "1.5s"}, {61s, "1m1s"}, {3600s, "1h0m0s"}, {3723500ms, "1h2m3.5s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
}

TEST(WebsockStandIn, RefusesNonLoopbackAddresses) {
  StandInManager m;
  EXPECT_TRUE(m.Start("0.0.0.0", 0));
}

}  // namespace
}  // namespace qc::nodeext::websock
