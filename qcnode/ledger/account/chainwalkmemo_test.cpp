#include "ledger/account/chainwalkmemo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/account/account.h"
#include "ledger/account/account_summarize.h"
#include "ledger/account/accountsfixture_test.h"
#include "types/tx/txfields.h"

namespace qc::ledger::account {

namespace {

using namespace testing;
using store::AccountsStorage;

// ---------------------------------------------------------------------------
// The walks as the chain walk makes them: from the transaction at the round
// down through getPrevTx, one read a height, then the summary.

Digest cwChainCarried(Account& a, RoundNum round, const Digest* (*get)(const types::TxData*),
                      Digest SummaryInfo::*field, AccountsStorage& st) {
  if (a.summary && round == a.summary->Round) return a.summary.get()->*field;
  if (types::TxPtr t = a.txAtRound(round, st)) {
    for (; t; t = a.getPrevTx(t, st))
      if (const Digest* h = get(t.get())) return *h;
    return a.summary ? a.summary.get()->*field : Digest{};
  }
  if (a.summaryApplies(round)) return a.summary.get()->*field;
  return Digest{};
}

bool cwChainReliable(Account& a, const TokenID& token, RoundNum round, AccountsStorage& st) {
  for (types::TxPtr t = a.txAtRound(round, st); t; t = a.getPrevTx(t, st)) {
    std::optional<bool> decided;
    types::EnumTokenBalancesFromTx(t.get(), [&](const TokenID& id, const Currency& v) {
      if (id != token) return false;
      decided = v.Sign() > 0;
      return true;
    });
    if (decided) return *decided;
  }
  return a.summary && a.summary->Round <= round && a.summary->UserInfo && a.summary->UserInfo->IsReliableNode;
}

std::vector<TokenID> cwChainCreated(Account& a, RoundNum round, AccountsStorage& st) {
  std::vector<TokenID> out;
  for (types::TxPtr t = a.txAtRound(round, st); t; t = a.getPrevTx(t, st))
    if (t->Type == types::TX_CREATE_TOKEN) {
      const TokenID& id = static_cast<const types::TxCreateToken&>(*t).TokenBalance.TokenID;
      if (tokenCreatorOf(id) == a.addr) out.push_back(id);
    }
  std::sort(out.begin(), out.end());
  return out;
}

TokenID cwToken(const Address& creator, uint8_t n) {
  TokenID id{};
  std::copy(creator.begin(), creator.end(), id.begin());
  id[20] = n;
  id[23] = types::AccountClass_UserToken;
  return id;
}

const TokenID kReliable = cwToken(Addr(1), 7);

// The user token the account creates: its own address, of the token class
// (cwToken's ids name another creator).
TokenID cwOwnToken(const Address& creator) {
  TokenID id{};
  std::copy(creator.begin(), creator.end(), id.begin());
  id[23] = types::AccountClass_UserToken;
  return id;
}

}  // namespace

struct ChainWalkMemoTest : ::testing::Test {
  // The created tokens the chain walks found, over every case (some must be).
  size_t createdFound = 0;
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  AccountsEnv env{CountingFactory(space->Factory()), "mem"};
  AccountsStorage& st = env.st;

  // A token transfer that leaves `balance` of the token (and the token hash
  // `hash`).
  static types::TxPtr tokenTransfer(RoundNum round, const TokenID& id, int64_t balance, const Digest& hash) {
    auto t = std::make_shared<types::TxTransferToken>();
    t->Type = types::TX_TRANSFER_TOKEN;
    t->Round = round;
    t->Target = Addr(201);
    t->Balance = types::CurrencyFromI64(10);
    t->Tokens.push_back(types::TokenValueAB{id, types::CurrencyFromI64(balance), types::CurrencyFromI64(balance)});
    t->TokenHash = hash;
    return t;
  }
  static void push(ChainBuilder& c, const types::TxPtr& t) { EXPECT_FALSE(c.Push(t)); }
  static types::TxPtr createToken(RoundNum round, const TokenID& id, const Digest& hash) {
    auto t = std::make_shared<types::TxCreateToken>();
    t->Type = types::TX_CREATE_TOKEN;
    t->Round = round;
    t->Balance = types::CurrencyFromI64(10);
    t->TokenBalance = types::TokenValuePair{id, types::CurrencyFromI64(1000)};
    t->TokenHash = hash;
    return t;
  }

