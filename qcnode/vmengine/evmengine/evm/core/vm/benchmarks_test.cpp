// The public contract benchmarks: every input runs to a normal stop, gives
// the recorded status, gas used and output hash (results checked once
// against an independent interpreter; any change to the interpreter must
// keep them), and the hashing contracts compute the same digests as OpenSSL's
// SHA-1 and libb2's BLAKE2b over the same message.
#include <gtest/gtest.h>

#include <blake2.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "vmengine/evmengine/evm/core/vm/benchdata_test.h"
#include "vmengine/evmengine/evm/core/vm/vm_test_util_test.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

using namespace testutil;

TEST(ContractBenchmarks, EveryInputStopsNormally) {
  auto files = BenchFiles();
  ASSERT_EQ(files.size(), 15u);
  for (const auto& f : files) {
    BenchCase c;
    std::string why;
    ASSERT_TRUE(LoadBenchCase(f, c, why)) << why;
    for (const auto& in : c.inputs) {
      MemStateDB st = BenchState(c);
      BenchRun r = RunBench(c, in, st);
      EXPECT_FALSE(r.result.err) << c.name << "/" << in.label << ": " << r.result.err.text();
      EXPECT_GT(r.gasUsed, 0u) << c.name << "/" << in.label;
      EXPECT_LT(r.gasUsed, c.gasLimit) << c.name << "/" << in.label;
    }
  }
}

// One input's result: the error text ("" for a normal stop), the gas used
// and the Keccak-256 of the output.
struct Frozen {
  const char* file;
  const char* label;
  const char* status;
  uint64_t gasUsed;
  const char* outputHash;
};

constexpr const char* kEmptyHash = "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470";

