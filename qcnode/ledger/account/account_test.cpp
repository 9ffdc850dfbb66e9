/*
 * Exercises an account over a test store: pushing, reading and rewinding its transaction chain,
 * answering questions about a round, and building its leaf hash with proofs; the last test covers
 * the guests holder. ChainBuilder pushes transactions and remembers the link to the previous one,
 * so heights run from 0 while the chain height is the number of heights, one above the top. A
 * question about balance, key or representative at round r sees the transactions of rounds before
 * r. Pushes, rewinds and restored summaries change the height ranges, the round index and the
 * caches together, so many tests change the chain and then ask again.
 */
#include "ledger/account/account.h"

#include <gtest/gtest.h>

#include "ledger/account/accountsfixture_test.h"
#include "util/cerrors/cerrors.h"

namespace cerrors = qc::util::cerrors;

namespace qc::ledger::account {

using store::AccountsStorage;
using types::Address;
using types::RoundNum;
using types::TxHeight;

namespace {

using namespace testing;

// Joins two digests into a tree node, left before right. It is built here from the digest function
// alone, so expected hashes do not come from the account code they check.
Digest H(const Digest& a, const Digest& b) {
  types::Bytes x(a.begin(), a.end());
  x.insert(x.end(), b.begin(), b.end());
  return types::GetDigest(x);
}

// GoogleTest makes a new fixture for each test, so stored transactions do not pass from one test
// to another. Accounts with the same address inside one test do share the store.
class AccountTest : public ::testing::Test {
 protected:
  AccountsEnv env;
  // Refers into env, so it has to be declared after it: members are initialized in declaration
  // order.
  AccountsStorage& st = env.st;
};

// ---------------------------------------------------------------------------
// Chain

TEST_F(AccountTest, GenesisSummaryAnswersHeightOneAndGenesisTx) {
  Account a(Addr(1));
  auto g = std::make_shared<types::TxGenesisAccount>();
  g->Type = types::TX_GENESIS_ACCOUNT;
  g->Balance = types::CurrencyFromI64(700);
  g->Key.alg = types::KeyAlgorithm_Ed25519;
  g->Key.v = types::Bytes(32, 5);
  g->KeyBindHash = Dig(3);
  // The genesis transaction is stored directly and not pushed, so its height 0 has to be added to
  // the height ranges by hand.
  ASSERT_FALSE(st.txStorage.Write(a.addr, 0, *g));
  a.heightChunks.AddPosAtTop(0);
  a.setGenesisAccount(a.addr, *g);
  ASSERT_TRUE(a.summary);
  EXPECT_EQ(a.summary->TxLink, LinkHash(*g));
  // Top height 0 means a chain height of 1.
  EXPECT_EQ(a.getTxChainHeight(), 1);
  // No later transaction exists, so a near round and a distant one get the same answer.
  for (RoundNum r : {2u, 50u, 1000u}) {
    auto [h, tx, err] = a.getRoundTxHeight(r, true, st);
    EXPECT_EQ(h, 1);
    EXPECT_FALSE(err);
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->Type, types::TX_GENESIS_ACCOUNT);
  }
  EXPECT_EQ(a.getBalance(5, st), types::CurrencyFromI64(700));
  auto [k, t, kbh] = a.getPublicKeyInfo(5, st);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->v, types::Bytes(32, 5));
}

TEST_F(AccountTest, PushBelowTopTruncatesAndFailedIndexWriteRestoresChunks) {
  Account a(Addr(2));
  ChainBuilder c{a, st};
  // Fills heights 0 to 4.
  for (RoundNum r = 10; r < 15; ++r) c.Transfer(r, 100);
  auto tx = MakeTx(2, Dig(0), 5);
  // Pushing at height 2 replaces the transaction there and cuts 3 and 4, which leaves the single
  // range [0,2].
  ASSERT_FALSE(a.pushTx(tx, st));
  ASSERT_EQ(a.heightChunks.GetChunkCount(), 1);
  EXPECT_EQ(a.heightChunks.GetTopPos(), 2);

  // Gaps from sync: ranges [0,2] and [5,6]; a push at 1 cuts both, and a
  // failed index write must give back both ranges.
  a.heightChunks.InsertPos(5);
  a.heightChunks.InsertPos(6);
  // This is a copy, taken before the failing push so that there is something unchanged to compare
  // with.
  const auto before = a.heightChunks;
  st.txStorage.SetWritable(false);  // index write dropped: the write "succeeds"
  st.txStorage.SetWritable(true);
  // The failing store is separate from st. It is opened first and closed afterwards, so that the
  // setup succeeds and the error comes from the push.
  auto failing = std::make_shared<util::storage::MemStorageSpace>();
  AccountsStorage bad;
  OpenTable(bad.txStorage, failing->Factory(), "tx");
  bad.txStorage.GetDataStorage()->Close();  // every write now fails
  Error e = a.pushTx(MakeTx(1, Dig(0), 5), bad);
  ASSERT_TRUE(e);
  EXPECT_EQ(a.heightChunks, before);
}