  // A table of chains (each built on an account opened at round 2) and of
  // changes made to each: `check` runs on the chain as built up to round
  // 31 and once changed up to afterTop.
  template <class F>
  struct ChainCase {
    std::string name;
    std::function<void(F&, ChainBuilder&)> build;
  };
  template <class F>
  struct ChainChange {
    std::string name;
    std::function<void(F&, Account&, ChainBuilder&)> apply;
  };
  template <class F>
  void forEachChain(F& f, const std::vector<ChainCase<F>>& cases, const std::vector<ChainChange<F>>& changes,
                    RoundNum afterTop, const std::function<void(Account&, RoundNum, const std::string&)>& check) {
    AssertSpy spy;
    for (const ChainCase<F>& k : cases) {
      for (const ChainChange<F>& ch : changes) {
        SCOPED_TRACE(k.name + ", " + ch.name);
        Account a(Addr(30));
        ChainBuilder c{a, st};
        c.Open(2, Addr(1));
        k.build(f, c);
        check(a, 31, "before");
        ch.apply(f, a, c);
        check(a, afterTop, "after");
        // Removed so that the next account of the same address starts anew.
        ASSERT_FALSE(a.rewindTxChain(0, st, nullptr));
      }
    }
  }

  // The chain changes both tables apply. Rewinds the 12 newest heights,
  // lets `first` push at the round of the lowest cut, then transfers up to
  // round 30.
  void rewindAndBuildAnew(Account& a, ChainBuilder& c, const std::function<void(RoundNum)>& first) {
    const TxHeight at = a.getTxChainHeight() - 12;
    const RoundNum round = (*a.getTx(at, st))->Round;
    ASSERT_FALSE(a.rewindTxChain(at, st, nullptr));
    c.prev = LinkHash(**a.getTx(at - 1, st));
    first(round);
    for (RoundNum r = round + 1; r < 30; ++r) c.Transfer(r, 7);
  }
  // Writes t over the fifth height below the top (of that one's round),
  // then transfers at rounds 30..34.
  void writeOverBelowTheTop(Account& a, ChainBuilder& c, const types::TxPtr& t) {
    const TxHeight at = a.getTxChainHeight() - 5;
    types::TxPtr old = *a.getTx(at, st);
    t->Round = old->Round;
    t->Height = at;
    t->PrevLink = old->PrevLink;
    ASSERT_FALSE(a.pushTx(t, st));
    a.updateRoundTxHeight(t->Round, at);
    c.prev = LinkHash(*t);
    for (RoundNum r = 30; r < 35; ++r) c.Transfer(r, 3);
  }
  // Cuts the chain below the summary's height as a prune does.
  void cutBelowTheSummary(Account& a) {
    const TxHeight h = a.summary->Height;
    const TxHeight b = a.heightChunks.GetBottomPos();
    a.roundHeight.Prune(h);
    a.cutBottomHeightChunk(h, st);
    for (TxHeight x = b; x < h; ++x) {
      a.delTxCache(x);
      (void)st.txStorage.Del(a.addr, x);
    }
  }
  // Pushes t (of round 31) two heights above the top, then a transfer.
  void growPastAGap(Account& a, ChainBuilder& c, const types::TxPtr& t) {
    t->Height = a.getTxChainHeight() + 2;
    ASSERT_FALSE(a.pushTx(t, st));
    a.updateRoundTxHeight(t->Round, t->Height);
    c.prev = LinkHash(*t);
    c.Transfer(32, 5);
  }

  // Every round up to top, first upwards, then downwards, then alternating
  // between a round and one far below it.
  static std::vector<RoundNum> walkRounds(RoundNum top) {
    std::vector<RoundNum> rounds;
    for (RoundNum r = 0; r <= top; ++r) rounds.push_back(r);
    for (RoundNum r = top + 1; r-- > 0;) rounds.push_back(r);
    for (RoundNum r = 0; r <= top; ++r) {
      rounds.push_back(r);
      rounds.push_back(r / 3);
    }
    return rounds;
  }

