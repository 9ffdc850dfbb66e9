// The six token opcodes. They convert their operands and call the native
// ledger hooks of the block context; a missing hook gives a fixed result.
#include "vmengine/evmengine/evm/core/vm/instructions.h"

namespace qc::vmengine::evmengine::evm::core::vm {

// TSEND: sends a token from the frame's own account (`self`: under
// DELEGATECALL and CALLCODE the calling contract's account, never the
// account the running code was loaded from). Like every other
// state-changing operation it fails in a read-only frame.
QC_EVM_OP(opTokenSend) {
  if (in.readOnly) return ErrWriteProtection;
  Stack& st = *scope.stack;
  Word tokenValue = st.pop();
  Word tokenAddr = st.pop();
  Word gasCost = st.pop();
  Word to = st.pop();
  Contract& c = *scope.contract;
  uint64_t cost = gasCost.w[0];
  if (c.Gas >= cost) c.Gas -= cost;
  EVM& evm = in.evm();
  if (!evm.Context.TransferToken) return {};
  std::optional<Address> token = Bytes24(tokenAddr);
  return evm.Context.TransferToken(evm.State(), c.Address_(), Bytes24(to), token, tokenValue.ToBig());
}

// TCREATE: creates a token and pushes its address word, or 0.
QC_EVM_OP(opTokenCreate) {
  if (in.readOnly) return ErrWriteProtection;
  Stack& st = *scope.stack;
  Word tokenValue = st.pop();
  Word tokenSeed = st.pop();
  EVM& evm = in.evm();
  Word out;
  if (evm.Context.CreateToken) {
    auto r = evm.Context.CreateToken(evm.State(), tokenSeed.ToBig(), tokenValue.ToBig());
    if (r.ok()) out = AddressWord(*r);
  }
  st.push(out);
  return {};
}

// TGET: the top word (a token id) becomes the holding the hook reports; 0
// without a hook or when the hook gives no amount.
QC_EVM_OP(opTokenGet) {
  Word* slot = scope.stack->peek();
  Address token = Bytes24(*slot);
  EVM& evm = in.evm();
  Word out;
  if (evm.Context.GetTokenAmount) {
    auto r = evm.Context.GetTokenAmount(evm.State(), token);
    if (r.ok()) out = AmountWordU256(*r);
  }
  *slot = out;
  return {};
}

// TPVSS: the hook's value for an address and a seed, or 0.
QC_EVM_OP(opTokenPVSS) {
  Stack& st = *scope.stack;
  Word pvssSeed = st.pop();
  Word pvssAddress = st.pop();
  EVM& evm = in.evm();
  Word out;
  if (evm.Context.TokenPVSS) {
    auto r = evm.Context.TokenPVSS(evm.State(), Bytes24(pvssAddress), pvssSeed.ToBig());
    if (r.ok()) out = AmountWord(*r);
  }
  st.push(out);
  return {};
}

QC_EVM_OP(opTokenAddress) {
  const auto& t = scope.contract->TokenAddress;
  scope.stack->push(t ? AddressWord(*t) : Word());
  return {};
}

QC_EVM_OP(opTokenValue) {
  const auto& t = scope.contract->TokenValue;
  scope.stack->push(t ? AmountWord(*t) : Word());
  return {};
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
