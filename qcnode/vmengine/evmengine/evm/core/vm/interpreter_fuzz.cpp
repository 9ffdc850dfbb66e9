// The interpreter on random bytecode with bounded gas: no crash, no hang, and
// the gas handed back never exceeds the gas given (it cannot go negative).
// Byte 0 picks the fork rules, bytes 1..2 the gas (up to 2^16 * 8); the rest
// is the code, deployed at the callee and at a second address it may call.
#include <cstdint>
#include <cstdlib>

#include "vmengine/evmengine/evm/core/vm/memstatedb_test.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

using namespace testutil;

int fuzzOne(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const auto cfg = ChainID1Config();
  params::Rules rules = IstanbulRules();
  switch (data[0] % 4) {
    case 1:
      rules.IsBerlin = true;
      break;
    case 2:
      rules.IsBerlin = rules.IsLondon = rules.IsMerge = rules.IsShanghai = true;
      break;
    case 3:
      rules = params::Rules();
      break;
    default:
      break;
  }
  uint64_t gas = (uint64_t(data[1]) << 8 | data[2]) * 8;
  Bytes code(data + 3, data + size);
  MemStateDB st;
  CoinStore coins;
  Address self = Addr(0xc0), other = Addr(0x01, 0x00);
  st.Deploy(self, code);
  st.Deploy(Addr(0x02), code);
  coins.coins[self] = 1000;
  st.AddBalance(self, 1000);
  BlockContext ctx = NativeBlockContext(coins);
  ctx.TransferToken = [](StateDB&, const Address&, const Address&, const std::optional<Address>&,
                         const BigInt& v) { return v > 1000 ? Error::Text("too much") : Error(); };
  ctx.CreateToken = [](StateDB&, const BigInt& seed, const BigInt&) -> Result<Address> {
    if (seed == 0) return Error::Text("bad seed");
    return Addr(0x45);
  };
  ctx.GetTokenAmount = [](StateDB&, const Address&) -> Result<BigInt> { return BigInt(7); };
  ctx.TokenPVSS = DeterministicTokenPVSS(ctx);
  Config c;
  if (data[0] & 0x10) c.ExtraEips = {1153};
  auto evm = NewEVM_ChainRules(std::move(ctx), TxContext{other, BigInt(1)}, st, &cfg, c, &rules);
  AccountRef from(other);
  CallResult r;
  if (data[0] & 0x20) {
    r = evm->CallQuarn(from, self, code, gas, BigInt(0), Addr(0x44), BigInt(3));
  } else if (data[0] & 0x40) {
    auto cr = evm->Create(from, code, gas, BigInt(0));
    r.leftOverGas = cr.leftOverGas;
  } else {
    r = evm->Call(from, self, code, gas, BigInt(0));
  }
  if (r.leftOverGas > gas) abort();
  if (evm->depth != 0 || evm->interpreter->readOnly) abort();
  return 0;
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::vm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qc::vmengine::evmengine::evm::core::vm::fuzzOne(data, size);
}
