/*
 * Runs ShardSplitApplier against accounts, tables, a pivot state and a directory held in memory,
 * and checks what each step leaves behind. SplitApplyEnv wires these together; a test opens
 * accounts, sets fields of the fakes and then calls the applier directly. Grouping, marking,
 * finishing stored marks, removing transactions and rolling back are each tested apart, with
 * hand-built groups where a step takes groups. The grouping tests use pivot round 10 and split
 * round 20, so a change made in between must show in the result. Expectations look at the accounts
 * and tables afterwards, not only at the returned error.
 */
#include "ledger/directory/splitapply.h"

#include <gtest/gtest.h>

#include "ledger/directory/directory_test.h"
#include "ledger/roundstate/roundstatechain_test.h"
#include "ledger/world/split_test.h"

namespace qc::ledger::directory {

using account::AccountPtr;
using account::Accounts;
using account::AF_immigrating;
using account::AF_off;
using account::AF_on;
using account::AF_splitting0;
using account::AF_splitting1;
using roundstate::IncentiveInfo;
using roundstate::LedgerRoundStates;
using roundstate::RoundState;
using roundstate::VoteInfo;
using store::LedgerStorage;
using testing::Addr;
using types::TxHeight;
using types::TxPtr;
using util::bigmath::Point4;
using world::AccountGroup;
using world::AccountGroups;
using world::EvictedNodeInfo;
using world::EvictedNodes;
using world::EvictWorldRound;
using world::ISplitPivotState;
using world::MIN_NODES_PER_SHARD;
using world::ShardSplitter;

namespace {

using namespace testing;

// Stands in for the rest of the shard ledger. Tests steer it through its public fields and read
// montRemoved back; it does not own the accounts it is given.
class SplitApplyTestLedger : public ISplitApplyLedger {
 public:
  explicit SplitApplyTestLedger(Accounts* acc) : acc(acc) {}
  // Fixed, and above every round the tests use.
  RoundNum WorldRound() const override { return 100; }
  std::vector<std::shared_ptr<const ISplitPivotState>> EpochPivotStates() const override { return pivots; }
  std::vector<std::shared_ptr<const IncentiveInfo>> EpochIncentives() const override { return incentives; }
  // The round is ignored: an account listed in emigrating counts as emigrating at any round. The
  // transaction returned is a dummy that only has to be non-null.
  types::TxPtr isAccountEmigrating(const AccountPtr& a, RoundNum) override {
    return emigrating.count(a->Addr()) ? MakeTx(0, Digest{}, 1) : nullptr;
  }
  // One entry per removed transaction, not per account, so the size of the list counts
  // transactions.
  void RemoveMontTx(const Address& a, const TxPtr&) override { montRemoved.push_back(a); }
  // The rewind of each chain (the ledger core's does more around it).
  void RewindAccountsChain(const std::map<Address, TxHeight>& heights,
                           const std::function<void(const Address&, const TxPtr&)>& onCancelled,
                           const std::function<void(const Address&, const Error&)>& onError) override {
    for (const auto& [addr, h] : heights) {
      auto [a, ok] = acc->getRawAccount(addr);
      // An unknown address becomes an error of that one account; the loop still goes on to the
      // remaining chains.
      Error e = ok ? a->rewindTxChain(h, *acc->accountStorage, onCancelled) : Error::Text("no account");
      if (e && onError) onError(addr, e);
    }
  }
  Accounts* acc;
  std::vector<std::shared_ptr<const ISplitPivotState>> pivots;
  std::vector<std::shared_ptr<const IncentiveInfo>> incentives;
  std::set<Address> emigrating;
  std::vector<Address> montRemoved;
};

// Sets the process-wide minimum for one scope and puts the old value back on the way out, so that
// a test cannot change the outcome of the next one. It has to be a named local; a temporary would
// restore the value at once.
struct MinNodesSplitApply {
  explicit MinNodesSplitApply(int64_t v) : old(MIN_NODES_PER_SHARD) { MIN_NODES_PER_SHARD = v; }
  ~MinNodesSplitApply() { MIN_NODES_PER_SHARD = old; }
  int64_t old;
};

// The applier and its helpers keep pointers to the members beside them, so an environment is
// neither copied nor moved. Members are constructed in the order declared below: split comes first
// because the others take its accounts, and applier follows everything it points to.
struct SplitApplyEnv {
  SplitApplyEnv()
      : evictNodes(split.env.accounts.get(), &storage, &evictLedger),
        applyLedger(split.env.accounts.get()),
        splitter(split.env.accounts.get(), &split.ledger),
        applier(split.env.accounts.get(), &storage, &splitter, &evictNodes, &dir.di, &rsc, &applyLedger) {
    auto space = std::make_shared<util::storage::MemStorageSpace>();
    OpenTable(storage.afPendingAddrStorage, space->Factory(), "mem/afpnd");
    OpenTable(storage.roundStateStorage, space->Factory(), "mem/rs");
    OpenTable(storage.etcStorage, space->Factory(), "mem/etc");
    rsCore.accounts = split.env.accounts.get();
    rsc.Init(&storage, split.env.accounts.get(), &rsCore);
    pivot = std::make_shared<SplitTestPivot>();
    // Without a branch the pivot state is no split state and CalculateSplitGroups refuses it, so
    // this is the default for all tests.
    pivot->hasBranch = true;
    applyLedger.pivots = {pivot};
  }
  // The found flag is dropped, so call it only for accounts that the test has opened or stored.
  AccountPtr Acc(const Address& a) { return split.env.accounts->getRawAccount(a).first; }
  // Node i with one delegator (SplitRepr(i + 100)); rows by table.
  void Node(int i, bool branch) {
    // Delegator ids are the node id plus 100, so node 1 has delegator 101. Node ids must stay
    // below 100 to keep the two ranges apart.
    const Address r = SplitRepr(i), d = SplitRepr(i + 100);
    split.Open(r, r, 1000 + i);
    split.Open(d, r, 10);
    pivot->Node(r, 5, 1000);
    auto& idx = branch ? pivot->branchIndex : pivot->mainIndex;
    auto& size = branch ? pivot->branchSize : pivot->mainSize;
    // The row number is the size before it grows: the first node of a table gets slot 0, the
    // second slot 1. Slots are therefore dense, which CalculateSplitGroups requires.
    idx[r] = static_cast<uint32_t>(size++);
  }
  // A representative change pushed at the round (shown from round + 1).
  void Delegate(const Address& a, RoundNum round, const Address& to) {
    AccountPtr acc = Acc(a);
    // The new transaction must link to the latest one, so the account needs at least one
    // transaction already.
    Result<TxPtr> latest = acc->getTx(acc->getTxChainHeight() - 1, split.env.st);
    ChainBuilder b{*acc, split.env.st, LinkHash(**latest)};
    b.BecomeGuest(round, to);
    EXPECT_FALSE(split.env.accounts->updateAccount(acc, round));
  }

