// Account sync end to end: a responder and a requester built apart, the
// histogram, the diff through its written form, the apply and the check of
// the goal round's accounts hash, in the three modes; and the refusals of
// the apply.
#include <gtest/gtest.h>

#include "ledger/sync/syncdata_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using account::AF_immigrating;
using account::AF_off;
using account::AF_on;
using account::LatestRound;
using account::OnOffState;
using account::SummaryInfo;
using sync::AccountsHistogram;
using sync::AccountsHistogramDiff;
using sync::ahdAccountInfo;
using sync::ApplyDiffResult;
using sync::ShortOfDigest;
using testing::Addr;
using types::Address;
using types::Digest;
using types::RoundNum;
using types::TxHeight;
using types::TxPtr;

namespace {

// Each test gets its own pair of nodes, so an apply in one test cannot leak into the next.
class SyncPairTest : public ::testing::Test, public SyncPair {};

TEST_F(SyncPairTest, LongSyncBringsTheRequesterToTheGoalRound) {
  // The roots must differ at the start, or the match after the sync would prove nothing.
  ASSERT_NE(req.RootAt(kSyncGoal), resp.RootAt(kSyncGoal));
  ApplyDiffResult res = LongSync();
  ASSERT_TRUE(res.success) << res.err.text();
  EXPECT_FALSE(res.err);
  EXPECT_FALSE(req.sync.InspectSyncedAccounts(kSyncGoal));
  // Equal hashes at the goal round do not show the chains themselves, so their tops are compared
  // as well.
  EXPECT_EQ(Tops(req), Tops(resp));
  // A's own transfer and D's opening were cancelled, each handed over once,
  // and both lists are empty.
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled[0].first, A.addr);
  EXPECT_EQ(LinkHash(*cancelled[0].second), LinkHash(*Amine.txs[2]));
  EXPECT_EQ(cancelled[1].first, D.addr);
  EXPECT_TRUE(req.sync.canceledSyncTxs.empty());
  EXPECT_TRUE(req.sync.restoredSyncTxs.empty());
  // Only positions that the apply added are listed: A changes from its fork on, while C's list
  // starts with its opening at 0.
  EXPECT_TRUE(res.newAccountHeights.at(A.addr).HasPos(3));
  EXPECT_TRUE(res.newAccountHeights.at(C.addr).HasPos(0));
  EXPECT_EQ(res.newAccountHeights.count(B.addr), 0u) << "the same chain contributes nothing";
}

TEST_F(SyncPairTest, BulkSyncRegeneratesAgainstTheRequestersAccounts) {
  // Without a histogram the responder cannot refer to the requester's entries, so it names its
  // accounts through newAddr, which is why the indexes below are negative.
  auto [diff, derr] = resp.sync.GenerateAccountsHistogramDiff(true, true, false, nullptr, kSyncGoal);
  ASSERT_FALSE(derr);
  for (const auto& m : diff->moreTxInfo) EXPECT_LT(m.addrIndex, 0);
  ASSERT_FALSE(diff->newAddr.empty());
  AccountsHistogramDiff rd = SyncWire(*diff);
  // The requester pairs the received diff with a histogram of its own accounts. The apply must be
  // given this base and nd together, because the indexes in nd are resolved against both.
  auto [base, nd, rerr] = req.sync.RegenerateAccountsHistogramDiff(kSyncGoal, rd);
  ASSERT_FALSE(rerr);
  ASSERT_EQ(base.info.size(), 3u);
  ASSERT_EQ(nd.notFoundAddr.size(), 1u) << "D is unknown to the responder";
  // An index in notFoundAddr that is not negative points into base.info, so the address can be
  // read there directly.
  EXPECT_EQ(base.info[static_cast<size_t>(nd.notFoundAddr[0])].addr, D.addr);
  ApplyDiffResult res = req.sync.AdjustLedger_ApplyAccountsHistogramDiff(true, kSyncGoal, 0, false, false, base, nd,
                                                                         nullptr, nullptr);
  ASSERT_TRUE(res.success) << res.err.text();
  EXPECT_FALSE(req.sync.InspectSyncedAccounts(kSyncGoal));
  EXPECT_EQ(Tops(req), Tops(resp));
  EXPECT_FALSE(req.acc().IsRawAccountExist(D.addr));
}

