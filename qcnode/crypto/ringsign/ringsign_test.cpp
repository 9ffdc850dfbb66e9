/*
 * Exercises ring signing, verification and the wire form over secp256k1, then the scalar and point
 * types beneath them. Rings are built from fresh random keys, and the test picks the signer's
 * secret by index while signing and verifying see only the public keys. Because keys differ from
 * run to run, the signing tests check relations and sizes, not fixed signatures.
 */
#include "crypto/ringsign/ringsign.h"

#include <gtest/gtest.h>

#include "crypto/ringsign/secp256k1types.h"

namespace qc::crypto::ringsign {
namespace {

using Sig = Signature<Secp256k1Scalar>;

struct Member {
  Secp256k1Scalar sk;
  Secp256k1Point pk;
};

// A null reader selects the process source for each secret, and the public key is derived as sk·G.
std::vector<Member> makeRing(size_t n) {
  std::vector<Member> ring;
  for (size_t i = 0; i < n; ++i) {
    Member m;
    auto s = NewRandomScalar<Secp256k1Scalar>(nullptr);
    EXPECT_TRUE(s.ok());
    m.sk = *s;
    EXPECT_FALSE(m.pk.ScalarBaseMult(m.sk));
    ring.push_back(m);
  }
  return ring;
}

std::vector<Secp256k1Point> keysOf(const std::vector<Member>& ring) {
  std::vector<Secp256k1Point> out;
  for (const auto& m : ring) out.push_back(m.pk);
  return out;
}

// Folds an operation error and a plain mismatch into false; a test that must tell them apart calls
// Verify itself, as SaltCounts does.
bool verifies(const Sig& sig, const std::vector<Secp256k1Point>& pks, const ByteVec& msg) {
  auto r = Verify(sig, pks, msg);
  return r.ok() && *r;
}

// A reader that repeats a counter pattern: deterministic, like the test mode.
class counterReader final : public rand::IReader {
 public:
  size_t Read(std::span<uint8_t> b, Error&) override {
    // The counter runs on across calls, so the bytes go 31, 62, 93 and on, wrapping after 248 to
    // 23. Successive draws in a signature differ, while two new readers give the same stream.
    for (auto& c : b) c = static_cast<uint8_t>(++n_ * 31);
    return b.size();
  }

 private:
  uint32_t n_ = 0;
};

TEST(RingSign, RoundTripForEverySignerPosition) {
  ByteVec msg = {'c', 'h', 'a', 'n'};
  // A ring of one is the edge case: the signer's challenge is also the starting one, and SignAt's
  // loop body is never entered.
  for (size_t n : {1u, 3u, 5u}) {
    auto ring = makeRing(n);
    auto pks = keysOf(ring);
    for (size_t k = 0; k < n; ++k) {
      auto sig = SignAt(pks, ring[k].sk, k, nullptr, msg);
      ASSERT_TRUE(sig.ok()) << sig.error().text();
      EXPECT_TRUE(verifies(*sig, pks, msg)) << n << "/" << k;
      ByteVec wire = sig->Bytes();
      // 32 bytes of Sign, 4 of count and 32 per salt: 68, 132 and 196 bytes for the three ring
      // sizes.
      EXPECT_EQ(wire.size(), 36 + 32 * n);
      Sig back;
      ASSERT_FALSE(back.SetBytes(wire));
      EXPECT_TRUE(verifies(back, pks, msg));
      ByteVec other = msg;
      // The message is hashed into the prefix of every challenge, so one flipped bit breaks the
      // chain.
      other[0] ^= 1;
      EXPECT_FALSE(verifies(*sig, pks, other));
      // With one member the swap would change nothing and the signature would still verify.
      if (n > 1) {
        auto reordered = pks;
        std::swap(reordered[0], reordered[n - 1]);
        EXPECT_FALSE(verifies(*sig, reordered, msg));
      }
    }
  }
}

TEST(RingSign, SaltCounts) {
  auto ring = makeRing(3);
  auto pks = keysOf(ring);
  ByteVec msg = {1, 2, 3};
  auto sig = SignAt(pks, ring[1].sk, 1, nullptr, msg);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->Bytes().size(), 132u);
  Sig more = *sig;
  more.Salt.push_back(Secp256k1Scalar(BigInt(5)));
  // Verify reads one salt per key, so the fourth is ignored.
  EXPECT_TRUE(verifies(more, pks, msg));
  Sig fewer = *sig;
  fewer.Salt.pop_back();
  auto r = Verify(fewer, pks, msg);
  // Too few salts count as a mismatch, not an error, hence an ok result holding false.
  EXPECT_TRUE(r.ok() && !*r);
  // A signer with a key that is not its ring position's fails to verify.
  auto wrong = SignAt(pks, ring[0].sk, 1, nullptr, msg);
  // SignAt does not compare the secret with pks[1], so it still returns a signature; only the
  // chain in Verify fails to close.
  EXPECT_FALSE(verifies(*wrong, pks, msg));
  // Index 3 is one past the end of this ring.
  EXPECT_FALSE(SignAt(pks, ring[0].sk, 3, nullptr, msg).ok());
  EXPECT_FALSE(SignAt(std::vector<Secp256k1Point>{}, ring[0].sk, 0, nullptr, msg).ok());
}

TEST(RingSign, Randomness) {
  auto ring = makeRing(3);
  auto pks = keysOf(ring);
  ByteVec msg = {9};
  auto a = SignAt(pks, ring[2].sk, 2, nullptr, msg);
  auto b = SignAt(pks, ring[2].sk, 2, nullptr, msg);
  EXPECT_NE(a->Bytes(), b->Bytes());
  counterReader r1, r2;
  auto c = SignAt(pks, ring[2].sk, 2, &r1, msg);
  auto d = SignAt(pks, ring[2].sk, 2, &r2, msg);
  // The reader is SignAt's only source of randomness: one 32-byte draw for alpha, then one for
  // each of the two other members. Equal streams therefore give equal signatures.
  EXPECT_EQ(c->Bytes(), d->Bytes());
  EXPECT_TRUE(verifies(*c, pks, msg));
}

TEST(RingSign, SetBytes) {
  // The declared count is independent of the number of salt bytes appended, so the two can be made
  // to disagree.
  auto withCount = [](uint32_t count, size_t salts, size_t extra) {
    ByteVec b(32, 1);
    for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<uint8_t>(count >> sh));
    b.insert(b.end(), salts * 32 + extra, 2);
    return b;
  };
  struct Case {
    const char* name;
    ByteVec data;
    const char* err;  // nullptr: parses
    size_t salts;
  };
  // For the largest count, 10 remaining bytes hold 10 / 32 = 0 salts, so it is refused before any
  // room is reserved. In the last case 71 bytes hold two whole salts and the 7 left over are
  // ignored.
  const Case cases[] = {
      {"31 bytes", ByteVec(31, 0), "invalid data length", 0},
      {"32 bytes", ByteVec(32, 0), "invalid data length for salt count", 0},
      {"35 bytes", ByteVec(35, 0), "invalid data length for salt count", 0},
      {"count 2, one salt", withCount(2, 1, 0), "invalid data length for salt element", 0},
      {"count max, few bytes", withCount(0xFFFFFFFF, 0, 10), "invalid data length for salt element", 0},
      {"zero salts", withCount(0, 0, 0), nullptr, 0},
      {"trailing bytes", withCount(2, 2, 7), nullptr, 2},
  };
  for (const auto& c : cases) {
    Sig s;
    Error err = s.SetBytes(c.data);
    if (c.err) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.text(), c.err) << c.name;
    } else {
      ASSERT_FALSE(err) << c.name;
      EXPECT_EQ(s.Salt.size(), c.salts);
    }
  }
  // A Sign of N or more is reduced.
  Sig s;
  ByteVec big(36, 0xFF);
  // A zero count lets the 36 bytes parse as a Sign without salts.
  big[32] = big[33] = big[34] = big[35] = 0;
  ASSERT_FALSE(s.SetBytes(big));
  EXPECT_LT(s.Sign.Value(), curveSecp256k1().N);
}

