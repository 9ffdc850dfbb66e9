/*
 * Checks lookups in both directions, the moment at which the reverse map freezes, and first
 * lookups from several threads at once.
 */
#include "network/netsub/prober/mapcmd/mapcmd.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qc::network::netsub::prober::mapcmd {
namespace {

TEST(MapCmd, NumberAndStringOfKnownAndUnknownEntries) {
  MapCmd t({{"CMD_PING", 10090}, {"CMD_PONG", 10091}});
  // Unknown names give 0 and unknown numbers give empty text, so neither lookup signals a miss by
  // an error.
  EXPECT_EQ(t.Number("CMD_PING"), 10090);
  EXPECT_EQ(t.Number("CMD_NONE"), 0);
  EXPECT_EQ(t.Number(""), 0);
  EXPECT_EQ(t.String(10091), "CMD_PONG");
  EXPECT_EQ(t.String(0), "");
  EXPECT_EQ(t.String(65535), "");
}

TEST(MapCmd, ReverseMapIsBuiltOnceAtTheFirstStringCall) {
  MapCmd t({{"A", 1}});
  EXPECT_EQ(t.String(1), "A");
  t.Num["B"] = 2;
  EXPECT_EQ(t.Number("B"), 2);
  EXPECT_EQ(t.String(2), "");  // added after the reverse map was built
}

TEST(MapCmd, NamesAddedBeforeTheFirstStringCallAreFound) {
  MapCmd t;
  t.Num["X"] = 7;
  EXPECT_EQ(t.String(7), "X");
}

TEST(MapCmd, ConcurrentFirstLookupsAgree) {
  MapCmd t({{"A", 1}, {"B", 2}, {"C", 3}});
  std::vector<std::thread> ts;
  std::vector<std::string> got(8);
  // Each thread writes only its own element of the presized vector, so the results need no lock.
  // Thread 5 asks for 1 + 5 % 3 = 3 and must get "C".
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = t.String(static_cast<uint16_t>(1 + i % 3)); });
  for (auto& th : ts) th.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], std::string(1, static_cast<char>('A' + i % 3)));
}

}  // namespace
}  // namespace qc::network::netsub::prober::mapcmd