TEST_F(AccountTest, GetTxAndWalksStopAtGaps) {
  Account a(Addr(3));
  ChainBuilder c{a, st};
  for (RoundNum r = 10; r < 14; ++r) c.Transfer(r, 100);
  // Only the height range is changed here; the transaction of height 1 was not deleted from st.
  // getTx must therefore refuse it on the strength of the ranges.
  a.heightChunks.DelPos(1);
  Result<TxPtr> g = a.getTx(1, st);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(ErrCode(g.error()), cerrors::E_InvalidHeight);
  EXPECT_EQ(ErrCode(a.getTx(-1, st).error()), cerrors::E_InvalidHeight);
  Result<TxPtr> t2 = a.getTx(2, st);
  ASSERT_TRUE(t2.ok());
  // Height 2 itself can be read, but its predecessor lies in the gap, so a backward walk ends with
  // null.
  EXPECT_EQ(a.getPrevTx(*t2, st), nullptr);
}

TEST_F(AccountTest, RoundTxHeightBeforeSummary) {
  Account a(Addr(4));
  // The account gets a summary of round 20 and height 6 but no transactions.
  auto s = std::make_shared<SummaryInfo>();
  s->Round = 20;
  s->Height = 6;
  s->TxLink = Dig(1);
  ASSERT_FALSE(a.restoreSummaryInfo(s));
  // Round 10 lies before the summary, so the summary's height is the best answer. Without a wanted
  // transaction that is no error; with one, the height stays 6 and the missing transaction is
  // reported.
  auto [h, tx, err] = a.getRoundTxHeight(10, false, st);
  EXPECT_EQ(h, 6);
  EXPECT_FALSE(err);
  auto [h2, tx2, err2] = a.getRoundTxHeight(10, true, st);
  EXPECT_EQ(h2, 6);
  EXPECT_EQ(err2.text(), "not found");
  // Summary restore rules.
  auto older = std::make_shared<SummaryInfo>(*s);
  // A summary of an earlier round is refused, one of the same round with other contents is a
  // conflict, and an identical one is accepted again without effect on the hash.
  older->Round = 19;
  EXPECT_EQ(a.restoreSummaryInfo(older).text(), "summary is too old");
  auto conflicting = std::make_shared<SummaryInfo>(*s);
  conflicting->TxLink = Dig(2);
  EXPECT_EQ(a.restoreSummaryInfo(conflicting).text(), "conflicting summary");
  auto same = std::make_shared<SummaryInfo>(*s);
  EXPECT_FALSE(a.restoreSummaryInfo(same));
  EXPECT_EQ(a.summaryHash, s->CalculateHash());
}

TEST_F(AccountTest, TxCacheSize) {
  struct Case {
    int txs;
    // The size is a fifth of the transactions in the range, but at least 12. For 100 the range
    // holds 101, and 202 / 10 gives 20; for 40 it holds 41, and 82 / 10 gives 8, which is raised
    // to 12.
    int64_t want;
  } cases[] = {{100, 20}, {40, 12}};
  for (const auto& k : cases) {
    // Both cases use the same address and store, so the second chain writes over the heights of
    // the first.
    Account a(Addr(5));
    ChainBuilder c{a, st};
    c.Transfer(10, 1);
    for (int i = 0; i < k.txs; ++i) c.Transfer(15, 1);
    c.Transfer(20, 1);
    // Rounds 10 .. 20: the chain grew by txs + 1 between the two starts.
    auto [top, t1, e1] = a.getRoundTxHeight(20, false, st);
    auto [bot, t2, e2] = a.getRoundTxHeight(10, false, st);
    (void)t1;
    (void)t2;
    ASSERT_FALSE(e1 || e2);
    // The transaction of round 20 is not counted for round 20, and nothing comes before round 10,
    // so the heights are txs + 1 and 0.
    EXPECT_EQ(top - bot, k.txs + 1);
    const int64_t want = std::max<int64_t>(12, (static_cast<int64_t>(k.txs + 1) * 2) / 10);
    EXPECT_EQ(a.calculateTxCacheSize(20, 10, st), want);
    // A range with its ends swapped falls back to the minimum.
    EXPECT_EQ(a.calculateTxCacheSize(10, 20, st), 12);
  }
}

TEST_F(AccountTest, RewindAcrossGapDeletesAndReportsEveryCutHeight) {
  Account a(Addr(6));
  ChainBuilder c{a, st};
  for (RoundNum r = 10; r < 16; ++r) c.Transfer(r, 100);  // heights 0..5
  // Six transactions occupy heights 0 to 5, so 6 is already past the top and refused.
  EXPECT_EQ(a.rewindTxChain(6, st, nullptr).text(), "invalid index");
  a.heightChunks.DelPos(3);  // a gap: [0,2] [4,5]
  std::vector<TxHeight> reported;
  // The argument is the lowest height to remove, so 0 and 1 stay. Removal runs from the top down,
  // and height 3 is not reported because it was already missing from the ranges.
  ASSERT_FALSE(a.rewindTxChain(2, st, [&](const Address&, const TxPtr& t) { reported.push_back(t->Height); }));
  EXPECT_EQ(reported, (std::vector<TxHeight>{5, 4, 2}));
  EXPECT_EQ(a.getTxChainHeight(), 2);
  // The records must be gone from the store too, not just from the ranges.
  for (TxHeight h : {2, 4, 5}) EXPECT_FALSE(st.txStorage.Read(a.addr, h).ok()) << h;
  EXPECT_TRUE(st.txStorage.Read(a.addr, 1).ok());
  // Round index rewound: round 12 (height 2) is gone, round 11 stays.
  EXPECT_EQ(a.roundHeight.Map().count(12), 0u);
  EXPECT_EQ(a.roundHeight.Map().count(11), 1u);
  // Without a summary a rewind to 0 empties the chain and the index.
  ASSERT_FALSE(a.rewindTxChain(0, st, nullptr));
  EXPECT_EQ(a.getTxChainHeight(), 0);
  EXPECT_TRUE(a.roundHeight.Map().empty());
  // With no transaction left, the index must return to its marker for no bottom round, or it would
  // claim knowledge of rounds that are gone.
  EXPECT_EQ(a.roundHeight.BottomRound(), roundheightcache::NoBottomRound);
}

