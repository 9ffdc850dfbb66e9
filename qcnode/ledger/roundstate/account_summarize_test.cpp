/*
 * Checks how an account's vote credit, summary info, balance sums and token creator are computed.
 * The vote-credit tests build a small chain of round states in VoteChainFixture and feed it to the
 * code in two forms: a walk from state to state through VoteStepsOf, and the collected vote
 * history from History. Where a test uses both, they must give the same count and credit. The
 * AccountSummaryTest cases add a stored account, append transactions to it in round order, and
 * then compare the summary or balance sum with values worked out by hand or round by round.
 */
#include "ledger/account/account_summarize.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "ledger/account/accountsfixture_test.h"
#include "ledger/roundstate/roundstatechain.h"
#include "types/core/constants.h"
#include "types/core/switches.h"

namespace qc::ledger::roundstate {

using account::Account;
using account::AccountPtr;
using account::calculatePivotSummaryInfo;
using account::calculateTargetVoteCredit;
using account::calculateTargetVoteCreditFromVoteHistory;
using account::GetRSVoteFn;
using account::PivotSummaryInfo;
using account::prepareSummaryInfo;
using account::rsVote;
using account::RSVoteHistory;
using account::SummaryInfo;
using account::tokenCreatorOf;
using account::UserSummaryInfo;
using account::voteCreditDecay;
using testing::Addr;
using types::TokenID;

namespace {

using testing::Addr;
using testing::AssertSpy;

// Round states by NextRound; Get gives the newest at or below a round, and
// the walk reads them through VoteStepsOf.
struct VoteChainFixture {
  // Keyed and sorted by NextRound, which Get and History rely on for finding the newest state and
  // for walking backwards.
  std::map<RoundNum, RoundStatePtr> states;

  // Adding a second state with the same next round replaces the first, and a reference returned
  // for the replaced one must no longer be used.
  RoundState& Add(RoundNum next, RoundNum prev, const Address& proposer) {
    auto s = std::make_shared<RoundState>();
    s->Core.NextRound = next;
    s->Core.PrevNextRound = prev;
    s->Core.AcctHash[0] = 1;
    s->Proposer = proposer;
    states[next] = s;
    return *s;
  }
  static void Vote(RoundState& s, const Address& a, uint16_t w) { s.Validators.push_back(VoteInfo{a, w, {}}); }
  static void Sub(RoundState& s, const Address& a) { s.SubProposers.push_back(SubProposer{a, {}}); }

