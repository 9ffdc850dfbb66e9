#include <gtest/gtest.h>

#include "network/inetwork.h"

namespace qc::network {
namespace {

// A receiver with no ticket support: the defaults must refuse.
struct PlainReceiverForTickets final : IFacadeNetworkReceiver {
  NetworkTime GetNetworkTime() override { return 0; }
  Error OnPeerConnect(NodeID, ShardNum, const std::string&, int16_t) override { return {}; }
  Error OnPeerDisconnect(NodeID) override { return {}; }
  Error OnReceiveFromPeer(NodeID, const Chunk&) override { return {}; }
};

TEST(ChannelDefaults, ReceiverWithoutTicketsRefuses) {
  PlainReceiverForTickets r;
  TicketID t{};
  t[0] = 2;
  int answers = 0;
  bool verdict = true;
  r.OnVerifyChannelMember(true, CHKIND_TEST, t, 7, Bytes{1, 2}, [&](bool ok) { ++answers, verdict = ok; }, Bytes{});
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(verdict);
}

TEST(ChannelDefaults, BlankStateIsSharedAndEmpty) {
  const auto a = BlankExtChannelState();
  EXPECT_EQ(a.get(), BlankExtChannelState().get());  // one shared record
  EXPECT_EQ(a->State, CHSTATE_NONE);
  EXPECT_EQ(a->MemberCount, 0);
  int seen = 0;
  EXPECT_FALSE(a->EnumMembers([&](ChMemberID, const ChMemberInfo&, bool) { return ++seen, false; }));
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace qc::network
