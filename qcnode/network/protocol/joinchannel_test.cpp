/*
 * Checks the decoy count per channel kind and how a ticket list sorts, replaces, removes and
 * filters its entries, with no channel connected.
 */
#include <gtest/gtest.h>

#include "network/protocol/joinchannel.h"
#include "network/protocol/protocol_test.h"

namespace qc::network::protocol {
namespace {

using namespace qc::network::protocol::testing;

TEST(ChannelDecoys, NumberPerKind) {
  PtSwitch on(types::TF_USE_CHANNEL_DECOY_MEMBER, true);
  EXPECT_EQ(GetNumDecoy(network::CHKIND_TEST), 1);
  EXPECT_EQ(GetNumDecoy(network::CHKIND_RS_COMMITTEE), 2);
  EXPECT_EQ(GetNumDecoy(network::CHKIND_USER), 2);
  PtSwitch off(types::TF_USE_CHANNEL_DECOY_MEMBER, false);
  EXPECT_EQ(GetNumDecoy(network::CHKIND_TEST), 0);
}

TEST(TicketList, SortedByTicketOnceEach) {
  auto tk = [](uint8_t b) {
    TicketID t{};
    t[0] = 2;
    t[1] = b;
    return t;
  };
  TicketList<ShardRoundPair> l;
  l.Init();
  l.RegisterTicket(tk(3), {3, 30});
  l.RegisterTicket(tk(1), {1, 10});
  l.RegisterTicket(tk(2), {2, 20});
  l.RegisterTicket(tk(2), {2, 21});  // replaces the option
  ASSERT_EQ(l.GetTickets().size(), 3u);
  // Registered as 3, 1, 2, the tickets differ only in their second byte, so index i holds i + 1.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(l.GetTickets()[i].Ticket[1], i + 1);
  EXPECT_EQ(l.GetTickets()[1].OptInfo.Round, 21u);
  l.UnregisterTicket(tk(1));
  // Ticket 9 was not registered: the search stops at the list's end and erases nothing, which
  // leaves 2 and 3.
  l.UnregisterTicket(tk(9));
  ASSERT_EQ(l.GetTickets().size(), 2u);
  EXPECT_EQ(l.GetTickets()[0].Ticket[1], 2);
  // a facade without channels: nothing is connected
  PtCluster c;
  c.Add();
  EXPECT_TRUE(l.GetValidTickets(&c.F(0)).empty());
  // Unconnected entries are skipped before the callback is tested, so the count stays 0.
  EXPECT_EQ(l.EnumValidTickets(&c.F(0), nullptr), 0);
}

}  // namespace
}  // namespace qc::network::protocol
