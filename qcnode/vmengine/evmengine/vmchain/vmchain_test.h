// Test support of the contract chain package: an engine (VmeContext) that
// runs each transaction as a plain call of its contract through the state
// context, a bytecode builder, a state with deployed contracts, and blocks
// sealed with the root their execution reaches.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vmengine/evmengine/acessdb/blocks_test.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/core/vm/opcodes.h"
#include "vmengine/evmengine/evm/params/config.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/vmchain/executor.h"
#include "vmengine/evmengine/vmtypes/address.h"

namespace qc::vmengine::evmengine::vmchain::testing {

namespace vm = evm::core::vm;
using evm::common::Address;
using evm::common::BigInt;
using evm::common::Hash;
using Bytes = std::vector<uint8_t>;

// Only byte 0 and byte 23 are set and the rest stay zero, so EvmAddr(5) and EvmAddr(5, 1) differ
// in the first byte alone.
inline Address EvmAddr(uint8_t last, uint8_t first = 0) {
  Address a{};
  a[0] = first;
  a[23] = last;
  return a;
}

// Stands in for the engine while a block executes and records what passes through it: contract log
// lines, the block context of each EVM it builds and the error of each call. Nothing here clears
// these vectors, so a test that executes twice with one TestVme finds the entries of both runs in
// them.
class TestVme final : public VmeContext {
 public:
  types::Address vmeId{};
  types::Address host{};
  std::vector<std::string> lines;
  std::vector<vm::BlockContext> contexts;
  std::vector<Error> txErrors;

  TestVme() {
    vmeId[0] = 0x7e;
    vmeId[23] = 0x01;
    host[0] = 0x40;
  }

  bool ApplyTransactions(StateContext& ctx, const vmtypes::Transactions& txs, const ApplyTxCallback& cb) override {
    // An empty list returns false without touching the state or the callback. A non-empty list
    // returns true even when calls fail, since their errors go to txErrors and to the callback.
    if (txs.empty()) return false;
    int i = 0;
    for (const auto& tx : txs) {
      // Set before the call, so that logs the contract emits are attributed to this transaction
      // and its index.
      ctx.GetStateDB()->SetTxContext(tx->TxHash, i);
      auto to = std::make_shared<const Address>(vmtypes::ToEvmAddress(tx->Contract));
      auto value = std::make_shared<const BigInt>(tx->Amount.value_or(BigInt(0)));
      evm::core::Message msg(to, vmtypes::ToEvmAddress(tx->Sender), 0, value, std::make_shared<const BigInt>(3),
                             std::make_shared<const BigInt>(1'000'000), tx->CallFunc, false, {}, nullptr, nullptr);
      auto evm = ctx.OpenEvm(msg);
      vm::AccountRef caller(msg.From());
      // Calls the contract directly with a fixed gas amount, so this method neither checks a nonce
      // nor charges the sender for gas. A failed call shows up in r.err and the loop goes on with
      // the next transaction.
      auto r = evm->Call(caller, *to, msg.Data(), 1'000'000, *value);
      txErrors.push_back(r.err);
      if (cb) cb(i, tx, nullptr, r.err);
      ++i;
    }
    return true;
  }
  EvmContext* GetEVMContext() override { return nullptr; }
  types::Address GetNodeHost() override { return host; }
  types::Address GetVmeId() override { return vmeId; }
  Result<Hash> InsertLegacyTx(const vmtypes::EthLegacyTx&) override { return Error::Text("not here"); }
  Result<std::optional<uint64_t>> TakenNonce(const vmtypes::EthAddress&) override { return std::optional<uint64_t>{}; }
  std::unique_ptr<vm::EVM> NewEvm(vm::StateDB& statedb, const evm::core::Message& msg,
                                  vm::BlockContext blockCtx) override {
    // The copy has to be taken before blockCtx is moved into the EVM below.
    contexts.push_back(blockCtx);
    vm::TxContext tx{msg.From(), msg.GasPrice() ? *msg.GasPrice() : BigInt(0)};
    return vm::NewEVM_ChainRules(std::move(blockCtx), tx, statedb, &evm::params::TestChainConfig, {},
                                 &evm::params::TestRules);
  }
  void Test_SaveContractLog(const types::Address&, const std::string& text) override { lines.push_back(text); }
  Result<ChainBytes> ViewContract(const types::Address&, const types::Address&, const ChainBytes&,
                                  const ChainBytes&) override {
    return Error::Text("not here");
  }

