// Channels end to end: adapters whose nodes join through a boot node form
// one channel over the lossy fake network, spread broadcasts to every member
// once, remove a member that died, and refuse what non-members send.
#include "network/peerxnet/channels_test.h"

#include <gtest/gtest.h>

#include "network/peerxnet/chjoin.h"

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
  ASSERT_TRUE(Eventually(allConnected, 180s)) << "member 1: " << int(State(1)->State) << " "
                                               << State(1)->MemberCount;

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
  EXPECT_TRUE(Eventually(everyoneOnce, 30s));
  std::this_thread::sleep_for(2s);  // late copies would show now
  for (size_t i = 1; i <= 16; ++i) {
    EXPECT_EQ(sides[i]->facade.Counts(tid)[body], i == 5 ? 0 : 1) << "member " << i;
  }
  EXPECT_TRUE(sides[0]->facade.Counts(tid).empty());  // not a member

  // A member that dies is removed everywhere.
  const ChMemberID dead = sides[9]->dna;
  ASSERT_FALSE(sides[9]->net.Disconnect());
  auto goneEverywhere = [&] {
    for (size_t i = 1; i <= 16; ++i) {
      if (i == 9) continue;
      auto st = State(i);
      bool listed = false;
      (void)st->EnumMembers([&](ChMemberID d, const network::ChMemberInfo&, bool) {
        listed = listed || d == dead;
        return listed;
      });
      if (listed) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(goneEverywhere, 120s));
}

}  // namespace
}  // namespace qc::network::peerxnet
