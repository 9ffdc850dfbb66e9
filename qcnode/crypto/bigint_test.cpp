/*
 * Checks the integer encodings and the hash functions against fixed expected values. The integers
 * go from hex to both byte forms and back, and the hashes are fed whole, in parts and step by
 * step.
 */
#include <gtest/gtest.h>

#include "crypto/bigint.h"
#include "crypto/hashes.h"

namespace qc::crypto {
namespace {

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) { s += d[c >> 4]; s += d[c & 15]; }
  return s;
}

TEST(BigInt, Encodings) {
  struct Case { const char* v; std::string minimal; std::string fixed4; };
  const Case cases[] = {
      {"0", "", "00000000"},
      {"1", "01", "00000001"},
      {"ff00", "ff00", "0000ff00"},
      {"123456789a", "123456789a", "3456789a"},  // wider than 4: low bytes kept
  };
  for (const auto& c : cases) {
    BigInt v = BigFromHex(c.v);
    EXPECT_EQ(hex(BigBytes(v)), c.minimal) << c.v;
    EXPECT_EQ(hex(BigFixed(v, 4)), c.fixed4) << c.v;
    // Only the minimal form is read back, as the fixed one may have lost high bytes.
    EXPECT_EQ(BigFromBytes(BigBytes(v)), v);
  }
  EXPECT_EQ(BigMod(BigInt(-3), BigInt(7)), 4);
}

TEST(Hashes, KnownDigests) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  // "abc" split as "a" and "bc": hashing the parts must equal hashing the joined text.
  std::span<const uint8_t> a(abc, 1), bc(abc + 1, 2);
  EXPECT_EQ(hex(Sha256({a, bc})), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(Sha512({abc})).substr(0, 32), "ddaf35a193617abacc417349ae204131");
  Sha512Hasher h;
  h.Write(a);
  // Taking a digest must not end the hasher; the later write continues from "a" to "abc".
  Bytes64 first = h.Sum();
  h.Write(bc);
  EXPECT_EQ(h.Sum(), Sha512({abc}));
  EXPECT_NE(first, h.Sum());
  // RFC 4231 test case 2.
  const char* key = "Jefe";
  const char* msg = "what do ya want for nothing?";
  auto mac = HmacSha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key), 4),
                        {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg), 28)});
  EXPECT_EQ(hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace qc::crypto