TEST_F(AccountTest, ReadBottommostDropsUnreadableHeights) {
  Account a(Addr(7));
  ChainBuilder c{a, st};
  for (RoundNum r = 10; r < 14; ++r) c.Transfer(r, 1);
  // Without this, the transactions could still be served from the cache and the deletions below
  // would go unnoticed.
  a.txCache.Clear();
  ASSERT_FALSE(st.txStorage.Del(a.addr, 0));
  ASSERT_FALSE(st.txStorage.Del(a.addr, 1));
  // Heights 0 and 1 are still in the ranges but cannot be read. The search moves up to 2 and drops
  // them from the ranges, so the next search does not try them again.
  TxPtr b = a.readBottommostTx(st);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Height, 2);
  EXPECT_EQ(a.heightChunks.GetBottomPos(), 2);
}

TEST_F(AccountTest, JumpLinkAndFollowSearch) {
  Account a(Addr(8));
  ChainBuilder c{a, st};
  for (int i = 0; i < 12; ++i) c.Transfer(10 + static_cast<RoundNum>(i), 1);
  // Height 11: last digit 1, 11 >= 1 + 100? no -> no jump link.
  auto t = MakeTx(12, c.prev, 1);
  // The link is set up for the next height, 12, before any push. A JumpDist of 0 means that the
  // transaction carries no jump link.
  auto p = a.setupTxJumpLink(*t, st);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(t->JumpDist, 0);
  // Height 10: last digit 0, 10 >= 0 + 10 and 10 % 10 == 0 -> links back 10.
  Account b(Addr(9));
  ChainBuilder cb{b, st};
  for (int i = 0; i < 10; ++i) cb.Transfer(10 + static_cast<RoundNum>(i), 1);
  auto t10 = MakeTx(10, cb.prev, 1);
  auto p10 = b.setupTxJumpLink(*t10, st);
  ASSERT_TRUE(p10.ok());
  // The value 1 stands for a jump of ten heights, here from 10 to 0, not for a jump of one.
  EXPECT_EQ(t10->JumpDist, 1);
  ASSERT_TRUE(t10->JumpLink);
  EXPECT_TRUE(p10->has_value());
  // A search that matches nothing answers null.
  EXPECT_EQ(a.searchFollowTx(Addr(1), 0, ShortDigest{}, 0, st), nullptr);
}

TEST_F(AccountTest, ContractStateDataKeySearches) {
  Account a(Addr(21, 2));
  ChainBuilder c{a, st};
  // Heights 0..7: activations with state hashes at 0, 2, 4, 6; transfers between.
  for (int i = 0; i < 8; ++i) {
    if (i % 2 == 0) {
      auto t = std::make_shared<types::TxActivateCallContract>();
      t->Type = types::TX_ACTIVATE_CALL_CONTRACT;
      t->Round = 10 + static_cast<RoundNum>(i);
      // Distinct digests tie a returned key to its height: Dig(104) can come only from height 4.
      t->VmResult.VMStateHash = Dig(static_cast<uint8_t>(100 + i));
      ASSERT_FALSE(c.Push(t));
    } else {
      c.Transfer(10 + static_cast<RoundNum>(i), 5);
    }
  }
  // Height 5 is a transfer without a state hash, so the search goes down to the activation at
  // height 4.
  auto [t5, k5] = a.searchContractStateDataKeyTxFromHeight(5, st);
  ASSERT_TRUE(t5);
  EXPECT_EQ(t5->Height, 4);
  EXPECT_EQ(*k5, Dig(104));
  // States stored for heights 0 and 2 only.
  auto exists = [](const Address&, TxHeight h, const Digest&) { return h <= 2; };
  // The newest state hash, at 6, and the one at 4 are not stored, so the search settles on 2.
  auto [h, k] = a.searchContractLatestExistingStateDataKey(st, exists);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(*k, Dig(102));
  // Both 4 and 6 are missing; the answer is the lower one, the first above the latest state that
  // exists.
  auto [le, fm, lk, fk] = a.searchContractFirstMissingStateDataKey(st, exists);
  EXPECT_EQ(le, 2);
  EXPECT_EQ(fm, 4);
  EXPECT_EQ(*fk, Dig(104));
  // Everything stored: the newest answers at once; nothing missing.
  auto all = [](const Address&, TxHeight, const Digest&) { return true; };
  EXPECT_EQ(a.searchContractLatestExistingStateDataKey(st, all).first, 6);
  // A height of -1 means that nothing is missing.
  EXPECT_EQ(std::get<1>(a.searchContractFirstMissingStateDataKey(st, all)), -1);
  // Other classes: the empty answers.
  Account user(Addr(22));
  EXPECT_EQ(user.searchContractLatestExistingStateDataKey(st, all).first, -1);
}

