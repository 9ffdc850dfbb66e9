// The round-state chain, latest round state and epoch state elements: the
// answer checks of the requester, the choice among survey answers and the
// epoch state's local check.
#include <gtest/gtest.h>

#include <optional>

#include "node/localproc/sync/localsync_test.h"

namespace qc::node::localproc::sync {
namespace {

using lctest::TestShard;

Bytes lsrsWrite(const network::IMarshal& m) {
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Take();
}

std::shared_ptr<ledger::roundstate::RoundState> lsrsState(RoundNum round, RoundNum prev, const Digest& prevLink,
                                                          size_t validators, size_t subProposers) {
  auto rs = std::make_shared<ledger::roundstate::RoundState>();
  rs->Core.NextRound = round;
  rs->Core.PrevNextRound = prev;
  rs->Core.PrevLink = prevLink;
  rs->Core.AcctHash[0] = static_cast<uint8_t>(round);
  rs->Proposer[0] = 1;
  for (size_t i = 0; i < validators; ++i) {
    ledger::roundstate::VoteInfo v;
    v.Voter[0] = static_cast<uint8_t>(i + 1);
    v.Weight = 10;
    rs->Validators.push_back(v);
  }
  for (size_t i = 0; i < subProposers; ++i) {
    ledger::roundstate::SubProposer sp;
    sp.Proposer[0] = static_cast<uint8_t>(i + 1);
    rs->SubProposers.push_back(sp);
  }
  return rs;
}

Bytes lsrsSurveyData(const std::shared_ptr<ledger::roundstate::RoundState>& rs) {
  latestRSSyncData d;
  d.syncRS = rs;
  return lsrsWrite(d);
}

TEST(LatestRSSurvey, BestAnswerIsNewestThenMostValidatorsThenMostSubProposers) {
  const Digest k{};
  struct row {
    RoundNum ra;
    size_t va, sa;
    RoundNum rb;
    size_t vb, sb;
    int sign;  // of compare(a, b): negative when a is better
  };
  const row rows[] = {
      {9, 1, 0, 8, 5, 5, -1},  // a newer
      {8, 5, 5, 9, 1, 0, 1},   // b newer
      {9, 4, 0, 9, 2, 9, -1},  // more validators
      {9, 2, 0, 9, 4, 0, 1},
      {9, 3, 2, 9, 3, 1, -1},  // more sub-proposers
      {9, 3, 1, 9, 3, 1, 0},   // a full tie
  };
  for (const row& r : rows) {
    const int c = compareLatestRSSyncData(k, k, lsrsSurveyData(lsrsState(r.ra, r.ra - 1, {}, r.va, r.sa)),
                                          lsrsSurveyData(lsrsState(r.rb, r.rb - 1, {}, r.vb, r.sb)));
    EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.ra << "/" << r.va << "/" << r.sa << " vs " << r.rb;
  }
  // An unreadable answer counts as round 0: any readable one beats it.
  const Bytes junk = {1, 2, 3};
  EXPECT_LT(compareLatestRSSyncData(k, k, lsrsSurveyData(lsrsState(2, 1, {}, 1, 0)), junk), 0);
}

struct lsrsNode {
  lstest::NoFasttrack plain;
  TestShard shard{1};
  LedgerSyncContextPtr ctx = shard.Ctx(0).NewLedgerSyncContext();
  lctest::FakeNodeL& node() { return shard.Node(0); }
};

TEST(RSChainAnswer, RefusesAnswersThatDoNotJoinOrBreakInside) {
  lsrsNode n;
  auto s5 = lsrsState(5, 4, Digest{}, 1, 0);
  auto s6 = lsrsState(6, 5, s5->CalculateLinkHash(), 1, 0);
  auto s7 = lsrsState(7, 6, s6->CalculateLinkHash(), 1, 0);
  msgRequestRSChainSync q;
  q.to = 7;
  q.toHash = s7->CalculateHash();
  int done = 0;
  FnRSChainDone onDone = [&](uint32_t, Error) { ++done; };
  auto answer = [&](ShardNum shard, std::vector<std::shared_ptr<ledger::roundstate::RoundState>> list) {
    msgReplyRSChainSync a;
    a.shard = shard;
    a.roundStates = std::move(list);
    return n.ctx->onReplyRSChainSync(q, lsrsWrite(a), onDone);
  };
  EXPECT_EQ(answer(3, {s7, s6, s5}).text(), "not my shard");
  EXPECT_EQ(answer(0, {}).text(), "invalid answer");
  // The newest state is not the goal.
  EXPECT_EQ(answer(0, {s6, s5}).text(), "invalid answer");
  EXPECT_EQ(n.node().PrintedCount("wrong round or hash"), 1u);
  // The goal end matched by its link hash is accepted at that end; a chain
  // that joins nothing known is refused without a critical error.
  msgRequestRSChainSync blankGoal = q;
  q.toHash = s7->CalculateLinkHash();
  {
    msgRequestRSChainSync noHash = q;
    noHash.toHash = Digest{};
    msgReplyRSChainSync a;
    a.roundStates = {s7, s6, s5};
    EXPECT_EQ(n.ctx->onReplyRSChainSync(noHash, lsrsWrite(a), onDone).text(), "invalid answer");
    EXPECT_EQ(n.node().PrintedCount("not matched with existing data"), 1u);
    EXPECT_EQ(n.node().PrintedCount("Critical sync error"), 0u);
  }
  // A break inside the chain is a critical error.
  auto s6other = lsrsState(6, 5, Digest{}, 1, 0);
  auto s7onOther = lsrsState(7, 6, s6->CalculateLinkHash(), 1, 0);
  q.toHash = s7onOther->CalculateHash();
  EXPECT_EQ(answer(0, {s7onOther, s6other, s5}).text(), "invalid answer");
  EXPECT_EQ(n.node().PrintedCount("Critical sync error happened, element:seRSChain"), 1u);
  EXPECT_EQ(done, 0);
  (void)blankGoal;
}

// An incentive record and a pivot state of the shard's first epoch.
struct lsrsEpoch {
  lsrsEpoch() {
    pivot = std::make_shared<ledger::account::PivotState>();
    pivot->round = 1;
    incen = std::make_shared<ledger::roundstate::IncentiveInfo>();
    incen->Round = 1;
    incen->NewEpoch = 1;
    incen->NewEpochRound = 1;
    incen->NewEpochPivotStateHash = pivot->CalculateHash();
  }
  Bytes Reply(ShardNum shard) const {
    msgReplyEpochStateSync a;
    a.shard = shard;
    a.incens = {incen};
    a.pivots = {pivot};
    return lsrsWrite(a);
  }
  ledger::account::PivotStatePtr pivot;
  ledger::roundstate::IncentiveInfoPtr incen;
};

TEST(EpochStateAnswer, SingleRecordOfTheFirstRoundIsTheOnlySingleOneAccepted) {
  lsrsNode n;
  lsrsEpoch e;
  msgRequestEpochStateSync q;
  q.incenHash = e.incen->CalculateHash();
  std::optional<std::pair<bool, Error>> got;
  FnEpochStateDone onDone = [&](bool skipped, Error err) { got = std::pair{skipped, err}; };
  { Error e0 = n.ctx->onReplyEpochStateSync(q, e.Reply(0), onDone); ASSERT_FALSE(e0) << e0.text(); }
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->first);
  EXPECT_FALSE(got->second) << got->second.text();
  const ledger::roundstate::EpochState& es = n.shard.Node(0).local->epochs.GetEpochState();
  ASSERT_FALSE(es.incentives.empty());
  EXPECT_EQ(es.incentives.front()->CalculateHash(), q.incenHash);
  EXPECT_EQ(n.node().CallCount("ClearSortitionFailRound"), 1u);

