/*
 * Checks the byte forms of a candidate record and the values derived from it. Builders produce a
 * sample with a distinct fill byte for nearly every digest, so that a swapped field shows up as a
 * mismatch. The tests write that sample, read it back and compare, then feed in shortened or
 * overstated input that must be refused. The remaining tests pin the key, the signed text, the
 * blank twin, the proposer proof, the seed text and the log line to exact values.
 */
#include "node/localproc/consensus/rsrecords.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qc::node::localproc::consensus {
namespace {

Digest rrDigest(uint8_t b) {
  Digest d{};
  d.fill(b);
  return d;
}

Address rrAddr(uint8_t b) {
  Address a{};
  a.fill(b);
  return a;
}

// Both variants carry three votes and one sub-proposer. With an incentive record, the placeholder
// hash of eights gives way to the record's own hash, which is computed last because Round and
// PrevLink have to be set first.
RSCandState rrSample(bool withIncentive) {
  RSCandState s;
  s.Proposer = rrAddr(7);
  s.Core = std::make_shared<RSCore>();
  RSCore& c = *s.Core;
  c.NextRound = 42;
  c.AcctHash = rrDigest(1);
  c.TotalAddedTxCount = 1234;
  c.TotalShardSupply = types::CurrencyFromI64(5000);
  c.TotalUnactivatedBalance = 77;
  c.RecvHash = rrDigest(2);
  c.ExpressTxRefHash = rrDigest(3);
  c.DirHash = rrDigest(4);
  c.VmPreviewHash = rrDigest(5);
  c.PrevLink = rrDigest(6);
  c.PrevNextRound = 41;
  c.PruneRound = 30;
  c.IncentiveHash = rrDigest(8);
  if (withIncentive) {
    c.Incentive = std::make_shared<ledger::roundstate::IncentiveInfo>();
    c.Incentive->Round = 42;
    c.Incentive->PrevLink = rrDigest(9);
    c.IncentiveHash = c.Incentive->CalculateHash();
  }
  for (uint8_t i = 0; i < 3; ++i) {
    VoteInfo v;
    v.Voter = rrAddr(20 + i);
    v.Weight = 60 + i;
    v.Sign.fill(i);
    s.PrevVotes.push_back(v);
  }
  SubProposer sp;
  sp.Proposer = rrAddr(30);
  // A proof of 81 bytes makes the entry 24 + 2 + 81 = 107 bytes, above the 90 bytes a reader
  // demands per entry, so the sample reads back even though this entry ends the record.
  sp.VrfProof = types::Bytes(81, 0x5a);
  s.PrevSubProposers.push_back(sp);
  return s;
}

// Cores are compared by content, since a record that was read back owns a different RSCore. An
// object without a core equals nothing, not even another one without a core.
bool rrSameObject(const RSCandState& a, const RSCandState& b) {
  return a.Proposer == b.Proposer && a.Core && b.Core && a.Core->Equal(*b.Core) && a.PrevVotes == b.PrevVotes &&
         a.PrevSubProposers == b.PrevSubProposers;
}

TEST(RSRecords, VoteObjectAndProposeInfoRoundTrip) {
  for (bool inc : {false, true}) {
    const RSCandState s = rrSample(inc);
    types::Buffer w;
    ASSERT_FALSE(WriteRSCandState(w, s));
    types::BytesReader r(w.View());
    Result<RSCandStatePtr> back = ReadRSCandState(r);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Nothing may be left over: a reader that stopped early could still return equal fields.
    EXPECT_EQ(r.Len(), 0);
    EXPECT_TRUE(rrSameObject(s, **back));

    // The propose info is the same record without the proposer, which the
    // receiver supplies.
    Result<Bytes> info = WriteProposeInfo(*s.Core, s.PrevVotes, s.PrevSubProposers);
    ASSERT_TRUE(info.ok());
    // The offset 24 skips the proposer at the front of the full record; from there on both forms
    // must agree byte for byte.
    EXPECT_TRUE(std::equal(info->begin(), info->end(), w.Data().begin() + 24));
    Result<RSCandStatePtr> fromInfo = ReadProposeInfo(s.Proposer, *info);
    ASSERT_TRUE(fromInfo.ok());
    EXPECT_TRUE(rrSameObject(s, **fromInfo));
  }
  RSCandState noCore;
  types::Buffer w;
  // A record without a core is reported as an error by the writer.
  EXPECT_TRUE(WriteRSCandState(w, noCore));
}

TEST(RSRecords, ListCountsAreCheckedAgainstTheBytesLeft) {
  const RSCandState s = rrSample(false);
  Result<Bytes> info = WriteProposeInfo(*s.Core, {}, {});
  ASSERT_TRUE(info.ok());
  // Replace the empty vote list by a claim of 3 votes followed by 200 bytes:
  // 3 * 90 > 201 bytes left.
  Bytes b(info->begin(), info->end() - 2);
  // The two bytes cut off were the counts of the two empty lists, one byte each. The new vote
  // count takes the place of the first.
  b.push_back(3);
  b.insert(b.end(), 200, 0);
  Result<RSCandStatePtr> bad = ReadProposeInfo(s.Proposer, b);
  ASSERT_FALSE(bad.ok());
  // The count itself has been consumed when the check runs, so 200 bytes remain against the 3 * 90
  // = 270 needed.
  EXPECT_EQ(bad.error().text(), "read overflow : 3*90>200");
  // A sub-proposer list claiming 2^28 entries.
  Bytes c(info->begin(), info->end() - 1);
  // Each byte gives seven bits, lowest group first: four empty groups and then a 1 make 1 << 28.
  // Only the last byte was cut from the record, so the empty vote list still reads correctly
  // before this count.
  for (uint8_t x : {0x80, 0x80, 0x80, 0x80, 0x01}) c.push_back(x);
  EXPECT_FALSE(ReadProposeInfo(s.Proposer, c).ok());
  // Every cut of a good record fails cleanly.
  types::Buffer w;
  ASSERT_FALSE(WriteRSCandState(w, rrSample(true)));
  // The loop stops short of the full length, because the complete record is the one prefix that
  // does read.
  for (size_t n = 0; n < w.Len(); ++n) {
    types::BytesReader r(types::ByteView(w.Data().data(), n));
    EXPECT_FALSE(ReadRSCandState(r).ok()) << n;
  }
}

TEST(RSRecords, SubProposersWithShortProofsAtTheEndDoNotReadBack) {
  // The 90-byte entry minimum is the peers' rule: a record ending in one
  // sub-proposer without a proof is refused by every reader.
  RSCandState s = rrSample(false);
  s.PrevSubProposers.assign(1, SubProposer{rrAddr(30), {}});
  EXPECT_TRUE(RSCandHasShortSubProposer(s));
  Result<Bytes> info = WriteProposeInfo(*s.Core, s.PrevVotes, s.PrevSubProposers);
  ASSERT_TRUE(info.ok());
  // The 26 bytes left are the 24-byte address and a two-byte length of zero for the missing proof.
  // Writing succeeds all the same, so callers have RSCandHasShortSubProposer to tell this case.
  EXPECT_EQ(ReadProposeInfo(s.Proposer, *info).error().text(), "read overflow : 1*90>26");
  EXPECT_FALSE(RSCandHasShortSubProposer(rrSample(false)));
}

TEST(RSRecords, KeyAndSignedText) {
  const RSCandState s = rrSample(false);
  EXPECT_EQ(RSCandStateKey(s), s.ToRoundState().CalculateHash());
  RSCandState otherVotes = s;
  // Copying s copies the vote vector but shares the core, so the change stays in the copy.
  otherVotes.PrevVotes.pop_back();
  EXPECT_EQ(RSCandStateKey(otherVotes), RSCandStateKey(s)) << "votes are not part of the key";
  RSCandState otherProposer = s;
  otherProposer.Proposer = rrAddr(8);
  EXPECT_NE(RSCandStateKey(otherProposer), RSCandStateKey(s));

  const Bytes pv = SerializeRSCandState(s, false);
  const Bytes pc = SerializeRSCandState(s, true);
  // The flag appends a single byte of 1 to otherwise identical text, so the two forms of one
  // object can never be equal.
  ASSERT_EQ(pc.size(), pv.size() + 1);
  EXPECT_TRUE(std::equal(pv.begin(), pv.end(), pc.begin()));
  EXPECT_EQ(pc.back(), 1);
  EXPECT_TRUE(std::equal(s.Proposer.begin(), s.Proposer.end(), pv.begin()));
}

// The twin keeps what ties it to the previous round state (links, rounds, totals, votes,
// sub-proposers) and clears what describes new work: the added count, the content hashes and the
// incentive record.
TEST(RSRecords, BlankTwin) {
  for (bool inc : {false, true}) {
    const RSCandState s = rrSample(inc);
    RSCandStatePtr b = MakeBlankRSCandState(s);
    EXPECT_TRUE(b->IsBlank());
    EXPECT_FALSE(s.IsBlank());
    const RSCore& c = *b->Core;
    EXPECT_EQ(c.NextRound, 42u);
    EXPECT_EQ(c.PrevLink, s.Core->PrevLink);
    EXPECT_EQ(c.PrevNextRound, 41u);
    EXPECT_EQ(c.PruneRound, 30u);
    EXPECT_EQ(c.TotalShardSupply, s.Core->TotalShardSupply);
    EXPECT_EQ(c.TotalUnactivatedBalance, 77u);
    EXPECT_EQ(c.TotalAddedTxCount, 0);
    EXPECT_EQ(c.RecvHash, Digest{});
    EXPECT_EQ(c.DirHash, Digest{});
    EXPECT_EQ(c.VmPreviewHash, Digest{});
    EXPECT_EQ(c.ExpressTxRefHash, Digest{});
    EXPECT_EQ(c.Incentive, nullptr);
    // With a record the twin carries the hash carried before it.
    EXPECT_EQ(c.IncentiveHash, inc ? rrDigest(9) : rrDigest(8));
    EXPECT_EQ(b->PrevVotes, s.PrevVotes);
    EXPECT_EQ(b->PrevSubProposers, s.PrevSubProposers);
  }
}

TEST(RSRecords, ProposerProofAndSeedText) {
  ProposerProof p{0, {1, 2, 3}, {4, 5}};
  types::Buffer w;
  ASSERT_FALSE(p.Write(w));
  // Four bytes of count, then each byte string behind a two-byte length, high byte first: 0 3 for
  // the hash and 0 2 for the proof.
  EXPECT_EQ(w.Data(), (Bytes{0, 0, 0, 0, 0, 3, 1, 2, 3, 0, 2, 4, 5}));
  Result<ProposerProof> back = ReadProposerProof(w.View());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->SelectedCount, 0u);
  EXPECT_EQ(back->VrfHash, p.VrfHash);
  EXPECT_EQ(back->VrfProof, p.VrfProof);
  // The hash claims nine bytes and one follows.
  EXPECT_FALSE(ReadProposerProof(Bytes{0, 0, 0, 1, 0, 9, 1}).ok());

  Digest h{};
  h[0] = 0xab;
  h[31] = 0x01;
  const std::string seed = MakeSortitionSeedText(h, 500, types::CurrencyFromI64(255));
  // The digest is written as 64 hex digits, while round and supply are hex without padding: 500 is
  // 1f4 and 255 is ff. One '&' plus 64 digits puts the first comma at index 65.
  EXPECT_EQ(seed, "&ab" + std::string(60, '0') + "01,1f4,ff");
  EXPECT_EQ(seed.find(','), 65u);
  EXPECT_EQ(MakeSortitionSeedText(h, 1, types::Currency{}).substr(65), ",1,0");
}

TEST(RSRecords, DescriptionLine) {
  const RSCandState s = rrSample(false);
  const std::string d = RSCandStateDesc(rrDigest(0xcd), s);
  // Digests are cut to their first two bytes. The value after "best Proposer" comes from the
  // digest argument, not from s.Proposer, which would print as 0707.
  EXPECT_EQ(d,
            "PrevRound=41  best Proposer=cdcd  totalHeight=(1234) totalShardSupply=5000 totalUnactivatedBalance=77 "
            "hash=0101 PrevLink=0606");
}

}  // namespace
}  // namespace qc::node::localproc::consensus
