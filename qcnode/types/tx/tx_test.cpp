/*
 * Checks whole transactions from stored bytes through hashes and identity to the text forms. Tests
 * start from SampleTx records of a given kind and often compare a result with one built by hand
 * from the same fields. The signed hash is cached in the header, so a test that changes a field
 * directly has to clear the cache before it can see a fresh hash. Read failures are judged on both
 * halves of the returned pair, because a record can come back together with an error.
 */
#include "types/tx/tx.h"

#include <gtest/gtest.h>

#include "types/core/addresscodec.h"
#include "types/core/testutil_test.h"
#include "types/tx/txsamples_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::types {
namespace {

using testutil::SampleTx;
using testutil::StoredTx;
namespace ce = util::cerrors;

size_t headerSize(const TxData& tx) { return tx.JumpLink ? TxBaseStoredSize + 32 : TxBaseStoredSize; }

// The three samples cover the three endings: algorithm byte plus 64 bytes, a bare 64-byte
// validation signature, and no signature at all. Header and body are measured separately, so the
// remainder is exactly the signature.
TEST(TxTest, WriteTxEndsWithTheRecordsSignature) {
  auto coin = SampleTx(TX_TRANSFER_COIN);
  Bytes b = StoredTx(*coin);
  Buffer body;
  ASSERT_FALSE(coin->write(body, true));
  EXPECT_EQ(b.size(), headerSize(*coin) + body.Len() + 1 + 64);
  // The flexible signature takes the last 65 bytes, so its algorithm byte sits at size - 65.
  EXPECT_EQ(b[b.size() - 65], KeyAlgorithm_Ed25519);

  auto act = SampleTx(TX_ACTIVATE_COIN);
  Buffer actBody;
  ASSERT_FALSE(act->write(actBody, true));
  EXPECT_EQ(StoredTx(*act).size(), headerSize(*act) + actBody.Len() + 64);

  auto open = SampleTx(TX_ACTIVATE_OPEN_CONTRACT);
  Buffer openBody;
  ASSERT_FALSE(open->write(openBody, true));
  EXPECT_EQ(StoredTx(*open).size(), headerSize(*open) + openBody.Len());

  Buffer none;
  EXPECT_EQ(ErrCode(WriteTx(static_cast<const TxData*>(nullptr), none)), ce::E_InvalidTx);
  EXPECT_EQ(none.Len(), 0u);
}

TEST(TxTest, ReadTxErrors) {
  Bytes b = StoredTx(*SampleTx(TX_TRANSFER_COIN));
  // The kind is the first stored byte, and 53 is one past the last known kind, 52.
  b[0] = 53;
  BytesReader r(b);
  auto [tx, err] = ReadTx(r);
  EXPECT_EQ(tx, nullptr);
  EXPECT_EQ(err.text(), "unknown tx type");
  // The whole 44-byte header is consumed before the kind is refused, so the reader stands at the
  // start of the body.
  EXPECT_EQ(r.Offset(), TxBaseStoredSize);

  // A body cut short gives no record; a signature cut short gives the record
  // with the error.
  Bytes good = StoredTx(*SampleTx(TX_TRANSFER_COIN));
  BytesReader rb(ByteView(good).first(TxBaseStoredSize + 10));
  auto [t2, e2] = ReadTx(rb);
  EXPECT_TRUE(e2);
  EXPECT_EQ(t2, nullptr);
  // Dropping 3 bytes leaves 61 of the 64 signature bytes; header and body are still complete,
  // hence the record.
  BytesReader rs(ByteView(good).first(good.size() - 3));
  auto [t3, e3] = ReadTx(rs);
  EXPECT_TRUE(e3);
  EXPECT_NE(t3, nullptr);
}

// Round and time stamp enter only the signed hash, so a signed record can be given a new time
// stamp without being signed again, while its identity changes.
TEST(TxTest, SetTimeStampKeepsUnsignedHashAndChangesSigned) {
  auto tx = SampleTx(TX_TRANSFER_COIN);
  const Digest u = *calculateTxHash(*tx, false);
  const Digest s = *calculateTxHash(*tx, true);
  ASSERT_NE(tx->txCacheHash, nullptr);
  tx->SetTimeStamp(tx->Round + 1, tx->TimeStamp + 1);
  EXPECT_EQ(tx->txCacheHash, nullptr);
  EXPECT_EQ(*calculateTxHash(*tx, false), u);
  EXPECT_NE(*calculateTxHash(*tx, true), s);
  // The signature over the unsigned hash still verifies.
  EXPECT_TRUE(testutil::SampleKeys::Get().sign.pk.Verify(u.Byte(), *tx->GetSignature()));
}

TEST(TxTest, SignedHashIsCachedUntilCleared) {
  auto tx = std::dynamic_pointer_cast<TxTransferCoin>(SampleTx(TX_TRANSFER_COIN));
  const Digest s = *calculateTxHash(*tx, true);
  tx->Amount = CurrencyFromI64(1);
  // Assigning a field does not touch the cache, so the old hash comes back until ClearHashCache is
  // called. Code that edits a record in place must clear it.
  EXPECT_EQ(*calculateTxHash(*tx, true), s);
  tx->ClearHashCache();
  EXPECT_NE(*calculateTxHash(*tx, true), s);
  // The factory copies the cache reference.
  TxPtr copy = CreateTxData(*tx);
  // Compares the pointers, not the digests: copy and source share one cached hash.
  EXPECT_EQ(copy->txCacheHash, tx->txCacheHash);
}

// A header that breaks the jump-link invariant cannot be hashed: the error
// comes back, no blank digest is used in its place.
TEST(TxTest, HashOfUnwritableTransactionIsAnError) {
  auto tx = SampleTx(TX_TRANSFER_COIN);
  tx->JumpDist = 4;
  tx->JumpLink.reset();
  // A signed hash cached earlier could be returned without writing the header, which would hide
  // the error.
  tx->ClearHashCache();
  EXPECT_FALSE(calculateTxHash(*tx, true).ok());
  EXPECT_FALSE(calculateTxHash(*tx, false).ok());
  EXPECT_EQ(tx->txCacheHash, nullptr);
  EXPECT_FALSE(CalculateLinkHash(tx.get()).ok());
  EXPECT_FALSE(MakeRefTxInfo(Address{}, *tx).ok());
  Buffer b;
  EXPECT_TRUE(WriteTx(tx, b));
}

// Rebuilds the link hash by hand for both header shapes and compares it with the direct call, with
// the elements after a round trip, and with the reference record.
TEST(TxTest, LinkHashTakesTwoOrThreeSteps) {
  EXPECT_EQ(*CalculateLinkHash(nullptr), BlankDigest);
  for (bool jump : {false, true}) {
    auto tx = SampleTx(TX_TRANSFER_COIN);
    if (jump) {
      // Distance and link are set together, and below cleared together, because the header refuses
      // to be written when they disagree.
      tx->JumpDist = 2;
      tx->JumpLink = std::make_shared<Digest>(testutil::D(9));
    } else {
      tx->JumpDist = 0;
      tx->JumpLink.reset();
    }
    tx->ClearHashCache();
    const Digest s = *calculateTxHash(*tx, true);
    // The height goes in as a full 32-byte digest, not as its 4 stored bytes.
    const Digest hd = GetDigest(tx->Height);
    Digest h = GetSumDigest({hd.Byte(), s.Byte()});
    h = GetSumDigest({h.Byte(), tx->PrevLink.Byte()});
    if (jump) h = GetSumDigest({h.Byte(), tx->JumpLink->Byte()});
    EXPECT_EQ(*CalculateLinkHash(tx.get()), h);

    auto e = *GetTxHashElements(*tx);
    EXPECT_EQ(e.JumpLink, tx->JumpLink);  // shared reference
    Buffer b;
    ASSERT_FALSE(e.Write(b));
    // Without a jump link the elements take 32 + 4 + 32 + 1 = 69 bytes; the link adds 32, giving
    // 101.
    EXPECT_EQ(b.Len(), jump ? 32u + 4 + 32 + 1 + 32 : 32u + 4 + 32 + 1);
    TxHashElements back;
    BytesReader r(b.View());
    ASSERT_FALSE(back.Read(r));
    // The elements alone are enough to rebuild the link hash; the transaction itself is not
    // needed.
    EXPECT_EQ(CombineTxHashElements(back), h);

    auto ref = *MakeRefTxInfo(testutil::A(1), *tx);
    EXPECT_EQ(ref.RefIndex, tx->Height);
    EXPECT_EQ(ref.RefLink, h.GetShortDigest());
  }
}

TEST(TxTest, IsSameTx) {
  EXPECT_TRUE(IsSameTx(nullptr, nullptr));
  auto a = SampleTx(TX_TRANSFER_COIN);
  EXPECT_FALSE(IsSameTx(a.get(), nullptr));
  EXPECT_FALSE(IsSameTx(nullptr, a.get()));
  // Signed records: bodies are not compared.
  auto b = std::dynamic_pointer_cast<TxTransferCoin>(SampleTx(TX_TRANSFER_COIN));
  b->Amount = CurrencyFromI64(999);
  // Still the same despite the other Amount: both are signed, and kind, round, time stamp and
  // signature bytes agree.
  EXPECT_TRUE(IsSameTx(a.get(), b.get()));
  // One step of the time stamp is enough to tell the records apart, although their signatures
  // remain equal.
  b->TimeStamp++;
  EXPECT_FALSE(IsSameTx(a.get(), b.get()));
  // Unsigned records compare their hash inputs.
  auto u1 = SampleTx(TX_ACTIVATE_OPEN_SA), u2 = SampleTx(TX_ACTIVATE_OPEN_SA);
  EXPECT_TRUE(IsSameTx(u1.get(), u2.get()));
  // With no signature to compare, the body counts through the hash input, so a changed Amount now
  // makes a difference.
  std::dynamic_pointer_cast<TxActivateOpenSynthAccount>(u2)->Amount = CurrencyFromI64(1);
  EXPECT_FALSE(IsSameTx(u1.get(), u2.get()));
  // Kind 28: a validation signature against a flexible one.
  auto v = std::dynamic_pointer_cast<TxAcceptScript>(SampleTx(TX_ACCEPT_SCRIPT));
  auto f = std::dynamic_pointer_cast<TxAcceptScript>(SampleTx(TX_ACCEPT_SCRIPT));
  v->SignTypeN = false;
  v->VSignature.fill(3);
  // Kind, round and time stamp agree here, so the answer rests on the two records holding
  // different sorts of signature.
  EXPECT_FALSE(IsSameTx(v.get(), f.get()));
}

// Walks through the sources of the key in order: validation signature, flexible signature, then
// link hash for a record that has neither.
TEST(TxTest, TxSignKey) {
  auto v = SampleTx(TX_ACTIVATE_COIN);
  auto kv = *GetTxSignKey(*v);
  EXPECT_TRUE(std::equal(kv.begin(), kv.end(), v->GetVSignature()->begin()));
  auto f = SampleTx(TX_TRANSFER_COIN);
  auto kf = *GetTxSignKey(*f);
  EXPECT_TRUE(std::equal(kf.begin(), kf.end(), f->GetSignature()->v.begin()));
  f->GetSignature()->alg = 0;
  // A flexible signature emptied of its bytes is still a flexible signature, so the key does not
  // fall back to the link hash.
  f->GetSignature()->v.clear();
  EXPECT_EQ(*GetTxSignKey(*f), TxSignKey{});
  auto n = SampleTx(TX_LEAD_VTX);
  auto kn = *GetTxSignKey(*n);
  const Digest l = *CalculateLinkHash(n.get());
  EXPECT_TRUE(std::equal(kn.begin(), kn.end(), l.begin()));
}

TEST(TxTest, Base64AndJsonReaders) {
  auto tx = SampleTx(TX_TRANSFER_TOKEN_FEE);
  Bytes b = StoredTx(*tx);
  std::string s = EncodeBase64(b);
  while (s.size() % 4) s.push_back('=');
  auto [t, err] = UnmarshalBase64ToTx(s);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(StoredTx(*t), b);
  // Padding exists only when the stored length is not a multiple of 3, so the missing-padding case
  // is tried only if this sample has some.
  if (s.back() == '=') {
    auto [t2, e2] = UnmarshalBase64ToTx(s.substr(0, s.size() - 1));
    EXPECT_TRUE(e2);
  }

  auto js = *MarshalTxJSON(*tx);
  EXPECT_NE(js.find("\"Type\":\"TX_TRANSFER_TOKEN_FEE\""), std::string::npos);
  // An absent jump link is written as null; the member is not left out.
  EXPECT_NE(js.find("\"JumpLink\":null"), std::string::npos);
  EXPECT_EQ(js.find("txCacheHash"), std::string::npos);
  std::string bad = js;
  // Both names are 21 characters long, so only the last letter changes and the text stays
  // well-formed JSON. The error therefore comes from the unknown name, not from parsing.
  bad.replace(bad.find("TX_TRANSFER_TOKEN_FEE"), 21, "TX_TRANSFER_TOKEN_FEX");
  auto [t3, e3] = UnmarshalJsonToTx(bad);
  EXPECT_EQ(e3.text(), "unknown tx type");
  auto [t4, e4] = UnmarshalJsonToTx("{\"Type\":4");
  EXPECT_TRUE(e4);
  // Hostile nesting is refused before any walk over it.
  std::string deep = "{\"Type\":\"TX_TRANSFER_COIN\",\"Amount\":" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  auto [t5, e5] = UnmarshalJsonToTx(deep);
  EXPECT_EQ(e5.text(), "JSON nested too deeply");
}

TEST(TxTest, AddrTxPairAndListAdapters) {
  AddrTxPair p{testutil::A(5), SampleTx(TX_FINALIZE)};
  Buffer b;
  ASSERT_FALSE(p.Write(b));
  // The pair is the 24-byte address followed directly by the stored transaction, with no length
  // between them.
  EXPECT_EQ(b.Len(), 24 + StoredTx(*p.Tx).size());
  AddrTxPair back;
  BytesReader r(b.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.Addr, p.Addr);
  EXPECT_EQ(StoredTx(*back.Tx), StoredTx(*p.Tx));

  std::vector<TxPtr> list = {SampleTx(4), SampleTx(7), SampleTx(45)};
  Buffer lb;
  ASSERT_FALSE(BinaryWriteSlice(lb, list, WriteTxFunc));
  std::vector<TxPtr> lback;
  BytesReader lr(lb.View());
  // No stored transaction is shorter than its 44-byte header, which is the element size passed
  // here.
  ASSERT_FALSE(BinaryReadSlice(lr, lback, TxBaseStoredSize, ReadTxFunc));
  ASSERT_EQ(lback.size(), 3u);
  EXPECT_EQ(lback[2]->Type, 45);
}

}  // namespace
}  // namespace qc::types