  RoundStatePtr Get(RoundNum r) const {
    // upper_bound finds the first state above r, so the one before it is the newest at or below r.
    // With states 11 and 13, Get(12) gives 11, Get(13) gives 13 and Get(10) gives nullptr.
    auto it = states.upper_bound(r);
    if (it == states.begin()) return nullptr;
    return std::prev(it)->second;
  }
  // The history the pivot computation collects from these states: newest
  // first, one entry per round.
  RSVoteHistory History() const {
    RSVoteHistory h;
    // Walks the map backwards because the history must be newest first. Each state is finished
    // before the next begins, so a voter's entry for this round, if there is one, is at the back
    // of the list.
    for (auto it = states.rbegin(); it != states.rend(); ++it) {
      const RoundState& s = *it->second;
      if (s.IsBlank()) continue;
      const RoundNum r = s.Core.NextRound;
      // A plain vote carries -1 as its proposed mark, which the two steps below overwrite when the
      // voter also proposed in this round.
      for (const VoteInfo& v : s.Validators) h[v.Voter].push_back(rsVote{r, -1, v.Weight});
      for (const SubProposer& sp : s.SubProposers) {
        auto& l = h[sp.Proposer];
        // A sub-proposer that also voted keeps one entry with its vote weight, and only the mark
        // changes. A second entry would break the rule of one entry per round.
        if (!l.empty() && l.back().round == r) {
          l.back().proposed = 1;
        } else {
          l.push_back(rsVote{r, 1, 0});
        }
      }
      // The proposer comes last so that its mark 0 wins over a sub-proposer's 1 if one address is
      // both.
      auto& l = h[s.Proposer];
      if (!l.empty() && l.back().round == r) {
        l.back().proposed = 0;
      } else {
        l.push_back(rsVote{r, 0, 0});
      }
    }
    return h;
  }
};

// One row of the comparison. build fills the chain for the tested address, pivot is what the pivot
// lookup returns (null for none), and prevTotal is the total the pivot credit is measured against
// when it decays. wantN is the vote cast count and wantVC the credit.
struct VoteCreditCase {
  const char* name;
  std::function<void(VoteChainFixture&, const Address&)> build;
  std::shared_ptr<PivotSummaryInfo> pivot;
  uint32_t prevTotal;
  uint32_t wantN;
  uint32_t wantVC;
};

// Sets just the round and the credit, so the cast count stays at its default and wantN in the
// table comes from the chain alone.
std::shared_ptr<PivotSummaryInfo> voteTestPivot(RoundNum round, uint32_t credit) {
  auto p = std::make_shared<PivotSummaryInfo>();
  p->Round = round;
  p->VoteCredit = credit;
  return p;
}

// Runs every row through both calculations with target round 17 and pivot round 10. The rows show
// the rates: a proposal adds 20 to the count and 100 to the credit, and a vote adds its weight to
// the count and 10 per unit of weight to the credit, up to 50.
TEST(AccountVoteCredit, ChainWalkAndHistoryAgree) {
  const Address other = Addr(9);
  const std::vector<VoteCreditCase> cases = {
      {"two proposals, three votes of weight 1",
       [&](VoteChainFixture& c, const Address& a) {
         // Proposals at 11 and 14 give 2 x 20 = 40 and 2 x 100 = 200. Votes at 13, 15 and 16 give
         // 3 and 30, so the row expects 43 and 230. The weight 3 at round 14 belongs to the other
         // address and must not count.
         c.Add(11, 10, a);
         c.Add(12, 11, other);
         VoteChainFixture::Vote(c.Add(13, 12, other), a, 1);
         VoteChainFixture::Vote(c.Add(14, 13, a), other, 3);
         VoteChainFixture::Vote(c.Add(15, 14, other), a, 1);
         VoteChainFixture::Vote(c.Add(16, 15, other), a, 1);
       },
       nullptr, 0, 43, 230},
      {"validation weight 7 is capped at 50",
       [&](VoteChainFixture& c, const Address& a) { VoteChainFixture::Vote(c.Add(11, 10, other), a, 7); }, nullptr, 0,
       7, 50},
      {"a sub-proposer without other credit gets 1",
       [&](VoteChainFixture& c, const Address& a) { VoteChainFixture::Sub(c.Add(11, 10, other), a); }, nullptr, 0, 0,
       1},
      {"pivot credit 1000 of 1,000,000 keeps 998", [&](VoteChainFixture& c, const Address&) { c.Add(11, 10, other); },
       voteTestPivot(10, 1000), 1000000, 0, 998},
      {"pivot credit 1000 of 2000 keeps 750", [&](VoteChainFixture& c, const Address&) { c.Add(11, 10, other); },
       voteTestPivot(10, 1000), 2000, 0, 750},
      {"no previous total keeps all, plus new credit", [&](VoteChainFixture& c, const Address& a) { c.Add(11, 10, a); },
       voteTestPivot(10, 1000), 0, 20, 1100},
      {"a small pivot credit never decays to 0", [&](VoteChainFixture& c, const Address&) { c.Add(11, 10, other); },
       voteTestPivot(10, 1), 2, 0, 1},
      {"the walk stops at the pivot round",
       [&](VoteChainFixture& c, const Address& a) {
         // The states of rounds 11 and 10 count, the one of 8 does not: 2 x 20 = 40 and 2 x 100 =
         // 200. The pivot round itself is therefore inside the walk.
         c.Add(8, 7, a);
         c.Add(10, 8, a);
         c.Add(11, 10, a);
       },
       voteTestPivot(10, 0), 0, 40, 200},
  };
  for (const VoteCreditCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Address a = Addr(1);
    Account acc(a);
    VoteChainFixture chain;
    tc.build(chain, a);
    // A snapshot, so it has to be taken after build has filled the chain. getRS below reads the
    // chain by reference instead.
    const RSVoteHistory history = chain.History();
    GetRSVoteFn getRS = VoteStepsOf([&chain](RoundNum r) { return chain.Get(r); });
    // Hands back the row's pivot for whatever round is asked, so the rows test what is done with a
    // pivot and not how it is found.
    auto getPivot = [&tc](const Account&, RoundNum) { return tc.pivot; };
    auto [n, vc] = calculateTargetVoteCredit(acc, 17, 10, tc.prevTotal, getRS, getPivot, false);
    EXPECT_EQ(n, tc.wantN);
    EXPECT_EQ(vc, tc.wantVC);
    auto [hn, hvc] = calculateTargetVoteCreditFromVoteHistory(acc, 17, 10, tc.prevTotal, history, getPivot, false);
    EXPECT_EQ(hn, tc.wantN);
    EXPECT_EQ(hvc, tc.wantVC);
  }
}

// The decay is the share of old credit that is kept, in thousandths: 1000 at 998 leaves 998 and at
// 750 leaves 750. The larger the account's part of the total, the less it keeps, with 750 for both
// a tenth and a half. A total of 0 keeps the full 1000.
TEST(AccountVoteCredit, DecayTable) {
  struct Case {
    uint32_t v, total;
    int32_t decay;
  };
  const std::vector<Case> cases = {{1000, 1000000, 998}, {1000, 2000, 750}, {0, 1000, 999},
                                   {40, 1000, 900},      {100, 1000, 750},  {5, 0, 1000}};
  for (const Case& c : cases) EXPECT_EQ(voteCreditDecay(c.v, c.total), c.decay) << c.v << "/" << c.total;
}

// The contract account gets nothing even though a state exists in range. The user account asks for
// round 5, below the single state at 11, so the lookup finds no state and the result is zero
// rather than a failure.
TEST(AccountVoteCredit, NonUserAndMissingStateGiveNothing) {
  VoteChainFixture chain;
  const Address user = Addr(1);
  chain.Add(11, 10, user);
  GetRSVoteFn getRS = VoteStepsOf([&chain](RoundNum r) { return chain.Get(r); });
  Account contract(Addr(1, 2));
  EXPECT_EQ(calculateTargetVoteCredit(contract, 17, 10, 0, getRS, nullptr, false), std::make_pair(0u, 0u));
  Account acc(user);
  EXPECT_EQ(calculateTargetVoteCredit(acc, 5, 0, 0, getRS, nullptr, false), std::make_pair(0u, 0u));
}

// A state whose previous round is its own would be found again and again. It must count once, as
// one proposal worth 20 and 100, and then end the walk.
TEST(AccountVoteCredit, WalkEndsAtAStateThatDoesNotLeadBack) {
  VoteChainFixture chain;
  const Address a = Addr(1);
  chain.Add(11, 11, a);  // its previous round is itself
  GetRSVoteFn getRS = VoteStepsOf([&chain](RoundNum r) { return chain.Get(r); });
  Account acc(a);
  EXPECT_EQ(calculateTargetVoteCredit(acc, 17, 0, 0, getRS, nullptr, false), std::make_pair(20u, 100u));
}

// Starts from the summary's stored count 5 and credit 77 and adds the proposal of round 12: 5 + 20
// = 25 and 77 + 100 = 177. Counting round 11 as well would give 45 and 277, crediting it twice.
TEST(AccountVoteCredit, SummaryStandsInForPrunedStates) {
  VoteChainFixture chain;
  const Address a = Addr(1);
  chain.Add(11, 10, a);
  chain.Add(12, 11, a);
  Account acc(a);
  acc.summary = std::make_shared<SummaryInfo>();
  acc.summary->Round = 12;
  acc.summary->UserInfo = std::make_shared<UserSummaryInfo>();
  acc.summary->UserInfo->LinkVoteCredit = 77;
  acc.summary->UserInfo->LinkVoteCastCount = 5;
  GetRSVoteFn getRS = VoteStepsOf([&chain](RoundNum r) { return chain.Get(r); });
  const RSVoteHistory history = chain.History();
  // The state of round 12 is counted, the one of 11 lies under the summary.
  EXPECT_EQ(calculateTargetVoteCredit(acc, 17, 0, 0, getRS, nullptr, false), std::make_pair(25u, 177u));
  EXPECT_EQ(calculateTargetVoteCreditFromVoteHistory(acc, 17, 0, 0, history, nullptr, false),
            std::make_pair(25u, 177u));
}

class AccountSummaryTest : public ::testing::Test {
 protected:
  testing::AccountsEnv env;
  VoteChainFixture chain;
  // The lambda reads the fixture's chain at call time, so a test may add states after getRS has
  // been made.
  GetRSVoteFn getRS = VoteStepsOf([this](RoundNum r) { return chain.Get(r); });
};

// The forced distribution depends on the balance: exactly one coin earns credit 1000 and count
// 200, one unit less earns nothing. The state at round 12 is proposed by another address and has
// no votes, so it cannot be the source of the credit.
TEST_F(AccountSummaryTest, ForcedDistributionAtRound12) {
  const bool saved = types::TF_VC_FORCED_DISTRIBUTION;
  // The switch is global and would leak into other tests. The checks in the loop are EXPECT, which
  // do not leave the test on failure, so the restore at the end is still reached.
  types::TF_VC_FORCED_DISTRIBUTION = true;
  struct Case {
    uint8_t n;
    int64_t balance;
    uint32_t credit, count;
  };
  const int64_t coin = 1000000000000000000;
  const std::vector<Case> cases = {{1, coin, 1000, 200}, {2, coin - 1, 0, 0}};
  for (const Case& c : cases) {
    AccountPtr acc = env.Stored(Addr(c.n), 1);
    testing::ChainBuilder b{*acc, env.st};
    b.Open(2, acc->addr, 0);
    b.Transfer(3, c.balance);
    chain.Add(12, 11, Addr(50));
    AssertSpy spy;
    PivotSummaryInfo p = calculatePivotSummaryInfo(*acc, 12, 6, 0, nullptr, nullptr, getRS, nullptr, env.st, false);
    EXPECT_EQ(p.Round, 12u);
    EXPECT_EQ(p.VoteCredit, c.credit) << int(c.n);
    EXPECT_EQ(p.VoteCastCount, c.count);
  }
  types::TF_VC_FORCED_DISTRIBUTION = saved;
}

// Summaries at rounds 6 and 9 cover a chain with balances 40, 30 and 20 from rounds 2, 5 and 8.
// The first takes two transactions and balance 30, the second three and balance 20.
TEST_F(AccountSummaryTest, SummaryOnlyMovesForward) {
  AccountPtr acc = env.Stored(Addr(1), 1);
  testing::ChainBuilder b{*acc, env.st};
  b.Open(2, acc->addr, 40);
  b.Transfer(5, 30);
  b.Transfer(8, 20);
  AssertSpy spy;
  std::shared_ptr<SummaryInfo> s1 = prepareSummaryInfo(*acc, 6, 9, 0, 0, env.st, getRS, nullptr, nullptr);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Round, 6u);
  EXPECT_EQ(s1->Height, 2);
  EXPECT_EQ(s1->Balance.Cmp(types::CurrencyFromI64(30)), 0);
  EXPECT_EQ(s1->PrevHash, types::BlankDigest);
  const Digest h1 = acc->summaryHash;
  EXPECT_EQ(h1, s1->CalculateHash());

