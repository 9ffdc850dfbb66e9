// Polynomial encodings, hash to point and the norm test.
#include "crypto/falcon/codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qc::crypto::falcon {
namespace {

// Renders the first nbits bits as text, highest bit of each byte first, to match the order in
// which the coders write.
std::string bits_of(const std::vector<uint8_t>& b, size_t nbits) {
  std::string s;
  for (size_t i = 0; i < nbits; i++) s += ((b[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

TEST(Codec, ModQPackingRoundTripAndRefusals) {
  std::mt19937 rng(2);
  std::vector<uint16_t> x(1024), y(1024);
  for (auto& v : x) v = static_cast<uint16_t>(rng() % 12289);
  // 12288 is the largest value the decoder accepts, and placing it first guarantees it is covered
  // whatever the generator yields.
  x[0] = 12288;
  EXPECT_EQ(falcon_encode_12289(nullptr, 0, x.data(), 10), 1792u);
  std::vector<uint8_t> buf(1800, 0);
  ASSERT_EQ(falcon_encode_12289(buf.data(), 1792, x.data(), 10), 1792u);
  EXPECT_EQ(falcon_encode_12289(buf.data(), 1791, x.data(), 10), 0u);
  EXPECT_EQ(falcon_decode_12289(y.data(), 10, buf.data(), 1792), 1792u);
  EXPECT_EQ(x, y);
  // Longer input: only 1792 bytes are read.
  EXPECT_EQ(falcon_decode_12289(y.data(), 10, buf.data(), 1800), 1792u);
  // One byte short fails.
  EXPECT_EQ(falcon_decode_12289(y.data(), 10, buf.data(), 1791), 0u);
  // A field of 12289 .. 16383 fails; 12288 is accepted (first field).
  for (uint32_t bad : {12289u, 16383u}) {
    std::vector<uint8_t> b2(buf);
    // The first field covers byte 0 and the top 6 bits of byte 1. For 12289 these become 0xC0 and
    // 0x04, while the low 2 bits of byte 1 stay because they belong to the next field.
    b2[0] = static_cast<uint8_t>(bad >> 6);
    b2[1] = static_cast<uint8_t>((b2[1] & 0x03) | ((bad & 0x3F) << 2));
    EXPECT_EQ(falcon_decode_12289(y.data(), 10, b2.data(), 1792), 0u) << bad;
  }
  // logn 1: 28 bits, the last 4 padding bits must be zero.
  uint16_t two[2] = {1, 2};
  uint8_t small[4];
  ASSERT_EQ(falcon_encode_12289(small, 4, two, 1), 4u);
  EXPECT_EQ(falcon_decode_12289(y.data(), 1, small, 4), 4u);
  // The fourth byte holds 4 data bits and 4 padding bits, so its lowest bit is padding.
  small[3] |= 1;
  EXPECT_EQ(falcon_decode_12289(y.data(), 1, small, 4), 0u);
}

TEST(Codec, PlainSmallEncoding) {
  std::vector<int16_t> x(1024, 0), y(1024);
  // Both ends of the accepted range for q = 12289, followed by -1, whose two's complement bytes
  // are checked at offsets 4 and 5.
  x[0] = -6144;
  x[1] = 6144;
  x[2] = -1;
  std::vector<uint8_t> buf(2048);
  ASSERT_EQ(falcon_encode_small(buf.data(), 2048, 0, 12289, x.data(), 10), 2048u);
  EXPECT_EQ(falcon_encode_small(buf.data(), 2047, 0, 12289, x.data(), 10), 0u);
  EXPECT_EQ(buf[4], 0xFF);
  EXPECT_EQ(buf[5], 0xFF);
  ASSERT_EQ(falcon_decode_small(y.data(), 10, 0, 12289, buf.data(), 2048), 2048u);
  EXPECT_EQ(x, y);
  EXPECT_EQ(falcon_decode_small(y.data(), 10, 0, 12289, buf.data(), 2047), 0u);
  for (int16_t bad : {int16_t(-6145), int16_t(6145)}) {
    x[7] = bad;
    // The encoder does not check the range, so the bad value is written and it is the decoder that
    // must refuse it.
    falcon_encode_small(buf.data(), 2048, 0, 12289, x.data(), 10);
    EXPECT_EQ(falcon_decode_small(y.data(), 10, 0, 12289, buf.data(), 2048), 0u) << bad;
  }
  // 2 is not a known comp value, so both dispatchers answer 0.
  EXPECT_EQ(falcon_encode_small(buf.data(), 2048, 2, 12289, x.data(), 10), 0u);
  EXPECT_EQ(falcon_decode_small(y.data(), 10, 2, 12289, buf.data(), 2048), 0u);
}

// Fixes the exact bits of the variable-length code, not just the round trip. -128 has low bits 0
// and high part 1, hence sign 1, seven zeros, then 01.
TEST(Codec, StaticEncodingBitPatterns) {
  struct {
    int16_t v;
    const char* bits;
  } cases[] = {{0, "000000001"}, {-1, "100000011"}, {300, "00101100001"}, {-128, "1000000001"}};
  for (auto c : cases) {
    // logn 1: the value then a zero (9 bits "000000001").
    int16_t x[2] = {c.v, 0};
    std::vector<uint8_t> buf(8, 0);
    size_t len = falcon_encode_small(buf.data(), buf.size(), 1, 12289, x, 1);
    ASSERT_GT(len, 0u);
    std::string want = std::string(c.bits) + "000000001";
    // For 300 the code takes 11 bits and the zero after it 9, so 20 bits need 3 bytes.
    EXPECT_EQ(len, (want.size() + 7) / 8);
    EXPECT_EQ(bits_of(buf, want.size()), want) << c.v;
    // Starting from 9 shows that the decoder really writes the zero coefficient.
    int16_t y[2] = {9, 9};
    EXPECT_EQ(falcon_decode_small(y, 1, 1, 12289, buf.data(), len), len);
    EXPECT_EQ(y[0], c.v);
    EXPECT_EQ(y[1], 0);
  }
}

TEST(Codec, StaticDecodingRefusals) {
  std::mt19937 rng(3);
  std::vector<int16_t> x(1024), y(1024);
  // Values from -1000 to 1000 have high parts from 0 to 7, so code lengths vary from 9 to 16 bits.
  for (auto& v : x) v = static_cast<int16_t>(static_cast<int>(rng() % 2001) - 1000);
  std::vector<uint8_t> buf(4096);
  size_t len = falcon_encode_small(buf.data(), buf.size(), 1, 12289, x.data(), 10);
  ASSERT_GT(len, 0u);
  // A counting run with a null buffer must agree with the real length, even though its stated
  // capacity is 0.
  EXPECT_EQ(falcon_encode_small(nullptr, 0, 1, 12289, x.data(), 10), len);
  EXPECT_EQ(falcon_encode_small(buf.data(), len - 1, 1, 12289, x.data(), 10), 0u);
  ASSERT_EQ(falcon_decode_small(y.data(), 10, 1, 12289, buf.data(), len), len);
  EXPECT_EQ(x, y);
  // Input that ends early.
  EXPECT_EQ(falcon_decode_small(y.data(), 10, 1, 12289, buf.data(), len - 1), 0u);
  // A set padding bit (1024 coefficients at these sizes rarely end on a byte).
  size_t total_bits = 0;
  // Each coefficient costs 8 bits for sign and low part, one ending bit, and one zero bit per 128
  // of magnitude.
  for (int v : x) total_bits += 9 + (static_cast<unsigned>(v < 0 ? -v : v) >> 7);
  if (total_bits % 8 != 0) {
    std::vector<uint8_t> b2(buf.begin(), buf.begin() + len);
    // When the total is not a multiple of 8, the lowest bit of the last byte is padding.
    b2[len - 1] |= 1;
    EXPECT_EQ(falcon_decode_small(y.data(), 10, 1, 12289, b2.data(), len), 0u);
  }
  // 256 zero bits before the terminating one fail; 255 are accepted.
  std::vector<uint8_t> z(40, 0);
  z[0] = 0x00;  // sign 0, low bits 0, then zeros from bit 8
  z[33] = 0x80;  // bit 264 = 8 + 256
  int16_t one[2];
  // The refusal comes inside the first coefficient, when the count of zeros reaches 256, so the
  // ending bit is not reached.
  EXPECT_EQ(falcon_decode_small(one, 1, 1, 12289, z.data(), z.size()), 0u);
  std::vector<uint8_t> ok(40, 0);
  ok[32] = 0x01;  // bit 263 = 8 + 255 terminates: magnitude 255*128
  // logn 0 decodes a single coefficient. Its code ends on bit 263, the last bit of byte 32, so 33
  // bytes are consumed.
  EXPECT_EQ(uncompress_static(one, 0, 12289, ok.data(), ok.size()), 33u);
  EXPECT_EQ(one[0], 255 * 128);
  // A negative sign with magnitude zero decodes to 0.
  uint8_t negzero[2] = {0x80, 0x80};  // 1 0000000 1, padding 0000000
  EXPECT_EQ(uncompress_static(one, 0, 12289, negzero, 2), 2u);
  EXPECT_EQ(one[0], 0);
}

// Repeats the sampling by hand on a second context and compares the results value by value, for
// eight different messages.
TEST(Codec, HashToPointDiscardsSamplesAtOrAboveThreshold) {
  EXPECT_EQ(65536u - (65536u % 12289u), 61445u);
  for (int m = 0; m < 8; m++) {
    shake_context a, b;
    shake_init(&a, 512);
    uint8_t msg[2] = {static_cast<uint8_t>(m), 7};
    shake_inject(&a, msg, 2);
    // The copy is made after the input is absorbed and before either context is flipped, so both
    // give the same output stream.
    b = a;
    shake_flip(&a);
    shake_flip(&b);
    std::vector<uint16_t> x(1024);
    falcon_hash_to_point(&a, 12289, x.data(), 10);
    size_t u = 0, discarded = 0;
    while (u < 1024) {
      uint8_t two[2];
      shake_extract(&b, two, 2);
      uint32_t t = (uint32_t(two[0]) << 8) | two[1];
      if (t >= 61445) {
        discarded++;
        continue;
      }
      ASSERT_EQ(x[u], t % 12289) << u;
      ASSERT_LT(x[u], 12289);
      u++;
    }
    // About 1 sample in 16 falls at or above 61445, so some 68 drops are expected while 1024 are
    // accepted. None at all would mean the discard path went untested.
    EXPECT_GT(discarded, 0u);
  }
}

TEST(Codec, NormBound) {
  std::vector<int16_t> s1(1024, 0), s2(1024, 0);
  s1[0] = 9331;  // 87067561
  s1[1] = 1;
  s1[2] = 1;
  s2[5] = 1;  // sum 87067564: below the bound
  EXPECT_EQ(falcon_is_short(s1.data(), s2.data(), 10, 0), 1);
  s2[5] = 0;
  s1[1] = 2;  // 87067565: the bound itself
  EXPECT_EQ(falcon_is_short(s1.data(), s2.data(), 10, 0), 0);
  std::vector<int16_t> a(1024, 0), b(1024, 0);
  // Each square is 2^30, so the two together set the top bit of the sum, which must count as too
  // long.
  a[3] = -32768;
  b[3] = -32768;  // 2^31
  EXPECT_EQ(falcon_is_short(a.data(), b.data(), 10, 0), 0);
  // The full sum is 2048 * 2^30 = 2^41, which is 0 modulo 2^32. The wrapped sum alone would pass
  // as short, so this relies on the remembered top bit.
  std::vector<int16_t> big(1024, -32768);  // partial sums wrap past 2^32
  EXPECT_EQ(falcon_is_short(big.data(), big.data(), 10, 0), 0);
}

}  // namespace
}  // namespace qc::crypto::falcon
