/*
 * Checks the wire form, the equality and the hashes of round states against sizes and byte offsets
 * worked out by hand. coreWith and votes build fixed inputs, bytesOf serializes them, and the
 * tests read the bytes back or damage them at a known offset. The sign-info test sets
 * TF_USE_VMRS_MULTI_SIGN itself, since the switch changes both the layout and the digest; the
 * other tests run with the setting they find.
 */
#include "vmengine/evmengine/vmledger/roundstate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ledger/store/testsupport_test.h"
#include "types/core/switches.h"
#include "vmengine/evmengine/vmtypes/vmtx_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

using ledger::testing::ScopedSetting;
using vmtypes::testing::D;

// With 0 rewards the list pointer stays null. The negative TotalAddedTxCount makes the round trip
// cover the sign as well.
RSCore coreWith(size_t rewards) {
  RSCore c;
  c.Height = 4;
  c.NextRound = 9;
  c.Hash = D(1);
  c.TotalAddedTxCount = -3;
  c.CStateHash = D(2);
  c.PrevLink = D(3);
  c.PrevNextRound = 8;
  if (rewards) {
    std::vector<VmReward> r(rewards);
    for (size_t i = 0; i < rewards; ++i) r[i].Receiver[0] = static_cast<uint8_t>(i), r[i].Weight = static_cast<uint16_t>(i + 1);
    c.Rewards = std::make_shared<const std::vector<VmReward>>(std::move(r));
  }
  return c;
}

// Voters ascend from 0x30, so the list is already in voter order, and a shorter list is a prefix
// of a longer one: votes(3) is votes(2) plus one vote.
std::vector<VoteInfo> votes(int n) {
  std::vector<VoteInfo> v(n);
  for (int i = 0; i < n; ++i) {
    v[i].Voter[0] = static_cast<uint8_t>(0x30 + i);
    v[i].Weight = static_cast<uint16_t>(i);
    v[i].Sign[0] = static_cast<uint8_t>(i + 1);
  }
  return v;
}

template <class T>
types::Bytes bytesOf(const T& v) {
  types::Buffer b;
  EXPECT_FALSE(v.Write(b));
  return b.Take();
}

TEST(VmRoundState, CoreSizesAndRewardLimit) {
  types::Bytes none = bytesOf(coreWith(0));
  EXPECT_EQ(none.size(), 117u);
  EXPECT_EQ(none.back(), 0);
  types::Bytes ten = bytesOf(coreWith(10));
  // 117 + 10 * 26 = 377.
  EXPECT_EQ(ten.size(), 377u);
  RSCore back;
  types::BytesReader r(ten);
  ASSERT_FALSE(back.Read(r));
  EXPECT_TRUE(back.Equal(coreWith(10)));

  // Offset 116 is the last byte of the 117-byte base, the reward count. Only ten entries follow,
  // so the expected text shows that the count is refused before the entries run out.
  ten[116] = 11;
  types::BytesReader r11(ten);
  EXPECT_EQ(back.Read(r11).text(), "invalid reward count");
  types::Buffer b;
  EXPECT_EQ(coreWith(11).Write(b).text(), "invalid reward count");
}

TEST(VmRoundState, CoreEqualityIgnoresHeightAndRound) {
  RSCore a = coreWith(2), b = coreWith(2);
  b.Height = 100;
  b.NextRound = 200;
  EXPECT_TRUE(a.Equal(b));
  b.PrevNextRound = 1;
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(a.Equal(coreWith(3)));
}

TEST(VmRoundState, SignInfoFormsFollowTheSwitch) {
  VmRSSignInfo si;
  si.Validators = votes(3);
  {
    ScopedSetting<bool> off(types::TF_USE_VMRS_MULTI_SIGN, false);
    types::Bytes w = bytesOf(si);
    // One count byte and 3 * 90 bytes of votes; with the switch on, a presence byte of 0 makes it
    // 272.
    ASSERT_EQ(w.size(), 271u);
    EXPECT_EQ(w[0], 3);
    types::Buffer b;
    ASSERT_FALSE(si.WriteSignInfo(b));
    EXPECT_EQ(b.Data(), w);
  }
  {
    ScopedSetting<bool> on(types::TF_USE_VMRS_MULTI_SIGN, true);
    types::Bytes w = bytesOf(si);
    ASSERT_EQ(w.size(), 272u);
    EXPECT_EQ(w.back(), 0);

    VmRSSignInfo ms;
    ms.AggregatedNonce = std::make_shared<const Bytes>(33, 0xaa);
    ms.MultiSign = std::make_shared<const Bytes>(32, 0xbb);
    ms.Cosigners = {Address{}, Address{}};
    ms.Cosigners[1][0] = 1;
    types::Bytes m = bytesOf(ms);
    EXPECT_EQ(m.size(), 1u + 1 + 33 + 32 + 1 + 48);
    EXPECT_EQ(m[1], 1);
    EXPECT_EQ(m[2], 0xaa);
    EXPECT_EQ(m[2 + 33], 0xbb);
    EXPECT_EQ(ms.CalculateHash(), calculateMultiSignHash(*ms.MultiSign, *ms.AggregatedNonce, ms.Cosigners));
    // The digest takes the signature before the nonce, the reverse of their order on the wire.
    Bytes order(ms.MultiSign->begin(), ms.MultiSign->end());
    order.insert(order.end(), ms.AggregatedNonce->begin(), ms.AggregatedNonce->end());
    for (const auto& c : ms.Cosigners) order.insert(order.end(), c.begin(), c.end());
    EXPECT_EQ(ms.CalculateHash(), types::GetDigest(order));
    VmRSSignInfo back;
    types::BytesReader r(m);
    ASSERT_FALSE(back.Read(r));
    EXPECT_EQ(*back.MultiSign, *ms.MultiSign);
    EXPECT_EQ(back.Cosigners, ms.Cosigners);

    // Votes beside a multi-signature are refused both ways.
    VmRSSignInfo both = ms;
    both.Validators = votes(1);
    types::Buffer b;
    EXPECT_EQ(both.Write(b).text(), ErrMultiAndOldSigns.text());
    // Write refuses this mix, so the bytes are spliced: three votes without their closing presence
    // byte, then the multi-signature form without its leading zero vote count.
    types::Bytes forged = bytesOf(si);
    forged.pop_back();
    forged.insert(forged.end(), m.begin() + 1, m.end());
    types::BytesReader fr(forged);
    EXPECT_EQ(back.Read(fr).text(), ErrMultiAndOldSigns.text());
  }
}

