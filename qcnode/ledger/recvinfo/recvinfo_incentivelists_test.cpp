// Incentive lists: creation from an announcement's committee, order,
// follows, confirmation and pruning in "inc", merging and queries.
#include "ledger/recvinfo/recvinfo_test.h"
#include "ledger/store/testsupport_test.h"

namespace qc::ledger::recvinfo {

using account::Account;
using account::AccountPtr;
using account::PivotSummaryInfo;
using roundstate::RoundState;
using roundstate::VoteInfo;
using store::EnableStorage;
using store::LedgerStorage;

namespace {

using namespace ::testing;
using namespace recvtest;

// The ledger as incentive creation sees it, over the round states of a FakeRecvLedger.
class FakeIncentiveListLedger final : public IIncentiveLedgerForRecvInfoHolder {
 public:
  // Borrows the ledger that the holder under test also uses, so a round state set there is seen on
  // both sides.
  explicit FakeIncentiveListLedger(FakeRecvLedger& l) : l(l) {}
  FakeRecvLedger& l;
  std::set<Address> accounts;
  std::map<Address, PivotSummaryInfo> summaries;   // the current pivot state
  std::map<Address, PivotSummaryInfo> pivotState;  // the pivot state of pivotRound
  RoundNum pivotRound = 0;

  std::shared_ptr<RoundState> GetRoundState(RoundNum round) override { return l.GetRoundState(round); }
  std::pair<AccountPtr, bool> getAccount(const Address& a) override {
    if (!accounts.count(a)) return {nullptr, false};
    return {std::make_shared<Account>(a), true};
  }
  // Ignores the round, so these tests do not show which round the holder asks for; the pivot state
  // lookup below does check it.
  std::shared_ptr<PivotSummaryInfo> getAccountPivotSummary(const Address& a, RoundNum) override {
    auto it = summaries.find(a);
    return it == summaries.end() ? nullptr : std::make_shared<PivotSummaryInfo>(it->second);
  }
  std::shared_ptr<PivotSummaryInfo> getPivotSummaryInfoFromPivotState(RoundNum round, const Address& a) override {
    auto it = pivotState.find(a);
    // Answers for exactly pivotRound, which lets a test make every summary unavailable by moving
    // that one value.
    if (round != pivotRound || it == pivotState.end()) return nullptr;
    return std::make_shared<PivotSummaryInfo>(it->second);
  }
};

// The tag sets representative and stake, so summaries of different members compare unequal:
// incSummary(7, 3) has 7 casts and a stake of 103. With 0 casts the member is skipped at creation.
PivotSummaryInfo incSummary(uint32_t casts, uint8_t tag = 1) {
  PivotSummaryInfo s;
  s.Round = 6;
  s.VoteRepresentative = RAddr(tag);
  s.VoteCredit = 3;
  s.VoteStake = types::CurrencyFromI64(100 + tag);
  s.VoteCastCount = casts;
  return s;
}

// Passing Address{} as proposer makes a state without proposer. The prev value is the link that
// the committee walk follows to the earlier state.
std::shared_ptr<RoundState> incRoundState(RoundNum next, RoundNum prev, const Address& proposer,
                                          std::vector<Address> voters) {
  auto rs = std::make_shared<RoundState>();
  rs->Core.NextRound = next;
  rs->Core.PrevNextRound = prev;
  rs->Proposer = proposer;
  for (const Address& v : voters) {
    VoteInfo vi;
    vi.Voter = v;
    vi.Weight = 1;
    rs->Validators.push_back(vi);
  }
  return rs;
}

TxPtr incActivate(TxHeight height, types::TxRoundNum round, ShardNum shard, RoundNum earned, uint8_t salt = 0) {
  auto tx = std::make_shared<types::TxActivateIncentive>();
  tx->Type = types::TX_ACTIVATE_INCENTIVE;
  tx->Height = height;
  tx->Round = round;
  // The salt changes nothing but the time stamp, giving a different transaction for the same
  // height, round and incentive, as the conflict check needs.
  tx->TimeStamp = 5000 + salt;
  tx->EarnedShard = shard;
  tx->EarnedRound = earned;
  tx->Amount = types::CurrencyFromI64(2);
  return tx;
}

// An entry as another node might send it: no follow, AddShardRound left at its default, and a
// proof whose single hash varies with the earned round.
IncentiveRecvInfoPtr incEntry(ShardNum shard, RoundNum earned, RoundNum added) {
  auto e = std::make_shared<incentiveRecvInfo>();
  e->EarnedShard = shard;
  e->EarnedRound = earned;
  e->AddRound = added;
  e->PivotSummary = incSummary(2);
  Digest d{};
  d[0] = static_cast<uint8_t>(earned);
  e->Proof.AddHash(0, d);
  return e;
}

class IncentiveListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableStorage(true);
    // The store is opened and made writable before the holder is bound to it, since the tests rely
    // on each change reaching "inc".
    ASSERT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("db"), true));
    ls.SetStorageWritable(true);
    l.events = &ev;
    l.current = 40;
    l.validated = {30, 35};
    h.Reset(&ls.recvInfoStorage, &l);
    // The period (8, 12]: states 12 and 10 count, 8 does not.
    l.roundStates[8] = incRoundState(8, 6, p0, {v3});
    // The state without proposer separates the two kinds of incentive: v3 votes within the period
    // here and nowhere else.
    l.roundStates[10] = incRoundState(10, 8, Address{}, {v2, v3});
    l.roundStates[12] = incRoundState(12, 10, p1, {v1, v2});
    for (const Address& a : {p0, p1, v1, v2, v3}) li.accounts.insert(a);
    // v3 has a summary with no votes cast. p0 has a usable summary and an account, so only the
    // period can keep it out.
    li.summaries = {{p1, incSummary(5, 1)},
                    {v1, incSummary(2, 2)},
                    {v2, incSummary(7, 3)},
                    {v3, incSummary(0, 4)},
                    {p0, incSummary(1)}};
  }
  // Reads "inc" directly, past the holder's memory, to show that a change was written. An
  // unreadable row also counts as 0.
  size_t stored(const Address& a) {
    Result<std::vector<incentiveRecvInfo>> rows = ls.recvInfoStorage.incentiveStorage.Read<incentiveRecvInfo>(a);
    return rows.ok() ? rows->size() : 0;
  }
  // The entries are the holder's own objects, so tests also use this to change a follow's
  // confirmed round in memory.
  IncentiveRecvInfos listOf(const Address& a) { return h.getIncentiveRecvList(a, nullptr); }

  ::qc::ledger::testing::TempDir dir;
  LedgerStorage ls;
  FakeRecvLedger l;
  FakeIncentiveListLedger li{l};
  RecordingEvents ev;
  RecvInfoHolder h;
  const Address p0 = RAddr(20), p1 = RAddr(21), v1 = RAddr(22), v2 = RAddr(23), v3 = RAddr(24);
};