const Frozen kFrozen[] = {
    {"JUMPDEST_n0", "empty", "", 527598, kEmptyHash},
    {"blake2b_huff", "empty", "", 13984, "0x000ab473efa6ab620051122946a735d95f7e7614b4fa4305c48a118d8d906cdc"},
    {"blake2b_huff", "2805nulls", "", 307068, "0xa0e9a94068b1995ddd7fbdce2d42b3c81c13e1420929e15dc0a152537ddcc791"},
    {"blake2b_huff", "5610nulls", "", 600152, "0x0f4b9bccdd0d823746ba0200ddd6390ea47ef3d1c8437edfad062f65bf3f4cdb"},
    {"blake2b_huff", "8415nulls", "", 879923, "0x224df0862f58d6024036a956fc523659230881e62152200a449403b3ae7b4b66"},
    {"blake2b_huff", "65536nulls", "", 6834848, "0x84ff8e087d7efb4880fb50217cb0f0fa9af62c197914d8ed3b5a1840560df7bc"},
    {"blake2b_shifts", "2805nulls", "", 3423526, "0xf9b081763af55e252f28fbe6bf4bc64d316273b1f43acb5abf5fe9dd6625756c"},
    {"blake2b_shifts", "5610nulls", "", 7434820, "0x5c5f38a995339b9c647393ddefd551733576cad91494fb37da319a358fd5cee8"},
    {"blake2b_shifts", "8415nulls", "", 12043105, "0x15227c2fcfed8f244f875778e2db8406a202048efa0a7d1ce93b51e22c4fb643"},
    {"blake2b_shifts", "65536nulls", "", 235460503, "0x457a6b29717d80ba6146b01c94cec0e687d4e14f0f8042fa5b5d4027f0df085b"},
    {"elliptic_curve", "generateStealthAddress", "", 1960625,
     "0x54e87ada0ffcdfa47ee400afe30db4a4a8d4fda378bbd6dafbe478829070d6f8"},
    {"jump_around", "empty", "", 49153, kEmptyHash},
    {"loop_with_many_jumpdests", "empty", "", 7987882, kEmptyHash},
    {"memory_grow_mload", "nogrow", "", 57356, kEmptyHash},
    {"memory_grow_mload", "by1", "", 57772, kEmptyHash},
    {"memory_grow_mload", "by16", "", 71700, kEmptyHash},
    {"memory_grow_mload", "by32", "", 102409, kEmptyHash},
    {"memory_grow_mstore", "nogrow", "", 61452, kEmptyHash},
    {"memory_grow_mstore", "by1", "", 61868, kEmptyHash},
    {"memory_grow_mstore", "by16", "", 75796, kEmptyHash},
    {"memory_grow_mstore", "by32", "", 106505, kEmptyHash},
    {"mstore_stresstest", "getNftsRank", "", 1737676, "0x2ae96acfbb202bf071930f6e703668f1a1783a3502e8dab778cadbcc7dc21124"},
    {"sha1_divs", "empty", "", 36454, "0x212805f51ebd234c498758c090f251317266621073360c43057e8b611cbceda8"},
    {"sha1_divs", "1351", "", 786454, "0xb2a0c6d8df0c871aa293c37e940458a97ae38923df51ea549018788698561bd5"},
    {"sha1_divs", "2737", "", 1536375, "0x933edfa06306f526a7cf3a16671a8f2d4e237b62b50ff2a2f9fe09d324e6f08f"},
    {"sha1_divs", "5311", "", 3000286, "0x383bcbe6e5d2bf05bcf43d1297fe26cdc2189cd42688725965b86f178f7da95a"},
    {"sha1_divs", "65536", "", 36608742, "0x763c304b34930c99538c16f49807bc22ff965fb27d956b7e2007df4e93664049"},
    {"sha1_shifts", "empty", "", 35234, "0x212805f51ebd234c498758c090f251317266621073360c43057e8b611cbceda8"},
    {"sha1_shifts", "1351", "", 759785, "0xb2a0c6d8df0c871aa293c37e940458a97ae38923df51ea549018788698561bd5"},
    {"sha1_shifts", "2737", "", 1484254, "0x933edfa06306f526a7cf3a16671a8f2d4e237b62b50ff2a2f9fe09d324e6f08f"},
    {"sha1_shifts", "5311", "", 2898473, "0x383bcbe6e5d2bf05bcf43d1297fe26cdc2189cd42688725965b86f178f7da95a"},
    {"sha1_shifts", "65536", "", 35366434, "0x763c304b34930c99538c16f49807bc22ff965fb27d956b7e2007df4e93664049"},
    {"signextend", "zero", "", 96066, "0x290decd9548b62a8d60345a988386fc84ba6bc95484008f6362f93160ef3e563"},
    {"signextend", "one", "", 96066, "0xcbfe1ca6c1a1cb618054e0b40677f2051a74663a840e3d5c2c8906a34c585a84"},
    {"structarray_alloc", "getNftsRank", "", 1737676, "0x2ae96acfbb202bf071930f6e703668f1a1783a3502e8dab778cadbcc7dc21124"},
    {"swap_math", "computeSwapStep_1", "", 2480, "0x46b63cb62c3d7761d360cfecfc881cf99db80c295ff28fc8d72c925fbb334103"},
    {"swap_math", "computeSwapStep_2", "", 2232, "0x46b63cb62c3d7761d360cfecfc881cf99db80c295ff28fc8d72c925fbb334103"},
    {"swap_math", "computeSwapStep_3", "", 3179, "0x1a93994b03a198df814e0563e0219fd663af39227a4a719ef196ac05714bd78c"},
    {"swap_math", "computeSwapStep_4", "", 3505, "0x973e799b97b79052855b1578d77d871e6fd395c9f7e9945ce89100294ecaf04d"},
    {"swap_math", "computeSwapStep_5", "", 3097, "0xf9f2237285a5872589cee0dd6ae95e2cc5b9b7fd941f64cd16ba7f8da0b23392"},
    {"swap_math", "computeSwapStep_6", "", 2481, "0x5231d85ea1bfb61c3fde34014c70d2f5bbc891267c44e6b14ac7b5e5c44334ea"},
    {"swap_math", "computeSwapStep_7", "", 3148, "0xb4f10302d2cc16b5f653f8f7830ab45fd4d4577afa0acc54ac309da6b403c1b4"},
    {"swap_math", "computeSwapStep_8", "", 2232, "0xd37e262590567201e1adac22c418c691f49b71c16144afaa0f1d67adb08353c0"},
    {"swap_math", "computeSwapStep_9", "", 2233, "0x76ef176a777ff52e3de2a60b203a90bac3b25749b780abfd8693d7e5b856ef8d"},
    {"weierstrudel", "0", "", 47561, "0x99dc992aaf3d28c58b377edca9ff1d54d578e5eae5c49f29337807b2e357938a"},
    {"weierstrudel", "1", "", 130559, "0x1f3883f4e52dc5a7dabc3b53909adeb25c2d870dcfed046e4e2e5e63b609bff7"},
    {"weierstrudel", "3", "", 202241, "0x1cc217858e6c2d2711127ccdaab0e16e271b0851bfc94bbf91c14be5a55357e3"},
    {"weierstrudel", "9", "", 417881, "0x310e6b138bda87da55cb391ceeb679874260c29f2d846473c84060427f3166fb"},
    {"weierstrudel", "14", "", 598273, "0xc384bc0d2ceebeefaede64d93d077ebb617e9b5e740bd35f7ea2ac10a10566cf"},
};

