/*
 * Tests the round-to-height index against a small chain that counts its reads, so a test can tell
 * an answer from the index apart from a walk. Pushed fills the index the way pushes would, and the
 * tests then query, rewind, prune or overwrite it. One test starts from an empty index, where the
 * walk itself has to fill it.
 */
#include "ledger/roundheightcache/roundheightcache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/tx/txbody.h"
#include "util/assert/assertspy_test.h"

namespace qc::ledger::roundheightcache {
namespace {

// A chain whose transaction at height i has round rounds[i]; counts reads.
struct Chain {
  std::vector<RoundNum> rounds;
  int reads = 0;
  TxPtr get(TxHeight h) {
    ++reads;
    // The walk may ask for height -1, which gets none like any height outside the chain.
    if (h < 0 || h >= static_cast<TxHeight>(rounds.size())) return nullptr;
    auto tx = std::make_shared<types::TxTransferCoin>();
    tx->Height = h;
    tx->Round = rounds[static_cast<size_t>(h)];
    return tx;
  }
  GetTxFn fn() {
    // The function holds a pointer to this Chain, so the Chain must outlive it.
    return [this](TxHeight h) { return get(h); };
  }
  TxHeight top() const { return static_cast<TxHeight>(rounds.size()); }
};

using util::assert::testing::AssertSpy;

// Heights 0..4 with rounds 10, 10, 12, 12, 15, each recorded at push.
RoundHeight Pushed(Chain& c) {
  c.rounds = {10, 10, 12, 12, 15};
  RoundHeight rh;
  rh.Initialize();
  // Heights 1 and 3 repeat a round and change nothing, leaving 10 at 0, 12 at 2 and 15 at 4.
  for (TxHeight h = 0; h < c.top(); ++h) rh.Update(c.rounds[static_cast<size_t>(h)], h);
  return rh;
}

TEST(RoundHeight, DirectAnswers) {
  Chain c;
  RoundHeight rh = Pushed(c);
  struct Case {
    RoundNum round;
    TxHeight want;
  } cases[] = {{11, 2}, {12, 2}, {13, 4}, {16, 5}, {10, 0}, {15, 4}, {100, 5}};
  for (const auto& k : cases) {
    c.reads = 0;
    auto [h, tx, err] = rh.Get(k.round, false, c.top(), c.fn());
    EXPECT_EQ(h, k.want) << "round " << k.round;
    EXPECT_FALSE(err);
    EXPECT_EQ(tx, nullptr);
    EXPECT_EQ(c.reads, 0) << "direct answers read nothing";
  }
  auto [h, tx, err] = rh.Get(13, true, c.top(), c.fn());
  EXPECT_EQ(h, 4);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->Height, 3);
  EXPECT_FALSE(err);
  // Height 0: no transaction before it and no error.
  auto [h0, tx0, err0] = rh.Get(10, true, c.top(), c.fn());
  EXPECT_EQ(h0, 0);
  EXPECT_EQ(tx0, nullptr);
  EXPECT_FALSE(err0);
}

TEST(RoundHeight, RewindAndPrune) {
  Chain c;
  RoundHeight rh = Pushed(c);
  // Removes heights 3 and up. Round 12 stays because it starts at 2, though its second transaction
  // is gone.
  rh.Rewind(3);
  EXPECT_EQ(rh.Map().count(15), 0u);
  ASSERT_EQ(rh.Map().count(12), 1u);
  EXPECT_EQ(rh.Map().at(12), 2);
  EXPECT_FALSE(rh.Chunk().HasPos(15));

  RoundHeight pr = Pushed(c);
  // Round 10 starts at 0, below 2, so it is dropped and the bottom moves to 11.
  pr.Prune(2);
  EXPECT_EQ(pr.Map().count(10), 0u);
  EXPECT_EQ(pr.BottomRound(), 11u);
  EXPECT_EQ(pr.Map().at(12), 2);
  // Round 10 now walks: from round 12's height down through heights 1, 0.
  c.reads = 0;
  auto [h, tx, err] = pr.Get(10, false, c.top(), c.fn());
  EXPECT_EQ(h, 0);
  EXPECT_GT(c.reads, 0);
  EXPECT_EQ(pr.Map().at(10), 0) << "the walk records what it passes";
}

TEST(RoundHeight, UpdateKeepsLowerHeightAndRepairsSameHeight) {
  Chain c;
  RoundHeight rh = Pushed(c);
  rh.Update(12, 3);
  EXPECT_EQ(rh.Map().at(12), 2);
  // A lower height replaces the recorded one, as happens when a walk descends through a round.
  rh.Update(12, 1);
  EXPECT_EQ(rh.Map().at(12), 1);

  RoundHeight r2 = Pushed(c);
  r2.Rewind(4);  // forget round 15
  AssertSpy spy;
  r2.Update(12, 2);  // same round and height: nothing
  EXPECT_TRUE(spy.messages.empty());
  RoundHeight r3;
  r3.Initialize();
  r3.Update(12, 4);
  // Rounds 12 and 14 can't both start at height 4: the assertion fires, 12 is removed and the
  // newer 14 stays.
  r3.Update(14, 4);
  EXPECT_TRUE(spy.Saw("there is the same height tx in roundHeight cache"));
  EXPECT_EQ(r3.Map().count(12), 0u);
  EXPECT_EQ(r3.Map().at(14), 4);
  EXPECT_FALSE(r3.Chunk().HasPos(12));
}

TEST(RoundHeight, EmptyIndexWalksFromTop) {
  Chain c;
  c.rounds = {10, 10, 12, 12, 15};
  RoundHeight rh;
  EXPECT_EQ(rh.BottomRound(), NoBottomRound);
  // Height 4 has round 15 and is recorded. Height 3 has round 12, which ends the walk and is
  // returned as the transaction before.
  auto [h, tx, err] = rh.Get(13, true, c.top(), c.fn());
  EXPECT_EQ(h, 4);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->Height, 3);
  EXPECT_FALSE(err);
  // The walk recorded rounds 15 and 12 (its last step stops at height 3).
  EXPECT_EQ(rh.Map().at(15), 4);
  c.reads = 0;
  // Round 16 is above the highest recorded round, so the top height is the answer without a read.
  auto [h2, tx2, err2] = rh.Get(16, false, c.top(), c.fn());
  EXPECT_EQ(h2, 5);
  EXPECT_EQ(c.reads, 0);
  // A chain whose bottom is gone: the loader answers none below height 2.
  Chain cut;
  cut.rounds = {10, 10, 12, 12, 15};
  RoundHeight r2;
  auto loader = [&](TxHeight hh) -> TxPtr { return hh < 2 ? nullptr : cut.get(hh); };
  // The walk passes heights 4, 3 and 2, then finds none at 1. Since 2 is above 0, the missing
  // transaction is an error, yet the height is still returned.
  auto [h3, tx3, err3] = r2.Get(11, true, cut.top(), loader);
  EXPECT_EQ(h3, 2);
  EXPECT_EQ(tx3, nullptr);
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3.text(), "not found");
}

}  // namespace
}  // namespace qc::ledger::roundheightcache
