// Data trades through Node: the unsigned call goes through the local
// shard's query and builds the provide-script transaction for the first
// fitting reply; the signed call buys that reply's data with the signed
// transaction and prints the data when it arrives.
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger_test.h"
#include "node/localproc/testshard_test.h"
#include "node/node.h"
#include "node/txprocess/context/txcontext_test.h"
#include "types/assets/datatradesummary.h"
#include "types/tx/txbody.h"

namespace qc::node {
namespace {

Digest tradeReqHash() {
  const types::Bytes text{'t', 'e', 's', 't'};
  return types::GetDigest(types::GetDigest(text).Byte());
}

// Node 0 of a three-node shard runs the requester's local context; nodes 1
// and 2 hold the data. The requester is the proposal fixture's held account
// U, proposed through a Node bound to both contexts.
struct tradeFixture : txprocess::context::tptest::ContextFixture {
  localproc::lctest::TestShard shard{3};
  Node nd;
  std::vector<std::string> printed;
  struct outcome {
    std::optional<Digest> hash;
    TxPtr tx;
    std::optional<Digest> key;
    std::string err;
  };
  std::vector<outcome> got;
  tradeFixture() {
    for (size_t i = 0; i < shard.Size(); ++i) {
      shard.Node(i).round = 5;
      shard.At(i).world.SetRound(5);
    }
    for (size_t i = 1; i < shard.Size(); ++i) {
      ledger::testing::OpenTestAccount(*shard.Node(0).local, shard.committee.addrs[i], 1);
      shard.Ctx(i).dataTradeHasData = [] { return true; };
      node.keyInfos[shard.committee.addrs[i]].Pkey = owner.pk;
    }
    shard.Ctx(0).dataTradeHasData = [] { return false; };
    auto keep = [](auto*) {};
    nd.holdTxChain = std::shared_ptr<ledger::HoldTxChain>(&env.hold, keep);
    nd.worldInfo = std::shared_ptr<ledger::world::WorldInfo>(&env.world, keep);
    nd.localLedger = node.ledger;
    nd.impl.Ops().tx = &ctx;
    nd.impl.Ops().local = &shard.Ctx(0);
    nd.impl.Ops().printReceipt = [this](const std::string& s) { printed.push_back(s); };
  }
  CreateTxCallbackWithInfo Rec() {
    return [this](const Digest* h, const TxPtr& tx, const std::any& info, const Error& err) {
      outcome o;
      if (h) o.hash = *h;
      o.tx = tx;
      if (const Digest* k = std::any_cast<Digest>(&info)) o.key = *k;
      o.err = err ? err.text() : std::string();
      got.push_back(o);
      return Error{};
    };
  }
};

TEST(NodeDataTrade, TheQueryBuildsTheUnsignedTransactionAndTheSignedCallBuysAndPrintsTheData) {
  tradeFixture f;
  const types::Currency reward = types::CurrencyFromI64(700);
  // Unsigned: the query path; the reply's key comes with the transaction.
  ASSERT_FALSE(f.nd.RequestDataTrade(f.U, Address{}, types::DT_SUMMARY, tradeReqHash(), reward, nullptr, nullptr, 0,
                                     f.Rec()));
  f.shard.Settle();
  ASSERT_EQ(f.got.size(), 1u);
  ASSERT_EQ(f.got[0].err, "");
  ASSERT_TRUE(f.got[0].hash && f.got[0].tx && f.got[0].key);
  EXPECT_TRUE(f.node.proposals.empty());
  EXPECT_TRUE(f.printed.empty()) << "the query path prints nothing";
  const auto& unsignedTx = static_cast<const types::TxProvideScript&>(*f.got[0].tx);
  const Address trader = unsignedTx.Target;
  EXPECT_NE(trader, Address{});
  EXPECT_EQ(unsignedTx.TargetAfterTimeLock, f.U) << "refunded to the requester";
  EXPECT_EQ(unsignedTx.TimeLock, timeLock_dataTrade);
  EXPECT_EQ(unsignedTx.Amount, reward);

  // Signed, with the reply's key: proposed at the signed height.
  const Digest key = *f.got[0].key;
  const FlexSignature sig = f.SignHash(*f.got[0].hash);
  const TxHeight height = f.got[0].tx->Height;
  ASSERT_FALSE(f.nd.RequestDataTrade(f.U, trader, types::DT_SUMMARY, tradeReqHash(), reward, &key, &sig, height,
                                     f.Rec()));
  ASSERT_EQ(f.got.size(), 2u);
  EXPECT_EQ(f.got[1].err, "");
  ASSERT_TRUE(f.got[1].key);
  EXPECT_EQ(*f.got[1].key, key);
  ASSERT_EQ(f.node.proposals.size(), 1u);
  EXPECT_EQ(f.node.proposals[0].tx->Height, height);
  f.shard.Settle();
  EXPECT_TRUE(f.printed.empty()) << "nothing before the data arrives";

  // The trader's data arrives for the requester's transaction.
  types::BinData data;
  data.assign({0xAB, 0xCD});
  f.shard.Facade(0).OnRecvDataTrade(trader, f.U, height, {data});
  ASSERT_EQ(f.printed.size(), 1u);
  EXPECT_EQ(f.printed[0], impNodeOps::FormatDataTradeReceipt(f.U, trader, types::DT_SUMMARY, tradeReqHash(), data));
}

TEST(NodeDataTrade, ASignedTradeWithoutTheReplysKeyIsRefused) {
  tradeFixture f;
  const FlexSignature sig{};
  Error err = f.nd.RequestDataTrade(f.U, f.shard.committee.addrs[1], types::DT_SUMMARY, tradeReqHash(),
                                    types::CurrencyFromI64(1), nullptr, &sig, 0, f.Rec());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "no key of the trade");
  EXPECT_TRUE(f.got.empty());
  EXPECT_TRUE(f.node.proposals.empty());
}

}  // namespace
}  // namespace qc::node
