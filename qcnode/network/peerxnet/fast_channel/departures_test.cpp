#include "network/peerxnet/fast_channel/departures.h"

#include <gtest/gtest.h>

#include <string>

#include "network/peerxnet/fast_channel/fast_channel_test.h"
#include "util/clog/logcapture_test.h"

namespace qc::network::peerxnet::fast_channel {
namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr types::LocalTime kStart = 1'000 * kSec;

peer::Endpoint2 departureEndpoint(uint8_t i) {
  nodeid::NodeID id{};
  id[0] = i;
  return testing::TestEndpoint(id, 33000 + i);
}

// What keeps a removed member out of received lists, and what lets it in
// again: one that left, under any proof, until its own later word; one
// evicted, under its proof, for the filter time or until it or a member
// that reached it answers.
TEST(MemberDepartures, WhoStaysOutAndWhatLetsThemIn) {
  const Bytes proof{7}, other{8};
  const struct {
    const char* name;
    bool left;  // else evicted
    std::function<void(MemberDepartures&)> then;
    int64_t after;  // ns after the record
    bool keptOut;
    bool otherProofKeptOut;
  } cases[] = {
      {"left: out under any proof", true, nullptr, 1 * kSec, true, true},
      {"left: still out long after the eviction filter", true, nullptr, CHANNEL_EVICTED_FILTER_TIME + kSec, true,
       true},
      {"left: in again past the memory", true, nullptr, CHANNEL_DEPARTED_MEMORY_TIME, false, false},
      {"left: its word on its connection just after its report (sent before it) keeps it out", true,
       [](MemberDepartures& d) { (void)d.OwnWord(5, std::nullopt, kStart + 2 * kSec); }, 3 * kSec, true, true},
      {"left: its word on its connection later lets it in", true,
       [](MemberDepartures& d) { (void)d.OwnWord(5, std::nullopt, kStart + CHANNEL_LEAVE_WORD_MARGIN + kSec); },
       CHANNEL_LEAVE_WORD_MARGIN + 2 * kSec, false, false},
      {"left: a claim it made after its report (a new join) lets it in", true,
       [](MemberDepartures& d) { (void)d.OwnWord(5, kStart + 1, kStart + kSec); }, 2 * kSec, false, false},
      {"left: a claim made before its report keeps it out", true,
       [](MemberDepartures& d) { (void)d.OwnWord(5, kStart - 1, kStart + kSec); }, 2 * kSec, true, true},
      {"left: another member's word for it keeps it out", true,
       [](MemberDepartures& d) { (void)d.Vouched(5, kStart + kSec); }, 2 * kSec, true, true},
      {"evicted: out under its proof", false, nullptr, 1 * kSec, true, false},
      {"evicted: in again past the filter time", false, nullptr, CHANNEL_EVICTED_FILTER_TIME, false, false},
      {"evicted: its own word lets it in", false,
       [](MemberDepartures& d) { (void)d.OwnWord(5, std::nullopt, kStart + kSec); }, 2 * kSec, false, false},
      {"evicted: a member that reached it lets it in", false,
       [](MemberDepartures& d) { (void)d.Vouched(5, kStart + kSec); }, 2 * kSec, false, false},
  };
  for (const auto& c : cases) {
    MemberDepartures d;
    if (c.left) {
      EXPECT_TRUE(d.Left(5, proof, kStart, Bytes{0x1e}, kStart)) << c.name;
    } else {
      d.Evicted(5, proof, departureEndpoint(5), kStart);
    }
    if (c.then) c.then(d);
    EXPECT_EQ(d.KeepsOut(5, proof, kStart + c.after), c.keptOut) << c.name;
    EXPECT_EQ(d.KeepsOut(5, other, kStart + c.after), c.otherProofKeptOut) << c.name;
    EXPECT_FALSE(d.KeepsOut(6, proof, kStart + c.after)) << c.name;
  }
}

TEST(MemberDepartures, LeavesAndEvictionsTogether) {
  MemberDepartures d;
  // An eviction gives way to a leave, keeping the proof it had; a leave
  // stays when the member is evicted after it.
  d.Evicted(5, Bytes{7}, departureEndpoint(5), kStart);
  EXPECT_TRUE(d.Left(5, Bytes{}, kStart + 1, Bytes{0x1e}, kStart + 1));
  ASSERT_NE(d.Find(5), nullptr);
  EXPECT_EQ(d.Find(5)->kind, Departure::Left);
  EXPECT_EQ(d.Find(5)->memberProof, Bytes{7});
  d.Evicted(5, Bytes{7}, departureEndpoint(5), kStart + 2);
  EXPECT_EQ(d.Find(5)->kind, Departure::Left);
  // An older report gives way to none; a newer one replaces it.
  EXPECT_FALSE(d.Left(5, Bytes{7}, kStart, Bytes{0x1d}, kStart + 3));
  EXPECT_TRUE(d.Left(5, Bytes{7}, kStart + 5, Bytes{0x1f}, kStart + 3));
  EXPECT_TRUE(d.HasReport(Bytes{0x1f}));
  EXPECT_FALSE(d.HasReport(Bytes{0x1e}));
  // A report of a member heard from well after it is old news.
  (void)d.OwnWord(6, std::nullopt, kStart + CHANNEL_LEAVE_WORD_MARGIN + kSec);
  EXPECT_FALSE(d.Left(6, Bytes{9}, kStart, Bytes{0x2e}, kStart + CHANNEL_LEAVE_WORD_MARGIN + 2 * kSec));
  EXPECT_FALSE(d.HasLeft(6, kStart + CHANNEL_LEAVE_WORD_MARGIN + 2 * kSec));
  // The word that ends an eviction hands back the record; one that ends a
  // leave does not (the member joins anew).
  d.Evicted(8, Bytes{3}, std::nullopt, kStart);
  auto back = d.OwnWord(8, std::nullopt, kStart + kSec);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->memberProof, Bytes{3});
  EXPECT_FALSE(d.OwnWord(5, kStart + 6, kStart + kSec).has_value());
  EXPECT_EQ(d.Find(5), nullptr);
  // Leave reports for whole lists: the newest first, at most the bound.
  MemberDepartures many;
  for (uint32_t i = 1; i <= MAX_LEAVE_REPORTS_IN_LIST + 3; ++i)
    ASSERT_TRUE(many.Left(100 + i, Bytes{1}, kStart, Bytes{static_cast<uint8_t>(i)}, kStart + i));
  many.Evicted(99, Bytes{1}, std::nullopt, kStart + 99);
  const std::vector<Bytes> reports = many.LeaveReports(kStart + 100);
  ASSERT_EQ(reports.size(), MAX_LEAVE_REPORTS_IN_LIST);
  EXPECT_EQ(reports.front(), Bytes{static_cast<uint8_t>(MAX_LEAVE_REPORTS_IN_LIST + 3)});
  EXPECT_TRUE(many.LeaveReports(kStart + CHANNEL_DEPARTED_MEMORY_TIME + 40).empty());
}