// Calls f(case, input) for every input of every benchmark file.
template <class F>
void forEachBenchInput(F&& f) {
  for (const auto& file : BenchFiles()) {
    BenchCase c;
    std::string why;
    ASSERT_TRUE(LoadBenchCase(file, c, why)) << why;
    for (const auto& in : c.inputs) f(c, in);
  }
}

// Every input of every file has exactly one frozen result, and gets it.
TEST(ContractBenchmarks, ResultsAreFrozen) {
  std::map<std::pair<std::string, std::string>, const Frozen*> want;
  for (const auto& f : kFrozen) {
    ASSERT_TRUE(want.emplace(std::make_pair(f.file, f.label), &f).second) << f.file << "/" << f.label;
  }
  std::set<std::pair<std::string, std::string>> seen;
  forEachBenchInput([&](const BenchCase& c, const BenchInput& in) {
    auto key = std::make_pair(c.name, in.label);
    ASSERT_TRUE(seen.insert(key).second) << c.name << "/" << in.label << " appears twice";
    auto it = want.find(key);
    ASSERT_NE(it, want.end()) << c.name << "/" << in.label << " has no frozen result";
    const Frozen& f = *it->second;
    MemStateDB st = BenchState(c);
    BenchRun r = RunBench(c, in, st);
    EXPECT_EQ(r.result.err.text(), f.status) << c.name << "/" << in.label;
    EXPECT_EQ(r.gasUsed, f.gasUsed) << c.name << "/" << in.label;
    EXPECT_EQ(crypto::Keccak256Hash(std::span<const uint8_t>(r.result.ret)).Hex(), f.outputHash)
        << c.name << "/" << in.label;
  });
  EXPECT_EQ(seen.size(), std::size(kFrozen));
  EXPECT_EQ(seen.size(), 49u);
}

// A tracer that checks each step's charge: within one frame the gas at a
// step is the gas at the step before less that step's cost (calls and
// creates hand gas out and take it back, so the step after one is skipped).
class stepChecker final : public quietTracer {
 public:
  void CaptureState(uint64_t, OpCode op, uint64_t gas, uint64_t cost, const ScopeContext&, std::span<const uint8_t>,
                    int depth, const Error&) override {
    const bool handsGasOut = prevOp_ == CALL || prevOp_ == CALLCODE || prevOp_ == DELEGATECALL ||
                             prevOp_ == STATICCALL || prevOp_ == CREATE || prevOp_ == CREATE2;
    if (steps > 0 && depth == prevDepth_ && !handsGasOut && gas != prevGas_ - prevCost_) ++mismatches;
    ++steps;
    prevOp_ = op;
    prevGas_ = gas;
    prevCost_ = cost;
    prevDepth_ = depth;
  }
  void CaptureFault(uint64_t, OpCode, uint64_t, uint64_t, const ScopeContext&, int, const Error&) override {
    ++faults;
  }