TEST_F(SyncPairTest, CurrentListSyncAfterTheGoalRound) {
  // Both sides start equal at the goal round, so what the second sync carries is just what the
  // responder adds below.
  ASSERT_TRUE(LongSync().success);
  // The responder goes on after the goal round.
  A.Transfer(21, 65);
  B.Transfer(22, 55);
  for (auto* c : {&A, &B}) {
    auto [acc, ok] = resp.acc().getRawAccount(c->addr);
    ASSERT_TRUE(ok);
    const TxPtr& t = c->txs.back();
    // The round's height is recorded, the transaction pushed and the account written, for each of
    // the two chains; the requester sees none of this until the diff arrives.
    acc->updateRoundTxHeight(t->Round, t->Height);
    ASSERT_FALSE(acc->pushTx(t, resp.env.st));
    ASSERT_FALSE(resp.acc().updateAccount(acc, t->Round));
  }
  // The histogram reaches up to LatestRound instead of the goal, so that transactions after the
  // goal round can be compared too.
  auto [histo, herr] = req.sync.GenerateCurrentAccountHistogram(false, true, kSyncGoal, LatestRound,
                                                                 {A.addr, B.addr, C.addr}, {}, {});
  ASSERT_FALSE(herr);
  ASSERT_EQ(histo.info.size(), 3u);
  auto [diff, derr] = resp.sync.GenerateAccountsHistogramDiff(false, false, true, &histo, kSyncGoal);
  ASSERT_FALSE(derr);
  AccountsHistogramDiff got = SyncWire(*diff);
  // Applied as unconfirmed, with the goal as the last matching round. The removal steps are
  // skipped in this mode.
  ApplyDiffResult res = req.sync.AdjustLedger_ApplyAccountsHistogramDiff(false, kSyncGoal, kSyncGoal, false, true,
                                                                         histo, got, nullptr, nullptr);
  ASSERT_TRUE(res.success) << res.err.text();
  // The new transactions lie after the goal round, so the accounts hash for that round must be the
  // same as before.
  EXPECT_FALSE(req.sync.InspectSyncedAccounts(kSyncGoal));
  EXPECT_EQ(Tops(req), Tops(resp));
}

// A responder whose chain carries one transaction without a valid signature:
// the apply fails, the transaction reaches neither the requester's chain
// nor its held chain, and the accounts hash does not match.
TEST_F(SyncPairTest, SyncedChainWithABadSignatureIsRefused) {
  struct Case {
    const char* name;
    bool sign;
    uint8_t keySeed;
  };
  // The first case leaves the signature out; the second signs, but with a key from another seed.
  // Both must end the same way.
  for (const Case& c : {Case{"unsigned", false, 10}, Case{"wrongly signed", true, 99}}) {
    SyncNode bad, mine;
    for (SyncNode* n : {&bad, &mine}) {
      n->env.ledger.worldRound = kSyncWorld;
      n->env.ledger.validatedRound = kSyncGoal;
    }
    // The fork shares the first two transactions with the requester's chain, so the bad one sits
    // at height 2, directly on top of what the requester stores.
    SignedChain evil = SyncFork(Amine, 2);
    evil.key = SyncKey(c.keySeed);
    evil.Transfer(8, 1000000, c.sign);
    // The proper key is put back so that the transaction at round 12 is well signed. It must be
    // refused merely because it stands on the bad one.
    evil.key = A.key;
    evil.Transfer(12, 999999);
    SyncPut(bad, evil, 2, evil.txs.size());
    SyncPut(mine, Amine, 2, 2);
    mine.hold.host = A.addr;
    // Indexing the map creates an empty entry, which makes the requester a holder of A. Without it
    // the held-chain check at the end would have nothing to examine.
    mine.hold.held[A.addr];
    mine.core.span = {1, kSyncGoal};
    // The requester expects the hashes of the tampered ledger, so the mismatch at the end shows
    // that the bad chain was not taken over.
    for (RoundNum r = 1; r <= kSyncGoal; ++r) mine.core.rsHash[r] = bad.RootAt(r);
    mine.core.validated[kSyncGoal] = {kSyncGoal, bad.RootAt(kSyncGoal)};
    auto [histo, herr] = mine.sync.GenerateCurrentAccountHistogram(true, false, 5, kSyncGoal, {A.addr}, {}, {});
    ASSERT_FALSE(herr);
    auto [diff, derr] = bad.sync.GenerateAccountsHistogramDiff(false, false, false, &histo, kSyncGoal);
    ASSERT_FALSE(derr);
    AccountsHistogramDiff got = SyncWire(*diff);
    ApplyDiffResult res = mine.sync.AdjustLedger_ApplyAccountsHistogramDiff(false, kSyncGoal, 5, true, false, histo,
                                                                            got, nullptr, nullptr);
    EXPECT_FALSE(res.success) << c.name;
    auto [acc, ok] = mine.acc().getRawAccount(A.addr);
    ASSERT_TRUE(ok);
    // Height 2 means that neither the bad transaction nor its well signed successor was added. The
    // held chain is asked for height 2, the first one that could have been added.
    EXPECT_EQ(acc->getTxChainHeight(), 2) << c.name;
    EXPECT_FALSE(mine.hold.HeldTx(A.addr, 2)) << c.name;
    EXPECT_EQ(util::cerrors::ErrCode(mine.sync.InspectSyncedAccounts(kSyncGoal)), util::cerrors::E_StateHashMismatch)
        << c.name;
  }
}

