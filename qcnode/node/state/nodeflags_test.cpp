/*
 * Checks flag defaults and parsing, live reads through the process's table, the derived profiling
 * port and replacement in the key map. The parsing cases each use a private table, while the
 * live-read test works on the process-wide one and has to put its values back.
 */
#include "node/state/nodeflags.h"

#include <gtest/gtest.h>

namespace qc::node::state {
namespace {

TEST(NodeFlags, DefaultsAndParsedValues) {
  struct C {
    std::vector<std::string> args;
    bool rpc;
    int64_t port;
    bool pprof;
    std::string folder;
    bool reset;
    bool multi;
  };
  const std::vector<C> cases = {
      {{}, true, 9595, false, "test_db", false, false},
      {{"-rpc=false", "-rpcport", "9600", "-testpprof"}, false, 9600, true, "test_db", false, false},
      {{"-dbfolder=/data/n1", "-dbreset", "-multi=true"}, true, 9595, false, "/data/n1", true, true},
      // "-multi" takes no separate value: "false" ends parsing.
      {{"-multi", "false", "-dbreset"}, true, 9595, false, "test_db", false, true},
  };
  for (const auto& c : cases) {
    // A new table for each case keeps values parsed by one row from leaking into the defaults the
    // next row expects.
    flags::FlagTable t("node");
    NodeFlagCells f = RegisterNodeFlags(t);
    // Parse gives an error that tests true on failure, so ASSERT_FALSE demands success, even for
    // the row where parsing ends early at "false".
    ASSERT_FALSE(t.Parse(c.args)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.rpcEnabledByFlag->Get(), c.rpc);
    EXPECT_EQ(f.RpcPortSpecified->Get(), c.port);
    EXPECT_EQ(f.pprofEnabledByFlag->Get(), c.pprof);
    EXPECT_EQ(f.dbLocation->Get(), c.folder);
    EXPECT_EQ(f.resetDB->Get(), c.reset);
    EXPECT_EQ(f.multi->Get(), c.multi);
  }
}

TEST(NodeFlags, ProcessTableCellsAreReadLive) {
  const NodeFlagCells& f = NodeFlags();
  flags::FlagTable& t = flags::CommandLine();
  // The process table holds the very cells the package reads.
  EXPECT_EQ(t.Lookup("dbfolder"), f.dbLocation);
  EXPECT_EQ(t.Lookup("multi"), f.multi);
  // Registering again on the same table must return the existing cell; a second cell would leave
  // earlier readers with a value that parsing no longer updates.
  EXPECT_EQ(RegisterNodeFlags(t).rpcEnabledByFlag, f.rpcEnabledByFlag);
  const int64_t port = f.RpcPortSpecified->Get();
  ASSERT_FALSE(t.Parse({"-rpcport=9700", "-rpc=false"}));
  RpcFlags r = CurrentRpcFlags();
  EXPECT_EQ(r.rpcport, 9700);
  EXPECT_FALSE(r.rpc);
  // The process's table outlives this test, so the saved port and the default for "rpc" are set
  // again for whatever runs later in the program.
  ASSERT_FALSE(t.Set("rpcport", std::to_string(port)));
  ASSERT_FALSE(t.Set("rpc", "true"));
  EXPECT_EQ(CurrentRpcFlags().rpcport, port);
}

TEST(NodeFlags, ProfilingPort) {
  struct C {
    int64_t rpcport;
    std::optional<int> want;
  };
  const std::vector<C> cases = {
      {9595, 39595}, {0, 30}, {5535, 35535}, {1, 31}, {7, 37}, {6553, 36553}, {9999, 39999},
      {10000, std::nullopt}, {65535, std::nullopt}, {-1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PprofPortOf(c.rpcport), c.want) << c.rpcport;
}

TEST(NodeFlags, ChangeKeysReplaceOlderEntry) {
  RpcChangeKeys keys;
  types::Address a{};
  a[0] = 1;
  keys.Put(a, NextKey{nullptr, nullptr, 5});
  keys.Put(a, NextKey{nullptr, nullptr, 9});
  ASSERT_TRUE(keys.Find(a).has_value());
  // Round 9 together with a size of 1 shows that the second Put overwrote the entry of round 5
  // instead of being ignored or added beside it.
  EXPECT_EQ(keys.Find(a)->round, 9u);
  EXPECT_EQ(keys.Size(), 1u);
  keys.Erase(a);
  EXPECT_FALSE(keys.Find(a).has_value());
}

}  // namespace
}  // namespace qc::node::state
