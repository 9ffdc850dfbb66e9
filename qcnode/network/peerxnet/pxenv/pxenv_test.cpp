/*
 * Checks the command table in both directions, the range and set predicates at their borders, and
 * the starting values of the switches. The last part reads global state, so a test in the same
 * program that changes a switch has to restore it.
 */
#include "network/peerxnet/pxenv/pxenv.h"

#include <gtest/gtest.h>

namespace qc::network::peerxnet::pxenv {
namespace {

TEST(Pxenv, CommandTable) {
  EXPECT_EQ(CMD().Num.size(), 33u);
  EXPECT_EQ(String(CMD_TYPE(0)), "");
  EXPECT_EQ(String(CMD_TYPE(65535)), "");
  EXPECT_EQ(String(CMD_TYPE(9130)), "NOM_TOGGLE_OUTPUT_TO_BOOT");
  EXPECT_EQ(String(CMD_IMM_BLOCK), "CMD_IMM_BLOCK");
  EXPECT_EQ(CMD().Number("CMD_SESSION_OFFER"), 10990);
  // An unknown name gives 0, a number that no command in the list uses.
  EXPECT_EQ(CMD().Number("CMD_NONE"), 0);
  // Going from number back to name works for each row only because the numbers are unique.
  for (const auto& [name, num] : CMD().Num) EXPECT_EQ(String(CMD_TYPE(num)), name);
}

TEST(Pxenv, Predicates) {
  struct Case {
    uint16_t t;
    bool block, ticket;
  } cases[] = {{199, false, false}, {200, false, true}, {201, false, true}, {202, false, false},
               {20069, false, false}, {20070, true, false}, {20071, true, false}, {20072, false, false}};
  // The cases include the neighbours just outside each pair, such as 199 and 202 around 200 and
  // 201.
  for (const auto& c : cases) {
    EXPECT_EQ(IsCmdRecvBlock(CMD_TYPE(c.t)), c.block) << c.t;
    EXPECT_EQ(IsCmdRecvTicketBlock(CMD_TYPE(c.t)), c.ticket) << c.t;
  }
  EXPECT_TRUE(IsHolePunchingPacket(PacketType(9)));
  EXPECT_FALSE(IsHolePunchingPacket(PacketType(10)));
  EXPECT_FALSE(IsHolePunchingPacket(PTYPE_DATA));
  EXPECT_TRUE(IsInCallThread(RUNMODE_MAINTHREAD));
  EXPECT_FALSE(IsInCallThread(RUNMODE_TASK));
  EXPECT_FALSE(IsInCallThread(ThreadRunMode(-1)));
}

TEST(Pxenv, SwitchDefaultsAndErrors) {
  EXPECT_TRUE(ENCRYPT_MSG);
  EXPECT_FALSE(COMPRESS_MSG);
  EXPECT_TRUE(ALLOW_CRC);
  EXPECT_EQ(NETWORK_ID, 0u);
  EXPECT_EQ(ErrUnknownMsgEvent.text(), "unknown message event");
  EXPECT_EQ(ErrZip.text(), "fail to zip");
  EXPECT_EQ(PINT_INTERVAL.ns, 500000000);
}

}  // namespace
}  // namespace qc::network::peerxnet::pxenv
