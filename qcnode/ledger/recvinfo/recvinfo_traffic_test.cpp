// Receive-list answer sizes, their running sums, the difference-size
// histogram and the difference prints.
#include "ledger/recvinfo/recvinfo_traffic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/recvinfo/recvinfo_test.h"
#include "ledger/recvinfo/recvinfodef_test.h"
#include "ledger/store/testsupport_test.h"
#include "types/core/switches.h"

namespace qc::ledger::recvinfo {
namespace {

using namespace recvtest;

// Checks the size arithmetic, the running sums, the histogram layout and the log output of the
// holder's prints. Sizes and histogram are tested on local objects with fixed numbers. The sums
// are process-wide and never reset, so those tests take a copy first and compare differences. The
// print tests use a HolderFixture, set the debug switches through ScopedSetting and read what was
// logged from a CapturedLog.
TEST(RecvTraffic, AnswerSizes) {
  // A hash-list answer: its snapshot writes 4 bytes, no IBLT, a 10-byte
  // message difference and difference records of 20 and 30 bytes, with 5
  // bytes of flags and counts.
  RecvTrafficSizes hash = MeasureRecvTrafficOf(false, 0, 10, 500, 4, 20, 30);
  EXPECT_EQ(hash.newSize, 69);
  EXPECT_EQ(hash.nonTxRecvInfos, 4);
  EXPECT_EQ(hash.oldSize, 500);
  // A whole-list answer costs the whole list.
  RecvTrafficSizes all = MeasureRecvTrafficOf(true, 7, 10, 300, 4, 20, 30);
  // The IBLT size 7, the message difference 10 and the snapshot's 4 are passed in but must not
  // show up in the result.
  EXPECT_EQ(all.newSize, 300);
  EXPECT_EQ(all.nonTxRecvInfos, 0);
  // An empty snapshot still writes its receiver count.
  RecvInfoListSnapshot empty;
  // A present but empty map, so the 4 bytes measured below are the receiver count alone.
  empty.accountInfos = std::make_shared<AccountRecvInfoMap>();
  RecvTrafficSizes measured = MeasureRecvTraffic(false, 0, 0, &empty, &empty, nullptr, nullptr);
  EXPECT_EQ(measured.oldSize, 4);
  EXPECT_EQ(measured.nonTxRecvInfos, 4);
}

TEST(RecvTraffic, SumsAndStatisticLines) {
  const RecvTrafficTotals before = GetRecvTrafficTotals();
  std::vector<std::string> lines;
  RecordRecvTraffic(true, false, false, MeasureRecvTrafficOf(true, 0, 0, 300, 0, 0, 0), 1, 2,
                    [&](const std::string& l) { lines.push_back(l); });
  // One line for the answer, five sums, one of counts and the closing rule.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0],
            "iblt rcvinfo - B - q:1, a:2 - stat - <sendAll> - new size:300, old size:300, rate:100%, "
            "nonTxRecvInfos:0, rate O:0%, rate N:0%");
  // Only the start is compared, since the sums after it depend on what ran earlier in the process.
  EXPECT_EQ(lines[1].rfind("iblt rcvinfo - B - q:1, a:2 - stat - all sum - new size:", 0), 0u) << lines[1];
  EXPECT_EQ(lines[7], "iblt rcvinfo - B - q:1, a:2 - stat " + std::string(70, '-'));

  // One answer for each remaining method: useIblt alone is "hash/iblt" with 69 bytes, both flags
  // are "iblt" with 4 + 6 + 5 = 15, and neither is "hash" with 4 + 5 = 9. The null callback shows
  // that adding needs no printing.
  RecordRecvTraffic(false, true, false, MeasureRecvTrafficOf(false, 0, 10, 500, 4, 20, 30), 1, 2, nullptr);
  RecordRecvTraffic(false, true, true, MeasureRecvTrafficOf(false, 6, 0, 100, 4, 0, 0), 1, 2, nullptr);
  RecordRecvTraffic(false, false, false, MeasureRecvTrafficOf(false, 0, 0, 100, 4, 0, 0), 1, 2, nullptr);
  const RecvTrafficTotals t = GetRecvTrafficTotals();
  EXPECT_EQ(t.allCount - before.allCount, 4);
  EXPECT_EQ(t.sendAllDataCount - before.sendAllDataCount, 1);
  EXPECT_EQ(t.useIbltHashListCount - before.useIbltHashListCount, 1);
  EXPECT_EQ(t.useIbltCount - before.useIbltCount, 1);
  EXPECT_EQ(t.useHashListCount - before.useHashListCount, 1);
  // 300 + 500 + 100 + 100; the figure without whole-list answers, checked below, drops the 300.
  EXPECT_EQ(t.oldSizeSum - before.oldSizeSum, 1000);
  EXPECT_EQ(t.newSizeSum - before.newSizeSum, 300 + 69 + 15 + 9);
  EXPECT_EQ(t.oldSizeSumExceptSendAll - before.oldSizeSumExceptSendAll, 700);
  EXPECT_EQ(t.newSizeSumIbltHash - before.newSizeSumIbltHash, 69);
  EXPECT_EQ(t.newSizeSumIblt - before.newSizeSumIblt, 15);
  EXPECT_EQ(t.newSizeSumHash - before.newSizeSumHash, 9);
}

// Prints a fresh local histogram, so the process-wide one does not affect these checks.
std::vector<std::string> rttPrint(const std::vector<int>& values, int divCount, bool csv) {
  distribution d;
  for (int v : values) d.Add(v);
  return d.Print(divCount, "p:", csv);
}

TEST(RecvTraffic, HistogramSections) {
  // max 99 and 20 divisions: five values to a section.
  std::vector<int> wide;
  for (int v = 0; v <= 99; ++v) wide.push_back(v);
  std::vector<std::string> t = rttPrint(wide, 20, false);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], "p:" + [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "-------------+";
    return s;
  }());
  // 2 characters of prefix plus one cell of 14.
  EXPECT_EQ(t[1].substr(0, 2 + 14), "p:    0 ~    4 |");
  EXPECT_EQ(t[1].substr(t[1].size() - 14), "   95 ~   99 |");
  EXPECT_EQ(t[2].substr(0, 2 + 14), "p:        5    |");
  EXPECT_EQ(t[3], t[0]);
  std::vector<std::string> csv = rttPrint(wide, 20, true);
  EXPECT_EQ(csv[1].substr(0, 2 + 5), "p: 0~4,");

  // max 9 and 20 asked: ten divisions, one value each.
  std::vector<std::string> narrow = rttPrint({0, 3, 3, 9}, 20, false);
  // With max 9 the span is 10, so value k gets section k * 10 / 10 = k. Only the sections of 0, 3
  // and 9 hold values, hence three cells and not ten.
  EXPECT_EQ(narrow[1], "p:       0     |       3     |       9     |");
  EXPECT_EQ(narrow[2], "p:        1    |        2    |        1    |");
  EXPECT_EQ(rttPrint({0, 3, 3, 9}, 20, true)[1], "p: 0, 3, 9,");

  // Without values there are no sections, so nothing is appended to the prefix in any of the four
  // lines.
  const std::vector<std::string> none = rttPrint({}, 20, false);
  for (const std::string& l : none) EXPECT_EQ(l, "p:") << "an empty histogram prints the prefix alone";
}

