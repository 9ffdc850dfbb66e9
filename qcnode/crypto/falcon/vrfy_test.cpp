// Arithmetic modulo 12289 and the verifier's refusals.
#include "crypto/falcon/vrfy.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/falcon/codec.h"

namespace qc::crypto::falcon {
namespace {

TEST(ModQ, Constants) {
  EXPECT_EQ((1u << 16) % 12289, MQ_R);
  EXPECT_EQ(MQ_R, 4091u);
  EXPECT_EQ((uint64_t(1) << 32) % 12289, MQ_R2);
  EXPECT_EQ(MQ_R2, 10952u);
  EXPECT_EQ((12289u * MQ_Q0I) & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(GMb[0], 4091);
  EXPECT_EQ(iGMb[0], 4091);
  // Index 1 reversed over ten bits is 512, so this entry is R * 7^512. Since 7^1024 = -1, the
  // inverse power is the negative, and 7888 + 4401 = 12289.
  EXPECT_EQ(GMb[1], 7888);
  EXPECT_EQ(iGMb[1], 4401);
  // 7 has order exactly 2048.
  uint32_t x = 1;
  // Reaching -1 after 1024 steps shows that the order divides 2048 but not 1024, which leaves 2048
  // itself.
  for (int i = 0; i < 1024; i++) x = x * 7 % 12289;
  EXPECT_EQ(x, 12288u);
}

TEST(ModQ, SingleValueOperations) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; i++) {
    uint32_t a = rng() % 12289, b = rng() % 12289;
    EXPECT_EQ(mq_add(a, b), (a + b) % 12289);
    EXPECT_EQ(mq_sub(a, b), (a + 12289 - b) % 12289);
    // The inner call yields a * R and the outer one cancels R. The product a * b is at most
    // 12288^2, which fits 32 bits.
    EXPECT_EQ(mq_montymul(mq_montymul(a, MQ_R2), b), a * b % 12289);
    if (b != 0) {
      EXPECT_EQ(mq_div_12289(a, b) * b % 12289, a);
    }
  }
  // Division by zero gives 0, which is why falcon_compute_public tests its slots before dividing.
  EXPECT_EQ(mq_div_12289(5, 0), 0u);
}

// Covers each degree from 2 to 1024, since the smaller transforms use a prefix of the same twiddle
// tables.
TEST(ModQ, NttRoundTripAndProduct) {
  std::mt19937 rng(8);
  for (unsigned logn = 1; logn <= 10; logn++) {
    size_t n = size_t(1) << logn;
    std::vector<uint16_t> a(n), b(n), c(n);
    for (auto& v : a) v = static_cast<uint16_t>(rng() % 12289);
    for (auto& v : b) v = static_cast<uint16_t>(rng() % 12289);
    c = a;
    mq_NTT(c.data(), logn);
    mq_iNTT(c.data(), logn);
    ASSERT_EQ(c, a) << logn;
    // Product through the transform equals the schoolbook product mod X^n + 1.
    std::vector<uint64_t> want(n, 0);
    for (size_t i = 0; i < n; i++) {
      for (size_t j = 0; j < n; j++) {
        uint64_t p = uint64_t(a[i]) * b[j] % 12289;
        size_t k = i + j;
        // X^n equals -1, so a product that passes the top degree returns at k - n with its sign
        // flipped. For n = 2, a[1] * b[1] is subtracted from want[0].
        if (k >= n) want[k - n] = (want[k - n] + 12289 - p) % 12289;
        else want[k] = (want[k] + p) % 12289;
      }
    }
    std::vector<uint16_t> ta = a, tb = b;
    mq_NTT(ta.data(), logn);
    mq_NTT(tb.data(), logn);
    // Exactly one factor is scaled by R: the pointwise Montgomery product divides by R once, so
    // scaling both would leave a stray R.
    mq_poly_tomonty(tb.data(), logn);
    mq_poly_montymul_ntt(ta.data(), tb.data(), logn);
    mq_iNTT(ta.data(), logn);
    for (size_t k = 0; k < n; k++) ASSERT_EQ(ta[k], want[k]) << logn << " " << k;
  }
}

// Encodes random coefficients below q behind the header 0x0A. The key is well formed without
// belonging to a secret key, which is enough for the refusal tests.
std::vector<uint8_t> valid_public_key(std::mt19937& rng) {
  std::vector<uint16_t> h(1024);
  for (auto& v : h) v = static_cast<uint16_t>(rng() % 12289);
  std::vector<uint8_t> pk(1793);
  pk[0] = 0x0A;
  falcon_encode_12289(pk.data() + 1, 1792, h.data(), 10);
  return pk;
}

TEST(Verifier, PublicKeyRefusals) {
  std::mt19937 rng(9);
  auto pk = valid_public_key(rng);
  falcon_vrfy fv;
  falcon_vrfy_init(&fv);
  // The missing key is reported before the body is looked at, so the content passed here does not
  // matter.
  EXPECT_EQ(falcon_vrfy_verify(&fv, pk.data(), 100), -2);
  EXPECT_EQ(falcon_vrfy_set_public_key(&fv, pk.data(), pk.size()), 1);
  EXPECT_EQ(fv.logn, 10u);
  // 0x00 and 0x0B are degrees out of range, and 0x1A, 0x8A and 0x4A set bits that must be zero.
  // 0x09 is a legal header, but 512 coefficients take 896 bytes and not 1792.
  for (uint8_t hdr : {0x00, 0x0B, 0x1A, 0x8A, 0x09, 0x4A}) {
    auto bad = pk;
    bad[0] = hdr;
    EXPECT_EQ(falcon_vrfy_set_public_key(&fv, bad.data(), bad.size()), 0) << int(hdr);
    EXPECT_EQ(fv.logn, 0u);
  }
  auto bad = pk;
  // Fields are 14 bits wide with the high bits first, so a leading 0xFF gives at least 255 * 64 =
  // 16320, above q.
  bad[1] = 0xFF;  // first field >= 16320
  EXPECT_EQ(falcon_vrfy_set_public_key(&fv, bad.data(), bad.size()), 0);
  EXPECT_EQ(falcon_vrfy_set_public_key(&fv, pk.data(), 1), 0);
  EXPECT_EQ(falcon_vrfy_set_public_key(&fv, pk.data(), 1792), 0);
}

TEST(Verifier, BodyRefusals) {
  std::mt19937 rng(10);
  auto pk = valid_public_key(rng);
  std::vector<int16_t> s2(1024, 0);
  std::vector<uint8_t> body(1300, 0);
  // An all-zero s2 encoded with compression 1 is a well-formed body under header 0x2A; len
  // includes that header byte.
  size_t len = falcon_encode_small(body.data() + 1, body.size() - 1, 1, 12289, s2.data(), 10) + 1;
  struct {
    uint8_t hdr;
    size_t len;
    int want;
  } cases[] = {{0x2A, 2, -1}, {0x2A, 1, -1}, {0x3A, len, -1}, {0x2B, len, -1}, {0x4A, len, -1},
               {0x6A, len, -1}, {0xAA, len, -1}, {0x0A, len, -1}, {0x2A, len + 1, -1}, {0x2A, len - 1, -1}};
  for (auto c : cases) {
    // Each case gets a new context, because verification may finish the hash state.
    falcon_vrfy fv;
    falcon_vrfy_init(&fv);
    ASSERT_EQ(falcon_vrfy_set_public_key(&fv, pk.data(), pk.size()), 1);
    falcon_vrfy_start(&fv, "nonce", 5);
    body[0] = c.hdr;
    EXPECT_EQ(falcon_vrfy_verify(&fv, body.data(), c.len), c.want) << int(c.hdr) << " " << c.len;
  }
}

TEST(Verifier, LargeCoefficientFailsTheNormTest) {
  // |s2[0]| >= 9332 alone exceeds the bound, whatever s1 is.
  std::vector<uint16_t> c0(1024, 0), h(1024, 0);
  std::vector<int16_t> s2(1024, 0);
  s2[0] = 9332;
  // With h = 1 and c0 = 0, s1 is s2 modulo q, centred: 9332 becomes -2957. Clearing s2[0] makes
  // both vectors zero, and the same call then accepts.
  h[0] = 1;
  mq_NTT(h.data(), 10);
  mq_poly_tomonty(h.data(), 10);
  EXPECT_EQ(falcon_vrfy_verify_raw(c0.data(), s2.data(), h.data(), 10, 0), 0);
  s2[0] = 0;
  EXPECT_EQ(falcon_vrfy_verify_raw(c0.data(), s2.data(), h.data(), 10, 0), 1);
}

TEST(Verifier, ComputePublic) {
  std::mt19937 rng(11);
  std::vector<int16_t> f(1024), g(1024);
  for (auto& v : f) v = static_cast<int16_t>(static_cast<int>(rng() % 11) - 5);
  for (auto& v : g) v = static_cast<int16_t>(static_cast<int>(rng() % 11) - 5);
  std::vector<uint16_t> h(1024);
  ASSERT_EQ(falcon_compute_public(h.data(), f.data(), g.data(), 10, 0), 1);
  // h*f = g mod q, checked by a schoolbook product.
  for (size_t k = 0; k < 1024; k += 97) {
    int64_t acc = 0;
    for (size_t i = 0; i < 1024; i++) {
      // Coefficient k of h * f collects the pairs with i + j = k, and with a minus sign those with
      // i + j = k + 1024. The step of 97 samples 11 coefficients.
      size_t j = (k + 1024 - i) % 1024;
      int64_t p = int64_t(h[i]) * f[j];
      acc += (i <= k) ? p : -p;
    }
    EXPECT_EQ(((acc % 12289) + 12289) % 12289, (g[k] + 12289) % 12289);
  }
  // An f whose transform has a zero slot is not invertible.
  std::vector<uint16_t> t(1024);
  // Building the transform first puts the zero exactly in slot 17, with the other slots nonzero.
  // The inverse transform and centring turn it into signed coefficients, and falcon_compute_public
  // meets the zero again when it transforms them.
  for (auto& v : t) v = static_cast<uint16_t>(1 + rng() % 12288);
  t[17] = 0;
  mq_iNTT(t.data(), 10);
  std::vector<int16_t> z(1024);
  for (size_t u = 0; u < 1024; u++) z[u] = static_cast<int16_t>(t[u] > 6144 ? int(t[u]) - 12289 : int(t[u]));
  EXPECT_EQ(falcon_compute_public(h.data(), z.data(), g.data(), 10, 0), 0);
}

}  // namespace
}  // namespace qc::crypto::falcon