  // Every walk at every round of walkRounds answers as the chain walk.
  void expectSameWalks(Account& a, RoundNum top, const std::string& what) {
    for (RoundNum r : walkRounds(top)) {
      SCOPED_TRACE(what + ", round " + std::to_string(r));
      // The chain walk first: what it reads does not help the memo.
      const Digest th = cwChainCarried(a, r, &types::GetTokenHashFromTx, &SummaryInfo::TokenHash, st);
      const Digest sh = cwChainCarried(a, r, &types::GetStoredDataHashFromTx, &SummaryInfo::StoredDataHash, st);
      const bool rel = cwChainReliable(a, kReliable, r, st);
      const std::vector<TokenID> created = cwChainCreated(a, r, st);
      createdFound += created.size();
      EXPECT_EQ(a.getTokenHash(r, st), th);
      EXPECT_EQ(a.getStoredDataHash(r, st), sh);
      EXPECT_EQ(a.isReliableNodeAtRound(&kReliable, r, st), rel);
      EXPECT_EQ(_searchCreatedTokenIds(a, r, st), created);
    }
  }
};

namespace {

std::shared_ptr<SummaryInfo> cwSummarize(Account& a, RoundNum round, AccountsStorage& st) {
  GetRSVoteFn noVotes = [](RoundNum, const Address&) { return std::optional<RSVoteStep>{}; };
  return prepareSummaryInfo(a, round, round + 1, 0, 0, st, noVotes, nullptr,
                            []() -> const TokenID* { return &kReliable; });
}

}  // namespace

// The memo's walks answer as the chain walk for accounts that never held
// the reliable-node token, held it, held it and gave it up, created tokens
// and stored data; on the chain as built, rewound and built anew, written
// over below its top and grown back to it, cut at its bottom by a prune
// with a summary (one that disagrees with what it stands for, so a memo
// that still answers from the pruned stretch shows), and grown past a gap.
TEST_F(ChainWalkMemoTest, WalksAnswerAsTheChainWalk) {
  // mine is created twice (the walks keep both).
  const TokenID mine = cwOwnToken(Addr(30)), mine2 = mine, foreign = cwToken(Addr(31), 3);
  ASSERT_EQ(tokenCreatorOf(mine), Addr(30));
  const std::vector<ChainCase<ChainWalkMemoTest>> cases = {
      {"never held",
       [](ChainWalkMemoTest&, ChainBuilder& c) {
         for (RoundNum r = 3; r < 30; ++r) c.Transfer(r, 100 - r);
       }},
      {"held",
       [](ChainWalkMemoTest& f, ChainBuilder& c) {
         for (RoundNum r = 3; r < 30; ++r) {
           if (r == 8) f.push(c, f.tokenTransfer(r, kReliable, 5, Dig(40)));
           c.Transfer(r, 100 - r);
         }
       }},
      {"held then gave up",
       [](ChainWalkMemoTest& f, ChainBuilder& c) {
         for (RoundNum r = 3; r < 30; ++r) {
           if (r == 8) f.push(c, f.tokenTransfer(r, kReliable, 5, Dig(40)));
           if (r == 17) f.push(c, f.tokenTransfer(r, kReliable, 0, Dig(41)));
           c.Transfer(r, 100 - r);
         }
       }},
      {"created tokens and stored data",
       [&](ChainWalkMemoTest& f, ChainBuilder& c) {
         for (RoundNum r = 3; r < 30; ++r) {
           if (r == 6) f.push(c, f.createToken(r, mine, Dig(50)));
           if (r == 9) f.push(c, f.createToken(r, foreign, Dig(51)));
           if (r == 12) c.PostData(r, 1, {1, 2}, Dig(52));
           if (r == 20) f.push(c, f.createToken(r, mine2, Dig(53)));
           if (r == 22) c.PostData(r, 2, {3}, Dig(54));
           c.Transfer(r, 100 - r);
         }
       }},
  };
  const std::vector<ChainChange<ChainWalkMemoTest>> changes = {
      {"as built", [](ChainWalkMemoTest&, Account&, ChainBuilder&) {}},
      {"rewound and built anew",
       [](ChainWalkMemoTest& f, Account& a, ChainBuilder& c) {
         f.rewindAndBuildAnew(a, c,
                              [&](RoundNum round) { f.push(c, f.tokenTransfer(round, kReliable, 9, Dig(60))); });
       }},
      {"written over below the top and grown back",
       [](ChainWalkMemoTest& f, Account& a, ChainBuilder& c) {
         f.writeOverBelowTheTop(a, c, f.tokenTransfer(0, kReliable, 3, Dig(61)));
       }},
      {"cut by a prune",
       [](ChainWalkMemoTest& f, Account& a, ChainBuilder&) {
         ASSERT_TRUE(cwSummarize(a, 15, f.st));
         // A summary that says otherwise than the transactions it stands
         // for: the walks that leave the kept chain answer with it.
         a.summary->TokenHash = Dig(97);
         a.summary->StoredDataHash = Dig(98);
         a.summary->UserInfo->IsReliableNode = !a.summary->UserInfo->IsReliableNode;
         f.cutBelowTheSummary(a);
       }},
      {"grown past a gap",
       [](ChainWalkMemoTest& f, Account& a, ChainBuilder& c) {
         f.growPastAGap(a, c, f.tokenTransfer(31, kReliable, 4, Dig(62)));
       }},
  };
  forEachChain<ChainWalkMemoTest>(*this, cases, changes, 34,
                                  [this](Account& a, RoundNum top, const std::string& what) {
                                    expectSameWalks(a, top, what);
                                  });
  EXPECT_GT(createdFound, 0u) << "no case created a token of the account's";
}

// The prune's summary of an account reads what is new since the last
// summary, as much for a long chain as for a short one, not the chain; the
// reliable-node question for an account that never held the token reads
// nothing after its first answer at or below the rounds it covered, and
// only the new transactions above.
TEST_F(ChainWalkMemoTest, ReadsWhatIsNewNotTheChain) {
  constexpr RoundNum kNew = 10;
  AssertSpy spy;
  // Reads of the second of two summaries of a chain of `length` rounds.
  auto summaryReads = [&](Account& a, RoundNum length) -> int64_t {
    ChainBuilder c{a, st};
    c.Open(2, Addr(1));
    for (RoundNum r = 3; r < length; ++r) c.Transfer(r, 1000);
    EXPECT_TRUE(cwSummarize(a, length - 5, st));
    for (RoundNum r = length; r < length + kNew; ++r) c.Transfer(r, 1000);
    ResetStoreReads();
    EXPECT_TRUE(cwSummarize(a, length + kNew - 2, st));
    return StoreReadCount();
  };
  Account shortChain(Addr(40)), longChain(Addr(41));
  const int64_t shortReads = summaryReads(shortChain, 100);
  const int64_t longReads = summaryReads(longChain, 1200);
  EXPECT_LE(longReads, shortReads) << "the summary read the chain";
  // Each of the summary's walks reads the new transactions (and some below
  // the last summary's round) at most once.
  EXPECT_LE(longReads, 12 * static_cast<int64_t>(kNew));

  // Asked at the same round, at a lower one it covered and at the top,
  // with the transaction cache emptied (the store's reads are the walk's).
  Account& a = longChain;
  a.txCache.Clear();
  ResetStoreReads();
  EXPECT_FALSE(a.isReliableNodeAtRound(&kReliable, 1200 + kNew - 2, st));
  EXPECT_FALSE(a.isReliableNodeAtRound(&kReliable, 1000, st));
  EXPECT_LE(StoreReadCount(), 2) << "the answer was walked again";
  ChainBuilder c{a, st, LinkHash(*a.getLatestTx(st))};
  for (RoundNum r = 1200 + kNew; r < 1200 + 2 * kNew; ++r) c.Transfer(r, 1000);
  a.txCache.Clear();
  ResetStoreReads();
  EXPECT_FALSE(a.isReliableNodeAtRound(&kReliable, 1200 + 2 * kNew, st));
  EXPECT_LE(StoreReadCount(), static_cast<int64_t>(kNew) + 2);
}

}  // namespace qc::ledger::account