  uint64_t steps = 0, mismatches = 0, faults = 0;

 private:
  OpCode prevOp_ = STOP;
  uint64_t prevGas_ = 0, prevCost_ = 0;
  int prevDepth_ = 0;
};

// The Istanbul set with every function wrapped, so no operation runs inline:
// the loop takes the general step and the table's function for each.
template <size_t I>
Error throughTable(uint64_t& pc, EVMInterpreter& in, ScopeContext& scope, Bytes& ret) {
  return istanbulInstructionSet()[I].execute(pc, in, scope, ret);
}
template <size_t... I>
JumpTable wrappedIstanbul(std::index_sequence<I...>) {
  JumpTable t = istanbulInstructionSet();
  ((t[I].execute = &throughTable<I>), ...);
  return t;
}
void useWrappedTable(EVM& evm) {
  static const JumpTable table = wrappedIstanbul(std::make_index_sequence<256>());
  evm.UseTable(&table);
}

// A view's time limit far off, with the least poll step: the loop holds the
// gas less a reserve and looks at the clock each time that runs short.
void underAFarLimit(EVM& evm) { evm.SetTimeLimit(std::chrono::steady_clock::now() + std::chrono::hours(1), TimePollMinGas); }

// The frozen results come out of every form of the loop: with a tracer
// (every step through the general step, each charge seen by the tracer),
// with no operation inline, and under a view's time limit that does not
// pass (a look every 65,536 gas), traced too. Inputs above 20M gas are left
// out (their smaller siblings run the same code).
TEST(ContractBenchmarks, FrozenInEveryLoopForm) {
  std::map<std::pair<std::string, std::string>, const Frozen*> want;
  for (const auto& f : kFrozen) want.emplace(std::make_pair(f.file, f.label), &f);
  int checked = 0;
  forEachBenchInput([&](const BenchCase& c, const BenchInput& in) {
    auto it = want.find(std::make_pair(c.name, in.label));
    ASSERT_NE(it, want.end()) << c.name << "/" << in.label;
    const Frozen& f = *it->second;
    if (f.gasUsed > 20'000'000) return;
    auto check = [&](const BenchRun& r, const char* form) {
      EXPECT_EQ(r.result.err.text(), f.status) << form << " " << c.name << "/" << in.label;
      EXPECT_EQ(r.gasUsed, f.gasUsed) << form << " " << c.name << "/" << in.label;
      EXPECT_EQ(crypto::Keccak256Hash(std::span<const uint8_t>(r.result.ret)).Hex(), f.outputHash)
          << form << " " << c.name << "/" << in.label;
    };
    stepChecker tracer;
    Config traced;
    traced.Debug = true;
    traced.Tracer = &tracer;
    MemStateDB st1 = BenchState(c);
    check(RunBench(c, in, st1, traced), "traced");
    EXPECT_GT(tracer.steps, 0u) << c.name << "/" << in.label;
    EXPECT_EQ(tracer.mismatches, 0u) << c.name << "/" << in.label;
    EXPECT_EQ(tracer.faults, 0u) << c.name << "/" << in.label;
    MemStateDB st2 = BenchState(c);
    check(RunBench(c, in, st2, {}, useWrappedTable), "table only");
    MemStateDB st3 = BenchState(c);
    check(RunBench(c, in, st3, {}, underAFarLimit), "under a far time limit");
    stepChecker limitedTracer;
    traced.Tracer = &limitedTracer;
    MemStateDB st4 = BenchState(c);
    check(RunBench(c, in, st4, traced, underAFarLimit), "traced under a far time limit");
    EXPECT_EQ(limitedTracer.mismatches, 0u) << c.name << "/" << in.label;
    ++checked;
  });
  const auto small = std::count_if(std::begin(kFrozen), std::end(kFrozen),
                                   [](const Frozen& f) { return f.gasUsed <= 20'000'000; });
  EXPECT_EQ(checked, small);
  EXPECT_GE(checked, 40);
}

