/*
 * Checks the alt_bn128 arithmetic layer by layer: prime field, extension tower, both curve groups,
 * pairing, and finally whole operations run on JSON vectors. The lower layers are compared with
 * GMP or with slow textbook methods such as plain powers and double-and-add, so expected values
 * don't depend on the fast routines under test. Small helpers turn limbs, Montgomery elements and
 * big integers into one another for these comparisons. Random operands from one generator are
 * mixed with edge values such as zero, the modulus and the group order. The pairing tests rely on
 * algebraic identities instead of fixed outputs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "crypto/cryptotest/bigtest.h"
#include "vmengine/evmengine/evm/crypto/bn256/precompile_test.h"

namespace qc::vmengine::evmengine::evm::crypto::bn256 {
namespace {

using namespace testing;
using qc::crypto::cryptotest::Bytes;
using qc::crypto::cryptotest::hex;
using qc::crypto::cryptotest::tohex;

const BigInt P("21888242871839275222246405745257275088696311157297823662689037894645226208583", 10);

// Reads the four limbs, least significant first, exactly as stored. A Montgomery element therefore
// comes out still multiplied by 2^256 mod P; use value() to get the number it stands for.
BigInt limbsToBig(const gfP& e) {
  BigInt v;
  mpz_import(v.get_mpz_t(), 4, -1, 8, 0, 0, e.l);
  return v;
}
// Decodes before reading the limbs: for newGFp(1) this gives 1, while limbsToBig gives 2^256 mod
// P.
BigInt value(const gfP& e) {
  gfP t;
  montDecode(t, e);
  return limbsToBig(t);
}
gfP element(const BigInt& v) {
  // GMP's % keeps the sign of the dividend, so P is added before the second reduction: -1 stays
  // -1, becomes P - 1 and is then in range.
  BigInt r = ((v % P) + P) % P;
  // mpz_export writes just the limbs the number needs, and none for zero, so the element must
  // start out zeroed.
  gfP e{};
  size_t count = 0;
  mpz_export(e.l, &count, -1, 8, 0, 0, r.get_mpz_t());
  montEncode(e, e);
  return e;
}
// Big-endian and left-padded to 32 bytes: count is the number of bytes GMP produced, and they are
// copied to the end of out. For 1, count is 1 and just the last byte is set; for 0 nothing is
// copied. The value must be non-negative and below 2^256.
Bytes be32(const BigInt& v) {
  Bytes out(32);
  size_t count = 0;
  Bytes tmp(40);
  mpz_export(tmp.data(), &count, 1, 1, 1, 0, v.get_mpz_t());
  std::copy(tmp.begin(), tmp.begin() + static_cast<long>(count), out.end() - static_cast<long>(count));
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using qc::crypto::cryptotest::power;

// Whatever integer the base class draws, el() passes it through element(), which reduces it modulo
// P and encodes it, so the operands are valid field elements. The wider types are built up from
// el().
struct Rand : qc::crypto::cryptotest::BigRand {
  Rand() : BigRand(99) {}
  gfP el() { return element(big(320)); }
  gfP2 el2() { return gfP2{el(), el()}; }
  gfP6 el6() { return gfP6{el2(), el2(), el2()}; }
  gfP12 el12() { return gfP12{el6(), el6()}; }
};

nlohmann::json load(const std::string& name) {
  std::ifstream in(std::string(QC_TEST_DATA_DIR) + "/" + name);
  // EXPECT records the file name but does not stop the test; parse then throws on the unreadable
  // stream.
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

// The EIP-197 G2 generator, coefficient of i first in each coordinate.
const Bytes g2Gen = hex(
    "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
    "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
    "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
    "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa");

TEST(Field, ConstantsAndArithmeticMatchGmp) {
  const BigInt R = BigInt(1) << 256;
  EXPECT_EQ(limbsToBig(p2), P);
  BigInt inv;
  mpz_invert(inv.get_mpz_t(), P.get_mpz_t(), R.get_mpz_t());
  // np is the negated inverse of P modulo 2^256, the factor Montgomery reduction uses to clear the
  // low half of a product.
  EXPECT_EQ(limbsToBig(np), (R - inv) % R);
  mpz_invert(inv.get_mpz_t(), R.get_mpz_t(), P.get_mpz_t());
  // rN1, r2 and r3 are the powers R^-1, R^2 and R^3 modulo P, as plain numbers.
  EXPECT_EQ(limbsToBig(rN1), inv);
  EXPECT_EQ(limbsToBig(r2), R * R % P);
  EXPECT_EQ(limbsToBig(r3), R * R * R % P);
  // The modulus and the group order are both polynomials in the curve parameter u, differing just
  // in the u^2 coefficient (24 against 18). This ties the three constants to one another.
  EXPECT_EQ(P, 36 * u * u * u * u + 36 * u * u * u + 24 * u * u + 6 * u + 1);
  EXPECT_EQ(Order, 36 * u * u * u * u + 36 * u * u * u + 18 * u * u + 6 * u + 1);
  EXPECT_EQ(limbsToBig(newGFp(1)), R % P);
  EXPECT_EQ(value(newGFp(-1)), P - 1);
  Rand rnd;
  for (int i = 0; i < 300; ++i) {
    gfP a = rnd.el(), b = rnd.el(), c, d;
    // The first round uses zero, which random draws would practically never give. It exercises
    // negation and the branch below where inverting zero must yield zero.
    if (i == 0) a = gfP{};
    const BigInt A = value(a), B = value(b);
    gfpMul(c, a, b);
    EXPECT_EQ(value(c), A * B % P);
    // The portable and the BMI2 multiplication must agree with gfpMul limb for limb, not merely
    // modulo P. The BMI2 one can run only on a processor that has those instructions.
    gfpMulGeneric(d, a, b);
    EXPECT_EQ(c, d);
    if (hasBMI2) {
      gfpMulBMI2(d, a, b);
      EXPECT_EQ(c, d);
    }
    gfpAdd(c, a, b);
    EXPECT_EQ(value(c), (A + B) % P);
    gfpSub(c, a, b);
    EXPECT_EQ(value(c), ((A - B) % P + P) % P);
    gfpNeg(c, a);
    EXPECT_EQ(value(c), (P - A) % P);
    c.Invert(a);
    if (A == 0) {
      EXPECT_TRUE(c.isZero());
    } else {
      gfpMul(c, c, a);
      EXPECT_EQ(c, newGFp(1));
    }
  }
  // The Montgomery product on raw limbs against GMP (no encoding, which
  // itself multiplies), at the edges of the field: x*y/2^256 mod p.
  BigInt rInv;
  mpz_invert(rInv.get_mpz_t(), R.get_mpz_t(), P.get_mpz_t());
  // These are raw limb patterns: the ends and middle of the field, and values with full low limbs
  // that force long carries. R % P is the Montgomery form of 1, so its product with y must be y
  // itself.
  const BigInt edges[] = {BigInt(0),     BigInt(1),          BigInt(2),         P - 1,
                          P - 2,         R % P,              (R >> 1) % P,      (BigInt(1) << 192) - 1,
                          P >> 1,        (P >> 1) + 1,       R * R % P,         BigInt("18446744073709551615", 10)};
  for (const BigInt& x : edges) {
    for (const BigInt& y : edges) {
      gfP a{}, b{}, c;
      size_t count = 0;
      mpz_export(a.l, &count, -1, 8, 0, 0, x.get_mpz_t());
      mpz_export(b.l, &count, -1, 8, 0, 0, y.get_mpz_t());
      gfpMul(c, a, b);
      EXPECT_EQ(limbsToBig(c), x * y * rInv % P) << x.get_str(16) << " * " << y.get_str(16);
      gfpMulGeneric(c, a, b);
      EXPECT_EQ(limbsToBig(c), x * y * rInv % P) << x.get_str(16) << " * " << y.get_str(16);
    }
  }
  gfP z{}, c;
  // Zero must negate to zero and not to P: elements are compared by their limbs, so a value needs
  // a single representation.
  gfpNeg(c, z);
  EXPECT_TRUE(c.isZero());
  gfpAdd(c, newGFp(-1), newGFp(1));
  EXPECT_TRUE(c.isZero());
  gfpSub(c, z, newGFp(1));
  EXPECT_EQ(c, newGFp(-1));
}

TEST(Field, Unmarshal) {
  struct Case {
    BigInt v;
    const char* err;
  };
  // The last case has a top limb one below that of P and all lower bits set. It is smaller than P
  // although its lower limbs are larger, so the range check must let the most significant
  // differing limb decide.
  const Case cases[] = {
      {P - 1, nullptr},
      {P, "bn256: coordinate equals modulus"},
      {P + 1, "bn256: coordinate exceeds modulus"},
      {(BigInt(1) << 256) - 1, "bn256: coordinate exceeds modulus"},
      {(BigInt(1) << 192) * BigInt("30644e72e131a028", 16) + ((BigInt(1) << 192) - 1), nullptr},
  };
  for (const auto& c : cases) {
    gfP e;
    qc::Error err = e.Unmarshal(be32(c.v));
    if (c.err) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), c.err);
    } else {
      EXPECT_FALSE(err);
      Bytes back(32);
      // No Montgomery conversion happens here: Unmarshal and Marshal move plain numbers, and
      // callers such as G1 encode and decode around them.
      e.Marshal(back);
      EXPECT_EQ(tohex(back), tohex(be32(c.v)));
    }
  }
}

TEST(Field, TowerAndFrobenius) {
  Rand rnd;
  const BigInt p = P;
  // Constants are the xi-powers they name.
  gfP12 one12;
  one12.SetOne();
  gfP6 one6;
  one6.SetOne();
  gfP2 one2;
  one2.SetOne();
  // The first member is the coefficient of i, so this is i + 9, and one is {0, 1}.
  const gfP2 xi{newGFp(1), newGFp(9)};
  auto pow2 = [&](const BigInt& e) { return power(xi, e, one2, [](gfP2& c, const gfP2& a, const gfP2& b) { c.Mul(a, b); }); };
  EXPECT_EQ(xiToPMinus1Over6, pow2((p - 1) / 6));
  EXPECT_EQ(xiToPMinus1Over3, pow2((p - 1) / 3));
  EXPECT_EQ(xiToPMinus1Over2, pow2((p - 1) / 2));
  EXPECT_EQ(xiTo2PMinus2Over3, pow2((2 * p - 2) / 3));
  // These three powers of xi lie in Fp, so the constants are single field elements; the comparison
  // puts them in the constant term with a zero coefficient of i.
  EXPECT_EQ((gfP2{gfP{}, xiToPSquaredMinus1Over3}), pow2((p * p - 1) / 3));
  EXPECT_EQ((gfP2{gfP{}, xiTo2PSquaredMinus2Over3}), pow2((2 * p * p - 2) / 3));
  EXPECT_EQ((gfP2{gfP{}, xiToPSquaredMinus1Over6}), pow2((p * p - 1) / 6));
  gfP2 tb;
  tb.Invert(xi).MulScalar(tb, newGFp(3));
  EXPECT_EQ(twistB, tb);
  // tau^3 = xi, omega^2 = tau.
  gfP6 tau{gfP2{}, one2, gfP2{}}, t6;
  t6.Mul(tau, tau).Mul(t6, tau);
  EXPECT_EQ(t6, (gfP6{gfP2{}, gfP2{}, xi}));
  gfP12 omega{one6, gfP6{}}, t12;
  gfP6 zero6{};
  zero6.SetZero();
  omega.x = one6;
  omega.y = zero6;
  t12.Mul(omega, omega);
  EXPECT_EQ(t12, (gfP12{zero6, tau}));
  for (int i = 0; i < 5; ++i) {
    gfP2 a2 = rnd.el2(), b2 = rnd.el2(), c2, d2;
    c2.Square(a2);
    d2.Mul(a2, a2);
    EXPECT_EQ(c2, d2);
    c2.MulXi(a2);
    d2.Mul(a2, xi);
    EXPECT_EQ(c2, d2);
    // The destination is also an operand in these chains, so the test also covers in-place
    // multiplication.
    c2.Invert(a2).Mul(c2, a2);
    EXPECT_TRUE(c2.IsOne());
    (void)b2;
    gfP6 a6 = rnd.el6(), c6, d6;
    c6.Square(a6);
    d6.Mul(a6, a6);
    EXPECT_EQ(c6, d6);
    c6.MulTau(a6);
    d6.Mul(a6, tau);
    EXPECT_EQ(c6, d6);
    c6.Invert(a6).Mul(c6, a6);
    EXPECT_TRUE(c6.IsOne());
    auto pow6 = [&](const gfP6& a, const BigInt& e) {
      return power(a, e, one6, [](gfP6& c, const gfP6& x, const gfP6& y) { c.Mul(x, y); });
    };
    // Frobenius is raising to the power p, which the code does with conjugations and constants;
    // here it is compared with real exponentiation.
    c6.Frobenius(a6);
    EXPECT_EQ(c6, pow6(a6, p));
    c6.FrobeniusP2(a6);
    EXPECT_EQ(c6, pow6(a6, p * p));
    gfP12 a12 = rnd.el12(), c12, d12;
    c12.Square(a12);
    d12.Mul(a12, a12);
    EXPECT_EQ(c12, d12);
    c12.Invert(a12).Mul(c12, a12);
    EXPECT_TRUE(c12.IsOne());
    c12.Frobenius(a12);
    EXPECT_EQ(c12, d12.Exp(a12, p));
    c12.FrobeniusP2(a12);
    EXPECT_EQ(c12, d12.Exp(a12, p * p));
    // Conjugation in Fp12 equals raising to p^6.
    c12.Conjugate(a12);
    BigInt p6;
    mpz_pow_ui(p6.get_mpz_t(), p.get_mpz_t(), 6);
    EXPECT_EQ(c12, d12.Exp(a12, p6));
    EXPECT_TRUE(d12.Exp(a12, BigInt(0)).IsOne());
    EXPECT_EQ(d12.Exp(a12, BigInt(1)), a12);
    // mulLine is the product with the sparse element.
    gfP2 la = rnd.el2(), lb = rnd.el2(), lc = rnd.el2();
    c12 = a12;
    mulLine(c12, la, lb, lc);
    // The line value is (la*tau + lb)*omega + lc; the other three of the six Fp2 coefficients are
    // zero.
    d12.Mul(a12, gfP12{gfP6{gfP2{}, la, lb}, gfP6{gfP2{}, gfP2{}, lc}});
    EXPECT_EQ(c12, d12);
  }
}

TEST(Curve, LatticeDecomposition) {
  // lambda is the scalar by which the curve's cheap endomorphism multiplies a point. Each basis
  // vector (v0, v1) must satisfy v0 + v1*lambda = 0 mod Order, so adding one to a decomposition
  // leaves the scalar unchanged.
  const BigInt lambda = (36 * u * u * u + 18 * u * u + 6 * u + 1) % Order;
  for (const auto& v : curveLattice.vectors) EXPECT_EQ((v[0] + v[1] * lambda) % Order, 0);
  Rand rnd;
  std::vector<BigInt> ks = {0, 1, Order - 1, Order, (BigInt(1) << 256) - 1};
  for (int i = 0; i < 200; ++i) ks.push_back(rnd.big(256));
  for (const BigInt& k : ks) {
    auto d = curveLattice.decompose(k);
    // Both parts must be non-negative because Multi reads their bits directly. The 2^129 bound is
    // what roughly halves the number of doublings for a 256-bit scalar.
    EXPECT_GE(d[0], 0);
    EXPECT_GE(d[1], 0);
    EXPECT_LT(d[0], BigInt(1) << 129);
    EXPECT_LT(d[1], BigInt(1) << 129);
    BigInt diff = (d[0] + d[1] * lambda - k) % Order;
    EXPECT_EQ(diff, 0);
  }
}

TEST(Curve, G1EncodingAndArithmetic) {
  const Bytes one = cat({be32(1), be32(2)});
  G1 g;
  // The two extra bytes must come back as the unread remainder, since decoding takes just the
  // first 64.
  auto rest = g.Unmarshal(cat({one, Bytes{9, 9}}));
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->size(), 2u);
  EXPECT_EQ(tohex(g.Marshal()), tohex(one));
  struct Case {
    Bytes in;
    const char* err;
  };
  // The first two pairs fail the equation: 9 is not 1 + 3, and 4 is not 0 + 3. In the third both
  // coordinates are out of range, and the error for x must win because x is decoded first.
  const Case cases[] = {
      {cat({be32(1), be32(3)}), "bn256: malformed point"},
      {cat({be32(0), be32(2)}), "bn256: malformed point"},
      {cat({be32(P), be32(P + 1)}), "bn256: coordinate equals modulus"},
      {cat({be32(1), be32(P + 1)}), "bn256: coordinate exceeds modulus"},
      {Bytes(63), "bn256: not enough data"},
  };
  for (const auto& c : cases) {
    G1 v;
    auto r = v.Unmarshal(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.err);
  }
  G1 inf;
  ASSERT_TRUE(inf.Unmarshal(Bytes(64)).ok());
  EXPECT_TRUE(inf.p->IsInfinity());
  EXPECT_EQ(tohex(inf.Marshal()), tohex(Bytes(64)));
  // Add and ScalarMult against plain double-and-add.
  auto plain = [&](const BigInt& k) {
    curvePoint acc, base = *g.p, t;
    acc.SetInfinity();
    for (size_t i = 0; i < mpz_sizeinbase(k.get_mpz_t(), 2); ++i) {
      if (mpz_tstbit(k.get_mpz_t(), i)) {
        t.Add(acc, base);
        acc = t;
      }
      t.Double(base);
      base = t;
    }
    G1 out;
    out.p = std::make_unique<curvePoint>(acc);
    return out.Marshal();
  };
  G1 sum, dbl, negP, zero;
  // Adding a point to itself reaches the doubling branch of the addition formula.
  sum.Add(g, g);
  dbl.ScalarMult(g, BigInt(2));
  EXPECT_EQ(tohex(sum.Marshal()), tohex(dbl.Marshal()));
  negP.ScalarMult(g, Order - 1);
  // Here the x values agree and the y values differ, so the formula itself must produce z = 0,
  // which encodes as 64 zero bytes.
  zero.Add(g, negP);
  EXPECT_EQ(tohex(zero.Marshal()), tohex(Bytes(64)));
  zero.Add(g, inf);
  EXPECT_EQ(tohex(zero.Marshal()), tohex(one));
  for (const BigInt& k : {BigInt(0), Order, BigInt(2 * Order)}) {
    G1 r;
    r.ScalarMult(g, k);
    EXPECT_EQ(tohex(r.Marshal()), tohex(Bytes(64)));
  }
  G1 r1;
  r1.ScalarMult(g, Order + 1);
  EXPECT_EQ(tohex(r1.Marshal()), tohex(one));
  Rand rnd;
  std::vector<BigInt> ks = {(BigInt(1) << 256) - 1, BigInt(3)};
  for (int i = 0; i < 5; ++i) ks.push_back(rnd.big(256));
  for (const BigInt& k : ks) {
    G1 r;
    r.ScalarMult(g, k);
    // The group has Order elements, so reducing the scalar first must not change the result.
    EXPECT_EQ(tohex(r.Marshal()), tohex(plain(k % Order)));
  }
}

TEST(Curve, G2DecodingAndSubgroup) {
  G2 q;
  auto rest = q.Unmarshal(g2Gen);
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  // The generator with the constant term first in each coordinate.
  Bytes swapped = cat({Bytes(g2Gen.begin() + 32, g2Gen.begin() + 64), Bytes(g2Gen.begin(), g2Gen.begin() + 32),
                       Bytes(g2Gen.begin() + 96, g2Gen.end()), Bytes(g2Gen.begin() + 64, g2Gen.begin() + 96)});
  G2 bad;
  EXPECT_EQ(bad.Unmarshal(swapped).error().text(), "bn256: malformed point");
  G2 inf;
  ASSERT_TRUE(inf.Unmarshal(Bytes(128)).ok());
  EXPECT_TRUE(inf.p->IsInfinity());
  EXPECT_EQ(G2().Unmarshal(Bytes(127)).error().text(), "bn256: not enough data");
  // A twist point outside the order-r subgroup: find x with x^3 + b' square.
  Rand rnd;
  const BigInt p = P;
  // About half of all x values give a square on the right-hand side, so a hundred tries
  // practically always find a point. The twist's full group is vastly larger than the subgroup, so
  // such a point is almost surely outside it.
  for (int tries = 0; tries < 100; ++tries) {
    twistPoint t;
    t.x = rnd.el2();
    gfP2 rhs;
    rhs.Square(t.x).Mul(rhs, t.x).Add(rhs, twistB);
    // A root in Fp2 for p = 3 mod 4: a1 = a^((p-3)/4), alpha = a1^2 a, x0 = a1 a;
    // the root is i x0 when alpha = -1, else (1 + alpha)^((p-1)/2) x0.
    auto pw = [&](const gfP2& a, const BigInt& e) {
      return power(a, e, gfP2{gfP{}, newGFp(1)}, [](gfP2& c, const gfP2& x, const gfP2& y) { c.Mul(x, y); });
    };
    gfP2 a1 = pw(rhs, (p - 3) / 4), alpha, x0, y;
    alpha.Square(a1).Mul(alpha, rhs);
    x0.Mul(a1, rhs);
    gfP2 minusOne{gfP{}, newGFp(-1)};
    if (alpha == minusOne) {
      y.Mul(x0, gfP2{newGFp(1), gfP{}});
    } else {
      gfP2 one2{gfP{}, newGFp(1)};
      alpha.Add(alpha, one2);
      y.Mul(pw(alpha, (p - 1) / 2), x0);
    }
    gfP2 y2;
    // Squaring back tells whether rhs had a root at all; if not, another x is drawn.
    y2.Square(y);
    if (!(y2 == rhs)) continue;
    Bytes enc(128);
    gfP tmp;
    // Same order as the wire format, with the coefficient of i first in each coordinate.
    gfP* parts[4] = {&t.x.x, &t.x.y, &y.x, &y.y};
    for (int i = 0; i < 4; ++i) {
      montDecode(tmp, *parts[i]);
      tmp.Marshal(std::span<uint8_t>(enc).subspan(32 * static_cast<size_t>(i), 32));
    }
    G2 out;
    auto r = out.Unmarshal(enc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "bn256: malformed point");
    return;
  }
  FAIL() << "no twist point found";
}

TEST(Pairing, BilinearityAndEdgeCases) {
  G1 P1;
  ASSERT_TRUE(P1.Unmarshal(cat({be32(1), be32(2)})).ok());
  G2 Q;
  ASSERT_TRUE(Q.Unmarshal(g2Gen).ok());
  // An empty product is one, so the check succeeds; a pair with infinity on either side likewise
  // contributes one.
  EXPECT_TRUE(PairingCheck({}, {}));
  G1 inf1;
  ASSERT_TRUE(inf1.Unmarshal(Bytes(64)).ok());
  G2 inf2;
  ASSERT_TRUE(inf2.Unmarshal(Bytes(128)).ok());
  EXPECT_TRUE(PairingCheck({P1, inf1}, {inf2, Q}));
  EXPECT_FALSE(PairingCheck({P1}, {Q}));
  G1 negP;
  negP.ScalarMult(P1, Order - 1);
  EXPECT_TRUE(PairingCheck({P1, negP}, {Q, Q}));
  G2 twoQ, negQ;
  twoQ.p = std::make_unique<twistPoint>();
  twoQ.p->Mul(*Q.p, BigInt(2));
  negQ.p = std::make_unique<twistPoint>();
  negQ.p->Neg(*Q.p);
  G1 twoP;
  twoP.ScalarMult(P1, BigInt(2));
  // e(2P, Q) * e(-P, 2Q) has exponent 2 - 2 = 0.
  EXPECT_TRUE(PairingCheck({twoP, negP}, {Q, twoQ}));
  EXPECT_TRUE(PairingCheck({P1, P1}, {Q, negQ}));
  Rand rnd;
  for (int i = 0; i < 2; ++i) {
    BigInt a = rnd.big(256) % Order, b = rnd.big(256) % Order;
    G1 aP, abP;
    aP.ScalarMult(P1, a);
    // The outer reduction turns Order into 0 when a*b is a multiple of Order. The pairs then give
    // the exponent ab - ab = 0.
    abP.ScalarMult(P1, (Order - (a * b % Order)) % Order);
    G2 bQ;
    bQ.p = std::make_unique<twistPoint>();
    bQ.p->Mul(*Q.p, b);
    EXPECT_TRUE(PairingCheck({aP, abP}, {bQ, Q}));
    EXPECT_TRUE(PairingCheck({abP, aP}, {Q, bQ}));
    G1 wrong;
    // One more than the right scalar leaves a product of e(P, Q), which is not one.
    wrong.ScalarMult(P1, (Order - (a * b % Order) + 1) % Order);
    EXPECT_FALSE(PairingCheck({aP, wrong}, {bQ, Q}));
  }
  // e(P, Q)^r = 1 and e(2P, Q) = e(P, Q)^2 = e(P, 2Q).
  gfP12 e1 = finalExponentiation(miller(*Q.p, *P1.p));
  gfP12 t;
  EXPECT_TRUE(t.Exp(e1, Order).IsOne());
  gfP12 e2 = finalExponentiation(miller(*Q.p, *twoP.p));
  gfP12 e3 = finalExponentiation(miller(*twoQ.p, *P1.p));
  t.Square(e1);
  EXPECT_EQ(e2, t);
  EXPECT_EQ(e3, t);
  gfP12 one;
  one.SetOne();
  EXPECT_TRUE(finalExponentiation(one).IsOne());
}

// The check that may stop (a caller under a time limit) gives PairingCheck's
// answer while stop says no, asking it before each pair after the first,
// and nothing once it says so.
TEST(Pairing, CheckUntilStopsBetweenPairs) {
  G1 P1, negP;
  ASSERT_TRUE(P1.Unmarshal(cat({be32(1), be32(2)})).ok());
  negP.ScalarMult(P1, Order - 1);
  G2 Q;
  ASSERT_TRUE(Q.Unmarshal(g2Gen).ok());
  const std::vector<G1> a = {P1, negP, P1};
  const std::vector<G2> b = {Q, Q, Q};
  int asked = 0;
  EXPECT_EQ(PairingCheckUntil({P1, negP}, {Q, Q}, [&] { return ++asked > 5; }), std::optional<bool>(true));
  EXPECT_EQ(asked, 1);
  asked = 0;
  // P, -P, P leaves one e(P, Q) over, so the expected answer is false, which must stay distinct
  // from the empty optional of a stopped check.
  EXPECT_EQ(PairingCheckUntil(a, b, [&] { return ++asked > 5; }), std::optional<bool>(PairingCheck(a, b)));
  EXPECT_EQ(asked, 2);
  asked = 0;
  EXPECT_EQ(PairingCheckUntil(a, b, [&] { return ++asked == 2; }), std::nullopt);
  EXPECT_EQ(asked, 2);
}

TEST(Vectors, AddMulPairing) {
  struct Suite {
    const char* file;
    Out (*run)(In);
  };
  const Suite suites[] = {{"ecadd.json", ecAdd}, {"ecmul.json", ecMul}, {"ecpairing.json", ecPairing}};
  for (const auto& s : suites) {
    int n = 0;
    for (const auto& c : load(s.file)) {
      Bytes in = hex(c["input"].get<std::string>());
      auto out = s.run(in);
      // A null expectation marks input the operation must reject.
      if (c["expected"].is_null()) {
        EXPECT_FALSE(out.ok()) << c["name"];
      } else {
        ASSERT_TRUE(out.ok()) << c["name"] << ": " << out.error().text();
        EXPECT_EQ(tohex(*out), c["expected"].get<std::string>()) << c["name"];
      }
      ++n;
    }
    // Without this an empty vector file would pass unnoticed.
    EXPECT_GT(n, 0);
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::crypto::bn256