  SplitShardEnv split;
  LedgerStorage storage;
  EvictTestLedger evictLedger;
  EvictedNodes evictNodes;
  SplitApplyTestLedger applyLedger;
  ShardSplitter splitter;
  DirEnv dir;
  FakeRSCore rsCore;
  LedgerRoundStates rsc;
  ShardSplitApplier applier;
  std::shared_ptr<SplitTestPivot> pivot;
};

// Without a member the group's existence is enough. A missing group also answers false, so a false
// result for a member does not prove that the group is there.
bool splitApplyHas(const AccountGroups& gs, const Address& repr, const Address* member = nullptr) {
  for (const AccountGroup& g : gs)
    if (g.Representative == repr) return !member || g.HasAccount(*member);
  return false;
}

// Nodes 0 to 3 fill the main table and nodes 4 to 7 the branch table. Every later change falls
// between pivot round 10 and split round 20.
TEST(SplitApply, GroupsFollowTheTablesAndTheChangesSinceThePivot) {
  MinNodesSplitApply mg(1);
  SplitApplyEnv e;
  for (int i = 0; i < 4; ++i) e.Node(i, false);
  for (int i = 4; i < 8; ++i) e.Node(i, true);
  // A group the tables do not list: placed by the announced plane (all new).
  const Address loose = SplitRepr(9);
  // Opened directly and not through Node, so no pivot row is made for it.
  e.split.Open(loose, loose, 50);
  auto incen = std::make_shared<IncentiveInfo>();
  // Round 15 lies between the pivot round and the split round.
  incen->Round = 15;
  incen->SplitShard = true;
  incen->SplitPlane = std::make_shared<Point4>(Point4{0, 0, 0, -1});
  incen->SplitTrial = 1;
  e.applyLedger.incentives = {incen};
  // After the pivot round (10): a delegator of node 1 moves to node 5 (new
  // side); node 3 delegates to node 2; an account opens under node 0 and
  // one represents itself.
  const Address d1 = SplitRepr(101), d3 = SplitRepr(103), joiner = SplitRepr(30), self = SplitRepr(31);
  // Pushed at round 12 and shown from 13, so the pivot tables still hold the old representative
  // while the split round sees the new one.
  e.Delegate(d1, 12, SplitRepr(5));
  e.Delegate(SplitRepr(3), 12, SplitRepr(2));
  // This account has no chain yet, so its builder starts without a link hash, unlike the one in
  // Delegate.
  AccountPtr j = e.split.env.Stored(joiner, 15);
  ChainBuilder{*j, e.split.env.st}.Open(15, SplitRepr(0), 5);
  ASSERT_FALSE(e.split.env.accounts->updateAccount(j, 15));
  AccountPtr s = e.split.env.Stored(self, 15);
  ChainBuilder{*s, e.split.env.st}.Open(15, self, 5);
  ASSERT_FALSE(e.split.env.accounts->updateAccount(s, 15));

  // The host is node 5, which sits in the branch table, hence hostInNewGroup below.
  SplitGroupsResult r = e.applier.CalculateSplitGroups(20, 10, SplitRepr(5), {});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.hostInNewGroup);
  // Node 3 is left out here because it delegates by now; it is checked further down.
  for (int i : {0, 1, 2}) EXPECT_TRUE(splitApplyHas(r.oldGroups, SplitRepr(i))) << i;
  for (int i : {4, 5, 6, 7}) EXPECT_TRUE(splitApplyHas(r.newGroups, SplitRepr(i))) << i;
  EXPECT_TRUE(splitApplyHas(r.newGroups, loose)) << "placed by the plane";
  EXPECT_TRUE(splitApplyHas(r.newGroups, SplitRepr(5), &d1)) << "followed its new representative";
  EXPECT_FALSE(splitApplyHas(r.oldGroups, SplitRepr(1), &d1));
  EXPECT_FALSE(splitApplyHas(r.oldGroups, SplitRepr(3))) << "a node that delegates loses its group";
  const Address n3 = SplitRepr(3);
  EXPECT_TRUE(splitApplyHas(r.oldGroups, SplitRepr(2), &n3)) << "and is filed under its representative";
  // Node 103 still names node 3, which no longer leads a group, so neither side may list it.
  for (const auto* side : {&r.oldGroups, &r.newGroups})
    for (const AccountGroup& g : *side) EXPECT_FALSE(g.HasAccount(d3)) << "dropped with its representative's group";
  EXPECT_TRUE(splitApplyHas(r.oldGroups, SplitRepr(0), &joiner));
  EXPECT_TRUE(splitApplyHas(r.oldGroups, self)) << "a new self-representing account stays with the parent";
}

// Breaks one condition at a time and repairs it before the next, so that each error has a single
// cause and the last call shows the state is accepted again.
TEST(SplitApply, RefusedWithoutASplitPivotStateOrAGroupForASlot) {
  MinNodesSplitApply mg(1);
  SplitApplyEnv e;
  for (int i = 0; i < 2; ++i) e.Node(i, i == 1);
  e.pivot->hasBranch = false;
  SplitGroupsResult r = e.applier.CalculateSplitGroups(20, 10, Address{}, {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "invalid pivot state for split");
  e.pivot->hasBranch = true;
  // One round past the split round of 20. Once it is set back to 20 the calls get past this check
  // and fail on the tables instead.
  e.pivot->checkRound = 21;
  EXPECT_EQ(e.applier.CalculateSplitGroups(20, 10, Address{}, {}).err.text(), "invalid pivot state for split");
  e.pivot->checkRound = 20;
  // A table row whose representative has no group: an error, no crash.
  e.pivot->mainIndex[Addr(77)] = static_cast<uint32_t>(e.pivot->mainSize++);
  r = e.applier.CalculateSplitGroups(20, 10, Address{}, {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "no account group for a pivot table slot");
  // The main table had node 0 in slot 0 and the added row in slot 1. Erasing the row while
  // mainSize stays 2 leaves slot 1 empty; lowering the size to 1 below makes the table dense
  // again.
  e.pivot->mainIndex.erase(Addr(77));
  r = e.applier.CalculateSplitGroups(20, 10, Address{}, {});
  ASSERT_TRUE(r.err) << "a slot that no row fills";
  e.pivot->mainSize--;
  r = e.applier.CalculateSplitGroups(20, 10, Address{}, {});
  EXPECT_FALSE(r.err) << r.err.text();
}

// Marks both sides at round 20 and checks which accounts are passed over: one flagged at that
// round, one emigrating, and the group of an evicted host.
TEST(SplitApply, MarkingTheSides) {
  SplitApplyEnv e;
  const Address r0 = SplitRepr(0), d0 = SplitRepr(100), r1 = SplitRepr(1), late = SplitRepr(2), emig = SplitRepr(3),
                syn = Addr(60, 1), host = SplitRepr(4), hostDel = SplitRepr(104);
  e.split.Open(r0, r0, 10);
  e.split.Open(d0, r0, 10);
  e.split.Open(r1, r1, 10);
  e.split.Open(late, late, 10);
  // Only an event before the round lets an account take a mark; this one lies exactly on round 20.
  e.Acc(late)->aliveFlags.SetAtPos(AF_immigrating, 20, false);
  e.split.Open(emig, emig, 10);
  e.applyLedger.emigrating = {emig};
  // Stored without a transaction and in no group; it is reached only through the stationary list.
  e.split.env.Stored(syn, 2);
  // An evicted host (see the eviction records) and its delegator.
  e.split.Open(host, host, 10);
  e.split.Open(hostDel, host, 10);
  // Eviction and assignment both come before split round 20.
  EvictedNodeInfo rec;
  rec.Host = host;
  rec.EvictedRound = 5;
  rec.AssignedRound = 8;
  rec.AssignedShard = 2;
  e.evictLedger.records[host] = {rec};
  e.evictLedger.wrs[8] = EvictWorldRound{8, 4, {6}, 0};
  e.evictLedger.wrs[12] = EvictWorldRound{12, 8, {10}, 0};

  AccountGroups old{AccountGroup{r0, {}, 0, {d0}}, AccountGroup{host, {}, 0, {hostDel}}};
  AccountGroups neu{AccountGroup{r1, {}, 0, {late, emig}}};
  ASSERT_FALSE(e.applier.AdjustLedger_SetSplittingAccountGroup(20, old, {syn}, AF_splitting0, false));
  ASSERT_FALSE(e.applier.AdjustLedger_SetSplittingAccountGroup(20, neu, {}, AF_splitting1, false));
  EXPECT_EQ(e.Acc(r0)->aliveFlags.GetLatestV(), AF_splitting0);
  EXPECT_EQ(e.Acc(d0)->aliveFlags.GetLatestV(), AF_splitting0);
  EXPECT_EQ(e.Acc(syn)->aliveFlags.GetLatestV(), AF_splitting0);
  EXPECT_EQ(e.Acc(r1)->aliveFlags.GetLatestV(), AF_splitting1);
  EXPECT_EQ(e.Acc(late)->aliveFlags.GetLatestV(), AF_immigrating) << "a flag at the split round stays";
  EXPECT_EQ(e.Acc(emig)->aliveFlags.GetLatestV(), AF_on) << "an emigrating account is left alone";
  EXPECT_EQ(e.Acc(host)->aliveFlags.GetLatestV(), AF_on) << "an evicted group is skipped";
  EXPECT_EQ(e.Acc(hostDel)->aliveFlags.GetLatestV(), AF_on);
  std::vector<Address> pending;
  ASSERT_FALSE(e.storage.afPendingAddrStorage.GetKeys(pending));
  // One pending entry for each account marked: r0, d0, syn and r1. The accounts passed over add
  // none.
  EXPECT_EQ(pending.size(), 4u);

  // The last argument now says that the host changed shard, which turns the skipped eviction group
  // into one to switch off.
  ASSERT_FALSE(e.applier.AdjustLedger_SetSplittingAccountGroup(21, old, {}, AF_splitting0, true));
  EXPECT_EQ(e.Acc(host)->aliveFlags.GetLatestV(), AF_off) << "with the host gone the evicted group is disabled";
  EXPECT_EQ(e.Acc(hostDel)->aliveFlags.GetLatestV(), AF_off);
}

// A marks record left by a stop: carried out and removed; one that does
// not read is refused and kept, and changes nothing.
TEST(SplitApply, LeftMarksRecordsAreFinishedOrRefused) {
  const Address a = SplitRepr(0), b = SplitRepr(1), gone = Addr(77);
  SplitMarksRecord rec;
  rec.round = 20;
  // The middle mark names an account that was never opened. It must not stop the pass, which the
  // mark of b after it shows.
  rec.marks = {{a, AF_splitting1}, {gone, AF_splitting1}, {b, AF_off}};
  types::Buffer good;
  ASSERT_FALSE(rec.Write(good));
  const types::Bytes full(good.View().begin(), good.View().end());
  struct Case {
    const char* name;
    types::Bytes stored;
    bool ok;
  };
  const Case cases[] = {
      {"whole record", full, true},
      {"cut in the last mark", types::Bytes(full.begin(), full.end() - 1), false},
      {"count beyond the bytes", types::Bytes{20, 0, 0, 0, 0x7F}, false},
  };
  for (const Case& c : cases) {
    // A fresh environment per case, so marks of one case cannot satisfy the next.
    SplitApplyEnv e;
    e.split.Open(a, a, 10);
    e.split.Open(b, b, 10);
    ASSERT_FALSE(e.storage.etcStorage.Write(SplitMarksKey, c.stored));
    const Error err = e.applier.FinishPendingSplitMarks();
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.text();
    EXPECT_EQ(e.storage.etcStorage.Read(SplitMarksKey).ok(), !c.ok) << c.name;
    EXPECT_EQ(e.Acc(a)->aliveFlags.GetLatestV(), c.ok ? AF_splitting1 : AF_on) << c.name;
    EXPECT_EQ(e.Acc(b)->aliveFlags.GetLatestV(), c.ok ? AF_off : AF_on) << c.name;
    std::vector<Address> pending;
    ASSERT_FALSE(e.storage.afPendingAddrStorage.GetKeys(pending));
    // Only a is pending: the AF_off mark of b and the missing account leave no entry.
    EXPECT_EQ(pending, c.ok ? std::vector<Address>{a} : std::vector<Address>{}) << c.name;
    // Nothing left: a second call does nothing.
    if (c.ok) {
      EXPECT_FALSE(e.applier.FinishPendingSplitMarks());
    }
  }
}

// Both busy accounts have four transactions: the opening one and transfers at rounds 18, 22 and
// 23. Cutting after round 20 leaves the opening one and that of round 18, a height of 2.
TEST(SplitApply, RemovingTheLeavingSidesTransactions) {
  SplitApplyEnv e;
  const Address stay = SplitRepr(0), go = SplitRepr(1), quiet = SplitRepr(2);
  e.split.Open(stay, stay, 10);
  e.split.Open(go, go, 10);
  e.split.Open(quiet, quiet, 10);
  for (const Address& a : {stay, go}) {
    AccountPtr acc = e.Acc(a);
    ChainBuilder b{*acc, e.split.env.st, LinkHash(**acc->getTx(0, e.split.env.st))};
    b.Transfer(18, 9);
    b.Transfer(22, 8);
    b.Transfer(23, 7);
    ASSERT_FALSE(e.split.env.accounts->updateAccount(acc, 23));
  }
  AccountGroups old{AccountGroup{stay, {}, 0, {}}};
  // The member quiet has only its opening transaction, so its height must stay 1.
  AccountGroups neu{AccountGroup{go, {}, 0, {quiet}}};
  ASSERT_FALSE(e.applier.RemoveTxsAfterSplitRound(20, old, neu, false));
  EXPECT_EQ(e.Acc(go)->getTxChainHeight(), 2) << "the transactions after round 20 are gone";
  EXPECT_EQ(e.Acc(stay)->getTxChainHeight(), 4) << "the staying side keeps its own";
  EXPECT_EQ(e.Acc(quiet)->getTxChainHeight(), 1);
  // The transfers of go at rounds 22 and 23.
  EXPECT_EQ(e.applyLedger.montRemoved.size(), 2u);
  ASSERT_FALSE(e.applier.RemoveTxsAfterSplitRound(20, old, neu, true));
  EXPECT_EQ(e.Acc(stay)->getTxChainHeight(), 2) << "with the host moved the old side leaves";
  // A group whose account is not in the ledger gives an error and is not silently skipped.
  AccountGroups missing{AccountGroup{Addr(99), {}, 0, {}}};
  Error err = e.applier.RemoveTxsAfterSplitRound(20, {}, missing, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "account not exist");
}

// A directory entry of shard 0 from round 2 moved to shard 1 at round 16.
void addDirSplitShard(SplitApplyEnv& e) {
  e.dir.Add(Addr(10), 2, 2);
  ASSERT_TRUE(e.dir.di.UpdateAccountShard(Addr(10), 16, 1, UPDATESHARDREASON_SPLITSHARD).first);
  (void)e.dir.di.CalculateDirectoryHash(20);
}

// Sets up round states, transactions, an alive flag and a directory change on both sides of round
// 15, then checks that one call takes all of them back.
TEST(SplitApply, RollbackToTheSplitRound) {
  SplitApplyEnv e;
  RoundState prev;
  for (RoundNum r : {5u, 10u, 15u, 20u, 25u}) {
    RoundState s;
    s.Core.NextRound = r;
    s.Core.PrevNextRound = prev.GetRound();
    s.Proposer = Addr(90);
    s.Validators = {VoteInfo{Addr(61), 1, {}}};
    // Each state goes into the table and into the chain in memory, since the rollback has to
    // shorten both.
    Error we = e.storage.roundStateStorage.Write(r, s);
    ASSERT_FALSE(we) << we.text();
    e.rsc.rsChain.pushRoundState(&s);
    prev = s;
  }
  // Stands above the base round, so it must be pulled back to 15 along with the chain.
  e.rsc.rsChain.eventProcessed = 25;
  const Address a = SplitRepr(0);
  e.split.Open(a, a, 10);
  AccountPtr acc = e.Acc(a);
  {
    ChainBuilder b{*acc, e.split.env.st, LinkHash(**acc->getTx(0, e.split.env.st))};
    b.Transfer(16, 9);
    b.Transfer(18, 8);
  }
  // Round 16 is the first round after the base, so this flag has to go.
  acc->aliveFlags.SetAtPos(AF_splitting1, 16, false);
  ASSERT_FALSE(e.split.env.accounts->updateAccount(acc, 18));
  addDirSplitShard(e);

  std::vector<Address> cancelled;
  Error err = e.applier.AdjustLedger_RollbackToShardSplitRound(
      15, [&](const Address& o, const TxPtr&) { cancelled.push_back(o); });
  EXPECT_FALSE(err) << err.text();
  // The state of the base round itself stays; those of 20 and 25 are deleted.
  EXPECT_EQ(e.rsc.rsChain.latestNextRound(), 15u);
  EXPECT_FALSE(e.storage.roundStateStorage.Dump(20).ok());
  EXPECT_FALSE(e.storage.roundStateStorage.Dump(25).ok());
  EXPECT_TRUE(e.storage.roundStateStorage.Dump(15).ok());
  EXPECT_EQ(e.rsc.rsChain.eventProcessed, 15u);
  EXPECT_EQ(acc->aliveFlags.GetLatestV(), AF_on) << "the split flag is cut";
  EXPECT_EQ(acc->getTxChainHeight(), 1) << "the transactions after round 15 are gone";
  // One call for each of the transfers at rounds 16 and 18.
  EXPECT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(e.dir.di.directory.begin()->second->shardChain->info.WorkingShard.Round, 2u) << "the directory is trimmed";

  // A base round at or above the chain's top deletes no round state.
  ASSERT_FALSE(e.applier.AdjustLedger_RollbackToShardSplitRound(30, nullptr));
  EXPECT_EQ(e.rsc.rsChain.latestNextRound(), 15u);
  EXPECT_TRUE(e.storage.roundStateStorage.Dump(15).ok());
}

}  // namespace
}  // namespace qc::ledger::directory