// Calls the same announcement three times: first with obstacles for several members, then
// unchanged, then with the obstacles removed.
TEST_F(IncentiveListsTest, CommitteeMembersWithVotesGetOneEntryEach) {
  l.noIncentiveProof.insert(p1);
  li.accounts.erase(v1);
  // An account that is in no round state; having one does not make an address a committee member.
  li.accounts.insert(RAddr(99));
  h.InsertIncentiveInfo(&li, 1, 8, 12, 13, 14);
  // p1: no proof; v1: no account; v3: no votes cast; p0: outside the period.
  EXPECT_TRUE(listOf(p1).empty());
  EXPECT_TRUE(listOf(v1).empty());
  EXPECT_TRUE(listOf(v3).empty());
  EXPECT_TRUE(listOf(p0).empty());
  IncentiveRecvInfos got = listOf(v2);  // a voter of both states: one entry
  ASSERT_EQ(got.size(), 1u);
  const incentiveRecvInfo& e = *got[0];
  EXPECT_EQ(e.EarnedShard, 1);
  EXPECT_EQ(e.EarnedRound, 13u);
  EXPECT_EQ(e.AddRound, 14u);
  EXPECT_EQ(e.AddShardRound, 0u);
  EXPECT_TRUE(e.PivotSummary.Equal(incSummary(7, 3)));
  EXPECT_EQ(e.Proof.GetCount(), 1);
  EXPECT_FALSE(e.Hash);
  EXPECT_FALSE(e.TxiFollow);
  EXPECT_EQ(stored(v2), 1u);

  // The same announcement again creates nothing.
  h.InsertIncentiveInfo(&li, 1, 8, 12, 13, 20);
  ASSERT_EQ(listOf(v2).size(), 1u);
  // The second call passed addRound 20, but the existing entry keeps 14 from the first.
  EXPECT_EQ(listOf(v2)[0]->AddRound, 14u);
  // With the proof and account back, the members left out get theirs.
  l.noIncentiveProof.clear();
  li.accounts.insert(v1);
  h.InsertIncentiveInfo(&li, 1, 8, 12, 13, 20);
  EXPECT_EQ(listOf(p1).size(), 1u);
  EXPECT_EQ(listOf(v1).size(), 1u);
  // v1 is created by the third call and so carries that call's addRound, 20.
  EXPECT_EQ(listOf(v1)[0]->AddRound, 20u);
}

