/*
 * Drives the peer timer table and its light variant through a fake clock, so that time passes only
 * when a test advances it and limits can be tested to the nanosecond. Alive state, ban state and
 * ping times of an id are tested through separate calls. Bans are set by one call and lifted only
 * by a renewal pass or an explicit reset, so many tests advance the clock first and then renew.
 * The last group shrinks or fills the tables to show which records give way when a table is full.
 */
#include "network/netsub/prober/ptimer/ptimer.h"

#include <gtest/gtest.h>

#include "network/netsub/prober/prenv/prenv.h"
#include "network/netsub/prober/ptimer/fakeclock_test.h"
#include "types/core/switches.h"

namespace qc::network::netsub::prober::ptimer {
namespace {

using testing::FakeClock;
using types::TimeNanosecond;
using types::TimeSecond;

constexpr const char* kSelf = "self-id";
constexpr const char* kPeer = "peer-id";

TEST(Ptimer, IgnoredIdIsAliveAndNeverBanned) {
  FakeClock clock;
  Ptimer t({kSelf});
  EXPECT_TRUE(t.IsAliveTime(kSelf, false, clock.Now()));
  EXPECT_FALSE(t.IsBanTime(kSelf, 0));
  // The ban is stored even for an ignored id. IsBanTime answers false without regard to it, while
  // isBanTime below reads the record and answers true.
  t.BanAliveTime(kSelf, 0);  // whatever its record says
  clock.Advance(1000 * TimeSecond);
  EXPECT_TRUE(t.IsAliveTime(kSelf, false, clock.Now()));
  EXPECT_FALSE(t.IsBanTime(kSelf, 0));
  EXPECT_TRUE(t.isBanTime(kSelf, 0));
}

// Queries, resets and expiry of an unknown id must not create a record, as the final count of 0
// shows. HowLongAfterBan tells "no ban" from "banned just now" by the second value of its pair.
TEST(Ptimer, IdWithoutRecord) {
  FakeClock clock;
  Ptimer t({});
  EXPECT_FALSE(t.IsAliveTime(kPeer, true, clock.Now()));
  EXPECT_FALSE(t.IsBanTime(kPeer, 0));
  EXPECT_EQ(t.GetLifeTime(kPeer), TimeDuration{});
  EXPECT_EQ(t.HowLongAfterBan(kPeer), std::make_pair(TimeDuration{}, false));
  EXPECT_FALSE(t.ResetAliveTimeIfExist(kPeer));
  t.ExpireAliveTime(kPeer);
  t.ResetBanTime(kPeer);
  EXPECT_EQ(t.LifeTimeCount(), 0u);
}

TEST(Ptimer, AliveBoundaryAndExpiry) {
  FakeClock clock;
  Ptimer t({});
  t.ResetAliveTime(kPeer, 2);
  const LocalTime at = clock.Now();
  struct Case {
    TimeDuration after;
    bool alive;
  };
  // The alive window is half open: one nanosecond short of 90 s is alive, exactly 90 s is dead.
  // The time is passed as an argument, so the fake clock itself stays where it is.
  const Case cases[] = {{0, true}, {90 * TimeSecond - TimeNanosecond, true}, {90 * TimeSecond, false}, {91 * TimeSecond, false}};
  for (const auto& c : cases) EXPECT_EQ(t.IsAliveTime(kPeer, false, at + c.after.ns), c.alive) << c.after.String();

  t.BanAliveTime(kPeer, 2);
  // Expiry ages the record to at least 91 s, just past the window. The next check includes banned
  // records, so its false comes from the age and not from the ban set above.
  t.ExpireAliveTime(kPeer);
  EXPECT_FALSE(t.IsAliveTime(kPeer, true, clock.Now()));
  EXPECT_GE(t.GetLifeTime(kPeer), 91 * TimeSecond);
  EXPECT_TRUE(t.IsBanTime(kPeer, 2));  // ban state untouched
  t.ResetAliveTime(kPeer, 2);
  EXPECT_TRUE(t.IsAliveTime(kPeer, true, clock.Now()));
}

TEST(Ptimer, BannedRecordCountsAsDeadUnlessIncluded) {
  FakeClock clock;
  Ptimer t({});
  t.ResetAliveTime(kPeer, 1);
  t.BanAliveTime(kPeer, 1);
  EXPECT_FALSE(t.IsAliveTime(kPeer, false, clock.Now()));
  EXPECT_TRUE(t.IsAliveTime(kPeer, true, clock.Now()));
  // Including banned records lifts only the ban test; the 90 s limit still applies.
  EXPECT_FALSE(t.IsAliveTime(kPeer, true, clock.Now() + (90 * TimeSecond).ns));
  // Banned for its own shard only.
  EXPECT_FALSE(t.IsBanTime(kPeer, 3));
  EXPECT_TRUE(t.IsBanTime(kPeer, 1));
  // An alive refresh keeps the ban and the shard, whatever shard it names.
  t.ResetAliveTime(kPeer, 7);
  EXPECT_TRUE(t.IsBanTime(kPeer, 1));
  EXPECT_EQ(t.GetStatus(kPeer)->SID, 1);
}

TEST(Ptimer, BanOfUnknownIdCreatesRecord) {
  FakeClock clock;
  Ptimer t({});
  t.BanAliveTime(kPeer, 4);
  const auto s = t.GetStatus(kPeer);
  ASSERT_TRUE(s.has_value());
  // The new record takes the current time as both alive time and ban time, which is why a banned
  // id that was unknown before still counts as alive when bans are included.
  EXPECT_EQ(*s, (TimeStatus{TimeDuration(clock.Now()), TimeDuration(clock.Now()), 240 * TimeSecond, true, 4}));
  EXPECT_TRUE(t.IsAliveTime(kPeer, true, clock.Now()));
}

TEST(Ptimer, BanLadder) {
  // Bans released without decay between them: 240, 480, 960, 1920, then
  // 3840 > 3600 falls back to 240.
  FakeClock clock;
  Ptimer t({});
  const int64_t want[] = {240, 480, 960, 1920, 240, 480};
  for (int64_t w : want) {
    t.BanAliveTime(kPeer, 0);
    EXPECT_EQ(t.GetStatus(kPeer)->intervalReleaseBan, w * TimeSecond) << w;
    // Stops one nanosecond before the end, where a renewal must not release yet. The next
    // nanosecond makes the interval complete, and only the renewal after it clears the ban.
    clock.Advance(TimeDuration(w * TimeSecond) - TimeNanosecond);
    t.RenewBannedAlives(60 * TimeSecond);
    EXPECT_TRUE(t.IsBanTime(kPeer, 0)) << "released early at " << w;
    clock.Advance(TimeNanosecond);
    EXPECT_TRUE(t.IsBanTime(kPeer, 0)) << "the ban test looks at no clock";
    t.RenewBannedAlives(60 * TimeSecond);
    EXPECT_FALSE(t.IsBanTime(kPeer, 0));
    // The kept interval is what the next ban doubles; clearing it at release would make each ban
    // in the list 240 s long.
    EXPECT_EQ(t.GetStatus(kPeer)->intervalReleaseBan, w * TimeSecond) << "release keeps the interval";
    EXPECT_EQ(t.GetStatus(kPeer)->banTime, TimeDuration{});
  }
}

TEST(Ptimer, DoubledIntervalAtAndAboveCap) {
  // Climb the ladder by released bans, let the interval decay by 30 s per
  // renewal, and look at the next ban.
  FakeClock clock;
  struct Case {
    int bans;         // released bans before the decay: 1 -> 240, 4 -> 1920
    int decaySteps;   // renewals of 60 s while unbanned
    int64_t decayed;  // the interval then
    int64_t next;     // the next ban
  };
  const Case cases[] = {
      {4, 4, 1800, 3600},  // doubled to exactly 3600: kept
      {4, 1, 1890, 240},   // 3780 > 3600: back to 240
      {1, 5, 90, 240},     // 180 < 240: raised to 240
      {1, 8, 0, 240},
      {2, 2, 420, 840},
  };
  for (const auto& c : cases) {
    Ptimer t({});
    for (int i = 0; i < c.bans; ++i) {
      t.BanAliveTime(kPeer, 0);
      // Advancing by exactly the stored interval is enough for the next renewal to release the
      // ban.
      clock.Advance(t.GetStatus(kPeer)->intervalReleaseBan);
      t.RenewBannedAlives(60 * TimeSecond);  // releases; no decay in the same pass
      ASSERT_FALSE(t.IsBanTime(kPeer, 0));
    }
    // The clock stands still here: the decay follows the argument, half of it per pass. Four
    // passes of 60 s take 1920 down by 4 * 30 to 1800, and the next ban doubles that to 3600.
    for (int i = 0; i < c.decaySteps; ++i) t.RenewBannedAlives(60 * TimeSecond);
    EXPECT_EQ(t.GetStatus(kPeer)->intervalReleaseBan, c.decayed * TimeSecond) << c.decayed;
    t.BanAliveTime(kPeer, 0);
    EXPECT_EQ(t.GetStatus(kPeer)->intervalReleaseBan, c.next * TimeSecond) << c.decayed;
  }
}

TEST(Ptimer, DecayOfUnbannedIntervals) {
  FakeClock clock;
  struct Case {
    int64_t interval, after;
  };
  // From 20 the 30 s step would go below zero, so the result stops at 0.
  const Case cases[] = {{240, 210}, {20, 0}, {30, 0}, {0, 0}};
  for (const auto& c : cases) {
    Ptimer t({});
    t.BanAliveTime(kPeer, 0);
    t.ResetAliveTime(kPeer, 0);
    // Put the wanted interval in place: ban, release.
    clock.Advance(240 * TimeSecond);
    t.RenewBannedAlives(0);
    ASSERT_FALSE(t.IsBanTime(kPeer, 0));
    // Steps down from 240 by 30 per pass without going below the wanted interval. For 240 no pass
    // runs; for 30 and for 20 seven passes end at 30; for 0 eight passes end at 0.
    for (int64_t v = 240; v - 30 >= c.interval; v -= 30) t.RenewBannedAlives(60 * TimeSecond);
    // 20 is no multiple of 30 away from 240, so a shorter renewal of 20 s takes off the last 10.
    if (c.interval == 20) t.RenewBannedAlives(2 * (30 - 20) * TimeSecond);  // 30 -> 20
    ASSERT_EQ(t.GetStatus(kPeer)->intervalReleaseBan, c.interval * TimeSecond);
    t.RenewBannedAlives(60 * TimeSecond);
    EXPECT_EQ(t.GetStatus(kPeer)->intervalReleaseBan, c.after * TimeSecond) << c.interval;
  }
}

TEST(Ptimer, ResetBanTimeClearsInterval) {
  FakeClock clock;
  Ptimer t({});
  t.BanAliveTime(kPeer, 2);
  // A ban on top of a running ban climbs the ladder too, without a release in between.
  t.BanAliveTime(kPeer, 2);  // banned again from now: 480
  EXPECT_EQ(t.GetStatus(kPeer)->intervalReleaseBan, 480 * TimeSecond);
  clock.Advance(5 * TimeSecond);
  EXPECT_EQ(t.HowLongAfterBan(kPeer), std::make_pair(5 * TimeSecond, true));
  const TimeDuration alive = t.GetStatus(kPeer)->aliveTime;
  // Unlike a release by renewal, this also zeroes the interval, so the next ban starts at 240
  // again instead of 960. Alive time and shard stay.
  t.ResetBanTime(kPeer);
  EXPECT_EQ(*t.GetStatus(kPeer), (TimeStatus{alive, TimeDuration{}, TimeDuration{}, false, 2}));
  t.BanAliveTime(kPeer, 2);
  EXPECT_EQ(t.GetStatus(kPeer)->intervalReleaseBan, 240 * TimeSecond);
}

TEST(Ptimer, ResetIfNotExistNeverTouchesRecord) {
  FakeClock clock;
  Ptimer t({});
  // The third argument becomes the alive time, here 50 s in the past. The second call names a
  // newer time and another shard, and neither may reach the existing record.
  t.ResetAliveTimeIfNotExist(kPeer, 3, TimeDuration(clock.Now() - (50 * TimeSecond).ns));
  EXPECT_EQ(t.GetLifeTime(kPeer), 50 * TimeSecond);
  EXPECT_EQ(t.GetStatus(kPeer)->SID, 3);
  t.ResetAliveTimeIfNotExist(kPeer, 9, TimeDuration(clock.Now()));
  EXPECT_EQ(t.GetLifeTime(kPeer), 50 * TimeSecond);
  EXPECT_EQ(t.GetStatus(kPeer)->SID, 3);
  EXPECT_TRUE(t.ResetAliveTimeIfExist(kPeer));
  EXPECT_EQ(t.GetLifeTime(kPeer), TimeDuration{});
  t.RemoveAliveTime(kPeer);
  EXPECT_FALSE(t.GetStatus(kPeer).has_value());
}

TEST(Ptimer, PingRule) {
  // The same steps must hold with the deterministic switch off and on. The switch is process-wide,
  // so the old value is put back at the end of each round.
  for (bool det : {false, true}) {
    const bool saved = types::TF_DETERMINISTIC_RANDOM_FOR_TEST;
    types::TF_DETERMINISTIC_RANDOM_FOR_TEST = det;
    FakeClock clock;
    Ptimer t({});
    struct Step {
      TimeDuration advance;
      bool setTry;
      bool want;
    };
    const Step steps[] = {
        {0, false, true},                             // first question: yes, starts the period
        {0, false, false},                            // at once again: no
        {899 * TimeSecond, false, false},             //
        {TimeSecond, false, true},                    // 900 s after the first: yes
        {TimeSecond, false, true},                    // and yes again: answering moves nothing
        {0, true, false},                             // SetPingTry restarts the 900 s
        {900 * TimeSecond - TimeNanosecond, false, false},
        {TimeNanosecond, false, true},
    };
    for (const auto& s : steps) {
      // Order matters: the clock moves first, then the attempt is recorded, then the question is
      // asked. That is how the sixth step gets a no although 900 s had already passed.
      clock.Advance(s.advance);
      if (s.setTry) t.SetPingTry(kPeer);
      EXPECT_EQ(t.IsPingAvailable(kPeer), s.want) << det;
    }
    EXPECT_EQ(t.PingCount(), 1);
    types::TF_DETERMINISTIC_RANDOM_FOR_TEST = saved;
  }
}

TEST(Ptimer, IgnoreList) {
  // Only the first id of the constructor's list is ignored, so "b" is not.
  Ptimer two({"a", "b"});
  EXPECT_TRUE(two.isIgnoredId("a"));
  EXPECT_FALSE(two.isIgnoredId("b"));
  Ptimer none({});
  EXPECT_FALSE(none.isIgnoredId(""));
  // Adding an id that is already there gives 0. The calls below give 1, even the one past the end,
  // so the result does not tell whether the list changed.
  EXPECT_EQ(two.AddIgnoredId("a", -1), 0);
  EXPECT_EQ(two.AddIgnoredId("c", 5), 1);  // past the end: nothing changes
  EXPECT_FALSE(two.isIgnoredId("c"));
  EXPECT_EQ(two.AddIgnoredId("c", -1), 1);
  EXPECT_TRUE(two.isIgnoredId("c"));
  EXPECT_EQ(two.AddIgnoredId("d", 0), 1);  // replaces entry 0
  EXPECT_TRUE(two.isIgnoredId("d"));
  EXPECT_FALSE(two.isIgnoredId("a"));
}

TEST(PtimerLite, IntervalFiring) {
  FakeClock clock;
  // With interval 0 each call counts as elapsed. The second value turns true at the third call and
  // stays true, so reaching the limit does not restart the count.
  PtimerLite c = NewPtimerLite().SetInterval(0);
  EXPECT_EQ(c.ElapsedIntervalCounter(3), std::make_pair(true, false));
  EXPECT_EQ(c.ElapsedIntervalCounter(3), std::make_pair(true, false));
  EXPECT_EQ(c.ElapsedIntervalCounter(3), std::make_pair(true, true));
  EXPECT_EQ(c.ElapsedIntervalCounter(3).second, true);

  // 3.5 intervals late: three firings, then none.
  PtimerLite p = NewPtimerLite().SetInterval(10 * TimeSecond);
  EXPECT_FALSE(p.ElapsedInterval());
  clock.Advance(35 * TimeSecond);
  // Asks without using up a firing: all three due firings still follow.
  EXPECT_TRUE(p.ElapsedIntervalWoCheckpoint());
  // Each firing moves the checkpoint on by one interval, not to the present, so the time since it
  // goes 35, 25, 15, 5.
  EXPECT_TRUE(p.ElapsedInterval());
  EXPECT_TRUE(p.ElapsedInterval());
  EXPECT_TRUE(p.ElapsedInterval());
  EXPECT_FALSE(p.ElapsedInterval());
  EXPECT_EQ(p.Since(), 5 * TimeSecond);  // the phase is kept

  // Makes the next check fire although only 5 s of the 10 s interval have passed.
  p.CheckStart();
  EXPECT_TRUE(p.ElapsedInterval());
  p.RandomCheckPoint(0);
  EXPECT_EQ(p.GetCheckPoint(), TimeDuration(clock.Now()));
  // The chosen point is random, so only its bound can be tested.
  p.RandomCheckPoint(5 * TimeSecond);
  EXPECT_LE(p.Since(), 5 * TimeSecond);
  clock.Advance(2 * TimeSecond);
  p.CheckPoint(TimeDuration(clock.Now()));
  clock.Advance(3 * TimeSecond);
  // SinceCheck returns the elapsed time and moves the checkpoint to now, which leaves 0 for the
  // next line.
  EXPECT_EQ(p.SinceCheck(), 3 * TimeSecond);
  EXPECT_EQ(p.Since(), TimeDuration{});
  EXPECT_EQ(p.Since(TimeDuration(clock.Now() - 7)), TimeDuration(7));

  Ptimer t({});
  t.SetInterval(10 * TimeSecond);
  t.CheckPoint();
  EXPECT_FALSE(t.ElapsedInterval());
  clock.Advance(10 * TimeSecond);
  EXPECT_TRUE(t.ElapsedIntervalWoCheckpoint());
  EXPECT_TRUE(t.ElapsedInterval());
  // The second argument stands in for the current time, so the result is 4 ns without moving the
  // clock.
  EXPECT_EQ(t.Since(TimeDuration(clock.Now()), clock.Now() + 4), TimeDuration(4));
}

// Settings of the table bounds, restored after each test.
class PtimerBounds : public ::testing::Test {
 protected:
  // The bounds are process-wide, so a test that lowers one would otherwise change the tests that
  // run after it.
  void SetUp() override {
    savedTimer_ = prenv::MaxTimerRecords;
    savedPing_ = prenv::MaxPingRecords;
  }
  void TearDown() override {
    prenv::MaxTimerRecords = savedTimer_;
    prenv::MaxPingRecords = savedPing_;
  }
  static std::string idOf(int64_t i) { return "id-" + std::to_string(i); }

