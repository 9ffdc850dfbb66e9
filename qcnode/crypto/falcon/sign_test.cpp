// The signing engine: sampler tables, samplers and deterministic signing.
#include "crypto/falcon/sign.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cstring>
#include <vector>

#include "crypto/falcon/keygen.h"
#include "crypto/falcon/tables.h"
#include "crypto/falcon/vrfy.h"

namespace qc::crypto::falcon {
namespace {

// Recomputes the sampler's 28 thresholds at 600-bit precision and compares each one as a 136-bit
// integer. The first six are split into a top byte in cdf8 and two 64-bit words in cdfs; from k =
// 6 the top byte is zero and cdf0 holds just the two words.
TEST(Sampler, SigmaAndCumulativeTable) {
  EXPECT_NEAR(falcon_sigma().v, 171.826431319515, 1e-11);
  EXPECT_EQ(falcon_sigma().v, std::sqrt(12289.0) * (155.0 / 100.0));
  // T(k) = round(2^136 * sum_{z>k} e^(-z^2/8) / sum_{z>=0} e^(-z^2/8)).
  mpfr_t tot, part, x;
  mpfr_inits2(600, tot, part, x, (mpfr_ptr)0);
  mpfr_set_ui(tot, 0, MPFR_RNDN);
  std::vector<double> unused;
  // Cutting the sum at 300 terms changes nothing here: the first dropped term is e^(-11250), far
  // below what 600 bits resolve next to a sum above 1.
  for (int z = 0; z < 300; z++) {
    mpfr_set_si(x, -z * z, MPFR_RNDN);
    mpfr_div_ui(x, x, 8, MPFR_RNDN);
    mpfr_exp(x, x, MPFR_RNDN);
    mpfr_add(tot, tot, x, MPFR_RNDN);
  }
  mpz_t T, want;
  mpz_inits(T, want, nullptr);
  for (int k = 0; k < 28; k++) {
    mpfr_set_ui(part, 0, MPFR_RNDN);
    for (int z = 299; z > k; z--) {
      mpfr_set_si(x, -z * z, MPFR_RNDN);
      mpfr_div_ui(x, x, 8, MPFR_RNDN);
      mpfr_exp(x, x, MPFR_RNDN);
      mpfr_add(part, part, x, MPFR_RNDN);
    }
    mpfr_div(part, part, tot, MPFR_RNDN);
    mpfr_mul_2ui(part, part, 136, MPFR_RNDN);
    mpfr_rint(part, part, MPFR_RNDN);
    mpfr_get_z(want, part, MPFR_RNDN);
    // T(k) is rebuilt as top * 2^128 + hi * 2^64 + lo. cdf0 starts at k = 6, so k = 27 reads
    // cdf0[21].
    uint64_t top = k < 6 ? cdf8[k] : 0;
    uint64_t hi = k < 6 ? cdfs[k][0] : cdf0[k - 6][0];
    uint64_t lo = k < 6 ? cdfs[k][1] : cdf0[k - 6][1];
    mpz_set_ui(T, top);
    mpz_mul_2exp(T, T, 64);
    mpz_add_ui(T, T, hi);
    mpz_mul_2exp(T, T, 64);
    mpz_add_ui(T, T, lo);
    EXPECT_EQ(mpz_cmp(T, want), 0) << k;
  }
  mpz_clears(T, want, nullptr);
  mpfr_clears(tot, part, x, (mpfr_ptr)0);
  const uint8_t top8[6] = {170, 95, 44, 16, 4, 1};
  EXPECT_EQ(0, std::memcmp(cdf8, top8, 6));
  EXPECT_EQ(cdfs[0][0], 0xdad36d39cf644410u);
  EXPECT_EQ(cdfs[0][1], 0x27f340efbfd6de87u);
  EXPECT_EQ(cdf0[0][0], 0x37f43b9699982823u);
  EXPECT_EQ(cdf0[0][1], 0x9787999311d187bfu);
  // T(26) = 8 and T(27) = 0. No draw lies below zero, so counting the thresholds above a draw
  // gives 27 at most.
  EXPECT_EQ(cdf0[20][0], 0u);
  EXPECT_EQ(cdf0[20][1], 8u);
  EXPECT_EQ(cdf0[21][0], 0u);
  EXPECT_EQ(cdf0[21][1], 0u);
}

// Builds a generator whose next bytes are the given ones followed by zeros, because the whole
// struct is cleared first and reading starts at ptr 0. The list must fit in buf.
prng scripted(std::initializer_list<uint8_t> first) {
  prng p;
  std::memset(&p, 0, sizeof p);
  p._type = 1;
  size_t i = 0;
  for (uint8_t b : first) p.buf[i++] = b;
  p.ptr = 0;
  return p;
}

// The expected samples equal the number of thresholds T(k) above a 136-bit draw whose top byte is
// read first. A top byte of 171 or more exceeds cdf8[0] = 170, so the loop expects 0.
TEST(Sampler, BaseSamplerAndBernoulli) {
  for (int a = 171; a < 256; a++) {
    prng p = scripted({static_cast<uint8_t>(a)});
    EXPECT_EQ(gaussian0_sampler(&p), 0);
  }
  // Top byte 0 is below all six entries of cdf8, while the 0xFF bytes after it put the draw above
  // T(6), which gives 6.
  prng p6 = scripted({0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF});
  EXPECT_EQ(gaussian0_sampler(&p6), 6);
  prng p27 = scripted({0});
  EXPECT_EQ(gaussian0_sampler(&p27), 27);
  // 96 is below 170 but above 95, so T(0) alone exceeds the draw.
  prng p1 = scripted({95 + 1});
  EXPECT_EQ(gaussian0_sampler(&p1), 1);
  // A tie on the top byte decides on the next 128 bits (little-endian words).
  prng tie = scripted({170});
  EXPECT_EQ(gaussian0_sampler(&tie), 1);  // all-zero low bits are below cdfs[0]

  // At exponent 0 a draw of eight 0xFF bytes is refused, while 0xFE in third place makes the draw
  // smaller and it is accepted.
  prng all_ff = scripted({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(BerExp(&all_ff, fpr_zero), 0);
  prng not_ff = scripted({0xFF, 0xFF, 0xFE});
  EXPECT_EQ(BerExp(&not_ff, fpr_zero), 1);
  fpr big = fpr_mul(fpr_of(45), fpr_log2);
  prng nz = scripted({1});
  EXPECT_EQ(BerExp(&nz, big), 0);
  prng z = scripted({0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(BerExp(&z, big), 1);
}

// The fixed seed makes every test work on the same key pair of degree 1024. The public key is a
// header byte plus 1024 * 14 / 8 = 1792 bytes; the secret key is a header byte plus 8192 bytes.
std::vector<uint8_t> test_secret_key(std::vector<uint8_t>* pk_out = nullptr) {
  auto fk = falcon_keygen_new(10, 0);
  uint8_t seed[48] = {42};
  falcon_keygen_set_seed(fk.get(), seed, 48, 1);
  std::vector<uint8_t> sk(8193), pk(1793);
  size_t sl = sk.size(), pl = pk.size();
  EXPECT_EQ(falcon_keygen_make(fk.get(), 0, sk.data(), &sl, pk.data(), &pl), 1);
  if (pk_out) *pk_out = pk;
  return sk;
}

// Runs one complete signature on a fresh engine: seed, load the key, start, update, generate. The
// nonce comes back through the array and is not part of the returned body, which is trimmed from
// its 1288-byte capacity to the length written.
std::vector<uint8_t> sign_with_seed(const std::vector<uint8_t>& sk, uint8_t seed_byte, const char* msg,
                                    uint8_t nonce[40]) {
  auto fs = falcon_sign_new();
  uint8_t seed[48];
  std::memset(seed, seed_byte, sizeof seed);
  falcon_sign_set_seed(fs.get(), seed, 48, 1);
  EXPECT_EQ(falcon_sign_set_private_key(fs.get(), sk.data(), sk.size()), 1);
  EXPECT_EQ(falcon_sign_start(fs.get(), nonce), 1);
  falcon_sign_update(fs.get(), msg, std::strlen(msg));
  std::vector<uint8_t> body(1288);
  size_t len = falcon_sign_generate(fs.get(), body.data(), body.size(), 1);
  EXPECT_GT(len, 0u);
  body.resize(len);
  return body;
}

TEST(Signer, SameSeedSameSignatureAndItVerifies) {
  std::vector<uint8_t> pk;
  auto sk = test_secret_key(&pk);
  uint8_t n1[40], n2[40], n3[40];
  auto b1 = sign_with_seed(sk, 1, "message", n1);
  auto b2 = sign_with_seed(sk, 1, "message", n2);
  auto b3 = sign_with_seed(sk, 2, "message", n3);
  EXPECT_EQ(b1, b2);
  EXPECT_EQ(0, std::memcmp(n1, n2, 40));
  EXPECT_NE(0, std::memcmp(n1, n3, 40));
  // 0x2A is 0x20 | 0x0A: compression type 1 in bits 5 and 6, and logn 10 in the low four bits.
  EXPECT_EQ(b1[0], 0x2A);
  falcon_vrfy fv;
  falcon_vrfy_init(&fv);
  ASSERT_EQ(falcon_vrfy_set_public_key(&fv, pk.data(), pk.size()), 1);
  falcon_vrfy_start(&fv, n1, 40);
  falcon_vrfy_update(&fv, "message", 7);
  EXPECT_EQ(falcon_vrfy_verify(&fv, b1.data(), b1.size()), 1);
}

TEST(Signer, StateAndKeyRefusals) {
  auto sk = test_secret_key();
  auto fs = falcon_sign_new();
  uint8_t nonce[40];
  uint8_t body[1288];
  EXPECT_EQ(falcon_sign_start(fs.get(), nonce), 0);  // not seeded
  EXPECT_EQ(falcon_sign_generate(fs.get(), body, sizeof body, 1), 0u);  // no key
  uint8_t seed[48] = {};
  falcon_sign_set_seed(fs.get(), seed, 48, 1);
  // Each header breaks one rule: 0x1A sets bit 4, 0x8A sets bit 7, and 0x00 and 0x0B carry degrees
  // outside 1..10. logn must read 0 after a refusal.
  for (uint8_t hdr : {0x1A, 0x8A, 0x00, 0x0B}) {
    auto bad = sk;
    bad[0] = hdr;
    EXPECT_EQ(falcon_sign_set_private_key(fs.get(), bad.data(), bad.size()), 0) << int(hdr);
    EXPECT_EQ(fs->logn, 0u);
  }
  auto bad = sk;
  // Bytes 0x18 0x01 form 0x1801 = 6145, one more than (12289 - 1) / 2 = 6144, the largest centred
  // value modulo q.
  bad[1] = 0x18;  // f[0] = 6145
  bad[2] = 0x01;
  EXPECT_EQ(falcon_sign_set_private_key(fs.get(), bad.data(), bad.size()), 0);
  EXPECT_EQ(falcon_sign_set_private_key(fs.get(), sk.data(), sk.size() - 1), 0);
  std::vector<uint8_t> longer(sk);
  longer.push_back(0);
  EXPECT_EQ(falcon_sign_set_private_key(fs.get(), longer.data(), longer.size()), 0);
  ASSERT_EQ(falcon_sign_set_private_key(fs.get(), sk.data(), sk.size()), 1);
  // 15 * 1024 splits into 4 * 1024 values ahead of the tree and 11 * 1024 for the tree. A node of
  // level l takes 2^l values plus two subtrees, so its size is (l + 1) * 2^l.
  EXPECT_EQ(fs->sk_len, 15u * 1024);
  EXPECT_EQ(fs->tmp_len, 7u * 1024);
  // Every leaf of the normalised tree is a positive width.
  const fpr* tree = fs->sk + 4 * 1024;
  std::vector<const fpr*> stack{tree};
  std::vector<unsigned> lg{10};
  size_t leaves = 0;
  while (!stack.empty()) {
    const fpr* t = stack.back();
    unsigned l = lg.back();
    stack.pop_back();
    lg.pop_back();
    if (l == 0) {
      EXPECT_GT(t[0].v, 0.0);
      leaves++;
      continue;
    }
    // A node's own n values come first, then its two subtrees back to back. At level 10 the
    // children therefore start at t + 1024 and t + 1024 + 5120 = t + 6144. The two stacks are
    // pushed and popped together so that each pointer keeps its level.
    size_t n = size_t(1) << l;
    stack.push_back(t + n);
    lg.push_back(l - 1);
    stack.push_back(t + n + ffLDL_treesize(l - 1));
    lg.push_back(l - 1);
  }
  EXPECT_EQ(leaves, 1024u);
  ASSERT_EQ(falcon_sign_start(fs.get(), nonce), 1);
  // Seed, key and start are all in place here, so the one-byte output buffer is what makes
  // generation return 0.
  EXPECT_EQ(falcon_sign_generate(fs.get(), body, 1, 1), 0u);
}

}  // namespace
}  // namespace qc::crypto::falcon
