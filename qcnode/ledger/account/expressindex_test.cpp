#include "ledger/account/expressindex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ledger/account/account.h"
#include "ledger/account/accountsfixture_test.h"
#include "ledger/account/followwalk_test.h"
#include "types/tx/txfields.h"

namespace qc::ledger::account {

using store::AccountsStorage;
using types::RoundNum;
using types::TxHeight;

namespace {

using namespace testing;

types::TxPtr xiExpress(RoundNum round, TxHeight sourceHeight) {
  auto t = std::make_shared<types::TxTransferCoinExpress>();
  t->Type = types::TX_TRANSFER_COIN_EXPRESS;
  t->Round = round;
  t->Source.RefAddr = Addr(90);
  t->Source.RefIndex = sourceHeight;
  t->Target = Addr(91);
  t->Amount = types::CurrencyFromI64(1);
  return t;
}

// The walk as a chain walk makes it: from the newest transaction down,
// one read a height, while the round holds.
std::vector<TxHeight> xiChainWalk(Account& a, RoundNum round, AccountsStorage& st) {
  std::vector<TxHeight> out;
  for (types::TxPtr t = a.getLatestTx(st); t && t->Round >= round; t = a.getPrevTx(t, st))
    if (t->Type == types::TX_TRANSFER_COIN_EXPRESS) out.push_back(t->Height);
  return out;
}

std::vector<TxHeight> xiIndexWalk(Account& a, RoundNum round, AccountsStorage& st) {
  std::vector<TxHeight> out;
  for (const types::TxPtr& t : a.expressTxsDownToRound(round, st)) out.push_back(t->Height);
  return out;
}

// An activation of the sender's transfer at `height` with the link's first
// byte `link`.
types::TxPtr xiActivation(RoundNum round, const types::Address& sender, TxHeight height, uint8_t link) {
  auto t = std::make_shared<types::TxActivateCoin>();
  t->Type = types::TX_ACTIVATE_COIN;
  t->Round = round;
  t->RefLink.RefAddr = sender;
  t->RefLink.RefIndex = height;
  t->RefLink.RefLink[0] = link;
  t->Amount = types::CurrencyFromI64(1);
  t->Balance = types::CurrencyFromI64(100);
  return t;
}

TxHeight xiFollowChainWalk(Account& a, const types::RefTxInfo& want, RoundNum round, AccountsStorage& st) {
  types::TxPtr t = FollowByChainWalk(a, want, round, st);
  return t ? t->Height : -1;
}

TxHeight xiFollowIndexWalk(Account& a, const types::RefTxInfo& want, RoundNum round, AccountsStorage& st) {
  types::TxPtr t = a.searchFollowTx(want.RefAddr, want.RefIndex, want.RefLink, round, st);
  return t ? t->Height : -1;
}

// Every round from below the chain's first to above its last: the index's
// walks answer as the chain walks, on the index as it is and again on the
// index the first answer left; the search for a follow for each of `refs`,
// for each with another link and for the height above it.
void xiExpectSameWalks(Account& a, AccountsStorage& st, const std::string& what,
                       const std::vector<types::RefTxInfo>& refs = {}) {
  std::vector<types::RefTxInfo> asked;
  for (const types::RefTxInfo& ref : refs) {
    asked.push_back(ref);
    types::RefTxInfo other = ref;
    other.RefLink[0] ^= 0x80;
    asked.push_back(other);
    other = ref;
    ++other.RefIndex;
    asked.push_back(other);
  }
  for (RoundNum r = 0; r < 40; ++r) {
    const std::vector<TxHeight> want = xiChainWalk(a, r, st);
    EXPECT_EQ(xiIndexWalk(a, r, st), want) << what << ", round " << r;
    EXPECT_EQ(xiIndexWalk(a, r, st), want) << what << ", round " << r << ", again";
    for (const types::RefTxInfo& ref : asked) {
      const TxHeight follow = xiFollowChainWalk(a, ref, r, st);
      EXPECT_EQ(xiFollowIndexWalk(a, ref, r, st), follow)
          << what << ", round " << r << ", follow of " << int(ref.RefAddr[0]) << "/" << ref.RefIndex << " link "
          << int(ref.RefLink[0]);
      EXPECT_EQ(xiFollowIndexWalk(a, ref, r, st), follow) << what << ", round " << r << ", again";
    }
  }
}

class ExpressIndexTest : public ::testing::Test {
 public:
  AccountsEnv env;
  AccountsStorage& st = env.st;