TEST(Secp256k1Types, ScalarsAndPoints) {
  Secp256k1Scalar s;
  EXPECT_EQ(s.SetPrivateKey(ByteVec(31, 1)).text(), "invalid private key length");
  EXPECT_EQ(s.SetPrivateKey(ByteVec(33, 1)).text(), "invalid private key length");
  // A key above N passes the length check and is reduced, not refused.
  ASSERT_FALSE(s.SetPrivateKey(ByteVec(32, 0xFF)));
  EXPECT_EQ(s.Value(), BigMod(BigFromBytes(ByteVec(32, 0xFF)), curveSecp256k1().N));
  Secp256k1Scalar a(BigInt(3)), b(BigInt(5)), r;
  r.Sub(a, b);
  // 3 − 5 is −2, which reduction brings into range as N − 2.
  EXPECT_EQ(r.Value(), curveSecp256k1().N - 2);
  EXPECT_EQ(Secp256k1Scalar().Bytes(), ByteVec(32, 0));
  // 64 bytes is the size of a SHA-512 challenge, so this covers reduction of input wider than a
  // scalar.
  ByteVec digest(64, 0xAB);
  r.SetBytes(digest);
  EXPECT_EQ(r.Value(), BigMod(BigFromBytes(digest), curveSecp256k1().N));

  Secp256k1Point p;
  ASSERT_FALSE(p.ScalarBaseMult(Secp256k1Scalar(BigInt(7))));
  ByteVec enc = p.Bytes();
  Secp256k1Point before = p;
  Error err = p.ScalarBaseMult(Secp256k1Scalar());
  EXPECT_EQ(err.text(), "scalar was invalid (zero or overflow) @scalarMult()");
  EXPECT_TRUE(p.Equal(before));
  ByteVec e04 = enc;
  e04[0] = 0x04;
  EXPECT_EQ(p.SetBytes(e04).text(), "invalid pky's sign @uncompressPublicKey()");
  EXPECT_EQ(p.SetBytes(ByteVec(enc.begin(), enc.end() - 1)).text(), "invalid public key length @uncompressPublicKey()");
  // Both failed decodes must have left the earlier key in place.
  EXPECT_EQ(p.Bytes(), enc);
  Secp256k1Point q;
  ASSERT_FALSE(q.SetPublicKey(enc));
  EXPECT_EQ(q.Bytes(), enc);
  // An off-curve point decodes (x = 0 has no root) but cannot be multiplied.
  ByteVec off(33, 0);
  off[0] = 0x02;
  Secp256k1Point o;
  ASSERT_FALSE(o.SetBytes(off));
  EXPECT_EQ(o.ScalarMult(o, Secp256k1Scalar(BigInt(2))).text(), "point is not on the curve @scalarMult()");
}

}  // namespace
}  // namespace qc::crypto::ringsign
