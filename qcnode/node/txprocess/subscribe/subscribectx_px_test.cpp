// Subscriptions over running peer-network nodes on real loopback sockets
// (the in-memory bus has no channels): a subscriber joins the subscribe
// channel of an address through the join request (550), the node whose
// ledger holds the account joins it as publisher, the account's changes
// reach the subscriber through the channel (552), and the duplicate-
// subscriber search (551) reports false once while no other node subscribes
// for the same host and true once when one does. Real time: in the
// package's ALONE filter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "ledger/ledger_test.h"
#include "network/channelstate.h"
#include "network/netfacade.h"
#include "network/peerxnet/mesh_test.h"
#include "network/peerxnet/peerxnet.h"
#include "network/peerxnet/pxnet/dgram.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/pxnet/run.h"
#include "network/peerxnet/util/tempwd_test.h"
#include "network/protocol/joinchannelctx.h"
#include "node/txprocess/subscribe/subscribectx.h"
#include "node/txprocess/subscribe/subscribenet.h"
#include "node/txprocess/subscribe/subscribenet_test.h"

namespace qc::node::txprocess::subscribe {
namespace {

namespace spx = qc::network::peerxnet;
namespace spxn = qc::network::peerxnet::pxnet;

constexpr auto kSpxLimit = std::chrono::seconds(90);

struct SpxNode {
  spx::testing::MeshNode m;
  std::shared_ptr<network::protocol::JoinChannelContext> join = std::make_shared<network::protocol::JoinChannelContext>();
  ledger::testing::LedgerEventLog events;
  tptest::FakeNodeS node;  // every account works in shard 0
  std::unique_ptr<SubscribeNodeNet> subNet;
  SubscribeContext sub;
  std::atomic<bool> started{false};

  template <class T>
  std::optional<T> On(std::function<T()> fn) {
    return spx::testing::MeshOnNodeThread<T>(m.f, std::move(fn));
  }
  void Stop() {
    m.stop.store(true);
    if (m.nodeThread.joinable()) m.nodeThread.join();
    if (started.exchange(false)) (void)m.f.CloseNetwork();
  }
  ~SpxNode() { Stop(); }
};

// The nodes run the node's own parts (relay, boot join, channel upkeep).
struct SpxNodeParts {
  SpxNodeParts() { spxn::phase::UseNodeParts(); }
  ~SpxNodeParts() { spxn::SetNodePartsInstaller(nullptr); }
};

// Node 0 holds the account; nodes 1 and 2 have the same host (a twin);
// node 3 has a host of its own.
struct SpxCluster {
  SpxNodeParts parts;
  ledger::testing::LedgerEnv env;
  const types::Address S = ledger::testing::Addr(31);
  std::vector<std::unique_ptr<SpxNode>> n;
  static constexpr int Publisher = 0, Subscriber = 1, Twin = 2, Other = 3;

  ~SpxCluster() {
    for (auto& me : n) me->Stop();
  }
  // The nodes keep their files in `dir`, the boot node's address with them.
  void Start(const std::filesystem::path& dir) {
    ledger::testing::OpenTestAccount(*env.ledger, S, 5);
    std::shared_ptr<ledger::Ledger> l(env.ledger.get(), [](ledger::Ledger*) {});
    const types::Address hosts[] = {ledger::testing::Addr(40), ledger::testing::Addr(41), ledger::testing::Addr(41),
                                    ledger::testing::Addr(43)};
    for (int i = 0; i < 4; ++i) {
      auto me = std::make_unique<SpxNode>();
      auto s = spxn::OpenUDPSocket(false, 0, "127.0.0.1");
      ASSERT_TRUE(s.ok());
      ASSERT_FALSE(me->m.Prepare(std::move(s).value(), i));
      me->join->Init();
      me->m.f.GetPrecheckInfo([&](network::PrecheckInfo& p) {
        p.TotalShardCount = 1;
        p.LocalShard = 0;
        p.Host = hosts[i];
      });
      me->m.f.SetLocalShard(0, 0);
      me->node.net = &me->m.f;
      me->node.join = me->join.get();
      me->node.host = hosts[i];
      me->node.events = &me->events;
      me->node.round = 30;
      me->node.workingShard = {0, 30};
      if (i == Publisher) me->node.ledger = l;
      me->subNet = std::make_unique<SubscribeNodeNet>(&me->node);
      me->sub.Init(me->subNet.get());
      n.push_back(std::move(me));
    }
    std::ofstream(dir / "pxnet.bootnodes.json") << "[\"" << n[0]->m.at.String() << "\"]";
    for (auto& me : n) ASSERT_NO_FATAL_FAILURE(start(*me));
    ASSERT_TRUE(spxn::testing::Eventually([&] { return meshed(); }, kSpxLimit)) << "the nodes did not meet";
  }
  // The node's subscribe channel of S: its state, members and own role.
  struct ChannelView {
    int8_t state = network::CHSTATE_NONE;
    int members = 0;
    bool publisher = false, subscriber = false;
  };
  ChannelView Channel(int i) {
    SpxNode& me = *n[static_cast<size_t>(i)];
    return me
        .On<ChannelView>([&] {
          ChannelView v;
          const subscribeChlInfo* e = me.sub.Entry(S);
          if (!e) return v;
          v.publisher = e->publisher;
          v.subscriber = e->subscriber;
          if (auto st = me.m.f.GetChannelState(e->ticket)) {
            v.state = st->State;
            v.members = st->MemberCount;
          }
          return v;
        })
        .value_or(ChannelView{});
  }
  Error Subscribe(int i) {
    SpxNode& me = *n[static_cast<size_t>(i)];
    return me.On<Error>([&] { return me.sub.SubscribeAddr(S); }).value_or(Error::Text("node thread stuck"));
  }
  // The outcomes of one duplicate-subscriber search of node i.
  struct DupSearch {
    std::mutex mu;
    std::vector<std::pair<bool, std::string>> found;  // (found, error text)
    size_t Count() {
      std::lock_guard g(mu);
      return found.size();
    }
  };
  Error FindTwin(int i, const std::shared_ptr<DupSearch>& out) {
    SpxNode& me = *n[static_cast<size_t>(i)];
    return me
        .On<Error>([&] {
          return me.sub.RequestFindDuplicateSubscriber(S, 0, [out](bool found, Error err) {
            std::lock_guard g(out->mu);
            out->found.emplace_back(found, err.text());
          });
        })
        .value_or(Error::Text("node thread stuck"));
  }

