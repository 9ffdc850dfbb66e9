// Proposals in a shard of five nodes, each a network facade over its own
// running peer-network node on the seeded fake network (loopback addresses)
// that loses one datagram in ten, each with its own LevelDB ledger and
// conflict resolver: a proposal reaches every ledger once; a copy sent again
// within 30 s is neither taken in nor relayed again; a child that comes
// before its parent is pushed after the parent; a signature-failure notice
// with a forged signature rewinds nothing. Real time: in the package's
// ALONE filter.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "network/netfacade.h"
#include "network/peerxnet/mesh_test.h"
#include "network/peerxnet/peerxnet.h"
#include "network/peerxnet/pxnet/dgram.h"
#include "network/peerxnet/util/tempwd_test.h"
#include "node/txprocess/resolver/conflictresolver_msgtable.h"
#include "node/txprocess/txprocess_shards_test.h"

namespace qc::node::txprocess::resolver {
namespace {

namespace pxm = qc::network::peerxnet;
namespace pxmn = qc::network::peerxnet::pxnet;
using txprocess::tptest::ShAccount;

constexpr int kPxShardNodes = 5;
constexpr auto kPxLimit = std::chrono::seconds(90);

// Node 0 hosts U. The stacks go before the facades they use, after the
// node threads stopped.
struct PxShard {
  std::array<pxm::testing::MeshNode, kPxShardNodes> n;
  txprocess::tptest::Shards stacks{1};
  const txprocess::tptest::ShAccount U = txprocess::tptest::MakeShAccount(3);

  ~PxShard() { pxm::testing::MeshStop(n); }

  void Start(std::shared_ptr<pxmn::FakeNet> fnet) {
    for (int i = 0; i < kPxShardNodes; ++i) {
      pxm::testing::MeshNode& me = n[static_cast<size_t>(i)];
      auto s = fnet->Open(pxmn::testing::Addr(static_cast<uint8_t>(40 + i), 4600));
      ASSERT_TRUE(s.ok());
      ASSERT_FALSE(me.Prepare(std::move(s).value(), i));
      me.f.SetLocalShard(0, 0);
      pxm::testing::SetMeshNodeStarter(n, i);
      stacks.AddOn(me.f, 0, i == 0 ? &U : nullptr);
    }
    stacks.Open(0, U, 1000000);
    for (pxm::testing::MeshNode& me : n) ASSERT_FALSE(me.f.Connect(0, me.id, me.pk, me.sk, 0));
    ASSERT_TRUE(pxmn::testing::Eventually([&] { return pxm::testing::MeshAllJoined(n); }, kPxLimit))
        << "the nodes did not meet";
    pxm::testing::MeshStartTicks(n, [this](size_t i) { stacks[static_cast<int>(i)].cr->OnTimer(); });
  }

