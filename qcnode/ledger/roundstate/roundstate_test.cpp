/*
 * Checks the binary form, the hashes and the incentive rules of a round state. The builders give
 * fixed, repeatable states with or without incentive info, and the tests write them to bytes, read
 * them back and compare. Hash tests rebuild the expected digest by hand from its parts, so a
 * change of field order or coverage shows up as a mismatch. Refusals are tested too: a state
 * without votes, a vote count too large for its buffer and an incentive hash that breaks the
 * chain.
 */
#include "ledger/roundstate/roundstate.h"

#include <gtest/gtest.h>

#include "ledger/account/accountsfixture_test.h"
#include "ledger/store/testsupport_test.h"

namespace cerrors = qc::util::cerrors;

namespace qc::ledger::roundstate {

using testing::Addr;

namespace {

using testing::Addr;
using testing::Dig;

// Voter, weight and signature all derive from n, so votes of different n differ in each field:
// Vote(2) weighs 6 and its signature bytes run 2, 3, 4 and on.
VoteInfo Vote(uint8_t n) {
  VoteInfo v;
  v.Voter = Addr(n);
  v.Weight = static_cast<uint16_t>(n * 3);
  for (size_t i = 0; i < v.Sign.size(); ++i) v.Sign[i] = static_cast<uint8_t>(n + i);
  return v;
}

// Fields get distinct values, so two swapped in reading or writing would show; the negative count
// and the balance of 2^40 also catch a lost sign or a cut to 32 bits. Voters stand as 3, 1, 2 and
// sub-proposers as 31, 30, not in ascending order.
RoundState State(bool incentive) {
  RoundState s;
  s.Core.NextRound = 77;
  s.Core.AcctHash = Dig(1);
  s.Core.TotalAddedTxCount = -5;
  s.Core.TotalShardSupply = types::CurrencyFromI64(999);
  s.Core.TotalUnactivatedBalance = 1ull << 40;
  s.Core.RecvHash = Dig(2);
  s.Core.DirHash = Dig(3);
  s.Core.PrevLink = Dig(4);
  s.Core.PrevNextRound = 76;
  s.Core.PruneRound = 10;
  if (incentive) {
    auto inc = std::make_shared<IncentiveInfo>();
    inc->Round = 70;
    inc->StartRound = 1;
    inc->EndRound = 60;
    inc->SplitShard = true;
    inc->SplitPlane = std::make_shared<util::bigmath::Point4>(util::bigmath::Point4{0.5, -1.25, 3, 1e-14});
    inc->EvictNodes = {Addr(5), Addr(6)};
    inc->EvictToUnstableIndex = 1;
    inc->RetireAccounts = {types::TxKey{Addr(7), 4}};
    inc->PrevLink = Dig(9);
    s.Core.Incentive = inc;
    // Taken after the other incentive fields are set: a hashed field changed later would make
    // CheckIncentiveHash fail.
    s.Core.IncentiveHash = inc->CalculateHash();
  }
  s.Proposer = Addr(20);
  s.Validators = {Vote(3), Vote(1), Vote(2)};
  s.SubProposers = {SubProposer{Addr(31), types::BinData(81, 7)}, SubProposer{Addr(30), types::BinData(81, 8)}};
  return s;
}

// Uses EXPECT because ASSERT needs a void function; after a failed write the caller still gets the
// bytes written so far.
types::Bytes Written(const RoundState& s) {
  types::Buffer b;
  EXPECT_FALSE(s.Write(b));
  return b.Take();
}

TEST(RoundState, RoundTripAndSizes) {
  for (bool inc : {false, true}) {
    RoundState s = State(inc);
    types::Bytes b = Written(s);
    types::BytesReader r(b);
    RoundState back;
    ASSERT_FALSE(back.Read(r));
    EXPECT_EQ(r.Len(), 0);
    // Comparing the rewritten bytes also covers the proposer, votes and sub-proposers, which lie
    // outside the core's Equal.
    EXPECT_EQ(Written(back), b);
    EXPECT_TRUE(back.Core.Equal(s.Core));
    EXPECT_EQ(back.CalculateLinkHash(), s.CalculateLinkHash());
  }
  types::Buffer vb;
  ASSERT_FALSE(Vote(1).Write(vb));
  EXPECT_EQ(vb.Len(), VoteInfoSize);
  // Near-minimal incentive info ending a buffer reads (172 bytes).
  IncentiveInfo minimal;
  types::Buffer ib;
  ASSERT_FALSE(minimal.Write(ib));
  EXPECT_EQ(ib.Len(), MinIncentiveInfoSize);
  types::Bytes list;
  // The record ends the buffer, so no trailing bytes can hide a minimum record size set too high.
  list.push_back(1);  // Count7 of one record
  list.insert(list.end(), ib.Data().begin(), ib.Data().end());
  types::BytesReader lr(list);
  std::vector<IncentiveInfo> infos;
  ASSERT_FALSE(types::BinaryReadSlice(lr, infos, MinIncentiveInfoSize, types::IReadFn));
  EXPECT_EQ(infos.size(), 1u);
}

TEST(RoundState, VotesAndSubProposers) {
  RoundState noSubs = State(false);
  noSubs.SubProposers.clear();
  types::Bytes b = Written(noSubs);
  EXPECT_EQ(b.back(), 0) << "zero sub-proposer count after the proposer";
  types::BytesReader r(b);
  RoundState back;
  ASSERT_FALSE(back.Read(r));
  EXPECT_TRUE(back.SubProposers.empty());

  RoundState none = State(false);
  none.Validators.clear();
  types::Buffer nb;
  EXPECT_EQ(none.Write(nb).text(), "invalid validator");
  // The core and the zero count went out: that record reads back blank.
  types::BytesReader nr(nb.View());
  // Starts filled, with a proposer, three votes and two sub-proposers, so the checks below prove
  // that Read clears old contents.
  RoundState nback = State(false);
  ASSERT_FALSE(nback.Read(nr));
  EXPECT_EQ(nback.Proposer, Address{});
  EXPECT_TRUE(nback.SubProposers.empty());
  EXPECT_TRUE(nback.Validators.empty());

  // Vote order leaves the Merkle sibling and link hashes unchanged; other
  // votes keep the state hash and change the link hash.
  RoundState a = State(false), c = State(false);
  std::reverse(c.Validators.begin(), c.Validators.end());
  std::reverse(c.SubProposers.begin(), c.SubProposers.end());
  EXPECT_EQ(a.CalculateMerkleSiblingHash(), c.CalculateMerkleSiblingHash());
  EXPECT_EQ(a.CalculateLinkHash(), c.CalculateLinkHash());
  RoundState d = State(false);
  d.Validators.pop_back();
  // The state hash covers only proposer and core, so late votes can be merged without changing
  // what was hashed; the link hash takes in the votes through the sibling hash.
  EXPECT_EQ(a.CalculateHash(), d.CalculateHash());
  EXPECT_NE(a.CalculateLinkHash(), d.CalculateLinkHash());
  // Independent link hash: H(sibling, PrevLink); state hash: H(proposer ‖ core).
  types::Bytes x;
  Digest sib = a.CalculateMerkleSiblingHash();
  x.insert(x.end(), sib.begin(), sib.end());
  x.insert(x.end(), a.Core.PrevLink.begin(), a.Core.PrevLink.end());
  EXPECT_EQ(a.CalculateLinkHash(), types::GetDigest(x));
  types::Buffer sb;
  ASSERT_FALSE(a.Core.Write(sb));
  types::Bytes signedBytes(a.Proposer.begin(), a.Proposer.end());
  signedBytes.insert(signedBytes.end(), sb.Data().begin(), sb.Data().end());
  EXPECT_EQ(a.CalculateHash(), types::GetDigest(signedBytes));
  types::Bytes ser;
  // The serialized form must match, byte for byte, the input that CalculateHash digests.
  EXPECT_EQ(SerializeRSInfo(ser, a.Proposer, a.Core), signedBytes);
  // A vote list whose count cannot fit is refused.
  types::Buffer cb;
  ASSERT_FALSE(a.Core.Write(cb));
  types::Bytes over = cb.Take();
  // Claims five votes, but only 100 bytes follow, fewer than five times VoteInfoSize.
  over.push_back(5);
  over.resize(over.size() + 100);
  types::BytesReader orr(over);
  RoundState o;
  EXPECT_NE(o.Read(orr).text().find("read overflow"), std::string::npos);
}

TEST(RoundState, ShortProofsEndingABufferReadBack) {
  RoundState s = State(false);
  // Sub-proposers come last in the record, so this empty proof ends the buffer; a reader expecting
  // the 81 proof bytes used in State would refuse it.
  s.SubProposers = {SubProposer{Addr(40), types::BinData{}}};
  types::Bytes b = Written(s);
  types::BytesReader r(b);
  RoundState back;
  ASSERT_FALSE(back.Read(r));
  ASSERT_EQ(back.SubProposers.size(), 1u);
  EXPECT_TRUE(back.SubProposers[0].VrfProof.empty());
}

TEST(RoundState, IncentiveForms) {
  IncentiveInfo i;
  i.SplitShard = false;
  // A plane set while SplitShard is false is not written, so it is gone after reading back.
  i.SplitPlane = std::make_shared<util::bigmath::Point4>();
  types::Buffer b;
  ASSERT_FALSE(i.Write(b));
  types::BytesReader r(b.View());
  IncentiveInfo back;
  ASSERT_FALSE(back.Read(r));
  EXPECT_FALSE(back.SplitPlane);
  IncentiveInfo j;
  j.SplitShard = true;
  types::Buffer jb;
  ASSERT_FALSE(j.Write(jb));
  EXPECT_EQ(jb.Len(), MinIncentiveInfoSize + 1) << "one zero presence byte";
  // EvictToUnstableIndex takes no part in Equal, but in the hash.
  IncentiveInfo k = *State(true).Core.Incentive, l = k;
  l.EvictToUnstableIndex = 7;
  EXPECT_TRUE(k.Equal(&l, true));
  EXPECT_NE(k.CalculateHash(), l.CalculateHash());
  l = k;
  l.NewEpochPivotStateHash = Dig(40);
  // With false as second argument, Equal leaves NewEpochPivotStateHash out of the comparison.
  EXPECT_TRUE(k.Equal(&l, false));
  EXPECT_FALSE(k.Equal(&l, true));
  l = k;
  // l gets its own plane before k's is changed through the pointer. 0.0 and -0.0 are equal as
  // numbers but differ in the sign bit.
  l.SplitPlane = std::make_shared<util::bigmath::Point4>(util::bigmath::Point4{0.5, -1.25, 3, -0.0});
  k.SplitPlane->w = 0.0;
  EXPECT_FALSE(k.Equal(&l, true)) << "planes compare bit for bit";
  EXPECT_FALSE(k.Equal(nullptr, true));
  EXPECT_TRUE(IncentiveInfoEqual(nullptr, nullptr, true));
}

TEST(RoundState, IncentiveHashChain) {
  RSCore plain = State(false).Core;
  // A core without incentive info must carry the previous incentive hash on unchanged; a null
  // previous hash leaves nothing to compare.
  plain.IncentiveHash = Dig(11);
  EXPECT_TRUE(plain.CheckIncentiveHash(nullptr));
  Digest prev = Dig(11);
  EXPECT_TRUE(plain.CheckIncentiveHash(&prev));
  Digest other = Dig(12);
  EXPECT_FALSE(plain.CheckIncentiveHash(&other));
  RSCore inc = State(true).Core;
  // With incentive info, the previous hash is compared with the info's PrevLink, Dig(9), not with
  // IncentiveHash.
  Digest link = Dig(9);
  EXPECT_TRUE(inc.CheckIncentiveHash(nullptr));
  EXPECT_TRUE(inc.CheckIncentiveHash(&link));
  EXPECT_FALSE(inc.CheckIncentiveHash(&other));
  inc.IncentiveHash = Dig(1);
  // A null previous hash skips only the link test; IncentiveHash must still match the hash of the
  // info itself.
  EXPECT_FALSE(inc.CheckIncentiveHash(nullptr));
  // A stored core with a wrong incentive hash still reads, with the check reported.
  testing::AssertSpy spy;
  RoundState s = State(true);
  s.Core.IncentiveHash = Dig(1);
  types::Bytes b = Written(s);
  types::BytesReader r(b);
  RoundState back;
  EXPECT_FALSE(back.Read(r));
  EXPECT_TRUE(spy.Saw("invalid incentive hash"));
  EXPECT_TRUE(State(true).IsEpochChanged().first);
  EXPECT_EQ(State(true).IsEpochChanged().second, 1u);
  RoundState blank;
  EXPECT_TRUE(blank.IsBlank());
  RoundState orig = State(true);
  RoundState deep = orig.DeepCopy();
  EXPECT_NE(deep.Core.Incentive.get(), orig.Core.Incentive.get());
  // Changes both the list and the plane behind its own pointer, since a copy that shared either
  // would alter orig.
  deep.Core.Incentive->EvictNodes.push_back(Addr(99));
  deep.Core.Incentive->SplitPlane->x = 9;
  EXPECT_EQ(orig.Core.Incentive->EvictNodes.size(), 2u);
  EXPECT_EQ(orig.Core.Incentive->SplitPlane->x, 0.5);
}

}  // namespace
}  // namespace qc::ledger::roundstate
