#include "vmengine/evmengine/evm/core/vm/interpreter.h"

#include "vmengine/evmengine/evm/core/vm/evm.h"
#include "vmengine/evmengine/evm/log/log.h"

namespace qc::vmengine::evmengine::evm::core::vm {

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
Error runLoop(EVMInterpreter& in, EVM& evm, const JumpTable& jt, Contract& contract, ScopeContext& scope,
              Bytes& ret) {
  Stack& stack = *scope.stack;
  Memory& mem = *scope.memory;
  const uint8_t* code = contract.Code.data();
  const uint64_t codeLen = contract.Code.size();
  uint64_t pc = 0;
  [[maybe_unused]] uint64_t pcCopy = 0, gasCopy = 0, cost = 0;
  [[maybe_unused]] bool logged = false;
  OpCode op = STOP;
  Error err;
  for (;;) {
    if constexpr (kDebug) {
      logged = false;
      pcCopy = pc;
      gasCopy = contract.Gas;
    }
    op = pc < codeLen ? static_cast<OpCode>(code[pc]) : STOP;
    const operation& o = jt[op];
    const int sLen = stack.len();
    if (sLen < o.minStack) {
      err = ErrStackUnderflow(sLen, o.minStack);
      break;
    }
    if (sLen > o.maxStack) {
      err = ErrStackOverflow(sLen, o.maxStack);
      break;
    }
    if (contract.Gas < o.constantGas) {
      err = ErrOutOfGas;
      break;
    }
    contract.Gas -= o.constantGas;
    if constexpr (kDebug) cost = o.constantGas;
    if (o.dynamicGas) {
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
      Error gerr = o.dynamicGas(evm, contract, stack, mem, memorySize, dynamicCost);
      if (gerr || contract.Gas < dynamicCost) {
        err = ErrOutOfGas;
        break;
      }
      contract.Gas -= dynamicCost;
      if constexpr (kDebug) {
        cost += dynamicCost;
        evm.Cfg.Tracer->CaptureState(pc, op, gasCopy, cost, scope, in.returnData, evm.depth, {});
        logged = true;
      }
      if (memorySize > mem.Len()) mem.Resize(memorySize);
    } else if constexpr (kDebug) {
      evm.Cfg.Tracer->CaptureState(pc, op, gasCopy, cost, scope, in.returnData, evm.depth, {});
      logged = true;
    }
    err = o.execute(pc, in, scope, ret);
    if (err) break;
    ++pc;
  }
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
  if (evm.Cfg.Debug && evm.Cfg.Tracer) return runLoop<true>(*this, evm, *table_, contract, scope, ret);
  return runLoop<false>(*this, evm, *table_, contract, scope, ret);
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
