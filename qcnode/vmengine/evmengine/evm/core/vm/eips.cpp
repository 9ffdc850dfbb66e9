// The EIP enablers: each changes a jump table in place to apply one EIP.
#include <map>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/vm/instructions.h"

namespace qc::vmengine::evmengine::evm::core::vm {

namespace {

// Each enabler that adds opcodes takes their rows from QC_EVM_OPCODES.
void enable1153(JumpTable& jt) { addOperations(jt, OpSince::Eip1153); }
void enable1344(JumpTable& jt) { addOperations(jt, OpSince::Eip1344); }
// Raises the prices of three existing opcodes as well as adding the EIP's own rows.
void enable1884(JumpTable& jt) {
  jt[SLOAD].constantGas = 800;
  jt[BALANCE].constantGas = 700;
  jt[EXTCODEHASH].constantGas = 700;
  addOperations(jt, OpSince::Eip1884);
}
void enable2200(JumpTable& jt) {
  jt[SLOAD].constantGas = 800;
  jt[SSTORE].dynamicGas = gasSStoreEIP2200;
}
// Moves state access to prices that depend on whether an address or slot was touched before.
// SLOAD's constant part becomes 0, so its whole price comes from gasSLoadEIP2929. Applying 2200 or
// 1884 afterwards would set that constant back to 800 on top of the dynamic price.
void enable2929(JumpTable& jt) {
  jt[SSTORE].dynamicGas = gasSStoreEIP2929;
  jt[SLOAD].constantGas = 0;
  jt[SLOAD].dynamicGas = gasSLoadEIP2929;
  jt[EXTCODECOPY].constantGas = 100;
  jt[EXTCODECOPY].dynamicGas = gasExtCodeCopyEIP2929;
  for (OpCode op : {EXTCODESIZE, EXTCODEHASH, BALANCE}) {
    jt[op].constantGas = 100;
    jt[op].dynamicGas = gasEip2929AccountCheck;
  }
  jt[CALL].constantGas = 100;
  jt[CALL].dynamicGas = gasCallEIP2929;
  jt[CALLCODE].constantGas = 100;
  jt[CALLCODE].dynamicGas = gasCallCodeEIP2929;
  jt[STATICCALL].constantGas = 100;
  jt[STATICCALL].dynamicGas = gasStaticCallEIP2929;
  jt[DELEGATECALL].constantGas = 100;
  jt[DELEGATECALL].dynamicGas = gasDelegateCallEIP2929;
  jt[SELFDESTRUCT].constantGas = 5000;
  jt[SELFDESTRUCT].dynamicGas = gasSelfdestructEIP2929;
}
void enable3198(JumpTable& jt) { addOperations(jt, OpSince::Eip3198); }
// Replaces two functions that enable2929 also sets, so it has to be applied after that one; the
// last writer wins.
void enable3529(JumpTable& jt) {
  jt[SSTORE].dynamicGas = gasSStoreEIP3529;
  jt[SELFDESTRUCT].dynamicGas = gasSelfdestructEIP3529;
}
void enable3855(JumpTable& jt) { addOperations(jt, OpSince::Eip3855); }
void enable3860(JumpTable& jt) {
  jt[CREATE].dynamicGas = gasCreateEip3860;
  jt[CREATE2].dynamicGas = gasCreate2Eip3860;
}

using enabler = void (*)(JumpTable&);

// Built at the first call, so it can be used during static initialisation too.
const std::map<int, enabler>& activators() {
  static const std::map<int, enabler> m = {
      {3855, enable3855}, {3860, enable3860}, {3529, enable3529}, {3198, enable3198}, {2929, enable2929},
      {2200, enable2200}, {1884, enable1884}, {1344, enable1344}, {1153, enable1153},
  };
  return m;
}

}  // namespace

// An unknown number returns an error and leaves jt as it was. The changes are made in place, so jt
// must not be a table that others share.
Error EnableEIP(int eipNum, JumpTable& jt) {
  auto it = activators().find(eipNum);
  if (it == activators().end()) return Error::Text(util::strfmt::Sprintf("undefined eip %d", eipNum));
  it->second(jt);
  return {};
}

bool ValidEip(int eipNum) { return activators().count(eipNum) != 0; }

// The numbers come out in ascending order, 1153 first and 3860 last, because the map is sorted by
// key.
std::vector<int> ActivateableEips() {
  std::vector<int> out;
  for (const auto& [k, v] : activators()) out.push_back(k);
  return out;
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
