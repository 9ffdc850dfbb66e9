/*
 * Checks the written form, the hashes and the shard arithmetic of world round states. Records from
 * MakeTestWRS are written to a buffer, read back into a fresh record and compared, in places down
 * to length and byte offset. The votes carry made-up signatures, which suffices because reading
 * and hashing do not verify them. Expected object and link hashes are rebuilt step by step, so a
 * changed order of inputs shows up.
 */
#include "ledger/world/worldinfo_wrs.h"

#include <gtest/gtest.h>

#include "ledger/store/testsupport_test.h"
#include "ledger/world/worldinfo_test.h"

namespace qc::ledger::world {

using types::Bytes;
using types::Digest;
using types::RoundNum;

namespace {

using namespace testing;

TEST(WorldRoundStateRecord, JumpLinkIsWrittenOnlyWithJumpDist) {
  WorldRoundState w = MakeTestWRS(1, 10, 0, Digest{});
  types::Buffer plain;
  ASSERT_FALSE(w.Write(plain, false));
  {
    types::BytesReader r(plain.View());
    WorldRoundState back;
    ASSERT_FALSE(back.Read(r));
    EXPECT_FALSE(back.Core.JumpLink.has_value());
    // Nothing may be left over: unread bytes would mean that reader and writer disagree on the
    // layout.
    EXPECT_EQ(r.Len(), 0);
    EXPECT_TRUE(back.Core.Equal(w.Core));
  }
  w.Core.JumpDist = 3;
  w.Core.JumpLink = Dig(7);
  types::Buffer jumped;
  ASSERT_FALSE(w.Write(jumped, false));
  // JumpDist takes its one byte in both forms, so the link alone accounts for the 32 extra bytes.
  EXPECT_EQ(jumped.Len(), plain.Len() + 32);
  // The link follows PrevNextRound (offset 4+4+8+cur+8+32+32+4+1+1+32+4) and
  // comes before the round differences.
  types::Buffer cur;
  // The width of the currency is measured, not assumed, so the offset below holds for whatever
  // length this value takes.
  ASSERT_FALSE(types::BinaryWrites(cur, w.Core.TotalSupply));
  // The fixed fields add up to 130 bytes, so the link starts at 130 + cur.Len().
  const size_t at = 4 + 4 + 8 + cur.Len() + 8 + 32 + 32 + 4 + 1 + 1 + 32 + 4;
  const Digest link = Dig(7);
  EXPECT_TRUE(std::equal(link.begin(), link.end(), jumped.Data().begin() + static_cast<std::ptrdiff_t>(at)));
  types::BytesReader r(jumped.View());
  WorldRoundState back;
  ASSERT_FALSE(back.Read(r));
  ASSERT_TRUE(back.Core.JumpLink.has_value());
  EXPECT_EQ(*back.Core.JumpLink, Dig(7));
  EXPECT_TRUE(back.Core.RoundDiffs.IsEqual(w.Core.RoundDiffs));

  // A record the reader could not read back is refused.
  w.Core.JumpLink.reset();
  // JumpDist is still 3 here, so dropping the link alone breaks the pairing.
  types::Buffer bad;
  EXPECT_EQ(w.Write(bad, false).text(), "invalid jump link");
}

TEST(WorldRoundStateRecord, VotesAndSigHashInTheWrittenForm) {
  WorldRoundState w = MakeTestWRS(2, 11, 0, Digest{});
  w.SigHash = Dig(3);
  // With writeSigInfo but no votes: flag 0 and the stored SigHash.
  types::Buffer b1;
  ASSERT_FALSE(WriteWRSWithSignFunc(b1, w));
  types::BytesReader r1(b1.View());
  WorldRoundState back1;
  ASSERT_FALSE(back1.Read(r1));
  EXPECT_EQ(back1.SigHash, Dig(3));
  EXPECT_FALSE(back1.SigInfo);

  w.SetSigInfo(MakeTestSignInfo({1, 2, 3}));
  const Digest sh = CalculateValidatorsHash(w.SigInfo->Validators);
  EXPECT_EQ(w.SigHash, sh);
  types::Buffer b2;
  ASSERT_FALSE(WriteWRSWithSignFunc(b2, w));
  types::BytesReader r2(b2.View());
  WorldRoundState back2;
  ASSERT_FALSE(back2.Read(r2));
  ASSERT_TRUE(back2.SigInfo);
  EXPECT_EQ(back2.SigInfo->Validators.size(), 3u);
  EXPECT_EQ(back2.SigHash, sh);
  // Without votes the hash of the votes stands in for them.
  types::Buffer b3;
  ASSERT_FALSE(w.Write(b3, false));
  // Both end in flag 0 and a 32-byte hash after the same core; only the value of the hash differs.
  EXPECT_EQ(b3.Len(), b1.Len());
  types::BytesReader r3(b3.View());
  WorldRoundState back3;
  ASSERT_FALSE(back3.Read(r3));
  EXPECT_EQ(back3.SigHash, sh);
  // One record holds just the hash and the other the votes themselves, yet both must link alike,
  // or leaving votes out would break the chain.
  EXPECT_EQ(CalculateWRSLinkHash(std::make_shared<WorldRoundState>(back3)),
            CalculateWRSLinkHash(std::make_shared<WorldRoundState>(back2)));
}

TEST(WorldRoundStateRecord, ReadRefusesDuplicateVotersAndOverlongCounts) {
  WorldRoundState w = MakeTestWRS(2, 11, 0, Digest{});
  auto si = MakeTestSignInfo({1, 2});
  // Write accepts the repeated voter, so the refusal below comes from Read.
  si->Validators.push_back(si->Validators[0]);
  w.SigInfo = si;
  w.SigHash = Dig(9);
  types::Buffer b;
  ASSERT_FALSE(w.Write(b, true));
  types::BytesReader r(b.View());
  WorldRoundState back;
  // Set beforehand so that an overwritten value would show after the failed read.
  back.SigHash = Dig(9);
  EXPECT_EQ(back.Read(r).text(), "duplicated voter");
  EXPECT_EQ(back.SigHash, Dig(9));  // kept when the votes failed
  EXPECT_FALSE(back.SigInfo);

  // A count of 1000 votes in a handful of bytes.
  types::Buffer v;
  // The count claims 1000 * 90 = 90000 bytes while 100 follow, so the read must stop at the count,
  // before any vote is parsed.
  ASSERT_FALSE(types::WriteCount7(v, 1000));
  ASSERT_FALSE(v.Write(Bytes(100, 0)));
  types::BytesReader rv(v.View());
  WRSSignInfo s;
  EXPECT_EQ(s.Read(rv).text(), "read overflow : 1000*90>100");
}

TEST(WorldRoundStateRecord, HashesFollowTheirInputs) {
  WorldRoundState a = MakeTestWRS(5, 20, 0, Dig(1));
  WorldRoundState b = a;
  // Height is the one field that Equal skips and the state hash covers, so the two checks below go
  // opposite ways.
  b.Core.Height = 6;
  EXPECT_TRUE(a.Core.Equal(b.Core));
  EXPECT_NE(a.CalculateHash(), b.CalculateHash());

  // Vote order does not matter.
  auto v1 = MakeTestSignInfo({4, 1, 3});
  auto v2 = MakeTestSignInfo({3, 4, 1});
  EXPECT_EQ(v1->CalculateHash(), v2->CalculateHash());
  WorldRoundState x = a, y = a;
  x.SetSigInfo(v1);
  y.SetSigInfo(v2);
  EXPECT_EQ(CalculateWRSObjHash(x), CalculateWRSObjHash(y));
  EXPECT_EQ(x.CalculateLinkHash(), y.CalculateLinkHash());
  // Other votes give another link hash; the state hash stays.
  WorldRoundState z = a;
  // Voter 3 is missing from this list, which changes SigHash and with it the link hash, while the
  // core stays the same.
  z.SetSigInfo(MakeTestSignInfo({4, 1}));
  EXPECT_NE(z.CalculateLinkHash(), x.CalculateLinkHash());
  EXPECT_EQ(z.CalculateHash(), x.CalculateHash());

  // The link hash spelled out.
  const Digest obj = CalculateWRSObjHash(x);
  Digest idx{};
  // The index digest holds the height big-endian in its first four bytes, so height 5 puts 5 into
  // byte 3 and leaves the rest zero.
  idx[3] = 5;
  Digest l = types::GetSumDigest({types::ByteView(idx), types::ByteView(obj)});
  // The hash ends with PrevLink because this record has no jump link to append.
  l = types::GetSumDigest({types::ByteView(l), types::ByteView(x.Core.PrevLink)});
  EXPECT_EQ(x.CalculateLinkHash(), l);
  // Already current, since the hash calls above refreshed it from the votes.
  const Digest sh = x.SigHash;
  Digest o = types::GetSumDigest({types::ByteView(x.CalculateHash()), types::ByteView(sh)});
  o = types::GetSumDigest({types::ByteView(o), types::ByteView(x.Core.RootHash)});
  EXPECT_EQ(obj, o);

  EXPECT_EQ(CalculateWRSLinkHash(nullptr), Digest{});
  // No votes means no input to the digest, so the result is the digest of empty bytes and not the
  // all-zero digest given for an absent record.
  EXPECT_EQ(CalculateValidatorsHash({}), types::GetDigest(types::ByteView()));
}

TEST(WorldRoundStateRecord, ShardCountsAndRoundDiffs) {
  struct Case {
    int entries;
    RoundNum addShardRound, nextRound;
    int count;
  };
  // The first two cases sit on either side of the boundary at round 130; the last two show that 1
  // and 0 do not count as an added shard even though NextRound is past them.
  for (const Case& c : {Case{4, 130, 130, 5}, Case{4, 130, 129, 4}, Case{4, 1, 130, 4}, Case{4, 0, 130, 4}}) {
    WorldRoundState w = MakeTestWRS(1, c.nextRound, 0, Dig(1));
    // Only the number of entries matters for the count, so the differences are all zero.
    w.Core.RoundDiffs = DiffList(std::vector<uint16_t>(static_cast<size_t>(c.entries), 0));
    w.Core.AddShardRound = c.addShardRound;
    EXPECT_EQ(w.GetShardCount(), c.count) << c.addShardRound << " " << c.nextRound;
  }
  WorldRoundState w = MakeTestWRS(1, 10, 0, Dig(1));
  w.Core.RoundDiffs = DiffList({0, 1, 2, 3, 4});
  EXPECT_EQ(w.GetRoundDiff(4), 4);
  // Five entries make 0 to 4 the valid shards; 5 and -1 are the nearest values outside.
  EXPECT_EQ(w.GetRoundDiff(5), -1);
  EXPECT_EQ(w.GetRoundDiff(-1), -1);
  w.Core.AddShardRound = 12;
  // The round passed in decides, not the record's own NextRound, which is 10 throughout.
  EXPECT_FALSE(w.IsAddShardRound(11));
  EXPECT_TRUE(w.IsAddShardRound(12));
  EXPECT_TRUE(MakeTestWRS(1, 10, 0, Digest{}).IsBlank());
}

}  // namespace
}  // namespace qc::ledger::world
