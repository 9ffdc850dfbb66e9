/*
 * Checks the header's two byte forms, the jump-link rule, the dropping of the cached hash, and the
 * order and size of the records that name a transaction. sampleHeader supplies headers with
 * distinct byte patterns, so a misplaced field shows up in the output. Expected sizes and offsets
 * are spelled out as numbers, which makes a change of the stored layout fail here.
 */
#include "types/tx/txbase.h"

#include <gtest/gtest.h>

#include "types/core/testutil_test.h"

namespace qc::types {
namespace {

// Distance and link are set as a pair, so the header can be written either way.
TxBase sampleHeader(bool jump) {
  TxBase b;
  b.Type = 4;
  b.Height = 0x01020304;
  b.PrevLink.fill(0xAA);
  b.Round = 0x0A0B0C0D;
  b.TimeStamp = 0x1234;
  if (jump) {
    b.JumpDist = 3;
    b.JumpLink = std::make_shared<Digest>();
    b.JumpLink->fill(0xBB);
  }
  return b;
}

TEST(TxBaseTest, StoredAndHashFormsWithAndWithoutJumpLink) {
  for (bool jump : {false, true}) {
    TxBase b = sampleHeader(jump);
    Buffer stored, hashed;
    ASSERT_FALSE(b.write(stored, true));
    ASSERT_FALSE(b.write(hashed, false));
    // 1 + 4 + 32 + 1 + 4 + 2 = 44 bytes, and 32 more with a link; the hash form lacks the 6 bytes
    // of round and time stamp.
    EXPECT_EQ(stored.Len(), jump ? 76u : 44u);
    EXPECT_EQ(hashed.Len(), jump ? 70u : 38u);
    // Round and time stamp sit at 38..43 of the stored form only.
    EXPECT_EQ(testutil::ToHex(ByteView(stored.Data()).subspan(37, 7)), jump ? "030a0b0c0d1234" : "000a0b0c0d1234");
    if (jump) {
      EXPECT_EQ(stored.Data().back(), 0xBB);
      EXPECT_EQ(hashed.Data().back(), 0xBB);
    }
    TxBase back;
    // A stale hash is planted so that the check after the read shows it was dropped.
    back.txCacheHash = std::make_shared<Digest>();
    BytesReader r(stored.View());
    ASSERT_FALSE(back.read(r));
    EXPECT_EQ(r.Len(), 0);
    EXPECT_EQ(back.txCacheHash, nullptr);
    EXPECT_EQ(back.JumpDist, b.JumpDist);
    EXPECT_EQ(back.JumpLink != nullptr, jump);
    EXPECT_EQ(back.Round, b.Round);
    EXPECT_EQ(back.TimeStamp, b.TimeStamp);
    EXPECT_EQ(back.PrevLink, b.PrevLink);
  }
}

// A header whose jump link presence disagrees with its jump distance would
// write one length and read back another; writing refuses it.
TEST(TxBaseTest, WriteRefusesJumpLinkMismatch) {
  TxBase noLink = sampleHeader(false);
  noLink.JumpDist = 2;
  TxBase strayLink = sampleHeader(true);
  strayLink.JumpDist = 0;
  for (const TxBase* b : {&noLink, &strayLink}) {
    for (bool readable : {true, false}) {
      Buffer out;
      EXPECT_TRUE(b->write(out, readable));
      // The refusal comes before any output, so no partial header is left behind.
      EXPECT_EQ(out.Len(), 0u);
    }
  }
}

TEST(TxBaseTest, ReadByJumpDist) {
  Bytes in(44, 0);
  // Offset 37 holds JumpDist, after 1 byte of kind, 4 of height and 32 of previous link.
  in[37] = 3;
  in.resize(76, 0x5C);
  TxBase b;
  BytesReader r(in);
  ASSERT_FALSE(b.read(r));
  ASSERT_NE(b.JumpLink, nullptr);
  EXPECT_EQ((*b.JumpLink)[0], 0x5C);
  // 60 bytes hold the full header but only 16 of the link's 32, so the read must fail.
  BytesReader shortR(ByteView(in).first(60));
  EXPECT_TRUE(b.read(shortR));
}

TEST(TxBaseTest, SetTimeStampAndClearHashCache) {
  TxBase b = sampleHeader(false);
  b.txCacheHash = std::make_shared<Digest>();
  b.ClearHashCache();
  EXPECT_EQ(b.txCacheHash, nullptr);
  EXPECT_EQ(b.Round, 0x0A0B0C0Du);
  b.txCacheHash = std::make_shared<Digest>();
  b.SetTimeStamp(7, 9);
  EXPECT_EQ(b.Round, 7u);
  EXPECT_EQ(b.TimeStamp, 9);
  EXPECT_EQ(b.txCacheHash, nullptr);
}

TEST(TxBaseTest, HeightDigest) {
  Digest d = GetDigest(TxHeight{1});
  EXPECT_EQ(testutil::ToHex(d), "00000001" + std::string(56, '0'));
  EXPECT_EQ(GetDigest(BlockHeight{0x01020304})[0], 1);
  // A negative height keeps its two's complement bytes, so -1 ends in 0xFF.
  EXPECT_EQ(GetDigest(TxHeight{-1})[3], 0xFF);
}

TEST(TxBaseTest, ReferenceRecordsOrderAndForms) {
  RefTxInfo a, b;
  a.RefAddr[0] = 1;
  b.RefAddr[0] = 1;
  a.RefIndex = 5;
  b.RefIndex = 6;
  EXPECT_LT(Compare(a, b), 0);
  b.RefIndex = 5;
  // Address and index are now equal, so the last byte of the link decides.
  b.RefLink[7] = 1;
  EXPECT_EQ(Compare(a, b), -1);
  // The address outranks the link: b is now smaller although its link is larger.
  b.RefAddr[0] = 0;
  EXPECT_GT(Compare(a, b), 0);
  EXPECT_EQ(Compare(a, a), 0);
  EXPECT_EQ(SizeOf<RefTxInfo>(), 36);

  Buffer out;
  ASSERT_FALSE(BinaryWrites(out, a));
  EXPECT_EQ(out.Len(), 36u);
  RefTxInfo j;
  ASSERT_FALSE(j.UnmarshalJSON(a.MarshalJSON()));
  EXPECT_EQ(j, a);

  TxKey k1{}, k2{};
  // Heights compare as signed numbers; by their unsigned bytes, -5 would sort after 3.
  k1.Height = -5;
  k2.Height = 3;
  EXPECT_TRUE(TxKeyLess(k1, k2));
  // The last owner byte alone outweighs the height.
  k1.Owner[23] = 1;
  EXPECT_TRUE(TxKeyLess(k2, k1));
  Buffer kb;
  ASSERT_FALSE(k1.Write(kb));
  EXPECT_EQ(kb.Len(), TxKeySize);
  TxKeyNRound kr{};
  Buffer krb;
  ASSERT_FALSE(kr.Write(krb));
  EXPECT_EQ(krb.Len(), 32u);

  TxKeyHeightHash h1{1, {}}, h2{1, {}};
  h2.Hash[0] = 1;
  EXPECT_TRUE(TxKeyHeightHashLess(h1, h2));
  EXPECT_FALSE(TxKeyHeightHashLess(h2, h1));
  EXPECT_TRUE(TxKeyHeightHashLess(h2, TxKeyHeightHash{2, {}}));
}

}  // namespace
}  // namespace qc::types
