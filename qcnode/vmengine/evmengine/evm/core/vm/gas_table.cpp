// The dynamic gas functions: memory expansion, copies and hashing, EXP,
// SSTORE in its four rule sets, the call family with the 63/64 rule,
// SELFDESTRUCT, and the EIP-2929 access-list variants.
#include "util/assert/assert.h"
#include "vmengine/evmengine/evm/core/vm/instructions.h"

namespace qc::vmengine::evmengine::evm::core::vm {

using common::math::SafeAdd;
using common::math::SafeMul;

// Prices the part of an operation that depends on its operands, on memory growth or on state. The
// functions read operands through the stack without popping them, so the operation body still
// finds them, and return the price in gas, with an Error when it cannot be formed. Pricing also
// has effects: it moves the refund counter, marks accounts and slots as warm and leaves the
// forwarded gas of a call in evm.callGasTemp. It therefore has to run once, before the operation
// itself. The function pointers at the end select template instances for the access-list rules.
Error memoryGasCost(Memory& mem, uint64_t newMemSize, uint64_t& fee) {
  if (!memoryFee(mem, newMemSize, fee)) return ErrGasUintOverflow;
  return {};
}

QC_EVM_GAS(pureMemoryGascost) { return memoryGasCost(mem, memorySize, gas); }

namespace {

// memory fee + perWord x words of the length operand at stack position Pos.
template <int Pos, uint64_t PerWord>
QC_EVM_GAS(wordGas) {
  uint64_t g;
  if (Error e = memoryGasCost(mem, memorySize, g)) return e;
  // The word count comes from the low limb, so a length above 64 bits must be refused first.
  // KECCAK256 of 33 bytes on fresh memory gives 6 for 64 bytes of memory plus 2 words x 6 = 18.
  const Word& l = *stack.Back(Pos);
  if (!l.IsUint64()) return ErrGasUintOverflow;
  auto m = SafeMul(toWordSize(l.w[0]), PerWord);
  if (m.overflow) return ErrGasUintOverflow;
  auto s = SafeAdd(g, m.value);
  if (s.overflow) return ErrGasUintOverflow;
  gas = s.value;
  return {};
}

// Init code above MaxInitCodeSize fails with the overflow error. For CREATE, 49152 bytes are 1536
// words x 2 = 3072 gas, and 49153 bytes are refused.
template <uint64_t PerWord>
QC_EVM_GAS(createEip3860Gas) {
  uint64_t g;
  if (Error e = memoryGasCost(mem, memorySize, g)) return e;
  const Word& l = *stack.Back(2);
  if (!l.IsUint64() || l.w[0] > gasp::MaxInitCodeSize) return ErrGasUintOverflow;
  auto m = SafeMul(toWordSize(l.w[0]), PerWord);
  if (m.overflow) return ErrGasUintOverflow;
  auto s = SafeAdd(g, m.value);
  if (s.overflow) return ErrGasUintOverflow;
  gas = s.value;
  return {};
}

// Any position other than 2 selects 3, as EXTCODECOPY needs: its account address lies above the
// copy operands.
gasFunc memoryCopierGas(int stackpos) { return stackpos == 2 ? &wordGas<2, gasp::CopyGas> : &wordGas<3, gasp::CopyGas>; }

}  // namespace

const gasFunc gasCallDataCopy = memoryCopierGas(2);
const gasFunc gasCodeCopy = memoryCopierGas(2);
const gasFunc gasExtCodeCopy = memoryCopierGas(3);
const gasFunc gasReturnDataCopy = memoryCopierGas(2);
const gasFunc gasMLoad = &pureMemoryGascost;
const gasFunc gasMStore = &pureMemoryGascost;
const gasFunc gasMStore8 = &pureMemoryGascost;
const gasFunc gasReturn = &pureMemoryGascost;
const gasFunc gasRevert = &pureMemoryGascost;
const gasFunc gasCreate = &pureMemoryGascost;

QC_EVM_GAS(gasKeccak256) { return wordGas<1, gasp::Keccak256WordGas>(evm, contract, stack, mem, memorySize, gas); }
QC_EVM_GAS(gasCreate2) { return wordGas<2, gasp::Keccak256WordGas>(evm, contract, stack, mem, memorySize, gas); }
QC_EVM_GAS(gasCreateEip3860) {
  return createEip3860Gas<gasp::InitCodeWordGas>(evm, contract, stack, mem, memorySize, gas);
}
QC_EVM_GAS(gasCreate2Eip3860) {
  return createEip3860Gas<gasp::InitCodeWordGas + gasp::Keccak256WordGas>(evm, contract, stack, mem, memorySize,
                                                                          gas);
}

QC_EVM_GAS(gasExpFrontier) {
  // A zero exponent has length 0 and pays ExpGas alone. At most 32 bytes can count, so the sum
  // stays small.
  uint64_t bytes = static_cast<uint64_t>(stack.Back(1)->ByteLen());
  gas = gasp::ExpGas + bytes * gasp::ExpByteFrontier;
  return {};
}
QC_EVM_GAS(gasExpEIP158) {
  uint64_t bytes = static_cast<uint64_t>(stack.Back(1)->ByteLen());
  gas = gasp::ExpGas + bytes * gasp::ExpByteEIP158;
  return {};
}

namespace {

// The net-metered SSTORE prices (EIP-1283 shape) of one rule set.
struct NetCosts {
  uint64_t noop, init, clean, dirty, clearRefund, resetClearRefund, resetRefund;
};

// Weighs the committed, current and new value of the slot. It moves the refund counter besides
// returning the price, and it reads the current value, so it must run before SetState writes the
// new one.
uint64_t netSstoreCost(StateDB& st, const Address& self, const Hash& key, const Hash& value, const NetCosts& c) {
  const Hash zero{};
  Hash current = st.GetState(self, key);
  if (current == value) return c.noop;
  Hash original = st.GetCommittedState(self, key);
  if (original == current) {
    if (original == zero) return c.init;
    if (value == zero) st.AddRefund(c.clearRefund);
    return c.clean;
  }
  // An earlier write already changed this slot. If it cleared the slot, the clearing refund is
  // taken back now that a nonzero value arrives; if this write clears it, the refund is granted.
  if (original != zero) {
    if (current == zero) {
      st.SubRefund(c.clearRefund);
    } else if (value == zero) {
      st.AddRefund(c.clearRefund);
    }
  }
  // Restoring the committed value gives back most of the first write's cost. Under EIP-2200, 0 to
  // 1 to 0 pays 20000 + 800 and refunds 20000 - 800 = 19200.
  if (original == value) st.AddRefund(original == zero ? c.resetClearRefund : c.resetRefund);
  return c.dirty;
}

const Error& errSentry() {
  static const Error e = Error::Text("not enough gas for reentrancy sentry");
  return e;
}

constexpr NetCosts kEip1283{gasp::NetSstoreNoopGas,    gasp::NetSstoreInitGas,          gasp::NetSstoreCleanGas,
                            gasp::NetSstoreDirtyGas,   gasp::NetSstoreClearRefund,      gasp::NetSstoreResetClearRefund,
                            gasp::NetSstoreResetRefund};
constexpr NetCosts kEip2200{gasp::SloadGasEIP2200,
                            gasp::SstoreSetGasEIP2200,
                            gasp::SstoreResetGasEIP2200,
                            gasp::SloadGasEIP2200,
                            gasp::SstoreClearsScheduleRefundEIP2200,
                            gasp::SstoreSetGasEIP2200 - gasp::SloadGasEIP2200,
                            gasp::SstoreResetGasEIP2200 - gasp::SloadGasEIP2200};

}  // namespace

QC_EVM_GAS(gasSStore) {
  StateDB& st = evm.State();
  Address self = contract.Address_();
  Hash key = WordHash(*stack.Back(0));
  Hash value = WordHash(*stack.Back(1));
  // Petersburg switches net metering off again, so the EIP-1283 prices apply just between the two
  // forks. The plain rule compares current and new value: 0 to 1 costs 20000, 1 to 0 costs 5000
  // and refunds 15000.
  if (evm.ChainRules().IsPetersburg || !evm.ChainRules().IsConstantinople) {
    const Hash zero{};
    Hash current = st.GetState(self, key);
    if (current == zero && value != zero) {
      gas = gasp::SstoreSetGas;
    } else if (current != zero && value == zero) {
      st.AddRefund(gasp::SstoreRefundGas);
      gas = gasp::SstoreClearGas;
    } else {
      gas = gasp::SstoreResetGas;
    }
    return {};
  }
  gas = netSstoreCost(st, self, key, value, kEip1283);
  return {};
}

QC_EVM_GAS(gasSStoreEIP2200) {
  // Checked before pricing, so a refused write leaves the refunds as they were. The bound is
  // inclusive: 2300 left fails, 2301 is priced.
  if (contract.Gas <= gasp::SstoreSentryGasEIP2200) return errSentry();
  gas = netSstoreCost(evm.State(), contract.Address_(), WordHash(*stack.Back(0)), WordHash(*stack.Back(1)), kEip2200);
  return {};
}

namespace {

template <uint64_t ClearingRefund>
QC_EVM_GAS(gasSStore2929) {
  if (contract.Gas <= gasp::SstoreSentryGasEIP2200) return errSentry();
  StateDB& st = evm.State();
  Address self = contract.Address_();
  Hash slot = WordHash(*stack.Back(0));
  uint64_t cold = 0;
  auto [addrPresent, slotPresent] = st.SlotInAccessList(self, slot);
  if (!slotPresent) {
    cold = gasp::ColdSloadCostEIP2929;
    st.AddSlotToAccessList(self, slot);
    util::assert::Should(addrPresent, "impossible case: address was not present in access list during sstore op");
  }
  const uint64_t warm = gasp::WarmStorageReadCostEIP2929;
  const uint64_t reset = gasp::SstoreResetGasEIP2200 - gasp::ColdSloadCostEIP2929;
  // The cold surcharge raises the four prices but not the refunds. A cold 0 to 1 write costs 2100
  // + 20000 = 22100; writing 0 back then costs 100 and refunds 19900.
  const NetCosts c{cold + warm,    cold + gasp::SstoreSetGasEIP2200, cold + reset, cold + warm, ClearingRefund,
                   gasp::SstoreSetGasEIP2200 - warm, reset - warm};
  gas = netSstoreCost(st, self, slot, WordHash(*stack.Back(1)), c);
  return {};
}

gasFunc makeGasSStoreFunc(uint64_t clearingRefund) {
  return clearingRefund == gasp::SstoreClearsScheduleRefundEIP2200 ? &gasSStore2929<15000>
                                                                   : &gasSStore2929<4800>;
}

}  // namespace

// Under EIP-150 the request is capped at 63/64 of what is left after base: of 1000 with base 0, a
// huge request gets 1000 - 15 = 985 and a request of 10 gets 10. Before that rule the request is
// passed on uncapped, and one above 64 bits is an error.
Error callGas(bool isEip150, uint64_t availableGas, uint64_t base, const Word& callCost, uint64_t& out) {
  if (isEip150) {
    availableGas -= base;
    uint64_t gas = availableGas - availableGas / 64;
    if (!callCost.IsUint64() || gas < callCost.w[0]) {
      out = gas;
      return {};
    }
  }
  if (!callCost.IsUint64()) return ErrGasUintOverflow;
  out = callCost.w[0];
  return {};
}

namespace {

// base must hold every other charge of the call, since the cap applies to the rest. The forwarded
// gas goes to callGasTemp for doCall and into the price too; doCall returns the unused part to the
// caller.
Error finishCallGas(EVM& evm, Contract& contract, Stack& stack, uint64_t base, uint64_t& gas) {
  uint64_t fwd;
  if (Error e = callGas(evm.ChainRules().IsEIP150, contract.Gas, base, *stack.Back(0), fwd)) {
    evm.callGasTemp = 0;
    return e;
  }
  evm.callGasTemp = fwd;
  auto s = SafeAdd(base, fwd);
  if (s.overflow) return ErrGasUintOverflow;
  gas = s.value;
  return {};
}

}  // namespace

QC_EVM_GAS(gasCall) {
  uint64_t g = 0;
  bool transfersValue = !stack.Back(2)->IsZero();
  Address address = Bytes24(*stack.Back(1));
  // From EIP-158 on the new-account charge needs a value and an empty target; earlier a missing
  // target is enough. A value of 1 to an empty account adds 25000 + 9000.
  if (evm.ChainRules().IsEIP158) {
    if (transfersValue && evm.State().Empty(address)) g += gasp::CallNewAccountGas;
  } else if (!evm.State().Exist(address)) {
    g += gasp::CallNewAccountGas;
  }
  if (transfersValue) g += gasp::CallValueTransferGas;
  uint64_t memoryGas;
  if (Error e = memoryGasCost(mem, memorySize, memoryGas)) return e;
  auto s = SafeAdd(g, memoryGas);
  if (s.overflow) return ErrGasUintOverflow;
  return finishCallGas(evm, contract, stack, s.value, gas);
}

QC_EVM_GAS(gasCallCode) {
  uint64_t memoryGas;
  if (Error e = memoryGasCost(mem, memorySize, memoryGas)) return e;
  uint64_t g = 0;
  if (!stack.Back(2)->IsZero()) g += gasp::CallValueTransferGas;
  auto s = SafeAdd(g, memoryGas);
  if (s.overflow) return ErrGasUintOverflow;
  return finishCallGas(evm, contract, stack, s.value, gas);
}

QC_EVM_GAS(gasDelegateCall) {
  uint64_t memoryGas;
  if (Error e = memoryGasCost(mem, memorySize, memoryGas)) return e;
  return finishCallGas(evm, contract, stack, memoryGas, gas);
}

QC_EVM_GAS(gasStaticCall) { return gasDelegateCall(evm, contract, stack, mem, memorySize, gas); }

QC_EVM_GAS(gasSelfdestruct) {
  uint64_t g = 0;
  StateDB& st = evm.State();
  Address self = contract.Address_();
  if (evm.ChainRules().IsEIP150) {
    g = gasp::SelfdestructGasEIP150;
    Address address = Bytes24(*stack.Back(0));
    if (evm.ChainRules().IsEIP158) {
      // Without a balance to hand over, an empty beneficiary adds nothing; with one the price
      // rises from 5000 to 30000.
      if (st.Empty(address) && common::math::Sign(st.GetBalance(self)) != 0) g += gasp::CreateBySelfdestructGas;
    } else if (!st.Exist(address)) {
      g += gasp::CreateBySelfdestructGas;
    }
  }
  if (!st.HasSuicided(self)) st.AddRefund(gasp::SelfdestructRefundGas);
  gas = g;
  return {};
}

QC_EVM_GAS(gasSLoadEIP2929) {
  Address self = contract.Address_();
  Hash slot = WordHash(*stack.peek());
  StateDB& st = evm.State();
  if (!st.SlotInAccessList(self, slot).second) {
    st.AddSlotToAccessList(self, slot);
    gas = gasp::ColdSloadCostEIP2929;
    return {};
  }
  gas = gasp::WarmStorageReadCostEIP2929;
  return {};
}

// Prices a cold account at the difference, 2600 - 100 = 2500, because the warm 100 is charged
// separately; a warm account adds 0.
QC_EVM_GAS(gasEip2929AccountCheck) {
  Address addr = Bytes24(*stack.peek());
  StateDB& st = evm.State();
  gas = 0;
  if (!st.AddressInAccessList(addr)) {
    st.AddAddressToAccessList(addr);
    gas = gasp::ColdAccountAccessCostEIP2929 - gasp::WarmStorageReadCostEIP2929;
  }
  return {};
}

QC_EVM_GAS(gasExtCodeCopyEIP2929) {
  uint64_t g;
  // Priced before the access list is touched, so a failure does not leave the account marked warm.
  if (Error e = gasExtCodeCopy(evm, contract, stack, mem, memorySize, g)) return e;
  Address addr = Bytes24(*stack.peek());
  StateDB& st = evm.State();
  if (!st.AddressInAccessList(addr)) {
    st.AddAddressToAccessList(addr);
    auto s = SafeAdd(g, gasp::ColdAccountAccessCostEIP2929 - gasp::WarmStorageReadCostEIP2929);
    if (s.overflow) return ErrGasUintOverflow;
    g = s.value;
  }
  gas = g;
  return {};
}

namespace {

template <gasFunc Inner>
QC_EVM_GAS(gasCallVariant2929) {
  Address addr = Bytes24(*stack.Back(1));
  StateDB& st = evm.State();
  bool warm = st.AddressInAccessList(addr);
  const uint64_t coldCost = gasp::ColdAccountAccessCostEIP2929 - gasp::WarmStorageReadCostEIP2929;
  if (!warm) {
    st.AddAddressToAccessList(addr);
    // The surcharge leaves contract.Gas before Inner runs, so that the 63/64 cap is taken from the
    // reduced amount.
    if (!contract.UseGas(coldCost)) return ErrOutOfGas;
  }
  uint64_t g;
  Error e = Inner(evm, contract, stack, mem, memorySize, g);
  if (warm || e) {
    gas = g;
    return e;
  }
  // Put back and added to the price instead, so that the caller of this function charges it once.
  contract.Gas += coldCost;
  gas = g + coldCost;
  return {};
}

// Template arguments must be compile-time constants, so the pointer is matched here; an unknown
// one gets the STATICCALL instance.
gasFunc makeCallVariantGasCallEIP2929(gasFunc inner) {
  if (inner == &gasCall) return &gasCallVariant2929<&gasCall>;
  if (inner == &gasCallCode) return &gasCallVariant2929<&gasCallCode>;
  if (inner == &gasDelegateCall) return &gasCallVariant2929<&gasDelegateCall>;
  return &gasCallVariant2929<&gasStaticCall>;
}

template <bool RefundsEnabled>
QC_EVM_GAS(selfdestructGas) {
  StateDB& st = evm.State();
  Address self = contract.Address_();
  Address address = Bytes24(*stack.peek());
  uint64_t g = 0;
  if (!st.AddressInAccessList(address)) {
    st.AddAddressToAccessList(address);
    g = gasp::ColdAccountAccessCostEIP2929;
  }
  if (st.Empty(address) && common::math::Sign(st.GetBalance(self)) != 0) g += gasp::CreateBySelfdestructGas;
  if (RefundsEnabled && !st.HasSuicided(self)) st.AddRefund(gasp::SelfdestructRefundGas);
  gas = g;
  return {};
}

gasFunc makeSelfdestructGasFn(bool refundsEnabled) {
  return refundsEnabled ? &selfdestructGas<true> : &selfdestructGas<false>;
}

}  // namespace

const gasFunc gasCallEIP2929 = makeCallVariantGasCallEIP2929(&gasCall);
const gasFunc gasCallCodeEIP2929 = makeCallVariantGasCallEIP2929(&gasCallCode);
const gasFunc gasDelegateCallEIP2929 = makeCallVariantGasCallEIP2929(&gasDelegateCall);
const gasFunc gasStaticCallEIP2929 = makeCallVariantGasCallEIP2929(&gasStaticCall);
const gasFunc gasSelfdestructEIP2929 = makeSelfdestructGasFn(true);
const gasFunc gasSelfdestructEIP3529 = makeSelfdestructGasFn(false);
const gasFunc gasSStoreEIP2929 = makeGasSStoreFunc(gasp::SstoreClearsScheduleRefundEIP2200);
const gasFunc gasSStoreEIP3529 = makeGasSStoreFunc(gasp::SstoreClearsScheduleRefundEIP3529);

}  // namespace qc::vmengine::evmengine::evm::core::vm
