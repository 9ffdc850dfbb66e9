#include "node/state/nodetime.h"

#include <gtest/gtest.h>

#include <limits>

namespace qc::node::state {
namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

RoundClock timeClock(types::RoundNum round, int64_t startNs, int64_t netMinusLocal = 0) {
  RoundClock c;
  c.round = round;
  c.roundStart = startNs;
  c.localNow = startNs + 7 * kSec;
  c.networkNow = c.localNow + netMinusLocal;
  return c;
}

TEST(NodeTime, TimeStampsOfNetworkTimes) {
  struct C {
    types::RoundNum R;
    int64_t t;
    types::RoundNum round;
    types::TimeStamp ts;
  };
  const int64_t S = 1000 * kSec;
  const std::vector<C> cases = {
      {10, 1000 * kSec, 10, 0},
      {10, 1000 * kSec + 1, 10, 0},
      {10, 1000 * kSec + 2 * kMs, 10, 1},
      {10, 1059 * kSec + 999 * kMs, 10, 29999},
      {10, 1119 * kSec + 999 * kMs + 999'999, 10, 59999},
      {10, 1120 * kSec, 10, 60000},
      {10, 5000 * kSec, 10, 60000},
      {10, 990 * kSec, 9, 55000},
      {10, 1000 * kSec - 1, 9, 59999},
      {10, 880 * kSec + 1, 9, 0},
      {10, 880 * kSec, 8, 60000},
      {10, 879 * kSec, 8, 59500},
      {10, -199 * kSec, 0, 500},  // round 0 starts 10 rounds before S, at -200 s
      {10, -200 * kSec, 10, 0},   // its very start would be the end of round -1: none to give
      {0, 999 * kSec, 0, 0},
      {0, std::numeric_limits<int64_t>::min(), 0, 0},
      {1, std::numeric_limits<int64_t>::min(), 1, 0},
      {10, std::numeric_limits<int64_t>::max(), 10, 60000},
  };
  for (const auto& c : cases) {
    auto [r, ts] = CalculateTimeStampFromNetworkTime(timeClock(c.R, S), c.t);
    EXPECT_EQ(r, c.round) << c.R << " " << c.t;
    EXPECT_EQ(ts, c.ts) << c.R << " " << c.t;
  }
}

TEST(NodeTime, TimeStampRoundTrip) {
  const int64_t S = 1000 * kSec;
  const RoundClock c = timeClock(10, S);
  // Every t from three rounds back to the end of the current round comes
  // back rounded down to 2 ms.
  for (int64_t t = S - 3 * NODE_ROUND_NS; t < S + NODE_ROUND_NS; t += 1'337'171) {
    auto [r, ts] = CalculateTimeStampFromNetworkTime(c, t);
    const int64_t back = CalculateNetworkTimeFromTimeStamp(c, r, ts);
    const int64_t down = S + ((t - S) - (((t - S) % NODE_TIME_STAMP_NS) + NODE_TIME_STAMP_NS) % NODE_TIME_STAMP_NS);
    ASSERT_EQ(back, down) << t;
    ASSERT_LE(t - back, 2 * kMs);
  }
  // Far rounds saturate instead of wrapping.
  EXPECT_EQ(CalculateNetworkTimeFromTimeStamp(timeClock(0, S), types::MaxRoundNum, 60000),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(CalculateNetworkTimeFromTimeStamp(timeClock(types::MaxRoundNum, S), 0, 0),
            std::numeric_limits<int64_t>::min());
}

TEST(NodeTime, RoundsAndAgeTimeUnits) {
  const int64_t H = NODE_ATU_NS;
  struct C {
    int64_t S;
    int64_t netMinusLocal;
    types::AgeTimeUnitNum atu;
    types::RoundNum want;
  };
  const std::vector<C> cases = {
      {5 * H, 0, 5, 100},                 // the hour begins exactly at S
      {5 * H + 30 * kSec, 0, 5, 99},      // 30 s before S
      {5 * H + 120 * kSec, 0, 5, 99},     // one round before S
      {5 * H + 121 * kSec, 0, 5, 98},
      {5 * H, 0, 6, 130},                 // an hour is 30 rounds
      {5 * H, 30 * kSec, 5, 100},         // network time runs 30 s ahead
      {5 * H, -30 * kSec, 5, 99},
      {5 * H, 0, 0, 0},                   // before round 0: the first round
      {5 * H, 0, std::numeric_limits<types::AgeTimeUnitNum>::max(), types::MaxRoundNum},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetRoundFromATU(timeClock(100, c.S, c.netMinusLocal), c.atu), c.want) << c.S << " " << c.atu;
  }
  struct D {
    int64_t S;
    int64_t netMinusLocal;
    types::RoundNum round;
    types::AgeTimeUnitNum want;
  };
  const std::vector<D> back = {
      {5 * H, 0, 100, 5},
      {5 * H, 0, 99, 4},
      {5 * H, 0, 129, 5},
      {5 * H, 0, 130, 6},
      {5 * H, 30 * kSec, 100, 4},  // local time runs 30 s behind
      {5 * H, 0, 0, 1},            // 100 rounds = 3 h 20 min earlier
      {0, 0, 0, 0},                // before the origin: hour 0
      {0, 0, types::MaxRoundNum, 143165573},
  };
  for (const auto& d : back) {
    EXPECT_EQ(GetATUFromRound(timeClock(100, d.S, d.netMinusLocal), d.round), d.want) << d.S << " " << d.round;
  }
}

TEST(NodeTime, UtcOfRounds) {
  const int64_t origin = 1514764800LL * kSec;
  RoundClock c = timeClock(3, 0);
  c.round0Start = 10 * kSec;
  EXPECT_EQ(GetUTCFromRound(c, 0), origin + 10 * kSec);
  EXPECT_EQ(GetUTCFromRound(c, 2), origin + 10 * kSec + 240 * kSec);
  EXPECT_EQ(GetUTCFromRound(c, types::MaxRoundNum), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace qc::node::state
