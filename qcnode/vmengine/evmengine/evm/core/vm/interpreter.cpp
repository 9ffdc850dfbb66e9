#include "vmengine/evmengine/evm/core/vm/interpreter.h"

#include "vmengine/evmengine/evm/core/vm/evm.h"
#include "vmengine/evmengine/evm/core/vm/instructions.h"
#include "vmengine/evmengine/evm/log/log.h"

namespace qc::vmengine::evmengine::evm::core::vm {

EVMInterpreter::EVMInterpreter(EVM* evm, const JumpTable* table)
    : evm_(evm), table_(table), inlineOps_(inlineOps(*table)) {}

std::unique_ptr<EVMInterpreter> NewEVMInterpreter(EVM* evm) {
  const params::Rules& r = evm->chainRules;
  const JumpTable* table;
  if (r.IsShanghai) {
    table = &shanghaiInstructionSet();
  } else if (r.IsMerge) {
    table = &mergeInstructionSet();
  } else if (r.IsLondon) {
    table = &londonInstructionSet();
  } else if (r.IsBerlin) {
    table = &berlinInstructionSet();
  } else if (r.IsIstanbul) {
    table = &istanbulInstructionSet();
  } else if (r.IsConstantinople) {
    table = &constantinopleInstructionSet();
  } else if (r.IsByzantium) {
    table = &byzantiumInstructionSet();
  } else if (r.IsEIP158) {
    table = &spuriousDragonInstructionSet();
  } else if (r.IsEIP150) {
    table = &tangerineWhistleInstructionSet();
  } else if (r.IsHomestead) {
    table = &homesteadInstructionSet();
  } else {
    table = &frontierInstructionSet();
  }
  std::unique_ptr<JumpTable> own;
  auto& extra = evm->Cfg.ExtraEips;
  if (!extra.empty()) {
    own = std::make_unique<JumpTable>(copyJumpTable(*table));
    std::vector<int> enabled;
    for (int eip : extra) {
      if (Error err = EnableEIP(eip, *own)) {
        log::Root().Error("EIP activation failed", {"eip", eip, "error", err});
      } else {
        enabled.push_back(eip);
      }
    }
    extra = std::move(enabled);
    table = own.get();
  }
  auto in = std::make_unique<EVMInterpreter>(evm, table);
  in->ownTable_ = std::move(own);
  return in;
}

namespace {

template <bool kDebug>
Error runLoop(EVMInterpreter& in, EVM& evm, const JumpTable& jt, const uint8_t* inl, Contract& contract,
              ScopeContext& scope, Bytes& ret) {
  Stack& stack = *scope.stack;
  Memory& mem = *scope.memory;
  const uint8_t* code = contract.Code.data();
  const uint64_t codeLen = contract.Code.size();
  // The program counter and the gas stay in locals (registers): the frame's
  // Gas is written back before anything that reads or changes it (dynamic
  // gas, a function of the table, the tracer) and read back after it.
  uint64_t pc = 0;
  uint64_t gas = contract.Gas;
  [[maybe_unused]] uint64_t pcCopy = 0, gasCopy = 0, cost = 0;
  [[maybe_unused]] bool logged = false;
  OpCode op = STOP;
  Error err;
  for (;;) {
    if constexpr (kDebug) {
      logged = false;
      pcCopy = pc;
      gasCopy = gas;
    }
    op = pc < codeLen ? static_cast<OpCode>(code[pc]) : STOP;
    const operation& o = jt[op];
    const int sLen = stack.len();
    if (sLen < o.minStack) [[unlikely]] {
      err = ErrStackUnderflow(sLen, o.minStack);
      break;
    }
    if (sLen > o.maxStack) [[unlikely]] {
      err = ErrStackOverflow(sLen, o.maxStack);
      break;
    }
    if (gas < o.constantGas) [[unlikely]] {
      err = ErrOutOfGas;
      break;
    }
    gas -= o.constantGas;
    if constexpr (kDebug) cost = o.constantGas;
    if (o.dynamicGas) {
      // An inline MLOAD, MSTORE or MSTORE8 inside the memory as it is costs
      // no memory fee and grows nothing: its gas functions are skipped.
      if (const uint64_t width = inl[op] == MSTORE8 ? 1 : 32;
          (inl[op] == MLOAD || inl[op] == MSTORE || inl[op] == MSTORE8) && stack.Back(0)->IsUint64() &&
          stack.Back(0)->w[0] < mem.Len() && ((stack.Back(0)->w[0] + width + 31) & ~uint64_t(31)) <= mem.Len()) {
        if constexpr (kDebug) {
          contract.Gas = gas;
          evm.Cfg.Tracer->CaptureState(pc, op, gasCopy, cost, scope, in.returnData, evm.depth, {});
          logged = true;
        }
        goto execute;
      }
      uint64_t memorySize = 0;
      if (o.memorySize) {
        MemSize ms = o.memorySize(stack);
        if (ms.overflow) {
          err = ErrGasUintOverflow;
          break;
        }
        uint64_t words = toWordSize(ms.size);
        if (words >= (uint64_t(1) << 59)) {
          err = ErrGasUintOverflow;
          break;
        }
        memorySize = words * 32;
      }
      uint64_t dynamicCost = 0;
      contract.Gas = gas;
      Error gerr = o.dynamicGas(evm, contract, stack, mem, memorySize, dynamicCost);
      gas = contract.Gas;
      if (gerr || gas < dynamicCost) {
        err = ErrOutOfGas;
        break;
      }
      gas -= dynamicCost;
      if constexpr (kDebug) {
        cost += dynamicCost;
        contract.Gas = gas;
        evm.Cfg.Tracer->CaptureState(pc, op, gasCopy, cost, scope, in.returnData, evm.depth, {});
        logged = true;
      }
      mem.Resize(memorySize);
    } else if constexpr (kDebug) {
      contract.Gas = gas;
      evm.Cfg.Tracer->CaptureState(pc, op, gasCopy, cost, scope, in.returnData, evm.depth, {});
      logged = true;
    }
    // The operation: the standard bodies inline, any other through the table.
  execute:
    const Error* stop = nullptr;
    switch (inl[op]) {
#define QC_EVM_STACK_CASE(OPC, fn) \
  case OPC:                        \
    body::fn(stack);               \
    break;
      QC_EVM_STACK_CASE(ADD, add)
      QC_EVM_STACK_CASE(SUB, sub)
      QC_EVM_STACK_CASE(MUL, mul)
      QC_EVM_STACK_CASE(DIV, div)
      QC_EVM_STACK_CASE(SDIV, sdiv)
      QC_EVM_STACK_CASE(MOD, mod)
      QC_EVM_STACK_CASE(SMOD, smod)
      QC_EVM_STACK_CASE(EXP, exp)
      QC_EVM_STACK_CASE(SIGNEXTEND, signExtend)
      QC_EVM_STACK_CASE(LT, lt)
      QC_EVM_STACK_CASE(GT, gt)
      QC_EVM_STACK_CASE(SLT, slt)
      QC_EVM_STACK_CASE(SGT, sgt)
      QC_EVM_STACK_CASE(EQ, eq)
      QC_EVM_STACK_CASE(AND, bitAnd)
      QC_EVM_STACK_CASE(OR, bitOr)
      QC_EVM_STACK_CASE(XOR, bitXor)
      QC_EVM_STACK_CASE(BYTE, byte)
      QC_EVM_STACK_CASE(NOT, bitNot)
      QC_EVM_STACK_CASE(ISZERO, iszero)
      QC_EVM_STACK_CASE(ADDMOD, addmod)
      QC_EVM_STACK_CASE(MULMOD, mulmod)
      QC_EVM_STACK_CASE(SHL, shl)
      QC_EVM_STACK_CASE(SHR, shr)
      QC_EVM_STACK_CASE(SAR, sar)
      QC_EVM_STACK_CASE(POP, pop)
#undef QC_EVM_STACK_CASE
      case MLOAD:
        body::mload(stack, mem);
        break;
      case MSTORE:
        body::mstore(stack, mem);
        break;
      case MSTORE8:
        body::mstore8(stack, mem);
        break;
      case JUMP:
        stop = body::jump(pc, evm, stack, contract);
        break;
      case JUMPI:
        stop = body::jumpi(pc, evm, stack, contract);
        break;
      case JUMPDEST:
        break;
      case PC:
        body::pc(pc, stack);
        break;
      case MSIZE:
        body::msize(stack, mem);
        break;
      case GAS:
        body::gas(stack, gas);
        break;
      case CALLVALUE:
        body::callValue(stack, contract);
        break;
      case CALLDATASIZE:
        body::callDataSize(stack, contract);
        break;
      case CALLDATALOAD:
        body::callDataLoad(stack, contract);
        break;
#define QC_EVM_PUSH_CASE(N)                   \
  case PUSH1 + N - 1:                         \
    body::push<N>(pc, stack, contract.Code);  \
    break;
#define QC_EVM_DUP_SWAP_CASE(N) \
  case DUP1 + N - 1:            \
    body::dup<N>(stack);        \
    break;                      \
  case SWAP1 + N - 1:           \
    body::swap<N>(stack);       \
    break;
      QC_EVM_PUSH_CASE(1) QC_EVM_PUSH_CASE(2) QC_EVM_PUSH_CASE(3) QC_EVM_PUSH_CASE(4)
      QC_EVM_PUSH_CASE(5) QC_EVM_PUSH_CASE(6) QC_EVM_PUSH_CASE(7) QC_EVM_PUSH_CASE(8)
      QC_EVM_PUSH_CASE(9) QC_EVM_PUSH_CASE(10) QC_EVM_PUSH_CASE(11) QC_EVM_PUSH_CASE(12)
      QC_EVM_PUSH_CASE(13) QC_EVM_PUSH_CASE(14) QC_EVM_PUSH_CASE(15) QC_EVM_PUSH_CASE(16)
      QC_EVM_PUSH_CASE(17) QC_EVM_PUSH_CASE(18) QC_EVM_PUSH_CASE(19) QC_EVM_PUSH_CASE(20)
      QC_EVM_PUSH_CASE(21) QC_EVM_PUSH_CASE(22) QC_EVM_PUSH_CASE(23) QC_EVM_PUSH_CASE(24)
      QC_EVM_PUSH_CASE(25) QC_EVM_PUSH_CASE(26) QC_EVM_PUSH_CASE(27) QC_EVM_PUSH_CASE(28)
      QC_EVM_PUSH_CASE(29) QC_EVM_PUSH_CASE(30) QC_EVM_PUSH_CASE(31) QC_EVM_PUSH_CASE(32)
      QC_EVM_DUP_SWAP_CASE(1) QC_EVM_DUP_SWAP_CASE(2) QC_EVM_DUP_SWAP_CASE(3) QC_EVM_DUP_SWAP_CASE(4)
      QC_EVM_DUP_SWAP_CASE(5) QC_EVM_DUP_SWAP_CASE(6) QC_EVM_DUP_SWAP_CASE(7) QC_EVM_DUP_SWAP_CASE(8)
      QC_EVM_DUP_SWAP_CASE(9) QC_EVM_DUP_SWAP_CASE(10) QC_EVM_DUP_SWAP_CASE(11) QC_EVM_DUP_SWAP_CASE(12)
      QC_EVM_DUP_SWAP_CASE(13) QC_EVM_DUP_SWAP_CASE(14) QC_EVM_DUP_SWAP_CASE(15) QC_EVM_DUP_SWAP_CASE(16)
#undef QC_EVM_PUSH_CASE
#undef QC_EVM_DUP_SWAP_CASE
      default: {
        uint64_t pcArg = pc;
        contract.Gas = gas;
        Error e = o.execute(pcArg, in, scope, ret);
        gas = contract.Gas;
        pc = pcArg;
        if (e) [[unlikely]] {
          err = std::move(e);
          stop = &err;
        }
        break;
      }
    }
    if (stop) [[unlikely]] {
      if (stop != &err) err = *stop;
      break;
    }
    ++pc;
  }
  contract.Gas = gas;
  if (IsErr(err, errStopToken)) return {};
  if constexpr (kDebug) {
    if (!logged) {
      evm.Cfg.Tracer->CaptureState(pcCopy, op, gasCopy, cost, scope, in.returnData, evm.depth, err);
    } else {
      evm.Cfg.Tracer->CaptureFault(pcCopy, op, gasCopy, cost, scope, evm.depth, err);
    }
  }
  return err;
}

}  // namespace

Error EVMInterpreter::Run(Contract& contract, std::span<const uint8_t> input, bool ro, Bytes& ret) {
  EVM& evm = *evm_;
  evm.depth++;
  struct Leave {
    EVM& evm;
    EVMInterpreter& in;
    bool resetRO;
    Stack* stack = nullptr;
    ~Leave() {
      if (stack) returnStack(stack);
      if (resetRO) in.readOnly = false;
      evm.depth--;
    }
  } leave{evm, *this, false};
  if (ro && !readOnly) {
    readOnly = true;
    leave.resetRO = true;
  }
  returnData.clear();
  ret.clear();
  if (contract.Code.empty()) return {};
  Memory mem;
  leave.stack = newstack();
  ScopeContext scope{&mem, leave.stack, &contract};
  contract.Input = input;
  if (evm.Cfg.Debug && evm.Cfg.Tracer) return runLoop<true>(*this, evm, *table_, inlineOps_.data(), contract, scope, ret);
  return runLoop<false>(*this, evm, *table_, inlineOps_.data(), contract, scope, ret);
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
