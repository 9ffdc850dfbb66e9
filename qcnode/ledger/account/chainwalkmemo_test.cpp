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

}  // namespace

struct ChainWalkMemoTest : ::testing::Test {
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

  // Every walk at every round, first upwards, then downwards, then
  // alternating between a round and one far below it, answers as the chain
  // walk.
  void expectSameWalks(Account& a, RoundNum top, const std::string& what) {
    std::vector<RoundNum> rounds;
    for (RoundNum r = 0; r <= top; ++r) rounds.push_back(r);
    for (RoundNum r = top + 1; r-- > 0;) rounds.push_back(r);
    for (RoundNum r = 0; r <= top; ++r) {
      rounds.push_back(r);
      rounds.push_back(r / 3);
    }
    for (RoundNum r : rounds) {
      SCOPED_TRACE(what + ", round " + std::to_string(r));
      // The chain walk first: what it reads does not help the memo.
      const Digest th = cwChainCarried(a, r, &types::GetTokenHashFromTx, &SummaryInfo::TokenHash, st);
      const Digest sh = cwChainCarried(a, r, &types::GetStoredDataHashFromTx, &SummaryInfo::StoredDataHash, st);
      const bool rel = cwChainReliable(a, kReliable, r, st);
      const std::vector<TokenID> created = cwChainCreated(a, r, st);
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
  struct Case {
    std::string name;
    std::function<void(ChainWalkMemoTest&, ChainBuilder&)> build;
  };
  const TokenID mine = cwToken(Addr(30), 1), mine2 = cwToken(Addr(30), 2), foreign = cwToken(Addr(31), 3);
  const std::vector<Case> cases = {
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
  struct Change {
    std::string name;
    std::function<void(ChainWalkMemoTest&, Account&, ChainBuilder&)> apply;
  };
  const std::vector<Change> changes = {
      {"as built", [](ChainWalkMemoTest&, Account&, ChainBuilder&) {}},
      {"rewound and built anew",
       [](ChainWalkMemoTest& f, Account& a, ChainBuilder& c) {
         const TxHeight at = a.getTxChainHeight() - 12;
         const RoundNum round = (*a.getTx(at, f.st))->Round;
         ASSERT_FALSE(a.rewindTxChain(at, f.st, nullptr));
         c.prev = LinkHash(**a.getTx(at - 1, f.st));
         EXPECT_FALSE(c.Push(f.tokenTransfer(round, kReliable, 9, Dig(60))));
         for (RoundNum r = round + 1; r < 30; ++r) c.Transfer(r, 7);
       }},
      {"written over below the top and grown back",
       [](ChainWalkMemoTest& f, Account& a, ChainBuilder& c) {
         const TxHeight at = a.getTxChainHeight() - 5;
         types::TxPtr old = *a.getTx(at, f.st);
         types::TxPtr t = f.tokenTransfer(old->Round, kReliable, 3, Dig(61));
         t->Height = at;
         t->PrevLink = old->PrevLink;
         ASSERT_FALSE(a.pushTx(t, f.st));
         a.updateRoundTxHeight(t->Round, at);
         c.prev = LinkHash(*t);
         for (RoundNum r = 30; r < 35; ++r) c.Transfer(r, 3);
       }},
      {"cut by a prune",
       [](ChainWalkMemoTest& f, Account& a, ChainBuilder&) {
         ASSERT_TRUE(cwSummarize(a, 15, f.st));
         // A summary that says otherwise than the transactions it stands
         // for: the walks that leave the kept chain answer with it.
         a.summary->TokenHash = Dig(97);
         a.summary->StoredDataHash = Dig(98);
         a.summary->UserInfo->IsReliableNode = !a.summary->UserInfo->IsReliableNode;
         const TxHeight h = a.summary->Height;
         const TxHeight b = a.heightChunks.GetBottomPos();
         a.roundHeight.Prune(h);
         a.cutBottomHeightChunk(h, f.st);
         for (TxHeight x = b; x < h; ++x) {
           a.delTxCache(x);
           (void)f.st.txStorage.Del(a.addr, x);
         }
       }},
      {"grown past a gap",
       [](ChainWalkMemoTest& f, Account& a, ChainBuilder& c) {
         types::TxPtr t = f.tokenTransfer(31, kReliable, 4, Dig(62));
         t->Height = a.getTxChainHeight() + 2;
         ASSERT_FALSE(a.pushTx(t, f.st));
         a.updateRoundTxHeight(31, t->Height);
         c.prev = LinkHash(*t);
         c.Transfer(32, 5);
       }},
  };
  AssertSpy spy;
  for (const Case& k : cases) {
    for (const Change& ch : changes) {
      SCOPED_TRACE(k.name + ", " + ch.name);
      Account a(Addr(30));
      ChainBuilder c{a, st};
      c.Open(2, Addr(1));
      k.build(*this, c);
      expectSameWalks(a, 31, "before");
      ch.apply(*this, a, c);
      expectSameWalks(a, 34, "after");
      // Removed so that the next account of the same address starts anew.
      ASSERT_FALSE(a.rewindTxChain(0, st, nullptr));
    }
  }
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