TEST(RecvTraffic, DifferenceSize) {
  RecvDiffList more, diff;
  // Two different receivers with the same sender: the size counts receivers, so `more` contributes
  // 2.
  more.add(TestAddr(1), TestAddr(2), 3);
  more.add(TestAddr(4), TestAddr(2), 3);
  diff.add(TestAddr(5), TestAddr(2), 1);
  // (2 + 2 x 1 + 0) x 200 / (3 x 10)
  EXPECT_EQ(RecvIbltDiffSize(&more, &diff, nullptr, 10), 26);
  EXPECT_EQ(RecvIbltDiffSize(&more, &diff, nullptr, 0), 0);
}

using RecvIbltPrintTest = HolderFixture;

TEST_F(RecvIbltPrintTest, DifferenceListsEntryByEntry) {
  ledger::testing::ScopedSetting<bool> debugLog(types::TF_DEBUG_LOG, true);
  ledger::testing::ScopedSetting<bool> recvLog(types::TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG, true);
  CapturedLog log;
  // A null list logs its title with count 0 and no entries.
  h.debugPrintRecvIblt(nullptr, "less - q:0, a:3");
  EXPECT_TRUE(log.Has("less - q:0, a:3 in, count:0"));
  RecvDiffList d;
  d.add(TestAddr(1), TestAddr(2), 3);
  // Same receiver and sender at another height: two entries under one receiver, so the closing
  // count is 2.
  d.add(TestAddr(1), TestAddr(2), 4);
  h.debugPrintRecvIblt(&d, "more - q:0, a:3");
  // Addresses are shown by their first four bytes only.
  EXPECT_TRUE(log.Has("addr:01080000, sender:020f0000, height:3"));
  EXPECT_TRUE(log.Has("addr:01080000, sender:020f0000, height:4"));
  EXPECT_TRUE(log.Has("more - q:0, a:3 out, count:2"));
  // A confirmed count of 0 must neither divide by zero nor suppress the table; the count appears
  // in the prefix.
  h.DebugPrintRecvIblt(&d, nullptr, nullptr, 3, 0);
  EXPECT_TRUE(log.Has("rcvinf distrib:0:")) << "the histogram is printed with its prefix";
}

// Every switch off: the prints write nothing, the sums still count.
TEST_F(RecvIbltPrintTest, SilentWithTheSwitchesOff) {
  ledger::testing::ScopedSetting<bool> debugLog(types::TF_DEBUG_LOG, false);
  ledger::testing::ScopedSetting<bool> recvLog(types::TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG, false);
  CapturedLog log;
  RecvDiffList d;
  d.add(TestAddr(1), TestAddr(2), 3);
  const RecvTrafficTotals before = GetRecvTrafficTotals();
  // The lists are not empty and the count is not 0, so only the switch can keep this call silent.
  h.DebugPrintRecvIblt(&d, &d, &d, 3, 5);
  h.DebugRecvLog("x %v", 1);
  RecvInfoListSnapshot empty;
  // The one call here that reaches the sums, which accounts for the difference of 1 checked at the
  // end.
  h.DebugPrintRecvInfoTrafficStatistics(false, true, true, 3, 0, 0, &empty, &empty, nullptr, nullptr);
  DebugRecvInfoSizePrint(20, "p:", false);
  // The streamed message is evaluated only on failure, when there is a first line to show.
  EXPECT_TRUE(log.log->lines.empty()) << log.log->lines.front();
  EXPECT_EQ(GetRecvTrafficTotals().allCount - before.allCount, 1);
}

}  // namespace
}  // namespace qc::ledger::recvinfo