TEST_F(IncentiveListsTest, ContractIncentivesSkipStatesWithoutProposer) {
  // Matches the endRound of the first call, so the pivot state answers.
  li.pivotRound = 12;
  li.pivotState = {{p1, incSummary(5, 1)}, {v1, incSummary(2, 2)}, {v2, incSummary(7, 3)}, {v3, incSummary(6, 4)}};
  li.accounts.clear();  // no account lookup for contract incentives
  std::vector<std::string> notified;
  // The expected order is that of the walk: state 12 gives its proposer p1, then its voters v1 and
  // v2. v3 has 6 votes in the pivot state, so the skipped state 10 is the one reason for its
  // absence.
  h.InsertContractIncentiveInfo(&li, 2, 8, 12, 13, 14,
                                [&](const Address& a, RoundNum earned, const PivotSummaryInfo& s, RoundNum added) {
                                  notified.push_back(std::to_string(a[0]) + " " + std::to_string(earned) + " " +
                                                     std::to_string(s.VoteCastCount) + " " + std::to_string(added));
                                });
  // State 10 has no proposer: v3, only a voter there, is left out.
  EXPECT_EQ(notified, (std::vector<std::string>{"21 13 5 14", "22 13 2 14", "23 13 7 14"}));
  EXPECT_TRUE(listOf(v3).empty());
  EXPECT_EQ(listOf(v2).size(), 1u);
  li.pivotRound = 11;  // no pivot state at that round: nothing more
  // Earned round 15 is a new identity, so the unchanged size comes from the missing pivot state
  // and not from the check for existing entries.
  h.InsertContractIncentiveInfo(&li, 2, 8, 12, 15, 16, nullptr);
  EXPECT_EQ(listOf(v2).size(), 1u);
}