TEST(VmRoundState, VoteCountsAreCheckedAgainstInput) {
  // A count of 1000 votes over 10 bytes.
  types::Bytes b{0xe8, 0x07};
  // Two count bytes and ten zero bytes, where 1000 votes would need 90000. The list must stay
  // empty after the refusal.
  b.resize(12);
  VmRSSignInfo si;
  types::BytesReader r(b);
  EXPECT_TRUE(si.Read(r));
  EXPECT_TRUE(si.Validators.empty());
}

TEST(VmRoundState, ProposerOnlyWhenSigned) {
  VmRoundState rs;
  rs.Core = coreWith(1);
  rs.Proposer[0] = 7;
  types::Bytes unsigned_ = bytesOf(rs);
  // The last 1 is the zero vote count. This sum holds with the switch off; a presence byte would
  // add one more.
  EXPECT_EQ(unsigned_.size(), 117u + 26 + 1);
  VmRoundState back;
  types::BytesReader r(unsigned_);
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.Proposer, Address{});

  rs.SignInfo.Validators = votes(2);
  types::Bytes signed_ = bytesOf(rs);
  EXPECT_EQ(signed_.size(), 117u + 26 + 1 + 180 + 24);
  EXPECT_TRUE(std::equal(rs.Proposer.begin(), rs.Proposer.end(), signed_.end() - 24));
  types::BytesReader r2(signed_);
  ASSERT_FALSE(back.Read(r2));
  EXPECT_EQ(back.Proposer, rs.Proposer);
  EXPECT_EQ(back.CalculateLinkHash(), rs.CalculateLinkHash());
}

TEST(VmRoundState, HashesAndVotes) {
  std::vector<VoteInfo> v = votes(4);
  std::vector<VoteInfo> rev(v.rbegin(), v.rend());
  EXPECT_EQ(calculateValidatorsHash(v), calculateValidatorsHash(rev));
  EXPECT_NE(calculateValidatorsHash(v), calculateValidatorsHash(votes(3)));

  VmRoundState rs;
  rs.Core = coreWith(0);
  rs.SignInfo.Validators = votes(2);
  const Digest h = rs.CalculateHash(), link = rs.CalculateLinkHash();
  // The added vote is the one votes(2) lacks. It must leave CalculateHash alone, since voters sign
  // those bytes, yet change the link hash, which covers the votes.
  rs.SignInfo.Validators.push_back(votes(3)[2]);
  EXPECT_EQ(rs.CalculateHash(), h);
  EXPECT_NE(rs.CalculateLinkHash(), link);
  EXPECT_EQ(rs.CalculateLinkHash(), types::GetSumDigest({rs.CalculateMerkleSiblingHash().Byte(), rs.Core.PrevLink.Byte()}));
  Bytes signing;
  SerializeRSInfo(signing, rs.Proposer, rs.Core);
  EXPECT_EQ(rs.CalculateHash(), types::GetDigest(signing));
  EXPECT_EQ(signing.size(), 24u + 117);

  auto copy = rs.DeepCopy();
  // The vote list belongs to each copy, unlike the shared reward list.
  copy->SignInfo.Validators.clear();
  EXPECT_EQ(rs.SignInfo.Validators.size(), 3u);
}

TEST(VmRoundState, Blankness) {
  VmRoundState rs;
  EXPECT_TRUE(rs.IsBlank());
  for (int field = 0; field < 3; ++field) {
    VmRoundState x;
    // The three cases set a last, a first and a middle byte, so a check of only the leading bytes
    // would fail.
    if (field == 0) x.Core.Hash[31] = 1;
    if (field == 1) x.Core.CStateHash[0] = 1;
    if (field == 2) x.Proposer[12] = 1;
    EXPECT_FALSE(x.IsBlank()) << field;
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
