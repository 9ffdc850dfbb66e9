// Gas used and Mgas/s of the public contract benchmarks on the Istanbul
// instruction set, one benchmark per file and input.
//
// Calls are timed in batches: each iteration first makes a fresh state for
// every call of its batch (untimed), then times the batch's calls back to
// back, so no timer stops between two calls. The batch holds enough calls for
// about 2 ms (one call for the long inputs). Columns: the time of one batch,
// `call` the time of one call, `Mgas/s` and `gas_used` of one call.
//
// Side-by-side comparison with an older commit (the machine is shared, so
// only ratios taken in one run mean anything): a second work tree at that
// commit with this file and the benchmark state of this tree (the timed calls
// include the state's work, so both trees time the same state), each tree
// built with the default preset in its own build folder, then both programs
// run in turns on one core:
//   git worktree add /work/wt-r10evm-base 8eb734a
//   for f in vm_bench.cpp benchdata_test.h memstatedb_test.h; do
//     cp qcnode/vmengine/evmengine/evm/core/vm/$f /work/wt-r10evm-base/qcnode/vmengine/evmengine/evm/core/vm/; done
//   for t in /work/wt-r10evm-base .; do (cd $t && cmake --preset default &&
//     cmake --build build/default -j2 --target qc_vmengine_evmengine_evm_core_vm_bench); done
//   B=build/default/qcnode/vmengine/evmengine/evm/core/vm/qc_vmengine_evmengine_evm_core_vm_bench
//   mkdir -p /tmp/vm; i=0; for r in 1 2 3; do ts="/work/wt-r10evm-base ."; [ $((r % 2)) = 0 ] && ts=". /work/wt-r10evm-base"
//     for n in $($B --benchmark_list_tests); do i=$((i + 1)); for t in $ts; do
//       taskset -c 13 $t/$B --benchmark_filter="^$n\$" --benchmark_repetitions=3 --benchmark_min_time=0.05
//         --benchmark_out=/tmp/vm/$(basename $(realpath $t)).$i.json; done; done; done
// (the last two lines are one command), then per input the median of each
// tree's nine Mgas/s figures (for empty_call the nine `CALL` or `call`
// times), their ratio, and the geometric mean of the ratios over the 49
// inputs of the files. Each input runs in turns in both trees, so a change of
// the machine's load reaches both alike. scripts/bench_compare.py gives the
// best figures of whole runs instead:
//   scripts/bench_compare.py /work/wt-r10evm-base/$B $B --counter Mgas/s
// Last figures (core 12, load average 1 to 4 of 15 cores, which still moves
// single figures by up to 40 % from round to round; two runs of three rounds
// each): geometric mean over the 49 inputs 2.02x (2.03x in the second run);
// swap_math computeSwapStep_1 to _9 1.77, 1.73, 1.74, 1.82, 1.61, 1.73,
// 1.81, 1.80, 1.67 (the second run 1.57-2.83, with one low figure, _5 1.19,
// whose instruction count is as far ahead as the others');
// memory_grow_mstore nogrow 2.22, by1 2.25, by16 2.07, by32 2.44 (2.15,
// 2.23, 2.84, 2.16); memory_grow_mload 2.38-2.48 (2.27-2.54);
// structarray_alloc 2.42 (2.09); mstore_stresstest 2.44; JUMPDEST_n0 20.4;
// loop_with_many_jumpdests 36.3; blake2b_huff 1.62-2.06; blake2b_shifts
// 1.49-1.55; sha1_divs 1.34-1.70 (1.07-2.06); sha1_shifts 1.78-2.51;
// signextend 1.24-1.84; weierstrudel 1.65-1.79; elliptic_curve 2.09;
// jump_around 1.46; empty_call loop 1.30, outer 1.32 (1.32, 1.75).
// Instructions per call (valgrind --tool=callgrind with
// --toggle-collect='*RunBench*', the instruction sets' one-time build and
// the runs' first working-out taken out), against 8eb734a: swap_math
// computeSwapStep_1 19.6k against 36.4k (the interpreter's Run 14.7k against
// 29.1k; the test state's value-0 transfer, about 2.3k, and its look-ups are
// the same in both), computeSwapStep_5 23.1k against 42.8k;
// memory_grow_mstore nogrow 303k against 788k; structarray_alloc 5.5M
// against 10.2M; blake2b_huff empty 108k against 209k; sha1_divs 5311 24.0M
// against 38.9M; JUMPDEST_n0 0.22M against 6.35M; empty_call 3.87k against
// 4.77k per CALL of the loop, 4.9k against 6.9k the outer call.
//
// The cost of one call (call/*): a whole `EVM::Call` from outside of a
// contract whose code is STOP (empty) or returns 32 zero bytes (return32),
// with an EVM made for each call (new, as a host does per transaction),
// with one EVM made once (reused), and the interpreter's Run alone of a
// frame set up for that code (run: no state, no EVM set-up). The benchmark
// state holds the sender's account (a transaction's sender has one).
// Side by side with 3ef420d1: two copies of that commit's tree, both with
// this file and benchdata_test.h, the second also with this tree's
// memstatedb_test.h (the test state's journal of records, its first steps
// in place), which tells the test state's share from the EVM's; every tree
// built alike, then the three programs in turns per input, three rounds:
//   for d in own st; do mkdir -p /tmp/base-$d && git archive 3ef420d1 | tar -x -C /tmp/base-$d; done
//   (copy the files as said, then in each tree)
//   cmake -S . -B build/callbench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQC_ASSERTIONS=OFF
//   cmake --build build/callbench -j4 --target qc_vmengine_evmengine_evm_core_vm_bench
//   B=qcnode/vmengine/evmengine/evm/core/vm/qc_vmengine_evmengine_evm_core_vm_bench
//   T="/tmp/base-own/build/callbench /tmp/base-st/build/callbench ./build/callbench"
//   i=0; for r in 1 2 3; do ts=$T; [ $((r % 2)) = 0 ] && ts=$(echo $T | tr ' ' '\n' | tac)
//     for n in $($B --benchmark_list_tests); do i=$((i + 1)); for t in $ts; do
//       taskset -c 13 $t/$B --benchmark_filter="^$n\$" --benchmark_repetitions=3 --benchmark_min_time=0.05
//         --benchmark_out=/tmp/vm/$(echo $t | tr / _).$i.json; done; done; done
// then per input the median of each program's nine `call` times (`CALL` for
// empty_call/loop). Figures of 2026-12-31 (core 13, load average 21 to 31
// of 15 cores: single figures move by up to 40 %), 3ef420d1 -> 3ef420d1 with
// this test state -> this tree, ns per call:
//   call/empty/new 280 -> 183 -> 183, reused 168 -> 92 -> 100, run 35 -> 38 -> 36;
//   call/return32/new 344 -> 222 -> 233, reused 275 -> 208 -> 190, run 75 -> 102 -> 104
//   (the same 830 instructions in all three: the load);
//   empty_call/loop 254 -> 151 -> 153 per CALL, empty_call/outer 327 -> 211 -> 213;
//   swap_math computeSwapStep_1 to _9 against 3ef420d1: 0.94, 0.94, 0.96, 0.60,
//   0.98, 0.91, 0.82, 0.98, 1.02; signextend zero 0.98, one 1.02; the
//   geometric mean over the 49 inputs 0.96 (1.01 with this test state alone).
// Instructions per call (valgrind --tool=callgrind, one batch of 512 calls,
// --toggle-collect='*EVM::Call(*' for reused, '*RunBench*' for new,
// '*EVMInterpreter::Run(*' for run), 3ef420d1 against this tree:
// call/empty reused 3241 against 1281, new 4702 against 2739, run 403 both;
// call/return32 reused 3722 against 1762, new 5183 against 3220, run 830
// both. malloc and free: 1344 of the 3241 instructions of an empty call
// from a kept EVM at 3ef420d1, 3 of the 1281 now (no allocation); with a
// new EVM 1765 of 4702 against 424 of 2739 (the EVM itself and its block
// context's numbers). Of the 1281 of an empty call about 500 are the
// EVM's own (the frame's set-up and Run) and the rest the test state's
// look-ups and the transfer hook; a new EVM adds some 1.46k (the EVM, its block context and
// their release). swap_math computeSwapStep_1 (differences of two runs'
// totals): 18.2k against 16.9k instructions per call, 11.56k of them the
// interpreter's loop in both: a call's set-up no longer bounds it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "util/testsupport/testsupport.h"
#include "vmengine/evmengine/evm/core/vm/benchdata_test.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

