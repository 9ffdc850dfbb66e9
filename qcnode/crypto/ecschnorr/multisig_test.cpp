/*
 * Runs the multi-signature exchange from nonces to final signature and tests its edges. Helpers
 * create signers and play all of their roles in one process, checking each intermediate value on
 * the way. The tests then cover dependence on key order, aggregation with unusual lists and
 * indices, and the eviction order of the shared key cache. Since that cache outlives a test, each
 * test calls Init first, and the entry counts rely on starting from an empty cache.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/ecschnorr/ecschnorr.h"

namespace qc::crypto::ecschnorr {
namespace {

// Parallel lists: pks[i] and sks[i] belong to the same signer, and the position i is also the
// index passed when signing.
struct Signers {
  std::vector<ByteVec> pks, sks;
};

Signers makeSigners(size_t n) {
  Signers s;
  for (size_t i = 0; i < n; ++i) {
    auto kp = GenerateKey(nullptr);
    EXPECT_TRUE(kp.ok());
    s.pks.push_back(kp->PublicKey);
    s.sks.push_back(kp->SecretKey);
  }
  return s;
}

// Runs the whole exchange and returns (R, s).
std::pair<ByteVec, ByteVec> multiSign(const Signers& s, const ByteVec& msg) {
  std::vector<Nonce> nonces;
  std::vector<ByteVec> Rs;
  for (size_t i = 0; i < s.pks.size(); ++i) {
    auto n = GenerateNonce(nullptr);
    EXPECT_TRUE(n.ok());
    EXPECT_EQ(hash_com_bytes(n->R), n->Commit);
    // R needs every signer's nonce point, so all nonces are made before the first partial
    // signature.
    Rs.push_back(n->R);
    nonces.push_back(*n);
  }
  auto R = ProductNonces(Rs);
  EXPECT_TRUE(R.ok());
  auto c = MakeC(*R, msg, s.pks);
  EXPECT_TRUE(c.ok());
  std::vector<ByteVec> partials;
  for (size_t i = 0; i < s.pks.size(); ++i) {
    auto p = MakePartialSignature(s.sks[i], *R, nonces[i].r, msg, s.pks, static_cast<int>(i));
    EXPECT_TRUE(p.ok());
    // Each signer derives the challenge alone; the partials can be summed only if all of them
    // arrive at the same one.
    EXPECT_EQ(p->second, *c);
    auto ok = VerifyPartialSignature(p->first, nonces[i].R, *c, s.pks, static_cast<int>(i));
    EXPECT_TRUE(ok.ok() && *ok) << i;
    // The last signer has no successor to be checked against. For the others, the next signer's
    // key and coefficient must not satisfy the equation.
    if (i + 1 < s.pks.size()) {
      auto other = VerifyPartialSignature(p->first, nonces[i].R, *c, s.pks, static_cast<int>(i + 1));
      EXPECT_TRUE(other.ok() && !*other) << "partial verified against another signer";
    }
    partials.push_back(p->first);
  }
  return {*R, MakeMultiSignature(partials)};
}

TEST(MultiSig, TwentyEightSignersVerifyOnlyInTheirOrder) {
  Init();
  Signers s = makeSigners(28);
  ByteVec msg = {'v', 'm', ' ', 'r', 's'};
  auto [R, sig] = multiSign(s, msg);
  auto ok = VerifyMultiSignature(s.pks, msg, R, sig);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_TRUE(*ok);
  std::vector<ByteVec> swapped = s.pks;
  // The set of keys is unchanged, but the coefficients hash the list in order, so the aggregated
  // key and the challenge both change.
  std::swap(swapped[0], swapped[27]);
  auto bad = VerifyMultiSignature(swapped, msg, R, sig);
  EXPECT_TRUE(bad.ok() && !*bad);
  ByteVec other = msg;
  other[0] ^= 1;
  auto badMsg = VerifyMultiSignature(s.pks, other, R, sig);
  EXPECT_TRUE(badMsg.ok() && !*badMsg);
  ByteVec s33(33, 0);
  // The number is the same with a leading zero byte. It is refused for its length, as an error
  // rather than as a false answer.
  std::copy(sig.begin(), sig.end(), s33.begin() + 1);
  auto longS = VerifyMultiSignature(s.pks, msg, R, s33);
  ASSERT_FALSE(longS.ok());
  EXPECT_EQ(longS.error().text(), "can't handle scalars > 256 bits @scalarMult()");
}

TEST(MultiSig, AggregationEdges) {
  Init();
  Signers s = makeSigners(3);
  // The two values just outside the valid indices 0 to 2. The key is still aggregated; just the
  // coefficient is missing.
  for (int ix : {-1, 3}) {
    auto a = MakeAggregatedPublicKey(s.pks, ix);
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(a->Coef.has_value());
  }
  auto a1 = MakeAggregatedPublicKey(s.pks, 1);
  ASSERT_TRUE(a1.ok() && a1->Coef);
  EXPECT_EQ(*a1->Coef, hash_agg_bytes(s.pks, s.pks[1]));
  std::vector<ByteVec> rev(s.pks.rbegin(), s.pks.rend());
  auto a2 = MakeAggregatedPublicKey(rev, -1);
  EXPECT_NE(a2->AggPk, a1->AggPk);
  // The list and its reverse make two entries; the repeated calls with s.pks were hits and added
  // none.
  EXPECT_EQ(aggPkCache().Digests().size(), 2u);

  // An empty sum is the identity point, which is encoded as the even prefix and a zero X.
  auto empty = MakeAggregatedPublicKey({}, -1);
  ASSERT_TRUE(empty.ok());
  ByteVec id(33, 0);
  id[0] = 0x02;
  EXPECT_EQ(empty->AggPk, id);

  std::vector<ByteVec> bad = s.pks;
  // The second key is damaged, so the failure comes after the first has already been added to the
  // sum.
  bad[1][0] = 0x04;
  size_t before = aggPkCache().Digests().size();
  auto b = MakeAggregatedPublicKey(bad, -1);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "invalid tuple sign @changePublickeyToECPoint()");
  EXPECT_EQ(aggPkCache().Digests().size(), before);

  EXPECT_FALSE(ProductNonces({}).ok());
  // Index 5 is beyond the three signers, so the call is refused whatever the other arguments hold.
  EXPECT_FALSE(MakePartialSignature(s.sks[0], s.pks[0], s.sks[0], id, s.pks, 5).ok());
}

TEST(MultiSig, CacheIsFirstInFirstOut) {
  Init();
  Signers base = makeSigners(2);
  std::vector<std::vector<ByteVec>> lists;
  // 33 lists are one more than the cache holds. List i has 2 + i keys, so no two digests coincide.
  for (int i = 0; i < 33; ++i) {
    // Distinct lists: the two keys and i copies of the first again.
    std::vector<ByteVec> L = base.pks;
    for (int k = 0; k < i; ++k) L.push_back(base.pks[0]);
    lists.push_back(L);
  }
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(MakeAggregatedPublicKey(lists[i], -1).ok());
    ASSERT_TRUE(MakeAggregatedPublicKey(lists[0], -1).ok());  // hits never reorder
  }
  // List 0 was used in every round, yet it is still the oldest. A least-recently-used cache would
  // have moved it to the back.
  EXPECT_EQ(aggPkCache().Digests().front(), makeDigest(lists[0]));
  ASSERT_TRUE(MakeAggregatedPublicKey(lists[32], -1).ok());
  auto d = aggPkCache().Digests();
  ASSERT_EQ(d.size(), 32u);
  EXPECT_EQ(d.front(), makeDigest(lists[1]));
  EXPECT_EQ(d.back(), makeDigest(lists[32]));
  EXPECT_FALSE(aggPkCache().CheckData(makeDigest(lists[0])).has_value());
  // List 0 was evicted by list 32, so this is a miss. It goes in at the back and pushes out list
  // 1, leaving list 2 in front.
  ASSERT_TRUE(MakeAggregatedPublicKey(lists[0], -1).ok());
  d = aggPkCache().Digests();
  EXPECT_EQ(d.front(), makeDigest(lists[2]));
  EXPECT_EQ(d.back(), makeDigest(lists[0]));
}

}  // namespace
}  // namespace qc::crypto::ecschnorr
