// The EVM's link to the precompiled contracts: the table of the fork in force
// (Berlin, else Istanbul, else Byzantium, else Homestead) and the run of one
// contract with its price, under the EVM's time limit when it has one.
#include <cstring>

#include "vmengine/evmengine/evm/core/vm/contracts.h"
#include "vmengine/evmengine/evm/core/vm/evm.h"

namespace qc::vmengine::evmengine::evm::core::vm {

namespace {
// Every table holds PrecompileAddress(n) entries only (23 zero bytes, then
// n), so an address with any other byte set is no precompile: three word
// tests instead of the map's search, on every call to an ordinary account.
bool precompileShaped(const Address& addr) {
  static_assert(common::AddressLength == 24);
  uint64_t w[3];
  std::memcpy(w, addr.data(), sizeof(w));
  return (w[0] | w[1] | (w[2] & ~(uint64_t(0xff) << 56))) == 0;
}

const PrecompiledContract* lookup(const params::Rules& r, const Address& addr) {
  if (!precompileShaped(addr)) return nullptr;
  const auto& table = ActivePrecompiledContracts(r);
  auto it = table.find(addr);
  return it == table.end() ? nullptr : it->second.get();
}

// The EVM's time limit as a precompile sees it.
class EvmTimeLimit final : public TimeLimit {
 public:
  explicit EvmTimeLimit(EVM& evm) : evm_(evm) {}
  bool Passed() override { return evm_.PastDeadline(); }
  bool PassesWithin(std::chrono::nanoseconds work) override { return evm_.PastDeadline(work); }

 private:
  EVM& evm_;
};
}  // namespace

const PrecompiledContract* EVM::precompileAt(const Address& addr) const { return lookup(ChainRules(), addr); }

void EVM::runPrecompile(const PrecompiledContract& p, std::span<const uint8_t> input, uint64_t gas,
                        CallResult& out) {
  EvmTimeLimit limit(*this);
  PrecompileResult r = RunPrecompiledContract(p, input, gas, timePollGas != 0 ? &limit : nullptr);
  out.ret = std::move(r.ret);
  out.leftOverGas = r.remainingGas;
  out.err = r.err;
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