using namespace testutil;

// Calls per batch: about 2 ms of calls, from one timed call.
size_t batchSize(const BenchCase& c, const BenchInput& in, const MemStateDB& proto) {
  MemStateDB st = proto;
  auto t0 = std::chrono::steady_clock::now();
  BenchRun r = RunBench(c, in, st);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(r.result.ret.data());
  constexpr int64_t kBatchNs = 2'000'000;
  return static_cast<size_t>(std::clamp<int64_t>(kBatchNs / std::max<int64_t>(ns, 1), 1, 4096));
}

// innerCalls: the CALLs each call makes (0: none); a counter `CALL` then
// gives the time of one of them.
void runCase(benchmark::State& state, std::shared_ptr<BenchCase> c, size_t idx, int innerCalls = 0) {
  const BenchInput& in = c->inputs[idx];
  const MemStateDB proto = BenchState(*c);
  const size_t batch = batchSize(*c, in, proto);
  std::vector<MemStateDB> states;
  states.reserve(batch);
  uint64_t gasUsed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    states.assign(batch, proto);
    state.ResumeTiming();
    for (auto& st : states) {
      BenchRun r = RunBench(*c, in, st);
      if (r.result.err) {
        state.SkipWithError(r.result.err.text().c_str());
        return;
      }
      gasUsed = r.gasUsed;
      benchmark::DoNotOptimize(r.result.ret.data());
    }
  }
  const double calls = static_cast<double>(batch);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.counters["gas_used"] = static_cast<double>(gasUsed);
  state.counters["call"] =
      benchmark::Counter(calls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["Mgas/s"] = benchmark::Counter(static_cast<double>(gasUsed) * calls / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
  if (innerCalls > 0) {
    state.counters["CALL"] = benchmark::Counter(calls * innerCalls, benchmark::Counter::kIsIterationInvariantRate |
                                                                        benchmark::Counter::kInvert);
  }
}

// The cost of an empty call: a contract that CALLs a contract whose code is
// STOP kEmptyCalls times in a loop (empty_call/loop, its `CALL` counter the
// time of one CALL with its return), and a call of that STOP contract from
// outside the EVM, the EVM's set-up included (empty_call/outer).
constexpr int kEmptyCalls = 1000;

std::shared_ptr<BenchCase> emptyCallCase(bool loop) {
  Address callee{}, caller{};
  callee[common::AddressLength - 2] = 0xc0;
  callee[common::AddressLength - 1] = 0xde;
  caller[common::AddressLength - 2] = 0xca;
  caller[common::AddressLength - 1] = 0x11;
  Bytes code = {0x61, uint8_t(kEmptyCalls >> 8), uint8_t(kEmptyCalls & 0xff), 0x5b};  // PUSH2 n, JUMPDEST
  for (int i = 0; i < 5; ++i) code.insert(code.end(), {0x60, 0x00});  // sizes, offsets, value: 0
  code.push_back(0x77);                                                 // PUSH24 callee
  code.insert(code.end(), callee.begin(), callee.end());
  // GAS CALL POP, PUSH1 1 SWAP1 SUB (n - 1), DUP1 PUSH1 3 JUMPI, POP STOP
  code.insert(code.end(), {0x5a, 0xf1, 0x50, 0x60, 0x01, 0x90, 0x03, 0x80, 0x60, 0x03, 0x57, 0x50, 0x00});
  auto c = std::make_shared<BenchCase>();
  c->name = "empty_call";
  c->code = {{callee, Bytes{0x00}}, {caller, std::move(code)}};
  c->to = loop ? caller : callee;
  c->gasLimit = 10'000'000;
  c->inputs.push_back(BenchInput{loop ? "loop" : "outer", {}});
  return c;
}

// One call from outside the EVM of a contract whose code is `code`, with
// no input and no value, the state fresh for each call as above:
//   new     an EVM made for the call (the host's set-up, as empty_call/outer),
//   reused  an EVM made once and pointed at each call's state,
//   run     the interpreter's Run of a frame set up for the code alone: no
//           state work, no EVM set-up.
// Codes: empty (STOP) and return32 (PUSH1 32 PUSH1 0 RETURN: 32 zero bytes).
enum class CallWay { New, Reused, Run };

void runCall(benchmark::State& state, Bytes code, CallWay way) {
  // An address of an ordinary account (no precompile's form).
  const Address callee = common::HexToAddress("0x5fbdb2315678afecb367f032d93f642f64180aa3c0de0ee7");
  BenchCase c;
  c.name = "call";
  c.code = {{callee, code}};
  c.to = callee;
  c.gasLimit = 100'000;
  const BenchInput in{"", {}};
  const MemStateDB proto = BenchState(c);
  static const params::ChainConfig cfg = ChainID1Config();
  static const params::Rules rules = IstanbulRules();
  const Address& sender = BenchSender();
  MemStateDB first = proto;
  auto evm = NewEVM_ChainRules(StateBlockContext(), TxContext{sender, BigInt(0)}, first, &cfg, {}, &rules);
  AccountRef from(sender);
  const BigInt zero(0);
  const Hash hash = proto.accounts.at(callee).codeHash;
  const auto padded = PadCode(code);  // as the thread's frame arena keeps it
  constexpr size_t kBatch = 512;
  std::vector<MemStateDB> states;
  states.reserve(kBatch);
  uint64_t gasUsed = 0;
  size_t outSize = 0;
  Bytes ret;
  for (auto _ : state) {
    if (way == CallWay::Run) {
      for (size_t i = 0; i < kBatch; ++i) {
        Contract frame;
        InitContract(frame, from, callee, zero, c.gasLimit);
        frame.SetCallCode(callee, hash, padded);
        Error err = evm->Interpreter().Run(frame, {}, false, ret);
        if (err) {
          state.SkipWithError(err.text().c_str());
          return;
        }
        gasUsed = c.gasLimit - frame.Gas;
        outSize = ret.size();
        benchmark::DoNotOptimize(ret.data());
      }
      continue;
    }
    state.PauseTiming();
    states.assign(kBatch, proto);
    state.ResumeTiming();
    for (auto& st : states) {
      CallResult r;
      if (way == CallWay::New) {
        r = RunBench(c, in, st).result;
      } else {
        evm->StateDB_ = &st;
        r = evm->Call(from, callee, {}, c.gasLimit, zero);
      }
      if (r.err) {
        state.SkipWithError(r.err.text().c_str());
        return;
      }
      gasUsed = c.gasLimit - r.leftOverGas;
      outSize = r.ret.size();
      benchmark::DoNotOptimize(r.ret.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["gas_used"] = static_cast<double>(gasUsed);
  state.counters["out"] = static_cast<double>(outSize);
  state.counters["call"] = benchmark::Counter(
      static_cast<double>(kBatch), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Views that would run for seconds to minutes with the view gas, each under
// a time limit of 50 ms (view_stop/*): the benchmark's time (manual) is the
// wall time from the limit to the view's stop, and `cpu_past_ms` the
// thread's CPU time in it (util::testsupport::CpuPastDeadline). The tests
// bound the CPU time, which stays that of the view's last step whatever the
// machine's load; the wall time grows with the load.
//   loop     JUMPDEST PUSH1 0 JUMP until the gas is gone: the looks of the gas
//   keccak   KECCAK256 of 32 MiB again and again, no jump: the looks of the work
//   create2  CREATE2 of 64 MiB of init code again and again: the looks of
//            its copy and of its hash
void runViewStop(benchmark::State& state, const Bytes& code) {
  constexpr auto kLimit = std::chrono::milliseconds(50);
  BenchCase c;
  c.name = "view_stop";
  c.to = Addr(0xc0);
  c.code = {{c.to, code}};
  c.gasLimit = 10'000'000'000;
  const MemStateDB proto = BenchState(c);
  static const params::ChainConfig cfg = ChainID1Config();
  static const params::Rules rules = IstanbulRules();
  const Address& sender = BenchSender();
  AccountRef from(sender);
  const BigInt zero(0);
  double cpuPastMs = 0;
  for (auto _ : state) {
    MemStateDB st = proto;
    auto evm = NewEVM_ChainRules(StateBlockContext(), TxContext{sender, BigInt(0)}, st, &cfg, {}, &rules);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    evm->SetTimeLimit(deadline);
    util::testsupport::CpuPastDeadline past(deadline);
    const CallResult r = evm->Call(from, c.to, {}, c.gasLimit, zero);
    const auto cpuPast = past.Stop();
    const auto wallPast = std::chrono::steady_clock::now() - deadline;
    if (!IsErr(r.err, ErrExecutionTimeout)) {
      state.SkipWithError(("not stopped by the limit: " + r.err.text()).c_str());
      return;
    }
    state.SetIterationTime(std::max(0.0, std::chrono::duration<double>(wallPast).count()));
    cpuPastMs += std::chrono::duration<double, std::milli>(cpuPast).count();
  }
  state.counters["cpu_past_ms"] = benchmark::Counter(cpuPastMs, benchmark::Counter::kAvgIterations);
}

// The view_stop codes.
std::vector<std::pair<const char*, Bytes>> viewStopCodes() {
  constexpr uint32_t k32MiB = uint32_t{32} << 20;
  const auto push4 = [](Bytes& b, uint32_t v) {
    b.insert(b.end(), {0x63, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  };
  Bytes keccak, create2;
  for (int i = 0; i < 1240; ++i) {
    push4(keccak, k32MiB);
    keccak.insert(keccak.end(), {0x60, 0x00, 0x20, 0x50});  // PUSH1 0 KECCAK256 POP
  }
  push4(create2, 2 * k32MiB - 32);
  create2.insert(create2.end(), {0x51, 0x50});  // MLOAD POP: 64 MiB of memory
  for (uint8_t salt = 0; salt < 100; ++salt) {
    create2.insert(create2.end(), {0x60, salt});
    push4(create2, 2 * k32MiB);
    create2.insert(create2.end(), {0x60, 0x00, 0x60, 0x00, 0xf5, 0x50});  // offset 0, value 0, CREATE2 POP
  }
  return {{"loop", Bytes{0x5b, 0x60, 0x00, 0x56}}, {"keccak", keccak}, {"create2", create2}};
}

int registerAll() {
  for (const auto& f : BenchFiles()) {
    auto c = std::make_shared<BenchCase>();
    std::string why;
    if (!LoadBenchCase(f, *c, why)) continue;
    for (size_t i = 0; i < c->inputs.size(); ++i) {
      benchmark::RegisterBenchmark((c->name + "/" + c->inputs[i].label).c_str(),
                                   [c, i](benchmark::State& s) { runCase(s, c, i); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (bool loop : {true, false}) {
    auto c = emptyCallCase(loop);
    const int inner = loop ? kEmptyCalls : 0;
    benchmark::RegisterBenchmark((c->name + "/" + c->inputs[0].label).c_str(),
                                 [c, inner](benchmark::State& s) { runCase(s, c, 0, inner); })
        ->Unit(benchmark::kMicrosecond);
  }
  const std::pair<const char*, Bytes> codes[] = {{"empty", Bytes{0x00}},
                                                 {"return32", Bytes{0x60, 0x20, 0x60, 0x00, 0xf3}}};
  const std::pair<const char*, CallWay> ways[] = {
      {"new", CallWay::New}, {"reused", CallWay::Reused}, {"run", CallWay::Run}};
  for (const auto& [codeName, code] : codes) {
    for (const auto& [wayName, way] : ways) {
      benchmark::RegisterBenchmark((std::string("call/") + codeName + "/" + wayName).c_str(),
                                   [code = code, way = way](benchmark::State& s) { runCall(s, code, way); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (const auto& [name, code] : viewStopCodes()) {
    benchmark::RegisterBenchmark((std::string("view_stop/") + name).c_str(),
                                 [code = code](benchmark::State& s) { runViewStop(s, code); })
        ->UseManualTime()
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}

const int registered = registerAll();

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::vm