// ---------------------------------------------------------------------------
// State at a round

TEST_F(AccountTest, GrantExamples) {
  Account a(Addr(10));
  ChainBuilder c{a, st};
  // The account opens at round 10 and gains 3 a round from round 11, up to 10. Round 12 gives 6,
  // round 13 would give 9, and round 14 stops at 10 instead of 12.
  c.Open(10, Addr(50));
  struct Case {
    RoundNum round;
    Grant avail, base;
  } fresh[] = {{10, 0, 0}, {11, 3, 3}, {12, 6, 6}, {14, 10, 10}, {400, 10, 10}};
  for (const auto& k : fresh) {
    auto [g, b] = a.getGrant(k.round, st);
    EXPECT_EQ(g, k.avail) << k.round;
    EXPECT_EQ(b, k.base) << k.round;
    // With false the grant is worked out from the chain without the cache, which checks the answer
    // getGrant gave just before.
    auto [g2, b2] = a.getGrantCache(k.round, false, st);
    EXPECT_EQ(std::make_pair(g2, b2), std::make_pair(g, b)) << "cache agrees " << k.round;
  }
  Account t(Addr(11));
  ChainBuilder ct{t, st};
  ct.Open(10, Addr(50));
  ct.Transfer(12, 5);
  ct.Transfer(12, 4);
  // The first value is what is left, the second what the round began with: 6 less two transfers is
  // 4. Round 13 then starts from those 4 plus 3, which is 7.
  EXPECT_EQ(t.getGrant(12, st), std::make_pair(Grant{4}, Grant{6}));
  EXPECT_EQ(t.getGrant(13, st), std::make_pair(Grant{7}, Grant{7}));
  EXPECT_EQ(t.getGrantCache(12, false, st), std::make_pair(Grant{4}, Grant{6}));

  Account poor(Addr(12));
  ChainBuilder cp{poor, st};
  cp.Open(10, Addr(50));
  cp.Transfer(10, 5);  // no grant yet in the opening round
  // The spy is set up before the call so that it can catch the assertion. Spending more than was
  // granted is reported, and the answer falls to zero for both values.
  AssertSpy spy;
  EXPECT_EQ(poor.getGrant(10, st), std::make_pair(Grant{0}, Grant{0}));
  EXPECT_TRUE(spy.Saw("getGrant: lack of grant"));
}

// A round's later transactions take their grant from the cached answer;
// every step's answer is the one derived from the chain without the cache,
// through transactions of one round, of the next, questions about earlier
// rounds, a rewind that replaces cached transactions and an exhausted grant.
TEST_F(AccountTest, GrantCacheAnswersAsTheChainThroughTheRoundsTransactions) {
  Account a(Addr(14));
  ChainBuilder c{a, st};
  c.Open(10, Addr(50));  // height 0: 3 more a round from round 11, at most 10
  // Cuts the chain at h and points the builder at the new top; otherwise the next transaction
  // would link to a removed one. It reads height h - 1, so h must be at least 1.
  auto rewindTo = [&](TxHeight h) {
    ASSERT_FALSE(a.rewindTxChain(h, st, nullptr));
    Result<types::TxPtr> below = a.getTx(h - 1, st);
    ASSERT_TRUE(below.ok());
    c.prev = LinkHash(**below);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    RoundNum round;
    Grant avail, base;
    // True where the chain spends more than it was granted, which must be asserted and not pass
    // silently.
    bool lacks = false;
    bool top = true;  // the answer is kept for the top of the chain
  } steps[] = {
      {"nothing spent", [] {}, 12, 6, 6},
      {"a transfer", [&] { c.Transfer(12, 49); }, 12, 5, 6},
      {"a second one", [&] { c.Transfer(12, 48); }, 12, 4, 6},
      {"an earlier round", [] {}, 11, 3, 3, false, false},
      {"the round again", [] {}, 12, 4, 6},
      {"a key change costs nothing", [&] { c.ChangeKey(12, 0x33, 48); }, 12, 4, 6},
      {"the key change replaced by a transfer", [&] {
         // The key change was at height 3 and the transfer takes the same height, so the chain is
         // as long as before. A cache that compared heights alone would still answer 4; the right
         // answer is 3.
         rewindTo(3);
         c.Transfer(12, 47);
       }, 12, 3, 6},
      {"two more at once", [&] {
         // Two pushes without a question between them, so the cached answer is two transactions
         // behind and must go from 3 to 1.
         c.Transfer(12, 46);
         c.Transfer(12, 45);
       }, 12, 1, 6},
      {"the last one", [&] { c.Transfer(12, 44); }, 12, 0, 6},
      {"the next round", [] {}, 13, 3, 3, false, false},
      {"a transfer of the next round", [&] { c.Transfer(13, 43); }, 13, 2, 3},
      {"the earlier round once more", [] {}, 12, 0, 6, false, false},
      {"the next round again", [&] { c.Transfer(13, 42); }, 13, 1, 3},
      {"its last one", [&] { c.Transfer(13, 41); }, 13, 0, 3},
      {"one too many", [&] { c.Transfer(13, 40); }, 13, 0, 0, true, false},
  };
  for (const Step& k : steps) {
    // The steps build on one another, so their order matters: each change applies to the chain
    // left by the steps before it.
    k.change();
    AssertSpy spy;
    // This call may use and refill the cache, the next one may not, and both must agree with the
    // table.
    const auto cached = a.getGrant(k.round, st);
    EXPECT_EQ(spy.Saw("getGrant: lack of grant"), k.lacks) << k.what;
    const auto plain = a.getGrantCache(k.round, false, st);
    EXPECT_EQ(cached, plain) << k.what;
    EXPECT_EQ(cached, std::make_pair(k.avail, k.base)) << k.what;
    if (k.top) {
      // The cached height is that of the top transaction, one below the chain height. If it lagged
      // behind, a later question would count some transactions twice or not at all.
      EXPECT_EQ(a.userCache->cachedGrant.availableHeight, a.getTxChainHeight() - 1) << k.what;
    }
  }
}