TEST_F(IncentiveListsTest, EntriesSortedByShardThenRoundAndReloaded) {
  // The identities arrive out of order on purpose; each insertion has to leave the list sorted by
  // shard first and round second.
  for (auto [shard, round] : {std::pair{1, 30}, {0, 20}, {1, 20}, {0, 30}}) {
    // With startRound just one below, the period holds this single state and its proposer p1 is
    // the whole committee.
    l.roundStates[round] = incRoundState(round, round - 1, p1, {});
    h.InsertIncentiveInfo(&li, shard, round - 1, round, round, round + 1);
  }
  auto order = [](const IncentiveRecvInfos& list) {
    std::vector<std::pair<ShardNum, RoundNum>> out;
    for (const IncentiveRecvInfoPtr& e : list) out.emplace_back(e->EarnedShard, e->EarnedRound);
    return out;
  };
  const std::vector<std::pair<ShardNum, RoundNum>> want = {{0, 20}, {0, 30}, {1, 20}, {1, 30}};
  EXPECT_EQ(order(listOf(p1)), want);

  RecvInfoHolder again;
  again.Reset(&ls.recvInfoStorage, &l);
  // Loading does not sort, so the expected order here proves that the rows were stored sorted.
  EXPECT_FALSE(again.readIncentiveRecvListInStorage(3));
  EXPECT_EQ(order(again.getIncentiveRecvList(p1, nullptr)), want);
  types::Buffer a, b;
  ASSERT_FALSE(h.accountInfos.at(p1)->write(a));
  ASSERT_FALSE(again.accountInfos.at(p1)->write(b));
  // Equal bytes show that proofs, summaries and the other written fields survive the round trip,
  // not just the identities.
  EXPECT_EQ(a.Data(), b.Data());
}

TEST_F(IncentiveListsTest, FollowsConfirmAndPrune) {
  // Already in sorted order; the indexes used below rely on it: 0 is (0,20), 1 is (0,30) and 2 is
  // (1,20).
  IncentiveRecvInfos seed = {incEntry(0, 20, 21), incEntry(0, 30, 31), incEntry(1, 20, 21)};
  h.appendIncentiveRecvLists(v1, &seed);
  ASSERT_EQ(stored(v1), 3u);
  // An activation for an identity the receiver does not hold changes nothing.
  EXPECT_FALSE(h.addTxToIncentiveRecvList(v1, incActivate(0, 32, 2, 20)));
  const TxPtr f0 = incActivate(0, 32, 0, 20), f1 = incActivate(1, 33, 0, 30);
  EXPECT_TRUE(h.addTxToIncentiveRecvList(v1, f0));
  EXPECT_TRUE(h.addTxToIncentiveRecvList(v1, f1));
  // Same incentive as f1 but another time stamp: it is refused, and the next check shows that f1
  // is still attached.
  EXPECT_FALSE(h.addTxToIncentiveRecvList(v1, incActivate(1, 33, 0, 30, 9)));  // another follow
  EXPECT_EQ(listOf(v1)[1]->TxiFollow->Tx, f1);

  l.validated = {49};
  l.current = 49;
  h.markConfirmationAtIncentiveRecvList(&ev);
  // One event per follow in list order, ending in the heights 0 and 1. The third entry has no
  // follow and raises none.
  EXPECT_EQ(ev.lines, (std::vector<std::string>{"ConfirmTx 22 0", "ConfirmTx 22 1"}));
  // Moves the second follow from 49 to 50 through the shared entry, to put the two on either side
  // of the pruning limit.
  listOf(v1)[1]->SetFollowConfirmedRound(50);

  // Not yet available for activation: those with a follow and those added later.
  IncentiveRecvInfos open = h.GetConfirmedIncentiveRecvList(v1, 21);
  // At round 21 the entry (0,20) is ruled out by its follow and (0,30) by its follow and its
  // AddRound 31, leaving (1,20), added at 21.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]->EarnedShard, 1);
  // One round earlier that entry was not yet added.
  EXPECT_TRUE(h.GetConfirmedIncentiveRecvList(v1, 20).empty());

  // Pruning at 50: the follow confirmed at 49 goes, the one at 50 and the
  // entry without follow stay.
  h.pruneIncentiveRecvList(50);
  ASSERT_EQ(listOf(v1).size(), 2u);
  // With (0,20) gone, (0,30) has moved to the front.
  EXPECT_EQ(listOf(v1)[0]->EarnedRound, 30u);
  EXPECT_EQ(stored(v1), 2u);
  // Round 0 must remove nothing, although one entry has a confirmed follow.
  h.pruneIncentiveRecvList(0);
  EXPECT_EQ(listOf(v1).size(), 2u);

  // A receiver whose list empties disappears from "inc" and from the holder.
  IncentiveRecvInfos one = {incEntry(0, 20, 21)};
  h.appendIncentiveRecvLists(v2, &one);
  // The same transaction can serve v2, because follows are looked up per receiver.
  ASSERT_TRUE(h.addTxToIncentiveRecvList(v2, f0));
  listOf(v2)[0]->SetFollowConfirmedRound(49);
  h.pruneIncentiveRecvList(50);
  EXPECT_EQ(stored(v2), 0u);
  // The incentive list was all that the record held, so deleting it removes the whole record.
  EXPECT_EQ(h.accountInfos.count(v2), 0u);
  std::vector<Address> keys;
  ASSERT_FALSE(ls.recvInfoStorage.incentiveStorage.GetKeys(keys));
  EXPECT_EQ(keys, std::vector<Address>{v1});
}

