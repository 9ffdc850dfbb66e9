/*
 * Checks the directory records by writing them to a buffer, reading them back and comparing the
 * fields, and by feeding cut or altered bytes that must be refused. An Error tests true on
 * failure, so a false result is the success case throughout.
 */
#include "node/localproc/dir/localprocdir.h"

#include <gtest/gtest.h>

namespace qc::node::localproc::dir {
namespace {

// Bytes 2 to 22 hold the rising values 9 to 29, so a shifted or dropped byte shows up when
// addresses are compared.
types::Address dirTestAddr(uint8_t b0, uint8_t b1, uint8_t cls) {
  types::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i + 7);
  a[0] = b0;
  a[1] = b1;
  a[23] = cls;
  return a;
}

// The cases with a high first byte guard the sign: 0x80, 0x00 must give 32768, where a signed
// 16-bit reading would give -32768.
TEST(LocalProcDir, ObserverShardIsUnsignedBigEndian) {
  struct {
    uint8_t b0, b1;
    types::ShardNum want;
  } cases[] = {{0x01, 0x02, 258}, {0x00, 0x00, 0}, {0xff, 0xff, 65535}, {0x80, 0x00, 32768}};
  for (const auto& c : cases) EXPECT_EQ(ObserverShardOf(dirTestAddr(c.b0, c.b1, 6)), c.want) << int(c.b0) << " " << int(c.b1);
}

TEST(LocalProcDir, ReplyRoundTripsWithAndWithoutProof) {
  msgReplyDirectory rep;
  rep.addr = dirTestAddr(1, 2, 0);
  rep.workingShardP1 = 4;
  rep.workingShardRound = 77;
  rep.keyInfo.Round = 9;
  types::VPublicKey vk{};
  vk[0] = 2;
  rep.keyInfo.Vpkey = vk;
  for (bool withProof : {false, true}) {
    if (withProof) {
      types::MerkleProof p;
      p.Init(2);
      types::Digest d{};
      d[0] = 5;
      p.AddHash(1, d);
      rep.proof = p;
      rep.checkRound = 80;
    }
    types::Buffer buf;
    ASSERT_FALSE(rep.Write(buf));
    types::BytesReader r(buf.View());
    msgReplyDirectory got;
    ASSERT_FALSE(got.Read(r)) << withProof;
    // Nothing may be left over: the reader has to consume exactly what the writer produced, proof
    // included.
    EXPECT_EQ(r.Len(), 0);
    EXPECT_EQ(got.addr, rep.addr);
    ASSERT_TRUE(got.WorkingShard().has_value());
    EXPECT_EQ(got.WorkingShard()->Shard, 3);
    EXPECT_EQ(got.WorkingShard()->Round, 77u);
    EXPECT_EQ(got.keyInfo, rep.keyInfo);
    EXPECT_EQ(got.checkRound, rep.checkRound);
    ASSERT_EQ(got.proof.has_value(), withProof);
    if (withProof) {
      EXPECT_TRUE(got.proof->Equal(*rep.proof));
    }
    // Every cut of the record is refused.
    for (size_t n = 0; n < buf.Len(); ++n) {
      // Cuts below 44 bytes fail the size check at the start of Read; longer ones pass it and must
      // be caught while the key info, the flag or the proof is read.
      types::BytesReader cut(types::ByteView(buf.Data().data(), n));
      msgReplyDirectory bad;
      EXPECT_TRUE(bad.Read(cut)) << withProof << " cut " << n;
    }
  }
}

TEST(LocalProcDir, ReplyRefusesBadShardAndFlag) {
  msgReplyDirectory rep;
  rep.addr = dirTestAddr(1, 2, 0);
  types::Buffer buf;
  ASSERT_FALSE(rep.Write(buf));
  types::Bytes b = buf.Take();
  // With no keys and no proof the record has exactly the minimum size. The edits below rely on
  // this layout: address in bytes 0 to 23, workingShardP1 in 24 to 27, proof flag in the last
  // byte, 43.
  ASSERT_EQ(static_cast<int64_t>(b.size()), MinMsgReplyDirectorySize);
  {
    types::Bytes neg = b;
    neg[24] = 0xff;  // workingShardP1 < 0
    types::BytesReader r(neg);
    msgReplyDirectory got;
    EXPECT_TRUE(got.Read(r));
  }
  {
    types::Bytes flag = b;
    flag.back() = 2;  // proof presence byte
    types::BytesReader r(flag);
    msgReplyDirectory got;
    EXPECT_TRUE(got.Read(r));
  }
  // The unaltered bytes must read, which shows that the refusals above come from the one changed
  // byte.
  types::BytesReader r(b);
  msgReplyDirectory got;
  ASSERT_FALSE(got.Read(r));
  EXPECT_FALSE(got.WorkingShard().has_value());
  EXPECT_FALSE(got.proof.has_value());
  EXPECT_EQ(got.checkRound, 0u);
}

TEST(LocalProcDir, RequestAndExistenceRoundTrip) {
  msgRequestDirectory req{dirTestAddr(3, 4, 9), 12345};
  types::Buffer buf;
  ASSERT_FALSE(req.Write(buf));
  ASSERT_EQ(static_cast<int64_t>(buf.Len()), MsgRequestDirectorySize);
  types::BytesReader r(buf.View());
  msgRequestDirectory got;
  ASSERT_FALSE(got.Read(r));
  EXPECT_EQ(got.addr, req.addr);
  EXPECT_EQ(got.round, 12345u);
  // One byte short, 27 instead of 28, is already refused by the size check.
  types::BytesReader shortR(types::ByteView(buf.Data().data(), buf.Len() - 1));
  EXPECT_TRUE(got.Read(shortR));

  msgReplyAccountExistence ex{dirTestAddr(5, 6, 0), true};
  types::Buffer eb;
  ASSERT_FALSE(ex.Write(eb));
  ASSERT_EQ(static_cast<int64_t>(eb.Len()), MsgReplyAccountExistenceSize);
  types::BytesReader er(eb.View());
  msgReplyAccountExistence egot;
  ASSERT_FALSE(egot.Read(er));
  EXPECT_EQ(egot.addr, ex.addr);
  EXPECT_TRUE(egot.exist);
}

}  // namespace
}  // namespace qc::node::localproc::dir