TEST_F(AccountTest, BalancesAndKeys) {
  Account a(Addr(13));
  ChainBuilder c{a, st};
  c.Open(10, Addr(50), 50);
  c.Transfer(11, 40);
  c.ChangeKey(13, 0x22, 40);
  c.Transfer(14, 30);
  struct Case {
    RoundNum round;
    int64_t balance;
  } cases[] = {{10, 0}, {11, 50}, {12, 40}, {14, 40}, {15, 30}, {99, 30}};
  // Round 10 gives 0 because the opening of that round is not yet seen, round 11 gives 50, and
  // round 14 still gives 40 since the transfer to 30 happens in it.
  for (const auto& k : cases) EXPECT_EQ(a.getBalance(k.round, st), types::CurrencyFromI64(k.balance)) << k.round;
  EXPECT_EQ(a.getLatestBalance(st), types::CurrencyFromI64(30));
  // Unlike a round, a height includes its own transaction: height 1 is the transfer that left 40.
  EXPECT_EQ(a.getBalanceAtHeight(1, st), types::CurrencyFromI64(40));
  EXPECT_EQ(a.getBalanceAtHeight(2, st), types::CurrencyFromI64(40)) << "a key change carries its balance";
  // The newest key fills the cache; an earlier round reads the older key
  // from the chain; a rewind below the key change drops the cached key.
  auto [k99, t99, b99] = a.getPublicKeyInfo(99, st);
  ASSERT_TRUE(k99);
  EXPECT_EQ(k99->v, types::Bytes(32, 0x22));
  auto [k12, t12, b12] = a.getPublicKeyInfo(12, st);
  ASSERT_TRUE(k12);
  EXPECT_EQ(k12->v, types::Bytes(32, 0x11));
  // The question about round 12 must not have put the older key in place of the newest, nor
  // emptied the cache.
  EXPECT_TRUE(a.userCache->cachedPkey.key);
  // Removes the key change at height 2 and the transfer at 3. A key left in the cache would go on
  // answering for a transaction that no longer exists.
  ASSERT_FALSE(a.rewindTxChain(2, st, nullptr));
  EXPECT_FALSE(a.userCache->cachedPkey.key);
  auto [k2, t2, b2] = a.getPublicKeyInfo(99, st);
  EXPECT_EQ(k2->v, types::Bytes(32, 0x11));
  // Representative and validation key from the open transaction.
  EXPECT_EQ(a.getTargetRepresentativeWithTx(11, st).first, Addr(50));
  // The opening takes place in round 10 itself, so that round has no representative yet.
  EXPECT_EQ(a.getTargetRepresentativeWithTx(10, st).first, Address{});
  // Sum balance rules.
  Account contract(Addr(14, 2));
  // A contract gets a zero sum with a count of 1, so a caller dividing by the count does not
  // divide by zero.
  EXPECT_EQ(contract.getSumBalance(20, 10, st), std::make_pair(Currency{}, int16_t{1}));
  EXPECT_EQ(a.getSumBalance(20, 20, st).second, 0);
  // The later round comes first. The range leaves out round 10 and includes round 12, so two
  // rounds are counted.
  auto [sum, n] = a.getSumBalance(12, 10, st);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(sum, types::CurrencyFromI64(90));  // rounds 11 and 12: 50 + 40
}

