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

TEST_F(LiveRound, OpenAndCallMakeOneReplayableBlock) {
  run(a);
  EVMContext& evmc = *a.ct->GetEVMC();
  vmchain::VmContractChain* chain = evmc.GetContractChain();
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(chain->GetChainArray().size(), 1u);
  vmchain::BlockPtr block = chain->CurrentBlock();
  ASSERT_NE(block, nullptr);
  const evm::common::Hash hash = block->GetHash();
  EXPECT_EQ(evmc.GetCurrentStateHash(), hash);
  EXPECT_EQ(block->GetTransactions().size(), 2u);

  // Both receipts succeeded; the call's carries the stored word as its log.
  evm::core::types::Receipts receipts = evmc.GetReceipt(hash);
  ASSERT_EQ(receipts.size(), 2u);
  for (const auto& r : receipts) EXPECT_EQ(r->Status, 1u);
  EXPECT_TRUE(receipts[0]->Logs.empty());
  ASSERT_EQ(receipts[1]->Logs.size(), 1u);
  ASSERT_EQ(receipts[1]->Logs[0]->Topics.size(), 1u);
  EXPECT_EQ(receipts[1]->Logs[0]->Topics[0][31], 0xAA);
  ASSERT_EQ(receipts[1]->Logs[0]->Data.size(), 32u);
  EXPECT_EQ(receipts[1]->Logs[0]->Data[31], 0x2A);
  EXPECT_EQ(receipts[1]->Logs[0]->BlockHash, hash);
  EXPECT_EQ(receipts[1]->Logs[0]->Address_, vmtypes::ToEvmAddress(contract));

  // Every result state carries the block's hash; both are taken up.
  ASSERT_EQ(a.ct->VmActivateStateList().size(), 2u);
  for (const auto& as : a.ct->VmActivateStateList()) EXPECT_EQ(as.resultState->VMStateHash, elDigest(hash));
  ASSERT_EQ(a.node.previews.size(), 1u);
  for (const auto& s : a.node.previews[0].at(contract)) EXPECT_EQ(s->VMStateHash, elDigest(hash));
  EXPECT_EQ(a.ct->ExecutedTxList().size(), 2u);
  EXPECT_NE(a.ct->Ledger().getRawAccount(contract), nullptr);

  // The stored block, read back and replayed, reaches its root and the word.
  auto header = GetBlockHeader(*evmc.LevelDB(), hash);
  ASSERT_TRUE(header.ok()) << header.error().text();
  auto stored = evmc.ReadBlockFromBlockHeader(hash, *header);
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  vmchain::BlockExecutor ex = vmchain::NewBlockExecutor(a.ct->AsVmeContext(), evmc.LevelDB());
  auto [root, err] = ex.ApplyTransactions(evm::common::Hash{}, **stored);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(root, block->Root());
  auto st = chain->StateAt(root);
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
