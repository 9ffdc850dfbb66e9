/*
 * Tests the two backward walks over a round-state chain built by hand. A test first puts its
 * states into the environment, then stores them in the chain, and only then calls the function
 * with a fake ledger that answers from plain sets.
 */
#include "ledger/world/incentiveinfo.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ledger/roundstate/roundstatechain_test.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using roundstate::VoteInfo;
using testing::Addr;
using types::Address;
using types::RoundNum;

namespace {

using testing::Addr;

// Every account counts unless a test names it in one of the two sets. The rounds of each evict
// question are recorded, so that a test can check the range as well as the result.
class FakeIncentiveLedger : public IIncentiveLedger {
 public:
  bool IsAccountSettledAtRound(const Address& a, RoundNum) override { return !unsettled.count(a); }
  bool IsAccountInEvictList(const Address& a, RoundNum from, RoundNum to) override {
    asked.push_back({from, to});
    return evicted.count(a) > 0;
  }
  std::set<Address> unsettled, evicted;
  std::vector<std::pair<RoundNum, RoundNum>> asked;
};

struct IncentiveChainEnv {
  testing::RSEnv env;
  // The returned reference stays valid while more states are put, because a std::map does not move
  // its elements.
  RoundState& Put(RoundNum round, RoundNum prev, const Address& proposer) {
    RoundState& s = states[round];
    s.Core.NextRound = round;
    s.Core.PrevNextRound = prev;
    s.Core.AcctHash[0] = 1;
    s.Proposer = proposer;
    return s;
  }
  void Store() {
    // The map iterates by rising round, so the states are pushed oldest first whatever the order
    // of the Put calls.
    for (auto& [r, s] : states) {
      (void)r;
      env.rsc.rsChain.pushRoundState(&s);
    }
  }
  std::map<RoundNum, RoundState> states;
};

TEST(TotalVoteCastCount, CountsSettledAndNotEvicted) {
  IncentiveChainEnv c;
  const Address a = Addr(1), b = Addr(2), gone = Addr(3), off = Addr(4);
  c.Put(4, 3, a).Validators = {VoteInfo{b, 9, {}}};  // before the first round
  c.Put(5, 4, a).Validators = {VoteInfo{a, 2, {}}, VoteInfo{b, 3, {}}, VoteInfo{gone, 5, {}}};
  c.Put(6, 5, gone).Validators = {VoteInfo{off, 4, {}}};
  c.Put(8, 6, off).Validators = {VoteInfo{b, 1, {}}};
  c.Put(9, 8, Address{}).Validators = {VoteInfo{a, 7, {}}};  // from the last round on: outside
  c.Store();
  FakeIncentiveLedger l;
  l.evicted.insert(gone);
  l.unsettled.insert(off);
  // Proposer a at 5 (20) and its vote (2); b's votes 3 + 1.
  EXPECT_EQ(calculateTotalVoteCastCount(c.env.rsc, l, 5, 9), 26u);
  // The evict list is asked from the committee's bottom round to the last round.
  ASSERT_FALSE(l.asked.empty());
  // The first question is about b's vote at round 8, as the proposer there is unsettled and drops
  // out earlier. It starts at 4, below the first round 5, because the committee reaches further
  // back than the count.
  EXPECT_EQ(l.asked.front(), (std::pair<RoundNum, RoundNum>{4, 9}));
}

TEST(FindRSWithIncentive, WalksBackToTheCarrier) {
  IncentiveChainEnv c;
  c.Put(3, 2, Addr(1)).Core.Incentive = std::make_shared<IncentiveInfo>();
  c.Put(5, 3, Addr(1));
  c.Put(7, 5, Addr(1));
  c.Put(9, 9, Addr(1));  // does not lead back
  c.Store();
  // Round 8 has no state of its own, so the walk begins at 7 and goes over 5 to 3.
  RoundStatePtr s = findRSWithIncentive(c.env.rsc, 8);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Core.NextRound, 3u);
  EXPECT_EQ(findRSWithIncentive(c.env.rsc, 2), nullptr);
  // State 9 carries no incentive info and names itself as its predecessor; the walk gives up
  // there.
  EXPECT_EQ(findRSWithIncentive(c.env.rsc, 9), nullptr);
}

}  // namespace
}  // namespace qc::ledger::world