// Each case merges an incoming entry into a local one with the same identity and varies the
// follows, their confirmed rounds and the presence of the transaction in the chain.
TEST_F(IncentiveListsTest, MergingAnEntryFromAnotherNode) {
  const TxPtr f = incActivate(3, 32, 0, 20);
  struct Case {
    const char* name;
    bool localFollow;
    RoundNum localConfirmed;
    bool inFollow;
    RoundNum inConfirmed;
    bool followInChain;
    bool replaced;
  } cases[] = {
      {"incoming follow in the chain", false, 0, true, 31, true, true},
      {"incoming follow not in the chain", false, 0, true, 31, false, false},
      {"local follow not in the chain", true, 31, false, 0, false, true},
      {"local follow in the chain", true, 31, false, 0, true, false},
      {"neither has a follow", false, 0, false, 0, false, false},
      {"same confirmed rounds", true, 31, true, 31, true, false},
      {"incoming blocked by the lock", true, 0, true, 5, true, false},
      {"local unconfirmed", true, 0, true, 31, true, true},
      {"local blocked by the lock", true, 5, true, 31, true, false},
      {"neither blocked", true, 33, true, 31, true, true},
  };
  // This lock blocks confirmed round 5 but not 31 or 33; the last cases of the table are built on
  // that.
  l.lock = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chains are emptied for each case, or a transaction pushed earlier would make a follow count
    // as present.
    l.chains.clear();
    if (c.followInChain) l.Push(v1, f);
    // AddRound 21 here against 25 in the incoming entry reveals which version won.
    auto local = incEntry(0, 20, 21);
    local->AddShardRound = 7;
    if (c.localFollow) local->TxiFollow = std::make_shared<TxiState>(f, c.localConfirmed);
    auto in = incEntry(0, 20, 25);
    in->AddShardRound = 9;
    if (c.inFollow) in->TxiFollow = std::make_shared<TxiState>(f, c.inConfirmed);
    // The extra entry (0,10) puts the local one at index 1, so the search has to find it and not
    // just take the first.
    IncentiveRecvInfos merged = h.appendIncentiveRecvInfo(&l, {incEntry(0, 10, 11), local}, v1, in);
    ASSERT_EQ(merged.size(), 2u);
    // The same object must remain even when its content is replaced, since others may hold the
    // pointer.
    EXPECT_EQ(merged[1], local);
    EXPECT_EQ(local->AddRound, c.replaced ? 25u : 21u);
    // Stays 7 and never becomes the incoming 9, also in the cases where everything else is
    // replaced.
    EXPECT_EQ(local->AddShardRound, 7u);  // taken over by the incoming entry
  }
  // A new identity is inserted in order.
  IncentiveRecvInfos merged =
      h.appendIncentiveRecvInfo(&l, {incEntry(0, 10, 11), incEntry(1, 5, 6)}, v1, incEntry(0, 20, 21));
  ASSERT_EQ(merged.size(), 3u);
  // (0,20) was appended behind (1,5) and must be sorted between it and (0,10).
  EXPECT_EQ(merged[1]->EarnedRound, 20u);
}