// A first sync from a responder that holds a VM engine (its opening and two
// blocks) and a contract beside the user accounts: a requester with an
// empty ledger takes every chain, the engine's from its opening, and ends
// with the goal round's accounts hash.
TEST_F(SyncPairTest, AFirstSyncTakesTheChainsOfAnEngineAndAContract) {
  SignedChain engine, contract;
  // The engine's chain has three entries, at rounds 6, 7 and 9, and the contract's has its opening
  // at round 8. All lie in the range that the new node has to fetch.
  engine.addr = Addr(20, types::AccountClass_VmEngine);
  engine.Opening(types::TX_ACTIVATE_OPEN_VME, 6);
  engine.EngineBlock(7, 1);
  engine.EngineBlock(9, 2);
  contract.addr = Addr(21, types::AccountClass_Contract);
  contract.Opening(types::TX_ACTIVATE_OPEN_CONTRACT, 8);
  SyncPut(resp, engine, 6, engine.txs.size());
  SyncPut(resp, contract, 8, contract.txs.size());

  SyncNode fresh;
  fresh.env.ledger.worldRound = kSyncWorld;
  fresh.env.ledger.validatedRound = kSyncGoal;
  fresh.core.span = {1, kSyncGoal};
  // The expected hashes are read after both chains were stored, so they cover the engine and the
  // contract.
  for (RoundNum r = 1; r <= kSyncGoal; ++r) fresh.core.rsHash[r] = resp.RootAt(r);
  fresh.core.validated[kSyncGoal] = {kSyncGoal, resp.RootAt(kSyncGoal)};
  auto [diff, derr] = resp.sync.GenerateAccountsHistogramDiff(true, true, false, nullptr, kSyncGoal);
  ASSERT_FALSE(derr);
  // With an empty ledger there is no local account to match, so every chain has to be built up
  // from its beginning.
  auto [base, nd, rerr] = fresh.sync.RegenerateAccountsHistogramDiff(kSyncGoal, SyncWire(*diff));
  ASSERT_FALSE(rerr);
  ApplyDiffResult res = fresh.sync.AdjustLedger_ApplyAccountsHistogramDiff(true, kSyncGoal, 0, false, false, base, nd,
                                                                           nullptr, nullptr);
  ASSERT_TRUE(res.success) << res.err.text();
  EXPECT_FALSE(fresh.sync.InspectSyncedAccounts(kSyncGoal));
  EXPECT_EQ(Tops(fresh), Tops(resp));
  // Height and last link together show that the whole chain arrived, not just an account with the
  // right address.
  for (const SignedChain* c : {&engine, &contract}) {
    auto [mine, held] = fresh.acc().getRawAccount(c->addr);
    ASSERT_TRUE(held && mine);
    EXPECT_EQ(mine->getTxChainHeight(), static_cast<TxHeight>(c->txs.size()));
    EXPECT_EQ(LinkHash(*mine->getLatestTx(fresh.env.st)), LinkHash(*c->txs.back()));
  }
}