  // One record of another round: refused, nothing reported to the node core.
  lsrsNode m;
  lsrsEpoch other;
  other.incen->Round = 2;
  q.incenHash = other.incen->CalculateHash();
  got.reset();
  EXPECT_EQ(m.ctx->onReplyEpochStateSync(q, other.Reply(0), onDone).text(), "received insufficient incentive infos");
  EXPECT_FALSE(got);
  EXPECT_EQ(m.node().PrintedCount("Critical sync error happened, element:seEpochState"), 1u);
}

TEST(EpochStateAnswer, GoalMismatchesAreReportedAndNotRestored) {
  lsrsNode n;
  lsrsEpoch e;
  std::optional<std::pair<bool, Error>> got;
  FnEpochStateDone onDone = [&](bool skipped, Error err) { got = std::pair{skipped, err}; };
  msgRequestEpochStateSync q;
  q.incenHash = e.incen->CalculateHash();
  EXPECT_EQ(n.ctx->onReplyEpochStateSync(q, e.Reply(7), onDone).text(), "not my shard");
  q.incenHash[0] ^= 1;
  EXPECT_FALSE(n.ctx->onReplyEpochStateSync(q, e.Reply(0), onDone));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second.text(), "incen hash generated from received data is mismatched with the goal");
  // A pivot state that is not the one the record names.
  lsrsEpoch p;
  p.pivot->round = 3;
  q.incenHash = p.incen->CalculateHash();
  got.reset();
  EXPECT_FALSE(n.ctx->onReplyEpochStateSync(q, p.Reply(0), onDone));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second.text(), "pivot hash generated from received data is mismatched with the goal");
  const ledger::roundstate::EpochState& es = n.shard.Node(0).local->epochs.GetEpochState();
  for (const auto& i : es.incentives) EXPECT_NE(i->CalculateHash(), p.incen->CalculateHash());
}

