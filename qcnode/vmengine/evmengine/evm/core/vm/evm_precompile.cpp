// The EVM's link to the precompiled contracts: the table of the fork in force
// (Berlin, else Istanbul, else Byzantium, else Homestead) and the run of one
// contract with its price.
#include "vmengine/evmengine/evm/core/vm/contracts.h"
#include "vmengine/evmengine/evm/core/vm/evm.h"

namespace qc::vmengine::evmengine::evm::core::vm {

namespace {
const PrecompiledContract* lookup(const params::Rules& r, const Address& addr) {
  const auto& table = ActivePrecompiledContracts(r);
  auto it = table.find(addr);
  return it == table.end() ? nullptr : it->second.get();
}
}  // namespace

bool EVM::isPrecompile(const Address& addr) const { return lookup(chainRules, addr) != nullptr; }

bool EVM::runPrecompile(const Address& addr, std::span<const uint8_t> input, uint64_t gas, CallResult& out) {
  const PrecompiledContract* p = lookup(chainRules, addr);
  if (!p) return false;
  PrecompileResult r = RunPrecompiledContract(*p, input, gas);
  out.ret = std::move(r.ret);
  out.leftOverGas = r.remainingGas;
  out.err = r.err;
  return true;
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