// ABI decoding of call data after the 4-byte selector: the word at head
// position i, and the dynamic byte string whose offset is that word.
uint64_t abiWord(const Bytes& data, size_t at) {
  EXPECT_LE(at + 32, data.size());
  if (at + 32 > data.size()) return 0;
  for (size_t i = at; i < at + 24; ++i) EXPECT_EQ(data[i], 0) << "word at " << at << " exceeds 64 bits";
  uint64_t v = 0;
  for (size_t i = at + 24; i < at + 32; ++i) v = (v << 8) | data[i];
  return v;
}

Bytes abiBytes(const Bytes& data, size_t base, size_t headIndex) {
  uint64_t off = abiWord(data, base + 32 * headIndex);
  uint64_t len = abiWord(data, base + off);
  size_t start = base + off + 32;
  EXPECT_LE(start + len, data.size());
  if (start + len > data.size()) return {};
  return Bytes(data.begin() + start, data.begin() + start + len);
}

Bytes libb2Blake2b(const Bytes& msg, const Bytes& key, size_t outLen) {
  Bytes out(outLen);
  EXPECT_EQ(blake2b(out.data(), msg.data(), key.empty() ? nullptr : key.data(), outLen, msg.size(), key.size()), 0);
  return out;
}

// The digest the contract should return for its input, computed by OpenSSL
// or libb2; false for a contract that is not a hash function.
bool expectedDigest(const std::string& name, const Bytes& input, Bytes& out) {
  if (name == "sha1_divs" || name == "sha1_shifts") {
    // sha1(bytes) returns bytes20: the digest left-aligned in one word.
    Bytes msg = abiBytes(input, 4, 0);
    out.assign(32, 0);
    SHA1(msg.data(), msg.size(), out.data());
    return true;
  }
  if (name == "blake2b_huff") {
    // Raw call data: the digest length in the first word, then the message.
    size_t outLen = abiWord(input, 0);
    out = libb2Blake2b(Bytes(input.begin() + 32, input.end()), {}, outLen);
    return true;
  }
  if (name == "blake2b_shifts") {
    // blake2b(bytes input, bytes key, uint64 outlen) returns uint64[8]:
    // the digest as eight big-endian 64-bit words.
    Bytes msg = abiBytes(input, 4, 0), key = abiBytes(input, 4, 1);
    size_t outLen = abiWord(input, 4 + 64);
    Bytes digest = libb2Blake2b(msg, key, outLen);
    out.assign(digest.size() / 8 * 32, 0);
    for (size_t i = 0; i < digest.size() / 8; ++i) std::copy_n(digest.begin() + 8 * i, 8, out.begin() + 32 * i + 24);
    return true;
  }
  return false;
}

TEST(ContractBenchmarks, HashContractsMatchLibraries) {
  int checked = 0;
  forEachBenchInput([&](const BenchCase& c, const BenchInput& in) {
    Bytes want;
    if (!expectedDigest(c.name, in.data, want)) return;
    MemStateDB st = BenchState(c);
    BenchRun r = RunBench(c, in, st);
    ASSERT_FALSE(r.result.err) << c.name << "/" << in.label;
    EXPECT_EQ(common::Bytes2Hex(r.result.ret), common::Bytes2Hex(want)) << c.name << "/" << in.label;
    ++checked;
  });
  // Five inputs of each SHA-1 contract and of blake2b_huff, four of blake2b_shifts.
  EXPECT_EQ(checked, 19);
}

TEST(ContractBenchmarks, HexExpressions) {
  Bytes out;
  ASSERT_TRUE(parseHexExpr("0x01(3*ab)02", out));
  EXPECT_EQ(out, (Bytes{0x01, 0xab, 0xab, 0xab, 0x02}));
  ASSERT_TRUE(parseHexExpr("0x(2*0102)", out));
  EXPECT_EQ(out, (Bytes{1, 2, 1, 2}));
  ASSERT_TRUE(parseHexExpr("0x", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(parseHexExpr("0x1", out));
  EXPECT_FALSE(parseHexExpr("12", out));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::vm
