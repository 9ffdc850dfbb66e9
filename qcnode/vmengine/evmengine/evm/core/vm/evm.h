// The EVM: one execution environment for contract code (block context with
// the native-ledger hooks, transaction context, state database, fork rules,
// configuration and interpreter) and the entry points through which code
// runs: Call, CallCode, DelegateCall, StaticCall, Create, Create2, and the
// token-carrying CreateQuarn, CallQuarn and the read-only ViewQuarn.
//
// An EVM lives for one execution and is used by one thread; it keeps no
// reference to the state database or hooks after it is dropped (the state
// database must outlive it). Only the abort flag may be set from another
// thread (Cancel).
//
// A view may be given a time limit (SetTimeLimit; a transaction has none,
// and runs as before). Under it the clock is read
//  - in a frame that holds more gas than the poll step, each time the frame
//    has used that much gas more, in straight-line code as in loops (the
//    interpreter holds that step's gas apart: the look costs its loop
//    nothing until the gas it holds runs short);
//  - at the entry of every frame (a precompile's too) and at every return of
//    a call or create to its caller;
//  - in the work of an operation that grows with its operands (hashing,
//    copies, logs, the zeroing of memory growth), each time TimePollWork
//    bytes of it have been done, counted across the frames of the execution;
//  - between the steps of a precompile whose work grows with its input
//    (blake2F's rounds, modexp's multiplications, the hashes' slices, the
//    pairing's pairs).
// Once the limit has passed the frame at that point ends with
// ErrExecutionTimeout, the abort flag says so, and every frame below it ends
// the same way when its call returns. Between two looks a frame runs at most
// the poll step's gas of operations with no such work (a frame of less gas
// ends within its gas), so no code runs long past the limit. Consensus
// execution is the same with or without a limit: the looks change no gas,
// output or state, only where a view stops.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/core/vm/contract.h"
#include "vmengine/evmengine/evm/core/vm/errors.h"
#include "vmengine/evmengine/evm/core/vm/interface.h"
#include "vmengine/evmengine/evm/core/vm/interpreter.h"
#include "vmengine/evmengine/evm/params/config.h"
#include "vmengine/evmengine/evm/params/protocol_params.h"

namespace qc::vmengine::evmengine::evm::core::vm {

// The tracer: called only when Config.Debug is set.
class EVMLogger {
 public:
  virtual ~EVMLogger() = default;
  virtual void CaptureStart(EVM& env, const Address& from, const Address& to, bool create,
                            std::span<const uint8_t> input, uint64_t gas, const BigInt& value) = 0;
  virtual void CaptureEnd(std::span<const uint8_t> output, uint64_t gasUsed, const Error& err) = 0;
  virtual void CaptureEnter(OpCode typ, const Address& from, const Address& to, std::span<const uint8_t> input,
                            uint64_t gas, const BigInt& value) = 0;
  virtual void CaptureExit(std::span<const uint8_t> output, uint64_t gasUsed, const Error& err) = 0;
  virtual void CaptureState(uint64_t pc, OpCode op, uint64_t gas, uint64_t cost, const ScopeContext& scope,
                            std::span<const uint8_t> rData, int depth, const Error& err) = 0;
  virtual void CaptureFault(uint64_t pc, OpCode op, uint64_t gas, uint64_t cost, const ScopeContext& scope,
                            int depth, const Error& err) = 0;
};

struct Config {
  bool Debug = false;
  EVMLogger* Tracer = nullptr;  // not owned
  bool NoBaseFee = false;
  bool EnablePreimageRecording = false;
  std::vector<int> ExtraEips;
};

struct CallResult {
  Bytes ret;
  uint64_t leftOverGas = 0;
  Error err;
};

struct CreateResult {
  Bytes ret;
  Address contractAddr{};
  uint64_t leftOverGas = 0;
  Error err;
};

// The largest deployed code (EIP-170).
inline constexpr uint64_t MaxCodeSize = params::MaxCodeSize;
// The deepest call.
inline constexpr int CallCreateDepth = 1024;
// Gas per byte of deployed code.
inline constexpr uint64_t CreateDataGas = 200;
// The gas a frame uses between two reads of the clock under a time limit
// (about a millisecond of the quickest operations), and the least step
// SetTimeLimit takes (above every operation's constant gas).
inline constexpr uint64_t TimePollGas = 1'000'000;
inline constexpr uint64_t TimePollMinGas = uint64_t{1} << 16;
// The bytes hashed, copied or zeroed by memory growth between two reads of
// the clock under a time limit (about a millisecond of hashing).
inline constexpr uint64_t TimePollWork = uint64_t{1} << 20;
// The values of the abort flag besides 0.
inline constexpr int32_t AbortCancelled = 1;  // Cancel: the frames end as if they stopped
inline constexpr int32_t AbortTimedOut = 2;   // the time limit passed: ErrExecutionTimeout

class PrecompiledContract;

class EVM {
 public:
  EVM() = default;
  EVM(BlockContext&& blockCtx, vm::TxContext&& txCtx, StateDB& statedb, vm::Config&& config)
      : Context(std::move(blockCtx)), TxCtx(std::move(txCtx)), StateDB_(&statedb), Cfg(std::move(config)) {}
  EVM(const EVM&) = delete;
  EVM& operator=(const EVM&) = delete;

