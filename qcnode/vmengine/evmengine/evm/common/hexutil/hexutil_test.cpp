/*
 * Pins down the hexutil encoders, the strict decoders and the text, JSON and GraphQL forms of the
 * wrapper types. Table cases pair an input with an expected error, where a null pointer stands for
 * success. Errors are matched by identity through Error::Same, or by message where the text
 * carries a type name. Several tests start from a non-default value so that a failed parse can be
 * told from one that wrote a zero.
 */
#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"

#include <gtest/gtest.h>

namespace hexutil = qc::vmengine::evmengine::evm::common::hexutil;
using qc::Error;
using hexutil::BigInt;

TEST(Hexutil, Encoders) {
  EXPECT_EQ(hexutil::Encode({}), "0x");
  EXPECT_EQ(hexutil::Encode(std::vector<uint8_t>{0x01, 0xab}), "0x01ab");
  EXPECT_EQ(hexutil::EncodeUint64(0), "0x0");
  EXPECT_EQ(hexutil::EncodeUint64(0x1234abcd), "0x1234abcd");
  EXPECT_EQ(hexutil::EncodeUint64(UINT64_MAX), "0xffffffffffffffff");
  EXPECT_EQ(hexutil::EncodeBig(BigInt(0)), "0x0");
  // The sign goes in front of the prefix and the digits are those of the magnitude.
  EXPECT_EQ(hexutil::EncodeBig(BigInt(-255)), "-0xff");
  EXPECT_EQ(hexutil::EncodeBig(BigInt(4096)), "0x1000");
}

// A bad digit outranks an odd length: "0x12g" has three digits, yet reports ErrSyntax, while
// "0x123" reports ErrOddLength.
TEST(Hexutil, Decode) {
  struct Case {
    const char* in;
    const Error* err;
    std::vector<uint8_t> want;
  } cases[] = {
      {"", &hexutil::ErrEmptyString, {}},       {"0x", nullptr, {}},
      {"0x01ff", nullptr, {0x01, 0xff}},         {"0X01", nullptr, {0x01}},
      {"0x123", &hexutil::ErrOddLength, {0x12}}, {"0x12g", &hexutil::ErrSyntax, {0x12}},
      {"0xzz12", &hexutil::ErrSyntax, {}},       {"12", &hexutil::ErrMissingPrefix, {}},
  };
  for (const auto& c : cases) {
    auto [b, err] = hexutil::Decode(c.in);
    if (c.err) {
      EXPECT_TRUE(Error::Same(err, *c.err)) << c.in << ": " << err.text();
    } else {
      EXPECT_FALSE(err) << c.in;
    }
    // Checked on failure as well, because the bytes decoded before the fault are still returned:
    // "0x12g" yields 0x12, "0xzz12" yields none.
    EXPECT_EQ(b, c.want) << c.in;
  }
}

// Numbers have one spelling each: "0x0" is zero, while "0x" and "0x00" are refused with different
// errors. Seventeen digits exceed 64 bits.
TEST(Hexutil, DecodeUint64) {
  struct Case {
    const char* in;
    const Error* err;
    uint64_t want;
  } cases[] = {
      {"", &hexutil::ErrEmptyString, 0},
      {"0x", &hexutil::ErrEmptyNumber, 0},
      {"0x0", nullptr, 0},
      {"0x00", &hexutil::ErrLeadingZero, 0},
      {"0xffffffffffffffff", nullptr, UINT64_MAX},
      {"0x10000000000000000", &hexutil::ErrUint64Range, 0},
      {"0xg", &hexutil::ErrSyntax, 0},
      {"1", &hexutil::ErrMissingPrefix, 0},
  };
  for (const auto& c : cases) {
    auto [v, err] = hexutil::DecodeUint64(c.in);
    if (c.err) {
      EXPECT_TRUE(Error::Same(err, *c.err)) << c.in << ": " << err.text();
    } else {
      EXPECT_FALSE(err) << c.in;
      EXPECT_EQ(v, c.want);
    }
  }
  EXPECT_EQ(hexutil::ErrEmptyNumber.text(), "hex string \"0x\"");
}

// Unlike DecodeUint64, the text form takes an empty string as 0. Length is judged before digits,
// so a 17-digit input ending in "g" gives the range error, not the syntax error.
TEST(Hexutil, Uint64AndUintText) {
  struct Case {
    const char* in;
    const Error* err;
    uint64_t want;
  } cases[] = {
      {"", nullptr, 0},
      {"0x0", nullptr, 0},
      {"0x00", &hexutil::ErrLeadingZero, 0},
      {"0x", &hexutil::ErrEmptyNumber, 0},
      {"0x10000000000000000", &hexutil::ErrUint64Range, 0},
      {"0x1000000000000000g", &hexutil::ErrUint64Range, 0},
      {"0xG", &hexutil::ErrSyntax, 0},
      {"1", &hexutil::ErrMissingPrefix, 0},
      {"0xabc", nullptr, 0xabc},
  };
  for (const auto& c : cases) {
    // The starting value 77 shows that a failed parse leaves the number alone and that empty text
    // really overwrites it with 0.
    hexutil::Uint64 u(77);
    Error err = u.UnmarshalText(c.in);
    if (c.err) {
      EXPECT_TRUE(Error::Same(err, *c.err)) << c.in << ": " << err.text();
      EXPECT_EQ(u.value(), 77u);
    } else {
      EXPECT_FALSE(err) << c.in;
      EXPECT_EQ(u.value(), c.want);
    }
  }
  hexutil::Uint w;
  Error err = w.UnmarshalText("0x10000000000000000");
  EXPECT_TRUE(Error::Same(err, hexutil::ErrUintRange));
  // The two range errors share their text but not their identity, so callers can tell them apart
  // only through Same.
  EXPECT_FALSE(Error::Same(err, hexutil::ErrUint64Range));
  EXPECT_EQ(err.text(), hexutil::ErrUint64Range.text());
}

