// Ledger proofs: each generator's proof verifies against the account hash of
// its round (or the account's own chain), and a tampered proof is refused.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "ledger/account/accountsfixture_test.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using account::AccountMPTSnapshot;
using account::AccountPtr;
using account::GenerateAddrProof;
using account::AF_on;
using account::IStoredDataChain;
using account::SummaryInfo;
using roundstate::RoundState;
using store::LatestStoredDataProof;
using store::ShardTxProofWithNegativeInfo;
using store::TxList;
using store::TxListWithProof;
using store::verifyTxProof;
using testing::Addr;

namespace {

namespace cerrors = qc::util::cerrors;

// Account A: eight transfers of rounds 10..17 (heights 0..7). Account S:
// a summary of height 5 (round 8) and transfers of rounds 10..12 (heights
// 5..7). Account N: only a summary. The trie is committed at rounds 14 and
// 20, each with a validated round state that carries its root.
struct ProofFixture {
  ProofFixture() : l(*env.ledger) {
    l.holdTxChain = &hold;
    std::map<Address, AccountPtr> made;
    for (const Address& x : {A, S, N}) {
      auto [acc, existed] = l.accounts.createAccount(x);
      EXPECT_FALSE(existed);
      acc->aliveFlags.SetAtPos(AF_on, 5, false);
      made[x] = acc;
    }
    for (const Address& x : {S, N}) {
      auto s = std::make_shared<SummaryInfo>();
      s->Round = 8;
      s->Height = 5;
      s->TxLink = Dig(static_cast<uint8_t>(x[0]));
      s->StoredDataHash = Dig(77);
      EXPECT_FALSE(made[x]->restoreSummaryInfo(s));
    }
    AccountPtr a = made[A], s = made[S], n = made[N];
    ChainBuilder ba{*a, l.storage.accountsStorage};
    ChainBuilder bs{*s, l.storage.accountsStorage, s->summary->TxLink};
    EXPECT_FALSE(l.accounts.updateAccount(n, 5));
    for (RoundNum r = 10; r <= 20; ++r) {
      if (r <= 17) {
        ba.Transfer(r, 1000 - r);
        EXPECT_FALSE(l.accounts.updateAccount(a, r));
      }
      if (r <= 12) {
        bs.Transfer(r, 500 - r);
        EXPECT_FALSE(l.accounts.updateAccount(s, r));
      }
      if (r == 14 || r == 20) Validate(r);
    }
  }
  // Commits the trie at r and records a validated round state with its root.
  void Validate(RoundNum r) {
    std::shared_ptr<AccountMPTSnapshot> snap = l.GetAccountsSnapshot(r);
    ASSERT_TRUE(snap && snap->extmpt);
    RoundState rs;
    rs.Core.NextRound = r;
    rs.Core.PrevNextRound = r - 1;
    rs.Core.AcctHash = snap->GetRootHash();
    rs.Proposer = Addr(90);
    l.roundStates.rsChain.pushRoundState(&rs);
    roots[r] = rs.Core.AcctHash;
  }
  void PushRS(RoundNum r, const Digest& acctHash) {
    RoundState rs;
    rs.Core.NextRound = r;
    rs.Core.PrevNextRound = r - 1;
    rs.Core.AcctHash = acctHash;
    rs.Proposer = Addr(90);
    l.roundStates.rsChain.pushRoundState(&rs);
  }