  template <class T>
  std::optional<T> On(int i, std::function<T()> fn) {
    return pxm::testing::MeshOnNodeThread<T>(n[static_cast<size_t>(i)].f, std::move(fn));
  }
  // How many ledgers hold tx, node `skip` left out (read on each node's
  // thread).
  int HoldCount(const types::TxPtr& tx, int skip = -1) {
    int count = 0;
    for (int i = 0; i < kPxShardNodes; ++i)
      if (i != skip) count += On<bool>(i, [&] { return stacks[i].Holds(U.addr, tx); }).value_or(false) ? 1 : 0;
    return count;
  }
  // The proposals node i took in: measured transfers over the recent rounds.
  uint64_t TakenIn(int i) {
    return On<uint64_t>(i, [&] {
             uint64_t c = 0;
             for (const auto& e : stacks[i].cr->TransferTimes().History()) c += e->count;
             return c;
           })
        .value_or(0);
  }
  types::TxPtr Transfer(int64_t amount, const types::TxPtr& prev) {
    return On<types::TxPtr>(0,
                            [&] {
                              return txprocess::tptest::NextSignedTransfer(
                                  *stacks[0].l, U.addr, prev, amount, stacks.Round(),
                                  [this](types::TxData& tx) { txprocess::tptest::ShSign(U, tx); });
                            })
        .value_or(nullptr);
  }
  // Node 0's proposal of tx.
  std::shared_ptr<MsgProposeTx> Proposal(const types::TxPtr& tx) const {
    return txprocess::tptest::ShProposal(U, 0, tx);
  }
  // Sends the proposal from node i to every peer, as a relay does.
  bool SendFrom(int i, const MsgProposeTx& m) {
    return On<bool>(i, [&] {
             network::NetFacade& f = n[static_cast<size_t>(i)].f;
             nodeview::PayloadOf<MsgProposeTx> p(m);
             auto made = f.MakeMessageIM(MSG_PROPOSE_TX, &p, 0);
             if (!made.ok() || (*made)->SetProtocolTo((*made)->GetProtocol(), network::GetSingleRegion(0)))
               return false;
             return f.Propagate(network::PeerRef{}, *made, 0, true);
           })
        .value_or(false);
  }
};

// The nodes keep their files in a fresh working folder.
class ProposalsOverPeerNetwork : public pxm::util::testing::TempWd {};

TEST_F(ProposalsOverPeerNetwork, ReachEveryLedgerOnceAtOneLossInTen) {
  pxmn::FaultPlan plan;
  plan.drop = 0.1;
  PxShard s;
  ASSERT_NO_FATAL_FAILURE(s.Start(pxmn::FakeNet::Make(61, plan)));

  // A proposal of node 0 reaches every ledger, and every other node takes
  // it in once.
  types::TxPtr parent = s.Transfer(5, nullptr);
  ASSERT_TRUE(parent);
  parent->SetTimeStamp(0, 0);  // the proposal stamps it
  parent->ClearHashCache();
  ASSERT_FALSE(s.On<Error>(0, [&] { return s.stacks[0].cr->ProposeTx(s.U.addr, parent, nullptr, nullptr, nullptr, 0); })
                   .value_or(Error::Text("node 0 did not run it")));
  EXPECT_TRUE(pxmn::testing::Eventually([&] { return s.HoldCount(parent) == kPxShardNodes; }, kPxLimit));

  // Node 1 sends to every peer a copy of it within 30 s, then two children
  // of the parent, the second one first: the copy is not taken in again;
  // the children reach every other ledger, the second after the first.
  // (Node 1 sends them as a relay does: its facade has them as its own.)
  ASSERT_TRUE(s.SendFrom(1, *s.Proposal(parent)));
  types::TxPtr child = s.Transfer(6, parent);
  types::TxPtr grandchild = s.Transfer(7, child);
  ASSERT_TRUE(child && grandchild);
  ASSERT_TRUE(s.SendFrom(1, *s.Proposal(grandchild)));
  ASSERT_TRUE(s.SendFrom(1, *s.Proposal(child)));
  constexpr int others = kPxShardNodes - 1;
  EXPECT_TRUE(pxmn::testing::Eventually(
      [&] { return s.HoldCount(child, 1) == others && s.HoldCount(grandchild, 1) == others; }, kPxLimit));
  for (int i = 2; i < kPxShardNodes; ++i)
    EXPECT_EQ(s.TakenIn(i), 3u) << "node " << i << ": the parent and the two children, each once";

  // A signature-failure notice of the parent's proposal with garbage in its
  // signature: every other node records the forged message as failed and
  // rewinds nothing.
  auto forged = s.Proposal(parent);
  forged->Sign[0] ^= 0xFF;
  ASSERT_FALSE(s.On<Error>(3, [&] { return s.stacks[3].cr->NotifyTxMsgSignFailMsg(*forged); })
                   .value_or(Error::Text("node 3 did not run it")));
  auto recorded = [&] {
    for (int i = 0; i < kPxShardNodes; ++i) {
      if (i == 3) continue;
      if (!s.On<bool>(i, [&] { return s.stacks[i].cr->HasTxMsgSignFailMsgHash(*forged); }).value_or(false))
        return false;
    }
    return true;
  };
  EXPECT_TRUE(pxmn::testing::Eventually(recorded, std::chrono::seconds(15)));
  EXPECT_EQ(s.HoldCount(parent), kPxShardNodes);
  EXPECT_EQ(s.HoldCount(grandchild, 1), others);
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
