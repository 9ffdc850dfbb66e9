/*
 * Tests SubscribeNodeNet with a small node of its own, SnNode, and a real facade on an in-memory
 * bus. Each rig wires bus, facade, node and context in that order, and its destructor closes the
 * network. The tests check what the context registered on the facade, that a shard look-up
 * continues a single time, and that a node without ledger and host refuses to subscribe.
 */
#include "node/txprocess/subscribenet.h"

#include <gtest/gtest.h>

#include "network/membus.h"
#include "types/txsamples_test.h"

namespace qc::node::txprocess {
namespace {

// The node as the subscription context sees it: a facade on an in-memory bus,
// no ledger, and a working-shard look-up that answers as the test says.
class SnNode final : public INodeS {
 public:
  // Null until the rig sets it. Registration does nothing without a facade, so it must be set
  // before the context is initialised.
  network::NetFacade* net = nullptr;
  protocol::JoinChannelContext* join = nullptr;
  std::optional<types::Address> host;
  // Chooses which callback the look-up uses; a test sets it before making the request.
  enum class Ws { Found, NotFound, Expire } ws = Ws::Found;
  int lookups = 0;

  types::IEventProc* GetEventProc() override { return nullptr; }
  ledger::HoldTxChain* GetHoldTxChain() override { return nullptr; }
  std::optional<types::Address> GetHost() override { return host; }
  protocol::JoinChannelContext* GetJoinChannelContext() override { return join; }
  // With no ledger, both account checks of SubscribeNodeNet give false.
  std::shared_ptr<ledger::Ledger> GetLocalLedger() override { return nullptr; }
  types::ShardNum GetLocalShard() override { return 0; }
  network::NetFacade* GetNetFacade() override { return net; }
  types::RoundNum GetRound() override { return 9; }
  ledger::WorldInfo* GetWorldInfo() override { return nullptr; }
  bool IsNodeStateReady() override { return true; }
  Error RequestAccountWorkingShard(const types::Address&, types::RoundNum, bool, protocol::FnOnWorkingShard onReturn,
                                   protocol::FnOnWorkingShardExpire onExpire) override {
    ++lookups;
    // Static, so the pointer handed to onReturn stays valid after the call. The first number is
    // the shard, which is the 4 the "found" case expects.
    static const protocol::ShardRoundPair found{4, 8};
    switch (ws) {
      case Ws::Found:
        (void)onReturn(&found, true, {});
        (void)onReturn(&found, true, {});  // a second answer changes nothing
        break;
      case Ws::NotFound:
        (void)onReturn(nullptr, false, {});
        break;
      // Expires twice, so the guard is tested on this path as well as on the answer path.
      case Ws::Expire:
        onExpire({});
        onExpire({});
        break;
    }
    // The look-up itself succeeds in every case; a missing shard is told only through the
    // callbacks.
    return {};
  }
};

struct SnRig {
  network::MemBus bus{1'000'000'000'000};
  network::NetFacade facade;
  SnNode node;
  SubscribeNodeNet net{&node};
  SubscribeContext ctx;
  SnRig() {
    // An Error converts to true when something failed, so EXPECT_FALSE here means that Init
    // succeeded.
    EXPECT_FALSE(facade.Init(bus.NewEndpoint()));
    node.net = &facade;
    // Comes last because it registers the handlers through node.net.
    ctx.Init(&net);
  }
  // The body runs before any member is destroyed, so the network closes while the context its
  // handlers point to is still alive.
  ~SnRig() { (void)facade.CloseNetwork(); }
};

TEST(SubscribeNodeNet, RegistersTheSubscriptionMessagesAndChannelKind) {
  SnRig r;
  EXPECT_TRUE(r.facade.IsSurvey(MSG_JOIN_SUBSCRIBE_CHANNEL));
  EXPECT_TRUE(r.facade.IsSurvey(MSG_FIND_DUP_SUBSCRIBER));
  EXPECT_FALSE(r.facade.IsSurvey(MSG_NOTIFY_SUBSCRIBER));
  EXPECT_EQ(network::MsgTypeString(MSG_JOIN_SUBSCRIBE_CHANNEL), "MSG_JOIN_SUBSCRIBE_CHANNEL");
  EXPECT_EQ(network::MsgTypeString(MSG_FIND_DUP_SUBSCRIBER), "MSG_FIND_DUP_SUBSCRIBER");
  EXPECT_EQ(network::MsgTypeString(MSG_NOTIFY_SUBSCRIBER), "MSG_NOTIFY_SUBSCRIBER");
  EXPECT_EQ(network::MsgTypeString(MSG_NOTIFY_SUBSCRIBER_USERMSG), "MSG_NOTIFY_SUBSCRIBER_USERMSG");
  // The channel kind has an entry in the debug name map, written during registration.
  EXPECT_EQ(network::DebugChannelToStringMap().count(CHKIND_SUBSCRIBE), 1u);
}

TEST(SubscribeNodeNet, WorkingShardLookupContinuesOnceWhateverTheAnswer) {
  using Ws = SnNode::Ws;
  struct Case {
    const char* name;
    Ws ws;
    std::optional<types::ShardNum> want;
  };
  const Case cases[] = {{"found", Ws::Found, 4}, {"not found", Ws::NotFound, std::nullopt},
                        {"expired", Ws::Expire, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, so no callback or registration carries over to the next.
    SnRig r;
    r.node.ws = c.ws;
    std::vector<std::optional<types::ShardNum>> got;
    ASSERT_FALSE(r.net.RequestAccountWorkingShard(types::testutil::A(3), 9, [&](auto s) { got.push_back(s); }));
    // A size of 2 would mean that the repeated callback got through, and 0 that the caller was
    // left waiting.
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
  // Here EXPECT_TRUE expects an Error: the address was never subscribed, so there is no channel to
  // search.
  EXPECT_TRUE(r.ctx.RequestFindDuplicateSubscriber(sa, 0, [](bool, Error) {}));  // "no channel"
}

}  // namespace
}  // namespace qc::node::txprocess