  LedgerEnv env;
  MemHeldChain hold;  // the held chain the ledger uses here
  Ledger& l;
  const Address A = Addr(1, types::AccountClass_Synthetic);
  const Address S = Addr(2, types::AccountClass_Synthetic);
  const Address N = Addr(3, types::AccountClass_Synthetic);
  std::map<RoundNum, Digest> roots;
};

// A copy of the proof with sibling i changed.
types::MerkleProof TamperedSibling(const types::MerkleProof& p, int i) {
  types::MerkleProof t = p;
  t.Siblings.at(static_cast<size_t>(i))[0] ^= 0x40;
  return t;
}

// A copy of the list whose transaction i carries another amount.
TxList TamperedTx(const TxList& txs, size_t i) {
  TxList out = txs;
  auto t = std::make_shared<types::TxTransferCoin>(static_cast<const types::TxTransferCoin&>(*txs.at(i)));
  t->Amount = types::CurrencyFromI64(99);
  t->ClearHashCache();
  out[i] = t;
  return out;
}

TEST(LedgerProof, InstantProofsReachTheirTarget) {
  ProofFixture f;
  struct Case {
    TxHeight base;
    int count;
    TxHeight target;
    int err;  // numbered error, 0 for none
  };
  const Case cases[] = {
      {0, 1, -1, 0},  {2, 3, -1, 0}, {7, 1, -1, 0},  {3, 2, 4, 0},  // target == base + count - 1: empty path
      {1, 2, 6, 0},   {3, 2, 3, cerrors::E_InvalidHeight},          {0, 9, -1, cerrors::E_InvalidHeight},
      {5, 1, 8, cerrors::E_InvalidHeight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base << "+" << c.count << "->" << c.target);
    Result<TxListWithProof> p = f.l.GenerateInstantTxProof(f.A, c.base, c.count, c.target);
    if (c.err) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(cerrors::ErrCode(p.error()), c.err);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->CheckRoundP1, 0u);
    ASSERT_EQ(p->Txs.size(), static_cast<size_t>(c.count));
    EXPECT_EQ(p->Txs.front()->Height, c.base);
    if (c.target == c.base + c.count - 1) {
      EXPECT_EQ(p->Proof.GetCount(), 0);
    }
    const TxHeight target = c.target < 0 ? 7 : c.target;
    const Digest goal = LinkHash(*f.l.GetAccountTx(f.A, target).value());
    EXPECT_TRUE(p->Proof.VerifyProof(LinkHash(*p->Txs.back()), goal, false));
    auto [ok, err] = f.l.VerifyTxProof(*p);
    EXPECT_TRUE(ok) << err.text();
    if (p->Proof.GetCount() > 0) {
      TxListWithProof bad = *p;
      bad.Proof = TamperedSibling(p->Proof, 0);
      EXPECT_FALSE(f.l.VerifyTxProof(bad).first);
    }
    TxListWithProof bad = *p;
    bad.Txs = TamperedTx(p->Txs, bad.Txs.size() - 1);
    EXPECT_FALSE(f.l.VerifyTxProof(bad).first);
  }
  EXPECT_EQ(cerrors::ErrCode(f.l.GenerateInstantTxProof(Addr(70, 1), 0, 1, -1).error()), cerrors::E_InvalidAccount);
}

TEST(LedgerProof, TheHeldChainBuildsThePathOfAHeldAccount) {
  ProofFixture f;
  ASSERT_FALSE(f.hold.AddAccount(f.A, 5));
  for (TxHeight h = 0; h < 8; ++h) ASSERT_FALSE(f.hold.InsertAccountTx(f.A, *f.l.GetAccountTx(f.A, h)));
  ASSERT_FALSE(f.hold.SetAccountAFHash(f.A, AF_on, 5));
  Result<TxListWithProof> p = f.l.GenerateInstantTxProof(f.A, 1, 2, -1);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(f.hold.heldProofs, 1);
  EXPECT_TRUE(f.l.VerifyTxProof(*p).first);
}

