/*
 * Exercises the requester's checks for the current list one at a time, then the syncs themselves
 * between two nodes of a simulated shard. The first tests call the goal check, the admission rule
 * and the preview filter directly on a ledger filled with small account chains. The later ones
 * start a query on node 0, let the shard run until a callback fires or the time is up, and compare
 * the two ledgers. Those tests depend on set-up order: accounts first, then the round states that
 * carry their receive hashes, then the goal, because each is calculated from the one before.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfodef_test.h"
#include "ledger/world/worldinfo_rsview.h"
#include "node/localproc/testshard_test.h"

namespace qc::node::localproc::sync::lstest {
using lctest::FakeNodeL;
}  // namespace qc::node::localproc::sync::lstest

#include "node/localproc/sync/localsync_test.h"
#include "node/localproc/sync/localsyncelems.h"
#include "types/tx/tx.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc::sync {
namespace {

using lctest::TestShard;

// No validated round state of any shard: proofs cannot be checked.
class clNoWorld final : public ledger::world::IShardRSView {
 public:
  // Each lookup comes back empty, so CheckProofs has no round state to check a proof against.
  bool HasShard(ShardNum) override { return false; }
  std::shared_ptr<ledger::roundstate::RoundState> GetLatestValidatedRoundState(ShardNum) override { return nullptr; }
  std::shared_ptr<ledger::roundstate::RoundState> SearchValidatedRoundState(ShardNum, RoundNum) override {
    return nullptr;
  }
  std::shared_ptr<ledger::roundstate::RoundState> GetValidatedRoundState(ShardNum, RoundNum) override {
    return nullptr;
  }
  RoundNum GetNextValidatedRound(ShardNum, RoundNum) override { return 0; }
};

TEST(CurrentListChecks, LocalStateNotAtTheGoal) {
  TestShard shard(1);
  ledger::Ledger& l = *shard.Node(0).local;
  shard.At(0).world.SetRound(lstest::kWorldRound);
  const Address a = lstest::AccountAddr(1);
  // The account opens at round 3 and has transactions at rounds 5 and 7, so it exists at the goal
  // round 10 but not yet at round 2.
  lstest::PutAccounts(l, {{a, lstest::MakeChain(a, 3, {5, 7})}});
  // The round-state chain up to the goal, each with the ledger's own
  // receive hash.
  for (RoundNum r = 2; r <= 10; ++r) {
    ledger::roundstate::RoundState rs = lstest::GoalOf(l, r);
    rs.Core.RecvHash = l.GetReceiveList().CalculateHash(r);
    // The receive check needs these states: it compares the lists with the hashes they carry.
    // Filling them from the ledger itself makes the untouched state pass.
    l.roundStates.rsChain.pushRoundState(&rs);
  }
  ledger::roundstate::RoundState good = lstest::GoalOf(l, 10);
  good.Core.RecvHash = l.GetReceiveList().CalculateHash(10);
  // A zero account hash would mean that the accounts did not reach the snapshot, and the cases
  // below would then prove little.
  ASSERT_NE(good.Core.AcctHash, Digest{});
  // The baseline must pass, otherwise a failure below could not be put down to the tweak.
  EXPECT_FALSE(CheckCurrentListGoal(l, good));

  // A tweak spoils one part of the goal and code is the error expected for it. As the checks stop
  // at the first difference, the parts tested earlier must still match for the later codes to
  // appear.
  struct clCase {
    const char* name;
    void (*tweak)(ledger::roundstate::RoundState&);
    int code;
  };
  const clCase cases[] = {
      {"accounts hash", [](ledger::roundstate::RoundState& g) { g.Core.AcctHash[0] ^= 1; },
       util::cerrors::E_StateHashMismatch},
      {"no snapshot at the round", [](ledger::roundstate::RoundState& g) { g.Core.NextRound = 2; },
       util::cerrors::E_StateHashMismatch},
      {"VM preview hash", [](ledger::roundstate::RoundState& g) { g.Core.VmPreviewHash[3] = 7; },
       util::cerrors::E_VmPreviewHashMismatch},
      {"express-transfer reference hash", [](ledger::roundstate::RoundState& g) { g.Core.ExpressTxRefHash[3] = 7; },
       util::cerrors::E_ExpressTxRefHashMismatch},
  };
  for (const clCase& c : cases) {
    // A fresh copy for each case keeps one tweak from leaking into the next.
    ledger::roundstate::RoundState g = good;
    c.tweak(g);
    EXPECT_EQ(util::cerrors::ErrCode(CheckCurrentListGoal(l, g)), c.code) << c.name;
  }

  // Accounts at the goal but a receive list that the round states do not
  // give: an entry for the account confirmed at round 4 that the chain's
  // receive hashes do not carry.
  ledger::recvinfo::TxRecvInfos& list = l.GetReceiveList().prepareAccountInfo(a)->getTxRecvInfos(ledger::recvinfo::RI_RECEIVE);
  list.push_back(ledger::recvinfo::recvtest::TestEntry(ledger::recvinfo::recvtest::TestAddr(9), 0, 4, 3));
  // The list is edited behind the holder's back, so the test restores what the holder would
  // otherwise look after: the sort order here and the hash trees in the next step.
  ledger::recvinfo::sortTxRecvInfos(list);
  l.GetReceiveList().ClearAllRecvHashMerkleTree();
  // Makes sure that the added entry does change the hash at round 10; without that, the check
  // would have nothing to find.
  ASSERT_NE(l.GetReceiveList().CalculateHash(10), good.Core.RecvHash);
  EXPECT_EQ(util::cerrors::ErrCode(CheckCurrentListGoal(l, good)), util::cerrors::E_RecvHashMismatch);
  // Pins the numeric value, so that renumbering the error codes is noticed here.
  EXPECT_EQ(util::cerrors::E_RecvHashMismatch, 68);
}

// Gives the admission tests a ledger that holds one account, and a world without round states. The
// members are initialized in the order of their declaration, so owner has to stand before chain,
// which is built from it; the constructor body runs after both.
class ExpressAdmission : public ::testing::Test {
 protected:
  ExpressAdmission() : shard(1) {
    shard.At(0).world.SetRound(lstest::kWorldRound);
    lstest::PutAccounts(L(), {{owner, chain}});
  }
  ledger::Ledger& L() { return *shard.Node(0).local; }
  // Makes a record for a transaction of owner, without proofs. With both rounds 0 it is open; with
  // one of them set it takes the path that compares it with the ledger's own chain. If the key
  // cannot be made, the test is marked as failed and the record keeps its default key.
  ledger::ExpressTxRefInfo Record(const types::TxPtr& tx, RoundNum confirmed, RoundNum rejected) {
    ledger::ExpressTxRefInfo r;
    Result<types::RefTxInfo> k = types::MakeRefTxInfo(owner, *tx);
    EXPECT_TRUE(k.ok());
    if (k.ok()) r.Key = *k;
    r.Tx = tx;
    r.Confirmed = confirmed;
    r.Rejected = rejected;
    return r;
  }
  TestShard shard;
  Address owner = lstest::AccountAddr(3);
  // The chain has rounds 3, 5 and 7, so chain[1], which the tests use as the known transaction, is
  // the one of round 5.
  std::vector<types::TxPtr> chain = lstest::MakeChain(owner, 3, {5, 7});
  clNoWorld world;
};

TEST_F(ExpressAdmission, SettlementRoundsAgainstTheCurrentRound) {
  // The limit is c + 1 = 41: a settlement at 41 is admitted and one at 42 refused, alike for
  // confirmed and rejected.
  const RoundNum c = 40;
  struct xaCase {
    const char* name;
    RoundNum confirmed, rejected;
    bool admitted;
  };
  const xaCase cases[] = {
      {"confirmed at c + 1", c + 1, 0, true},
      {"confirmed at c + 2", c + 2, 0, false},
      {"rejected at c + 1", 0, c + 1, true},
      {"rejected at c + 2", 0, c + 2, false},
      {"confirmed in the past", 12, 0, true},
  };
  for (const xaCase& x : cases) {
    // The records carry no proofs and use a transaction from the ledger's chain, so the settlement
    // round is what makes the cases differ. Only the verdict is compared, not whether the rounds
    // were reset.
    ledger::ExpressTxRefInfo r = Record(chain[1], x.confirmed, x.rejected);
    EXPECT_EQ(AdmitExpressTxRef(L(), world, c, r), x.admitted) << x.name;
  }
  // c + 1 wraps at 32 bits: at the highest round nothing settled is too new.
  ledger::ExpressTxRefInfo top = Record(chain[1], 0xFFFFFFFFu, 0);
  // c + 1 becomes 0 here, the confirmed round is greater than that, and the record is refused.
  EXPECT_FALSE(AdmitExpressTxRef(L(), world, 0xFFFFFFFFu, top));
}

TEST_F(ExpressAdmission, OpenEntriesProofsAndOwnChain) {
  const RoundNum c = 40;
  // Open and without proofs: admitted unchanged, even for an account the
  // ledger lacks.
  ledger::ExpressTxRefInfo open = Record(chain[1], 0, 0);
  // The address is changed after the key was made. An open record returns before the account
  // lookup, so the unknown address does not matter.
  open.Key.RefAddr = lstest::AccountAddr(77);
  EXPECT_TRUE(AdmitExpressTxRef(L(), world, c, open));
  // Open, but its reference-list proof is of a round above c: dropped.
  ledger::ExpressTxRefInfo early = Record(chain[1], 0, 0);
  early.Proofs.RefList = std::make_shared<ledger::ExpressTxRefProof>();
  // Round 41 against c = 40: the proof's round is tested before the record is seen to be open.
  early.Proofs.RefList->Round = c + 1;
  EXPECT_FALSE(AdmitExpressTxRef(L(), world, c, early));
  // A settled entry whose proofs do not check (not "outdated rs"): dropped.
  ledger::ExpressTxRefInfo proved = Record(chain[1], 20, 0);
  proved.Proofs.RefList = std::make_shared<ledger::ExpressTxRefProof>();
  // Round 20 is below c, so the record gets past the round limits and it is the proof check that
  // refuses it, for want of a round state.
  proved.Proofs.RefList->Round = 20;
  EXPECT_FALSE(AdmitExpressTxRef(L(), world, c, proved));
  // Without proofs: only a transaction the ledger's chain holds.
  ledger::ExpressTxRefInfo foreign = Record(lstest::MakeChain(owner, 3, {5, 7}, 1)[1], 20, 0);
  EXPECT_FALSE(AdmitExpressTxRef(L(), world, c, foreign));
  ledger::ExpressTxRefInfo unknownAccount = Record(chain[1], 20, 0);
  // The transaction itself is the known one; the record fails because the ledger has no account
  // under this address.
  unknownAccount.Key.RefAddr = lstest::AccountAddr(78);
  EXPECT_FALSE(AdmitExpressTxRef(L(), world, c, unknownAccount));
}

TEST(PreviewResultFilter, OnlyWhatTheLedgerWouldFileItself) {
  TestShard shard(1);
  ledger::Ledger& l = *shard.Node(0).local;
  shard.At(0).world.SetRound(lstest::kWorldRound);
  const Address mine = lstest::AccountAddr(5);
  lstest::PutAccounts(l, {{mine, lstest::MakeChain(mine, 3, {5})}});
  Address contract{};
  contract[0] = 9;
  contract[23] = types::AccountClass_Contract;
  // Builds a result that has a caller but no transfers, so it can concern an address only as the
  // caller or as the contract.
  auto vtx = [&](const Address& caller) {
    auto v = std::make_shared<types::VmTxState>();
    v->RefLink.RefAddr = caller;
    v->RefLink.RefIndex = 1;
    v->RefTxRound = 50;
    return v;
  };
  ledger::VmPreviewResultSnapshot in;
  auto ownEntry = std::make_shared<ledger::AccountVmPreviewResult>();
  ownEntry->Addr = mine;
  // Of these three results the first stays, as mine is its caller. The second has another caller
  // and the third has no Vtx; neither names mine as the contract.
  ownEntry->Results.push_back({contract, vtx(mine), 0});
  ownEntry->Results.push_back({contract, vtx(lstest::AccountAddr(6)), 0});  // concerns another account
  ownEntry->Results.push_back({contract, nullptr, 0});
  auto foreign = std::make_shared<ledger::AccountVmPreviewResult>();
  foreign->Addr = lstest::AccountAddr(8);  // no account here
  // The result does concern its own entry's address, so it is the address, unknown to this ledger,
  // that gets the entry dropped.
  foreign->Results.push_back({contract, vtx(lstest::AccountAddr(8)), 0});
  // The null entry checks that the filter skips it instead of reading through it.
  in.list = {ownEntry, foreign, nullptr};
  ledger::VmPreviewResultSnapshot out = FilterPreviewResultSnapshot(l, in);
  ASSERT_EQ(out.list.size(), 1u);
  EXPECT_EQ(out.list[0]->Addr, mine);
  ASSERT_EQ(out.list[0]->Results.size(), 1u);
  EXPECT_EQ(out.list[0]->Results[0].Vtx->RefLink.RefAddr, mine);
}

// Nobody answers (every other node is syncing): one start sends the query
// at most six times.
TEST(CurrentPreviewResults, AtMostSixQueriesPerStart) {
  TestShard shard(2);
  // A syncing node declines the query, so node 0 hears no answer and each trial expires.
  shard.Node(1).inSync = true;
  LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
  triggerRequestCurrentVmPreviewResultList(*sc, 0);
  // The condition is never true, so the run lasts its full time and leaves room for a seventh
  // query, if there were one, to show up in the count.
  shard.RunFor(900, [] { return false; });
  // Trials 0 to 5 make six queries, and each of them ends in an expiry.
  EXPECT_EQ(shard.Node(0).PrintedCount("sending requestCurrentVmPreviewResultList"), 6u);
  EXPECT_EQ(shard.Node(0).PrintedCount("no reply for requestCurrentVmPreviewResultList"), 6u);
  // The syncing node declined (identical queries within the facade's
  // duplicate window reach it once).
  EXPECT_GE(shard.Node(1).PrintedCount("sync in progress"), 1u);
}

// The express-transfer references settled before the goal round travel and
// rebuild the goal's hash; one rejected at the goal round stays behind.
TEST(ExpressTxRefSync, SettledRecordsReachTheGoalHash) {
  TestShard shard(2, true, true);
  ledger::Ledger& q = *shard.Node(0).local;
  ledger::Ledger& a = *shard.Node(1).local;
  ledger::ExpressTxRefInfoHolder& h = a.GetExpressTxRefList();
  const RoundNum goalRound = 10;
  // The records are confirmed at 5, rejected at 8 and confirmed at 10. The goal is round 10, so
  // the first two are settled before it and the third is not.
  const RoundNum settle[] = {5, 8, goalRound};
  for (uint32_t i = 0; i < 3; ++i) {
    const Address owner = lstest::AccountAddr(20 + i);
    types::TxPtr tx = lstest::MakeChain(owner, 2, {3})[1];
    // The holder gets the transaction first and its settlement by key afterwards, so the key must
    // come from the same owner and transaction.
    h.AddTx(owner, tx, {});
    Result<types::RefTxInfo> k = types::MakeRefTxInfo(owner, *tx);
    ASSERT_TRUE(k.ok());
    if (i == 1) {
      h.SetRejectedRound(*k, settle[i]);
    } else {
      h.SetConfirmedRound(*k, settle[i]);
    }
  }
  ledger::roundstate::RoundState goal;
  goal.Core.NextRound = goalRound;
  goal.Core.ExpressTxRefHash = h.GetHash(goalRound);
  ASSERT_NE(goal.Core.ExpressTxRefHash, Digest{});
  // The requester starts with a different hash; if the two were equal, the sync would have nothing
  // to show.
  ASSERT_NE(q.GetExpressTxRefList().GetHash(goalRound), goal.Core.ExpressTxRefHash);
  std::optional<Error> done;
  int expired = 0;
  LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
  network::protocol::SyncConnHolder th;
  ASSERT_FALSE(RequestExpressTxRefListSync(*sc, th, goal, [&](Error e) { done = e; }, [&] { ++expired; }));
  // Stops at the first callback of either kind. The assertion after it then tells an expiry from a
  // missing result.
  shard.RunFor(120, [&] { return done.has_value() || expired > 0; });
  ASSERT_TRUE(done.has_value()) << "expired " << expired;
  EXPECT_FALSE(*done) << done->text();
  EXPECT_EQ(q.GetExpressTxRefList().GetHash(goalRound), goal.Core.ExpressTxRefHash);
  // The count shows that the record of round 10 did not travel, which the hash of the goal round
  // alone would not reveal.
  EXPECT_EQ(q.GetExpressTxRefList().Records().size(), 2u);
}

// Two nodes agree up to the goal round; node 1 went on: A transferred at 12
// and 14, B at 13, C opened at 12, and a contract call of A has a preview
// result. Node 0's current list brings the chains over without touching the
// goal round's accounts, its receive lists still verify, and the preview
// result list (409) is merged beside it.
TEST(CurrentListSync, TheRequesterTakesWhatItsShardHoldsBeyondTheGoal) {
  TestShard shard(2, true, true);
  constexpr RoundNum r = 10;
  ledger::Ledger& q = *shard.Node(0).local;
  ledger::Ledger& a = *shard.Node(1).local;
  for (size_t i = 0; i < 2; ++i) {
    shard.At(i).world.SetRound(lstest::kWorldRound);
    // Both nodes stand at the same round, well as their ledgers differ, so the round limits for
    // references and previews are the same on either side.
    shard.Node(i).round = lstest::kWorldRound;
  }
  const Address A = lstest::AccountAddr(1), B = lstest::AccountAddr(2), C = lstest::AccountAddr(3);
  // A has heights 0 to 3 at rounds 3, 5, 12 and 14; B has 0 and 1 at rounds 4 and 13; C has just
  // height 0 at round 12.
  const std::vector<types::TxPtr> chainA = lstest::MakeChain(A, 3, {5, 12, 14});
  const std::vector<types::TxPtr> chainB = lstest::MakeChain(B, 4, {13});
  const std::vector<types::TxPtr> chainC = lstest::MakeChain(C, 12, {});
  lstest::PutAccounts(a, {{A, chainA}, {B, chainB}, {C, chainC}});
  // The requester gets the part up to the goal round 10: two transactions of A, one of B and no
  // account C.
  lstest::PutAccounts(q, {{A, {chainA[0], chainA[1]}}, {B, {chainB[0]}}});
  for (ledger::Ledger* l : {&q, &a})
    for (RoundNum rr = 2; rr <= r; ++rr) {
      ledger::roundstate::RoundState rs = lstest::GoalOf(*l, rr);
      // Each ledger gets round states with its own receive hashes, since the requester checks them
      // before asking and again after applying the answer.
      rs.Core.RecvHash = l->GetReceiveList().CalculateHash(rr);
      l->roundStates.rsChain.pushRoundState(&rs);
    }
  ledger::roundstate::RoundState goal = lstest::GoalOf(q, r);
  goal.Core.RecvHash = q.GetReceiveList().CalculateHash(r);
  goal.Core.VmPreviewHash = q.CalculateVmPreviewHash(r).first;
  goal.Core.ExpressTxRefHash = q.GetExpressTxRefList().GetHash(r);
  // Both ledgers must agree on the goal round's accounts, or the answerer would decline and the
  // query would expire.
  ASSERT_EQ(lstest::RootAt(a, r), goal.Core.AcctHash);
  ASSERT_FALSE(CheckCurrentListGoal(q, goal));
  ASSERT_FALSE(CheckCurrentListGoal(a, goal));

  Address contract{};
  contract[0] = 9;
  contract[23] = types::AccountClass_Contract;
  auto vtx = std::make_shared<types::VmTxState>();
  // A is the caller, which ties the result to A's entry and lets it pass the requester's filter.
  vtx->RefLink.RefAddr = A;
  vtx->RefLink.RefIndex = 3;
  vtx->RefTxRound = 50;
  ledger::VmPreviewResultSnapshot preview;
  auto entry = std::make_shared<ledger::AccountVmPreviewResult>();
  entry->Addr = A;
  entry->Results.push_back({contract, vtx, 0});
  preview.list.push_back(entry);
  ASSERT_FALSE(a.ApplyVmPreviewResultsSnapshot(preview, lstest::kWorldRound));
  // The requester starts without previews, so a list that is not empty later can only have come
  // from the other node.
  ASSERT_TRUE(q.GetVmPreviewResultSnapshot().list.empty());

  std::optional<AccountsSyncDoneResult> done;
  int expired = 0;
  LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
  network::protocol::SyncConnHolder th;
  ASSERT_FALSE(RequestCurrentListSync(*sc, th, goal, [&](AccountsSyncDoneResult res) { done = std::move(res); },
                                      [&] { ++expired; }));
  // The preview list comes by its own query and is not part of the done result, so the test has to
  // watch the ledger for it.
  auto previewArrived = [&] { return !q.GetVmPreviewResultSnapshot().list.empty(); };
  // Waits for both syncs, as either may finish first. If one does not arrive, the run ends at its
  // time limit and the assertions name the part that is missing.
  shard.RunFor(200, [&] { return (done.has_value() || expired > 0) && previewArrived(); });
  ASSERT_TRUE(done.has_value()) << "expired " << expired;
  EXPECT_FALSE(done->Err) << done->Err.text();
  EXPECT_FALSE(done->ResyncNeeded);
  EXPECT_TRUE(done->TxCancelEvents.empty());

  // Turns an account's chain into a list of links that can be compared between ledgers. An unknown
  // account gives an empty list, and a transaction that cannot be loaded gives a zero link at its
  // height, so a gap shows up as a difference from a complete chain.
  auto chainOf = [](ledger::Ledger& l, const Address& addr) {
    auto [acc, ok] = l.accounts.getRawAccount(addr);
    std::vector<Digest> links;
    if (!ok) return links;
    for (types::TxHeight h = 0; h < acc->getTxChainHeight(); ++h) {
      Result<types::TxPtr> t = acc->getTx(h, l.getAccountsStorage());
      links.push_back(t.ok() && *t ? lstest::TxLink(**t) : Digest{});
    }
    return links;
  };
  for (const Address& addr : {A, B, C}) EXPECT_EQ(chainOf(q, addr), chainOf(a, addr));
  // Comparing the two chains would also succeed if both were empty; the length of 4 rules that out
  // for A.
  EXPECT_EQ(chainOf(q, A).size(), 4u);
  ASSERT_EQ(done->NewAccountHeights.count(A), 1u);
  // The new heights are positions in the chain: A had 0 and 1 and gains 2 and 3, B gains 1, and C,
  // which was unknown, starts at 0.
  EXPECT_TRUE(done->NewAccountHeights.at(A).HasPos(2));
  EXPECT_TRUE(done->NewAccountHeights.at(A).HasPos(3));
  EXPECT_TRUE(done->NewAccountHeights.at(B).HasPos(1));
  EXPECT_TRUE(done->NewAccountHeights.at(C).HasPos(0));
  EXPECT_EQ(lstest::RootAt(q, r), goal.Core.AcctHash) << "the goal round's accounts stay";
  EXPECT_TRUE(q.GetReceiveList().DoAllRecvHashesMatch(r, true).first);
  // At the later round the roots agree as well, so the accounts beyond the goal match as a whole
  // and not just in the three chains compared above.
  EXPECT_EQ(lstest::RootAt(q, lstest::kWorldRound), lstest::RootAt(a, lstest::kWorldRound));

  ASSERT_TRUE(previewArrived());
  ledger::AccountVmPreviewResultPtr got = q.GetAccountVmPreviewResult(A);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Results.size(), 1u);
  // The index set on the answerer's result comes back, so this is the same result and not one the
  // requester made by itself.
  EXPECT_EQ(got->Results[0].Vtx->RefLink.RefIndex, 3);
}

}  // namespace
}  // namespace qc::node::localproc::sync
