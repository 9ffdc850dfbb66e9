/*
 * Checks which measurements the transfer time checker accepts, how it groups them by round and
 * what average it gives. The cases build bare transfers with a chosen round and stamp, feed them
 * to Register and read the result through History and GetAverageTransferTime.
 */
#include "node/txprocess/resolver/txtransfertime.h"

#include <gtest/gtest.h>

#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::node::txprocess::resolver {
namespace {

using Checker = TxTransferTimeChecker;
constexpr int64_t kTtSec = 1'000'000'000;

// Only kind, round and stamp are set, the fields this checker's tests vary.
types::TxPtr ttTx(types::TxRoundNum round, types::TimeStamp stamp, uint8_t kind = types::TX_TRANSFER_COIN) {
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = kind;
  tx->Round = round;
  tx->TimeStamp = stamp;
  return tx;
}

TEST(TxTransferTime, AcceptsOnlyTimesFromZeroToOneRound) {
  struct Case {
    const char* name;
    types::RoundNum curRound;
    types::TimeStamp curOffset;
    types::TxRoundNum txRound;
    types::TimeStamp txStamp;
    int64_t want;  // -1: ignored
  };
  // One stamp step is 2 ms, so 60000 steps make a round of 120 s. The first case is 1500 steps, or
  // 3 s; the last is 240 s - 58900 steps (117.8 s) = 122.2 s, just over the limit.
  const Case cases[] = {
      {"3 s ago in this round", 50, 2000, 50, 500, 3 * kTtSec},
      {"same instant", 50, 2000, 50, 2000, 0},
      {"previous round, same offset: one round", 50, 2000, 49, 2000, 120 * kTtSec},
      {"2 ms more than a round", 50, 2000, 49, 1999, -1},
      {"later offset in this round", 50, 2000, 50, 2001, -1},
      {"later round", 50, 2000, 51, 0, -1},
      {"end of previous round to start of this", 50, 0, 49, 60000, 0},
      {"two rounds back at a later offset", 50, 100, 48, 59000, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh checker per case keeps an earlier measurement from entering the average.
    Checker ck;
    const auto tx = ttTx(c.txRound, c.txStamp);
    ck.Register(c.curRound, c.curOffset, tx.get());
    if (c.want < 0) {
      EXPECT_TRUE(ck.History().empty());
    } else {
      ASSERT_EQ(ck.History().size(), 1u);
      EXPECT_EQ(ck.GetAverageTransferTime(), c.want);
    }
  }
}

TEST(TxTransferTime, SyntheticStampsAndAbsentTransactionsAreIgnored) {
  Checker ck;
  ck.Register(50, 2000, nullptr);
  for (uint8_t kind : {32, 35, 39, 40, 45, 46, 49}) {
    const auto tx = ttTx(50, 1000, kind);
    ck.Register(50, 2000, tx.get());
  }
  EXPECT_TRUE(ck.History().empty());
  EXPECT_EQ(ck.GetAverageTransferTime(), 0);
}

TEST(TxTransferTime, KeepsTheMostRecentRoundsAndAveragesAllUnits) {
  Checker ck;
  // One measurement per round 10..14, each 1 s.
  for (types::RoundNum r = 10; r <= 14; ++r) {
    const auto tx = ttTx(r, 0);
    // Offset 500 against stamp 0 is 500 steps of 2 ms, or 1 s.
    ck.Register(r, 500, tx.get());
  }
  ASSERT_EQ(ck.History().size(), 5u);
  const auto tx15 = ttTx(15, 0);
  // The sixth distinct round triggers the trim: rounds 10 and 11 go, 12 to 14 stay and 15 is
  // added.
  ck.Register(15, 1000, tx15.get());  // 2 s
  std::vector<types::RoundNum> rounds;
  for (const auto& u : ck.History()) rounds.push_back(u->round);
  EXPECT_EQ(rounds, (std::vector<types::RoundNum>{12, 13, 14, 15}));
  EXPECT_EQ(ck.GetAverageTransferTime(), (3 * kTtSec + 2 * kTtSec) / 4);

  // A late transaction of an older round joins the newest unit.
  const auto late = ttTx(14, 59000);
  ck.Register(15, 1000, late.get());  // 2000 steps = 4 s
  ASSERT_EQ(ck.History().size(), 4u);
  EXPECT_EQ(ck.History().back()->round, 15u);
  EXPECT_EQ(ck.History().back()->count, 2u);
  EXPECT_EQ(ck.History().back()->sum, 6 * kTtSec);
  // Three 1-s measurements and 2 s + 4 s in the newest unit.
  EXPECT_EQ(ck.GetAverageTransferTime(), (3 + 2 + 4) * kTtSec / 5);
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