TEST(Hexutil, BigText) {
  hexutil::Big b;
  // Sixty-four "f" digits make 2^256 - 1, the largest value accepted; a 65th digit is out of
  // range.
  ASSERT_FALSE(b.UnmarshalText("0x" + std::string(64, 'f')));
  BigInt max;
  mpz_ui_pow_ui(max.get_mpz_t(), 2, 256);
  max -= 1;
  EXPECT_EQ(b.ToInt(), max);
  EXPECT_TRUE(Error::Same(b.UnmarshalText("0x1" + std::string(64, '0')), hexutil::ErrBig256Range));
  // The text parser takes no sign, so what EncodeBig writes for a negative number cannot be read
  // back here.
  EXPECT_TRUE(Error::Same(b.UnmarshalText("-0x1"), hexutil::ErrMissingPrefix));
  EXPECT_TRUE(Error::Same(b.UnmarshalText("0x12345678901234567x"), hexutil::ErrSyntax));
  // Nineteen digits need more than 64 bits and are odd in number, which exercises joining a
  // partial group of digits to a full one.
  ASSERT_FALSE(b.UnmarshalText("0x123456789abcdef0123"));
  EXPECT_EQ(b.ToInt().get_str(16), "123456789abcdef0123");
  ASSERT_FALSE(b.UnmarshalText(""));
  EXPECT_EQ(b.ToInt(), 0);
  EXPECT_EQ(hexutil::Big(BigInt(255)).String(), "0xff");
}

TEST(Hexutil, JSONForms) {
  // Starts with one byte so that decoding "0x" is seen to empty the value.
  hexutil::Bytes b({1});
  ASSERT_FALSE(b.UnmarshalJSON("\"0x\""));
  EXPECT_TRUE(b.bytes().empty());
  Error num = b.UnmarshalJSON("12");
  EXPECT_NE(num.text().find("non-string"), std::string::npos);
  EXPECT_NE(num.text().find("hexutil.Bytes"), std::string::npos);
  Error nopre = b.UnmarshalJSON("\"12\"");
  EXPECT_NE(nopre.text().find("hex string without 0x prefix"), std::string::npos);
  // The JSON layer adds the type name to the error, which gives it a new identity; only the
  // message can be searched.
  EXPECT_FALSE(Error::Same(nopre, hexutil::ErrMissingPrefix));
  // Escapes are not interpreted: they are refused as bad characters.
  EXPECT_NE(b.UnmarshalJSON("\"0x\\u0030\"").text().find("invalid hex string"), std::string::npos);
  // A lone quote is both the first and the last character, and must not pass as a quoted string.
  EXPECT_TRUE(b.UnmarshalJSON("\"").text().find("non-string") != std::string::npos);
  hexutil::Uint64 u;
  ASSERT_FALSE(u.UnmarshalJSON("\"0x10\""));
  EXPECT_EQ(u.value(), 16u);
  EXPECT_EQ(u.MarshalJSON(), "\"0x10\"");
  hexutil::Big big;
  EXPECT_NE(big.UnmarshalJSON("null").text().find("*hexutil.Big"), std::string::npos);
}

TEST(Hexutil, FixedText) {
  std::array<uint8_t, 24> out{};
  out.fill(9);
  // Lengths are counted in hex digits: 24 bytes want 48.
  Error e = hexutil::UnmarshalFixedText("Address", "0x" + std::string(40, '1'), out);
  EXPECT_EQ(e.text(), "hex string has length 40, want 48 for Address");
  std::string bad = "0x" + std::string(47, '1') + "z";
  EXPECT_TRUE(Error::Same(hexutil::UnmarshalFixedText("Address", bad, out), hexutil::ErrSyntax));
  // The bad digit comes last, after 47 good ones, and the output still holds its 9: nothing is
  // written until the whole text has been checked.
  EXPECT_EQ(out[0], 9);
  ASSERT_FALSE(hexutil::UnmarshalFixedText("Address", "0x" + std::string(48, 'a'), out));
  EXPECT_EQ(out[23], 0xaa);
  std::array<uint8_t, 0> none{};
  // Empty text is valid when the destination has no bytes.
  EXPECT_FALSE(hexutil::UnmarshalFixedText("X", "", none));
  Error j = hexutil::UnmarshalFixedJSON("common.Address", "\"0x" + std::string(40, '1') + "\"", out);
  EXPECT_EQ(j.text(), "hex string has length 40, want 48 for common.Address");
}

TEST(Hexutil, GraphQL) {
  hexutil::Big b;
  ASSERT_FALSE(b.UnmarshalGraphQL(int32_t{-5}));
  EXPECT_EQ(b.ToInt(), -5);
  EXPECT_EQ(b.UnmarshalGraphQL(true).text(), "unexpected type bool for BigInt");
  hexutil::Uint64 u;
  // A negative 32-bit input is widened with its sign, so -1 becomes the highest 64-bit value.
  ASSERT_FALSE(u.UnmarshalGraphQL(int32_t{-1}));
  EXPECT_EQ(u.value(), UINT64_MAX);
  hexutil::Bytes by;
  // The GraphQL form of Bytes is as strict as Decode: an empty string is an error, not an empty
  // value.
  EXPECT_TRUE(Error::Same(by.UnmarshalGraphQL(std::string("")), hexutil::ErrEmptyString));
  EXPECT_EQ(by.UnmarshalGraphQL(1.5).text(), "unexpected type float64 for Bytes");
}
