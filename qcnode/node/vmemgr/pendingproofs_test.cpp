/*
 * Checks that the three entity kinds still answer for account and height when their proof is
 * missing or has no transactions, and that the three queues of one record work independently. One
 * queue is processed, one cleared and one left alone, all under the same shard number.
 */
#include "node/vmemgr/pendingproofs.h"

#include <gtest/gtest.h>

#include "types/tx/txkinds.h"

namespace qc::node::vmemgr {
namespace {

TEST(PendingProofsTest, EntitiesNameAccountAndFirstHeightEvenWhenEmpty) {
  pendingProofQueues q;
  auto proof = std::make_shared<ledger::store::TxListWithShardProof>();
  proof->Addr.fill(4);
  types::TxBase base;
  base.Type = types::TX_TRANSFER_COIN;
  base.Height = 17;
  proof->Txs.push_back(types::CreateTxData(base));
  auto block = std::make_shared<pendingVmeBlockProofEntity>(pendingVmeBlockProofEntity{2, proof});
  EXPECT_EQ(block->GetAddr(), proof->Addr);
  EXPECT_EQ(block->GetTxHeight(), 17);

  auto empty = std::make_shared<pendingContractRevokeTxProofEntity>();  // no proof at all
  EXPECT_EQ(empty->GetAddr(), types::Address{});
  EXPECT_EQ(empty->GetTxHeight(), 0);
  auto exec = std::make_shared<pendingContractExecTxProofEntity>();  // a proof without transactions
  // This kind is itself the proof, by inheritance, so its own empty Txs list gives height 0.
  EXPECT_EQ(exec->GetTxHeight(), 0);

  q.vmeBlock.Add(2, block);
  q.contractRevokeTx.Add(2, empty);
  q.contractExecTx.Add(2, exec);
  int verified = 0;
  q.vmeBlock.Process(
      2, true, [](types::ShardNum, const auto&) { return std::pair{true, Error{}}; },
      [&](const auto&) {
        verified++;
        return Error{};
      });
  // With everything expired nothing is put back, so the shard's entry stays erased and Pending
  // gives null, not an empty list.
  q.contractRevokeTx.Clear(2, [](const auto&) { return true; });
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(q.contractRevokeTx.Pending(2), nullptr);
  ASSERT_NE(q.contractExecTx.Pending(2), nullptr);
}

}  // namespace
}  // namespace qc::node::vmemgr