TEST(LedgerProof, TxProofsVerifyAgainstTheAccountHashOfTheirRound) {
  ProofFixture f;
  // Heights 0..2 (rounds 10..12) against round 14; count 0 lists every
  // transaction up to the head (round 17, so against round 20).
  struct Case {
    TxHeight base;
    int count;
    RoundNum check, last;
    size_t listed;
    RoundNum checkRoundP1;
  };
  const Case cases[] = {{0, 3, 14, 20, 3, 15}, {1, 1, 14, 20, 1, 15}, {2, 0, 20, 20, 6, 21},
                        // The last one lies in round 14: the proof moves to lastRound.
                        {3, 2, 14, 20, 2, 21}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base << "+" << c.count << "@" << c.check);
    Result<TxListWithProof> p = f.l.GenerateTxProof(f.A, {}, c.base, c.count, c.check, c.last);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->Txs.size(), c.listed);
    EXPECT_EQ(p->CheckRoundP1, c.checkRoundP1);
    EXPECT_TRUE(verifyTxProof(p->Txs, static_cast<int>(p->Txs.size()), p->Proof, f.roots[c.checkRoundP1 - 1]).first);
    auto [ok, err] = f.l.VerifyTxProof(*p);
    EXPECT_TRUE(ok) << err.text();
    for (int i = 0; i < p->Proof.GetCount(); i += 3) {
      TxListWithProof bad = *p;
      bad.Proof = TamperedSibling(p->Proof, i);
      EXPECT_FALSE(f.l.VerifyTxProof(bad).first) << i;
    }
    TxListWithProof bad = *p;
    bad.Txs = TamperedTx(p->Txs, 0);
    EXPECT_FALSE(f.l.VerifyTxProof(bad).first);
    bad = *p;
    bad.CheckRoundP1 = 9;  // no round state at or below round 8
    EXPECT_EQ(f.l.VerifyTxProof(bad).second.text(), "invalid check round");
  }
  EXPECT_EQ(f.l.GenerateTxProof(f.A, {}, 8, 1, 20, 20).error().text(), "invalid base");
  EXPECT_EQ(f.l.GenerateTxProof(f.A, {}, 6, 2, 14, 17).error().text(), "lastRound is older than tx");
  EXPECT_EQ(cerrors::ErrCode(f.l.GenerateTxProof(Addr(70, 1), {}, 0, 1, 20, 20).error()), cerrors::E_InvalidAccount);
  // No trie below the pruned round; no validated round state of round 16;
  // a round state that disagrees with the trie of round 20.
  f.l.prunedRound = 12;
  EXPECT_EQ(f.l.GenerateTxProof(f.A, {}, 0, 1, 11, 11).error().text(),
            "invalid round or account MPT is not available");
  f.l.prunedRound = 0;
  EXPECT_EQ(f.l.GenerateTxProof(f.A, {}, 0, 1, 16, 16).error().text(), "RS and snapshot does not match");
  f.PushRS(20, Dig(3));
  EXPECT_EQ(f.l.GenerateTxProof(f.A, {}, 0, 1, 20, 20).error().text(), "RS and snapshot does not match");
}

TEST(LedgerProof, SavedTransactionsStandInForMissingHeights) {
  ProofFixture f;
  std::vector<TxPtr> saved;
  for (TxHeight h = 0; h < 8; ++h) saved.push_back(*f.l.GetAccountTx(f.A, h));
  // Heights 1 and 2 are gone from the ledger; the saved copies fill in.
  AccountPtr a = f.l.accounts.getRawAccount(f.A).first;
  for (TxHeight h : {1, 2}) {
    a->delTxCache(h);
    ASSERT_FALSE(f.l.storage.accountsStorage.txStorage.Del(f.A, h));
  }
  f.l.storage.DeleteTxDelayed();
  Result<TxListWithProof> p = f.l.GenerateTxProof(f.A, saved, 0, 3, 20, 20);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_TRUE(f.l.VerifyTxProof(*p).first);
  // Without them the read error comes back; the base itself from the
  // saved list gives "no txs".
  EXPECT_FALSE(f.l.GenerateTxProof(f.A, {}, 0, 3, 20, 20).ok());
  EXPECT_EQ(f.l.GenerateTxProof(f.A, saved, 1, 2, 20, 20).error().text(), "no txs");
}

