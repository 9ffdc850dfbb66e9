/*
 * Checks the hashes against fixed values and against each other, then the text forms and the
 * byte-wise operations of the digest types. GetDigest is pinned to literals first and then serves
 * as the reference for hashing in parts and for the builder.
 */
#include "types/core/digest.h"

#include <gtest/gtest.h>

#include "types/core/addresscodec.h"
#include "types/core/testutil_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::types {
namespace {

using testutil::Hex;
using testutil::Str;
using testutil::ToHex;

TEST(DigestHash, KnownValues) {
  EXPECT_EQ(ToHex(GetDigest({})), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(ToHex(GetDigest(Str("abc"))), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  EXPECT_EQ(GetSumDigest(std::span<const ByteView>{}), GetDigest({}));
  EXPECT_EQ(GetSumDigest({Str("ab"), Str("c")}), GetDigest(Str("abc")));
}

// The sum of parts is the hash of their concatenation, for totals on both
// sides of the size hashed from one copy and with empty parts among them.
TEST(DigestHash, SumOfPartsIsHashOfJoined) {
  struct Case {
    std::vector<size_t> sizes;
  };
  // Totals of exactly 256 bytes (128 + 128, 255 + 1) are the largest hashed from one copy; 257 and
  // 300 go through the builder. In 256 + 1 and 1 + 256 the overflow shows only at the second part,
  // after the first was already copied.
  const Case cases[] = {{{32, 32}}, {{0, 64, 0}}, {{128, 128}}, {{255, 1}}, {{256, 1}},
                        {{1, 256}}, {{100, 100, 100}}, {{300}}, {{0}}};
  for (const Case& c : cases) {
    Bytes joined;
    std::vector<Bytes> parts;
    for (size_t n : c.sizes) {
      Bytes p(n);
      // Bytes depend on their position, so parts taken in the wrong order or skipped would change
      // the hash.
      for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(joined.size() + i * 7 + 1);
      joined.insert(joined.end(), p.begin(), p.end());
      parts.push_back(std::move(p));
    }
    std::vector<ByteView> views(parts.begin(), parts.end());
    EXPECT_EQ(GetSumDigest(std::span<const ByteView>(views)), GetDigest(joined)) << "total " << joined.size();
  }
}

TEST(DigestHash, BuilderSumKeepsGoing) {
  DigestBuilder b;
  b.Write(Str("ab"));
  EXPECT_EQ(b.Sum(), GetDigest(Str("ab")));
  b.Write(Str("c"));
  EXPECT_EQ(b.Sum(), GetDigest(Str("abc")));
  // Init on a used builder drops everything fed before.
  ASSERT_FALSE(b.Init());
  EXPECT_EQ(b.Sum(), GetDigest({}));
}

TEST(DigestText, RoundTripAndSizes) {
  Digest d = GetDigest(Str("abc"));
  const std::string t = d.EncodeToString();
  // 32 bytes are 256 bits, which need 43 characters of 6 bits without padding; the 8 bytes of a
  // short digest need 11.
  EXPECT_EQ(t.size(), 43u);
  Digest back;
  ASSERT_FALSE(back.DecodeFromString(t));
  EXPECT_EQ(back, d);
  Digest j;
  ASSERT_FALSE(j.UnmarshalJSON(d.MarshalJSON()));
  EXPECT_EQ(j, d);

  Digest keep = d;
  // One byte too few is refused, and so is a padded text; both leave the digest as it was.
  Error err = keep.DecodeFromString(EncodeBase64(Bytes(31, 1)));
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrCode(err), util::cerrors::E_InvalidArgument);
  EXPECT_EQ(keep, d);
  EXPECT_TRUE(keep.DecodeFromString(t + "="));
  EXPECT_EQ(keep, d);

  Bytes longer(33, 2);
  // The 33rd byte differs from the rest, so the result shows that the first 32 bytes are kept.
  longer[32] = 9;
  ASSERT_FALSE(keep.DecodeFromString(EncodeBase64(longer)));
  Digest twos;
  twos.fill(2);
  EXPECT_EQ(keep, twos);

  ShortDigest s = d.GetShortDigest();
  EXPECT_EQ(s.EncodeToString().size(), 11u);
  ShortDigest sb;
  ASSERT_FALSE(sb.DecodeFromString(s.EncodeToString()));
  EXPECT_EQ(sb, s);
  auto nil = ShortDigest::MarshalJSON(nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().text(), "nil digest");
}

TEST(DigestOps, CompareXorBlank) {
  Digest a{}, b{};
  a[5] = 1;
  b[5] = 2;
  b[6] = 0;
  // A larger byte further on must not matter, since byte 5 already decides the order.
  a[31] = 0xFF;
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(CompareDigest(a, a), 0);
  EXPECT_TRUE(a < b);

  std::optional<Digest> none;
  auto x = Digest::Xor(none, b);
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, b);
  EXPECT_EQ(Digest::Xor(a, none), a);
  EXPECT_FALSE(Digest::Xor(none, none));
  Digest c = a;
  c.Xor(a);
  EXPECT_TRUE(c.IsBlank());
  EXPECT_TRUE(BlankDigest.IsBlank());
  EXPECT_EQ(Digest::SafeGet(nullptr), BlankDigest);
  EXPECT_EQ(a.Byte().size(), 32u);
  EXPECT_EQ(SizeOf<Digest>(), 32);
  EXPECT_EQ(SizeOf<ShortDigest>(), 8);
}

}  // namespace
}  // namespace qc::types