TEST_F(AccountTest, RepresentativeCachedBeforeSummaryIsRecomputed) {
  Account a(Addr(15));
  ChainBuilder c{a, st};
  c.Open(10, Addr(50));
  // This question comes first on purpose: it lets the account keep Addr(50) before the summary
  // arrives.
  EXPECT_EQ(a.getTargetRepresentativeWithTx(99, st).first, Addr(50));
  auto s = std::make_shared<SummaryInfo>();
  s->Round = 30;
  s->Height = 1;
  // The summary matches the chain, one transaction and its link, so nothing but the representative
  // differs.
  s->TxLink = c.prev;
  s->UserInfo = std::make_shared<UserSummaryInfo>();
  s->UserInfo->TargetRepresentative = Addr(51);
  ASSERT_FALSE(a.restoreSummaryInfo(s));
  EXPECT_EQ(a.getTargetRepresentativeWithTx(99, st).first, Addr(51));
}

TEST_F(AccountTest, NetShardBalanceChange) {
  Account a(Addr(16));
  ChainBuilder c{a, st};
  c.Open(10, Addr(50), 50);
  a.aliveFlags.SetAtPos(AF_on, 10, false);
  // The account is off at round 5 and on at 20, so its whole balance counts as a gain.
  EXPECT_EQ(a.calculateNetShardBalanceChange(5, 20, st, 0), types::CurrencyFromI64(50));
  a.aliveFlags.SetAtPos(AF_off, 15, false);
  // It is on at round 12 and off by 20, so the same balance now counts as a loss.
  EXPECT_EQ(a.calculateNetShardBalanceChange(12, 20, st, 0), types::CurrencyFromI64(-50));
  EXPECT_EQ(a.calculateProcessedTxCount(0, 20, st), 1);
  struct Case {
    OnOffState f, t;
    // The position matters when a shard splits: going from on to splitting1, an account leaves at
    // position 0 and stays at position 1, and for splitting0 position 1 leaves.
    int pos, want;
  } table[] = {{AF_off, AF_off, 0, AFC_Off},           {AF_off, AF_on, 0, AFC_Enter},
               {AF_off, AF_immigrating, 0, AFC_Enter}, {AF_off, AF_emigrating, 0, AFC_Stay},
               {AF_on, AF_off, 0, AFC_Leave},          {AF_on, AF_emigrating, 0, AFC_Leave},
               {AF_on, AF_splitting0, 1, AFC_Leave},   {AF_on, AF_splitting1, 0, AFC_Leave},
               {AF_on, AF_splitting1, 1, AFC_Stay},    {AF_splitting0, AF_off, 1, AFC_Off},
               {AF_splitting0, AF_off, 0, AFC_Stay},   {AF_splitting1, AF_splitting1, 0, AFC_Off},
               {AF_emigrating, AF_off, 0, AFC_Off},    {AF_immigrating, AF_off, 0, AFC_Stay}};
  for (const auto& k : table)
    EXPECT_EQ(checkAccountEnterLeaveStay({0, k.f}, {1, k.t}, k.pos), k.want) << int(k.f) << "->" << int(k.t);
  AssertSpy spy;
  // These three transitions are not expected to happen. They are asserted, and the answer is off,
  // so they add nothing to a balance change.
  EXPECT_EQ(checkAccountEnterLeaveStay({0, AF_reviving}, {1, AF_on}, 0), AFC_Off);
  EXPECT_EQ(checkAccountEnterLeaveStay({0, AF_splitting0}, {1, AF_emigrating}, 0), AFC_Off);
  EXPECT_EQ(checkAccountEnterLeaveStay({0, AF_emigrating}, {1, AF_splitting1}, 0), AFC_Off);
  EXPECT_TRUE(spy.Saw("reviving flag is not defined"));
  EXPECT_TRUE(spy.Saw("evicted during split"));
  EXPECT_TRUE(spy.Saw("split during evict"));
}

// ---------------------------------------------------------------------------
// Tokens and stored data

TEST_F(AccountTest, StoredDataAndTokenHashAtSummaryRound) {
  Account a(Addr(17, 2));
  ChainBuilder c{a, st};
  auto s = std::make_shared<SummaryInfo>();
  s->Round = 20;
  s->Height = 0;
  s->StoredDataHash = Dig(1);
  s->TokenHash = Dig(2);
  TokenID tk{};
  tk[0] = 9;
  s->CreatedTokens = {tk};
  s->ContractInfo = std::make_shared<ContractSummaryInfo>();
  s->ContractInfo->TokenBalances.push_back(types::TokenValuePair{tk, types::CurrencyFromI64(5)});
  ASSERT_FALSE(a.restoreSummaryInfo(s));
  c.PostData(19, 1, {1}, Dig(3));  // a transaction of round 19 carries another hash
  // At the summary's own round the summary decides, although a transaction of round 19 lies above
  // its height. From round 21 on, that transaction's hash is the answer.
  EXPECT_EQ(a.getStoredDataHash(20, st), Dig(1));
  EXPECT_EQ(a.getStoredDataHash(21, st), Dig(3));
  EXPECT_EQ(a.getTokenHash(20, st), Dig(2));
  EXPECT_TRUE(a.isCreatedToken(tk, st));
  TokenID other{};
  other[0] = 1;
  EXPECT_FALSE(a.isCreatedToken(other, st));
  EXPECT_EQ(a.getTokenList(25, st).count(tk), 1u);
  // Round 10 is before the summary, so its tokens must not be reported there.
  EXPECT_EQ(a.getTokenList(10, st).count(tk), 0u);
  EXPECT_EQ(a.getOrderedTokenList(25, st).size(), 1u);
  // At heights: the summary's balances from Height - 1 on.
  auto s2 = std::make_shared<SummaryInfo>(*s);
  s2->Round = 30;
  s2->Height = 3;
  s2->TxLink = Dig(8);
  Account b(Addr(23, 2));
  ASSERT_FALSE(b.restoreSummaryInfo(s2));
  // With Height 3 the summary covers heights 0 to 2. Its balances describe the state after height
  // 2 and say nothing about height 1.
  EXPECT_EQ(b.getTokenListAtHeight(2, st).count(tk), 1u);
  EXPECT_EQ(b.getTokenListAtHeight(1, st).count(tk), 0u);
}