namespace qc::ledger::account {

namespace {

using store::AccountsStorage;

// The account as its walks saw it before pushes kept the kind index: the
// same chain, summary, flags and round heights, with no memo, no kind index
// and no cached key, representative or grant (as one loaded from storage),
// so that every answer below is the walk over the chain.
std::unique_ptr<Account> kiWalkTwin(const Account& a) {
  auto b = std::make_unique<Account>(a.addr);
  b->heightChunks = a.heightChunks;
  b->summary = a.summary;
  b->summaryHash = a.summaryHash;
  b->aliveFlags = a.aliveFlags;
  b->roundHeight = a.roundHeight;
  return b;
}

std::string kiKey(const std::optional<types::FlexPublicKey>& k) {
  if (!k) return "none";
  return std::to_string(k->alg) + ":" + std::string(k->v.begin(), k->v.end());
}

TxHeight kiHeightOf(const types::TxPtr& t) { return t ? t->Height : -1; }

std::shared_ptr<SummaryInfo> kiSummarize(Account& a, RoundNum round, RoundNum pivot, AccountsStorage& st) {
  GetRSVoteFn noVotes = [](RoundNum, const Address&) { return std::optional<RSVoteStep>{}; };
  return std::make_shared<SummaryInfo>(makeSummaryInfo(a, round, round + 1, pivot, 0,
                                                       a.summary ? a.summaryHash : Digest{}, true, st, noVotes,
                                                       nullptr, []() -> const TokenID* { return &kReliable; }));
}

}  // namespace

struct KindIndexTest : ChainWalkMemoTest {
  static types::TxPtr lockStake(RoundNum round, const Address& vme, int64_t lock, int64_t balance) {
    auto t = std::make_shared<types::TxLockStakeForVme>();
    t->Type = types::TX_LOCK_STAKE_FOR_VME;
    t->Round = round;
    t->VmeId = vme;
    t->LockAmount = types::CurrencyFromI64(lock);
    t->LockBalance = types::CurrencyFromI64(lock);
    t->Balance = types::CurrencyFromI64(balance);
    return t;
  }
  static types::TxPtr asset(RoundNum round, const Digest& hash) {
    auto t = std::make_shared<types::TxCreateAssetObject>();
    t->Type = types::TX_CREATE_ASSETOBJECT;
    t->Round = round;
    t->Balance = types::CurrencyFromI64(20);
    t->AssetHash = hash;
    return t;
  }

