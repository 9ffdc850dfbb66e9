// Account sync: restoring received transactions and rewinding chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ledger/sync/syncdata_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using account::AF_off;
using account::AF_on;
using account::SummaryInfo;
using sync::ahdTxDiffInfo;
using sync::anchorTx;
using sync::MaxSyncTxHeight;
using sync::ShortOfDigest;
using testing::Addr;
using types::Address;
using types::RoundNum;
using types::ShortDigest;
using types::TxHeight;
using types::TxPtr;

namespace {

// The fixture gives a test one node and one signed chain: the opening in round 3 and transfers in
// rounds 4, 5 and 6, so chain.txs[h] has height h for 0 to 3. None of it is on the node at first.
// A test stores as much of the chain as it needs and then feeds further transactions, or rewinds,
// through n.sync.
class SyncChainTest : public ::testing::Test {
 protected:
  SyncChainTest() {
    chain.addr = Addr(1);
    chain.Open(3);
    chain.Transfer(4, 90);
    chain.Transfer(5, 80);
    chain.Transfer(6, 70);
  }
  // Folds "not found" into nullptr, so that a test can state absence with EXPECT_FALSE(Get(a)).
  AccountPtr Get(const Address& a) {
    auto [acc, ok] = n.acc().getRawAccount(a);
    return ok ? acc : nullptr;
  }
  // The chain height is a count, one more than the top transaction's height: a lone opening at
  // height 0 gives 1. -1 stands for no account, which keeps it apart from an account whose chain
  // is empty (0).
  TxHeight Height(const Address& a) {
    AccountPtr acc = Get(a);
    return acc ? acc->getTxChainHeight() : -1;
  }
  // A new account as the apply makes one, its chain still empty.
  void Created(const Address& a) {
    // The ASSERTs in here leave this helper but not the test that calls it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    auto [acc, existed] = n.acc().createAccount(a);
    ASSERT_FALSE(existed);
    // An Error is true when it holds one, so ASSERT_FALSE and EXPECT_FALSE on a call that returns
    // an Error mean that it succeeded.
    ASSERT_FALSE(n.acc().writeAccount(acc));
  }
  SyncNode n;
  SignedChain chain;
};

// Restoring does not create the account. The opening is refused with the same error as the
// transfer after it, and no account is left behind; tests that restore an opening put the empty
// account in first.
TEST_F(SyncChainTest, AbsentAccountGetsNoTransactionNotEvenItsOpening) {
  for (const TxPtr& t : {chain.txs[0], chain.txs[1]}) {
    Error e = n.sync.restoreTx(chain.addr, t);
    EXPECT_EQ(util::cerrors::ErrCode(e), util::cerrors::E_InvalidAccount) << t->Height;
    EXPECT_EQ(e.text(), "invalid account : need open account tx");
  }
  EXPECT_FALSE(Get(chain.addr));
}

// Every received transaction has its signature checked: a missing or blank
// key, a link that does not fit on an account that is off, nothing lets an
// unsigned or wrongly signed transaction onto the chain or the held chain.
TEST_F(SyncChainTest, UnsignedOrWronglySignedTransactionsAreRefused) {
  AccountPtr a = SyncPut(n, chain, 2, 0);
  // The subscript is the whole point: it inserts an empty held chain, which makes the account one
  // that is held. Without it the HeldTx checks below would say nothing about refused transactions,
  // and the last one could not pass.
  n.hold.held[chain.addr];
  ASSERT_FALSE(n.sync.restoreTx(chain.addr, chain.txs[0])) << "opening, signed with its own key";
  ASSERT_FALSE(n.sync.restoreTx(chain.addr, chain.txs[1]));
  EXPECT_EQ(Height(chain.addr), 2);

  // Each fork shares heights 0 and 1 with the chain and adds its own transaction at height 2,
  // round 5, the next one the account would take. Each differs from a good one in its own way: no
  // signature, another key's signature, or a previous link that leads nowhere.
  SignedChain other = SyncFork(chain, 2);
  other.key = SyncKey(9);
  TxPtr unsigned2 = other.Transfer(5, 1, false);
  SignedChain wrong = SyncFork(chain, 2);
  wrong.key = SyncKey(9);
  TxPtr wrong2 = wrong.Transfer(5, 1);
  SignedChain badLink = SyncFork(chain, 2);
  badLink.prev = Dig(77);
  TxPtr badLink2 = badLink.Transfer(5, 1);

  struct Case {
    const char* name;
    TxPtr tx;
    bool alive;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unsigned", unsigned2, true, "invalid tx sign"},
      {"wrong key", wrong2, true, "invalid tx sign"},
      {"link does not fit, alive", badLink2, true, "invalid previous hash"},
      {"unsigned, account off", unsigned2, false, "invalid tx sign"},
      {"wrong key, account off", wrong2, false, "invalid tx sign"},
  };
  for (const auto& c : cases) {
    // The account is shared by the cases, so its flags are built anew each time; otherwise the off
    // event of one case would stay for the next. Off at 4 comes before the round 5 of the
    // transactions, so they reach an account that is already off.
    a->aliveFlags.Reset();
    a->aliveFlags.SetAtPos(AF_on, 2, false);
    if (!c.alive) a->aliveFlags.SetAtPos(AF_off, 4, false);
    EXPECT_EQ(n.sync.restoreTx(chain.addr, c.tx).text(), c.want) << c.name;
    // Besides the error text, both chains must be untouched. That also keeps the cases
    // independent, since each one needs height 2 to be free.
    EXPECT_EQ(Height(chain.addr), 2) << c.name;
    EXPECT_FALSE(n.hold.HeldTx(chain.addr, 2)) << c.name;
  }
  // A key the account does not have (no opening transaction) is no bypass.
  SignedChain keyless;
  keyless.addr = Addr(2);
  // The first transfer takes height 0, where an opening would stand, so the stored chain has no
  // transaction that brings a key.
  keyless.height = 0;
  keyless.Transfer(4, 5);
  keyless.Transfer(5, 4);
  SyncPut(n, keyless, 2, 1);
  EXPECT_EQ(util::cerrors::ErrCode(n.sync.restoreTx(keyless.addr, keyless.txs[1])), util::cerrors::E_InvalidAccount);
  EXPECT_EQ(Height(keyless.addr), 1);

  // The right one goes onto both chains.
  ASSERT_FALSE(n.sync.restoreTx(chain.addr, chain.txs[2]));
  // The flags of the last case are still set, so the account is off from 4 on. A round 5
  // transaction whose link and signature fit is stored all the same.
  EXPECT_EQ(Height(chain.addr), 3);
  EXPECT_TRUE(n.hold.HeldTx(chain.addr, 2));
}

TEST_F(SyncChainTest, HeldHeightIsSkippedWithoutChecks) {
  SyncPut(n, chain, 2, 2);
  // The fake core counts its signature checks. An unchanged count shows that the skip happens
  // before verification, not that a bad signature was let through.
  const int before = n.core.signChecks;
  SignedChain other = SyncFork(chain, 1);
  TxPtr unsigned1 = other.Transfer(9, 1, false);
  // Success here means "nothing to do": the fork's transaction has height 1, which is already
  // stored, so it is dropped without an error although it is unsigned and differs from the stored
  // one.
  EXPECT_FALSE(n.sync.restoreTx(chain.addr, unsigned1));
  EXPECT_EQ(n.core.signChecks, before);
  EXPECT_EQ(LinkHash(*Get(chain.addr)->getTx(1, n.env.st).value()), LinkHash(*chain.txs[1]));
}

// The chain has the opening at height 0, transfers at 1 to 4 (rounds 4 to 7) and the become-host
// transaction at height 5, round 8. With 2 and 3 stored, height 1 touches the stored part from
// below while height 5 leaves 4 open.
TEST_F(SyncChainTest, DownwardExtensionGapsAndBecomeHost) {
  SignedChain c;
  c.addr = Addr(3);
  c.Open(3);
  c.Transfer(4, 9);
  c.Transfer(5, 8);
  c.Transfer(6, 7);
  c.Transfer(7, 6);
  c.BecomeHost(8);
  // Heights 2 and 3 stored.
  auto [a, existed] = n.acc().createAccount(c.addr);
  ASSERT_FALSE(existed);
  a->aliveFlags.SetAtPos(AF_on, 2, false);
  for (int h : {2, 3}) {
    a->updateRoundTxHeight(c.txs[h]->Round, h);
    ASSERT_FALSE(a->pushTx(c.txs[h], n.env.st));
  }
  // The opening at height 0 is not among the stored heights, so the key cannot be read from the
  // chain. It is put into the cache by hand for the signature checks that follow.
  a->updateCachedKey(c.key.pk, ShortDigest{}, 4, 0);
  ASSERT_FALSE(n.acc().writeAccount(a));
  // One below the bottom is written below the chain.
  ASSERT_FALSE(n.sync.restoreTx(c.addr, c.txs[1]));
  // Both the account's index of heights and the transaction table must know the new bottom; one
  // without the other would leave a height that cannot be read.
  EXPECT_TRUE(a->heightChunks.HasPos(1));
  EXPECT_TRUE(n.env.st.txStorage.Read(c.addr, 1).ok());
  // Height 5 would leave a gap above the top: on a living account its link
  // cannot be checked and it is refused; on an account that is off it is
  // checked for its signature, not stored, and still records the host.
  EXPECT_EQ(n.sync.restoreTx(c.addr, c.txs[5]).text(), "invalid previous hash");
  a->aliveFlags.SetAtPos(AF_off, 6, false);
  ASSERT_FALSE(n.sync.restoreTx(c.addr, c.txs[5]));
  EXPECT_FALSE(a->heightChunks.HasPos(5));
  EXPECT_EQ(n.core.bhr.at(c.addr), 8u);
}

// The third argument of the rewind is one more than the chain height to go back to: 3 means keep
// 2, so the last kept transaction is at height 1, and that is the one the anchor names. If the
// anchor does not match, the rewind returns false and takes the anchor's transaction away as well.
// With 1 to 3 stored nothing is then left, hence a height of 0.
TEST_F(SyncChainTest, RewindChecksItsAnchor) {
  struct Case {
    const char* name;
    anchorTx anchor;
    bool want;
    TxHeight heightAfter;
  };
  auto link = [&](int h) { return ShortOfDigest(LinkHash(*chain.txs[static_cast<size_t>(h)])); };
  const std::vector<Case> cases = {
      {"matching anchor", {1, link(1)}, true, 2},
      {"mismatch removes the anchor too", {1, link(2)}, false, 0},
      {"anchor below the stored chain counts as no match", {0, link(0)}, false, 0},
  };
  for (const auto& c : cases) {
    // A rewind destroys the chain it works on, so each case gets its own node.
    SyncNode fresh;
    auto [a, existed] = fresh.acc().createAccount(chain.addr);
    ASSERT_FALSE(existed);
    a->aliveFlags.SetAtPos(AF_on, 2, false);
    // Stored 1..3 only: height 0 is not stored.
    for (int h = 1; h <= 3; ++h) {
      a->updateRoundTxHeight(chain.txs[h]->Round, h);
      ASSERT_FALSE(a->pushTx(chain.txs[h], fresh.env.st));
    }
    ASSERT_FALSE(fresh.acc().writeAccount(a));
    EXPECT_EQ(fresh.sync.rewindTxChainFromTxDiff(chain.addr, 20, 3, c.anchor), c.want) << c.name;
    EXPECT_EQ(a->getTxChainHeight(), c.heightAfter) << c.name;
    // Heights 2 and 3 are removed whatever the anchor says, so the cancelled list has entries even
    // when the rewind returns false.
    EXPECT_FALSE(fresh.sync.GetCanceledSyncTxs().empty()) << c.name;
  }
}

// The summary covers heights 0 and 1 (Height is the count 2, TxLink the link of height 1), and 2
// and 3 are stored above it.
TEST_F(SyncChainTest, AnchorOnTheSummaryAndNegativeBase) {
  auto [a, existed] = n.acc().createAccount(chain.addr);
  ASSERT_FALSE(existed);
  a->aliveFlags.SetAtPos(AF_on, 2, false);
  auto s = std::make_shared<SummaryInfo>();
  s->Round = 4;
  s->Height = 2;
  s->TxLink = LinkHash(*chain.txs[1]);
  ASSERT_FALSE(a->restoreSummaryInfo(s));
  for (int h = 2; h <= 3; ++h) {
    a->updateRoundTxHeight(chain.txs[h]->Round, h);
    ASSERT_FALSE(a->pushTx(chain.txs[h], n.env.st));
  }
  ASSERT_FALSE(n.acc().writeAccount(a));
  // A negative base is refused before anything is removed: the chain height is still 4 afterwards.
  EXPECT_FALSE(n.sync.rewindTxChainFromTxDiff(chain.addr, 20, -5, anchorTx{}));
  EXPECT_EQ(a->getTxChainHeight(), 4);
  // Height 1 is not stored, yet the anchor matches, because it is compared with the summary's
  // TxLink. The responder's setFrom builds this same anchor, {Height - 1, TxLink}, when it has a
  // summary and no transaction to offer.
  EXPECT_TRUE(n.sync.rewindTxChainFromTxDiff(chain.addr, 20, 3, {1, ShortOfDigest(s->TxLink)}));
  EXPECT_EQ(a->getTxChainHeight(), 2) << "back to the summary";
}

// The rewind takes away height 1, the become-host transaction of round 5. A record of round 5 came
// from it and goes too; a record of round 9 belongs to something else and stays. The record table
// is stored in both cases.
TEST_F(SyncChainTest, RewindDropsBecomeHostRecordOnlyForItsRound) {
  SignedChain c;
  c.addr = Addr(4);
  c.Open(3);
  c.BecomeHost(5);
  for (RoundNum recorded : {5u, 9u}) {
    SyncNode fresh;
    SyncPut(fresh, c, 2, 2);
    fresh.core.bhr[c.addr] = recorded;
    EXPECT_TRUE(fresh.sync.rewindTxChainFromTxDiff(c.addr, 20, 2, {0, ShortOfDigest(LinkHash(*c.txs[0]))}));
    EXPECT_EQ(fresh.core.bhr.count(c.addr), recorded == 5 ? 0u : 1u) << recorded;
    EXPECT_GT(fresh.core.bhrStores, 0);
  }
}

TEST_F(SyncChainTest, RewindToZeroRemovesAccountAndHeldTransactions) {
  SyncPut(n, chain, 2, 3);
  // Height 0 is held and stored alike, and chain.txs[3] is held under two heights. Neither may be
  // counted twice, so the cancelled list ends with 4 entries: heights 0 to 2 and the one above
  // them.
  n.hold.held[chain.addr][0] = chain.txs[0];
  n.hold.held[chain.addr][3] = chain.txs[3];  // held above the ledger's chain
  n.hold.held[chain.addr][4] = chain.txs[3];
  EXPECT_TRUE(n.sync.rewindTxChainFromTxDiff(chain.addr, 20, 0, anchorTx{}));
  EXPECT_FALSE(Get(chain.addr));
  EXPECT_FALSE(n.hold.Holds(chain.addr));
  const auto& cancelled = n.sync.GetCanceledSyncTxs().at(chain.addr);
  EXPECT_EQ(cancelled.size(), 4u) << "three from the chain and the held one above it";
  // The receive side sees three removals, as many as the ledger's own chain had; the transaction
  // that was merely held is not among them.
  EXPECT_EQ(n.recv.removed.size(), 3u);
}

// A transaction is in at most one of the two lists. Adding it to one takes it out of the other,
// adding it twice changes nothing, and the cancelled list is kept in order of height: added as 2,
// 1, 2 it holds 1, 2.
TEST_F(SyncChainTest, RestoredAndCancelledListsExcludeEachOther) {
  const Address a = chain.addr;
  n.sync.AddCanceledSyncTx(a, chain.txs[2]);
  n.sync.AddCanceledSyncTx(a, chain.txs[1]);
  n.sync.AddCanceledSyncTx(a, chain.txs[2]);
  ASSERT_EQ(n.sync.canceledSyncTxs.at(a).size(), 2u);
  EXPECT_EQ(n.sync.canceledSyncTxs.at(a)[0]->Height, 1);
  n.sync.addRestoredSyncTx(a, chain.txs[2]);
  EXPECT_EQ(n.sync.canceledSyncTxs.at(a).size(), 1u);
  EXPECT_EQ(n.sync.restoredSyncTxs.at(a).size(), 1u);
  n.sync.AddCanceledSyncTx(a, chain.txs[2]);
  // The emptied list stays in the map under its address; at() would throw if the entry had been
  // erased.
  EXPECT_TRUE(n.sync.restoredSyncTxs.at(a).empty());
  // The pair must be a copy that outlives the clear, since it is put back afterwards to restore
  // both lists.
  auto [r, c] = n.sync.GetRestoredAndCanceledSyncTxs();
  n.sync.ClearRestoredAndCanceledSyncTxs();
  EXPECT_TRUE(n.sync.canceledSyncTxs.empty());
  n.sync.SetRestoredAndCanceledSyncTxs(r, c);
  EXPECT_EQ(n.sync.canceledSyncTxs.at(a).size(), 2u);
}

TEST_F(SyncChainTest, ListRestoreKeepsOldMatchesAndRefusesHoles) {
  SignedChain mine = SyncFork(chain, 2);
  mine.Transfer(5, 11);  // differs from chain.txs[2], round 5
  AccountPtr a = SyncPut(n, mine, 2, 3);

  // A null anywhere refuses the whole list. The good transaction before it must not be applied
  // either, or half a list would already have rewound the stored height 2.
  ahdTxDiffInfo holes{0, {chain.txs[2], nullptr}};
  EXPECT_FALSE(n.sync.restoreTxChainFromTxDiff(chain.addr, holes, 20, 0, false, false).first);
  EXPECT_EQ(LinkHash(*a->getTx(2, n.env.st).value()), LinkHash(*mine.txs[2]));

  // Rounds below lastMatchRound: the stored transaction counts as equal.
  ahdTxDiffInfo old{0, {chain.txs[2]}};
  // The stored and the received transaction are both of round 5, which is below 6, so they are
  // taken as equal without a look at their links and the stored one stays.
  auto [ok, heights] = n.sync.restoreTxChainFromTxDiff(chain.addr, old, 20, 6, false, false);
  EXPECT_TRUE(ok);
  EXPECT_EQ(LinkHash(*a->getTx(2, n.env.st).value()), LinkHash(*mine.txs[2]));

  // From round 5 on they differ: the stored one is rewound and replaced.
  ahdTxDiffInfo fresh{0, {chain.txs[2], chain.txs[3]}};
  // Round 5 is not below 5, so now the links count. Height 2 is rewound and replaced, height 3 is
  // added, and the returned set names both heights.
  auto [ok2, heights2] = n.sync.restoreTxChainFromTxDiff(chain.addr, fresh, 20, 5, false, false);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(a->getTxChainHeight(), 4);
  EXPECT_EQ(LinkHash(*a->getTx(2, n.env.st).value()), LinkHash(*chain.txs[2]));
  EXPECT_TRUE(heights2.HasPos(2));
  EXPECT_TRUE(heights2.HasPos(3));
  // The one cancelled entry is the account's former transaction at height 2.
  EXPECT_EQ(n.sync.canceledSyncTxs.at(chain.addr).size(), 1u);
}

TEST_F(SyncChainTest, HeightsAtTheLimitAreRefused) {
  AccountPtr a = SyncPut(n, chain, 2, 2);
  SignedChain far = SyncFork(chain, 2);
  // The next transfer takes its height from this field, so it stands at the limit itself, the
  // first height that is refused.
  far.height = MaxSyncTxHeight;
  TxPtr top = far.Transfer(9, 1);
  ahdTxDiffInfo list{0, {top}};
  EXPECT_FALSE(n.sync.restoreTxChainFromTxDiff(chain.addr, list, 20, 0, false, true).first);
  EXPECT_EQ(util::cerrors::ErrCode(n.sync.restoreTx(chain.addr, top)), util::cerrors::E_InvalidHeight);
  // A rewind with a base and an anchor at the top of the signed 32-bit range must fail without
  // touching the chain, like the two refusals before it.
  EXPECT_FALSE(n.sync.rewindTxChainFromTxDiff(chain.addr, 20, 0x7FFFFFFF, {0x7FFFFFFF, {}}));
  EXPECT_EQ(a->getTxChainHeight(), 2);
}

// The first transaction of a chain the sync created, for every account
// class (and numbers beyond them) and every kind that opens a chain: a
// class's own opening kinds land, another kind is refused with the
// class's text, and a class that takes no chain is refused by its name,
// whatever the kind.
TEST_F(SyncChainTest, EveryClassTakesOnlyItsOwnOpeningKinds) {
  using namespace types;
  const std::vector<TxType> openings = {TX_GENESIS_ACCOUNT, TX_OPEN_ACCOUNT, TX_ACTIVATE_OPEN_SA,
                                        TX_ACTIVATE_OPEN_VME, TX_ACTIVATE_OPEN_CONTRACT};
  // One class with the kinds it accepts and the text for the others. An empty list means that the
  // class has no chain, so the same text is expected for all kinds.
  struct Row {
    uint8_t cls;
    std::vector<TxType> takes;
    std::string refusal;
  };
  const std::vector<Row> rows = {
      {AccountClass_User, {TX_GENESIS_ACCOUNT, TX_OPEN_ACCOUNT}, "not an open or genesis tx"},
      {AccountClass_Synthetic, {TX_ACTIVATE_OPEN_SA}, "not an openSA tx"},
      {AccountClass_Contract, {TX_ACTIVATE_OPEN_CONTRACT}, "not an openContract tx"},
      {AccountClass_VmEngine, {TX_ACTIVATE_OPEN_VME}, "not an openVME tx"},
      {AccountClass_UserToken, {}, "an account of class 4 (user token) has no transaction chain"},
      {AccountClass_ContractToken, {}, "an account of class 5 (contract token) has no transaction chain"},
      {AccountClass_Observer, {}, "an account of class 6 (observer) has no transaction chain"},
      {AccountClass_AssetNFT, {}, "an account of class 7 (asset NFT) has no transaction chain"},
      {AccountClass_AssetToken, {}, "an account of class 8 (asset token) has no transaction chain"},
      {9, {}, "account class 9 is no class of account"},
      {255, {}, "account class 255 is no class of account"},
  };
  // Each pair of class and kind gets an address and a key of its own. The 11 rows times 5 kinds
  // use the numbers 40 to 94, which fit in 8 bits.
  uint8_t next = 40;
  for (const Row& r : rows) {
    for (TxType kind : openings) {
      SignedChain c;
      c.addr = Addr(next, r.cls);
      c.key = SyncKey(next++);
      TxPtr t = c.Opening(kind, 3);
      ASSERT_TRUE(t);
      ASSERT_NO_FATAL_FAILURE(Created(c.addr));
      const std::string what = "class " + std::to_string(r.cls) + ", " + TxTypeString(kind);
      const Error e = n.sync.restoreTx(c.addr, t);
      if (std::find(r.takes.begin(), r.takes.end(), kind) != r.takes.end()) {
        EXPECT_FALSE(e) << what << ": " << e.text();
        EXPECT_EQ(Height(c.addr), 1) << what;
      } else {
        EXPECT_EQ(e.text(), r.refusal) << what;
        // The height is 0 and not -1: a refusal leaves the account in place with its chain still
        // empty.
        EXPECT_EQ(Height(c.addr), 0) << what;
      }
    }
  }
}

// An opening by activation is checked as the ledger's push checks it: it
// names the account it opens, and it carries no signature (an account of
// these classes has no key); a user's opening carries its key's signature.
// An engine's blocks follow its opening.
TEST_F(SyncChainTest, OpeningsNameTheirAccountAndAnEnginesBlocksFollow) {
  using namespace types;
  SignedChain engine;
  engine.addr = Addr(60, AccountClass_VmEngine);
  TxPtr open = engine.Opening(TX_ACTIVATE_OPEN_VME, 3);
  TxPtr block1 = engine.EngineBlock(4, 1);
  TxPtr block2 = engine.EngineBlock(6, 2);

  // The altered opening is a copy, because the right one is restored at the end. The cache must be
  // cleared after the change, or the copy would go on answering with the hash of the opening it
  // was made from.
  auto elsewhere = std::make_shared<TxActivateOpenVmEngine>(static_cast<const TxActivateOpenVmEngine&>(*open));
  elsewhere->SysId = Addr(61, AccountClass_VmEngine);
  elsewhere->ClearHashCache();
  SignedChain contract;
  contract.addr = Addr(62, AccountClass_Contract);
  TxPtr contractOpen = contract.Opening(TX_ACTIVATE_OPEN_CONTRACT, 3);
  auto misnamed = std::make_shared<TxActivateOpenContract>(static_cast<const TxActivateOpenContract&>(*contractOpen));
  misnamed->Addr = Addr(63, AccountClass_Contract);
  misnamed->ClearHashCache();
  SignedChain user;
  user.addr = Addr(64);
  TxPtr userOpen = user.Opening(TX_OPEN_ACCOUNT, 3);
  auto forged = std::make_shared<TxOpenAccount>(static_cast<const TxOpenAccount&>(*userOpen));
  // Signing again replaces the signature but not the key the opening carries, so the two no longer
  // belong together.
  SyncSign(*forged, SyncKey(99));

  struct Case {
    const char* name;
    Address addr;
    TxPtr tx;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"an engine's opening naming another engine", engine.addr, elsewhere, "sysId != addr"},
      {"a contract's opening naming another contract", contract.addr, misnamed, "addr mismatch"},
      {"a user's opening signed with another key than its own", user.addr, forged, "invalid initial tx sign"},
  };
  for (const Case& c : cases) {
    // The accounts of the engine and the contract made here are used again below. Their right
    // openings can land because each refusal leaves the chain empty.
    ASSERT_NO_FATAL_FAILURE(Created(c.addr)) << c.name;
    EXPECT_EQ(n.sync.restoreTx(c.addr, c.tx).text(), c.want) << c.name;
    EXPECT_EQ(Height(c.addr), 0) << c.name;
  }
  // The engine's own opening lands, and its blocks after it.
  for (const TxPtr& t : {open, block1, block2}) ASSERT_FALSE(n.sync.restoreTx(engine.addr, t)) << t->Height;
  // The opening and two blocks make a count of 3.
  EXPECT_EQ(Height(engine.addr), 3);
  ASSERT_FALSE(n.sync.restoreTx(contract.addr, contractOpen));
  EXPECT_EQ(Height(contract.addr), 1);
}

}  // namespace
}  // namespace qc::ledger::testing