TEST_F(SyncPairTest, IndexesThatNameNoAddressStopTheApply) {
  struct Case {
    const char* name;
    // The change is made to the diff on its way to the apply, so the rest of it stays what the
    // responder really sent.
    std::function<void(AccountsHistogramDiff&)> tamper;
    std::string want;
  };
  // One case for each list that carries address indexes. Both sides of the range are covered:
  // indexes past the histogram and negative ones past newAddr, including the int16 limits. The
  // text tells which list stopped the apply.
  const std::vector<Case> cases = {
      {"account info", [](AccountsHistogramDiff& d) { d.accountInfo.push_back({}); d.accountInfo.back().addrIndex = 40; },
       "invalid addr (accInfo)"},
      {"removal", [](AccountsHistogramDiff& d) { d.removeTxInfo.push_back({-30, 0, {}}); }, "invalid addr (remove)"},
      {"not found", [](AccountsHistogramDiff& d) { d.notFoundAddr.push_back(INT16_MAX); }, "invalid addr (not found addr)"},
      {"restore", [](AccountsHistogramDiff& d) { d.moreTxInfo.push_back({INT16_MIN, {}}); }, "invalid addr (restore)"},
      {"eviction", [](AccountsHistogramDiff& d) { d.evictInfo.push_back({77, 1, 2}); }, "invalid addr (evict info)"},
      {"become host", [](AccountsHistogramDiff& d) { d.becomeHostInfo.push_back({-99, 3}); },
       "invalid addr (becomeHost info)"},
  };
  for (const auto& c : cases) {
    // A refused apply does not undo its earlier steps, so every case needs an untouched pair.
    SyncPair fresh;
    ApplyDiffResult res = fresh.LongSync(c.tamper);
    EXPECT_FALSE(res.success) << c.name;
    EXPECT_EQ(util::cerrors::ErrCode(res.err), util::cerrors::E_InvalidAddr) << c.name;
    EXPECT_EQ(res.err.text(), c.want) << c.name;
  }
}

TEST_F(SyncPairTest, EmptyListOutsideBulkModeIsRefused) {
  // The empty list goes in front of the real ones, and its index -1 does name an address. The
  // refusal therefore comes from the empty list and not from the index.
  ApplyDiffResult res = LongSync([](AccountsHistogramDiff& d) { d.moreTxInfo.insert(d.moreTxInfo.begin(), {-1, {}}); });
  EXPECT_FALSE(res.success);
  EXPECT_EQ(res.err.text(), "invalid empty tx list");
}

TEST_F(SyncPairTest, BecomeHostMismatchIsAnError) {
  req.core.bhr[B.addr] = 9;  // B has been alive since 3: the record counts
  // The mismatch raises an assert as well as an error. The spy must exist before the sync so that
  // the test can see it.
  AssertSpy spy;
  ApplyDiffResult res = LongSync();
  EXPECT_FALSE(res.success);
  EXPECT_EQ(res.err.text(), "becomeHostRecords do not match");
  EXPECT_TRUE(spy.Saw("becomeHostRecords do not match"));
}

TEST_F(SyncPairTest, PeersTrieRoundDoesNotWidenTheTrieWindow) {
  ApplyDiffResult res = LongSync([](AccountsHistogramDiff& d) { d.lastUpdatedRound = 0xFFFFFFF0u; });
  EXPECT_TRUE(res.success);
  // The huge round from the peer must not show up in the window that the trie was asked to walk.
  EXPECT_LE(req.acc().accountMPT.changedTo, kSyncWorld);
  EXPECT_FALSE(req.sync.InspectSyncedAccounts(kSyncGoal));
  // A from round far beyond the goal neither.
  AccountsHistogram far;
  // Here both ends are far too large: the start is clamped to the limit first and the end is then
  // kept at or above it. The diff is otherwise empty, so the accounts hash must still match
  // afterwards.
  far.fromRound = 0xFFFFFF00u;
  AccountsHistogramDiff nothing;
  nothing.lastUpdatedRound = 0xFFFFFFF0u;
  (void)req.sync.AdjustLedger_ApplyAccountsHistogramDiff(false, kSyncGoal, 0, true, false, far, nothing, nullptr,
                                                         nullptr);
  EXPECT_LE(req.acc().accountMPT.changedTo, kSyncWorld + 1);
  EXPECT_FALSE(req.sync.InspectSyncedAccounts(kSyncGoal));
}

