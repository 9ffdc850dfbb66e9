/*
 * Runs the committee channel against a fake net that records joins, leaves and sends and lets a
 * test set the host, shards, channel states and join error. The tests cover who joins which
 * shard's channel, which join errors reach the caller, when sends fall back to the shard, and the
 * order of the ticket list. An Error tests true when it holds a failure, so EXPECT_FALSE on a call
 * means that it succeeded.
 */
#include "node/localproc/committee/committeechannel.h"

#include <gtest/gtest.h>

#include <map>

#include "node/localproc/committee/committeechannelfake_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc::committee {
namespace {

using cctest::ccFakeNet;
using cctest::ccNoProofs;
using cctest::ccTicket;

// The member order matters: ch binds references to net and proofs, so both must be built before it
// and destroyed after it. Each test makes its own setup, so no tickets or records carry over.
struct ccSetup {
  ccFakeNet net;
  ccNoProofs proofs;
  RSCommitteeChannel ch{net, proofs};
};

TEST(CommitteeChannel, NodesWithoutAHostOrObserversJoinNothing) {
  ccSetup t;
  t.net.host.reset();
  EXPECT_FALSE(t.ch.joinCommitteeChannel(10));
  Address observer{};
  // Setting the class byte of a zeroed address is enough to make it an observer's.
  observer[types::addressClassOffset] = types::AccountClass_Observer;
  t.net.host = observer;
  EXPECT_FALSE(t.ch.joinCommitteeChannel(10));
  EXPECT_TRUE(t.net.joins.empty());
}

TEST(CommitteeChannel, SiblingShardsOfASplit) {
  {
    ccSetup t;  // shard 5, sibling 4: both channels, none left
    t.net.sibling = {true, 4};
    EXPECT_FALSE(t.ch.joinCommitteeChannel(10));
    ASSERT_EQ(t.net.joins.size(), 2u);
    EXPECT_EQ(t.net.joins[0].shard, 5);
    EXPECT_EQ(t.net.joins[0].decoy, 155);
    // The proof carries the round given to joinCommitteeChannel.
    EXPECT_EQ(t.net.joins[0].envRound, 10u);
    EXPECT_EQ(t.net.joins[1].shard, 4);
    EXPECT_EQ(t.net.joins[1].decoy, 0) << "no decoys for a sibling's channel";
    EXPECT_TRUE(t.net.left.empty());
    EXPECT_EQ(t.ch.committeeChannelTicket.GetTickets().size(), 2u);
  }
  {
    ccSetup t;  // shard 4, sibling 5: only its own channel; shard 5's is left
    t.net.local = 4;
    t.net.sibling = {true, 5};
    // Stands for a channel joined in round 9, so that the join for round 10 has something to
    // leave.
    t.ch.committeeChannelTicket.RegisterTicket(ccTicket(5), 5, 9);
    EXPECT_FALSE(t.ch.joinCommitteeChannel(10));
    ASSERT_EQ(t.net.joins.size(), 1u);
    EXPECT_EQ(t.net.joins[0].shard, 4);
    EXPECT_EQ(t.net.left, std::vector<TicketID>{ccTicket(5)});
    EXPECT_EQ(t.ch.committeeChannelTicket.GetTickets().size(), 2u) << "left channels stay until they expire";
    // Calls the expiry handler directly, as the join's expiry callback would.
    t.ch.onExpireCommitteeChannelTicket(ccTicket(5));
    ASSERT_EQ(t.ch.committeeChannelTicket.GetTickets().size(), 1u);
    EXPECT_EQ(t.ch.committeeChannelTicket.GetTickets()[0].OptInfo.Shard, 4);
  }
}

TEST(CommitteeChannel, JoinErrors) {
  ccSetup t;
  // The same joinError also drives the incoming join and decoy requests further down.
  t.net.joinError = util::cerrors::Newf(ErrCodePendingRequest, "pending request");
  EXPECT_FALSE(t.ch.joinCommitteeChannel(10));
  EXPECT_TRUE(t.ch.committeeChannelTicket.GetTickets().empty()) << "a pending join registers nothing";
  t.net.joinError = Error::Text("boom");
  // Any code other than the pending one reaches the caller unchanged.
  EXPECT_EQ(t.ch.joinCommitteeChannel(10).text(), "boom");
  // Incoming join requests: not-selected and observer answers are swallowed.
  for (int code : {ErrCodeNotSelectedByTNS, ErrCodeNotSupportedByObserver}) {
    t.net.joinError = util::cerrors::Newf(code, "x");
    EXPECT_FALSE(t.ch.onReceiveJoinCommitteeChannel({}, nullptr, {}));
  }
  t.net.joinError = util::cerrors::Newf(ErrCodeNotSelectedByTNS, "x");
  // The code that the join handler swallows is reported here. The message must not be null, since
  // the handler returns an empty Error for null before it reaches the net.
  EXPECT_TRUE(t.ch.onReceiveAskDecoyJoinCommitteeChannel(nullptr, std::make_shared<network::Message>()));
}

TEST(CommitteeChannel, SendsGoOverUsableChannelsElseToTheShard) {
  ccSetup t;
  t.ch.committeeChannelTicket.RegisterTicket(ccTicket(5), 5, 10);
  t.ch.committeeChannelTicket.RegisterTicket(ccTicket(4), 4, 10);
  network::MarshalWrapper body(Bytes{1});
  // None of these states is CHSTATE_CONNECTED, so both tickets are passed over although they are
  // registered, and the broadcast and the query each take their shard route.
  for (int8_t s : {network::CHSTATE_NONE, int8_t{1}, int8_t{3}}) {
    t.net.states[ccTicket(5)] = s;
    t.net.states[ccTicket(4)] = s;
    t.net.sends.clear();
    EXPECT_FALSE(t.ch.broadcastToCommittee(150, &body));
    EXPECT_FALSE(t.ch.queryToCommittee(153, &body, nullptr, nullptr));
    ASSERT_EQ(t.net.sends.size(), 2u);
    EXPECT_EQ(t.net.sends[0].first, "shard");
    EXPECT_EQ(t.net.sends[1].first, "query");
  }
  // Ticket 4 still has state 3 from the last pass of the loop, so only ticket 5 is usable and each
  // call makes exactly one send.
  t.net.states[ccTicket(5)] = network::CHSTATE_CONNECTED;
  t.net.sends.clear();
  EXPECT_FALSE(t.ch.broadcastToCommittee(150, &body));
  EXPECT_FALSE(t.ch.queryToCommittee(153, &body, nullptr, nullptr));
  ASSERT_EQ(t.net.sends.size(), 2u);
  EXPECT_EQ(t.net.sends[0], std::make_pair(std::string("channel"), ccTicket(5)));
  EXPECT_EQ(t.net.sends[1], std::make_pair(std::string("query-channel"), ccTicket(5)));
}

TEST(CommitteeChannel, TicketListKeepsOneEntryPerTicketInOrder) {
  CommitteeTicketList l;
  // 9 goes in before 3 to show that the list sorts by ticket and not by arrival. The third call
  // repeats 9 and must turn its entry from shard 1, round 5 into shard 2, round 6 without adding
  // another.
  l.RegisterTicket(ccTicket(9), 1, 5);
  l.RegisterTicket(ccTicket(3), 1, 5);
  l.RegisterTicket(ccTicket(9), 2, 6);
  ASSERT_EQ(l.GetTickets().size(), 2u);
  EXPECT_EQ(l.GetTickets()[0].Ticket, ccTicket(3));
  EXPECT_EQ(l.GetTickets()[1].OptInfo.Shard, 2);
  EXPECT_EQ(l.GetTickets()[1].OptInfo.Round, 6u);
  l.UnregisterTicket(ccTicket(3));
  EXPECT_EQ(l.GetTickets().size(), 1u);
}

}  // namespace
}  // namespace qc::node::localproc::committee
