/*
 * Tests the proof records against a small hand-built trie, in which a three-transaction chain
 * hangs under one address. Fixture computes the root independently with Combine, and the tests
 * then alter one part at a time and expect the error of the stage that part belongs to. An Error
 * tests true when it is set, so EXPECT_FALSE around a call that returns one means the call must
 * succeed. Round trips through Buffer and BytesReader check the encodings.
 */
#include "ledger/store/ledgerproof.h"

#include <gtest/gtest.h>

#include "ledger/store/testsupport_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::store {
namespace {

using namespace testing;
using types::MerkleProof;

// The order of the arguments matters: swapping left and right gives another digest, so each call
// mirrors the side on which the sibling stands.
Digest Combine(const Digest& l, const Digest& r) { return types::GetSumDigest({l.Byte(), r.Byte()}); }

// A shard proof of a chain: the address digest folds with sibling 0 (the
// account's other part, on the right) and sibling 1 (the chain hash, on the
// right) into the account hash, which folds with one more sibling into the root.
struct Fixture {
  Address addr = Addr(5);
  std::vector<types::TxPtr> chain = MakeChain(3);
  Digest chainHash, root;
  MerkleProof addrProof, txProof;
  Fixture() {
    chainHash = LinkHash(*chain.back());
    const Digest rest = Dig(40), upper = Dig(41);
    // The first argument gives the sibling's side: 0 puts it on the right of the running hash, 1
    // on the left, as the root computed below shows. The chain hash has to be added second,
    // because the verifiers look for it at index 1.
    addrProof.AddHash(0, rest);
    addrProof.AddHash(0, chainHash);
    addrProof.AddHash(1, upper);
    root = Combine(upper, Combine(Combine(addr.GetDigest(), rest), chainHash));
  }
};

TEST(LedgerProof, VerifyTxProofChecksLinksBeforeFolding) {
  Fixture f;
  MerkleProof up;
  up.AddHash(1, Dig(3));
  const Digest goal = Combine(Dig(3), f.chainHash);
  EXPECT_EQ(verifyTxProof(f.chain, 3, up, goal), std::make_pair(true, Error()));
  EXPECT_FALSE(verifyTxProof(f.chain, 3, up, Dig(9)).first);
  // A wrong goal alone sets no error; only the flag is false.
  EXPECT_FALSE(verifyTxProof(f.chain, 3, up, Dig(9)).second);
  EXPECT_EQ(verifyTxProof(f.chain, 0, up, goal).second.text(), "no tx");
  auto broken = f.chain;
  // The replacement carries Dig(77) as its previous link, which is not the link hash of
  // transaction 0, so the walk stops at index 1 before any folding.
  broken[1] = MakeTx(1, Dig(77), 5);
  EXPECT_EQ(verifyTxProof(broken, 3, up, goal).second.text(), "linkHash does not match");
}

TEST(LedgerProof, ShardProofVerifiesAndRejectsTampering) {
  Fixture f;
  TxListWithShardProof p;
  p.Addr = f.addr;
  p.AddrProof = f.addrProof;
  p.Txs = f.chain;
  p.CheckRound = 12;
  // TxsProof is left empty because the last transaction is the chain's head: its link hash already
  // equals the chain hash, and zero steps are needed.
  EXPECT_EQ(p.Verify(f.root), std::make_pair(true, Error()));

  TxListWithShardProof q = p;
  // Sibling 2 lies above the chain hash, so the change spoils the fold to the root while sibling 1
  // stays right. The failure is thus the address stage's.
  q.AddrProof.Siblings[2] = Dig(99);
  EXPECT_EQ(q.Verify(f.root).second.text(), "failed to verify addr proof");
  q = p;
  // The two transactions left still link correctly, but the last link hash is now that of the
  // middle one and no longer matches the chain hash.
  q.Txs.pop_back();
  EXPECT_EQ(q.Verify(f.root).second.text(), "failed to verify tx proof");
  q = p;
  q.Txs.clear();
  EXPECT_EQ(q.Verify(f.root).second.text(), "no tx");
  q = p;
  q.AddrProof = MerkleProof{};  // too short to hold a chain hash: refused, not read past
  // The goal is the address digest itself, so the empty address proof folds successfully and the
  // refusal must come from the missing sibling 1.
  EXPECT_FALSE(q.Verify(f.addr.GetDigest()).first);

  types::Buffer w;
  ASSERT_FALSE(p.Write(w));
  TxListWithShardProof back;
  types::BytesReader r(w.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.Txs.size(), 3u);
  EXPECT_TRUE(back.Verify(f.root).first);
}

TEST(LedgerProof, CombinedAndNegativeProofs) {
  Fixture f;
  AddrTxCombinedProof c;
  c.Shard = -1;
  c.Round = 4;
  c.Addr = f.addrProof;
  c.Tx = MerkleProof{};  // the last transaction is the chain head
  const Digest head = f.chainHash;
  EXPECT_FALSE(c.Verify(f.addr.GetDigest(), head, f.root));
  EXPECT_EQ(c.Verify(f.addr.GetDigest(), Dig(1), f.root).text(), "tx proof verification failed");
  EXPECT_EQ(c.Verify(Dig(1), head, f.root).text(), "addr proof verification failed");

  Result<types::TxHashElements> el = types::GetTxHashElements(*f.chain.back());
  ASSERT_TRUE(el.ok());
  // At the height itself: holds. Below it: holds only for the head. Above: refused.
  EXPECT_FALSE(c.VerifyNegative(f.addr.GetDigest(), f.root, 2, *el));
  EXPECT_FALSE(c.VerifyNegative(f.addr.GetDigest(), f.root, 5, *el));
  EXPECT_EQ(c.VerifyNegative(f.addr.GetDigest(), f.root, 1, *el).text(), "invalid negative proof (height)");
  EXPECT_EQ(c.VerifyNegative(Dig(2), f.root, 2, *el).text(), "addr proof verification failed (negative)");
  Result<types::TxHashElements> mid = types::GetTxHashElements(*f.chain[1]);
  // The empty Tx proof needs the hash to be the chain hash itself, which the middle transaction's
  // is not, so the fold fails before heights are compared.
  EXPECT_EQ(c.VerifyNegative(f.addr.GetDigest(), f.root, 5, *mid).text(), "tx proof verification failed (negative)");
  // A proof whose chain hash lies one step above a non-head transaction.
  const Digest chain2 = Combine(LinkHash(*f.chain[1]), Dig(50));
  // One sibling, Dig(50), leads from the middle transaction to chain2, so the fold succeeds
  // although the transaction is not the head.
  AddrTxCombinedProof c2;
  c2.Addr.AddHash(0, Dig(40));
  c2.Addr.AddHash(0, chain2);
  c2.Tx.AddHash(0, Dig(50));
  const Digest root2 = Combine(Combine(f.addr.GetDigest(), Dig(40)), chain2);
  EXPECT_FALSE(c2.VerifyNegative(f.addr.GetDigest(), root2, 1, *mid));
  // Both folds pass and height 1 is below 5, which leaves the head comparison as the one check
  // that can refuse.
  EXPECT_EQ(c2.VerifyNegative(f.addr.GetDigest(), root2, 5, *mid).text(), "invalid negative proof (height,tx)");

  ShardTxProofWithNegativeInfo s;
  s.Proof = c;
  EXPECT_FALSE(s.IsNegativeProof());
  types::Buffer w;
  ASSERT_FALSE(s.Write(w));
  EXPECT_EQ(w.Data().back(), 0);  // absent negative info: presence byte 0
  // Shard -1 and round 4 lead the record as four bytes each, the round with its highest byte
  // first.
  EXPECT_EQ(Hex(types::ByteView(w.Data()).subspan(0, 8)), "ffffffff00000004");
  s.NegativeInfo = std::make_shared<types::TxHashElements>(*el);
  EXPECT_FALSE(s.VerifyNegative(f.addr.GetDigest(), f.root, 2));
  // Without the reset the second record would follow the first in the buffer, and the read below
  // would decode the first, which has no negative info.
  w.Reset();
  ASSERT_FALSE(s.Write(w));
  ShardTxProofWithNegativeInfo back;
  types::BytesReader r(w.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_TRUE(back.IsNegativeProof());
  EXPECT_FALSE(back.VerifyNegative(f.addr.GetDigest(), f.root, 2));

  auto clone = AddrTxCombinedProof::Clone(&c);
  ASSERT_TRUE(clone);
  EXPECT_TRUE(clone->Addr.Equal(c.Addr));
  EXPECT_FALSE(AddrTxCombinedProof::Clone(nullptr));
}

TEST(LedgerProof, ListRecordsRoundTripAndRefuseOverlongCounts) {
  Fixture f;
  TxListWithProof p{f.addr, f.chain, f.addrProof, 8};
  types::Buffer w;
  ASSERT_FALSE(p.Write(w));
  TxListWithProof back;
  types::BytesReader r(w.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.CheckRoundP1, 8u);
  ASSERT_EQ(back.Txs.size(), 3u);
  EXPECT_EQ(TxBytes(*back.Txs[2]), TxBytes(*f.chain[2]));

  // A count of 1000 transactions in a short record.
  types::Buffer bad;
  // Builds the record by hand up to the list, in the order Read expects. The count then claims
  // 1000 transactions, which need 44000 bytes where 0 are left.
  ASSERT_FALSE(types::BinaryWrites(bad, f.addr, MerkleProof{}, uint32_t{0}));
  ASSERT_FALSE(types::WriteCount7(bad, 1000));
  types::BytesReader br(bad.View());
  TxListWithProof x;
  EXPECT_EQ(x.Read(br).text(), "read overflow : 1000*44>0");

  LatestStoredDataProof l;
  l.Addr = f.addr;
  // Tx is still null here, and the write must report that instead of encoding an empty
  // transaction.
  EXPECT_EQ(ErrCode(l.Write(w)), util::cerrors::E_InvalidTx);
  l.Tx = f.chain[0];
  l.LatestTxs = f.chain;
  l.SummaryTxLink = Dig(1);
  // Drops the earlier list record and the output of the failed write, so that lr starts at the new
  // record.
  w.Reset();
  ASSERT_FALSE(l.Write(w));
  LatestStoredDataProof lb;
  types::BytesReader lr(w.View());
  ASSERT_FALSE(lb.Read(lr));
  EXPECT_EQ(lb.SummaryTxLink, Dig(1));
  EXPECT_EQ(lb.LatestTxs.size(), 3u);
}

}  // namespace
}  // namespace qc::ledger::store