  // A round below the held summary gives null and leaves the summary in place. The same round
  // returns the very same object and keeps its hash, so a repeated call is harmless.
  EXPECT_EQ(prepareSummaryInfo(*acc, 4, 9, 0, 0, env.st, getRS, nullptr, nullptr), nullptr);
  EXPECT_EQ(acc->summary, s1);
  EXPECT_EQ(prepareSummaryInfo(*acc, 6, 9, 0, 0, env.st, getRS, nullptr, nullptr), s1);
  EXPECT_EQ(acc->summaryHash, h1);

  std::shared_ptr<SummaryInfo> s2 = prepareSummaryInfo(*acc, 9, 12, 0, 0, env.st, getRS, nullptr, nullptr);
  ASSERT_TRUE(s2);
  EXPECT_NE(s2, s1);
  // The new summary links to the hash of the one it replaces, whereas the first had a blank link.
  EXPECT_EQ(s2->PrevHash, h1);
  EXPECT_EQ(s2->Height, 3);
  EXPECT_EQ(s2->Balance.Cmp(types::CurrencyFromI64(20)), 0);
  EXPECT_FALSE(spy.Saw("invalid txLink"));
}

// After the four steps vmeA's lock of 10 is released and vmeB's later lock of 7 has replaced its
// 5. One entry must remain, so a released lock is dropped rather than kept with balance 0.
TEST_F(AccountSummaryTest, ZeroLockBalancesLeaveTheSummary) {
  AccountPtr acc = env.Stored(Addr(1), 1);
  testing::ChainBuilder b{*acc, env.st};
  b.Open(2, acc->addr, 100);
  auto lock = [&](RoundNum round, const Address& vme, int64_t balance) {
    auto t = std::make_shared<types::TxLockStakeForVme>();
    t->Type = types::TX_LOCK_STAKE_FOR_VME;
    t->Round = round;
    t->VmeId = vme;
    t->LockBalance = types::CurrencyFromI64(balance);
    EXPECT_FALSE(b.Push(t));
  };
  auto unlock = [&](RoundNum round, const Address& vme) {
    auto t = std::make_shared<types::TxUnlockStake>();
    t->Type = types::TX_UNLOCK_STAKE;
    t->Round = round;
    t->VmeId = vme;
    EXPECT_FALSE(b.Push(t));
  };
  const Address vmeA = Addr(40, 3), vmeB = Addr(30, 3);
  lock(3, vmeA, 10);
  lock(4, vmeB, 5);
  unlock(5, vmeA);
  lock(6, vmeB, 7);
  AssertSpy spy;
  std::shared_ptr<SummaryInfo> s = prepareSummaryInfo(*acc, 8, 9, 0, 0, env.st, getRS, nullptr, nullptr);
  ASSERT_TRUE(s && s->UserInfo);
  ASSERT_EQ(s->UserInfo->LockBalances.size(), 1u);
  EXPECT_EQ(s->UserInfo->LockBalances[0].SysId, vmeB);
  EXPECT_EQ(s->UserInfo->LockBalances[0].LockBalance.Cmp(types::CurrencyFromI64(7)), 0);
}

// getSumBalance adds, for every round of the window, the balance and the
// locks in force; the reference reads them round by round.
TEST_F(AccountSummaryTest, SumBalanceMatchesRoundByRound) {
  AccountPtr acc = env.Stored(Addr(1), 1);
  testing::ChainBuilder b{*acc, env.st};
  const Address vmeA = Addr(40, 3), vmeB = Addr(30, 3);
  auto lock = [&](RoundNum round, const Address& vme, int64_t lockBalance, int64_t balance) {
    auto t = std::make_shared<types::TxLockStakeForVme>();
    t->Type = types::TX_LOCK_STAKE_FOR_VME;
    t->Round = round;
    t->VmeId = vme;
    t->LockBalance = types::CurrencyFromI64(lockBalance);
    t->Balance = types::CurrencyFromI64(balance);
    EXPECT_FALSE(b.Push(t));
  };
  b.Open(3, acc->addr, 1000);
  b.Transfer(7, 900);
  b.Transfer(7, 800);  // two in one round
  lock(9, vmeA, 50, 750);
  b.ChangeKey(12, 0x22, 0);  // carries no balance
  b.Transfer(15, 600);
  lock(15, vmeB, 20, 580);
  lock(21, vmeA, 0, 580);
  b.Transfer(30, 100);
  // Both loops cover the rounds pivot + 1 to round: the first counts down over r, the second
  // counts up and reads p + 1. The window thus leaves out the pivot and includes its upper end.
  auto reference = [&](RoundNum round, RoundNum pivot) {
    types::Currency sum;
    for (RoundNum r = round; r > pivot; --r) sum.Add_Set(acc->getBalance(r, env.st));
    for (RoundNum p = pivot; p < round; ++p) {
      sum.Add_Set(acc->getLockBalance(&vmeA, p + 1, env.st));
      sum.Add_Set(acc->getLockBalance(&vmeB, p + 1, env.st));
    }
    return sum;
  };
  // The windows include one that starts before the account exists (40, 0), single rounds (16, 15
  // and 25, 24), edges on rounds with two transactions (15, 9 and 31, 7) and a long stretch after
  // the last transaction (200, 30).
  const std::vector<std::pair<RoundNum, RoundNum>> windows = {{40, 0}, {40, 10}, {16, 15},  {15, 9},
                                                              {8, 2},  {25, 24}, {200, 30}, {31, 7}};
  for (auto [round, pivot] : windows) {
    auto [sum, count] = acc->getSumBalance(round, pivot, env.st);
    EXPECT_EQ(count, static_cast<int16_t>(round - pivot));
    EXPECT_EQ(sum.Cmp(reference(round, pivot)), 0)
        << round << "/" << pivot << " " << sum.String() << " vs " << reference(round, pivot).String();
  }
}

// A user token maps to the address with the same leading byte and class byte 0. A contract token
// gets the contract class in byte 23, and its byte 19 is cleared, so that byte is not part of the
// creator's address.
TEST(AccountCreatedTokens, CreatorByClass) {
  TokenID userToken{};
  userToken[0] = 5;
  userToken[23] = types::AccountClass_UserToken;
  Address user{};
  user[0] = 5;
  EXPECT_EQ(tokenCreatorOf(userToken), user);

  TokenID contractToken{};
  contractToken[0] = 6;
  contractToken[19] = 1;
  contractToken[23] = types::AccountClass_ContractToken;
  Address contract{};
  contract[0] = 6;
  contract[23] = types::AccountClass_Contract;
  EXPECT_EQ(tokenCreatorOf(contractToken), contract);
  EXPECT_EQ(tokenCreatorOf(TokenID{}), std::nullopt);  // class 0: no creator
}

}  // namespace
}  // namespace qc::ledger::roundstate