TEST(EpochStateRequest, InSyncStateIsSkippedAndEmptyStateIsNeverRead) {
  lsrsNode n;
  lsrsEpoch e;
  ledger::Ledger& l = *n.shard.Node(0).local;
  network::protocol::SyncConnHolder th;
  // Without any incentive record: the request goes out (nothing is read).
  ASSERT_TRUE(l.epochs.GetEpochState().incentives.empty());
  std::optional<bool> skipped;
  bool expired = false;
  ASSERT_FALSE(n.ctx->RequestEpochStateSync(
      th, e.incen->CalculateHash(), [&](bool s, Error) { skipped = s; }, [&] { expired = true; }));
  EXPECT_FALSE(skipped);
  EXPECT_EQ(n.node().PrintedCount("sending RequestEpochStateSync"), 1u);

  // With the goal's record and pivot state in place: skipped, nothing sent.
  FnEpochStateDone ignore = [](bool, Error) {};
  msgRequestEpochStateSync q;
  q.incenHash = e.incen->CalculateHash();
  ASSERT_FALSE(n.ctx->onReplyEpochStateSync(q, e.Reply(0), ignore));
  auto ctx2 = n.shard.Ctx(0).NewLedgerSyncContext();
  ASSERT_FALSE(ctx2->RequestEpochStateSync(
      th, e.incen->CalculateHash(), [&](bool s, Error) { skipped = s; }, [&] { expired = true; }));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(*skipped);
  EXPECT_EQ(n.node().PrintedCount("sending RequestEpochStateSync"), 1u);
}