  // Every walk of a summary at every round of walkRounds, and whole
  // summaries at some, answer through the kind index as the walks over the
  // chain.

  void expectAsTheWalks(Account& a, RoundNum top, const std::string& what) {
    for (RoundNum r : walkRounds(top)) {
      SCOPED_TRACE(what + ", round " + std::to_string(r));
      std::unique_ptr<Account> w = kiWalkTwin(a);
      // The builders' key and representative changes do not tell the
      // cache, as the ledger's push does: the cached getters start anew,
      // as the twin's do.
      a.userCache = std::make_unique<userAccountCache>();
      {
        auto [k, kbh, t, kr] = w->getPublicKeyRaw(r, st);
        auto [k2, kbh2, t2, kr2] = a.getPublicKeyRaw(r, st);
        EXPECT_EQ(kiKey(k2), kiKey(k));
        EXPECT_EQ(kbh2, kbh);
        EXPECT_EQ(kiHeightOf(t2), kiHeightOf(t));
        EXPECT_EQ(kr2, kr);
        auto [k3, t3, kbh3] = a.getPublicKeyInfo(r, st);
        auto [k4, t4, kbh4] = w->getPublicKeyInfo(r, st);
        EXPECT_EQ(kiKey(k3), kiKey(k4));
        EXPECT_EQ(kbh3, kbh4);
        EXPECT_EQ(kiHeightOf(t3), kiHeightOf(t4));
      }
      {
        auto [v, t, vr] = w->getValidatePublicKeyRaw(r, st);
        auto [v2, t2, vr2] = a.getValidatePublicKeyRaw(r, st);
        EXPECT_TRUE(v2 == v);
        EXPECT_EQ(kiHeightOf(t2), kiHeightOf(t));
        EXPECT_EQ(vr2, vr);
        EXPECT_TRUE(a.getValidatePublicKey(r, st).first == w->getValidatePublicKey(r, st).first);
      }
      {
        auto [p, t, pr] = w->getTargetRepresentativeWithTxRaw(r, st);
        auto [p2, t2, pr2] = a.getTargetRepresentativeWithTxRaw(r, st);
        EXPECT_EQ(p2, p);
        EXPECT_EQ(kiHeightOf(t2), kiHeightOf(t));
        EXPECT_EQ(pr2, pr);
        EXPECT_EQ(a.getTargetRepresentativeWithTx(r, st).first, w->getTargetRepresentativeWithTx(r, st).first);
      }
      EXPECT_EQ(a.getStoredDataHeight(r, st).first, w->getStoredDataHeight(r, st).first);
      EXPECT_EQ(a.getAssetHash(r, st), w->getAssetHash(r, st));
      EXPECT_EQ(a.getTokenHash(r, st), cwChainCarried(*w, r, &types::GetTokenHashFromTx, &SummaryInfo::TokenHash, st));
      EXPECT_EQ(a.getStoredDataHash(r, st),
                cwChainCarried(*w, r, &types::GetStoredDataHashFromTx, &SummaryInfo::StoredDataHash, st));
      EXPECT_EQ(a.isReliableNodeAtRound(&kReliable, r, st), cwChainReliable(*w, kReliable, r, st));
      EXPECT_EQ(_searchCreatedTokenIds(a, r, st), cwChainCreated(*w, r, st));
      createdFound += cwChainCreated(*w, r, st).size();
      {
        const types::TxPtr from = a.txAtRound(r + 1, st);
        for (TxHeight base : {TxHeight{0}, a.getTxChainHeight() / 2}) {
          std::vector<RoundGrant> mine = a.getUsedGrant(r, from, base, st), walked = w->getUsedGrant(r, from, base, st);
          ASSERT_EQ(mine.size(), walked.size());
          for (size_t i = 0; i < mine.size(); ++i) {
            EXPECT_EQ(mine[i].round, walked[i].round);
            EXPECT_EQ(mine[i].roundHeightBottom, walked[i].roundHeightBottom);
            EXPECT_EQ(mine[i].roundHeightTop, walked[i].roundHeightTop);
            EXPECT_EQ(mine[i].grant, walked[i].grant);
          }
        }
      }
      EXPECT_EQ(a.getGrant(r, st), w->getGrantCache(r, false, st));
      for (RoundNum pivot : {RoundNum{0}, r / 2}) {
        if (pivot >= r) continue;
        auto [sum, n] = a.getSumBalance(r, pivot, st);
        auto [sum2, n2] = w->getSumBalance(r, pivot, st);
        EXPECT_EQ(sum.Cmp(sum2), 0) << "pivot " << pivot;
        EXPECT_EQ(n, n2) << "pivot " << pivot;
      }
      if (r % 4 == 1 && r >= 3) {
        auto s = kiSummarize(a, r, r - 2, st);
        auto s2 = kiSummarize(*kiWalkTwin(a), r, r - 2, st);
        EXPECT_EQ(s->CalculateHash(), s2->CalculateHash());
        ASSERT_TRUE(s->UserInfo && s2->UserInfo);
        EXPECT_EQ(kiKey(s->UserInfo->Pkey), kiKey(s2->UserInfo->Pkey));
        EXPECT_EQ(s->UserInfo->TargetRepresentative, s2->UserInfo->TargetRepresentative);
        EXPECT_EQ(s->UserInfo->LockBalances.size(), s2->UserInfo->LockBalances.size());
        EXPECT_EQ(s->UserInfo->BaseGrant, s2->UserInfo->BaseGrant);
        EXPECT_EQ(s->CreatedTokens, s2->CreatedTokens);
      }
    }
  }
};

// What the kind index lets a walk skip changes no answer of a summary's
// walks, nor a whole summary, for chains of transfers, key changes,
// representative changes, carried digests set and cleared, stored data,
// the reliable-node token held and given up, created tokens, locks and
// asset hashes; each as built, rewound and built anew, written over below
// its top, cut by a prune with its summary and grown on, grown past a gap,
// loaded from storage (no memos, no index) and grown on, and synced anew
// from height 0.
TEST_F(KindIndexTest, AnswersAsTheWalksOverTheChain) {
  const Address vme1 = Addr(90), vme2 = Addr(91);
  // The one user token the account creates (its address, of the token
  // class), and one of another account.
  const TokenID mine = cwOwnToken(Addr(30));
  const TokenID foreign = cwToken(Addr(31), 3);
  const std::vector<ChainCase<KindIndexTest>> cases = {
      {"transfers",
       [](KindIndexTest&, ChainBuilder& c) {
         for (RoundNum r = 3; r < 30; ++r)
           for (int k = 0; k < 3; ++k) c.Transfer(r, 1000 - r * 3 - k);
       }},
      {"keys and representatives",
       [](KindIndexTest&, ChainBuilder& c) {
         for (RoundNum r = 3; r < 30; ++r) {
           if (r == 5 || r == 19) c.ChangeKey(r, static_cast<uint8_t>(r), 900);
           if (r == 9) c.BecomeGuest(r, Addr(70));
           if (r == 14 || r == 23) c.BecomeGuest(r, Addr(static_cast<uint8_t>(60 + r)));
           c.Transfer(r, 1000 - r);
           if (r == 19) c.ChangeKey(r, 0x77, 800);  // two in one round
         }
       }},
      {"carried digests set and cleared",
       [&](KindIndexTest& f, ChainBuilder& c) {
         for (RoundNum r = 3; r < 30; ++r) {
           if (r == 6) f.push(c, f.createToken(r, mine, Dig(50)));
           if (r == 8) f.push(c, f.tokenTransfer(r, kReliable, 5, Dig(40)));
           if (r == 9) f.push(c, f.createToken(r, foreign, Dig(51)));
           if (r == 12) c.PostData(r, 1, {1, 2}, Dig(52));
           if (r == 15) f.push(c, f.tokenTransfer(r, mine, 0, Digest{}));
           if (r == 17) f.push(c, f.tokenTransfer(r, kReliable, 0, Dig(41)));
           if (r == 20) c.PostData(r, 2, {3}, Dig(54));
           if (r == 24) c.PostData(r, 3, {4}, Digest{});
           c.Transfer(r, 100 - r);
         }
       }},
      {"a transaction of an earlier round above later ones",
       [](KindIndexTest&, ChainBuilder& c) {
         for (RoundNum r = 3; r < 30; ++r) {
           if (r == 17) c.ChangeKey(r, 0x33, 950);
           if (r == 17) c.BecomeGuest(r, Addr(71));
           c.Transfer(r == 20 ? 4 : r, 1000 - r);
         }
       }},
      {"locks and asset hashes",
       [&](KindIndexTest& f, ChainBuilder& c) {
         for (RoundNum r = 3; r < 30; ++r) {
           if (r == 4) f.push(c, f.lockStake(r, vme1, 10, 900));
           if (r == 7) f.push(c, f.asset(r, Dig(80)));
           if (r == 11) f.push(c, f.lockStake(r, vme2, 5, 800));
           if (r == 16) f.push(c, f.lockStake(r, vme1, 0, 800));
           if (r == 21) f.push(c, f.asset(r, Dig(81)));
           c.Transfer(r, 700 - r);
         }
       }},
  };
  const std::vector<ChainChange<KindIndexTest>> changes = {
      {"as built", [](KindIndexTest&, Account&, ChainBuilder&) {}},
      {"rewound and built anew",
       [](KindIndexTest& f, Account& a, ChainBuilder& c) {
         f.rewindAndBuildAnew(a, c, [&](RoundNum round) {
           c.ChangeKey(round, 0x55, 600);
           c.BecomeGuest(round, Addr(88));
         });
       }},
      {"written over below the top and grown back",
       [](KindIndexTest& f, Account& a, ChainBuilder& c) {
         auto t = std::make_shared<types::TxBecomeGuest>();
         t->Type = types::TX_BECOME_GUEST;
         t->TargetHost = Addr(89);
         f.writeOverBelowTheTop(a, c, t);
       }},
      {"cut by a prune and grown on",
       [](KindIndexTest& f, Account& a, ChainBuilder& c) {
         ASSERT_TRUE(cwSummarize(a, 15, f.st));
         f.cutBelowTheSummary(a);
         c.ChangeKey(30, 0x66, 500);
         c.BecomeGuest(31, Addr(87));
         f.push(c, f.lockStake(32, Addr(92), 4, 400));
         for (RoundNum r = 32; r < 35; ++r) c.Transfer(r, 300 - r);
       }},
      {"summarized with its chain kept and grown on",
       [](KindIndexTest& f, Account& a, ChainBuilder& c) {
         ASSERT_TRUE(cwSummarize(a, 15, f.st));
         c.ChangeKey(30, 0x67, 500);
         for (RoundNum r = 30; r < 33; ++r) c.Transfer(r, 300 - r);
       }},
      {"grown past a gap",
       [](KindIndexTest& f, Account& a, ChainBuilder& c) {
         f.growPastAGap(a, c, f.tokenTransfer(31, kReliable, 4, Dig(62)));
         c.ChangeKey(32, 0x44, 40);
         c.Transfer(33, 5);
       }},
      {"loaded from storage and grown on",
       [](KindIndexTest& f, Account& a, ChainBuilder& c) {
         a.chainWalks.Clear();
         a.expressIndex.Clear();
         a.userCache = std::make_unique<userAccountCache>();
         a.txCache.Clear();
         for (RoundNum r = 30; r < 34; ++r) {
           if (r == 31) c.BecomeGuest(r, Addr(86));
           c.Transfer(r, 200 - r);
         }
       }},
      {"synced anew from height 0",
       [](KindIndexTest& f, Account& a, ChainBuilder&) {
         std::vector<types::TxPtr> txs;
         for (TxHeight h = 0; h < a.getTxChainHeight(); ++h) txs.push_back(*a.getTx(h, f.st));
         a.txCache.Clear();
         a.heightChunks.Clear();
         for (const types::TxPtr& t : txs) ASSERT_FALSE(a.pushTx(t, f.st));
       }},
  };
  forEachChain<KindIndexTest>(*this, cases, changes, 35,
                              [this](Account& a, RoundNum top, const std::string& what) {
                                expectAsTheWalks(a, top, what);
                              });
  EXPECT_GT(createdFound, 0u) << "no case created a token of the account's";
}

// The first summary of an account that made thousands of transfers since
// it opened reads a few transactions, not its chain: pushes kept what the
// summary's walks look for. One loaded from storage reads its chain once,
// and what it pushes next is read no more.
TEST_F(KindIndexTest, FirstSummaryReadsWhatItMust) {
  AssertSpy spy;
  auto firstSummaryReads = [&](Account& a, RoundNum rounds, int perRound) -> int64_t {
    ChainBuilder c{a, st};
    c.Open(2, Addr(1));
    for (RoundNum r = 3; r < rounds; ++r)
      for (int k = 0; k < perRound; ++k) c.Transfer(r, 100000 - static_cast<int64_t>(r) * perRound - k);
    a.txCache.Clear();
    ResetStoreReads();
    EXPECT_TRUE(cwSummarize(a, rounds - 3, st));
    return StoreReadCount();
  };
  Account small(Addr(42)), large(Addr(43));
  const int64_t smallReads = firstSummaryReads(small, 20, 5);
  const int64_t largeReads = firstSummaryReads(large, 20, 200);
  EXPECT_LE(largeReads, smallReads + 8) << "the summary read the chain";
  EXPECT_LE(largeReads, 96);

  // Loaded from storage: the first summary walks what was there before; the
  // next reads only what is new, however much was pushed since.
  Account& a = large;
  a.chainWalks.Clear();
  a.expressIndex.Clear();
  a.userCache = std::make_unique<userAccountCache>();
  ChainBuilder c{a, st, LinkHash(*a.getLatestTx(st))};
  for (RoundNum r = 20; r < 24; ++r) c.Transfer(r, 10);
  EXPECT_TRUE(cwSummarize(a, 22, st));
  for (RoundNum r = 24; r < 30; ++r)
    for (int k = 0; k < 200; ++k) c.Transfer(r, 5);
  a.txCache.Clear();
  ResetStoreReads();
  EXPECT_TRUE(cwSummarize(a, 28, st));
  EXPECT_LE(StoreReadCount(), 96) << "the summary read what was pushed";
}

}  // namespace qc::ledger::account