 private:
  void start(SpxNode& me) {
    spx::testing::SetBootNodeStarter(me.m.net, std::move(me.m.sock), n[0]->m.at);
    me.started.store(true);
    ASSERT_FALSE(me.m.f.Connect(0, me.m.id, me.m.pk, me.m.sk, 0));
    SpxNode* p = &me;
    me.m.nodeThread = std::thread([p] {
      while (!p->m.stop.load()) {
        (void)p->m.f.Process();
        p->sub.OnTimer();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  bool meshed() {
    for (auto& me : n) {
      auto c = me->On<int>([&] { return me->m.f.GetPeerCount(true, false); });
      if (!c || *c < static_cast<int>(n.size()) - 1) return false;
    }
    return true;
  }
};

class SubscriptionsOverPeerNetwork : public spx::util::testing::TempWd {};

TEST_F(SubscriptionsOverPeerNetwork, ASubscriberJoinsThePublishersChannelAndFindsItsTwinOnlyWhenThereIsOne) {
  SpxCluster c;
  ASSERT_NO_FATAL_FAILURE(c.Start(dir));

  // The subscriber's join request brings the account's node into the
  // channel as publisher.
  ASSERT_FALSE(c.Subscribe(SpxCluster::Subscriber));
  ASSERT_TRUE(spxn::testing::Eventually(
      [&] {
        const auto sub = c.Channel(SpxCluster::Subscriber);
        const auto pub = c.Channel(SpxCluster::Publisher);
        return sub.state == network::CHSTATE_CONNECTED && pub.state == network::CHSTATE_CONNECTED && pub.members >= 2;
      },
      kSpxLimit))
      << "no channel between the subscriber and the publisher";
  EXPECT_TRUE(c.Channel(SpxCluster::Publisher).publisher);
  EXPECT_FALSE(c.Channel(SpxCluster::Publisher).subscriber);
  EXPECT_TRUE(c.Channel(SpxCluster::Subscriber).subscriber);
  EXPECT_EQ(c.Channel(SpxCluster::Other).state, network::CHSTATE_NONE) << "a node that did not ask is not in it";

  // A change of the account reaches the subscriber through the channel.
  SpxNode& pub = *c.n[SpxCluster::Publisher];
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = 1;
  tx->Round = 29;
  ASSERT_TRUE(pub.On<bool>([&] {
    pub.sub.RegisterAccountChangedEventPush(c.S, *tx);
    return true;
  }));
  SpxNode& sub = *c.n[SpxCluster::Subscriber];
  EXPECT_TRUE(spxn::testing::Eventually(
      [&] {
        return sub.On<bool>([&] {
                    for (const types::Address& a : sub.events.notified)
                      if (a == c.S) return true;
                    return false;
                  })
            .value_or(false);
      },
      kSpxLimit));

  // No other node subscribes for the same host: one outcome, false.
  auto none = std::make_shared<SpxCluster::DupSearch>();
  ASSERT_FALSE(c.FindTwin(SpxCluster::Subscriber, none));
  ASSERT_TRUE(spxn::testing::Eventually([&] { return none->Count() > 0; }, std::chrono::seconds(30)));

  // The twin subscribes too: one outcome, true.
  ASSERT_FALSE(c.Subscribe(SpxCluster::Twin));
  ASSERT_TRUE(spxn::testing::Eventually(
      [&] {
        // The search asks the members the subscriber knows: wait until the
        // twin is one of them, not only until the twin sees itself joined.
        return c.Channel(SpxCluster::Twin).state == network::CHSTATE_CONNECTED &&
               c.Channel(SpxCluster::Subscriber).members >= 3;
      },
      kSpxLimit))
      << "the twin never joined the subscriber's channel";
  auto twin = std::make_shared<SpxCluster::DupSearch>();
  ASSERT_FALSE(c.FindTwin(SpxCluster::Subscriber, twin));
  ASSERT_TRUE(spxn::testing::Eventually([&] { return twin->Count() > 0; }, std::chrono::seconds(30)));

  // Past the searches' 5 s wait: still one outcome each.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  {
    std::lock_guard g(none->mu);
    const std::vector<std::pair<bool, std::string>> want{{false, ""}};
    EXPECT_EQ(none->found, want) << "the search ran and nobody answered";
  }
  {
    std::lock_guard g(twin->mu);
    const std::vector<std::pair<bool, std::string>> want{{true, ""}};
    EXPECT_EQ(twin->found, want);
  }
}

}  // namespace
}  // namespace qc::node::txprocess::subscribe