 private:
  int64_t savedTimer_ = 0, savedPing_ = 0;
};

TEST_F(PtimerBounds, MillionUnknownIdsStayWithinCaps) {
  FakeClock clock;
  Ptimer t({});
  constexpr int64_t kFed = 1000000;
  const size_t timerCap = static_cast<size_t>(prenv::MaxTimerRecords);
  for (int64_t i = 0; i < kFed; ++i) {
    const std::string id = idOf(i);
    // Two branches feed the alive table and two feed the ping table; asking about an unknown id
    // stores a ping record as well.
    switch (i % 4) {
      case 0: t.ResetAliveTimeIfNotExist(id, 1, TimeDuration(clock.Now())); break;
      case 1: t.ResetAliveTime(id, 1); break;
      case 2: t.IsPingAvailable(id); break;
      default: t.SetPingTry(id); break;
    }
    // Ten steps of 1 s in all, so no record reaches 90 s and the caps must hold without help from
    // dead records.
    if (i % 100000 == 0) clock.Advance(TimeSecond);
  }
  EXPECT_LE(t.LifeTimeCount(), timerCap);
  EXPECT_LE(t.PingCount(), prenv::MaxPingRecords);
  // Making room must not empty the table: more than half the cap stays filled.
  EXPECT_GT(t.LifeTimeCount(), timerCap / 2);
  // The newest first-hand record is kept.
  EXPECT_TRUE(t.IsAliveTime(idOf(kFed - 3), false, clock.Now()));
}

TEST_F(PtimerBounds, FullTableMakesRoomByAgeAndKeepsBans) {
  FakeClock clock;
  prenv::MaxTimerRecords = 64;
  Ptimer t({});
  for (int i = 0; i < 8; ++i) t.BanAliveTime("banned-" + std::to_string(i), 0);
  for (int i = 0; i < 56; ++i) {
    t.ResetAliveTime(idOf(i), 0);
    // Gives each record its own age, from 56 s for id-0 to 1 s for id-55, so that "oldest" is
    // unambiguous and all are still alive.
    clock.Advance(TimeSecond);
  }
  ASSERT_EQ(t.LifeTimeCount(), 64u);
  // Full of live records: hearsay makes none, a first-hand refresh drops the
  // oldest unbanned eighth.
  t.ResetAliveTimeIfNotExist("hearsay", 0, TimeDuration(clock.Now()));
  EXPECT_FALSE(t.GetStatus("hearsay").has_value());
  // An eighth of 64 is 8: id-0 to id-7 go, and with the new record 57 remain.
  t.ResetAliveTime("fresh", 0);
  EXPECT_TRUE(t.GetStatus("fresh").has_value());
  EXPECT_LE(t.LifeTimeCount(), 64u);
  EXPECT_FALSE(t.GetStatus(idOf(0)).has_value());
  EXPECT_TRUE(t.GetStatus(idOf(55)).has_value());
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(t.IsBanTime("banned-" + std::to_string(i), 0)) << i;

  // Records that carry nothing (dead, unbanned, no interval) make room first.
  clock.Advance(100 * TimeSecond);
  // From 57 records, seven late ones fill the table to 64. The 48 older ids and "fresh" are dead
  // by now, and these 49 are what the next call clears.
  for (int i = 0; t.LifeTimeCount() < 64; ++i) t.ResetAliveTime("late-" + std::to_string(i), 0);
  t.ResetAliveTimeIfNotExist("hearsay2", 0, TimeDuration(clock.Now()));
  EXPECT_TRUE(t.GetStatus("hearsay2").has_value());
  EXPECT_EQ(t.LifeTimeCount(), 8u + 7u + 1u);  // the bans, the late ones, hearsay2
}

TEST_F(PtimerBounds, RenewalForgetsIdleRecordsAndPings) {
  FakeClock clock;
  Ptimer t({});
  t.ResetAliveTime("idle", 0);
  t.BanAliveTime("was-banned", 0);
  t.ResetAliveTime("fresh", 0);
  t.SetPingTry("old-ping");
  // After this jump only "fresh" and "new-ping" are renewed, so the others meet the renewal at the
  // full idle age.
  clock.Advance(prenv::TIMER_RECORD_IDLE);
  t.ResetAliveTime("fresh", 0);
  t.SetPingTry("new-ping");
  t.RenewBannedAlives(60 * TimeSecond);
  EXPECT_FALSE(t.GetStatus("idle").has_value());
  // Released just now, with its interval still to decay: kept.
  EXPECT_TRUE(t.GetStatus("was-banned").has_value());
  EXPECT_TRUE(t.GetStatus("fresh").has_value());
  EXPECT_EQ(t.PingCount(), 1);
  // A forgotten id would get a yes like any unknown one, so the no shows that the surviving ping
  // record is the new one.
  EXPECT_FALSE(t.IsPingAvailable("new-ping"));
}

TEST_F(PtimerBounds, PingTableBound) {
  FakeClock clock;
  prenv::MaxPingRecords = 100;
  Ptimer t({});
  for (int i = 0; i < 1000; ++i) {
    t.SetPingTry(idOf(i));
    clock.Advance(TimeSecond);
  }
  // Ten times the cap was fed. The refusal checked next can only come from a stored attempt, since
  // a dropped id would be answered yes.
  EXPECT_LE(t.PingCount(), 100);
  // The newest attempts are kept with their times.
  EXPECT_FALSE(t.IsPingAvailable(idOf(999)));
}

}  // namespace
}  // namespace qc::network::netsub::prober::ptimer
