/*
 * Runs SubscribeNodeNet over a real facade on an in-memory bus, with FakeNodeS as the node. The
 * rig gives the facade to the node before it initialises the context, because that is when the
 * handlers are registered. The tests then look at the registrations, at how often a shard look-up
 * calls back, and at what is refused without a ledger or host.
 */
#include "node/txprocess/subscribe/subscribenet.h"

#include <gtest/gtest.h>

#include "network/membus.h"
#include "node/txprocess/subscribe/subscribenet_test.h"
#include "types/tx/txsamples_test.h"

namespace qc::node::txprocess::subscribe {
namespace {

// Members are destroyed in reverse order, so the context goes first and the bus last, after the
// facade that has an endpoint on it.
struct SnRig {
  network::MemBus bus{1'000'000'000'000};
  network::NetFacade facade;
  tptest::FakeNodeS node;
  SubscribeNodeNet net{&node};
  SubscribeContext ctx;
  SnRig() {
    EXPECT_FALSE(facade.Init(bus.NewEndpoint()));
    node.net = &facade;
    ctx.Init(&net);
  }
  ~SnRig() { (void)facade.CloseNetwork(); }
};

TEST(SubscribeNodeNet, RegistersTheSubscriptionMessagesAndChannelKind) {
  SnRig r;
  EXPECT_TRUE(r.facade.IsSurvey(MSG_JOIN_SUBSCRIBE_CHANNEL));
  EXPECT_TRUE(r.facade.IsSurvey(MSG_FIND_DUP_SUBSCRIBER));
  // The notification has an ordinary ticket handler, so it must not show up as a survey.
  EXPECT_FALSE(r.facade.IsSurvey(MSG_NOTIFY_SUBSCRIBER));
  EXPECT_EQ(network::MsgTypeString(MSG_JOIN_SUBSCRIBE_CHANNEL), "MSG_JOIN_SUBSCRIBE_CHANNEL");
  EXPECT_EQ(network::MsgTypeString(MSG_FIND_DUP_SUBSCRIBER), "MSG_FIND_DUP_SUBSCRIBER");
  EXPECT_EQ(network::MsgTypeString(MSG_NOTIFY_SUBSCRIBER), "MSG_NOTIFY_SUBSCRIBER");
  EXPECT_EQ(network::MsgTypeString(MSG_NOTIFY_SUBSCRIBER_USERMSG), "MSG_NOTIFY_SUBSCRIBER_USERMSG");
  EXPECT_EQ(network::DebugChannelToStringMap().count(CHKIND_SUBSCRIBE), 1u);
}

TEST(SubscribeNodeNet, WorkingShardLookupContinuesOnceWhateverTheAnswer) {
  using Ws = tptest::FakeNodeS::Ws;
  struct Case {
    const char* name;
    Ws ws;
    std::optional<types::ShardNum> want;
  };
  const Case cases[] = {{"found", Ws::Found, 4}, {"not found", Ws::NotFound, std::nullopt},
                        {"expired", Ws::Expire, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnRig r;
    r.node.ws = c.ws;
    std::vector<std::optional<types::ShardNum>> got;
    ASSERT_FALSE(r.net.RequestAccountWorkingShard(types::testutil::A(3), 9, [&](auto s) { got.push_back(s); }));
    // The fake answers before the call returns, so the result is already here. ASSERT stops the
    // test before got[0] could read an empty vector.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
}

TEST(SubscribeNodeNet, WithoutLedgerNothingIsPublishedAndHostlessNodesDoNotJoin) {
  SnRig r;
  const auto sa = types::testutil::A(7);
  EXPECT_FALSE(r.net.CanPublishAddress(sa));
  EXPECT_FALSE(r.net.HasAccountAtRound(sa, 9));
  EXPECT_FALSE(r.ctx.SubscribeAddr(sa));
  EXPECT_EQ(r.ctx.Entry(sa), nullptr);
  EXPECT_TRUE(r.ctx.RequestFindDuplicateSubscriber(sa, 0, [](bool, Error) {}));  // "no channel"
}

}  // namespace
}  // namespace qc::node::txprocess::subscribe