TEST_F(SyncPairTest, AccountsTheResponderLacksLeaveLedgerAndHeldChain) {
  // D is put into the held chain as well, so that its removal can be checked in both places.
  req.hold.held[D.addr][0] = D.txs[0];
  AccountsHistogram empty;
  empty.fromRound = 7;
  AccountsHistogramDiff nothing;
  // D comes in through the extra set, not through the diff. The apply rewinds such accounts from
  // base 0 and trims their flags from round 7 on, even though the diff is empty.
  const std::set<Address> more{D.addr};
  ApplyDiffResult res = req.sync.AdjustLedger_ApplyAccountsHistogramDiff(false, kSyncGoal, 7, true, false, empty,
                                                                         nothing, nullptr, &more);
  EXPECT_TRUE(res.success);
  EXPECT_FALSE(req.acc().IsRawAccountExist(D.addr));
  EXPECT_FALSE(req.hold.Holds(D.addr));
}

TEST_F(SyncPairTest, RegenerationRefusesIndexesItCannotCarry) {
  AccountsHistogramDiff rd;
  // With one new address only -1 is a usable negative index. The entries with 5 and -7 must be
  // dropped, while the eviction with -1 is carried over.
  rd.newAddr = {C.addr};
  rd.moreTxInfo.push_back({5, {}});
  rd.accountInfo.push_back({});
  rd.accountInfo.back().addrIndex = -7;
  rd.evictInfo.push_back({-1, 2, 3});
  auto [base, nd, err] = req.sync.RegenerateAccountsHistogramDiff(kSyncGoal, rd);
  EXPECT_EQ(err.text(), "invalid addr index in received diff");
  ASSERT_EQ(nd.evictInfo.size(), 1u);
  // Resolved through the new pair instead of compared as a number, because regeneration may give
  // the address another index.
  EXPECT_EQ(getAddrFromHistogramPair(&base, &nd, nd.evictInfo[0].addrIndex), C.addr);
  EXPECT_TRUE(nd.moreTxInfo.empty());
  EXPECT_TRUE(nd.accountInfo.empty());
}

TEST_F(SyncPairTest, InspectWithoutValidatedRoundState) {
  // The missing round state is reported first, before any snapshot is taken.
  EXPECT_EQ(util::cerrors::ErrCode(req.sync.InspectSyncedAccounts(kSyncGoal + 1)), util::cerrors::E_NoRS);
}


// One requester and hand-made diffs.
class SyncApplyTest : public ::testing::Test {
 protected:
  // Builds the chain but stores nothing: the opening at round 3 has height 0, and the transfers at
  // rounds 5, 8 and 12 have heights 1 to 3. Each test puts as much of it into the node as it
  // needs.
  SyncApplyTest() {
    n.env.ledger.worldRound = kSyncWorld;
    n.env.ledger.validatedRound = kSyncGoal;
    A.addr = Addr(20);
    A.key = SyncKey(20);
    A.Open(3);
    A.Transfer(5, 9);
    A.Transfer(8, 8);
    A.Transfer(12, 7);
  }
  ApplyDiffResult Apply(bool tcp, bool useIblt) {
    // The histogram's from round also serves as the last matching round, and the diff is applied
    // as confirmed.
    return n.sync.AdjustLedger_ApplyAccountsHistogramDiff(tcp, kSyncGoal, base.fromRound, useIblt, false, base, diff,
                                                          nullptr, nullptr);
  }
  TxHeight HeightOf(const Address& a) {
    auto [acc, ok] = n.acc().getRawAccount(a);
    // -1 stands for no account, which keeps it apart from an account whose chain is empty and
    // gives 0.
    return ok ? acc->getTxChainHeight() : -1;
  }
  SyncNode n;
  SignedChain A;
  AccountsHistogram base;
  AccountsHistogramDiff diff;
};

