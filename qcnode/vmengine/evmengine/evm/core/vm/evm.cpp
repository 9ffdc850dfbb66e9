/*
 * Runs the EVM's message calls and contract creations as frames over a shared StateDB. The public
 * entry points funnel into three workers: callWith for calls that may move value, codeFrame for
 * calls that borrow code or only read, and create for new contracts. A worker checks depth, time
 * and balance, takes a snapshot, runs a precompile or the interpreter, and on an error goes back
 * to the snapshot and settles the gas. Frames nest through the interpreter, so depth and the time
 * budget belong to the EVM and not to a frame. A tracer, if enabled, hears of a frame's start and
 * end.
 */
#include "vmengine/evmengine/evm/core/vm/evm.h"

#include "vmengine/evmengine/evm/core/vm/arena.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"

namespace qc::vmengine::evmengine::evm::core::vm {

// The Keccak-256 hash of no bytes, computed at the first call. The state may report it for an
// account without code, so it is treated like the zero hash below.
const Hash& emptyCodeHash() {
  static const Hash h = crypto::Keccak256Hash(std::span<const uint8_t>());
  return h;
}

namespace {
// One shared zero, so that calls without value can pass a reference that outlives them.
const BigInt& zeroAmount() {
  static const BigInt z(0);
  return z;
}
bool isZero(const BigInt& v) { return common::math::Sign(v) == 0; }

// Reports a frame's start and end to the tracer when tracing is on.
struct Trace {
  EVM& evm;
  // Both flags are settled at the start, so that end calls the partner of the hook that was called
  // then.
  bool on;
  bool top;
  uint64_t startGas;
  Trace(EVM& e, OpCode typ, const Address& from, const Address& to, std::span<const uint8_t> input, uint64_t gas,
        const BigInt& value, bool create)
      : evm(e), on(e.Cfg.Debug && e.Cfg.Tracer), top(e.depth == 0), startGas(gas) {
    if (!on) return;
    if (top) {
      e.Cfg.Tracer->CaptureStart(e, from, to, create, input, gas, value);
    } else {
      e.Cfg.Tracer->CaptureEnter(typ, from, to, input, gas, value);
    }
  }
  // The tracer gets the gas used, not the gas left: a start of 100 and 30 left report 70. Call it
  // after the frame's gas is final.
  void end(std::span<const uint8_t> out, uint64_t gasLeft, const Error& err) {
    if (!on) return;
    if (top) {
      evm.Cfg.Tracer->CaptureEnd(out, startGas - gasLeft, err);
    } else {
      evm.Cfg.Tracer->CaptureExit(out, startGas - gasLeft, err);
    }
  }
};

void setToken(Contract& c, const std::optional<Address>& address, const std::optional<BigInt>& value) {
  c.TokenAddress = address;
  c.TokenValue = value;
}

// The padded code of the account at addr whose code hash is hash, or
// nullptr for an account without code. Code of a kept hash comes from the
// thread's frame arena when its size is the state's (no copy, and the state
// need not load the code); other code is read from the state and, with its
// hash, kept there.
std::shared_ptr<const std::vector<uint8_t>> accountCode(StateDB& st, const Address& addr, const Hash& hash) {
  FrameArena& arena = FrameArena::ThisThread();
  // The zero hash and the hash of empty code name no code worth keeping, so they bypass the arena.
  const bool keep = !IsZeroHash(hash) && !SameHash(hash, emptyCodeHash());
  if (keep) {
    if (const auto* kept = arena.FindCode(hash)) {
      // The kept vector includes the padding, so the state's size is compared with kCodePadding
      // added. If the sizes differ, the code is read from the state instead.
      const int size = st.GetCodeSize(addr);
      if (size > 0 && static_cast<size_t>(size) + kCodePadding == (*kept)->size()) return *kept;
    }
  }
  std::vector<uint8_t> code = st.GetCode(addr);
  if (code.empty()) return nullptr;
  auto padded = PadCode(std::move(code));
  if (keep) arena.KeepCode(hash, padded);
  return padded;
}

// Starts a frame's result in r: no output (its room kept), all gas left, no error.
void startResult(CallResult& r, uint64_t gas) {
  r.ret.clear();
  r.leftOverGas = gas;
  r.err = {};
}

// Settles a frame that ran. Any error undoes its state changes; a plain revert also keeps the
// unused gas and the output, while other errors take the gas: with 40 left, a revert returns 40
// and an invalid jump 0.
void finishFrame(StateDB& st, int snapshot, CallResult& r) {
  if (r.err) {
    st.RevertToSnapshot(snapshot);
    if (!IsErr(r.err, ErrExecutionReverted)) r.leftOverGas = 0;
  }
}

}  // namespace

// The config and rules are set before InitEVMInterpreter receives the EVM, so it can see both.
// chainConfig is kept as a pointer and must outlive the EVM; rules may be null, and then UseRules
// is not called.
std::unique_ptr<EVM> NewEVM_ChainRules(BlockContext blockCtx, TxContext txCtx, StateDB& statedb,
                                       const params::ChainConfig* chainConfig, Config config,
                                       const params::Rules* rules) {
  auto evm = std::make_unique<EVM>(std::move(blockCtx), std::move(txCtx), statedb, std::move(config));
  evm->chainConfig = chainConfig;
  if (rules) evm->UseRules(*rules);
  InitEVMInterpreter(*evm);
  return evm;
}

// Tells whether the deadline would be passed after ahead more time: with 10 ms to go, 15 ms of
// work counts as past it already. A timePollGas of 0 means that there is no limit. Once timed out,
// the answer stays true without reading the clock.
bool EVM::PastDeadline(std::chrono::nanoseconds ahead) {
  if (timePollGas == 0) return false;
  if (abort.load(std::memory_order_relaxed) == AbortTimedOut) return true;
  if (std::chrono::steady_clock::now() + ahead < deadline) return false;
  int32_t running = 0;
  // The flag is changed only from 0, so an abort already set for another reason is not
  // overwritten.
  abort.compare_exchange_strong(running, AbortTimedOut);
  return true;
}

// Refills the work budget and asks for the time. Without a limit the budget becomes the largest
// uint64_t and the clock is not read.
bool EVM::pollWork() {
  if (timePollGas == 0) {
    workToPoll = ~uint64_t{0};
    return false;
  }
  workToPoll = TimePollWork;
  return PastDeadline();
}

// Returns false if the time ran out, and then out is not written. Data of up to TimePollWork bytes
// is hashed in one go after one question; longer data goes in slices with a question before each,
// so two and a half times that size makes three slices, the last one half full.
bool EVM::HashTimed(crypto::KeccakState& h, std::span<const uint8_t> data, Hash& out) {
  if (data.size() <= TimePollWork) {
    if (OverTime(data.size())) return false;
    out = crypto::HashData(h, data);
    return true;
  }
  // The hasher is reused and may hold part of an earlier input, for instance after a stop in the
  // loop below.
  h.Reset();
  for (size_t at = 0; at < data.size(); at += TimePollWork) {
    const auto slice = data.subspan(at, std::min<size_t>(TimePollWork, data.size() - at));
    if (OverTime(slice.size())) return false;
    (void)h.Write(slice);
  }
  h.Read(out);
  return true;
}

// The rules depend on the block's number, time and randomness, so they are worked out again for
// the new block. rules_ then points into this object. Without a chain config the rules stay as
// they are.
void EVM::SetBlockContext(BlockContext blockCtx) {
  Context = std::move(blockCtx);
  if (chainConfig) {
    ownRules_ = chainConfig->GetRules(Context.BlockNumber, Context.Random.has_value(), Context.Time);
    rules_ = &ownRules_;
  }
}

CallResult EVM::Call(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                     const BigInt& value) {
  CallResult r;
  callWith(caller, addr, input, gas, value, nullptr, false, r);
  return r;
}

// Writes into the caller's result, so the room of its output buffer can be used again from call to
// call.
void EVM::CallInto(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                   const BigInt& value, CallResult& out) {
  callWith(caller, addr, input, gas, value, nullptr, false, out);
}

CallResult EVM::CallQuarn(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                          const BigInt& value, const std::optional<Address>& tokenAddress,
                          const std::optional<BigInt>& tokenValue) {
  // Token holds pointers to the arguments, which is fine because it is used only until this call
  // returns.
  Token t{&tokenAddress, &tokenValue};
  CallResult r;
  callWith(caller, addr, input, gas, value, &t, false, r);
  return r;
}

// Like CallQuarn, but a view: neither value nor token is moved and the interpreter runs read-only,
// though the contract still sees both amounts.
CallResult EVM::ViewQuarn(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                          const BigInt& value, const std::optional<Address>& tokenAddress,
                          const std::optional<BigInt>& tokenValue) {
  Token t{&tokenAddress, &tokenValue};
  CallResult r;
  callWith(caller, addr, input, gas, value, &t, true, r);
  return r;
}

// The shared path of calls and views. Errors found before the frame runs return directly and so
// leave the caller its gas; those of the run itself go through finishFrame.
void EVM::callWith(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                   const BigInt& value, const Token* token, bool view, CallResult& r) {
  startResult(r, gas);
  if (depth > CallCreateDepth) {
    r.err = ErrDepth;
    return;
  }
  if (OverTimeAtFrame()) {
    r.err = ErrExecutionTimeout;
    return;
  }
  const Address from = caller.address();
  StateDB& st = State();
  // A zero value needs no balance check.
  if (!isZero(value) && !Context.CanTransfer(st, from, value)) {
    r.err = ErrInsufficientBalance;
    return;
  }
  // Taken before the account is created and value is moved, so that going back undoes both.
  int snapshot = st.Snapshot();
  const PrecompiledContract* pre = precompileAt(addr);
  if (!st.Exist(addr)) {
    // From EIP-158 on, a call without value to an address that has no account and is no precompile
    // succeeds at once with its gas intact, and no empty account is created.
    if (!pre && ChainRules().IsEIP158 && isZero(value)) {
      Trace tr(*this, CALL, from, addr, input, gas, value, false);
      tr.end({}, gas, {});
      return;
    }
    st.CreateAccount(addr);
  }
  if (!view) {
    Context.Transfer(st, from, addr, value);
    if (token && Context.TransferToken) {
      const BigInt& amount = *token->value ? **token->value : zeroAmount();
      if (Error e = Context.TransferToken(st, from, addr, *token->address, amount)) {
        // Going back to the snapshot also undoes the value transfer just made. The gas stays with
        // the caller.
        st.RevertToSnapshot(snapshot);
        r.err = e;
        return;
      }
    }
  }
  Trace tr(*this, CALL, from, addr, input, gas, value, false);
  if (pre) {
    runPrecompile(*pre, input, gas, r);
  } else {
    const Hash hash = st.GetCodeHash(addr);
    // An account without code gives null: nothing is run, and the call succeeds with no output and
    // its gas untouched.
    if (auto code = accountCode(st, addr, hash)) {
      Contract contract;
      InitContract(contract, caller, addr, value, gas);
      if (token) setToken(contract, *token->address, *token->value);
      contract.SetCallCode(addr, hash, std::move(code));
      r.err = interpreter->Run(contract, input, view, r.ret);
      r.leftOverGas = contract.Gas;
    }
  }
  // Settled before the trace ends, so that the tracer sees the same gas as the caller.
  finishFrame(st, snapshot, r);
  tr.end(r.ret, r.leftOverGas, r.err);
  return;
}

// Runs code found at addr without moving value. For CALLCODE the balance is still checked, and
// DELEGATECALL passes a zero amount that AsDelegate's frame takes its place beside.
void EVM::codeFrame(OpCode typ, ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                    const BigInt& value, CallResult& r) {
  startResult(r, gas);
  if (depth > CallCreateDepth) {
    r.err = ErrDepth;
    return;
  }
  if (OverTimeAtFrame()) {
    r.err = ErrExecutionTimeout;
    return;
  }
  const Address from = caller.address();
  StateDB& st = State();
  if (typ == CALLCODE && !Context.CanTransfer(st, from, value)) {
    r.err = ErrInsufficientBalance;
    return;
  }
  int snapshot = st.Snapshot();
  if (typ == STATICCALL) st.AddBalance(addr, zeroAmount());  // touches the account
  Trace tr(*this, typ, from, addr, input, gas, value, false);
  if (const PrecompiledContract* pre = precompileAt(addr)) {
    runPrecompile(*pre, input, gas, r);
  } else {
    // CALLCODE and DELEGATECALL act for the caller's account; STATICCALL for addr.
    Contract contract;
    InitContract(contract, caller, typ == STATICCALL ? addr : from, value, gas);
    if (typ == DELEGATECALL) contract.AsDelegate();
    const Hash hash = st.GetCodeHash(addr);
    if (auto code = accountCode(st, addr, hash)) {
      contract.SetCallCode(addr, hash, std::move(code));
    } else {
      // Unlike callWith, an account without code still gets a frame, with empty code.
      contract.SetCallCode(addr, hash, std::vector<uint8_t>{});
    }
    r.err = interpreter->Run(contract, input, typ == STATICCALL, r.ret);
    r.leftOverGas = contract.Gas;
  }
  finishFrame(st, snapshot, r);
  tr.end(r.ret, r.leftOverGas, r.err);
  return;
}

CallResult EVM::CallCode(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                         const BigInt& value) {
  CallResult r;
  codeFrame(CALLCODE, caller, addr, input, gas, value, r);
  return r;
}

CallResult EVM::DelegateCall(ContractRef& caller, const Address& addr, std::span<const uint8_t> input,
                             uint64_t gas) {
  CallResult r;
  codeFrame(DELEGATECALL, caller, addr, input, gas, zeroAmount(), r);
  return r;
}

CallResult EVM::StaticCall(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas) {
  CallResult r;
  codeFrame(STATICCALL, caller, addr, input, gas, zeroAmount(), r);
  return r;
}

void EVM::CallCodeInto(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                       const BigInt& value, CallResult& out) {
  codeFrame(CALLCODE, caller, addr, input, gas, value, out);
}

void EVM::DelegateCallInto(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                           CallResult& out) {
  codeFrame(DELEGATECALL, caller, addr, input, gas, zeroAmount(), out);
}

void EVM::StaticCallInto(ContractRef& caller, const Address& addr, std::span<const uint8_t> input, uint64_t gas,
                         CallResult& out) {
  codeFrame(STATICCALL, caller, addr, input, gas, zeroAmount(), out);
}

// The shared path of contract creation. The init code is moved out of codeAndHash into the frame,
// so the caller must not use it afterwards. The frame's output is the code to store.
CreateResult EVM::create(ContractRef& caller, codeAndHash& codeAndHash, uint64_t gas, const BigInt& value,
                         const Address& address, OpCode typ, const Token* token) {
  CreateResult r;
  r.leftOverGas = gas;
  if (depth > CallCreateDepth) {
    r.err = ErrDepth;
    return r;
  }
  if (OverTimeAtFrame()) {
    r.err = ErrExecutionTimeout;
    return r;
  }
  const Address from = caller.address();
  StateDB& st = State();
  if (!Context.CanTransfer(st, from, value)) {
    r.err = ErrInsufficientBalance;
    return r;
  }
  uint64_t nonce = st.GetNonce(from);
  // Unsigned addition wraps, so only a nonce of 2^64 - 1 gives a sum smaller than itself.
  if (nonce + 1 < nonce) {
    r.err = ErrNonceUintOverflow;
    return r;
  }
  // The caller's nonce and the access-list entry are written before the snapshot, so they stay
  // even if the creation fails later.
  st.SetNonce(from, nonce + 1);
  if (ChainRules().IsBerlin) st.AddAddressToAccessList(address);
  Hash contractHash = st.GetCodeHash(address);
  // An address with a nonce or with code is taken, and trying to create there costs the whole gas.
  // A balance alone is no obstacle.
  if (st.GetNonce(address) != 0 || (contractHash != Hash{} && contractHash != emptyCodeHash())) {
    r.leftOverGas = 0;
    r.err = ErrContractAddressCollision;
    return r;
  }
  int snapshot = st.Snapshot();
  st.CreateAccount(address);
  if (ChainRules().IsEIP158) st.SetNonce(address, 1);
  Context.Transfer(st, from, address, value);
  r.contractAddr = address;
  if (token && Context.TransferToken) {
    const BigInt& amount = *token->value ? **token->value : zeroAmount();
    if (Error e = Context.TransferToken(st, from, address, *token->address, amount)) {
      st.RevertToSnapshot(snapshot);
      r.err = e;
      return r;
    }
  }
  Contract frame;
  InitContract(frame, caller, address, value, gas);
  if (token) setToken(frame, *token->address, *token->value);
  Contract* contract = &frame;
  contract->CodeAddr = address;
  // Init code runs without a code hash: its analysis and block entries last
  // as long as its frame and enter no cache (a view can make its init codes
  // distinct at will, each of up to its memory's size).
  contract->SetCode(std::move(codeAndHash.code));
  Trace tr(*this, typ, from, address, contract->Code, gas, value, true);
  Error err = interpreter->Run(*contract, {}, false, r.ret);
  // The output is checked before it is paid for: its size from EIP-158 on, and from London on its
  // first byte, which must not be 0xEF.
  if (!err && ChainRules().IsEIP158 && r.ret.size() > MaxCodeSize) err = ErrMaxCodeSizeExceeded;
  if (!err && !r.ret.empty() && r.ret[0] == 0xEF && ChainRules().IsLondon) err = ErrInvalidCode;
  if (!err) {
    auto cost = common::math::SafeMul(r.ret.size(), CreateDataGas);
    // The code is stored only if the frame's remaining gas covers the cost per byte; an
    // overflowing product counts as unpayable.
    if (!cost.overflow && contract->UseGas(cost.value)) {
      st.SetCode(address, r.ret);
    } else {
      err = ErrCodeStoreOutOfGas;
    }
  }
  // Before Homestead, failing to pay for the code does not undo the creation: the account stays
  // without code, the remaining gas is kept, and the error is still returned. In the other cases
  // the state goes back to the snapshot, and only a plain revert keeps its gas.
  if (err && (ChainRules().IsHomestead || !IsErr(err, ErrCodeStoreOutOfGas))) {
    st.RevertToSnapshot(snapshot);
    if (!IsErr(err, ErrExecutionReverted)) contract->Gas = 0;
  }
  r.leftOverGas = contract->Gas;
  r.err = err;
  tr.end(r.ret, r.leftOverGas, r.err);
  return r;
}

CreateResult EVM::Create(ContractRef& caller, std::vector<uint8_t> code, uint64_t gas, const BigInt& value) {
  Address from = caller.address();
  // The nonce has to be read here, before create raises it, as the address is derived from its old
  // value.
  Address contractAddr = crypto::CreateAddress(from, State().GetNonce(from));
  vm::codeAndHash ch{std::move(code), {}};
  return create(caller, ch, gas, value, contractAddr, CREATE, nullptr);
}

CreateResult EVM::Create2(ContractRef& caller, std::vector<uint8_t> code, uint64_t gas, const BigInt& endowment,
                          const Word& salt) {
  vm::codeAndHash ch{std::move(code), {}};
  // The init code's hash counts as work under the time limit, as KECCAK256's.
  if (!HashTimed(EVMInterpreter::Hasher(), ch.code, ch.hash)) {
    CreateResult r;
    r.err = ErrExecutionTimeout;
    return r;
  }
  // The address comes from the caller, the salt and the init code's hash, not from the nonce, so
  // the hash must be ready first.
  Address contractAddr = crypto::CreateAddress2(caller.address(), salt.Bytes32(), ch.hash);
  return create(caller, ch, gas, endowment, contractAddr, CREATE2, nullptr);
}

// The address is chosen by the caller and not derived here. The code is copied, because create
// moves it into the frame, and one read and one write are counted before any check.
CreateResult EVM::CreateQuarn(const Address& contractAddr, ContractRef& caller, std::span<const uint8_t> code,
                              uint64_t gas, const BigInt& value, const std::optional<Address>& tokenAddress,
                              const std::optional<BigInt>& tokenValue) {
  State().IncAccessReadCount();
  State().IncAccessWriteCount();
  vm::codeAndHash ch{{code.begin(), code.end()}, {}};
  Token t{&tokenAddress, &tokenValue};
  return create(caller, ch, gas, value, contractAddr, CREATE, &t);
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
