// Operation bodies and gas functions of the instruction sets (package
// internal; the jump tables and the enablers attach them).
#pragma once

#include "vmengine/evmengine/evm/core/vm/evm.h"
#include "vmengine/evmengine/evm/core/vm/interpreter.h"

namespace qc::vmengine::evmengine::evm::core::vm {

#define QC_EVM_OP(name) Error name(uint64_t& pc, EVMInterpreter& in, ScopeContext& scope, Bytes& ret)
#define QC_EVM_GAS(name) \
  Error name(EVM& evm, Contract& contract, Stack& stack, Memory& mem, uint64_t memorySize, uint64_t& gas)

QC_EVM_OP(opStop); QC_EVM_OP(opAdd); QC_EVM_OP(opMul); QC_EVM_OP(opSub); QC_EVM_OP(opDiv); QC_EVM_OP(opSdiv);
QC_EVM_OP(opMod); QC_EVM_OP(opSmod); QC_EVM_OP(opAddmod); QC_EVM_OP(opMulmod); QC_EVM_OP(opExp);
QC_EVM_OP(opSignExtend); QC_EVM_OP(opLt); QC_EVM_OP(opGt); QC_EVM_OP(opSlt); QC_EVM_OP(opSgt); QC_EVM_OP(opEq);
QC_EVM_OP(opIszero); QC_EVM_OP(opAnd); QC_EVM_OP(opOr); QC_EVM_OP(opXor); QC_EVM_OP(opNot); QC_EVM_OP(opByte);
QC_EVM_OP(opSHL); QC_EVM_OP(opSHR); QC_EVM_OP(opSAR); QC_EVM_OP(opKeccak256); QC_EVM_OP(opAddress);
QC_EVM_OP(opBalance); QC_EVM_OP(opOrigin); QC_EVM_OP(opCaller); QC_EVM_OP(opCallValue); QC_EVM_OP(opCallDataLoad);
QC_EVM_OP(opCallDataSize); QC_EVM_OP(opCallDataCopy); QC_EVM_OP(opCodeSize); QC_EVM_OP(opCodeCopy);
QC_EVM_OP(opGasprice); QC_EVM_OP(opExtCodeSize); QC_EVM_OP(opExtCodeCopy); QC_EVM_OP(opReturnDataSize);
QC_EVM_OP(opReturnDataCopy); QC_EVM_OP(opExtCodeHash); QC_EVM_OP(opBlockhash); QC_EVM_OP(opCoinbase);
QC_EVM_OP(opTimestamp); QC_EVM_OP(opNumber); QC_EVM_OP(opDifficulty); QC_EVM_OP(opRandom); QC_EVM_OP(opGasLimit);
QC_EVM_OP(opPop); QC_EVM_OP(opMload); QC_EVM_OP(opMstore); QC_EVM_OP(opMstore8); QC_EVM_OP(opSload);
QC_EVM_OP(opSstore); QC_EVM_OP(opJump); QC_EVM_OP(opJumpi); QC_EVM_OP(opJumpdest); QC_EVM_OP(opPc);
QC_EVM_OP(opMsize); QC_EVM_OP(opGas); QC_EVM_OP(opPush1); QC_EVM_OP(opCreate); QC_EVM_OP(opCreate2);
QC_EVM_OP(opCall); QC_EVM_OP(opCallCode); QC_EVM_OP(opDelegateCall); QC_EVM_OP(opStaticCall); QC_EVM_OP(opReturn);
QC_EVM_OP(opRevert); QC_EVM_OP(opUndefined); QC_EVM_OP(opSelfdestruct);
// Added by the enablers.
QC_EVM_OP(opSelfBalance); QC_EVM_OP(opChainID); QC_EVM_OP(opBaseFee); QC_EVM_OP(opPush0); QC_EVM_OP(opTload);
QC_EVM_OP(opTstore);
// Token opcodes.
QC_EVM_OP(opTokenSend); QC_EVM_OP(opTokenCreate); QC_EVM_OP(opTokenGet); QC_EVM_OP(opTokenPVSS);
QC_EVM_OP(opTokenAddress); QC_EVM_OP(opTokenValue);

// PUSH2..PUSH32, DUP1..16, SWAP1..16, LOG0..4 of their size.
executionFunc makePush(uint64_t size, int pushByteSize);
executionFunc makeDup(int size);
executionFunc makeSwap(int size);
executionFunc makeLog(int size);
gasFunc makeGasLog(int n);

// Gas rules.
Error memoryGasCost(Memory& mem, uint64_t newMemSize, uint64_t& fee);
Error callGas(bool isEip150, uint64_t availableGas, uint64_t base, const Word& callCost, uint64_t& out);
QC_EVM_GAS(pureMemoryGascost);
extern const gasFunc gasCallDataCopy, gasCodeCopy, gasExtCodeCopy, gasReturnDataCopy;
extern const gasFunc gasMLoad, gasMStore, gasMStore8, gasReturn, gasRevert, gasCreate;
extern const gasFunc gasCallEIP2929, gasCallCodeEIP2929, gasDelegateCallEIP2929, gasStaticCallEIP2929;
extern const gasFunc gasSelfdestructEIP2929, gasSelfdestructEIP3529, gasSStoreEIP2929, gasSStoreEIP3529;
QC_EVM_GAS(gasKeccak256); QC_EVM_GAS(gasCreate2); QC_EVM_GAS(gasCreateEip3860); QC_EVM_GAS(gasCreate2Eip3860);
QC_EVM_GAS(gasExpFrontier); QC_EVM_GAS(gasExpEIP158); QC_EVM_GAS(gasSStore); QC_EVM_GAS(gasSStoreEIP2200);
QC_EVM_GAS(gasCall); QC_EVM_GAS(gasCallCode); QC_EVM_GAS(gasDelegateCall); QC_EVM_GAS(gasStaticCall);
QC_EVM_GAS(gasSelfdestruct); QC_EVM_GAS(gasSLoadEIP2929); QC_EVM_GAS(gasEip2929AccountCheck);
QC_EVM_GAS(gasExtCodeCopyEIP2929);

// Gas constants.
namespace gasp {
inline constexpr uint64_t MemoryGas = 3, QuadCoeffDiv = 512, CopyGas = 3, Keccak256WordGas = 6, InitCodeWordGas = 2;
inline constexpr uint64_t MaxInitCodeSize = 2 * 24576;
inline constexpr uint64_t ExpGas = 10, ExpByteFrontier = 10, ExpByteEIP158 = 50;
inline constexpr uint64_t CallValueTransferGas = 9000, CallNewAccountGas = 25000, CallStipend = 2300;
inline constexpr uint64_t SelfdestructGasEIP150 = 5000, SelfdestructRefundGas = 24000;
inline constexpr uint64_t CreateBySelfdestructGas = 25000;
inline constexpr uint64_t SstoreSentryGasEIP2200 = 2300;
inline constexpr uint64_t ColdAccountAccessCostEIP2929 = 2600, ColdSloadCostEIP2929 = 2100;
inline constexpr uint64_t WarmStorageReadCostEIP2929 = 100;
inline constexpr uint64_t LogGas = 375, LogTopicGas = 375, LogDataGas = 8;
inline constexpr uint64_t SstoreSetGas = 20000, SstoreResetGas = 5000, SstoreClearGas = 5000;
inline constexpr uint64_t SstoreRefundGas = 15000;
inline constexpr uint64_t NetSstoreNoopGas = 200, NetSstoreInitGas = 20000, NetSstoreCleanGas = 5000;
inline constexpr uint64_t NetSstoreDirtyGas = 200, NetSstoreClearRefund = 15000;
inline constexpr uint64_t NetSstoreResetRefund = 4800, NetSstoreResetClearRefund = 19800;
inline constexpr uint64_t SloadGasEIP2200 = 800, SstoreSetGasEIP2200 = 20000, SstoreResetGasEIP2200 = 5000;
inline constexpr uint64_t SstoreClearsScheduleRefundEIP2200 = 15000;
inline constexpr uint64_t SstoreClearsScheduleRefundEIP3529 = 5000 - 2100 + 1900;  // 4800
}  // namespace gasp

}  // namespace qc::vmengine::evmengine::evm::core::vm
