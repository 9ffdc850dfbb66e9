/*
 * Checks the Dilithium package from its arithmetic up to whole signatures. The lower tests call
 * the internal functions directly and compare them with schoolbook sums, defining identities or
 * the separate sponge in crypto/sha3. The upper ones run key generation, signing and verification,
 * mostly with keys from fixed seeds so that a failure repeats. Malformed signatures are made by
 * overwriting bytes of a valid one at known offsets, then given to the decoder, to Verify or to
 * both.
 */
#include "crypto/dilithium/dilithium.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/dilithium/params.h"
#include "crypto/sha3/sha3.h"

namespace qc::crypto::dilithium {
namespace {

// A view, not a copy: the string must outlive the call that uses it, as a temporary in the same
// expression does.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

KeyPair keys_from(uint8_t b) {
  uint8_t seed[32];
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(b + 7 * i);
  auto kp = GenerateKeyFromSeed(std::span<const uint8_t, 32>(seed, 32));
  EXPECT_TRUE(kp.ok());
  return *kp;
}

TEST(DilithiumArith, Constants) {
  EXPECT_EQ(zetas[1], 25847u);
  EXPECT_EQ(zetas[2], 5771523u);
  EXPECT_EQ(zetas[3], 7861508u);
  EXPECT_EQ(zetas[4], 237124u);
  EXPECT_EQ(zetas_inv[0], 6403635u);
  EXPECT_EQ(zetas_inv[1], 846154u);
  EXPECT_EQ(zetas_inv[2], 6979993u);
  EXPECT_EQ((uint64_t(1) << 32) % dlth_q, mont);
  EXPECT_EQ(static_cast<uint32_t>(qinv * dlth_q), 0xFFFFFFFFu);
  // 1753 has order 512.
  uint64_t x = 1;
  for (int i = 0; i < 256; i++) x = x * 1753 % dlth_q;
  EXPECT_EQ(x, dlth_q - 1);
  // 41978 = 2^64 / 256 mod q.
  EXPECT_EQ(41978ull * 256 % dlth_q, uint64_t(mont) * mont % dlth_q);
}

TEST(DilithiumArith, NttProductEqualsSchoolbook) {
  std::mt19937 rng(1);
  for (int trial = 0; trial < 5; trial++) {
    uint32_t a[256], b[256];
    for (auto& v : a) v = rng() % dlth_q;
    for (auto& v : b) v = rng() % dlth_q;
    std::vector<uint64_t> want(256, 0);
    for (int i = 0; i < 256; i++) {
      for (int j = 0; j < 256; j++) {
        uint64_t p = uint64_t(a[i]) * b[j] % dlth_q;
        int k = i + j;
        // X^256 is -1 in this ring, so a term past 255 wraps with its sign changed: i = 200, j =
        // 100 subtracts p from want[44]. Adding q first keeps the unsigned difference from going
        // below zero.
        if (k >= 256) want[k - 256] = (want[k - 256] + dlth_q - p) % dlth_q;
        else want[k] = (want[k] + p) % dlth_q;
      }
    }
    // Both transforms overwrite their input, so want has to be complete by now.
    ntt(a);
    ntt(b);
    uint32_t c[256];
    // Each reduced product carries a factor 2^-32, which invntt_frominvmont has to cancel for c to
    // match the plain products in want.
    for (int i = 0; i < 256; i++) c[i] = montgomery_reduce(uint64_t(a[i]) * b[i]);
    invntt_frominvmont(c);
    for (int i = 0; i < 256; i++) ASSERT_EQ(freeze(c[i]), want[i]) << i;
  }
}

TEST(DilithiumArith, RoundingAndHints) {
  for (uint32_t a = 0; a < dlth_q; a += 997) {
    uint32_t a0;
    // The low part comes back as q + c0, which keeps it unsigned: a = 8973 splits into a1 = 1 and
    // c0 = -7411, stored as 8373006.
    uint32_t a1 = power2round(a, &a0);
    int32_t c0 = static_cast<int32_t>(a0) - static_cast<int32_t>(dlth_q);
    EXPECT_GE(c0, -8191);
    EXPECT_LE(c0, 8192);
    EXPECT_EQ(int64_t(a1) * 16384 + c0, a);
    a1 = decompose(a, &a0);
    c0 = static_cast<int32_t>(a0) - static_cast<int32_t>(dlth_q);
    EXPECT_LE(a1, 15u);
    EXPECT_EQ((int64_t(a1) * alpha + c0 + dlth_q) % dlth_q, a);
  }
  uint32_t a0;
  // q - 1 is 16 * alpha, which would give a high part of 16; it wraps to 0 instead, and the low
  // part makes up for it as -1.
  EXPECT_EQ(decompose(dlth_q - 1, &a0), 0u);  // the border case
  EXPECT_EQ(static_cast<int32_t>(a0 - dlth_q), -1);
  // With |LowBits(r)| < gamma2 - beta and a shift below gamma2, the hint
  // recovers HighBits(r) from the shifted value (what verification relies on).
  std::mt19937 rng(2);
  int crossed = 0;
  for (int i = 0; i < 20000; i++) {
    uint32_t r = rng() % dlth_q, t;
    uint32_t hr = decompose(r, &t);
    int32_t r0 = static_cast<int32_t>(t - dlth_q);
    if (r0 <= -static_cast<int32_t>(gamma2 - beta) || r0 >= static_cast<int32_t>(gamma2 - beta)) continue;
    uint32_t d = rng() % gamma2;
    uint32_t s = (r + (rng() & 1 ? d : dlth_q - d)) % dlth_q;
    unsigned hint = make_hint(r, s);
    crossed += hint;
    ASSERT_EQ(use_hint(s, hint), hr) << r << " " << s;
  }
  // Enough hints must be 1, or the sample would scarcely reach the case where the shift moves r
  // into another high part.
  EXPECT_GT(crossed, 100);
  // Norm test on centred values: 523600 passes, 523601 fails.
  poly p{};
  p.coeffs[5] = 523600;
  EXPECT_EQ(poly_chknorm(&p, gamma1 - beta), 0);
  p.coeffs[5] = dlth_q - 523600;
  EXPECT_EQ(poly_chknorm(&p, gamma1 - beta), 0);
  p.coeffs[5] = 523601;
  EXPECT_EQ(poly_chknorm(&p, gamma1 - beta), 1);
  p.coeffs[5] = dlth_q - 523601;
  EXPECT_EQ(poly_chknorm(&p, gamma1 - beta), 1);
}

TEST(DilithiumSponge, MatchesTheSharedSponge) {
  namespace sha3 = qc::crypto::sha3;
  uint8_t out[32];
  shake256(out, 32, nullptr, 0);
  const uint8_t empty256[8] = {0x46, 0xb9, 0xdd, 0x2b, 0x0b, 0xa8, 0x8d, 0x13};
  EXPECT_EQ(0, std::memcmp(out, empty256, 8));
  shake128(out, 32, nullptr, 0);
  const uint8_t empty128[8] = {0x7f, 0x9c, 0x2b, 0xa4, 0xe8, 0x8f, 0x82, 0x7d};
  EXPECT_EQ(0, std::memcmp(out, empty128, 8));
  std::mt19937 rng(3);
  // Lengths around the two rates, 136 and 168: one byte short leaves a single byte for all the
  // padding, while a full block needs a further one for padding alone.
  for (size_t len : {1, 135, 136, 137, 167, 168, 169, 500, 1000}) {
    std::vector<uint8_t> in(len);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    for (int rate : {136, 168}) {
      size_t outlen = 1 + rng() % 700;
      std::vector<uint8_t> mine(outlen), ref(outlen);
      if (rate == 136) shake256(mine.data(), outlen, in.data(), len);
      else shake128(mine.data(), outlen, in.data(), len);
      sha3::state st(rate, 0, sha3::dsbyteSHAKE);
      ASSERT_FALSE(st.Write(std::span<const uint8_t>(in)));
      st.Read(ref);
      EXPECT_EQ(mine, ref) << len << " " << rate;
    }
  }
}

TEST(Dilithium, KeysSignaturesAndSizes) {
  KeyPair kp = keys_from(1);
  ASSERT_EQ(kp.pk.size(), 1760u);
  ASSERT_EQ(kp.sk.size(), 3856u);
  EXPECT_EQ(0, std::memcmp(kp.pk.data(), kp.sk.data(), 32));  // rho
  uint8_t tr[48];
  shake256(tr, 48, kp.pk.data(), 1760);
  EXPECT_EQ(0, std::memcmp(tr, kp.sk.data() + 64, 48));
  KeyPair again = keys_from(1);
  EXPECT_EQ(kp.pk, again.pk);
  EXPECT_EQ(kp.sk, again.sk);
  for (const std::string& m : {std::string(), std::string("hello"), std::string(5000, 'z')}) {
    auto s = Sign(kp.sk, bytes(m));
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->size(), 3366u);
    EXPECT_TRUE(Verify(kp.pk, bytes(m), *s));
    EXPECT_FALSE(Verify(kp.pk, bytes(m + "!"), *s));
    auto s2 = Sign(kp.sk, bytes(m));
    EXPECT_EQ(*s, *s2);
  }
  auto a = Sign(kp.sk, bytes("one"));
  auto b = Sign(kp.sk, bytes("onf"));
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(Verify(keys_from(2).pk, bytes("one"), *a));
  // Lengths other than 3366 are refused at once.
  std::vector<uint8_t> s3365(a->begin(), a->end() - 1), s3367(*a);
  s3367.push_back(0);
  EXPECT_FALSE(Verify(kp.pk, bytes("one"), s3365));
  EXPECT_FALSE(Verify(kp.pk, bytes("one"), s3367));
  // A longer public key is read by its first 1760 bytes only.
  auto longpk = kp.pk;
  longpk.resize(1800, 0xEE);
  EXPECT_TRUE(Verify(longpk, bytes("one"), *a));
  std::vector<uint8_t> shortpk(kp.pk.begin(), kp.pk.end() - 1);
  EXPECT_FALSE(Verify(shortpk, bytes("one"), *a));
  // A secret key whose tr does not belong to the public key signs in vain.
  auto badsk = kp.sk;
  // Byte 64 is the first of tr. Signing mixes the message with this stored tr, while Verify
  // derives its own from the public key, so the two work on different digests.
  badsk[64] ^= 1;
  auto s4 = Sign(badsk, bytes("one"));
  ASSERT_TRUE(s4.ok());
  EXPECT_FALSE(Verify(kp.pk, bytes("one"), *s4));
  // Secret keys of the wrong length are refused.
  std::vector<uint8_t> shortsk(kp.sk.begin(), kp.sk.end() - 1);
  auto s5 = Sign(shortsk, bytes("one"));
  ASSERT_FALSE(s5.ok());
  EXPECT_EQ(s5.error().text(), "dilithium: bad secret key length: 3855");
}

// Gives at most 10 bytes a call and 20 in all, so a 32-byte seed can never be filled. A short read
// returns its count together with the error, whose text GenerateKey must pass on.
class DryReader : public rand::IReader {
 public:
  size_t Read(std::span<uint8_t> buf, Error& err) override {
    size_t n = buf.size() < 10 ? buf.size() : 10;
    for (size_t i = 0; i < n; i++) buf[i] = 1;
    if (given_ + n > 20) n = given_ < 20 ? 20 - given_ : 0;
    given_ += n;
    if (n < buf.size()) err = Error::Text("dry");
    return n;
  }

