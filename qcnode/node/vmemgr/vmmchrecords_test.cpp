/*
 * Pins the byte layout of the channel's records and the mapping of shards to bits. Records are
 * compared with fixed bytes or lengths and read back, and wrong sizes and types must be refused.
 * The tag test changes a global switch and puts it back at its end.
 */
#include "node/vmemgr/vmmchrecords.h"

#include <gtest/gtest.h>

#include "types/core/switches.h"

namespace qc::node::vmemgr {
namespace {

TEST(VmmChRecordsTest, ShardBitsWrapAtSixtyFourAndIgnoreNegatives) {
  util::bitset::Bitset s = util::bitset::CreateBitset(VmmShardSetSize);
  SetShardBit(s, -1);
  EXPECT_TRUE(s.IsEmpty());
  SetShardBit(s, 65);
  EXPECT_TRUE(HasShardBit(s, 1));
  EXPECT_TRUE(HasShardBit(s, 65));
  // -63 is 1 modulo 64 and bit 1 is set here, so this would fail if negatives were wrapped instead
  // of refused.
  EXPECT_FALSE(HasShardBit(s, -63));
  // Shard 65 is bit 65 - 64 = 1, which is 0x02 in the first byte.
  EXPECT_EQ(s.Bytes()[0], 0x02);
}

TEST(VmmChRecordsTest, EnvProofBytes) {
  vmmChEnvProof p{0x01020304};
  types::Bytes want{1, 2, 3, 4, 'v', 'm', 'e', 'm', 'g', 'r', 0, 0};
  EXPECT_EQ(p.Marshal(), want);
  vmmChEnvProof back;
  ASSERT_FALSE(back.Unmarshal(want));
  EXPECT_EQ(back.round, 0x01020304u);
  types::Bytes other = want;
  // Byte 11 is the last padding byte, so the padding must match too.
  other[11] = 1;
  EXPECT_TRUE(back.Unmarshal(other));
  EXPECT_TRUE(back.Unmarshal(types::ByteView(want.data(), 11)));
}

TEST(VmmChRecordsTest, MemberProofTagFollowsSwitch) {
  vmmChMemberProof p;
  p.vsign.fill(9);
  p.proofOwner.fill(8);
  p.shard = 3;
  p.proxy = true;
  p.tag = 0xBEEF;
  const bool saved = types::TF_USE_MSG_TAG;
  for (bool tagOn : {false, true}) {
    types::TF_USE_MSG_TAG = tagOn;
    types::Buffer b;
    ASSERT_FALSE(p.Write(b));
    // Sign 64, owner 24, shard 4 and proxy 1 make 93 bytes; the tag brings it to 95.
    EXPECT_EQ(b.Len(), 64 + 24 + 4 + 1 + (tagOn ? 2u : 0u));
    vmmChMemberProof back;
    types::BytesReader r(b.View());
    ASSERT_FALSE(back.Read(r));
    EXPECT_EQ(back.proxy, true);
    EXPECT_EQ(back.shard, 3);
    EXPECT_EQ(back.tag, tagOn ? 0xBEEF : 0);
  }
  types::TF_USE_MSG_TAG = saved;
  EXPECT_EQ(MemberIdSignText(0x0A0B0C0D), (types::Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
}

TEST(VmmChRecordsTest, AskProxyPayloadRefusesOtherSetSizes) {
  msgAskProxyUpdaterJoinVmmChannel m;
  m.round = 77;
  m.coveredList = util::bitset::CreateBitset(VmmShardSetSize);
  SetShardBit(m.coveredList, 5);
  types::Buffer b;
  ASSERT_FALSE(m.Write(b));
  // Round 4, one byte for the set's size and 64 / 8 = 8 bytes of bits make 13.
  ASSERT_EQ(b.Len(), 4 + 1 + 8u);
  msgAskProxyUpdaterJoinVmmChannel back;
  types::BytesReader r(b.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_TRUE(HasShardBit(back.coveredList, 5));

  const types::Bytes small{0, 0, 0, 1, 8, 0xFF};  // an 8-bit set
  msgAskProxyUpdaterJoinVmmChannel t;
  types::BytesReader rs(small);
  EXPECT_TRUE(t.Read(rs));
}

}  // namespace
}  // namespace qc::node::vmemgr