// The survey answer of the latest round state: only a node that is at the
// asker's round, of its shard and not itself catching up answers, and only
// with a state newer than the asker's; the answer's key is the state's own
// link hash (what the asker checks before it takes the state).
TEST(LatestRSSurveyAnswer, AnswersOnlyWithANewerStateKeyedByItsLinkHash) {
  lsrsNode n;
  ledger::Ledger& l = *n.node().local;
  std::shared_ptr<ledger::roundstate::RoundState> prev;
  for (RoundNum r = 2; r <= 5; ++r) {
    auto rs = lsrsState(r, r - 1, prev ? prev->CalculateLinkHash() : Digest{}, 2, 0);
    ASSERT_TRUE(l.roundStates.rsChain.pushRoundState(rs.get())) << r;
    prev = rs;
  }
  ASSERT_EQ(l.roundStates.GetLatestRoundState()->Core.NextRound, 5);
  n.node().round = 10;

  struct lsrsSurveyCase {
    const char* name;
    ShardNum shard;
    RoundNum round;
    RoundNum haveRound;
    uint32_t blocked;
    bool answers;
  };
  const lsrsSurveyCase cases[] = {
      {"asker behind", 0, 10, 3, 0, true},
      {"asker knows nothing", 0, 9, 0, 0, true},
      {"asker has the newest", 0, 10, 5, 0, false},
      {"asker ahead of the newest", 0, 10, 7, 0, false},
      {"asker at a later round", 0, 11, 3, 0, false},
      {"another shard", 1, 10, 3, 0, false},
      {"answerer syncs its chain", 0, 10, 3, network::protocol::SeRSChain.v, false},
      {"answerer syncs its shards", 0, 10, 3, network::protocol::SeShards.v, false},
      {"answerer syncs its accounts only", 0, 10, 3, network::protocol::SeAccounts.v, true},
  };
  for (const lsrsSurveyCase& c : cases) {
    n.node().blockedSync = c.blocked;
    latestRSSyncArg arg;
    arg.shard = c.shard;
    arg.round = c.round;
    arg.haveRound = c.haveRound;
    auto [key, data, err] = n.shard.Ctx(0).SyncAnswers().getLatestRSSyncData(lsrsWrite(arg));
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    ASSERT_EQ(data.has_value(), c.answers) << c.name;
    if (!c.answers) continue;
    latestRSSyncData d;
    types::BytesReader r(*data);
    ASSERT_FALSE(d.Unmarshal(r)) << c.name;
    ASSERT_TRUE(d.syncRS) << c.name;
    EXPECT_EQ(d.syncRS->Core.NextRound, 5) << c.name;
    EXPECT_EQ(key, d.syncRS->CalculateLinkHash()) << c.name;
    EXPECT_EQ(key, prev->CalculateLinkHash()) << c.name;
  }
  n.node().blockedSync = 0;
  // An argument that does not decode is an error, with no answer.
  const Bytes shortArg = {0x01, 0x02};
  auto [key, data, err] = n.shard.Ctx(0).SyncAnswers().getLatestRSSyncData(shortArg);
  EXPECT_TRUE(err);
  EXPECT_FALSE(data.has_value());
}

// ---- a round-state chain with the committee's own votes ----

// The committee weights of a node's running shard consensus, as the node
// gives them to its local ledger.
class lsrsWeights final : public ledger::IPivotData {
 public:
  explicit lsrsWeights(consensus::RSConsensus& csc) : csc_(csc) {}
  int64_t GetCommitteeWeight(const Address& addr, RoundNum round) override {
    return csc_.calculateCommitteeWeight(addr, round);
  }
  int64_t GetTotalCommitteeWeight(RoundNum round) override { return csc_.bcTraits.GetTotalCommitteeWeight(round); }

 private:
  consensus::RSConsensus& csc_;
};

// The committee members as accounts of every ledger of the shard, each its
// own representative with its validation key from round 1 on, and the
// consensus weights for each ledger.
void lsrsCommitteeLedgers(TestShard& shard) {
  std::vector<std::pair<Address, std::vector<types::TxPtr>>> members;
  for (size_t i = 0; i < shard.committee.addrs.size(); ++i) {
    const Address& a = shard.committee.addrs[i];
    auto open = std::make_shared<types::TxOpenAccount>();
    open->Type = types::TX_OPEN_ACCOUNT;
    open->Addr = a;
    open->Host = a;
    open->Balance = types::CurrencyFromI64(1000);
    open->Key = lstest::SharedKey().pk;
    open->ValidateKey = shard.committee.keys[i].pk;
    open->Round = 0;
    open->Height = 0;
    lstest::SignTx(*open);
    members.emplace_back(a, std::vector<types::TxPtr>{open});
  }
  for (size_t n = 0; n < shard.Size(); ++n) {
    lstest::PutAccounts(*shard.Node(n).local, members);
    shard.Node(n).local->SetPivotData(std::make_shared<lsrsWeights>(shard.Ctx(n).csc));
  }
}

// The round states a node agreed on, oldest first.
std::vector<ledger::roundstate::RoundState> lsrsAgreed(lctest::FakeNodeL& n, RoundNum upTo) {
  std::vector<ledger::roundstate::RoundState> out;
  for (RoundNum r = 1; r <= upTo; ++r) out.push_back(n.chain.at(r)->DeepCopy());
  return out;
}

