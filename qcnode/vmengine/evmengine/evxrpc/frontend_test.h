// Test doubles of the engine as its JSON-RPC front end sees it: an engine
// (VmeContext) whose EVM context can be switched on and given blocks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/vmchain/interfaces.h"

namespace qc::vmengine::evmengine::evxrpc::testing {

class FakeEvm : public vmchain::EvmContext {
 public:
  bool running = false;
  bool withChain = true;
  std::unique_ptr<vmchain::VmContractChain> chainPtr = vmchain::NewContractChain(evm::rawdb::NewMemoryDatabase()).value();
  vmchain::VmContractChain& chain = *chainPtr;
  std::vector<std::string> logLines;

  // Appends a block of the next height (from 0) with a time and logs.
  vmchain::BlockPtr AddBlock(uint64_t time = 0, std::vector<vmtypes::LogPtr> logs = {},
                             vmtypes::Transactions txs = {}) {
    auto h = std::make_shared<vmtypes::Header>();
    h->Number = static_cast<unsigned long>(chain.GetChainArray().empty() ? 0 : chain.GetHeightTop() + 1);
    h->Time = time;
    h->Coinbase[4] = 0xc0;
    h->Root[0] = 0x11;
    auto b = std::make_shared<vmtypes::Block>(h, std::move(txs));
    if (!logs.empty()) b->RestoreReceipts(std::move(logs));
    (void)chain.InsertBlock(b);
    return b;
  }

  vmchain::VmContractChain* GetContractChain() override { return withChain ? &chain : nullptr; }
  std::shared_ptr<evm::ethdb::Database> GetEthDB() override { return nullptr; }
  std::pair<types::Address, bool> GetEthToAddress(const vmtypes::EthAddress&) override { return {{}, false}; }
  evm::core::types::Receipts GetReceipt(const evm::common::Hash&) override { return {}; }
  evm::core::state::StateDB* GetStateDB() override { return nullptr; }
  vmchain::ChainBytes GetSysType() override { return {'E', 'V', 'M'}; }
  bool IsRunning() override { return running; }
  void SetTestNonce(uint64_t) override {}
  bool TestChargeBalance(const types::Address&, const types::Currency&) override { return false; }
  void Test_SaveContractLog(const types::Address&, const std::string& text) override { logLines.push_back(text); }
};

class FakeVme : public vmchain::VmeContext {
 public:
  FakeEvm* evm = nullptr;  // none: the engine has no EVM context

  bool ApplyTransactions(vmchain::StateContext&, const vmtypes::Transactions&, const vmchain::ApplyTxCallback&) override {
    return false;
  }
  vmchain::EvmContext* GetEVMContext() override { return evm; }
  types::Address GetNodeHost() override { return {}; }
  types::Address GetVmeId() override { return {}; }
  Result<evm::common::Hash> InsertLegacyTx(const vmtypes::EthLegacyTx&) override {
    return Error::Text("no transactions here");
  }
  std::unique_ptr<evm::core::vm::EVM> NewEvm(evm::core::vm::StateDB&, const evm::core::Message&,
                                             evm::core::vm::BlockContext) override {
    return nullptr;
  }
  void Test_SaveContractLog(const types::Address&, const std::string&) override {}
  Result<vmchain::ChainBytes> ViewContract(const types::Address&, const types::Address&, const vmchain::ChainBytes&,
                                           const vmchain::ChainBytes&) override {
    return Error::Text("no contracts here");
  }
};

}  // namespace qc::vmengine::evmengine::evxrpc::testing