// ---------------------------------------------------------------------------
// Leaf hash and proofs

TEST_F(AccountTest, EmptyAccountLeafAgainstIndependentComputationAndProofs) {
  Account a(Addr(18));
  a.aliveFlags.SetAtPos(AF_on, 10, false);
  const RoundNum r = 15;
  // Independent: h0 = address and 8 zero bytes; alive hash over 00 00 00 0A 06.
  Digest h0{};
  // The address fills the front of the digest, and the bytes after it stay zero.
  std::copy(a.addr.begin(), a.addr.end(), h0.begin());
  const Digest alive = types::GetDigest(types::Bytes{0, 0, 0, 10, 6});
  const Digest zero{};
  // The empty account has neither summary nor transactions, so their places hold zero digests. The
  // address is paired with the node holding the alive hash, and the chain hash joins at the
  // outermost step.
  const Digest want = H(H(h0, H(H(alive, zero), zero)), zero);
  EXPECT_EQ(a.calculateLinkHash(r, st), want);
  // The leaf for round r depends on the state at r - 1, so the event at 10 shows first in round
  // 11.
  EXPECT_EQ(a.calculateLinkHash(10, st), Digest{}) << "off at round 9";

  auto [pa, ea] = a.generateProofFromAddress(MerkleProof{}, r, st);
  ASSERT_FALSE(ea);
  // The address has two siblings: the node next to it, and the chain hash.
  EXPECT_EQ(pa.GetCount(), 2);
  EXPECT_EQ(*pa.GetSiblingAt(IndexOfTxChainHashFromAddressHash).second, a.getTxChainHash(r, st));
  EXPECT_TRUE(pa.VerifyProof(h0, want, false));
  auto [pc, ec] = a.generateProofFromTxChainHash(MerkleProof{}, r, st);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(pc.VerifyProof(zero, want, false));
  auto [ps, es] = a.generateProofFromSummary(MerkleProof{}, r, st);
  ASSERT_FALSE(es);
  EXPECT_TRUE(ps.VerifyProof(zero, want, false));
  auto [pd, sd, link, ed] = a.generateProofFromStoredDataHash(MerkleProof{}, r, st);
  EXPECT_TRUE(ed) << "no summary: no stored-data proof";
  // At round 5 the account does not exist yet; the error comes with a proof that has no siblings
  // added.
  auto [pn, en] = a.generateProofFromAddress(MerkleProof{}, 5, st);
  EXPECT_EQ(ErrCode(en), cerrors::E_NoAccount);
  EXPECT_EQ(pn.GetCount(), 0);

  // With a summary and a chain: all four proofs lead to the leaf.
  Account b(Addr(19));
  b.aliveFlags.SetAtPos(AF_on, 10, false);
  auto s = std::make_shared<SummaryInfo>();
  s->Round = 11;
  s->Height = 0;
  // SetRound is later than Round, so for a while the leaf still has to use PrevHash.
  s->SetRound = 12;
  s->PrevHash = Dig(5);
  s->StoredDataHash = Dig(6);
  s->TxLink = Dig(7);
  ASSERT_FALSE(b.restoreSummaryInfo(s));
  ChainBuilder cb{b, st};
  // Gives the account a chain hash of its own, so the proofs below no longer rest on zero digests.
  cb.Transfer(12, 9);
  const Digest leaf = b.calculateLinkHash(r, st);
  auto [p1, e1] = b.generateProofFromTxChainHash(MerkleProof{}, r, st);
  ASSERT_FALSE(e1);
  EXPECT_TRUE(p1.VerifyProof(b.getTxChainHash(r, st), leaf, false));
  auto [p2, e2] = b.generateProofFromAddress(MerkleProof{}, r, st);
  ASSERT_FALSE(e2);
  Digest bh0{};
  std::copy(b.addr.begin(), b.addr.end(), bh0.begin());
  EXPECT_TRUE(p2.VerifyProof(bh0, leaf, false));
  auto [p3, e3] = b.generateProofFromSummary(MerkleProof{}, r, st);
  ASSERT_FALSE(e3);
  EXPECT_TRUE(p3.VerifyProof(b.summaryHash, leaf, false));
  // The proof climbs from the stored-data hash through the summary to the leaf. The link and the
  // chain hash are among its siblings, so one proof vouches for both values as well.
  auto [p4, sdh, txl, e4] = b.generateProofFromStoredDataHash(MerkleProof{}, r, st);
  ASSERT_FALSE(e4);
  EXPECT_EQ(sdh, Dig(6));
  EXPECT_EQ(*p4.GetSiblingAt(IndexOfTxLinkFromStoredDataHashInSummary).second, txl);
  EXPECT_EQ(*p4.GetSiblingAt(IndexOfTxChainHashFromStoredDataHashInSummary).second, b.getTxChainHash(r, st));
  EXPECT_TRUE(p4.VerifyProof(Dig(6), leaf, false));
  // Before SetRound the leaf uses the previous summary's hash.
  EXPECT_EQ(b.summaryHashAt(11), Dig(5));
  // SetRound itself is the first round that uses the new summary's hash.
  EXPECT_EQ(b.summaryHashAt(12), b.summaryHash);
}