// Nodes 1 to 3 agree on rounds 2 to 5 while node 0 is away (it has rounds
// 1 and 2 from them); node 0 then asks for the chain. An answer whose goal state lacks the committee's
// weight, or carries a vote its voter did not sign, gets only the states
// before it into the ledger; the honest node's answer completes the chain.
TEST(RSChainSync, TheCommitteesVotesAreCheckedBeforeAStateIsStored) {
  TestShard shard(4);
  lsrsCommitteeLedgers(shard);
  shard.Silence(0);
  constexpr RoundNum kTop = 5;
  for (RoundNum r = 2; r <= kTop; ++r) {
    ASSERT_TRUE(shard.RunRound(r)) << "round " << r;
    shard.ExpectAgreement(r);
  }
  const std::vector<ledger::roundstate::RoundState> agreed = lsrsAgreed(shard.Node(1), kTop);
  // Node 1 restores the agreed chain as it is; nodes 2 and 3 hold it with
  // the goal state's votes tampered (put in without the restore's checks).
  ASSERT_EQ(shard.Node(1).local->roundStates.RestoreRoundStateChain(agreed, nullptr), kTop);
  struct lsrsTamper {
    const char* name;
    void (*apply)(ledger::roundstate::RoundState&);
  };
  const lsrsTamper tampers[] = {
      {"votes of half the weight", [](ledger::roundstate::RoundState& rs) { rs.Validators.resize(2); }},
      {"a vote its voter did not sign", [](ledger::roundstate::RoundState& rs) { rs.Validators[1].Sign[5] ^= 0x20; }},
  };
  for (size_t t = 0; t < 2; ++t) {
    std::vector<ledger::roundstate::RoundState> chain = agreed;
    tampers[t].apply(chain.back());
    ASSERT_EQ(chain.back().CalculateHash(), agreed.back().CalculateHash()) << "the goal's hash leaves the votes out";
    for (const ledger::roundstate::RoundState& rs : chain)
      shard.Node(2 + t).local->roundStates.rsChain.pushRoundState(&rs);
  }
  ledger::Ledger& lagging = *shard.Node(0).local;
  // The lagging node has the first two states (the oldest state of an
  // answer is its own latest, which links to the one before).
  ASSERT_EQ(lagging.roundStates.RestoreRoundStateChain({agreed[0], agreed[1]}, nullptr), 2u);
  shard.silent.clear();

  const Digest goal = agreed.back().CalculateHash();
  auto ask = [&](size_t from) {
    lstest::OnlyHear(shard, from);
    std::optional<std::pair<uint32_t, Error>> done;
    int expired = 0;
    LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
    network::protocol::SyncConnHolder th;
    lstest::NoFasttrack plain;
    EXPECT_FALSE(sc->RequestRSChainSync(
        th, &goal, kTop, [&](uint32_t n, Error e) { done.emplace(n, e); }, [&] { ++expired; }, nullptr));
    shard.RunFor(120, [&] { return done.has_value() || expired > 0; });
    EXPECT_TRUE(done.has_value()) << "node " << from << " expired " << expired;
    return done.value_or(std::pair<uint32_t, Error>{0, Error::Text("no answer")});
  };
  for (size_t t = 0; t < 2; ++t) {
    SCOPED_TRACE(tampers[t].name);
    auto [connected, err] = ask(2 + t);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(connected, t == 0 ? 2u : 0u) << "rounds 3 and 4, once";
    ledger::roundstate::RoundStatePtr latest = lagging.roundStates.GetLatestRoundState();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->Core.NextRound, kTop - 1);
    EXPECT_FALSE(lagging.GetRoundState(kTop) && lagging.GetRoundState(kTop)->Core.NextRound == kTop);
    EXPECT_GE(shard.Node(0).PrintedCount("RestoreRSChain end"), t + 1);
  }
  auto [connected, err] = ask(1);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(connected, 1u);
  ledger::roundstate::RoundStatePtr latest = lagging.roundStates.GetLatestRoundState();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Core.NextRound, kTop);
  EXPECT_EQ(latest->CalculateLinkHash(), agreed.back().CalculateLinkHash());
  // The table holds the chain a reopened ledger reads back.
  std::vector<RoundNum> stored;
  ASSERT_FALSE(lagging.storage.roundStateStorage.GetKeys(stored));
  EXPECT_EQ(stored, (std::vector<RoundNum>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace qc::node::localproc::sync
