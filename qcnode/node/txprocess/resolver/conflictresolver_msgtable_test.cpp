#include "node/txprocess/resolver/conflictresolver_msgtable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "network/membus.h"
#include "node/txprocess/nodeview/inode_test.h"
#include "node/txprocess/resolver/conflictresolver.h"

namespace qc::node::txprocess::resolver {
namespace {

TEST(ResolverMessageTable, OwnsEveryIdFrom100To123OnceInOrderWithItsName) {
  const auto& t = TxMsgTable();
  std::set<std::string> names;
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].Id, 100 + i) << "row " << i;
    EXPECT_EQ(std::string(t[i].Name).rfind("MSG_", 0), 0u) << t[i].Name;
    EXPECT_TRUE(names.insert(t[i].Name).second) << "name twice: " << t[i].Name;
    // Queries and surveys answer within their expiry; messages have none.
    const bool asks = t[i].Kind == TxMsgKind::Query || t[i].Kind == TxMsgKind::PeerQuery ||
                      t[i].Kind == TxMsgKind::Survey;
    EXPECT_EQ(asks, t[i].ExpiryNs > 0) << t[i].Name;
    // Peer messages, queries and surveys are never held back during a
    // suspension; shard-wide messages are.
    EXPECT_EQ(t[i].Suspendable, t[i].Kind == TxMsgKind::Message ? 1 : 0) << t[i].Name;
    if (t[i].OnPeerMessage) {
      EXPECT_EQ(t[i].Kind, TxMsgKind::PeerMessage) << t[i].Name;
    }
    if (t[i].OnMessage) {
      EXPECT_EQ(t[i].Kind, TxMsgKind::Message) << t[i].Name;
    }
    if (t[i].OnQuery) {
      EXPECT_NE(t[i].Kind, TxMsgKind::PeerMessage) << t[i].Name;
      EXPECT_NE(t[i].Kind, TxMsgKind::Message) << t[i].Name;
    }
  }
  EXPECT_EQ(t[MSG_PROPOSE_TX - 100].Name, std::string("MSG_PROPOSE_TX"));
  EXPECT_EQ(t[MSG_NOTIFY_TX_MSG_SIGN_FAIL - 100].Name, std::string("MSG_NOTIFY_TX_MSG_SIGN_FAIL"));
  EXPECT_EQ(t[MSG_PROPOSE_TX_TO_COMMITTEE - 100].Name, std::string("MSG_PROPOSE_TX_TO_COMMITTEE"));
}

TEST(ResolverMessageTable, InitBindsEveryNameAndTheProposalHandler) {
  network::MemBus bus{1'000'000'000'000};
  network::NetFacade facade;
  ASSERT_FALSE(facade.Init(bus.NewEndpoint()));
  nodeview::tptest::FakeTxNode node;
  node.net = &facade;
  auto cr = InitConflictResolver(&node);
  ASSERT_TRUE(cr);
  for (const TxMsgRow& row : TxMsgTable()) EXPECT_EQ(network::MsgTypeString(row.Id), row.Name);
  (void)facade.CloseNetwork();
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
