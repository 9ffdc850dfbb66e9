// Every public contract benchmark runs to a normal stop without error.
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/vm/benchdata_test.h"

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
