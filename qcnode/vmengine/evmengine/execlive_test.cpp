// Contract execution of whole rounds with the engine's own EVM context over
// LevelDB.

#include <gtest/gtest.h>

#include <cstring>

#include "types/txbody.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "vmengine/evmengine/context.h"
#include "vmengine/evmengine/evmcontext.h"
#include "vmengine/evmengine/evmdebug.h"
#include "vmengine/evmengine/evmengine_test.h"
#include "vmengine/evmengine/vmchain/executor.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"
#include "vmengine/evmengine/vmtypes/address.h"

namespace qc::vmengine::evmengine {
namespace {

namespace lt = ledger::testing;

// Runtime: stores the first call-data word in slot 0 and logs it under
// topic 0xAA. Creation code: returns the runtime.
Bytes elStorageContract() {
  const Bytes runtime = {0x60, 0x00, 0x35, 0x80, 0x60, 0x00, 0x55, 0x60, 0x00, 0x52,
                         0x60, 0xAA, 0x60, 0x20, 0x60, 0x00, 0xA1, 0x00};
  Bytes init = {0x60, static_cast<uint8_t>(runtime.size()), 0x60, 0x0C, 0x60, 0x00, 0x39,
                0x60, static_cast<uint8_t>(runtime.size()), 0x60, 0x00, 0xF3};
  init.insert(init.end(), runtime.begin(), runtime.end());
  return init;
}

types::Digest elDigest(const evm::common::Hash& h) {
  types::Digest d{};
  std::memcpy(d.data(), h.data(), d.size());
  return d;
}

struct LiveRound : ::testing::Test {
  network::BusCluster c;
  lt::TempDir dir;
  bool contractLog = false;
  EngineUnderTest a, b;
  types::Address contract = vmledger::testing::ContractAddr(3), sender = lt::Addr(7);
  TxList list;

  void SetUp() override {
    contractLog = Test_ContractLog.exchange(false);
    make(a, dir.Sub("a"));
    make(b, dir.Sub("b"));
    // One VM round: the contract is opened and called.
    auto open = std::make_shared<types::TxCreateContract>();
    open->Type = types::TX_CREATE_CONTRACT;
    open->Target = contract;
    open->Height = 0;
    open->Round = 1;
    open->FuelLimit = types::CurrencyFromI64(50);
    open->SysType = types::BinData(Bytes{'E', 'V', 'M'});
    open->Code = types::BinData(elStorageContract());
    auto call = std::make_shared<types::TxCallContract>();
    call->Type = types::TX_CALL_CONTRACT;
    call->Target = contract;
    call->Height = 1;
    call->Round = 1;
    call->FuelLimit = types::CurrencyFromI64(50);
    Bytes word(32, 0);
    word[31] = 0x2A;
    call->Func = types::BinData(word);
    list.Map[sender] = {open, call};
  }
  void TearDown() override { Test_ContractLog.store(contractLog); }
  void make(EngineUnderTest& e, const std::string& folder) {
    e.realEvm = true;
    e.dbFolder = folder;
    e.storeMaker = util::storage::leveldbstorage::Factory();
    e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1));
    ASSERT_NE(e.ct->GetEVMC(), nullptr);
  }
  void run(EngineUnderTest& e) {
    ASSERT_FALSE(e.ct->RecvTxList().Merge(list, nullptr));
    e.ct->executeRecvTxList(2);
  }
};