  bool HasLine(const std::string& part) const {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// Builds bytecode by chaining: each method appends to b and returns the object, so instructions
// run in the order written. Code{}.push(7).store(1) yields PUSH1 7, PUSH1 1, SSTORE and writes 7
// to slot 1, because SSTORE takes the slot from the top of the stack and the value from below it.
struct Code {
  Bytes b;
  Code& op(vm::OpCode o) {
    b.push_back(o);
    return *this;
  }
  Code& push(uint8_t v) {
    b.push_back(vm::PUSH1);
    b.push_back(v);
    return *this;
  }
  Code& push(const Address& a) {
    // The PUSH opcodes are consecutive, so PUSH1 + n - 1 is the one that takes n bytes. Deriving
    // it from the address size keeps opcode and operand in step.
    b.push_back(static_cast<uint8_t>(vm::PUSH1 + a.size() - 1));
    b.insert(b.end(), a.begin(), a.end());
    return *this;
  }
  // Stores the top of the stack in a storage slot.
  Code& store(uint8_t slot) { return push(slot).op(vm::SSTORE); }
};

// Deploys the codes on the state at root and commits the state to db.
inline Hash DeployState(const std::shared_ptr<evm::ethdb::Database>& db,
                        const std::vector<std::pair<Address, Bytes>>& codes, const Hash& root = Hash{}) {
  auto cache = evm::core::state::NewDatabaseWithNodeDB(db, newNodeDatabase(db));
  auto st = evm::core::state::StateDB::New(root, cache, nullptr);
  EXPECT_TRUE(st.ok());
  for (const auto& [addr, code] : codes) {
    (*st)->CreateAccount(addr);
    (*st)->SetNonce(addr, 1);
    (*st)->SetCode(addr, code);
  }
  auto committed = (*st)->Commit(true);
  EXPECT_TRUE(committed.ok());
  // The state's own commit leaves the new nodes in the trie database of cache. This second commit
  // writes them to db, where a database opened later over the same db can find the root. The call
  // returns an error value, so false means success.
  EXPECT_FALSE(cache->TrieDB()->Commit(*committed, false));
  return *committed;
}

// A block of the transactions and entries whose header root is the root
// their execution from prevRoot reaches (found by a first execution that
// commits nothing).
inline BlockPtr SealBlock(TestVme& vme, const std::shared_ptr<evm::ethdb::Database>& db, const Hash& prevRoot,
                          uint64_t height, const Hash& parent, vmtypes::Transactions txs,
                          std::vector<vmtypes::VmCallFuncLog> logs) {
  auto probe = testblocks::MakeBlock(height, parent, txs);
  // A root the execution is not expected to reach. The executor then ends in the mismatch error
  // checked below and hands back the root it did reach.
  probe->GetHeader()->Root[0] = 0xee;
  probe->SetFuncLogs(logs);
  auto ex = NewBlockExecutor(vme, db);
  auto [root, err] = ex.ApplyTransactions(prevRoot, *probe);
  EXPECT_EQ(err.text(), "Block Trie Root Hash Error");
  // Built from the same height, parent, transactions and logs as the probe, so the root found
  // there fits this block too. The probe received copies, which is why the lists can be moved only
  // now.
  auto block = testblocks::MakeBlock(height, parent, std::move(txs));
  block->GetHeader()->Root = root;
  block->SetFuncLogs(std::move(logs));
  return block;
}

// A contract call transaction of the sender to the contract.
inline vmtypes::TransactionPtr CallTx(uint8_t tag, const Address& contract, const Address& sender,
                                      uint64_t amount = 0) {
  auto t = testblocks::NativeTx(tag);
  t->Contract = vmtypes::FromEvmAddress(contract);
  t->Sender = vmtypes::FromEvmAddress(sender);
  // With no call data the contract runs on empty input, so its code alone decides what happens.
  t->CallFunc.clear();
  t->Amount = BigInt(amount);
  return t;
}

}  // namespace qc::vmengine::evmengine::vmchain::testing
