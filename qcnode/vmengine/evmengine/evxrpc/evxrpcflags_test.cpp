/*
 * Exercises the flags on local tables, where a parse touches nothing outside its test, and on the
 * process's own table, whose cells outlive a test. The local tables check defaults, the usage text
 * and which spellings of an integer are accepted. The process table is needed for ViewTimeLimit(),
 * which reads no other, so the test that sets it puts the old value back.
 */
#include "vmengine/evmengine/evxrpc/evxrpcflags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qc::vmengine::evmengine::evxrpc {
namespace {

TEST(EvxRpcFlags, AnIntegerWithItsDefaultAndUsage) {
  flags::FlagTable t("qcnode");
  const EvxRpcFlagCells c = RegisterEvxRpcFlags(t);
  ASSERT_TRUE(c.evxrpc);
  EXPECT_EQ(c.evxrpc->Get(), 0);
  EXPECT_EQ(RegisterEvxRpcFlags(t).evxrpc, c.evxrpc) << "registered again: the same cell";
  const std::string all = t.Usage();
  // rfind with position 0 can match only at the start, which makes this a prefix check: evxrpc
  // must be the first flag listed.
  EXPECT_EQ(all.rfind("Usage of qcnode:\n  -evxrpc int\n    \t-evxrpc=19595: ", 0), 0u) << all;
  // Cut before the second flag, whose non-zero default is printed as "(default 150)" and would
  // make the next check fail.
  const std::string usage = all.substr(0, all.find("\n  -evxviewtimeout"));
  EXPECT_EQ(usage.find("(default"), std::string::npos) << "a zero default is not shown: " << usage;
  // The listing says which engines the port serves: not the first.
  for (const char* says : {"second and\n    \tfurther VM engines", "first engine answers in process", "debug_requestVme"})
    EXPECT_NE(usage.find(says), std::string::npos) << says << " in " << usage;
}

TEST(EvxRpcFlags, WellFormedValuesAreKeptAndOthersRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: parsed
    int64_t want;     // the value after the parse
  };
  // Hexadecimal is accepted: 0x4c8b is 16384 + 3072 + 128 + 11 = 19595. When the flag is repeated
  // the last value wins, and 9223372036854775808 is one more than an int64_t holds.
  const std::vector<Case> cases = {
      {{"-evxrpc=19595"}, "", 19595},
      {{"--evxrpc", "19595"}, "", 19595},
      {{"-evxrpc=0x4c8b"}, "", 19595},
      {{"-evxrpc=-1"}, "", -1},
      {{"-evxrpc=1", "-evxrpc=2"}, "", 2},
      {{"-evxrpc=port"}, "invalid value \"port\" for flag -evxrpc: parse error", 0},
      {{"-evxrpc="}, "invalid value \"\" for flag -evxrpc: parse error", 0},
      {{"-evxrpc=1.5"}, "invalid value \"1.5\" for flag -evxrpc: parse error", 0},
      {{"-evxrpc=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -evxrpc: value out of range", 0},
      {{"-evxrpc"}, "flag needs an argument: -evxrpc", 0},
  };
  for (const Case& c : cases) {
    // A new table for each case, since neither the value nor the parsed state may carry over to
    // the next one.
    flags::FlagTable t("qcnode");
    const EvxRpcFlagCells f = RegisterEvxRpcFlags(t);
    EXPECT_EQ(t.Parse(c.args).text(), c.err) << ::testing::PrintToString(c.args);
    // Checked after refused input too: the cell must still hold its default of 0.
    EXPECT_EQ(f.evxrpc->Get(), c.want) << ::testing::PrintToString(c.args);
  }
}

// The views' time limit: 150 ms unless set, in milliseconds; 0 or less is
// no limit.
TEST(EvxRpcFlags, ViewTimeoutInMillisecondsWithItsDefault) {
  flags::FlagTable t("qcnode");
  const EvxRpcFlagCells c = RegisterEvxRpcFlags(t);
  ASSERT_TRUE(c.evxviewtimeout);
  EXPECT_EQ(c.evxviewtimeout->Get(), 150);
  const std::string usage = t.Usage();
  EXPECT_NE(usage.find("\n  -evxviewtimeout int\n    \t-evxviewtimeout=150: milliseconds a view"), std::string::npos)
      << usage;
  EXPECT_NE(usage.find("(default 150)"), std::string::npos) << usage;
  EXPECT_EQ(t.Parse({"-evxviewtimeout=40"}).text(), "");
  EXPECT_EQ(c.evxviewtimeout->Get(), 40);

  const EvxRpcFlagCells& process = EvxRpcFlags();
  // Kept as text because Set takes text; restored below for the tests that run later in this
  // process.
  const std::string saved = process.evxviewtimeout->String();
  struct Case {
    const char* value;
    int64_t wantMs;
  };
  for (const Case& k : {Case{"150", 150}, Case{"1", 1}, Case{"0", 0}, Case{"-5", 0}}) {
    ASSERT_FALSE(process.evxviewtimeout->Set(k.value));
    EXPECT_EQ(ViewTimeLimit(), std::chrono::milliseconds(k.wantMs)) << k.value;
  }
  ASSERT_FALSE(process.evxviewtimeout->Set(saved));
}

TEST(EvxRpcFlags, OnTheProcessTable) {
  const EvxRpcFlagCells& f = EvxRpcFlags();
  // Compares the cells' addresses, not their values: two separate cells holding 0 would pass a
  // value check.
  EXPECT_EQ(flags::CommandLine().Lookup("evxrpc").get(), f.evxrpc.get());
  EXPECT_EQ(&EvxRpcFlags(), &f);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc
