// Test helpers: a small bytecode builder and an EVM fixture on the
// in-memory state database.
#pragma once

#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/vm/memstatedb_test.h"

namespace qc::vmengine::evmengine::evm::core::vm::testutil {

struct Code {
  Bytes b;
  Code& op(OpCode o) {
    b.push_back(o);
    return *this;
  }
  Code& push(const Word& w) {
    auto bytes = w.Bytes32();
    int n = std::max(1, w.ByteLen());
    b.push_back(uint8_t(PUSH1 + n - 1));
    b.insert(b.end(), bytes.end() - n, bytes.end());
    return *this;
  }
  Code& push(uint64_t v) { return push(Word(v)); }
  Code& push(const Address& a) { return push(AddressWord(a)); }
  Code& raw(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  // Stores the top word at memory 0 and returns those 32 bytes.
  Code& retTop() { return push(0).op(MSTORE).push(32).push(0).op(RETURN); }
};

// A tracer that takes every call and does nothing: tests override the calls
// they look at.
class quietTracer : public EVMLogger {
 public:
  void CaptureStart(EVM&, const Address&, const Address&, bool, std::span<const uint8_t>, uint64_t,
                    const BigInt&) override {}
  void CaptureEnd(std::span<const uint8_t>, uint64_t, const Error&) override {}
  void CaptureEnter(OpCode, const Address&, const Address&, std::span<const uint8_t>, uint64_t,
                    const BigInt&) override {}
  void CaptureExit(std::span<const uint8_t>, uint64_t, const Error&) override {}
  void CaptureState(uint64_t, OpCode, uint64_t, uint64_t, const ScopeContext&, std::span<const uint8_t>, int,
                    const Error&) override {}
  void CaptureFault(uint64_t, OpCode, uint64_t, uint64_t, const ScopeContext&, int, const Error&) override {}
};

class EvmFixture : public ::testing::Test {
 protected:
  MemStateDB st;
  CoinStore coins;
  params::ChainConfig cfg = ChainID1Config();
  params::Rules rules = IstanbulRules();
  Address origin = Addr(0xaa, 0x11);
  AccountRef originRef{origin};

  std::unique_ptr<EVM> makeEvm(BlockContext ctx, Config c = {}) {
    TxContext tx{origin, BigInt(0)};
    return NewEVM_ChainRules(std::move(ctx), tx, st, &cfg, std::move(c), &rules);
  }
  std::unique_ptr<EVM> nativeEvm() { return makeEvm(NativeBlockContext(coins)); }
  std::unique_ptr<EVM> stateEvm() { return makeEvm(StateBlockContext()); }

  // Deploys code at `at` and calls it from the origin.
  CallResult run(EVM& evm, const Bytes& code, uint64_t gas = 1000000, const Address& at = Addr(0xc0),
                 const Bytes& input = {}) {
    st.Deploy(at, code);
    return evm.Call(originRef, at, input, gas, BigInt(0));
  }
};

inline Word WordOf(const Bytes& b) { return Word::FromBytes(b); }

}  // namespace qc::vmengine::evmengine::evm::core::vm::testutil