namespace qc::ledger::account {

// The kind index's stretch: pushes on top extend it, a push past a gap or
// not on the stretch starts it anew, cuts shorten it, and at its bound it
// lets go of its bottom quarter; what it answers for a walk follows.
TEST(TxKindIndex, StretchAndAnswers) {
  auto rec = [](types::TxRoundNum round, uint16_t carries) { return TxKindRecord{round, 0, carries}; };
  struct Case {
    std::string name;
    std::function<void(TxKindIndex&)> apply;
    TxHeight lo, hi;
    // NextToRead(from, Key, minRound) for each of the froms.
    RoundNum minRound;
    std::vector<std::pair<TxHeight, TxHeight>> reads;
  };
  // Heights 10..19 of round 3 + h / 4, a key at 12 and at 17.
  auto tenOn = [&](TxKindIndex& x) {
    for (TxHeight h = 10; h < 20; ++h)
      x.Pushed(h, rec(3 + static_cast<types::TxRoundNum>(h / 4), h == 12 || h == 17 ? txcarries::Key : 0), true);
  };
  const std::vector<Case> cases = {
      {"pushed on top", tenOn, 10, 19, 0, {{19, 17}, {17, 17}, {16, 12}, {11, 9}, {10, 9}}},
      {"a round bound stops it", tenOn, 10, 19, 7, {{19, 17}, {16, 15}, {15, 15}, {13, 13}}},
      {"past a gap starts anew",
       [&](TxKindIndex& x) {
         tenOn(x);
         x.Pushed(22, rec(9, 0), true);
       },
       22, 22, 0, {{22, 21}}},
      {"off the stretch starts anew",
       [&](TxKindIndex& x) {
         tenOn(x);
         x.Pushed(20, rec(9, txcarries::Key), false);
       },
       20, 20, 0, {{20, 20}}},
      {"cut from a height",
       [&](TxKindIndex& x) {
         tenOn(x);
         x.CutFrom(17);
         x.Pushed(17, rec(8, 0), true);
       },
       10, 17, 0, {{17, 12}}},
      {"cut below a height", [&](TxKindIndex& x) {
         tenOn(x);
         x.CutBelow(13);
       },
       13, 19, 0, {{16, 12}, {19, 17}}},
      {"cut whole", [&](TxKindIndex& x) {
         tenOn(x);
         x.CutBelow(20);
         x.Pushed(20, rec(9, 0), true);
       },
       20, 20, 0, {}},
      {"at its bound",
       [&](TxKindIndex& x) {
         for (TxHeight h = 0; h <= static_cast<TxHeight>(TxKindIndexMaxHeights); ++h)
           x.Pushed(h, rec(1, h == 5 ? txcarries::Key : 0), true);
       },
       static_cast<TxHeight>(TxKindIndexMaxHeights / 4), static_cast<TxHeight>(TxKindIndexMaxHeights), 0,
       {{static_cast<TxHeight>(TxKindIndexMaxHeights), static_cast<TxHeight>(TxKindIndexMaxHeights / 4) - 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TxKindIndex x;
    k.apply(x);
    EXPECT_EQ(x.Lo(), k.lo);
    EXPECT_EQ(x.Hi(), k.hi);
    for (const auto& [from, want] : k.reads) EXPECT_EQ(x.NextToRead(from, txcarries::Key, k.minRound), want) << from;
    EXPECT_FALSE(x.Covers(k.lo - 1));
    EXPECT_FALSE(x.Covers(k.hi + 1));
  }
}

}  // namespace qc::ledger::account
