// Floating-point primitives, the SHAKE256 context and the ChaCha20 generator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "crypto/falcon/fpr.h"
#include "crypto/falcon/frng.h"
#include "crypto/falcon/shake.h"

namespace qc::crypto::falcon {
namespace {

TEST(Fpr, FloorAndRint) {
  struct {
    double x;
    int32_t floor;
  } floors[] = {{-0.5, -1}, {2.0, 2}, {-2.0, -2}, {1.9999, 1}, {0.0, 0}, {-0.0, 0}, {-1e-300, -1}, {123456.75, 123456}};
  // -1e-300 must give -1, where truncation toward zero would give 0; beyond the int32_t range the
  // result saturates.
  for (auto c : floors) EXPECT_EQ(fpr_floor(FPR(c.x)), c.floor) << c.x;
  EXPECT_EQ(fpr_floor(FPR(1e300)), INT32_MAX);
  EXPECT_EQ(fpr_floor(FPR(-1e300)), INT32_MIN);
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. 0.49999999999999994 is the largest
  // double below 0.5; adding 0.5 and truncating would turn it into 1.
  struct {
    double x;
    int64_t r;
  } rints[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {-3.5, -4}, {0.49999999999999994, 0}, {1e15 + 0.5, 1000000000000000}};
  for (auto c : rints) EXPECT_EQ(fpr_rint(FPR(c.x)), c.r) << c.x;
  // 2^63 and above come out as the bit pattern of the unsigned 2^63.
  EXPECT_EQ(static_cast<uint64_t>(fpr_rint(fpr_p63)), uint64_t(1) << 63);
}

TEST(Fpr, ExpSmallAndComparisons) {
  EXPECT_EQ(fpr_exp_small(fpr_zero).v, 1.0);
  double half = fpr_exp_small(fpr_neg(fpr_log2)).v;
  // The tolerance is one step between doubles just above 0.5, which is 2^-53.
  EXPECT_LE(std::fabs(half - 0.5), std::nextafter(0.5, 1.0) - 0.5);
  // Close to e^x over the whole range the sampler uses.
  for (int i = 0; i <= 100; i++) {
    double x = -0.69314718055994530942 * i / 100;
    EXPECT_NEAR(fpr_exp_small(FPR(x)).v, std::exp(x), 4e-16) << x;
  }
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(fpr_lt(FPR(1), FPR(nan)), 0);
  EXPECT_EQ(fpr_lt(FPR(nan), FPR(1)), 0);
  EXPECT_EQ(fpr_lt(FPR(1), FPR(2)), 1);
  // 0.0 and -0.0 compare equal, so only the sign bit shows that the negation took place.
  EXPECT_TRUE(std::signbit(fpr_neg(fpr_zero).v));
  EXPECT_EQ(fpr_inverse_of(12289).v, 1.0 / 12289.0);
  EXPECT_EQ(fpr_max(FPR(nan), FPR(3)).v, 3.0);
  EXPECT_EQ(fpr_scaled(3, -2).v, 0.75);
  EXPECT_EQ(fpr_log2.v, 0.6931471805599453);
  EXPECT_EQ(fpr_p63.v, 9223372036854775808.0);
}

// Takes two digits at a time, so a lone last digit is dropped; stoul throws when a pair holds no
// number.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

struct Kat {
  std::vector<uint8_t> msg, md;
};

// A record is collected from its Len and Msg lines and stored when the digest line arrives.
// Lengths that are not whole bytes are skipped, and len returns to -1 so that a digest without a
// new Len is ignored. An unreadable file yields an empty list, which the caller's size check
// catches.
std::vector<Kat> load_kats() {
  std::ifstream in(std::string(QC_TEST_DATA_DIR) + "/ShortMsgKAT_SHAKE256.txt");
  std::vector<Kat> kats;
  std::string line;
  long len = -1;
  std::vector<uint8_t> msg;
  while (std::getline(in, line)) {
    if (line.rfind("Len = ", 0) == 0) len = std::stol(line.substr(6));
    if (line.rfind("Msg = ", 0) == 0) msg = unhex(line.substr(6));
    if (line.rfind("MD = ", 0) == 0 || line.rfind("Squeezed = ", 0) == 0) {
      if (len >= 0 && len % 8 == 0) {
        // Cuts the message to Len, so Len = 0 gives an empty message even if the Msg line carries
        // a byte.
        msg.resize(static_cast<size_t>(len / 8));
        kats.push_back({msg, unhex(line.substr(line.find('=') + 2))});
      }
      len = -1;
    }
  }
  return kats;
}

TEST(Shake, MatchesStandardVectorsForAnySplit) {
  auto kats = load_kats();
  ASSERT_GE(kats.size(), 200u);
  std::mt19937 rng(1);
  for (const auto& k : kats) {
    // Trial 0 passes everything in one call, trial 1 uses pieces of a few bytes, and trial 2 uses
    // pieces that can exceed the 136-byte block, so that a single call may cross a block boundary.
    for (int trial = 0; trial < 3; trial++) {
      shake_context sc;
      shake_init(&sc, 512);
      size_t pos = 0;
      while (pos < k.msg.size()) {
        size_t step = trial == 0 ? k.msg.size() : 1 + rng() % (trial == 1 ? 7 : 200);
        step = std::min(step, k.msg.size() - pos);
        shake_inject(&sc, k.msg.data() + pos, step);
        pos += step;
      }
      shake_flip(&sc);
      std::vector<uint8_t> out(k.md.size());
      size_t o = 0;
      while (o < out.size()) {
        size_t step = trial == 0 ? out.size() : 1 + rng() % (trial == 1 ? 5 : 300);
        step = std::min(step, out.size() - o);
        shake_extract(&sc, out.data() + o, step);
        o += step;
      }
      ASSERT_EQ(out, k.md) << "message of " << k.msg.size() << " bytes, trial " << trial;
    }
  }
}

TEST(Shake, PaddingOfAFullBlockLessOne) {
  // 135 bytes leave room for one byte: the padding is the single byte 0x9F.
  std::vector<uint8_t> m(135, 0xA5);
  shake_context a;
  shake_init(&a, 512);
  shake_inject(&a, m.data(), m.size());
  EXPECT_EQ(a.dptr, 135u);
  shake_flip(&a);
  uint8_t out1[32];
  shake_extract(&a, out1, sizeof out1);
  // Same result with the block built by hand and absorbed by a fresh context.
  shake_context b;
  shake_init(&b, 512);
  std::vector<uint8_t> blk(m);
  blk.push_back(0x9F);
  // The block is 17 little-endian 64-bit words, 136 bytes, XORed into the fresh state. 0x9F is
  // 0x1F and 0x80 merged, since the first and the last padding byte coincide here.
  for (size_t i = 0; i < 17; i++) {
    uint64_t w = 0;
    for (int k = 7; k >= 0; k--) w = (w << 8) | blk[8 * i + k];
    b.A[i] ^= w;
  }
  // Marks the block as used up, so that shake_extract permutes the state before it gives output;
  // without that the raw block would come out.
  b.dptr = b.rate;
  b.squeezing = 1;
  uint8_t out2[32];
  shake_extract(&b, out2, sizeof out2);
  EXPECT_EQ(0, std::memcmp(out1, out2, 32));
}

// Equal fill values give equal generators, which lets the tests keep one as a reference while
// another moves on.
prng make_prng(uint8_t fill) {
  shake_context sc;
  shake_init(&sc, 512);
  shake_inject(&sc, &fill, 1);
  shake_flip(&sc);
  prng p;
  EXPECT_EQ(falcon_prng_init(&p, &sc, 0), 1);
  return p;
}

TEST(ChaCha, BlockMatchesTheStandardQuarterRound) {
  // Key 00..1f, block counter 1, nonce 00000009 0000004a 00000000 (words 12-15
  // are key material here, the 64-bit counter at bytes 48-55 stays 0).
  prng p;
  std::memset(&p, 0, sizeof p);
  for (int i = 0; i < 32; i++) p.state[i] = static_cast<uint8_t>(i);
  const uint8_t tail[16] = {1, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  std::memcpy(p.state + 32, tail, 16);
  falcon_prng_refill(&p);
  const uint8_t expect[16] = {0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15,
                              0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4};
  EXPECT_EQ(0, std::memcmp(p.buf, expect, 16));
  // The counter advanced by one per block.
  EXPECT_EQ(p.state[48], 64);
  EXPECT_EQ(falcon_prng_init(&p, nullptr, 2), 0);
}

TEST(ChaCha, BufferEdges) {
  prng p = make_prng(3);
  prng q = make_prng(3);
  EXPECT_EQ(0, std::memcmp(p.buf, q.buf, sizeof p.buf));
  // get_u64 at 4086 still reads bytes 4086..4093.
  p.ptr = 4086;
  uint64_t want = 0;
  for (int k = 7; k >= 0; k--) want = (want << 8) | p.buf[4086 + k];
  EXPECT_EQ(falcon_prng_get_u64(&p), want);
  // At 4087 it refills first and reads bytes 0..7 of the new buffer.
  prng r = make_prng(3);
  prng next = make_prng(3);
  falcon_prng_refill(&next);
  // Bytes 4087 to 4094 would still fit, yet the nine remaining bytes are discarded. The threshold
  // is part of the output stream: moving it would change the values drawn from a given seed.
  r.ptr = 4087;
  uint64_t first = 0;
  for (int k = 7; k >= 0; k--) first = (first << 8) | next.buf[k];
  EXPECT_EQ(falcon_prng_get_u64(&r), first);
  EXPECT_EQ(r.ptr, 8u);
  // get_u8 at 4095 returns the last byte and leaves a fresh buffer.
  prng s = make_prng(3);
  auto counter = [](const prng& x) {
    uint64_t c = 0;
    for (int k = 7; k >= 0; k--) c = (c << 8) | x.state[48 + k];
    return c;
  };
  uint64_t before = counter(s);
  // Saved first, because the call refills the buffer after taking this byte; get_u64 instead
  // refills before reading.
  uint8_t last = s.buf[4095];
  s.ptr = 4095;
  EXPECT_EQ(falcon_prng_get_u8(&s), last);
  EXPECT_EQ(s.ptr, 0u);
  EXPECT_EQ(0, std::memcmp(s.buf, next.buf, sizeof s.buf));
  EXPECT_EQ(counter(s), before + 64);
}

}  // namespace
}  // namespace qc::crypto::falcon