// The contract only counts as alive from the round after its open: a call
// received with the open waits for the next VM round, so every block's
// results become VM transactions and reach the node.
TEST_F(LiveRound, CallWaitsForTheRoundAfterItsContractsOpen) {
  EVMContext& evmc = *a.ct->GetEVMC();
  vmchain::VmContractChain* chain = evmc.GetContractChain();
  ASSERT_NE(chain, nullptr);
  a.ct->OnChangeVmRound(2);
  run(a);
  ASSERT_EQ(chain->GetChainArray().size(), 1u);
  vmchain::BlockPtr first = chain->CurrentBlock();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetTransactions().size(), 1u);
  EXPECT_EQ(a.ct->ExecutedTxList().size(), 1u);
  // The call is back in the receive list.
  vmledger::ExecuteTxList waiting = a.ct->RecvTxList().FetchExecuteTxList(2);
  ASSERT_EQ(waiting.size(), 1u);
  ASSERT_EQ(waiting[0].Txs.size(), 1u);
  EXPECT_EQ(waiting[0].Txs[0].Tx, list.Map[sender][1]);
  TxList back;
  back.Map[sender] = {waiting[0].Txs[0].Tx};
  ASSERT_FALSE(a.ct->RecvTxList().Merge(back, nullptr));
  ASSERT_EQ(a.node.previews.size(), 1u);
  ASSERT_EQ(a.node.previews[0].at(contract).size(), 1u);
  EXPECT_EQ(a.node.previews[0].at(contract)[0]->VMStateHash, elDigest(first->GetHash()));

  a.ct->OnChangeVmRound(3);
  a.ct->executeRecvTxList(3);
  ASSERT_EQ(chain->GetChainArray().size(), 2u);
  vmchain::BlockPtr second = chain->CurrentBlock();
  const evm::common::Hash hash = second->GetHash();
  EXPECT_EQ(evmc.GetCurrentStateHash(), hash);
  EXPECT_EQ(second->GetTransactions().size(), 1u);

  // The call's receipt succeeded and carries the stored word as its log.
  evm::core::types::Receipts receipts = evmc.GetReceipt(hash);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]->Status, 1u);
  ASSERT_EQ(receipts[0]->Logs.size(), 1u);
  ASSERT_EQ(receipts[0]->Logs[0]->Topics.size(), 1u);
  EXPECT_EQ(receipts[0]->Logs[0]->Topics[0][31], 0xAA);
  ASSERT_EQ(receipts[0]->Logs[0]->Data.size(), 32u);
  EXPECT_EQ(receipts[0]->Logs[0]->Data[31], 0x2A);
  EXPECT_EQ(receipts[0]->Logs[0]->BlockHash, hash);
  EXPECT_EQ(receipts[0]->Logs[0]->Address_, vmtypes::ToEvmAddress(contract));

  // Its result reached the node with the block's hash, and the ledger holds
  // both VM transactions, the call as the latest executed one.
  ASSERT_EQ(a.node.previews.size(), 2u);
  ASSERT_EQ(a.node.previews[1].at(contract).size(), 1u);
  EXPECT_EQ(a.node.previews[1].at(contract)[0]->VMStateHash, elDigest(hash));
  EXPECT_EQ(a.ct->ExecutedTxList().size(), 2u);
  vmledger::VmAccountPtr account = a.ct->Ledger().getRawAccount(contract);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->getTxChainHeight(), 2u);
  EXPECT_EQ(a.ct->Ledger().GetLatestExecutedTxLink().RefAddr, contract);
  EXPECT_EQ(a.ct->Ledger().GetLatestExecutedTxLink().RefIndex, 1u);

  // The stored blocks, read back and replayed, reach their roots and the word.
  vmchain::BlockExecutor ex = vmchain::NewBlockExecutor(a.ct->AsVmeContext(), evmc.LevelDB());
  evm::common::Hash parent{};
  for (const vmchain::BlockPtr& block : {first, second}) {
    auto header = GetBlockHeader(*evmc.LevelDB(), block->GetHash());
    ASSERT_TRUE(header.ok()) << header.error().text();
    auto stored = evmc.ReadBlockFromBlockHeader(block->GetHash(), *header);
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    auto [root, err] = ex.ApplyTransactions(parent, **stored);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(root, block->Root());
    parent = root;
  }
  auto st = chain->StateAt(parent);
  ASSERT_TRUE(st.ok()) << st.error().text();
  const evm::common::Hash slot0 = (*st)->GetState(vmtypes::ToEvmAddress(contract), evm::common::Hash{});
  EXPECT_EQ(slot0[31], 0x2A);
}

// The contract chain is rebuilt from the contract database back from the
// newest state of the executed chain that is present.
TEST_F(LiveRound, ChainIsRestoredFromTheLatestExecutedState) {
  EVMContext& evmc = *a.ct->GetEVMC();
  EXPECT_FALSE(a.ct->restoreContractChain());  // nothing executed yet
  run(a);
  const evm::common::Hash hash = evmc.GetCurrentStateHash();
  evmc.SetLastStateHash(std::nullopt);
  evmc.SetBlockHeight(0);
  ASSERT_TRUE(a.ct->restoreContractChain());
  EXPECT_EQ(evmc.GetCurrentStateHash(), hash);
  EXPECT_EQ(evmc.BlockHeight(), 1u);
  ASSERT_EQ(evmc.GetContractChain()->GetChainArray().size(), 1u);
  EXPECT_EQ(evmc.GetContractChain()->CurrentBlock()->GetHash(), hash);
}

// Close gives up the ledger and the contract database: the folder opens
// again in the same process, with the block stored before.
TEST_F(LiveRound, FolderReopensAfterClose) {
  run(a);
  const evm::common::Hash hash = a.ct->GetEVMC()->GetCurrentStateHash();
  ASSERT_FALSE(a.ct->Close());
  EXPECT_EQ(a.ct->GetEVMC()->LevelDB(), nullptr);
  ASSERT_FALSE(a.ct->Close()) << "a second Close is harmless";
  EngineUnderTest again;
  make(again, dir.Sub("a"));
  ASSERT_NE(again.ct->GetEVMC(), nullptr);
  ASSERT_NE(again.ct->GetEVMC()->LevelDB(), nullptr);
  EXPECT_TRUE(GetBlockHeader(*again.ct->GetEVMC()->LevelDB(), hash).ok());
}

TEST_F(LiveRound, TwoEnginesMakeTheSameBlock) {
  run(a);
  run(b);
  vmchain::BlockPtr x = a.ct->GetEVMC()->GetContractChain()->CurrentBlock();
  vmchain::BlockPtr y = b.ct->GetEVMC()->GetContractChain()->CurrentBlock();
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(x->GetHash(), y->GetHash());
  EXPECT_EQ(x->Root(), y->Root());
  ASSERT_EQ(a.node.previews.size(), 1u);
  ASSERT_EQ(b.node.previews.size(), 1u);
  const auto& pa = a.node.previews[0].at(contract);
  const auto& pb = b.node.previews[0].at(contract);
  ASSERT_EQ(pa.size(), pb.size());
  for (size_t i = 0; i < pa.size(); ++i) EXPECT_TRUE(pa[i]->Equal(*pb[i])) << i;
}

}  // namespace
}  // namespace qc::vmengine::evmengine