TEST(LedgerProof, LatestStoredDataProofsOfTheThreeCases) {
  ProofFixture f;
  // S: summary height 5 below chain height 8 at round 20: case 2.
  auto [c2, h2, n2, e2] = f.l.SelectLatestStoredDataProof(f.S, 20);
  ASSERT_FALSE(e2) << e2.text();
  EXPECT_EQ(std::tuple(c2, h2, n2), std::tuple(2, TxHeight{5}, TxHeight{3}));
  Result<LatestStoredDataProof> p2 = f.l.GenerateStoredDataHashProofFromSummary(f.S, h2, static_cast<int>(n2), 20);
  ASSERT_TRUE(p2.ok()) << p2.error().text();
  EXPECT_EQ(p2->CheckRoundP1, 21u);
  EXPECT_EQ(p2->SummaryDataHash, Dig(77));
  ASSERT_EQ(p2->LatestTxs.size(), 3u);
  EXPECT_TRUE(p2->LatestTxsProof.VerifyProof(p2->SummaryDataHash, f.roots[20], false));
  EXPECT_FALSE(TamperedSibling(p2->LatestTxsProof, 2).VerifyProof(p2->SummaryDataHash, f.roots[20], false));
  EXPECT_EQ(p2->LatestTxsProof.Siblings[0], p2->LatestTxs.front()->PrevLink);
  EXPECT_EQ(p2->LatestTxsProof.Siblings[4], LinkHash(*p2->LatestTxs.back()));

  // N: nothing above its summary: case 3 with count 0.
  auto [c3, h3, n3, e3] = f.l.SelectLatestStoredDataProof(f.N, 20);
  ASSERT_FALSE(e3) << e3.text();
  EXPECT_EQ(std::tuple(c3, h3, n3), std::tuple(3, TxHeight{5}, TxHeight{0}));
  Result<LatestStoredDataProof> p3 = f.l.GenerateStoredDataHashProofFromSummaryNoTx(f.N, h3, 20);
  ASSERT_TRUE(p3.ok()) << p3.error().text();
  EXPECT_TRUE(p3->LatestTxs.empty());
  EXPECT_TRUE(p3->LatestTxsProof.VerifyProof(p3->SummaryDataHash, f.roots[20], false));
  EXPECT_EQ(p3->SummaryTxLink, f.l.accounts.getRawAccount(f.N).first->summary->TxLink);

  // The head of A's chain from the ledger (case 1's proof).
  Result<LatestStoredDataProof> p1 = f.l.GenerateStoredDataHashProofFromLedger(f.A, 4, 4, 20);
  ASSERT_TRUE(p1.ok()) << p1.error().text();
  ASSERT_EQ(p1->LatestTxs.size(), 4u);
  EXPECT_TRUE(p1->LatestTxsProof.VerifyProof(f.A.GetDigest(), f.roots[20], false));
  EXPECT_EQ(p1->LatestTxsProof.Siblings[1], LinkHash(*p1->LatestTxs.back()));
  // Not the head at that round: the chain hash is another link.
  EXPECT_EQ(f.l.GenerateStoredDataHashProofFromLedger(f.A, 0, 2, 14).error().text(), "tx link hash mismatch");
  EXPECT_EQ(f.l.GenerateStoredDataHashProofFromLedger(f.A, 8, 1, 20).error().text(), "invalid last height");
  EXPECT_EQ(std::get<3>(f.l.SelectLatestStoredDataProof(Addr(70, 1), 20)).text(), "invalid account");
  EXPECT_EQ(std::get<0>(f.l.SelectLatestStoredDataProof(Addr(70, 1), 20)), -1);
}

