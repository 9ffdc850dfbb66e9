// The interpreter of one EVM: runs the code of a frame instruction by
// instruction from the instruction set chosen at construction. The loop is
// threaded: the stack, memory, push, dup, swap and jump operations whose
// table entries hold the standard functions run inline, each checking its
// own stack bounds and charging its constant gas; every other operation goes
// through a general step (table lookup, stack-bound comparisons, constant and
// dynamic gas) and the table's function pointer. With the built-in sets,
// straight runs of operations are checked once at their start, and inside
// such a run some pairs of operations run as one, and so does the mask of
// low bits that Solidity builds (a copy of the code kept
// per code hash marks them). A frame's stack and memory
// come from the thread's frame arena (arena.h): a frame allocates only when
// its memory grows past what that arena level held before.
// One interpreter serves every frame of
// its EVM (frames nest through the EVM's entry points) on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/core/vm/contract.h"
#include "vmengine/evmengine/evm/core/vm/memory.h"
#include "vmengine/evmengine/evm/core/vm/stack.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"

namespace qc::vmengine::evmengine::evm::core::vm {

class EVM;
class EVMInterpreter;

struct ScopeContext {
  Memory* memory;
  Stack* stack;
  Contract* contract;
};

using Bytes = std::vector<uint8_t>;

// An operation's body. It may write its output into `ret`; an operation that
// moves the program counter leaves it one before the next instruction.
using executionFunc = Error (*)(uint64_t& pc, EVMInterpreter& in, ScopeContext& scope, Bytes& ret);
// Dynamic gas: sets `gas` or returns an error.
using gasFunc = Error (*)(EVM& evm, Contract& contract, Stack& stack, Memory& mem, uint64_t memorySize,
                          uint64_t& gas);

struct operation {
  executionFunc execute = nullptr;
  uint64_t constantGas = 0;
  gasFunc dynamicGas = nullptr;
  int minStack = 0;
  int maxStack = 0;
  memorySizeFunc memorySize = nullptr;
};

// The 256 operations of an instruction set; every entry is set in a finished table.
using JumpTable = std::array<operation, 256>;

inline int maxStack(int pop, int push) { return kStackLimit + pop - push; }
inline int minStack(int pops, int /*push*/) { return pops; }

class EVMInterpreter {
 public:
  EVMInterpreter(EVM* evm, const JumpTable* table);
  EVMInterpreter(const EVMInterpreter&) = delete;  // inlineOps_ may point into the interpreter
  EVMInterpreter& operator=(const EVMInterpreter&) = delete;

  // Runs the frame's code to its end: its output and error (none for a
  // normal stop; ErrExecutionReverted with the data for REVERT).
  Error Run(Contract& contract, std::span<const uint8_t> input, bool readOnly, Bytes& ret);

  EVM& evm() { return *evm_; }
  const JumpTable& table() const { return *table_; }

  bool readOnly = false;
  Bytes returnData;
  // A buffer whose bytes mean nothing: the call operations hand it to the
  // frame they call for its output, which then becomes returnData, and keep
  // the buffer returnData had here, so that outputs reuse two buffers.
  Bytes spareReturn;
  // The hasher of KECCAK256: the running thread's (an operation uses it
  // from reset to digest, so every interpreter of the thread shares one).
  static crypto::KeccakState& Hasher();
  Hash hasherBuf{};

 private:
  EVM* evm_;
  const JumpTable* table_;
  const uint8_t* inlineOps_;               // see inlineOps (instructions.h): the built-in set's or ownInline_
  std::array<uint8_t, 256> ownInline_;    // those of a table that is no built-in set
  bool allInline_;                        // every operation with an inline body runs it
};

// Chooses the instruction set from the EVM's rules, applies its extra EIPs
// (to a copy the EVM keeps) and makes the EVM's interpreter on it.
void InitEVMInterpreter(EVM& evm);

// The instruction sets of the forks, built once at start-up.
const JumpTable& frontierInstructionSet();
const JumpTable& homesteadInstructionSet();
const JumpTable& tangerineWhistleInstructionSet();
const JumpTable& spuriousDragonInstructionSet();
const JumpTable& byzantiumInstructionSet();
const JumpTable& constantinopleInstructionSet();
const JumpTable& istanbulInstructionSet();
const JumpTable& berlinInstructionSet();
const JumpTable& londonInstructionSet();
const JumpTable& mergeInstructionSet();
const JumpTable& shanghaiInstructionSet();

JumpTable newFrontierInstructionSet();
JumpTable newHomesteadInstructionSet();
JumpTable newTangerineWhistleInstructionSet();
JumpTable newSpuriousDragonInstructionSet();
JumpTable newByzantiumInstructionSet();
JumpTable newConstantinopleInstructionSet();
JumpTable newIstanbulInstructionSet();
JumpTable newBerlinInstructionSet();
JumpTable newLondonInstructionSet();
JumpTable newMergeInstructionSet();
JumpTable newShanghaiInstructionSet();
// Checks that every entry is set and that memory sizing comes with dynamic
// gas; a faulty table is reported through the assertion function.
JumpTable validate(JumpTable jt);
inline JumpTable copyJumpTable(const JumpTable& jt) { return jt; }

// Applies the EIP with that number to the table; "undefined eip %d" otherwise.
Error EnableEIP(int eipNum, JumpTable& jt);
// Whether the number has an enabler.
bool ValidEip(int eipNum);
// The numbers that have an enabler, in increasing order.
std::vector<int> ActivateableEips();

}  // namespace qc::vmengine::evmengine::evm::core::vm