  // The activations pushed (the references of their follows).
  std::vector<types::RefTxInfo> refs;

  void activate(ChainBuilder& c, RoundNum round, const types::Address& sender, TxHeight height, uint8_t link) {
    types::TxPtr t = xiActivation(round, sender, height, link);
    ASSERT_FALSE(c.Push(t));
    refs.push_back(*types::GetRefTxInfoFromTx(t.get()));
  }

  // Rounds 10..19, express transfers and activations among plain transfers,
  // several a round: heights 0-3 round 10 (activations at 1 and 3), 4-6
  // round 11 (at 5), 7-11 round 12 (an express transfer at 8, activations
  // at 9 and 11), 12-15 round 13 (at 13; express 15), 16-19 round 14 (at 17
  // and 19), 20-23 round 15 (express 21; at 22), 24-27 round 16 (at 25 and
  // 27), 28-31 round 17 (at 29; express 31), 32-34 round 18 (express 33),
  // 35-36 round 19. Sender 80's heights 10 to 17 once each; sender 81's
  // height 5 in every even round, each time with another link (a sender
  // whose chain was forked).
  void build(ChainBuilder& c) {
    for (RoundNum r = 10; r < 20; ++r) {
      c.Transfer(r, 100);
      if (r % 3 == 0) {
        ASSERT_FALSE(c.Push(xiExpress(r, static_cast<TxHeight>(r))));
      }
      if (r < 18) activate(c, r, Addr(80), static_cast<TxHeight>(r), static_cast<uint8_t>(r));
      c.Transfer(r, 100);
      if (r % 4 == 1) {
        ASSERT_FALSE(c.Push(xiExpress(r, static_cast<TxHeight>(r + 100))));
      }
      if (r < 18 && r % 2 == 0) activate(c, r, Addr(81), 5, static_cast<uint8_t>(r));
    }
  }
};

TEST_F(ExpressIndexTest, AnswersAsTheChainWalkThroughTheChainsChanges) {
  struct Case {
    const char* name;
    std::function<void(ExpressIndexTest&, Account&, ChainBuilder&, AccountsStorage&)> change;
  } cases[] = {
      {"as pushed", [](ExpressIndexTest&, Account&, ChainBuilder&, AccountsStorage&) {}},
      {"forgotten (a reloaded account)",
       [](ExpressIndexTest&, Account& a, ChainBuilder&, AccountsStorage&) { a.expressIndex.Clear(); }},
      {"rewound into a round, then other transactions on top (a reorg)",
       [](ExpressIndexTest& f, Account& a, ChainBuilder& c, AccountsStorage& st) {
         ASSERT_FALSE(a.rewindTxChain(9, st, nullptr));
         Result<types::TxPtr> below = a.getTx(8, st);
         ASSERT_TRUE(below.ok());
         c.prev = LinkHash(**below);
         // Height 9 was an activation of round 12; now a plain transfer,
         // an express one where an activation was, sender 80's height 10
         // activated again (also at 1) and its height 12 (at 9 before the
         // rewind) twice in one round at other heights.
         c.Transfer(13, 100);
         ASSERT_FALSE(c.Push(xiExpress(14, 500)));
         f.activate(c, 14, Addr(80), 10, 10);
         c.Transfer(15, 100);
         f.activate(c, 15, Addr(80), 12, 12);
         c.Transfer(15, 100);
         f.activate(c, 15, Addr(80), 12, 12);
         c.Transfer(21, 100);
       }},
      {"pushed below the top (the cut heights replaced)",
       [](ExpressIndexTest&, Account& a, ChainBuilder& c, AccountsStorage& st) {
         auto t = xiExpress(15, 600);
         t->Height = 12;
         Result<types::TxPtr> below = a.getTx(11, st);
         ASSERT_TRUE(below.ok());
         t->PrevLink = LinkHash(**below);
         ASSERT_FALSE(a.pushTx(t, st));
         c.prev = LinkHash(*t);
         c.Transfer(16, 100);
       }},
      {"bottom pruned",
       [](ExpressIndexTest&, Account& a, ChainBuilder&, AccountsStorage& st) { a.cutBottomHeightChunk(7, st); }},
      {"a height dropped past the account (a gap)",
       [](ExpressIndexTest&, Account& a, ChainBuilder&, AccountsStorage&) { a.heightChunks.DelPos(16); }},
      {"a failed push", [](ExpressIndexTest&, Account& a, ChainBuilder&, AccountsStorage&) {
         auto failing = std::make_shared<util::storage::MemStorageSpace>();
         AccountsStorage bad;
         OpenTable(bad.txStorage, failing->Factory(), "tx");
         bad.txStorage.GetDataStorage()->Close();
         auto t = xiExpress(30, 700);
         t->Height = a.getTxChainHeight();
         EXPECT_TRUE(a.pushTx(t, bad));
         t = xiExpress(30, 701);
         t->Height = 10;
         EXPECT_TRUE(a.pushTx(t, bad));
         auto f = xiActivation(30, Addr(80), 30, 30);
         f->Height = a.getTxChainHeight();
         EXPECT_TRUE(a.pushTx(f, bad));
       }},
  };
  Address next = Addr(40);
  for (const Case& k : cases) {
    Account a(next);
    next[0]++;
    ChainBuilder c{a, st};
    build(c);
    k.change(*this, a, c, st);
    xiExpectSameWalks(a, st, k.name, refs);
    // More pushes on whatever the change left.
    c.Transfer(25, 100);
    ASSERT_FALSE(c.Push(xiExpress(25, 800)));
    activate(c, 25, Addr(80), 16, 16);
    xiExpectSameWalks(a, st, std::string(k.name) + ", then pushes", refs);
  }
}

TEST_F(ExpressIndexTest, SyncedHeightsBelowTheStretchAreReadAndKept) {
  // A chain synced downwards: its bottom written past pushTx, then the
  // chunk insertion, as the sync writes it.
  Account a(Addr(60));
  ChainBuilder c{a, st};
  build(c);
  ASSERT_FALSE(a.rewindTxChain(0, st, nullptr));
  std::vector<types::TxPtr> txs;
  Account source(Addr(61));
  ChainBuilder s{source, st};
  build(s);
  const TxHeight top = source.getTxChainHeight() - 1;
  for (TxHeight h = 0; h <= top; ++h) txs.push_back(*source.getTx(h, st));
  for (TxHeight h = top; h >= top - 3; --h) {
    if (h == top) {
      ASSERT_FALSE(a.pushTx(txs[static_cast<size_t>(h)], st));
      continue;
    }
    ASSERT_FALSE(st.txStorage.Write(a.addr, h, *txs[static_cast<size_t>(h)]));
    a.insertToHeightChunk(h, st);
  }
  // Heights top-3 .. top held; the walk reads below the one pushed.
  xiExpectSameWalks(a, st, "synced downwards", refs);
  // A height the stretch claims written again past pushTx: a plain
  // transfer where an express one was is then read, not taken from it.
  TxHeight expressAt = -1;
  for (TxHeight h = top; h >= top - 3; --h)
    if (txs[static_cast<size_t>(h)]->Type == types::TX_TRANSFER_COIN_EXPRESS) expressAt = h;
  ASSERT_GE(expressAt, 0);
  (void)xiIndexWalk(a, 0, st);
  auto plain = MakeTx(expressAt, Dig(1), 5);
  plain->Round = txs[static_cast<size_t>(expressAt)]->Round;
  ASSERT_FALSE(st.txStorage.Write(a.addr, expressAt, *plain));
  a.delTxCache(expressAt);
  a.insertToHeightChunk(expressAt, st);
  xiExpectSameWalks(a, st, "a claimed height written again", refs);
}

TEST(ExpressTxIndex, StretchEdges) {
  ExpressTxIndex x;
  x.Seen(5, 3, true, false);  // not the top of the chain: nothing known
  EXPECT_TRUE(x.Empty());
  for (TxHeight h = 0; h < 6; ++h) x.Pushed(h, 10 + static_cast<RoundNum>(h / 2), h % 2 == 1, h > 0);
  EXPECT_EQ(x.From(), 0);
  EXPECT_EQ(x.To(), 6);
  EXPECT_EQ(x.RunAt(5), (std::pair<TxHeight, RoundNum>{4, 12}));
  EXPECT_EQ(x.LowestOfRoundFrom(5, 11), (std::pair<TxHeight, bool>{2, true}));
  EXPECT_EQ(x.LowestOfRoundFrom(5, 10), (std::pair<TxHeight, bool>{0, false}));
  EXPECT_EQ(x.LowestOfRoundFrom(5, 13), (std::pair<TxHeight, bool>{6, true}));
  EXPECT_EQ(x.LowestOfRoundFrom(3, 12), (std::pair<TxHeight, bool>{4, true}));
  EXPECT_EQ(x.ExpressIn(0, 5), (std::vector<TxHeight>{5, 3, 1}));
  EXPECT_EQ(x.ExpressIn(2, 4), (std::vector<TxHeight>{3}));
  // A push that is not on the stretch starts it anew.
  x.Pushed(6, 13, false, false);
  EXPECT_EQ(x.From(), 6);
  EXPECT_TRUE(x.ExpressIn(0, 6).empty());
  // Read downwards: extends only from just below.
  x.Seen(4, 13, true, false);
  EXPECT_EQ(x.From(), 6);
  x.Seen(5, 13, true, false);
  EXPECT_EQ(x.From(), 5);
  EXPECT_EQ(x.RunAt(6), (std::pair<TxHeight, RoundNum>{5, 13}));
  x.CutBelow(6);
  EXPECT_EQ(x.From(), 6);
  EXPECT_TRUE(x.ExpressIn(0, 6).empty());
  x.CutFrom(6);
  EXPECT_TRUE(x.Empty());
}

TEST(ExpressTxIndex, KeepsAtMostItsRunsDroppingTheBottom) {
  ExpressTxIndex x;
  const TxHeight n = static_cast<TxHeight>(ExpressTxIndexMaxRuns) + 10;
  for (TxHeight h = 0; h < n; ++h) x.Pushed(h, static_cast<RoundNum>(h + 1), true, h > 0);
  EXPECT_EQ(x.To(), n);
  EXPECT_EQ(x.To() - x.From(), static_cast<TxHeight>(ExpressTxIndexMaxRuns));
  EXPECT_EQ(x.RunAt(x.From()), (std::pair<TxHeight, RoundNum>{x.From(), static_cast<RoundNum>(x.From() + 1)}));
  EXPECT_EQ(x.ExpressIn(0, x.From()), (std::vector<TxHeight>{x.From()}));
  // Reading below a full stretch does not grow it.
  x.Seen(x.From() - 1, static_cast<RoundNum>(x.From()), true, false);
  EXPECT_EQ(x.To() - x.From(), static_cast<TxHeight>(ExpressTxIndexMaxRuns));
}

TEST(ExpressTxIndex, KeepsAtMostItsReferringTransactionsDroppingTheBottom) {
  ExpressTxIndex x;
  const TxHeight n = static_cast<TxHeight>(ExpressTxIndexMaxRefs) + 10;
  types::RefTxInfo ref;
  ref.RefAddr = testing::Addr(80);
  // Two transactions a height of the sender's, the second one a plain one
  // between referring ones; all of one round.
  for (TxHeight h = 0; h < 2 * n; ++h) {
    ref.RefIndex = h / 2;
    x.Pushed(h, 7, false, h > 0, h % 2 == 0 ? &ref : nullptr);
  }
  EXPECT_EQ(x.RefCount(), ExpressTxIndexMaxRefs);
  EXPECT_EQ(x.To(), 2 * n);
  EXPECT_EQ(x.From(), 2 * (n - static_cast<TxHeight>(ExpressTxIndexMaxRefs)) - 1);
  const types::Address& s = ref.RefAddr;
  EXPECT_EQ(x.RefsIn(s, n - 1, 0, 2 * n), (std::vector<TxHeight>{2 * (n - 1)}));
  EXPECT_EQ(x.RefsIn(s, n - 1, 0, 2 * n - 3), (std::vector<TxHeight>{}));
  EXPECT_EQ(x.RefsIn(s, 9, 0, 2 * n), (std::vector<TxHeight>{}));  // dropped
  EXPECT_EQ(x.RefsIn(testing::Addr(81), n - 1, 0, 2 * n), (std::vector<TxHeight>{}));
  // Cuts forget their refs.
  x.CutFrom(2 * (n - 1));
  EXPECT_EQ(x.RefCount(), ExpressTxIndexMaxRefs - 1);
  EXPECT_TRUE(x.RefsIn(s, n - 1, 0, 2 * n).empty());
  x.CutBelow(2 * (n - 2));
  EXPECT_EQ(x.RefCount(), 1u);
  EXPECT_EQ(x.RefsIn(s, n - 2, 0, 2 * n), (std::vector<TxHeight>{2 * (n - 2)}));
  x.Clear();
  EXPECT_EQ(x.RefCount(), 0u);
  EXPECT_TRUE(x.RefsIn(s, n - 2, 0, 2 * n).empty());
  // One height referred to by several, pushed on top and read below:
  // highest first.
  ref.RefIndex = 3;
  x.Pushed(5, 7, false, false);
  x.Pushed(6, 7, false, true, &ref);
  x.Pushed(7, 7, false, true, &ref);
  x.Seen(4, 7, false, false, &ref);
  x.Seen(3, 7, false, false, &ref);
  EXPECT_EQ(x.RefsIn(s, 3, 0, 10), (std::vector<TxHeight>{7, 6, 4, 3}));
  EXPECT_EQ(x.RefsIn(s, 3, 4, 6), (std::vector<TxHeight>{6, 4}));
}

TEST(ExpressTxIndex, ReadsBelowAFullStretchExtendItToTheirBoundAndPushesKeepIt) {
  ExpressTxIndex x;
  types::RefTxInfo ref;
  ref.RefAddr = testing::Addr(80);
  const types::Address& s = ref.RefAddr;
  // Every height a referring transaction (of the sender's same height), one
  // round; pushes keep the newest ExpressTxIndexMaxRefs.
  const TxHeight n = static_cast<TxHeight>(ExpressTxIndexMaxReadRefs) + 100;
  for (TxHeight h = 0; h < n; ++h) {
    ref.RefIndex = h;
    x.Pushed(h, 7, false, h > 0, &ref);
  }
  ASSERT_EQ(x.RefCount(), ExpressTxIndexMaxRefs);
  ASSERT_EQ(x.From(), n - static_cast<TxHeight>(ExpressTxIndexMaxRefs));
  // Read downwards below it: it grows to the bound of reads, not past it.
  for (TxHeight h = x.From() - 1; h >= 0; --h) {
    ref.RefIndex = h;
    x.Seen(h, 7, false, false, &ref);
  }
  EXPECT_EQ(x.RefCount(), ExpressTxIndexMaxReadRefs);
  EXPECT_EQ(x.From(), 100);
  EXPECT_EQ(x.RefsIn(s, 100, 0, n), (std::vector<TxHeight>{100}));
  EXPECT_TRUE(x.RefsIn(s, 99, 0, n).empty());
  // Pushes on top keep it as deep, dropping its bottom.
  ref.RefIndex = n;
  x.Pushed(n, 8, false, true, &ref);
  EXPECT_EQ(x.RefCount(), ExpressTxIndexMaxReadRefs);
  EXPECT_EQ(x.From(), 101);
  EXPECT_EQ(x.RefsIn(s, n, 0, n), (std::vector<TxHeight>{n}));
  // A stretch started anew keeps what pushes keep.
  x.Clear();
  for (TxHeight h = 0; h < n; ++h) {
    ref.RefIndex = h;
    x.Pushed(h, 7, false, h > 0, &ref);
  }
  EXPECT_EQ(x.RefCount(), ExpressTxIndexMaxRefs);
  // Referring transactions only, not runs, go past their bound: a stretch
  // of as many runs as it keeps is not extended.
  ExpressTxIndex runs;
  const TxHeight m = static_cast<TxHeight>(ExpressTxIndexMaxRuns) + 10;
  for (TxHeight h = 0; h < m; ++h) runs.Pushed(h, static_cast<RoundNum>(h + 1), false, h > 0, &ref);
  const TxHeight from = runs.From();
  runs.Seen(from - 1, static_cast<RoundNum>(from), false, false, &ref);
  EXPECT_EQ(runs.From(), from);
}

// The deeper stretch that reads below made stays while looks use it and
// falls back to what pushes keep once ExpressTxIndexMaxRefs pushes came
// without a look below that: a backlog read once holds no memory for good.
TEST(ExpressTxIndex, ADeeperStretchFallsBackOnceNoLookUsesIt) {
  ExpressTxIndex x;
  types::RefTxInfo ref;
  ref.RefAddr = testing::Addr(80);
  const types::Address& s = ref.RefAddr;
  const TxHeight n = static_cast<TxHeight>(ExpressTxIndexMaxReadRefs);
  TxHeight top = 0;
  auto push = [&](int count) {
    for (int i = 0; i < count; ++i, ++top) {
      ref.RefIndex = top;
      x.Pushed(top, 7, false, top > 0, &ref);
    }
  };
  push(n);
  for (TxHeight h = x.From() - 1; h >= 0; --h) {
    ref.RefIndex = h;
    x.Seen(h, 7, false, false, &ref);
  }
  ASSERT_EQ(x.RefCount(), ExpressTxIndexMaxReadRefs);
  const auto keep = static_cast<int>(ExpressTxIndexMaxRefs);
  // A look below what pushes keep, just before the window ends, keeps it
  // deep for another window.
  push(keep - 1);
  EXPECT_EQ(x.RefsIn(s, x.From() + 1, x.From(), top), (std::vector<TxHeight>{x.From() + 1}));
  push(keep - 1);
  EXPECT_EQ(x.RefCount(), ExpressTxIndexMaxReadRefs);
  // Looks that stay within what pushes keep do not: the push that ends the
  // window drops the deeper part.
  const TxHeight near = top - 10;
  EXPECT_EQ(x.RefsIn(s, near, near, top), (std::vector<TxHeight>{near}));
  EXPECT_TRUE(x.ExpressIn(near, top).empty());
  push(1);
  EXPECT_EQ(x.RefCount(), ExpressTxIndexMaxRefs);
  EXPECT_EQ(x.From(), top - keep);
  EXPECT_EQ(x.RefsIn(s, top - 1, 0, top), (std::vector<TxHeight>{top - 1}));
  // Reads below extend it again.
  ref.RefIndex = x.From() - 1;
  x.Seen(x.From() - 1, 7, false, false, &ref);
  EXPECT_EQ(x.RefCount(), ExpressTxIndexMaxRefs + 1);
}

// A follow's search from the store's side, on a chain of 20,480
// transactions (every second one an activation of sender 80's height of its
// own, a round every 16), more activations than the pushes leave in the
// stretch: inside the stretch it reads only the transactions whose
// reference may match; below it, the first search reads each height down to
// its round (extending the stretch), and the next one only its candidates.
// Every answer is the chain walk's.
TEST_F(ExpressIndexTest, AFollowsSearchReadsOnlyItsCandidatesFromTheStore) {
  constexpr int n = 2 * static_cast<int>(ExpressTxIndexMaxRefs) + 4096;
  constexpr int perRound = 16;
  auto roundAt = [](TxHeight h) { return static_cast<RoundNum>(10 + h / perRound); };
  // The stretch as pushed begins just above the newest activation it
  // dropped.
  constexpr TxHeight stretchFrom = n - 2 * static_cast<TxHeight>(ExpressTxIndexMaxRefs) - 1;
  constexpr TxHeight inside = stretchFrom + 1001, below = stretchFrom - 501;  // activations
  struct Case {
    const char* name;
    TxHeight sender;     // sender 80's height looked for (even: activated at that height)
    bool otherLink;      // the activation's link differs (a forked sender)
    TxHeight roundFrom;  // the confirmed round is the one of this height
    bool forget;         // the index forgotten first (a reloaded account)
    bool found;
    int64_t firstReads;  // at most, the first search
  } cases[] = {
      {"the newest activation", n - 2, false, n - 2, false, true, 1},
      {"an activation inside the stretch", inside, false, inside, false, true, 1},
      {"not activated, its round inside the stretch", inside + 1, false, inside, false, false, 1},
      {"activated with another link", inside, true, inside, false, false, 1},
      {"not activated, its round 500 below the stretch", inside + 1, false, below, false, false, 501 + perRound},
      {"an activation 500 below the stretch", below, false, below, false, true, 501 + perRound},
      {"not activated, its round the chain's first", inside + 1, false, 0, false, false, stretchFrom},
      {"the first activation, the index forgotten", 0, false, 0, true, true, n},
  };
  Address next = Addr(100);
  for (const Case& k : cases) {
    Account a(next);
    next[0]++;
    ChainBuilder c{a, st};
    for (TxHeight h = 0; h < n; ++h) {
      if (h % 2 == 1) {
        c.Transfer(roundAt(h), 100);
        continue;
      }
      ASSERT_FALSE(c.Push(xiActivation(roundAt(h), Addr(80), h, static_cast<uint8_t>(h))));
    }
    ASSERT_EQ(a.expressIndex.From(), stretchFrom) << k.name;
    if (k.forget) a.expressIndex.Clear();
    types::RefTxInfo want;
    want.RefAddr = Addr(80);
    want.RefIndex = k.sender;
    want.RefLink[0] = static_cast<uint8_t>(k.sender) ^ (k.otherLink ? 0x80 : 0);
    const RoundNum round = roundAt(k.roundFrom);
    const TxHeight expected = xiFollowChainWalk(a, want, round, st);
    ASSERT_EQ(expected >= 0, k.found) << k.name;
    for (int pass = 0; pass < 2; ++pass) {
      const int64_t before = env.TxReads();
      const TxHeight got = xiFollowIndexWalk(a, want, round, st);
      const int64_t reads = env.TxReads() - before;
      EXPECT_EQ(got, expected) << k.name << ", search " << pass + 1;
      EXPECT_LE(reads, pass == 0 ? k.firstReads : 1) << k.name << ", search " << pass + 1;
    }
  }
}

TEST_F(ExpressIndexTest, AFollowBelowAFullStretchIsFoundByReadingDown) {
  // More activations than the stretch keeps from pushes, a round every
  // 1,024 transactions: the follows below it are read, as the chain walk
  // reads them.
  Account a(Addr(62));
  ChainBuilder c{a, st};
  const int n = 3 * static_cast<int>(ExpressTxIndexMaxRefs) / 2 + 1500;
  for (int i = 0; i < n; ++i) {
    const RoundNum r = 10 + static_cast<RoundNum>(i / 1024);
    if (i % 3 == 0)
      c.Transfer(r, 100);
    else
      activate(c, r, Addr(80), i, static_cast<uint8_t>(i));
  }
  ASSERT_GT(refs.size(), ExpressTxIndexMaxRefs);
  ASSERT_EQ(a.expressIndex.RefCount(), ExpressTxIndexMaxRefs) << "the stretch is full";
  const TxHeight pushedFrom = a.expressIndex.From();
  ASSERT_GT(pushedFrom, 0);
  auto same = [&](const std::string& what) {
    std::vector<types::RefTxInfo> some;
    for (size_t i : {size_t{0}, size_t{1}, size_t{700}, size_t{3000}, refs.size() / 2, refs.size() - 2,
                     refs.size() - 1})
      some.push_back(refs[i]);
    for (RoundNum r : {RoundNum{0}, RoundNum{10}, RoundNum{12}, RoundNum{15}, RoundNum{19}, RoundNum{22}}) {
      for (const types::RefTxInfo& ref : some) {
        const TxHeight want = xiFollowChainWalk(a, ref, r, st);
        EXPECT_EQ(xiFollowIndexWalk(a, ref, r, st), want)
            << what << ", round " << r << ", follow of " << ref.RefIndex << " link " << int(ref.RefLink[0]);
      }
    }
    EXPECT_LE(a.expressIndex.RefCount(), ExpressTxIndexMaxReadRefs) << what;
  };
  same("as pushed");
  // The searches read the stretch down below what pushes keep; the chain's
  // changes on that deeper stretch.
  ASSERT_GT(a.expressIndex.RefCount(), ExpressTxIndexMaxRefs) << "read below the pushed stretch";
  struct Change {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"pushes on top",
       [&] {
         for (int i = n; i < n + 600; ++i) activate(c, 30, Addr(80), i, static_cast<uint8_t>(i));
       }},
      {"rewound into the part that reads extended, other transactions on top",
       [&] {
         ASSERT_LT(1000, pushedFrom);
         ASSERT_FALSE(a.rewindTxChain(1000, st, nullptr));
         c.prev = LinkHash(**a.getTx(999, st));
         // Sender 80's heights activated above 1000 again, with other links.
         for (int i = 1001; i < 1400; ++i) activate(c, 31, Addr(80), i, static_cast<uint8_t>(i + 1));
         c.Transfer(31, 100);
       }},
      {"bottom pruned", [&] { a.cutBottomHeightChunk(500, st); }},
  };
  for (const Change& k : changes) {
    k.change();
    same(k.name);
  }
}

}  // namespace
}  // namespace qc::ledger::account
