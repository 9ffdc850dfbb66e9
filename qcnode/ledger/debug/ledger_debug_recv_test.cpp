// The ledger's receive-list prints and its eviction-record walk.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ledger/ledger_test.h"
#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfodef_test.h"
#include "types/core/switches.h"

namespace qc::ledger {
namespace {

using testing::Addr;
using testing::LedgerEnv;
using testing::ScopedSetting;

TEST(LedgerRecvPrint, DetailFromTheStartRoundUnderItsSwitches) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  // Both list switches are set explicitly, so the result does not depend on their defaults, and
  // they return to their old values when the test ends.
  ScopedSetting<bool> tx(types::TF_TEST_TX_RECV_LIST_LOG, true);
  ScopedSetting<bool> inc(types::TF_TEST_INCENTIVE_RECV_LIST_LOG, false);
  recvinfo::recvtest::CapturedLog log;
  l.PrintReceiveInfoDetail("t", 0);
  EXPECT_TRUE(log.log->lines.empty()) << "round 0 lies before the default start round 1";
  l.PrintReceiveInfoDetail("t", 5);
  EXPECT_TRUE(log.Has("N0#07 : t tx recv list start > round : 5"));
  // This line comes from the dump itself, so it shows that the list was printed and not just its
  // markers.
  EXPECT_TRUE(log.Has("tag : [0007] > DebugDumpTxRecvInfos"));
  EXPECT_TRUE(log.Has("N0#07 : t tx recv list end > round : 5"));
  EXPECT_FALSE(log.Has("incentive recv list")) << "the incentive list has its own switch";
}

// printRecvLog keeps the cached receive-hash trees of the last rounds and
// puts the switches it raised back.
TEST(LedgerRecvPrint, PrintOfARoundTrimsTheTreeCache) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  ScopedSetting<bool> tx(types::TF_TEST_TX_RECV_LIST_LOG, false);
  ScopedSetting<bool> mismatch(types::TF_TEST_RECV_HASH_MISMATCH_LOG, true);
  const unsigned recvLevel = util::clog::L_RecvListLog.load();
  // Empty trees are enough here, since only the round keys that survive the trim are checked.
  for (RoundNum r = 1; r <= 12; ++r)
    l.recvInfos.cachedRecvHashMerkleTree[r] = std::make_shared<recvinfo::RecvHashMerkleTree>();
  recvinfo::recvtest::CapturedLog log;
  roundstate::RoundState rs;
  // GetRound takes its value from this field, as the expected round:10 shows.
  rs.Core.NextRound = 10;
  l.DebugPrintRecvHashMismatch(rs);
  EXPECT_TRUE(log.Has("N0#07 : PushRoundState > rs round:10"));
  // The two spaces after the colon come from the empty title that printRecvLog passes.
  EXPECT_TRUE(log.Has("N0#07 :  tx recv list start > round : 10")) << "printed with the list switch raised";
  // A fatal check, because the next line dereferences begin().
  ASSERT_FALSE(l.recvInfos.cachedRecvHashMerkleTree.empty());
  EXPECT_EQ(l.recvInfos.cachedRecvHashMerkleTree.begin()->first, 5u) << "rounds 1 to 4 are dropped";
  EXPECT_FALSE(types::TF_TEST_TX_RECV_LIST_LOG);
  EXPECT_EQ(util::clog::L_RecvListLog.load(), recvLevel);
}

TEST(LedgerRecvPrint, EvictRecordsOfTheLedgerInAddressOrder) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  ScopedSetting<bool> oldCheck(types::TF_USE_NEW_EVICT_CHECK, false);
  // Address 3 goes in before address 1, so insertion order would give the wrong sequence. The pair
  // is destination, then round.
  l.accounts.evictRecord.infos[Addr(3)] = {2, 40};
  l.accounts.evictRecord.infos[Addr(1)] = {1, 30};
  std::vector<std::tuple<uint8_t, ShardNum, types::TxRoundNum>> seen;
  l.DebugEnumEvictRecords([&](const Address& a, ShardNum s, types::TxRoundNum r) { seen.emplace_back(a[0], s, r); });
  EXPECT_EQ(seen, (std::vector<std::tuple<uint8_t, ShardNum, types::TxRoundNum>>{{1, 1, 30}, {3, 2, 40}}));

  // This nests inside oldCheck. Destruction runs in reverse, so the switch first returns to false
  // and then to the value it had before the test.
  ScopedSetting<bool> newCheck(types::TF_USE_NEW_EVICT_CHECK, true);
  // The two triples of the first walk must go, or the emptiness check below would fail.
  seen.clear();
  l.DebugEnumEvictRecords([&](const Address& a, ShardNum s, types::TxRoundNum r) { seen.emplace_back(a[0], s, r); });
  EXPECT_TRUE(seen.empty()) << "the world has no evicted node";
}

}  // namespace
}  // namespace qc::ledger