TEST(LedgerProof, AddressAndNegativeProofs) {
  ProofFixture f;
  std::shared_ptr<AccountMPTSnapshot> snap = f.l.GetAccountsSnapshot(20);
  ASSERT_TRUE(snap);
  std::optional<types::MerkleProof> ap = GenerateAddrProof(f.A, snap.get());
  ASSERT_TRUE(ap);
  EXPECT_TRUE(ap->VerifyProof(f.A.GetDigest(), f.roots[20], false));
  EXPECT_FALSE(GenerateAddrProof(Addr(70, 1), snap.get()));
  EXPECT_FALSE(GenerateAddrProof(f.A, nullptr));
  types::MerkleProof none;
  EXPECT_EQ(cerrors::ErrCode(GenerateAddrProofAtSnapshot(none, Addr(70, 1), *snap)), cerrors::E_AddrNotExist);

  Result<ShardTxProofWithNegativeInfo> np = f.l.GenerateTxNegativeProof(f.A, 3, 20);
  ASSERT_TRUE(np.ok()) << np.error().text();
  ASSERT_TRUE(np->IsNegativeProof());
  EXPECT_EQ(np->Proof.Round, 20u);
  EXPECT_EQ(np->NegativeInfo->Height, 3);
  // The transaction at height 3 is the one described: the proof holds for
  // height 3, not for height 4 (it is not the head), and not for other
  // hash elements or another root.
  EXPECT_FALSE(np->VerifyNegative(f.A.GetDigest(), f.roots[20], 3));
  EXPECT_TRUE(np->VerifyNegative(f.A.GetDigest(), f.roots[20], 4));
  ShardTxProofWithNegativeInfo bad = *np;
  bad.NegativeInfo = std::make_shared<types::TxHashElements>(*np->NegativeInfo);
  bad.NegativeInfo->SignedTxHash[0] ^= 1;
  EXPECT_TRUE(bad.VerifyNegative(f.A.GetDigest(), f.roots[20], 3));
  EXPECT_TRUE(np->VerifyNegative(f.A.GetDigest(), Dig(4), 3));
}

TEST(LedgerProof, KeyInfoProofsStopAtTheFirstFailure) {
  ProofFixture f;
  TxPtr t2 = *f.l.GetAccountTx(f.A, 2);
  TxPtr t5 = *f.l.GetAccountTx(f.A, 5);
  Ledger::AccountKeyInfoProofs none = f.l.GenerateAccountKeyInfoProof(f.A, 20, nullptr, nullptr, nullptr);
  EXPECT_FALSE(none.err);
  EXPECT_FALSE(none.keyProof || none.vkeyProof || none.reprProof);

  // Round 16: the transaction before it is height 5 (round 15).
  Ledger::AccountKeyInfoProofs p = f.l.GenerateAccountKeyInfoProof(f.A, 16, t2, nullptr, t5);
  ASSERT_FALSE(p.err) << p.err.text();
  ASSERT_TRUE(p.keyProof && p.reprProof);
  EXPECT_FALSE(p.vkeyProof);
  EXPECT_TRUE(p.keyProof->Proof.VerifyProof(LinkHash(*t2), LinkHash(*t5), false));
  EXPECT_EQ(p.reprProof->Proof.GetCount(), 0);

  // A key transaction above the one before the round: error 21, the
  // proofs made before stay.
  TxPtr t7 = *f.l.GetAccountTx(f.A, 7);
  Ledger::AccountKeyInfoProofs q = f.l.GenerateAccountKeyInfoProof(f.A, 16, t2, t7, nullptr);
  EXPECT_EQ(cerrors::ErrCode(q.err), cerrors::E_InvalidHeight);
  EXPECT_TRUE(q.keyProof);
  EXPECT_FALSE(q.vkeyProof);
}