  BlockContext Context;
  vm::TxContext TxCtx;
  StateDB* StateDB_ = nullptr;
  int depth = 0;
  const params::ChainConfig* chainConfig = nullptr;
  vm::Config Cfg;
  // The interpreter of every frame: the EVM's own (UseTable) unless replaced.
  EVMInterpreter* interpreter = nullptr;
  std::atomic<int32_t> abort{0};
  uint64_t callGasTemp = 0;
  // The time limit (SetTimeLimit): the poll step (0: none) and the deadline.
  uint64_t timePollGas = 0;
  std::chrono::steady_clock::time_point deadline{};
  // The work left before the next read of the clock (OverTime); without a
  // limit it is never used up.
  uint64_t workToPoll = ~uint64_t{0};
  // Whether LOG operations give their logs to the state. A view's EVM keeps
  // none (DropLogs): they are not part of its answer, and a view that logs
  // all its gas away would hold millions of them until it ends.
  bool keepLogs = true;

  StateDB& State() { return *StateDB_; }
  // The fork rules: those given to NewEVM_ChainRules (not copied), or the
  // EVM's own, worked out by SetBlockContext (all false without either).
  const params::Rules& ChainRules() const { return *rules_; }
  // Points the EVM at rules that outlive it.
  void UseRules(const params::Rules& rules) { rules_ = &rules; }
  // Makes the EVM's interpreter anew on that instruction set (not owned; it
  // must outlive the EVM); not while a frame runs.
  void UseTable(const JumpTable* table) {
    ownInterpreter_.emplace(this, table);
    interpreter = &*ownInterpreter_;
  }

  void Reset(vm::TxContext txCtx, StateDB& statedb) {
    TxCtx = std::move(txCtx);
    StateDB_ = &statedb;
  }
  void SetBlockContext(BlockContext blockCtx);
  void DropLogs() { keepLogs = false; }
  void Cancel() { abort.exchange(AbortCancelled); }
  bool Cancelled() const { return abort.load() == AbortCancelled; }
  // Ends the execution with ErrExecutionTimeout once `at` has passed (see
  // the top of this file); a step of 0 takes the limit away, one below
  // TimePollMinGas is taken as that.
  void SetTimeLimit(std::chrono::steady_clock::time_point at, uint64_t pollGas = TimePollGas) {
    deadline = at;
    timePollGas = pollGas == 0 ? 0 : std::max(pollGas, TimePollMinGas);
    workToPoll = pollGas != 0 ? TimePollWork : ~uint64_t{0};
  }
  // Whether the time limit has passed, or passes within `ahead` from now
  // (work that takes at least that long cannot end in time); then the abort
  // flag says so. False without a limit.
  bool PastDeadline(std::chrono::nanoseconds ahead = {});
  // Counts `bytes` of an operation's work under the time limit: whether the
  // limit has passed (the clock is read once every TimePollWork bytes).
  // Without a limit it reads no clock and is always false.
  bool OverTime(uint64_t bytes) {
    if (bytes < workToPoll) [[likely]] {
      workToPoll -= bytes;
      return false;
    }
    return pollWork();
  }
  // The Keccak-256 hash of data into out, by h (reset first), in slices of
  // TimePollWork bytes that count as work under the time limit (OverTime):
  // false, out unset, once the limit passed before the end. Without a limit
  // it is the hash in one go.
  bool HashTimed(crypto::KeccakState& h, std::span<const uint8_t> data, Hash& out);
  // At a frame's entry and at a call's return: whether the time limit has
  // passed (false without a limit, which reads no clock).
  bool OverTimeAtFrame() { return timePollGas != 0 && PastDeadline(); }
  bool TimedOut() const { return abort.load() == AbortTimedOut; }
  EVMInterpreter& Interpreter() { return *interpreter; }
  const params::ChainConfig* ChainConfig() const { return chainConfig; }

