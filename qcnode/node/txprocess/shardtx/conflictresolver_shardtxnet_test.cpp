// The inter-shard handlers on the facades of an in-process shard: set with
// the message table's settings, so a notice to the shard reaches every node,
// the sender included, and a copy is handled once.
#include <gtest/gtest.h>

#include <algorithm>

#include "node/localproc/testshard_test.h"
#include "node/txprocess/nodeview/inode_test.h"
#include "node/txprocess/nodeview/txprocess_testtx_test.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"

namespace qc::node::txprocess::shardtx {
namespace {

struct NetShard {
  localproc::lctest::TestShard shard{3, false};
  std::vector<std::unique_ptr<nodeview::tptest::FakeTxNode>> nodes;
  std::vector<std::unique_ptr<resolver::ConflictResolver>> crs;
  std::vector<std::unique_ptr<InterShardTx>> ists;
  NetShard() {
    for (size_t i = 0; i < shard.Size(); ++i) {
      auto n = std::make_unique<nodeview::tptest::FakeTxNode>();
      n->net = &shard.Facade(i);
      n->keyInfo = ledger::directory::AccountDirKeyInfo{};
      auto cr = std::make_unique<resolver::ConflictResolver>(n.get(), nullptr, nullptr);
      auto ist = std::make_unique<InterShardTx>(n.get(), cr.get(), nullptr);
      ist->RegisterHandlers();
      nodes.push_back(std::move(n));
      crs.push_back(std::move(cr));
      ists.push_back(std::move(ist));
    }
    shard.Settle();
  }
  long Lookups(size_t i) const {
    return std::count(nodes[i]->calls.begin(), nodes[i]->calls.end(), std::string("RequestAccountKeyInfo"));
  }
};

TEST(ShardTxOnFacades, ANoticeToTheShardReachesEveryNodeOnce) {
  NetShard s;
  MsgNotifyTxToShard msg;
  msg.TxOwner = types::testutil::A(3);
  msg.Tx = nodeview::tptest::FlexTx(1, types::Digest{}, 4);
  nodeview::PayloadOf<MsgNotifyTxToShard> p(msg);
  ASSERT_FALSE(s.ists[0]->BroadcastTo(0, MSG_NOTIFY_TX_TO_SHARD, &p));
  s.shard.Settle();
  for (size_t i = 0; i < s.nodes.size(); ++i) EXPECT_EQ(s.Lookups(i), 1) << "node " << i;

  // The same notice again within the arrival window changes nothing.
  ASSERT_FALSE(s.ists[1]->BroadcastTo(0, MSG_NOTIFY_TX_TO_SHARD, &p));
  s.shard.Settle();
  for (size_t i = 0; i < s.nodes.size(); ++i) EXPECT_EQ(s.Lookups(i), 1) << "node " << i;
}

}  // namespace
}  // namespace qc::node::txprocess::shardtx