TEST_F(IncentiveListsTest, MergeUpdateAndAppendLists) {
  h.mergeRecentIncentiveRecvInfo(v1, nullptr);
  // A null entry returns before a record is prepared, so no empty record is left behind.
  EXPECT_EQ(h.accountInfos.count(v1), 0u);
  h.mergeRecentIncentiveRecvInfo(v1, incEntry(0, 20, 21));
  EXPECT_EQ(stored(v1), 1u);

  auto newer = incEntry(0, 20, 29);
  h.updateIncentiveRecvInfo(v1, newer);
  // Compares pointers: an update puts the caller's object into the list, where a merge would keep
  // the local one.
  EXPECT_EQ(listOf(v1)[0], newer);
  h.updateIncentiveRecvInfo(v1, incEntry(5, 5, 5));  // no such identity
  EXPECT_EQ(listOf(v1).size(), 1u);
  RecvInfoHolder reread;
  reread.Reset(&ls.recvInfoStorage, &l);
  EXPECT_FALSE(reread.readIncentiveRecvListInStorage(0));
  // A fresh holder reads AddRound 29 from the store, so the update was written and not just made
  // in memory.
  EXPECT_EQ(reread.getIncentiveRecvList(v1, nullptr)[0]->AddRound, 29u);

  // Entries finished before the pruned round are not taken in.
  l.pruned = 40;
  auto done = incEntry(0, 30, 31);
  // Confirmed at 39, just before the pruned round, so the entry is refused; the one below,
  // confirmed at 40, is just late enough to be taken in.
  done->TxiFollow = std::make_shared<TxiState>(incActivate(1, 32, 0, 30), 39);
  auto late = incEntry(0, 31, 32);
  late->TxiFollow = std::make_shared<TxiState>(incActivate(2, 33, 0, 31), 40);
  IncentiveRecvInfos in = {done, late};
  h.appendIncentiveRecvLists(v1, &in);
  ASSERT_EQ(listOf(v1).size(), 2u);
  // The list is now (0,20), from the update above, and (0,31); as a new identity, late was
  // inserted as the same object.
  EXPECT_EQ(listOf(v1)[1], late);
  EXPECT_EQ(stored(v1), 2u);
  h.appendIncentiveRecvLists(v1, nullptr);
  EXPECT_EQ(listOf(v1).size(), 2u);

  // Queries and round clones of the list.
  EXPECT_EQ(h.getIncentiveRecvList(v1, [](const incentiveRecvInfo& e) { return e.TxiFollow != nullptr; }).size(), 1u);
  // The holder's live list: the first entry was added at 29 and has no follow, the second was
  // added at 32 with a follow confirmed at 40. The counts below follow from these rounds.
  const IncentiveRecvInfos& list = h.accountInfos.at(v1)->incentiveRecvInfos;
  std::vector<Digest> leaves = collectIncentiveRecvInfosData(list, 30, 33);
  ASSERT_EQ(leaves.size(), 2u);
  // Leaves are the entries' own hashes, in list order.
  EXPECT_EQ(leaves[0], list[0]->calculateHash(30, 33));
  EXPECT_EQ(collectIncentiveRecvInfosData(list, 42, 33).size(), 1u);  // the follow at 40 finished before 42
  EXPECT_EQ(collectIncentiveRecvInfosData(list, 30, 30).size(), 1u);  // added at 31: not yet
  // At 30 just the first entry, added at 29, is in the confirmed view.
  EXPECT_EQ(cloneConfirmedIncentiveRecvInfos(list, 30).size(), 1u);
  EXPECT_EQ(cloneUnconfirmedIncentiveRecvInfos(list, 41).size(), 0u);
  // The follow confirmed at 40 still counts as unconfirmed for round 40 and no longer for 41, as
  // the check before shows.
  EXPECT_EQ(cloneUnconfirmedIncentiveRecvInfos(list, 40).size(), 1u);
}

}  // namespace
}  // namespace qc::ledger::recvinfo