  CallResult Call(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                  const BigInt& value);
  CallResult CallCode(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                      const BigInt& value);
  CallResult DelegateCall(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas);
  CallResult StaticCall(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas);
  // The same four with the result written into out: the output replaces
  // out.ret's bytes in the room out.ret already has (the interpreter's call
  // operations pass the buffer of an earlier call's output, so a call's
  // output allocates nothing once a buffer of its size went round); input
  // is no view of out.ret.
  void CallInto(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                const BigInt& value, CallResult& out);
  void CallCodeInto(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                    const BigInt& value, CallResult& out);
  void DelegateCallInto(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                        CallResult& out);
  void StaticCallInto(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                      CallResult& out);
  // The init code is the frame's own: the CREATE operations hand over their
  // copy of the memory, made with room for its padding, which the frame then
  // runs without another copy.
  CreateResult Create(ContractRef& caller, std::vector<uint8_t> code, uint64_t gas, const BigInt& value);
  CreateResult Create2(ContractRef& caller, std::vector<uint8_t> code, uint64_t gas, const BigInt& endowment,
                       const Word& salt);
  CreateResult CreateQuarn(const Address& contractAddr, ContractRef& caller, std::span<const uint8_t> code,
                           uint64_t gas, const BigInt& value, const std::optional<Address>& tokenAddress,
                           const std::optional<BigInt>& tokenValue);
  CallResult CallQuarn(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                       const BigInt& value, const std::optional<Address>& tokenAddress,
                       const std::optional<BigInt>& tokenValue);
  CallResult ViewQuarn(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                       const BigInt& value, const std::optional<Address>& tokenAddress,
                       const std::optional<BigInt>& tokenValue);

 private:
  friend void InitEVMInterpreter(EVM& evm);
  // OverTime's read of the clock, when the counted work is used up.
  bool pollWork();
  params::Rules ownRules_;
  const params::Rules* rules_ = &ownRules_;
  std::optional<EVMInterpreter> ownInterpreter_;
  std::unique_ptr<JumpTable> ownTable_;  // the set with the extra EIPs applied, when there are any

  struct Token {
    const std::optional<Address>* address;
    const std::optional<BigInt>* value;
  };
  void callWith(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                const BigInt& value, const Token* token, bool view, CallResult& r);
  // CALLCODE, DELEGATECALL and STATICCALL frames.
  void codeFrame(OpCode typ, ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                 const BigInt& value, CallResult& r);
  CreateResult create(ContractRef& caller, codeAndHash& code, uint64_t gas, const BigInt& value,
                      const Address& address, OpCode typ, const Token* token);
  // The precompiled contract at addr under the EVM's rules, or nullptr.
  const PrecompiledContract* precompileAt(const Address& addr) const;
  // Runs it with that input and gas: its output, gas left and error into out.
  void runPrecompile(const PrecompiledContract& p, std::span<const uint8_t> input, uint64_t gas, CallResult& out);
};

// A new EVM with the given rules (all false for nullptr), which it points
// at; statedb and rules must outlive it.
std::unique_ptr<EVM> NewEVM_ChainRules(BlockContext blockCtx, TxContext txCtx, StateDB& statedb,
                                       const params::ChainConfig* chainConfig, Config config,
                                       const params::Rules* rules);

// Keccak-256 of the empty string.
const Hash& emptyCodeHash();

}  // namespace qc::vmengine::evmengine::evm::core::vm