 private:
  size_t given_ = 0;
};

TEST(Dilithium, GenerateKeyReadsItsSeed) {
  DryReader dry;
  auto kp = GenerateKey(&dry);
  ASSERT_FALSE(kp.ok());
  EXPECT_EQ(kp.error().text(), "dry");
  auto sys = GenerateKey(nullptr);
  ASSERT_TRUE(sys.ok());
  auto s = Sign(sys->sk, bytes("x"));
  EXPECT_TRUE(Verify(sys->pk, bytes("x"), *s));
}

TEST(Dilithium, MalformedHintsAndChallengesAreRejected) {
  KeyPair kp = keys_from(3);
  auto sig = *Sign(kp.sk, bytes("hints"));
  polyvecl z;
  polyveck h;
  poly c;
  ASSERT_TRUE(unpack_sig(&z, &h, &c, sig.data()));
  int nonzero = 0;
  for (auto v : c.coeffs) nonzero += v != 0;
  EXPECT_EQ(nonzero, 60);
  // z takes 5 * 640 = 3200 bytes and the hint indices 120, so the six counts start at 3320, the
  // 32-byte challenge map at 3326 and the sign word at 3358.
  const size_t H = 3200, C = 3320;
  // The counts are running totals: polynomial i owns the indices from counts[i - 1] up to
  // counts[i]. With {1, 2, ...} the indices {3, 3} go one each to the first two polynomials, which
  // is allowed; within one polynomial they must rise strictly.
  struct Case {
    const char* name;
    std::vector<uint8_t> idx;
    std::vector<uint8_t> counts;
    bool ok;
  } cases[] = {
      {"well formed", {3, 7}, {2, 2, 2, 2, 2, 2}, true},
      {"same index in two polynomials", {3, 3}, {1, 2, 2, 2, 2, 2}, true},
      {"count decreases", {3, 7}, {2, 1, 2, 2, 2, 2}, false},
      {"count above 120", {3, 7}, {121, 121, 121, 121, 121, 121}, false},
      {"indices not increasing", {7, 3}, {2, 2, 2, 2, 2, 2}, false},
      {"repeated index", {5, 5}, {2, 2, 2, 2, 2, 2}, false},
      {"byte after the last count", {3, 7, 9}, {2, 2, 2, 2, 2, 2}, false},
      {"all 120", std::vector<uint8_t>(), {0, 0, 0, 0, 0, 120}, true},
  };
  for (auto& cs : cases) {
    auto s = sig;
    // Clears the 120 index bytes and 6 counts, since index bytes after the last count must be
    // zero.
    std::memset(s.data() + H, 0, 126);
    if (std::string(cs.name) == "all 120") {
      for (int i = 0; i < 120; i++) cs.idx.push_back(static_cast<uint8_t>(i * 2));
    }
    for (size_t i = 0; i < cs.idx.size(); i++) s[H + i] = cs.idx[i];
    for (size_t i = 0; i < 6; i++) s[C + i] = cs.counts[i];
    EXPECT_EQ(unpack_sig(&z, &h, &c, s.data()), cs.ok) << cs.name;
    // Even the well-formed hints are not those this signature was made with, so Verify refuses
    // every case.
    EXPECT_FALSE(Verify(kp.pk, bytes("hints"), s)) << cs.name;
  }
  // Sign word with any of its top 4 bits set.
  for (int bit = 60; bit < 64; bit++) {
    auto s = sig;
    // The 60 nonzero coefficients use sign bits 0 to 59. Bit 60 lies in byte 3358 + 7 = 3365 under
    // mask 0x10.
    s[3358 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(unpack_sig(&z, &h, &c, s.data())) << bit;
    EXPECT_FALSE(Verify(kp.pk, bytes("hints"), s)) << bit;
  }
  // A z coefficient just out of range fails; the true signature verifies.
  EXPECT_TRUE(Verify(kp.pk, bytes("hints"), sig));
  auto zbad = sig;
  // field value v = gamma1 - 1 - z with z = -523601: v = 1047376.
  uint32_t v = 1047376;
  zbad[0] = static_cast<uint8_t>(v);
  zbad[1] = static_cast<uint8_t>(v >> 8);
  // A coefficient takes 20 bits, so this byte is shared: the low half gets the top of v (0xF), the
  // high half belongs to the next coefficient and is kept.
  zbad[2] = static_cast<uint8_t>((zbad[2] & 0xF0) | ((v >> 16) & 0x0F));
  EXPECT_FALSE(Verify(kp.pk, bytes("hints"), zbad));
  // Every single-byte change of a valid signature is rejected.
  std::mt19937 rng(4);
  for (int i = 0; i < 200; i++) {
    auto s = sig;
    size_t pos = rng() % s.size();
    // The mask runs from 1 to 255, never 0, so the byte really changes.
    s[pos] ^= static_cast<uint8_t>(1 + rng() % 255);
    EXPECT_FALSE(Verify(kp.pk, bytes("hints"), s)) << pos;
  }
}

}  // namespace
}  // namespace qc::crypto::dilithium