TEST_F(SyncApplyTest, AccountInfosCreateOrSkipAccounts) {
  auto summary = std::make_shared<SummaryInfo>();
  summary->Round = 4;
  summary->Height = 2;
  summary->TxLink = Dig(4);
  struct Case {
    const char* name;
    std::vector<std::pair<RoundNum, OnOffState>> alive;
    RoundNum prunedRound;
    bool created;
    bool pending;
  };
  // Off at 5 lies before pruned round 10, so no account is made. The immigrating one is made and
  // goes on the pending list. Off at 8 with pruned round 0 is made from its summary but is not
  // pending.
  const std::vector<Case> cases = {
      {"off before the pruned round", {{3, AF_on}, {5, AF_off}}, 10, false, false},
      {"immigrating", {{3, AF_immigrating}}, 10, true, true},
      {"off after the pruned round: from the summary", {{3, AF_on}, {8, AF_off}}, 0, true, false},
  };
  for (const auto& c : cases) {
    SyncNode fresh;
    fresh.env.ledger.worldRound = kSyncWorld;
    AccountsHistogram b;
    AccountsHistogramDiff d;
    d.prunedRound = c.prunedRound;
    // The address is unknown to the empty histogram, so index -1 reaches it as the first new
    // address.
    d.newAddr = {Addr(30)};
    ahdAccountInfo ai;
    ai.addrIndex = -1;
    for (auto [pos, on] : c.alive) ai.aliveFlag.SetAtPos(on, pos, false);
    // The same summary object goes into every case, which lets the last check tell a copy from a
    // shared pointer.
    ai.summary = summary;
    ai.guestsEmpty = true;
    d.accountInfo.push_back(ai);
    ApplyDiffResult res =
        fresh.sync.AdjustLedger_ApplyAccountsHistogramDiff(false, kSyncGoal, 0, true, false, b, d, nullptr, nullptr);
    EXPECT_TRUE(res.success) << c.name << res.err.text();
    auto [acc, ok] = fresh.acc().getRawAccount(Addr(30));
    EXPECT_EQ(ok, c.created) << c.name;
    EXPECT_EQ(fresh.core.afPending.size(), c.pending ? 1u : 0u) << c.name;
    // A skipped account has nothing more to check, and acc must not be used.
    if (!ok) continue;
    ASSERT_TRUE(acc->summary) << c.name;
    EXPECT_EQ(acc->summary->Height, 2) << c.name;
    EXPECT_EQ(acc->aliveFlags, ai.aliveFlag) << c.name;
    EXPECT_NE(acc->summary.get(), summary.get()) << "the account keeps its own copy";
  }
}