TEST_F(AccountTest, EmigratingLeafStaysAsInTheRoundAfter) {
  Account a(Addr(20));
  a.aliveFlags.SetAtPos(AF_on, 5, false);
  a.aliveFlags.SetAtPos(AF_emigrating, 20, false);
  // The reference is the round after the emigrating event, 20 + 1 = 21; later rounds must go on
  // giving this leaf.
  const Digest at21 = a.calculateLinkHashForce(21, st);
  for (RoundNum r : {22u, 30u, 500u}) {
    EXPECT_EQ(a.GetConfirmingHashRound(r), 21u);
    EXPECT_EQ(a.calculateLinkHash(r, st), at21);
  }
}

// ---------------------------------------------------------------------------
// Guests holder

TEST(GuestsHolder, HashesSnapshotsAndJoin) {
  GuestsHolder h;
  ::qc::ledger::account::AliveFlags x;
  x.SetAtPos(AF_on, 5, false);
  x.SetAtPos(AF_off, 8, false);
  h.Update(Addr(2), x);
  // The hash for round 10 looks at round 9, where the guest has been off since 8. The sync hash
  // still covers guests that are off, so it is not blank.
  EXPECT_EQ(h.CalcHash(10), Digest{}) << "no guest on at round 9";
  EXPECT_NE(h.CalcSyncHash(10), ShortDigest{});
  EXPECT_NE(h.CalcHash(7), Digest{});
  // Guests hash: address, Pos, state of the in-force event.
  const Address g2 = Addr(2);
  types::Bytes buf(g2.begin(), g2.end());
  // The event in force at round 6 is the one of round 5, written in four bytes with the high byte
  // first, followed by its state.
  buf.insert(buf.end(), {0, 0, 0, 5, AF_on});
  EXPECT_EQ(h.calcHash(7), types::GetDigest(buf));
  // Round 3 lies before the guest's first event, so the snapshot is empty, yet it counts as
  // loaded.
  auto snap = h.GenerateSnapshot(3);
  EXPECT_TRUE(snap->isLoaded);
  EXPECT_EQ(snap->GetCount(), 0);
  // Joining, unconfirmed: X keeps its primary events before max(r, 21);
  // Y (only in the second) keeps its events from r on.
  GuestsHolder p, s;
  ::qc::ledger::account::AliveFlags px;
  px.SetAtPos(AF_on, 3, false);
  px.SetAtPos(AF_off, 20, false);
  p.Update(Addr(2), px);
  ::qc::ledger::account::AliveFlags sx, sy, sz;
  sx.SetAtPos(AF_on, 30, false);
  sy.SetAtPos(AF_on, 4, false);
  sy.SetAtPos(AF_off, 12, false);
  sy.SetAtPos(AF_on, 16, false);
  sz.SetAtPos(AF_on, 15, false);
  s.Update(Addr(2), sx);
  s.Update(Addr(1), sy);
  s.Update(Addr(250), sz);
  // The last primary event of Addr(2) is at 20, so 21 is the limit: its events at 3 and 20 stay,
  // and the one at 30 from the second holder is left out. Addr(1) loses its event at 4 and keeps
  // those at 12 and 16.
  auto j = JoinGuests(&p, &s, 10, true);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->GetCount(), 3);
  EXPECT_EQ(j->Lookup(Addr(2))->GetEventCount(), 2);
  EXPECT_EQ(j->Lookup(Addr(1))->GetEventCount(), 2) << "events from round 10 on";
  EXPECT_EQ(j->Lookup(Addr(250))->GetEventCount(), 1);
  EXPECT_EQ(JoinGuests(nullptr, nullptr, 1, true), nullptr);
  // Wire form round trip; unordered guests are refused.
  types::Buffer b;
  ASSERT_FALSE(s.Write(b));
  types::BytesReader r(b.View());
  GuestsHolder back;
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.GetCount(), 3);
  types::Buffer ub;
  // The bytes are put together by hand with address 9 before address 1, which breaks the ascending
  // order that Read insists on.
  ASSERT_FALSE(types::WriteCount7(ub, 2));
  ASSERT_FALSE((Guest{Addr(9), {}}.Write(ub)));
  ASSERT_FALSE((Guest{Addr(1), {}}.Write(ub)));
  types::BytesReader ur(ub.View());
  GuestsHolder bad;
  EXPECT_TRUE(bad.Read(ur));
}

}  // namespace
}  // namespace qc::ledger::account
