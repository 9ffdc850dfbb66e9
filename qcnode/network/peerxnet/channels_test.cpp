// Channels end to end: adapters whose nodes join through a boot node form
// one channel over the lossy fake network, spread broadcasts to every member
// once, remove a member that died (also one the others never reached), and
// refuse what non-members send.
#include "network/peerxnet/channels_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "network/peerxnet/chjoin.h"
#include "network/peerxnet/fast_channel/fast_channel_test.h"
#include "network/peerxnet/pxnet/chcontent.h"

namespace qc::network::peerxnet {
namespace {

using namespace std::chrono_literals;
using pxnet::testing::Eventually;
using testing::ChannelSide;

class ChannelCluster : public testing::ChannelClusterBase {};

TEST_F(ChannelCluster, SixteenMembersConnectBroadcastOnceAndDropADeadMember) {
  pxnet::FaultPlan plan;
  plan.drop = 0.05;
  plan.duplicate = 0.05;
  plan.reorder = 0.05;
  plan.maxDelay = 20ms;
  auto net = pxnet::FakeNet::Make(1640, plan);
  std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks;
  for (uint8_t i = 1; i <= 17; ++i) socks.push_back(std::move(net->Open(pxnet::testing::Addr(i, 5600))).value());
  Start(std::move(socks));
  ASSERT_TRUE(AllConnected(180s));

  // Members 1 to 16 (the boot node stays out); each joins through the first.
  ChannelSide* first = sides[1].get();
  Join(*first, nullptr);
  for (size_t i = 2; i <= 16; ++i) Join(*sides[i], first);
  auto allConnected = [&] {
    for (size_t i = 1; i <= 16; ++i) {
      auto st = State(i);
      if (st->State != network::CHSTATE_CONNECTED || st->MemberCount != 16) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(allConnected, 180s)) << Describe(1, 16, tid);

  // One broadcast from member 5 reaches each other member once.
  const std::string body = "to every member";
  ASSERT_FALSE(sides[5]->net.SendByTicket(tid, DataSlice::FromBytes(Bytes(body.begin(), body.end()))));
  auto everyoneOnce = [&] {
    for (size_t i = 1; i <= 16; ++i) {
      if (i == 5) continue;
      if (sides[i]->facade.Counts(tid)[body] < 1) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(everyoneOnce, 30s)) << Describe(1, 16, tid);
  std::this_thread::sleep_for(2s);  // late copies would show now
  for (size_t i = 1; i <= 16; ++i) {
    EXPECT_EQ(sides[i]->facade.Counts(tid)[body], i == 5 ? 0 : 1) << "member " << i;
  }
  EXPECT_TRUE(sides[0]->facade.Counts(tid).empty());  // not a member

  // A member that dies is removed everywhere.
  const ChMemberID dead = sides[9]->dna;
  ASSERT_FALSE(sides[9]->net.Disconnect());
  auto goneEverywhere = [&] {
    for (size_t i = 1; i <= 16; ++i)
      if (i != 9 && Holds(i, dead, tid)) return false;
    return true;
  };
  EXPECT_TRUE(Eventually(goneEverywhere, 120s)) << Describe(1, 16, tid);
}

// The member that the others joined through dies a second after the
// joins, before they reached it: their tries to connect to it fail, so
// they hold it as reached through relay, and such a peer sends no
// keep-health. It is removed everywhere all the same: its liveness timer
// runs out (31 s), the removal report's entry lives 30 s, and the health
// checks come every 10 to 15 s.
TEST_F(ChannelCluster, AMemberDeadBeforeTheOthersReachedItIsRemovedEverywhere) {
  auto net = pxnet::FakeNet::Make(1642);
  std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks;
  for (uint8_t i = 1; i <= 9; ++i) socks.push_back(std::move(net->Open(pxnet::testing::Addr(i, 5900))).value());
  Start(std::move(socks));
  ASSERT_TRUE(AllConnected(180s));
  Join(*sides[1], nullptr);
  for (size_t i = 2; i <= 8; ++i) Join(*sides[i], sides[1].get());
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(sides[1]->net.Disconnect());
  auto holders = [&] {
    std::vector<size_t> out;
    for (size_t i = 2; i <= 8; ++i)
      if (Holds(i, sides[1]->dna, tid)) out.push_back(i);
    return out;
  };
  EXPECT_TRUE(Eventually([&] { return holders().empty(); }, 120s));
  for (size_t i : holders()) ADD_FAILURE() << "still held: " << DescribePeers(i, tid);
}

// Busy threads beside the cluster until the load ends.
class BusyLoad {
 public:
  explicit BusyLoad(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      loops.emplace_back([this] {
        uint64_t x = 1;
        while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        sink.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~BusyLoad() {
    stop.store(true);
    for (std::thread& t : loops) t.join();
  }

 private:
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sink{0};
  std::vector<std::thread> loops;
};

// 300 channels of 16 members formed over one cluster, 75 at a time: without
// and with datagram faults, without and with busy threads beside them. Every
// member of every channel comes to hold all 16 and to get a broadcast of
// another member once, however the announcements of the joins travelled.
TEST_F(ChannelCluster, ThreeHundredFormationsLeaveNoMemberBehind) {
  auto net = pxnet::FakeNet::Make(1641);
  std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks;
  for (uint8_t i = 1; i <= 17; ++i) socks.push_back(std::move(net->Open(pxnet::testing::Addr(i, 5800))).value());
  Start(std::move(socks));
  ASSERT_TRUE(AllConnected(180s));

  pxnet::FaultPlan faults;
  faults.drop = 0.05;
  faults.duplicate = 0.05;
  faults.reorder = 0.05;
  faults.maxDelay = 20ms;
  // Busy threads well beyond the cores (as many as 16).
  const unsigned busy = std::min(16u, 4 * std::max(1u, std::thread::hardware_concurrency()));
  const struct {
    bool faults;
    bool load;
  } rounds[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  constexpr uint8_t perRound = 75;
  for (uint8_t r = 0; r < 4; ++r) {
    SCOPED_TRACE(::testing::Message() << "round " << int(r) << (rounds[r].faults ? " with faults" : " without faults")
                                    << (rounds[r].load ? ", beside busy threads" : ""));
    net->SetPlan(rounds[r].faults ? faults : pxnet::FaultPlan{});
    BusyLoad load(rounds[r].load ? busy : 0);
    std::vector<TicketID> tids;
    for (uint8_t k = 0; k < perRound; ++k) tids.push_back(*netsub::nodeid::NewTicketID(Bytes{0x5A, r, k}, true));
    for (const TicketID& t : tids) {
      Join(*sides[1], nullptr, t);
      for (size_t i = 2; i <= 16; ++i) Join(*sides[i], sides[1].get(), t);
    }
    auto unformed = [&] {
      std::vector<size_t> out;
      for (size_t k = 0; k < tids.size(); ++k)
        if (!Formed(1, 16, tids[k])) out.push_back(k);
      return out;
    };
    const bool formed = Eventually([&] { return unformed().empty(); }, 90s);
    if (!formed) {
      const std::vector<size_t> stuck = unformed();
      for (size_t k : stuck) ADD_FAILURE() << "channel " << k << " not formed:" << Describe(1, 16, tids[k]);
      if (!stuck.empty()) {
        std::string peers;
        for (size_t i = 1; i <= 16; ++i) peers += "\n" + DescribePeers(i, tids[stuck.front()]);
        ADD_FAILURE() << "the peers of channel " << stuck.front() << ":" << peers;
      }
      return;
    }
    // One broadcast in each channel, from a different member each time.
    auto bodyOf = [](size_t k) { return std::string("to every member of ") + std::to_string(k); };
    auto senderOf = [](size_t k) { return 1 + k % 16; };
    for (size_t k = 0; k < tids.size(); ++k) {
      const std::string body = bodyOf(k);
      const DataSlice data = DataSlice::FromBytes(Bytes(body.begin(), body.end()));
      ASSERT_FALSE(sides[senderOf(k)]->net.SendByTicket(tids[k], data));
    }
    auto unreached = [&](size_t k) {
      std::vector<size_t> out;
      for (size_t i = 1; i <= 16; ++i)
        if (i != senderOf(k) && sides[i]->facade.Counts(tids[k])[bodyOf(k)] < 1) out.push_back(i);
      return out;
    };
    const bool reached = Eventually(
        [&] {
          for (size_t k = 0; k < tids.size(); ++k)
            if (!unreached(k).empty()) return false;
          return true;
        },
        30s);
    if (!reached) {
      for (size_t k = 0; k < tids.size(); ++k) {
        const std::vector<size_t> missing = unreached(k);
        if (missing.empty()) continue;
        std::string who;
        for (size_t i : missing) who += " " + std::to_string(i);
        ADD_FAILURE() << "channel " << k << ": the broadcast of member " << senderOf(k) << " missed" << who << ";"
                      << Describe(1, 16, tids[k]) << "\n"
                      << DescribeSessions(senderOf(k), tids[k]);
      }
      return;
    }
    for (size_t k = 0; k < tids.size(); ++k)
      for (size_t i = 1; i <= 16; ++i)
        EXPECT_EQ(sides[i]->facade.Counts(tids[k])[bodyOf(k)], i == senderOf(k) ? 0 : 1)
            << "channel " << k << " member " << i;
    for (const TicketID& t : tids)
      for (size_t i = 1; i <= 16; ++i) (void)sides[i]->net.LeaveChannel(t);
    net->ClearWritten();
  }
}

}  // namespace
}  // namespace qc::network::peerxnet

namespace qc::network::peerxnet {
namespace {

using namespace std::chrono_literals;
using pxnet::testing::Eventually;

class ChannelRefusals : public testing::ChannelClusterBase {
 protected:
  // Boot node, three members (1 to 3) and an outsider (4).
  void SetUp() override {
    ChannelClusterBase::SetUp();
    net = pxnet::FakeNet::Make(77);
    std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks;
    for (uint8_t i = 1; i <= 5; ++i) socks.push_back(std::move(net->Open(pxnet::testing::Addr(i, 5700))).value());
    Start(std::move(socks));
    ASSERT_TRUE(AllConnected(90s));
    Join(*sides[1], nullptr);
    Join(*sides[2], sides[1].get());
    Join(*sides[3], sides[1].get());
    ASSERT_TRUE(Eventually(
        [&] {
          for (size_t i = 1; i <= 3; ++i)
            if (State(i)->State != network::CHSTATE_CONNECTED) return false;
          return true;
        },
        90s));
  }
  std::shared_ptr<pxnet::FakeNet> net;
};

TEST_F(ChannelRefusals, JoinRequestsWithoutAValidMemberProofGetNoAnswer) {
  const Bytes encPk = sides[1]->net.Node()->GetLiveChannel(tid)->EncPK;
  testing::ChannelSide& outsider = *sides[4];
  testing::ChannelSide& member2 = *sides[2];
  const struct {
    const char* name;
    Bytes request;
    const char* want;
  } cases[] = {
      {"no proof", encodeJoinReqData(encPk), "join request without member proof"},
      {"refused proof",
       *encodeJoinReqDataWithProof(encPk, tid, outsider.dna, Bytes{0xBA, 1}, outsider.pk, outsider.sk),
       "fail to verify rMemberProof @JoinChannel"},
      {"a member's DNA and proof signed by another node",
       *encodeJoinReqDataWithProof(encPk, tid, member2.dna, member2.proof, outsider.pk, outsider.sk),
       "invalid join request DNA"},
  };
  for (const auto& c : cases) {
    int answers = 0;
    const Error err = sides[1]->net.UpdateChannelMember(tid, c.request, env,
                                                        [&](bool, TicketID, const ChannelData*, Error) { ++answers; });
    EXPECT_EQ(err.text(), std::string(c.want)) << c.name;
    EXPECT_EQ(answers, 0) << c.name;
  }
  // A proper request is answered.
  int answers = 0;
  auto good = encodeJoinReqDataWithProof(encPk, tid, outsider.dna, Bytes{0x01, 0x44}, outsider.pk, outsider.sk);
  EXPECT_FALSE(sides[1]->net.UpdateChannelMember(tid, *good, env,
                                                 [&](bool, TicketID, const ChannelData* d, Error e) {
                                                   answers += (d && !e) ? 1 : 0;
                                                 }));
  EXPECT_EQ(answers, 1);
}

TEST_F(ChannelRefusals, AskConnectOfANonMemberTakesNoPeer) {
  testing::ChannelSide& outsider = *sides[4];
  auto xNode = outsider.net.Node();
  udpx::ConnPtr conn;
  ASSERT_TRUE(Eventually([&] { return (conn = xNode->GetPeerConn(pxnet::IdText(sides[1]->id))) != nullptr; }, 30s));
  // A correctly signed ask-connect of the outsider's own DNA, addressed to
  // member 1.
  pxnet::contentAskConnect ask;
  ask.Sender = outsider.dna;
  ask.SenderNodeID = outsider.id;
  ask.PK = outsider.pk;
  ask.Endpoint = static_cast<const netsub::prober::peer::Endpoint2&>(xNode->Self());
  ask.Endpoint.NodeID = outsider.id;
  ask.Receiver = sides[1]->dna;
  auto content = pxnet::encodeSignedFastChannelContent(ask, outsider.sk);
  ASSERT_TRUE(content.ok());
  fast_channel::channelMsgFrame f;
  f.content = DataSlice::FromBytes(*content);
  f.setHash(pxenv::CMD_FC_ASK_CONNECT, std::nullopt);
  f.timeStamp = fast_channel::FrameTimeStamp(types::GetCurrentTime());
  msgx::Msg m;
  m.Type = pxenv::CMD_FC_ASK_CONNECT;
  m.Content = f.write(pxenv::CMD_FC_ASK_CONNECT, true);
  m.SenderID = fast_channel::ticketSenderID(tid);
  ASSERT_FALSE(conn->Send(m));
  // Member 1 hears it (the frame is in its history: asked once, after the
  // message had time to arrive) but takes no peer.
  auto ch = sides[1]->net.Node()->GetLiveChannel(tid);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(ch->isDupMsg(f.hash));
  EXPECT_EQ(ch->FindChannelPeer(outsider.dna).first, nullptr);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(sides[i]->net.Node()->GetLiveChannel(tid)->FindChannelPeer(outsider.dna).first, nullptr) << i;
  }
}

// A node that never joined, with an ordinary connection to member 1: its
// announcement of itself, a whole list of made-up members and an
// announcement of a member that left add no one anywhere, and its data
// frames reach no member. A member announcing the one that left does not
// bring it back either.
TEST_F(ChannelRefusals, AnOutsiderAddsNoMemberAndItsFramesReachNoOne) {
  testing::ChannelSide& outsider = *sides[4];
  auto xNode = outsider.net.Node();
  udpx::ConnPtr conn;
  ASSERT_TRUE(Eventually([&] { return (conn = xNode->GetPeerConn(pxnet::IdText(sides[1]->id))) != nullptr; }, 30s));
  // The members (of 1 to 3, while in the channel) that hold the DNA.
  auto held = [&](ChMemberID dna) {
    size_t n = 0;
    for (size_t i = 1; i <= 3; ++i) {
      auto ch = sides[i]->net.Node()->GetLiveChannel(tid);
      n += ch && !ch->GetVerifiedMembers(dna).empty() ? 1 : 0;
    }
    return n;
  };
  auto dataFrame = [&](const std::string& body) {
    fast_channel::channelMsgFrame f;
    f.content = DataSlice::FromBytes(Bytes(body.begin(), body.end()));
    f.setHash(pxenv::CMD_FC_BLOCK, std::nullopt);
    f.timeStamp = fast_channel::FrameTimeStamp(types::GetCurrentTime());
    f.senderColor = outsider.dna;
    msgx::Msg m;
    m.Type = pxenv::CMD_FC_BLOCK;
    m.Content = f.write(pxenv::CMD_FC_BLOCK, true);
    m.SenderID = fast_channel::ticketSenderID(tid);
    ASSERT_FALSE(conn->Send(m));
  };
  auto reached = [&](const std::string& body) {
    int n = 0;
    for (size_t i = 1; i <= 3; ++i) n += sides[i]->facade.Counts(tid)[body];
    return n;
  };
  dataFrame("first frame");
  // Itself, with a proof the channel's verifier passes.
  fast_channel::MemberInfos self;
  self.AppendIfMissing(outsider.dna, outsider.proof);
  SendInformEnter(conn, outsider.dna, self, outsider.dna, false);
  // Two hundred made-up members.
  fast_channel::MemberInfos madeUp;
  for (uint32_t i = 1; madeUp.Len() < 200; ++i) madeUp.AppendIfMissing(i * 0x01000193u, Bytes{0x01, 0x7F});
  SendInformEnter(conn, outsider.dna, madeUp, 0, true);
  // Member 3 leaves; the outsider announces it as entering, and so does
  // member 2 on its own connection to member 1.
  ASSERT_FALSE(sides[3]->net.LeaveChannel(tid));
  ASSERT_TRUE(Eventually([&] { return held(sides[3]->dna) == 0; }, 30s));
  fast_channel::MemberInfos gone;
  gone.AppendIfMissing(sides[3]->dna, sides[3]->proof);
  SendInformEnter(conn, outsider.dna, gone, sides[3]->dna, false);
  udpx::ConnPtr fromMember = sides[2]->net.Node()->GetPeerConn(pxnet::IdText(sides[1]->id));
  ASSERT_NE(fromMember, nullptr);
  SendInformEnter(fromMember, sides[2]->dna, gone, sides[3]->dna, false);
  std::this_thread::sleep_for(5s);
  dataFrame("second frame");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(held(outsider.dna), 0u);
  size_t madeUpHeld = 0;
  for (const fast_channel::MemberInfo& m : madeUp.List) madeUpHeld += held(m.Dna);
  EXPECT_EQ(madeUpHeld, 0u);
  EXPECT_EQ(held(sides[3]->dna), 0u);
  EXPECT_EQ(reached("first frame"), 0);
  EXPECT_EQ(reached("second frame"), 0);
}

}  // namespace
}  // namespace qc::network::peerxnet

namespace qc::network::peerxnet {
namespace {

TEST(ChannelStateForTheFacade, ByPeersAndMembers) {
  fast_channel::testing::FakeChannelNode node;
  const TicketID tid = fast_channel::testing::TestChannelTicket(8);
  auto ch = fast_channel::NewTicketChannel(&node, tid, network::CHKIND_TEST, network::DefaultChannelExpireTime, 0x10);
  fast_channel::MemberInfos own;
  own.AppendIfMissing(0x10, Bytes{1});
  ch->AddVerifiedMembers(own);
  EXPECT_EQ(ChannelStateOf(*ch)->State, network::CHSTATE_ALONE);

  // Three members, no peer reached: disconnected, and the query changes
  // nothing (asked twice).
  fast_channel::MemberInfos more;
  more.AppendIfMissing(0x80000011, Bytes{2});
  more.AppendIfMissing(0x40000012, Bytes{3});
  ch->AddVerifiedMembers(more);
  for (int i = 0; i < 2; ++i) {
    auto st = ChannelStateOf(*ch);
    EXPECT_EQ(st->State, network::CHSTATE_DISCONNECTED) << i;
    EXPECT_EQ(st->MemberCount, 3) << i;
  }
  EXPECT_EQ(ch->GetVerifiedMemberCount(), 3u);
}

}  // namespace
}  // namespace qc::network::peerxnet