// Without IBLT a removal never takes the requester below its own chain at
// the histogram's round; when that is already its height at the goal round
// the removal is skipped.
TEST_F(SyncApplyTest, RemovalsKeepTheChainAtTheHistogramRound) {
  struct Case {
    const char* name;
    size_t stored;
    TxHeight want;
  };
  // At round 10 the chain holds the transactions of rounds 3, 5 and 8, so F is 3. With all four
  // stored the goal height is 4 and the rewind takes away just the one from round 12. With three
  // stored the goal height is 3 as well, and the removal is skipped.
  for (const Case& c : {Case{"rewinds above the from round only", 4, 3}, Case{"nothing above: skipped", 3, 3}}) {
    SyncNode fresh;
    fresh.env.ledger.worldRound = kSyncWorld;
    SyncPut(fresh, A, 2, c.stored);
    AccountsHistogram b;
    b.fromRound = 10;
    b.info.push_back({});
    b.info[0].addr = A.addr;
    AccountsHistogramDiff d;
    // baseP1 = 2 asks to keep one transaction, anchored at height 0. Followed literally, it would
    // leave a height of 1, not 3.
    d.removeTxInfo.push_back({0, 2, {0, ShortOfDigest(LinkHash(*A.txs[0]))}});
    ApplyDiffResult res =
        fresh.sync.AdjustLedger_ApplyAccountsHistogramDiff(false, kSyncGoal, 10, false, false, b, d, nullptr, nullptr);
    EXPECT_TRUE(res.success) << c.name;
    auto [acc, ok] = fresh.acc().getRawAccount(A.addr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(acc->getTxChainHeight(), c.want) << c.name;
  }
}

TEST_F(SyncApplyTest, EmptyListInBulkModeClearsTheChain) {
  SyncPut(n, A, 2, 2);
  base.info.push_back({});
  base.info[0].addr = A.addr;
  // The same empty list is an error outside bulk mode. Here it means that the peer has no
  // transactions for A, so the chain goes to 0 while the account stays.
  diff.moreTxInfo.push_back({0, {}});
  ApplyDiffResult res = Apply(true, false);
  EXPECT_TRUE(res.success) << res.err.text();
  EXPECT_EQ(HeightOf(A.addr), 0);
  EXPECT_TRUE(n.acc().IsRawAccountExist(A.addr));
}

TEST_F(SyncApplyTest, EmigrationOlderThanTheGoalIsReported) {
  SyncPut(n, A, 2, 4);
  auto em = std::make_shared<types::TxTransferCoin>();
  em->Round = 15;
  em->Height = 9;
  // core keeps the shared pointer, so changing em later also changes what the second apply finds.
  n.core.emigrating[A.addr] = em;
  base.info.push_back({});
  base.info[0].addr = A.addr;
  ahdAccountInfo ai;
  ai.addrIndex = 0;
  ai.aliveFlag.SetAtPos(AF_on, 2, false);
  ai.summaryEmpty = true;
  // The alive flag keeps A counted as alive, without which no emigration would be reported. The
  // two empty marks just clear summary and guests.
  ai.guestsEmpty = true;
  diff.accountInfo.push_back(ai);
  ApplyDiffResult res = Apply(false, true);
  EXPECT_TRUE(res.success) << res.err.text();
  EXPECT_EQ(res.moveShardEvents.Emigration.count(A.addr), 1u);
  // In the goal round itself the transaction no longer counts as older, so the same diff reports
  // nothing.
  em->Round = kSyncGoal;
  ApplyDiffResult later = Apply(false, true);
  EXPECT_EQ(later.moveShardEvents.Emigration.count(A.addr), 0u);
}

TEST(SyncConsistentRound, EmptyLedgerAndRangeBelowThePrunedRound) {
  SyncNode n;
  // Fails the test as soon as it is called, which proves that the answer for an empty ledger comes
  // without looking at any round's hash.
  auto never = [](RoundNum) -> std::optional<Digest> {
    ADD_FAILURE() << "no scan expected";
    return std::nullopt;
  };
  EXPECT_EQ(n.sync.FindConsistentRound(20, 3, 0, never, never), std::make_tuple(RoundNum{0}, true, true));
  n.core.span = {1, 5};
  auto any = [](RoundNum) -> std::optional<Digest> { return Dig(1); };
  EXPECT_EQ(n.sync.FindConsistentRound(20, 9, 4, any, any), std::make_tuple(RoundNum{9}, false, true));
  // The two sources differ at two rounds: 3 has no digest on one side, and 4 has another one. A
  // missing digest thus counts as inconsistent, just like a different one.
  auto [list, bad] = n.sync.ListInconsistentRound(20, 0, any, [](RoundNum r) -> std::optional<Digest> {
    if (r == 3) return std::nullopt;
    return r == 4 ? Dig(2) : Dig(1);
  });
  EXPECT_TRUE(bad);
  EXPECT_EQ(list, (std::vector<RoundNum>{3, 4}));
}

TEST(SyncHistogramEntry, AliveFlagCountIsKeptModulo65536) {
  SyncNode n;
  auto [a, existed] = n.acc().createAccount(Addr(1));
  ASSERT_FALSE(existed);
  // The states alternate so that each round is a real change and adds an event of its own.
  for (RoundNum r = 1; r <= 65536; ++r) a->aliveFlags.SetAtPos(r % 2 ? AF_on : AF_off, r, false);
  ASSERT_EQ(a->aliveFlags.GetEventCount(), 65536);
  ASSERT_FALSE(n.acc().writeAccount(a));
  auto [h, err] = n.sync.GenerateCurrentAccountHistogram(false, true, 0, LatestRound, {Addr(1)}, {}, {});
  ASSERT_FALSE(err);
  ASSERT_EQ(h.info.size(), 1u);
  // 65536 events leave 0 in the 16-bit count, the same as no events at all; 65537 would give 1.
  // The round of the last event is kept in full and still tells the two apart.
  EXPECT_EQ(h.info[0].aliveFlagCount, 0);
  EXPECT_EQ(h.info[0].aliveFlagRound, 65536u);
}

}  // namespace
}  // namespace qc::ledger::testing
