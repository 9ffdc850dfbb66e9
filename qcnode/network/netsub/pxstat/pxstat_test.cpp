/*
 * Tests the packet and message statistics through their public functions, with a fake wall clock
 * so that rates come out exact. The tables, the switch and the clock are process-wide, so the
 * fixture clears or restores them around each test. Message tests record first, advance fakeNow,
 * then ask for a report; packet tests check totals, concurrent counting and the bound on records.
 */
#include "network/netsub/pxstat/pxstat.h"

#include <gtest/gtest.h>

#include <thread>

#include "types/core/round.h"

namespace qc::network::netsub::pxstat {
namespace {

types::WallTime fakeNow;
types::WallTime fakeClock() { return fakeNow; }

class PxStat : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetForTest();
    // Saved before the replacement, so that TearDown can put the real clock back.
    saved = types::GetNow;
    types::GetNow = fakeClock;
    fakeNow = types::WallTime(std::chrono::seconds(1700000000));
    INVESTIGATESTATMESSAGE = true;
  }
  void TearDown() override {
    types::GetNow = saved;
    INVESTIGATESTATMESSAGE = false;
    detail::ResetForTest();
  }
  types::WallTime (*saved)() = nullptr;
};

TEST_F(PxStat, PacketCountersAndTotal) {
  auto empty = CopyPacketStatsAsSlice();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], (PacketStat{"TOTAL"}));
  AddDataSentPacketStat("1.2.3.4:5", 1);
  AddDataSentPacketStat("1.2.3.4:5", 1);
  AddDataResentPacketStat("1.2.3.4:5", 1);
  AddAnkSentPacketStat("6.7.8.9:1", 1);
  AddDirectSentPacketStat("6.7.8.9:1", 1);
  AddDataRecvedPacketStat("nil", 1);
  AddAnkRecvedPacketStat("nil", 1);
  auto all = CopyPacketStatsAsSlice();
  // Three addresses and the TOTAL record.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back(), (PacketStat{"TOTAL", 2, 1, 1, 1, 1, 1}));
  for (const auto& s : all)
    if (s.Addr == "1.2.3.4:5") {
      EXPECT_EQ(s, (PacketStat{"1.2.3.4:5", 2, 1, 0, 0, 0, 0}));
    }
}

TEST_F(PxStat, ConcurrentCountsOnKnownAddresses) {
  AddDataSentPacketStat("a", 1);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      for (int i = 0; i < 1000; ++i) AddDataSentPacketStat("a", 1);
    });
  for (auto& th : ts) th.join();
  // One count from the setup call plus 4 threads times 1000.
  EXPECT_EQ(CopyPacketStatsAsSlice().back().DataSent, 4001u);
}

// The threads race to create the same 200 records. Lookup and creation share one exclusive lock,
// so each name gets one record: 200 plus TOTAL, and 4 times 200 counts.
TEST_F(PxStat, FirstCountsOnANewAddressFromManyTasksAreKept) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      for (int i = 0; i < 200; ++i) AddDataSentPacketStat("new-" + std::to_string(i), 1);
    });
  for (auto& th : ts) th.join();
  const auto all = CopyPacketStatsAsSlice();
  EXPECT_EQ(all.size(), 201u);
  EXPECT_EQ(all.back().DataSent, 800u);
}

// The clock stands still, so all records tie and each eviction empties the table: the 65th address
// finds 64 records, drops them and starts again. After 100000 addresses 32 remain, the newest
// among them.
TEST_F(PxStat, AddressRecordsAreBounded) {
  const int64_t saved = MaxPacketStats.load();
  MaxPacketStats = 64;
  for (int i = 0; i < 100000; ++i) AddDataRecvedPacketStat("10.0." + std::to_string(i) + ":1", 1);
  EXPECT_LE(PacketStatCount(), 64u);
  bool newest = false;
  for (const auto& st : CopyPacketStatsAsSlice()) newest |= st.Addr == "10.0.99999:1";
  EXPECT_TRUE(newest);
  // The checks above are EXPECT, which does not leave the test on failure, so the bound is
  // restored in that case too.
  MaxPacketStats = saved;
}