TEST(LedgerProof, LatestStoredDataProofNeedsAHeldAccount) {
  ProofFixture f;
  EXPECT_EQ(f.l.GenerateLatestStoredDataProof(f.A, 0, 1, 0).error().text(), "invalid hold account");
  ASSERT_FALSE(f.hold.AddAccount(f.A, 5));
  ASSERT_FALSE(f.hold.InsertAccountTx(f.A, *f.l.GetAccountTx(f.A, 0)));
  EXPECT_EQ(f.l.GenerateLatestStoredDataProof(f.A, 1, 1, 0).error().text(), "invalid height");
  Result<types::MerkleProofMulti> p = f.l.GenerateLatestStoredDataProof(f.A, 0, 1, 0);
  if (!p.ok()) {
    EXPECT_NE(p.error().text(), "invalid hold account");
    EXPECT_NE(p.error().text(), "invalid height");
  }
}

// With the node's own held-account chain: a held account that is alive
// there has its instant paths built by the held chain (so a held chain cut
// below the target cannot prove it, while the ledger's own chain could),
// and its stored-data proofs read the held chain.
TEST(LedgerProof, TheNodesHeldChainAnswersForItsAliveAccounts) {
  struct Case {
    const char* name;
    bool aliveThere;  // the held chain has the account's alive-flag hash
    TxHeight cutFrom; // held heights from here on are removed (-1: none)
    bool proves;
  } cases[] = {
      {"whole held chain", true, -1, true},
      {"held chain cut below the target", true, 5, false},
      {"not alive in the held chain: the ledger's chain", false, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProofFixture f;
    HoldTxChain& hold = f.env.hold;
    f.l.holdTxChain = &hold;
    ASSERT_FALSE(hold.AddAccount(f.A, 5));
    for (TxHeight h = 0; h < 8; ++h) ASSERT_FALSE(hold.InsertAccountTx(f.A, *f.l.GetAccountTx(f.A, h)));
    if (c.aliveThere) {
      ASSERT_FALSE(hold.SetAccountAFHash(f.A, AF_on, 5));
    }
    if (c.cutFrom >= 0) {
      ASSERT_FALSE(hold.RemoveAccountTxFrom(f.A, c.cutFrom));
    }
    Result<TxListWithProof> p = f.l.GenerateInstantTxProof(f.A, 1, 2, -1);
    ASSERT_EQ(p.ok(), c.proves);
    if (p.ok()) {
      EXPECT_TRUE(f.l.VerifyTxProof(*p).first);
    }
  }
}

TEST(LedgerProof, StoredDataProofsReadTheNodesHeldChain) {
  ProofFixture f;
  HoldTxChain& hold = f.env.hold;
  f.l.holdTxChain = &hold;
  EXPECT_EQ(f.l.GenerateLatestStoredDataProof(f.A, 0, 1, 0).error().text(), "invalid hold account");
  ASSERT_FALSE(hold.AddAccount(f.A, 5));
  for (TxHeight h = 0; h < 3; ++h) ASSERT_FALSE(hold.InsertAccountTx(f.A, *f.l.GetAccountTx(f.A, h)));
  EXPECT_EQ(f.l.GenerateLatestStoredDataProof(f.A, 3, 1, 0).error().text(), "invalid height");
  // The chain the proofs read is the held one, gaps and all.
  std::unique_ptr<IStoredDataChain> chain = hold.StoredDataChain(f.A);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->Addr(), f.A);
  ASSERT_TRUE(chain->TxBeforeRound(12));
  EXPECT_EQ(chain->TxBeforeRound(12)->Height, 1);
  EXPECT_EQ(chain->TxBeforeRound(99)->Height, 2);
  EXPECT_FALSE(chain->TxBeforeRound(10));
  EXPECT_FALSE(chain->GetTx(3));
  EXPECT_EQ(LinkHash(*chain->GetPrevTx(chain->GetTx(2))), LinkHash(**f.l.GetAccountTx(f.A, 1)));
  EXPECT_FALSE(hold.StoredDataChain(f.S));
  // The held transfers post no data: the walk of the held chain finds no
  // write of the label.
  Result<types::MerkleProofMulti> p = f.l.GenerateLatestStoredDataProof(f.A, 2, 1, 0);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "label not exist");
}

}  // namespace
}  // namespace qc::ledger::testing