// Past its bound the oldest record is forgotten, and that is counted and
// logged (at the first and every 1,024th), never silent.
TEST(MemberDepartures, PastTheBoundTheOldestRecordsAreForgottenCountedAndLogged) {
  MemberDepartures d;
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  for (uint32_t i = 0; i < MAX_DEPARTED_RECORDS + 5; ++i) d.Evicted(1000 + i, Bytes{1}, std::nullopt, kStart + i);
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(d.Len(), MAX_DEPARTED_RECORDS);
  EXPECT_EQ(d.Forgotten(), 5u);
  EXPECT_EQ(d.Find(1000 + 4), nullptr);
  EXPECT_NE(d.Find(1000 + 5), nullptr);
  EXPECT_EQ(logged->Count("removed-member records full (4096) : 1 oldest forgotten"), 1u);
  EXPECT_EQ(logged->Count("removed-member records full"), 1u);
}

TEST(MemberDepartures, EvictedMembersAreProbedWhileRemembered) {
  MemberDepartures d;
  d.Evicted(1, Bytes{1}, departureEndpoint(1), kStart);
  d.Evicted(2, Bytes{1}, std::nullopt, kStart);  // no endpoint: nothing to probe
  EXPECT_TRUE(d.Left(3, Bytes{1}, kStart, Bytes{3}, kStart));
  auto due = d.TakeDueProbes(kStart);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, 1u);
  EXPECT_EQ(due[0].second, departureEndpoint(1));
  // Early on at every pass; later every CHANNEL_PROBE_LATE_INTERVAL.
  EXPECT_EQ(d.TakeDueProbes(kStart + 10 * kSec).size(), 1u);
  const int64_t late = CHANNEL_PROBE_EARLY_TIME + kSec;
  EXPECT_EQ(d.TakeDueProbes(kStart + late).size(), 1u);
  EXPECT_TRUE(d.TakeDueProbes(kStart + late + 10 * kSec).empty());
  EXPECT_EQ(d.TakeDueProbes(kStart + late + CHANNEL_PROBE_LATE_INTERVAL).size(), 1u);
  // Its filter lifted: let into lists, still probed.
  d.LiftEvictionFilters();
  EXPECT_FALSE(d.KeepsOut(1, Bytes{1}, kStart + late + 20 * kSec));
  EXPECT_TRUE(d.KeepsOut(3, Bytes{1}, kStart + late + 20 * kSec));  // a leave stays
  EXPECT_EQ(d.TakeDueProbes(kStart + late + CHANNEL_PROBE_LATE_INTERVAL + 10 * kSec).size(), 0u);
  EXPECT_EQ(d.TakeDueProbes(kStart + late + 2 * CHANNEL_PROBE_LATE_INTERVAL).size(), 1u);
  // Past the bound per pass, the ones left out come first the next time.
  MemberDepartures many;
  for (uint8_t i = 1; i <= MAX_PROBES_PER_PASS + 4; ++i) many.Evicted(i, Bytes{1}, departureEndpoint(i), kStart);
  std::set<ChMemberID> seen;
  for (auto& p : many.TakeDueProbes(kStart)) seen.insert(p.first);
  EXPECT_EQ(seen.size(), MAX_PROBES_PER_PASS);
  for (auto& p : many.TakeDueProbes(kStart + kSec)) seen.insert(p.first);
  EXPECT_EQ(seen.size(), MAX_PROBES_PER_PASS + 4u);
  // Nothing past the memory.
  EXPECT_TRUE(many.TakeDueProbes(kStart + CHANNEL_DEPARTED_MEMORY_TIME).empty());
  EXPECT_EQ(many.Len(), 0u);
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_channel
