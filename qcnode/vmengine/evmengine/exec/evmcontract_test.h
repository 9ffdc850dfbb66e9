// Test support of transaction execution: a state context over a state
// processor of a memory contract database, whose block context moves the
// EVM state's balances and records token moves, an EVM-context variant with
// an address map and log lines, and small contracts.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vmengine/evmengine/evm/core/vm/evm.h"
#include "vmengine/evmengine/evm/params/config.h"
#include "vmengine/evmengine/exec/evmcontract.h"
#include "vmengine/evmengine/exec/evmproc_test.h"
#include "vmengine/evmengine/vmchain/evmstate.h"

namespace qc::vmengine::evmengine::exec::proctest {

namespace evmvm = evm::core::vm;

struct TokenMove {
  EvmAddress from, to;
  std::optional<EvmAddress> token;
  BigInt amount;
};

class ExecContext : public vmchain::StateContext {
 public:
  ContractDB cdb;
  std::unique_ptr<StateProc> proc;
  std::unique_ptr<vmchain::EvmState> view;
  evmvm::BlockContext bctx;
  evm::params::Rules rules;
  std::vector<TokenMove> tokenMoves;

  ExecContext() {
    proc = cdb.Open(nullptr, EvmHash{}, EvmHash{}, 0);
    view = std::make_unique<vmchain::EvmState>(proc->StateDB());
    bctx.CanTransfer = [](evmvm::StateDB& st, const EvmAddress& a, const BigInt& v) { return st.GetBalance(a) >= v; };
    bctx.Transfer = [](evmvm::StateDB& st, const EvmAddress& from, const EvmAddress& to, const BigInt& v) {
      st.SubBalance(from, v);
      st.AddBalance(to, v);
    };
    bctx.GetHash = [](uint64_t) { return EvmHash{}; };
    bctx.TransferToken = [this](evmvm::StateDB&, const EvmAddress& from, const EvmAddress& to,
                                const std::optional<EvmAddress>& token, const BigInt& amount) {
      tokenMoves.push_back({from, to, token, amount});
      return Error();
    };
    bctx.BlockNumber = 5;
    bctx.Time = 1'700'000'000;
    bctx.Coinbase[0] = 0xcb;
  }
  evm::core::state::StateDB* GetStateDB() override { return &proc->StateDB(); }
  std::unique_ptr<evmvm::EVM> OpenEvm(const evm::core::Message& msg) override {
    rules = evm::params::TestChainConfig.GetRules(bctx.BlockNumber, false, bctx.Time);
    return evmvm::NewEVM_ChainRules(bctx, evmvm::TxContext{msg.From(), *msg.GasPrice()}, *view,
                                    &evm::params::TestChainConfig, {}, &rules);
  }
  // Commits the block and opens the next one.
  std::shared_ptr<vmtypes::Block> CommitAndReopen() {
    auto b = proc->Commit();
    if (!b.ok()) return nullptr;
    proc = cdb.OpenAfter(nullptr, **b);
    view = std::make_unique<vmchain::EvmState>(proc->StateDB());
    return *b;
  }
};

class EvmExecContext final : public ExecContext, public IEvmExecContext {
 public:
  std::map<vmtypes::EthAddress, types::Address> conv;
  bool keepsMap = true;
  std::vector<std::string> lines;
  std::map<vmtypes::EthAddress, types::Address>* ContractAddrConvMap() override { return keepsMap ? &conv : nullptr; }
  std::string DebugTxInfo() override { return "Tx[test]"; }
  void Test_SaveContractLog(const types::Address&, const std::string& text) override { lines.push_back(text); }
};

// A native contract address (class byte 2).
inline types::Address ContractAddr(uint8_t n) {
  types::Address a{};
  a[0] = 0xc0;
  a[5] = n;
  a[19] = n;
  a[23] = 2;
  return a;
}

inline types::Address SenderAddr() {
  types::Address a{};
  a[0] = 0x5e;
  a[10] = 1;
  return a;
}

// Init code that deploys `runtime` (at most 255 bytes).
inline std::vector<uint8_t> Deploy(const std::vector<uint8_t>& runtime) {
  const auto n = static_cast<uint8_t>(runtime.size());
  const uint8_t head[] = {0x60, n, 0x60, 0x0c, 0x60, 0x00, 0x39, 0x60, n, 0x60, 0x00, 0xf3};
  std::vector<uint8_t> c;
  c.reserve(sizeof(head) + runtime.size());
  for (uint8_t b : head) c.push_back(b);
  for (uint8_t b : runtime) c.push_back(b);
  return c;
}

// Stores the first call-data word in slot 0 and logs 32 bytes under topic 7.
inline const std::vector<uint8_t> kStoreRuntime{0x60, 0x00, 0x35, 0x60, 0x00, 0x55, 0x60, 0x07,
                                                0x60, 0x20, 0x60, 0x00, 0xa1, 0x00};
// Logs, then reverts.
inline const std::vector<uint8_t> kRevertRuntime{0x60, 0x00, 0x60, 0x00, 0xa0, 0x60, 0x00, 0x60, 0x00, 0xfd};
// Without call data: self-destructs; with call data: returns the word 0x2a.
inline const std::vector<uint8_t> kDestructRuntime{0x36, 0x60, 0x07, 0x57, 0x60, 0x00, 0xff, 0x5b, 0x60,
                                                   0x2a, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};

inline vmtypes::TransactionPtr NativeTx(uint8_t kind, const types::Address& contract, std::vector<uint8_t> data,
                                        uint8_t hashByte, int64_t fuel = 100) {
  auto t = CallTx(hashByte);
  t->TxType = kind;
  t->Contract = contract;
  t->Sender = SenderAddr();
  t->CallFunc = std::move(data);
  t->FuelLimit = BigInt(static_cast<long>(fuel));
  return t;
}

inline std::vector<uint8_t> Word(uint8_t v) {
  std::vector<uint8_t> w(32, 0);
  w[31] = v;
  return w;
}

}  // namespace qc::vmengine::evmengine::exec::proctest