TEST_F(PxStat, ReportRatesOverTheTimeSincePreviousReport) {
  const std::string me(64, 'a');
  EXPECT_FALSE(GetPXNetStatMessage(me));  // baseline only
  // 25 messages of 100 bytes over 10 s become 25 tenths per second and 250 bytes per second.
  for (int i = 0; i < 25; ++i) InvestigateStatMessage(me, 0, 100, "MSG_A", ST_OUTGOING);
  InvestigateStatMessage(me, -2, 5000, "CMD_PING", ST_OUTGOING);   // never counted
  InvestigateStatMessage(me, 2, 5000, "MSG_B", ST_OUTGOING);       // never counted
  InvestigateStatMessage(me, 999, 5000, "invalid", ST_INCOMING);   // never counted
  for (int i = 0; i < 10; ++i) InvestigateStatMessage(me, 1, 30, "", ST_INCOMING2);
  fakeNow += std::chrono::seconds(10);
  auto r = GetPXNetStatMessage(me);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->OutgoingCount, 25);
  EXPECT_EQ(r->OutgoingSize, 250);
  EXPECT_EQ(r->OutgoingTotalCount, 25);
  EXPECT_EQ(r->MaxOutMessage, "MSG_A");
  EXPECT_EQ(r->MaxOutMessageCount, 25);
  EXPECT_EQ(r->Incoming2Count, 10);
  EXPECT_EQ(r->IncomingTotalSize, 30);
  EXPECT_EQ(r->OutgoingPeakCount, 25);
  EXPECT_EQ(r->PXNOutgoingCount, 0);

  // A second interval without traffic: rates fall to 0 because they measure growth, while the
  // peaks persist.
  fakeNow += std::chrono::seconds(10);
  auto quiet = GetPXNetStatMessage(me);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->OutgoingCount, 0);
  EXPECT_EQ(quiet->OutgoingSize, 0);
  EXPECT_EQ(quiet->MaxOutMessage, "");
  EXPECT_EQ(quiet->OutgoingPeakCount, 25);
  EXPECT_EQ(quiet->OutgoingPeakSize, 250);

  INVESTIGATESTATMESSAGE = false;
  EXPECT_FALSE(GetPXNetStatMessage(me));
}

TEST_F(PxStat, EntriesKeepSizesAndKeys) {
  const std::string me = "n";
  InvestigateStatMessage(me, 0, 50, "X", ST_OUTGOING);
  InvestigateStatMessage(me, 0, 0, "X", ST_OUTGOING);
  InvestigateStatMessage(me, 0, 20, "X", ST_OUTGOING);
  InvestigateStatMessage(me, -2, 7, "CMD_A", ST_INCOMING);
  InvestigateStatMessage(me, -2, 8, "CMD_B", ST_INCOMING);
  InvestigateStatMessage(me, 0, 9, "", ST_INCOMING_CHANNEL);
  // Kind 7 lies outside 0 to 6, so the channelIn count checked below stays 1.
  InvestigateStatMessage(me, 0, 9, "", 7);  // refused kind
  // Taken only after the last InvestigateStatMessage, which locks the same mutex itself.
  std::lock_guard<std::mutex> g(MtxStatMessage());
  StatMessage& s = GetStatMessageById(me);
  const ContentStatMessage& x = s.outgoing[0]["X"];
  EXPECT_EQ(x.totalCount, 3);
  EXPECT_EQ(x.totalSize, 70);
  EXPECT_EQ(x.maxSize, 50);
  EXPECT_EQ(x.minSize, 20);  // 0 cleared it, the next size set it again
  // Both commands share the key "in", since incoming kinds drop the type name.
  ASSERT_EQ(s.incoming[-2].size(), 1u);
  EXPECT_EQ(s.incoming[-2]["in"].totalCount, 2);
  EXPECT_EQ(s.incomingChannel[0]["channelIn"].totalCount, 1);
  EXPECT_EQ(s.incomingTrack.size(), 0u);
  StatMessage& fresh = GetStatMessageById("other");
  EXPECT_EQ(fresh.outgoing.size(), 5u);
  EXPECT_EQ(fresh.outgoingTrack.size(), 0u);
}

}  // namespace
}  // namespace qc::network::netsub::pxstat
