#include "crypto/kattest/drbg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/kattest/rsp.h"

namespace qc::crypto::kattest {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string& s) {
  Record r;
  r.fields["v"] = s;
  auto b = r.Bytes("v");
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : Bytes{};
}

Bytes draw(CtrDrbg& d, size_t n) {
  Bytes out(n);
  EXPECT_FALSE(d.Generate(out));
  return out;
}

// Values of the NIST signature harness: the first record seed drawn from the
// generator seeded with 00 01 .. 2F, and the two 48-byte draws that key
// generation and signing of that record's scheme make from it.
TEST(CtrDrbg, ReproducesTheHarnessDraws) {
  uint8_t entropy[48];
  for (int i = 0; i < 48; i++) entropy[i] = static_cast<uint8_t>(i);
  CtrDrbg top(entropy);
  const Bytes seed = draw(top, 48);
  EXPECT_EQ(seed, unhex("061550234D158C5EC95595FE04EF7A25767F2E24CC2BC479D09D86DC9ABCFDE7056A8C266F9EF97ED08541DBD2E1FFA1"));
  EXPECT_EQ(draw(top, 33), unhex("D81C4D8D734FCBFBEADE3D3F8A039FAA2A2C9957E835AD55B22E75BF57BB556AC8"));
  CtrDrbg rec(std::span<const uint8_t, 48>(seed.data(), 48));
  EXPECT_EQ(draw(rec, 48), unhex("7C9935A0B07694AA0C6D10E4DB6B1ADD2FD81A25CCB148032DCD739936737F2DB505D7CFAD1B497499323C8686325E47"));
  EXPECT_EQ(draw(rec, 48), unhex("33B3C07507E4201748494D832B6EE2A6C93BFF9B0EE343B550D1F85A3D0DE0D704C6D178429513091274D64588B4F18B"));
}

TEST(CtrDrbg, EachRequestEndsWithAnUpdate) {
  uint8_t entropy[48] = {};
  CtrDrbg one(entropy), two(entropy), viaRead(entropy);
  const Bytes whole = draw(one, 48);
  Bytes halves = draw(two, 24);
  const Bytes second = draw(two, 24);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 24), halves);
  halves.insert(halves.end(), second.begin(), second.end());
  EXPECT_NE(whole, halves);
  // Read is one request; an empty request still updates the state.
  Bytes buf(48);
  Error err;
  EXPECT_EQ(viaRead.Read(buf, err), 48u);
  EXPECT_FALSE(err);
  EXPECT_EQ(buf, whole);
  CtrDrbg a(entropy), b(entropy);
  (void)draw(a, 0);
  EXPECT_NE(draw(a, 16), draw(b, 16));
}

}  // namespace
}  // namespace qc::crypto::kattest
