// The EVM's link to the precompiled contracts: the table of the fork in force
// (Berlin, else Istanbul, else Byzantium, else Homestead) and the run of one
// contract with its price. It relies on contracts.h for: the four tables
// PrecompiledContractsHomestead/Byzantium/Istanbul/Berlin (maps from Address
// to an owning pointer of PrecompiledContract) and
// RunPrecompiledContract(contract, input, suppliedGas) giving the output, the
// gas left and the error as a three-member aggregate.
#include "vmengine/evmengine/evm/core/vm/evm.h"

#if __has_include("vmengine/evmengine/evm/core/vm/contracts.h")
#include "vmengine/evmengine/evm/core/vm/contracts.h"
#define QC_EVM_HAVE_PRECOMPILES 1
#endif

namespace qc::vmengine::evmengine::evm::core::vm {

#ifdef QC_EVM_HAVE_PRECOMPILES
namespace {
const PrecompiledContract* lookup(const params::Rules& r, const Address& addr) {
  const auto& table = r.IsBerlin      ? PrecompiledContractsBerlin
                      : r.IsIstanbul  ? PrecompiledContractsIstanbul
                      : r.IsByzantium ? PrecompiledContractsByzantium
                                      : PrecompiledContractsHomestead;
  auto it = table.find(addr);
  return it == table.end() ? nullptr : &*it->second;
}
}  // namespace

bool EVM::isPrecompile(const Address& addr) const { return lookup(chainRules, addr) != nullptr; }

bool EVM::runPrecompile(const Address& addr, std::span<const uint8_t> input, uint64_t gas, CallResult& out) {
  const PrecompiledContract* p = lookup(chainRules, addr);
  if (!p) return false;
  auto [ret, left, err] = RunPrecompiledContract(*p, input, gas);
  out.ret = std::move(ret);
  out.leftOverGas = left;
  out.err = err;
  return true;
}
#else
// Built without the precompiled-contract tables: no address is precompiled.
bool EVM::isPrecompile(const Address&) const { return false; }
bool EVM::runPrecompile(const Address&, std::span<const uint8_t>, uint64_t, CallResult&) { return false; }
#endif

}  // namespace qc::vmengine::evmengine::evm::core::vm
