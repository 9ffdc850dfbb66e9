#include "ledger/account/expressindex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ledger/account/account.h"
#include "ledger/account/accountsfixture_test.h"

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

// Every round from below the chain's first to above its last: the index's
// walk answers as the chain walk, on the index as it is and again on the
// index the first answer left.
void xiExpectSameWalks(Account& a, AccountsStorage& st, const std::string& what) {
  for (RoundNum r = 0; r < 40; ++r) {
    const std::vector<TxHeight> want = xiChainWalk(a, r, st);
    EXPECT_EQ(xiIndexWalk(a, r, st), want) << what << ", round " << r;
    EXPECT_EQ(xiIndexWalk(a, r, st), want) << what << ", round " << r << ", again";
  }
}

class ExpressIndexTest : public ::testing::Test {
 protected:
  AccountsEnv env;
  AccountsStorage& st = env.st;

  // Rounds 10..19, express transfers among plain ones, several a round.
  void build(ChainBuilder& c) {
    for (RoundNum r = 10; r < 20; ++r) {
      c.Transfer(r, 100);
      if (r % 3 == 0) {
        ASSERT_FALSE(c.Push(xiExpress(r, static_cast<TxHeight>(r))));
      }
      c.Transfer(r, 100);
      if (r % 4 == 1) {
        ASSERT_FALSE(c.Push(xiExpress(r, static_cast<TxHeight>(r + 100))));
      }
    }
  }
};

TEST_F(ExpressIndexTest, AnswersAsTheChainWalkThroughTheChainsChanges) {
  struct Case {
    const char* name;
    std::function<void(Account&, ChainBuilder&, AccountsStorage&)> change;
  } cases[] = {
      {"as pushed", [](Account&, ChainBuilder&, AccountsStorage&) {}},
      {"forgotten (a reloaded account)", [](Account& a, ChainBuilder&, AccountsStorage&) { a.expressIndex.Clear(); }},
      {"rewound into a round, then other transactions on top (a reorg)",
       [](Account& a, ChainBuilder& c, AccountsStorage& st) {
         ASSERT_FALSE(a.rewindTxChain(9, st, nullptr));
         Result<types::TxPtr> below = a.getTx(8, st);
         ASSERT_TRUE(below.ok());
         c.prev = LinkHash(**below);
         // Height 9 was an express transfer of round 13; now a plain one,
         // and an express one where a plain one was.
         c.Transfer(13, 100);
         ASSERT_FALSE(c.Push(xiExpress(14, 500)));
         c.Transfer(21, 100);
       }},
      {"pushed below the top (the cut heights replaced)",
       [](Account& a, ChainBuilder& c, AccountsStorage& st) {
         auto t = xiExpress(15, 600);
         t->Height = 12;
         Result<types::TxPtr> below = a.getTx(11, st);
         ASSERT_TRUE(below.ok());
         t->PrevLink = LinkHash(**below);
         ASSERT_FALSE(a.pushTx(t, st));
         c.prev = LinkHash(*t);
         c.Transfer(16, 100);
       }},
      {"bottom pruned", [](Account& a, ChainBuilder&, AccountsStorage& st) { a.cutBottomHeightChunk(7, st); }},
      {"a height dropped past the account (a gap)",
       [](Account& a, ChainBuilder&, AccountsStorage&) { a.heightChunks.DelPos(16); }},
      {"a failed push", [](Account& a, ChainBuilder&, AccountsStorage&) {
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
       }},
  };
  Address next = Addr(40);
  for (const Case& k : cases) {
    Account a(next);
    next[0]++;
    ChainBuilder c{a, st};
    build(c);
    k.change(a, c, st);
    xiExpectSameWalks(a, st, k.name);
    // More pushes on whatever the change left.
    c.Transfer(25, 100);
    ASSERT_FALSE(c.Push(xiExpress(25, 800)));
    xiExpectSameWalks(a, st, std::string(k.name) + ", then pushes");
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
  xiExpectSameWalks(a, st, "synced downwards");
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
  xiExpectSameWalks(a, st, "a claimed height written again");
}

TEST(ExpressTxIndex, StretchEdges) {
  ExpressTxIndex x;
  x.Seen(5, 3, true, false);  // not the top of the chain: nothing known
  EXPECT_TRUE(x.Empty());
  for (TxHeight h = 0; h < 6; ++h) x.Pushed(h, 10 + static_cast<RoundNum>(h / 2), h % 2 == 1, h > 0);
  EXPECT_EQ(x.From(), 0);
  EXPECT_EQ(x.To(), 6);
  EXPECT_EQ(x.RunAt(5), (std::pair<TxHeight, RoundNum>{4, 12}));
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

}  // namespace
}  // namespace qc::ledger::account
