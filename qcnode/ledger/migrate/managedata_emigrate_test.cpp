// Immigration: the proof is checked against a round state this node holds
// before anything changes; a valid one installs the account, a repeat only
// appends its receive list.
#include <gtest/gtest.h>

#include <limits>

#include "ledger/ledgerload_test.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using migrate::skipDuplicateImmigration;
using account::AF_emigrating;
using account::AF_immigrating;
using account::AF_off;
using account::AF_on;
using account::AF_splitting0;
using account::AF_splitting1;
using account::AliveFlagEvent;
using recvinfo::AccountRecvList;
using roundstate::RoundState;
using testing::Addr;

namespace {

// An account of a source ledger with three transfers (rounds 1..3), its
// proof at round 5 and the round state whose account hash it reaches.
struct ImmigrationSource {
  // With openedFor, the account's only transaction is its opening for that
  // host (round 1).
  explicit ImmigrationSource(LedgerEnv& env, const Address* openedFor = nullptr, const Digest& keyBindHash = Digest{})
      : src(env.NewLedger(0, "/src")) {
    Ledger& l = *src;
    env.world.SetRound(6);
    AccountPtr a = l.accounts.createAccount(addr).first;
    a->aliveFlags.SetAtPos(AF_on, 1, false);
    ChainBuilder b{*a, l.storage.accountsStorage};
    // Neighbours in the trie, so that the proof has levels above the leaf.
    for (uint8_t n : {6, 7, 8}) {
      AccountPtr o = l.accounts.createAccount(Addr(n)).first;
      o->aliveFlags.SetAtPos(AF_on, 1, false);
      EXPECT_FALSE(l.accounts.updateAccount(o, 1));
    }
    for (RoundNum r = 1; r <= 5; ++r) {
      if (openedFor && r == 1) {
        auto t = std::make_shared<types::TxOpenAccount>();
        t->Type = types::TX_OPEN_ACCOUNT;
        t->Round = r;
        t->Addr = addr;
        t->Host = *openedFor;
        t->Balance = types::CurrencyFromI64(50);
        t->Key.alg = types::KeyAlgorithm_Ed25519;
        t->Key.v = types::Bytes(32, 0x11);
        t->KeyBindHash = keyBindHash;
        EXPECT_FALSE(b.Push(t));
        txs.push_back(t);
        EXPECT_FALSE(l.accounts.updateAccount(a, r));
      } else if (!openedFor && r <= 3) {
        txs.push_back(b.Transfer(r, 100 - r));
        EXPECT_FALSE(l.accounts.updateAccount(a, r));
      }
      (void)l.accounts.GetAccountsSnapshot(r);
    }
    auto snap = l.accounts.GetAccountsSnapshot(5);
    AccountPtr at = snap->GetAccountAtRound(addr, 5);
    EXPECT_TRUE(at);
    auto [p, err] = at->generateProofFromAddress(types::MerkleProof{}, 5, l.storage.accountsStorage);
    EXPECT_FALSE(err);
    EXPECT_FALSE(snap->GenerateProof(p, addr));
    proof = p;
    af = *a->aliveFlags.GetLatestEvent(true).second;
    checkRS.Core.NextRound = 5;
    checkRS.Core.AcctHash = snap->GetRootHash();
    EXPECT_TRUE(proof.VerifyProof(addr.GetDigest(), checkRS.Core.AcctHash, false));
    EXPECT_GT(proof.GetCount(), 2);
  }
  Address addr = Addr(5, types::AccountClass_Synthetic);
  std::unique_ptr<Ledger> src;
  std::vector<TxPtr> txs;
  types::MerkleProof proof;
  AliveFlagEvent af;
  RoundState checkRS;
};

TEST(LedgerImmigration, ProofCheckedAgainstAHeldRoundStateBeforeAnyChange) {
  struct Case {
    const char* name;
    bool holdRS;        // the destination holds the check round state
    int tamperSibling;  // -1: none
    bool forgeRoot;     // the sender's round state names another account hash
    const char* err;    // nullptr: success
  } cases[] = {
      {"round state only the sender has", false, -1, false, "failed to verify addr proof"},
      {"forged account hash", true, -1, true, "failed to verify addr proof"},
      {"alive flags and summary", true, 0, false, "failed to verify alive flag and summary"},
      {"move transaction", true, 1, false, "failed to verify moveTx"},
      {"upper levels", true, 2, false, "failed to verify addr proof"},
      {"valid", true, -1, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerEnv env;
    ImmigrationSource s(env);
    Ledger& dst = *env.ledger;
    if (c.holdRS) dst.roundStates.rsChain.pushRoundState(&s.checkRS);
    types::MerkleProof p = s.proof;
    if (c.tamperSibling >= 0 && c.tamperSibling < p.GetCount()) p.Siblings[static_cast<size_t>(c.tamperSibling)][0] ^= 1;
    RoundState rs = s.checkRS;
    if (c.forgeRoot) rs.Core.AcctHash[0] ^= 1;
    Error e = dst.ConfirmedAccountImmigrate(s.addr, 6, s.txs, &p, nullptr, nullptr, AccountRecvList{}, s.af, &rs,
                                            false);
    if (c.err) {
      ASSERT_TRUE(e);
      EXPECT_EQ(std::string(e.text()), c.err);
      EXPECT_FALSE(dst.accounts.IsRawAccountExist(s.addr)) << "nothing installed";
      std::vector<Address> pending;
      ASSERT_FALSE(dst.storage.afPendingAddrStorage.GetKeys(pending));
      EXPECT_TRUE(pending.empty());
      continue;
    }
    ASSERT_FALSE(e) << e.text();
    auto [a, ok] = dst.accounts.getRawAccount(s.addr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(a->aliveFlags.GetLatestV(), AF_immigrating);
    EXPECT_EQ(a->getTxChainHeight(), 3);
    auto tx = dst.GetAccountTx(s.addr, 2);
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(LinkHash(**tx), LinkHash(*s.txs.back()));
    // The same immigration again: accepted as a repeat; another top is not.
    EXPECT_FALSE(dst.ConfirmedAccountImmigrate(s.addr, 6, s.txs, &p, nullptr, nullptr, AccountRecvList{}, s.af, &rs,
                                               false));
    EXPECT_EQ(skipDuplicateImmigration(a, 2, Dig(1), dst.storage.accountsStorage).text(),
              std::string("conflicting immigration"));
  }
}

TEST(LedgerImmigration, AnOpeningForThisHostJoinsTheHeldChainWithItsKeyBind) {
  // Two binds registered for the opening; the one whose hash the opening
  // carries moves to the held account.
  auto other = std::make_shared<types::KeyBindInfo>();
  other->Mpkey.alg = types::KeyAlgorithm_Ed25519;
  other->Mpkey.v = types::Bytes(32, 0x21);
  auto named = std::make_shared<types::KeyBindInfo>();
  named->Mpkey.alg = types::KeyAlgorithm_Ed25519;
  named->Mpkey.v = types::Bytes(32, 0x22);
  LedgerEnv env;
  MemHeldChain hold;
  const Address host = Addr(40);
  hold.host = host;
  ImmigrationSource s(env, &host, named->CalculateHash());
  Ledger& dst = *env.ledger;
  dst.holdTxChain = &hold;
  OpenTestAccount(dst, host, 1);
  dst.roundStates.rsChain.pushRoundState(&s.checkRS);
  hold.openKeyBinds[s.addr] = {other, named};
  Error e = dst.ConfirmedAccountImmigrate(s.addr, 6, s.txs, &s.proof, nullptr, nullptr, AccountRecvList{}, s.af,
                                          &s.checkRS, false);
  ASSERT_FALSE(e) << e.text();
  EXPECT_TRUE(hold.Holds(s.addr));
  EXPECT_EQ(hold.openKeyBinds.count(s.addr), 0u) << "the open-account entry is removed";
  ASSERT_EQ(hold.keyBinds.count(s.addr), 1u);
  EXPECT_EQ(hold.keyBinds[s.addr]->CalculateHash(), named->CalculateHash());
}

// The same through the node's own held-account chain: the key bind is set
// and stored there, the open-account entry is forgotten, and both survive a
// restart of the chain.
TEST(LedgerImmigration, TheNodesHeldChainKeepsTheOpeningsKeyBind) {
  auto other = std::make_shared<types::KeyBindInfo>();
  other->Mpkey.alg = types::KeyAlgorithm_Ed25519;
  other->Mpkey.v = types::Bytes(32, 0x31);
  other->Sign.alg = types::KeyAlgorithm_Ed25519;
  other->Sign.v = types::Bytes(64, 0x31);
  auto named = std::make_shared<types::KeyBindInfo>();
  named->Mpkey.alg = types::KeyAlgorithm_Ed25519;
  named->Mpkey.v = types::Bytes(32, 0x32);
  named->Sign.alg = types::KeyAlgorithm_Ed25519;
  named->Sign.v = types::Bytes(64, 0x32);
  LedgerEnv env;
  const Address host = Addr(41);
  ASSERT_FALSE(env.hold.SetHostAccount(host, types::VSecretKey{}, types::VPublicKey{}));
  ImmigrationSource s(env, &host, named->CalculateHash());
  Ledger& dst = *env.ledger;
  OpenTestAccount(dst, host, 1);
  dst.roundStates.rsChain.pushRoundState(&s.checkRS);
  ASSERT_TRUE(env.hold.RegisterOpenAccountKeyBind(s.addr, *other));
  ASSERT_TRUE(env.hold.RegisterOpenAccountKeyBind(s.addr, *named));
  Error e = dst.ConfirmedAccountImmigrate(s.addr, 6, s.txs, &s.proof, nullptr, nullptr, AccountRecvList{}, s.af,
                                          &s.checkRS, false);
  ASSERT_FALSE(e) << e.text();
  auto check = [&](HoldTxChain& hold) {
    EXPECT_EQ(hold.HasAccount(s.addr), std::make_pair(true, true));
    Result<std::shared_ptr<types::KeyBindInfo>> kb = hold.GetAccountKeyBindInfo(s.addr);
    ASSERT_TRUE(kb.ok() && *kb);
    EXPECT_EQ((*kb)->CalculateHash(), named->CalculateHash());
    EXPECT_FALSE(hold.GetOpenAccountKeyBind(s.addr, other->CalculateHash())) << "the open-account entry is removed";
  };
  check(env.hold);
  HoldTxChain reopened;
  reopened.Init(nullptr);
  ASSERT_FALSE(reopened.SetStorage(env.space->Factory(), env.root + "/hold", false));
  ASSERT_FALSE(reopened.LoadStorage());
  check(reopened);
}

TEST(LedgerImmigration, AFailedProofLeavesTheHeldChainAlone) {
  LedgerEnv env;
  MemHeldChain hold;
  const Address host = Addr(40);
  hold.host = host;
  ImmigrationSource s(env, &host);
  Ledger& dst = *env.ledger;
  dst.holdTxChain = &hold;
  OpenTestAccount(dst, host, 1);
  dst.roundStates.rsChain.pushRoundState(&s.checkRS);
  hold.openKeyBinds[s.addr] = {std::make_shared<types::KeyBindInfo>()};
  types::MerkleProof bad = s.proof;
  bad.Siblings.back()[0] ^= 1;
  EXPECT_EQ(std::string(dst.ConfirmedAccountImmigrate(s.addr, 6, s.txs, &bad, nullptr, nullptr, AccountRecvList{},
                                                      s.af, &s.checkRS, false)
                            .text()),
            "failed to verify addr proof");
  EXPECT_FALSE(hold.Holds(s.addr));
  EXPECT_EQ(hold.openKeyBinds.count(s.addr), 1u);
}

TEST(LedgerEmigration, MarksAndPendingFlags) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  AccountPtr a = AddChainAccount(l, Addr(3), 2, 2);
  ASSERT_FALSE(l.SetAccountEmigrating(Addr(3), 10));
  EXPECT_EQ(a->aliveFlags.GetLatestV(), AF_emigrating);
  EXPECT_FALSE(l.SetAccountEmigrating(Addr(3), 12)) << "already emigrating: no change";
  EXPECT_EQ(a->aliveFlags.GetLatestPos(), 10u);
  EXPECT_EQ(ErrCode(l.SetAccountEmigrating(Addr(9), 10)), util::cerrors::E_InvalidAccount);
  // Below the consensus lock the mark moves up to the lock; at the latest
  // event's position it is refused.
  AccountPtr b = AddChainAccount(l, Addr(4), 2, 1);
  l.roundStates.consensusLock = 20;
  ASSERT_FALSE(l.AddAccountLatestAliveFlag(Addr(4), 5, AF_splitting0));
  EXPECT_EQ(b->aliveFlags.GetLatestPos(), 20u);
  EXPECT_EQ(ErrCode(l.AddAccountLatestAliveFlag(Addr(4), 5, AF_splitting1)), util::cerrors::E_InvalidRound);
  // Ending the pending flag: a repeat is accepted, an older round is not.
  l.roundStates.consensusLock = 0;
  ASSERT_FALSE(l.AccountFinishAFPending(Addr(4), 25, AF_on));
  EXPECT_EQ(b->aliveFlags.GetLatestV(), AF_on);
  EXPECT_FALSE(l.AccountFinishAFPending(Addr(4), 25, AF_on));
  EXPECT_EQ(std::string(l.AccountFinishAFPending(Addr(4), 24, AF_off).text()),
            "round should be greater than the latest af round");
  EXPECT_EQ(std::string(l.AccountFinishAFPending(Addr(4), 30, AF_off).text()), "af state is not pending for off");
  EXPECT_EQ(std::string(l.AccountFinishAFPending(Addr(4), 30, AF_on).text()), "af state is not pending for on");
  // An emigrating account only leaves the pending table.
  ASSERT_FALSE(l.storage.afPendingAddrStorage.Write(Addr(3)));
  ASSERT_FALSE(l.AccountFinishAFPending(Addr(3), 30, AF_on));
  EXPECT_EQ(a->aliveFlags.GetLatestV(), AF_emigrating);
  std::vector<Address> pending;
  ASSERT_FALSE(l.storage.afPendingAddrStorage.GetKeys(pending));
  EXPECT_EQ(pending, std::vector<Address>{Addr(4)});
  // Emigration blocked by the consensus lock: error for an alive account,
  // nothing for one already gone.
  l.roundStates.consensusLock = 50;
  EXPECT_EQ(ErrCode(l.AccountEmigrate(Addr(4), 40, nullptr, true)), util::cerrors::E_ConsensusLockedRound);
  EXPECT_FALSE(l.AccountEmigrate(Addr(9), 40, nullptr, true));
  l.roundStates.consensusLock = 0;
  ASSERT_FALSE(l.AccountEmigrate(Addr(4), 40, nullptr, true)) << "evicted: no move-transaction checks";
  EXPECT_EQ(b->aliveFlags.GetLatestV(), AF_off);
}

// An account of the ledger with transfers of rounds 1..3, held by the node,
// and the two transfers that follow them at the source (heights 3 and 4).
struct UnconfirmedFixture {
  UnconfirmedFixture() : l(*env.ledger) {
    l.holdTxChain = &hold;
    AccountPtr a = l.accounts.createAccount(addr).first;
    a->aliveFlags.SetAtPos(AF_on, 1, false);
    ChainBuilder b{*a, l.storage.accountsStorage};
    EXPECT_FALSE(hold.AddAccount(addr, 1));
    for (RoundNum r = 1; r <= 3; ++r) {
      TxPtr t = b.Transfer(r, 100 - r);
      EXPECT_FALSE(l.accounts.updateAccount(a, r));
      EXPECT_FALSE(hold.InsertAccountTx(addr, t));
      own.push_back(t);
    }
    Digest prev = LinkHash(*own.back());
    for (RoundNum r = 4; r <= 5; ++r) {
      TxPtr t = MakeTx(static_cast<TxHeight>(r - 1), prev, r);
      t->Round = r;
      t->ClearHashCache();
      prev = LinkHash(*t);
      more.push_back(t);
    }
  }
  TxHeight Height() { return l.accounts.getRawAccount(addr).first->getTxChainHeight(); }
  TxProofInfos MontList() {
    auto info = std::make_shared<TxProofInfo>();
    info->Owner = addr;
    info->Tx = own.back();
    return {info};
  }

  LedgerEnv env;
  MemHeldChain hold;
  Ledger& l;
  const Address addr = Addr(5, types::AccountClass_Synthetic);
  std::vector<TxPtr> own, more;
};

TEST(LedgerImmigration, UnconfirmedTransactionsAreCheckedBeforeAnyChange) {
  struct Case {
    const char* name;
    std::vector<int> pick;  // indexes into own (0..2) and more (3..4)
    bool breakLink;         // the last one names another previous link
    const char* err;
    TxHeight height;  // chain height afterwards
  } cases[] = {
      {"continues the chain", {1, 2, 3, 4}, false, nullptr, 5},
      {"a gap above the chain", {4}, false, "invalid tx height", 3},
      {"a broken link", {3, 4}, true, "invalid previous hash", 3},
      {"nothing new", {0, 2}, false, nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnconfirmedFixture f;
    std::vector<TxPtr> txs;
    for (int i : c.pick) txs.push_back(i < 3 ? f.own[static_cast<size_t>(i)] : f.more[static_cast<size_t>(i - 3)]);
    if (c.breakLink) {
      TxPtr t = MakeTx(txs.back()->Height, Dig(1), 9);
      t->Round = txs.back()->Round;
      t->ClearHashCache();
      txs.back() = t;
    }
    auto hashAt7 = [&f] { return f.l.GetAccountsSnapshot(7)->GetAccountHash(f.addr); };
    const std::optional<Digest> before = hashAt7();
    ASSERT_TRUE(before);
    const TxProofInfos mont = f.MontList();
    Error e = f.l.UnconfirmedAccountImmigrate(f.addr, 6, txs, AccountRecvList{}, &mont, true, {});
    if (c.err) {
      EXPECT_EQ(std::string(e.text()), c.err);
      EXPECT_TRUE(f.l.GetMontList().GetMontInfoList(f.addr).empty()) << "no list taken over";
    } else {
      EXPECT_FALSE(e) << e.text();
      EXPECT_FALSE(f.l.GetMontList().GetMontInfoList(f.addr).empty());
    }
    EXPECT_EQ(f.Height(), c.height);
    // The held chain and the trie follow the ledger's chain.
    EXPECT_EQ(f.hold.HeldTopHeight(f.addr), c.height - 1);
    EXPECT_EQ(hashAt7() == before, c.height == 3);
    if (c.height == 5) {
      auto top = f.l.GetAccountTx(f.addr, 4);
      ASSERT_TRUE(top.ok());
      EXPECT_EQ(LinkHash(**top), LinkHash(*f.more.back()));
    }
  }
}

TEST(LedgerImmigration, UnconfirmedNeedsAnAccountThatIsHere) {
  UnconfirmedFixture f;
  EXPECT_EQ(std::string(f.l.UnconfirmedAccountImmigrate(Addr(9), 6, f.more, {}, nullptr, false, {}).text()),
            "account is not exist");
  // Without the force flag the monitoring list is taken only when this
  // node's host represents the account.
  const TxProofInfos mont = f.MontList();
  EXPECT_FALSE(f.l.UnconfirmedAccountImmigrate(f.addr, 6, {}, {}, &mont, false, {}));
  EXPECT_TRUE(f.l.GetMontList().GetMontInfoList(f.addr).empty());
  ASSERT_FALSE(f.l.AccountEmigrate(f.addr, 7, nullptr, true));
  EXPECT_EQ(std::string(f.l.UnconfirmedAccountImmigrate(f.addr, 8, f.more, {}, nullptr, false, {}).text()),
            "account is not alive");
  EXPECT_EQ(f.Height(), 3);
}

// A peer's list whose last transaction sits at the top height names no
// height after it: refused before anything else is looked at.
TEST(LedgerImmigration, ALastTransactionAtTheTopHeightIsRefused) {
  LedgerEnv env;
  ImmigrationSource s(env);
  Ledger& dst = *env.ledger;
  dst.roundStates.rsChain.pushRoundState(&s.checkRS);
  std::vector<TxPtr> txs = s.txs;
  TxPtr top = txs.back()->Clone();
  top->Height = std::numeric_limits<TxHeight>::max();
  top->ClearHashCache();
  txs.back() = top;
  Error e = dst.ConfirmedAccountImmigrate(s.addr, 6, txs, &s.proof, nullptr, nullptr, AccountRecvList{}, s.af,
                                          &s.checkRS, false);
  EXPECT_EQ(util::cerrors::ErrCode(e), util::cerrors::E_InvalidHeight) << e.text();
  EXPECT_FALSE(dst.accounts.IsRawAccountExist(s.addr));
}

}  // namespace
}  // namespace qc::ledger::testing
