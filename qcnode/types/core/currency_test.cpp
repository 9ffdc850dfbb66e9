/*
 * Checks an amount against worked values in its wire, magnitude-byte, text, JSON, float and debug
 * forms. Most tests build a value from decimal text or a scaled integer, turn it into one of these
 * forms and compare the result, or the exact error text, with a literal. The edge table is also
 * compared with GMP, which computes the same results independently. Two global conditions matter:
 * the debug switch must be off again before a test ends, and amounts past 128 bits must give the
 * same results as small ones.
 */
#include "types/core/currency.h"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

#include "types/core/constants.h"
#include "types/core/currency_gmp.h"
#include "types/core/testutil_test.h"

namespace qc::types {
namespace {

using testutil::Hex;

// Base units from decimal text. Bad text marks the test as failed but does not stop it, so the
// caller still gets a value.
Currency dec(const char* s) {
  Currency c;
  EXPECT_FALSE(c.SetString(s)) << s;
  return c;
}

Bytes wire(const Currency& c) {
  Buffer b;
  Error err = BinaryWrites(b, c);
  EXPECT_FALSE(err) << err.text();
  return b.Take();
}

// The form is a signed length byte, the big-endian magnitude and a signed exponent byte e, for a
// value of m x 1000^(e+6) base units. The sign of the length is the sign of the amount. Thus -1500
// milli is FE (minus 2 bytes), 05DC (1500), FF (e = -1), and one base unit has e = -6, written FA.
// The writer moves factors of 1000 into e: (2^128 - 1) x 1000000 keeps its 16 magnitude bytes and
// e goes from -6 to -4 (FC).
TEST(CurrencyWire, WorkedForms) {
  struct Case {
    Currency c;
    const char* bytes;
  } cases[] = {
      {Currency(), "00FA"},
      {MakeCurrency(1, CuUnit), "010100"},
      {MakeCurrency(1500, CuMilli), "0205DCFF"},
      {CurrencyFromI64(1), "0101FA"},
      {CurrencyFromI64(-1), "FF01FA"},
      {MakeCurrency(10, CuMicro), "010AFE"},
      {MakeCurrency(12, CuGiga), "010C03"},
      {MakeCurrency(-1500, CuMilli), "FE05DCFF"},
      {dec("340282366920938463463374607431768211455"), "10FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA"},  // 2^128-1
      {dec("340282366920938463463374607431768211455").MulI64(1000000), "10FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire(c.c), Hex(c.bytes)) << c.c.String();
    Bytes in = Hex(c.bytes);
    BytesReader r(in);
    // Starts from 77 rather than zero, so that a Read which left the old value in place would
    // show, above all in the zero case.
    Currency back = CurrencyFromI64(77);
    ASSERT_FALSE(back.Read(r)) << c.bytes;
    EXPECT_EQ(back, c.c) << c.bytes;
    // The form carries its own length, so reading must consume exactly these bytes.
    EXPECT_EQ(r.Len(), 0);
  }
}

TEST(CurrencyWire, WriteLimits) {
  // The magnitude may take at most 16 bytes after the factors of 1000 are taken out. 2^128 has no
  // such factor and needs 17.
  Currency p128 = dec("340282366920938463463374607431768211456");  // 2^128, 17 bytes
  Buffer b;
  Error err = BinaryWrites(b, p128);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "fail to write - too long length:17");
  // 1000 x 1000^12 base units reduces to magnitude 1 with e = 7, one above the highest exponent,
  // although the magnitude is tiny.
  Currency e7 = MakeCurrency(1000, CuExa);
  err = BinaryWrites(b, e7);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "fail to write e(7) - out of range");
  // Both refusals come before any byte reaches the buffer, so a failed write leaves no partial
  // amount behind.
  EXPECT_EQ(b.Len(), 0u);
}

// The reader accepts more than the writer makes: minus zero (FF00FA), factors of 1000 left in the
// magnitude (0203E8FA) and leading zero bytes (020001FA). What counts is whether the value can be
// written again. 1000 with e = 6 would need e = 7 and is refused, while 1000 with e = 5 becomes 1
// with e = 6 and passes. Length byte 80 is -128, whose size 128 does not fit a signed byte, yet it
// must be reported as 128.
TEST(CurrencyWire, ReadErrorsAndAcceptedForms) {
  struct Case {
    const char* in;
    const char* err;   // nullptr: success
    const char* value; // decimal base units on success
  } cases[] = {
      {"11", "fail to read - too long length:17", nullptr},
      {"80", "fail to read - too long length:128", nullptr},
      {"010507", "fail to read e(7) - out of range", nullptr},
      {"0105F9", "fail to read e(-7) - out of range", nullptr},
      {"0203E806", "fail to read e(7) - out of range", nullptr},  // cannot be written back
      {"0203", "fail to read data", nullptr},
      {"FF00FA", nullptr, "0"},
      {"0203E8FA", nullptr, "1000"},
      {"020001FA", nullptr, "1"},
      {"0203E805", nullptr, "1000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    Bytes in = Hex(c.in);
    BytesReader r(in);
    Currency v;
    Error err = v.Read(r);
    if (c.err) {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.text(), c.err) << c.in;
    } else {
      ASSERT_FALSE(err) << c.in << " " << err.text();
      EXPECT_EQ(v.String(), c.value) << c.in;
    }
  }
  // Input that ends before the length byte or before the exponent byte gives the shared
  // end-of-data error, whereas a magnitude cut short gives its own text, as with 0203 above.
  Bytes none;
  BytesReader r0(none);
  Currency v;
  EXPECT_TRUE(Error::Same(v.Read(r0), ErrEndOfData()));
  Bytes noExp = Hex("0101");
  BytesReader r1(noExp);
  EXPECT_TRUE(Error::Same(v.Read(r1), ErrEndOfData()));
}

// Edge amounts: decimal base units and the big-endian magnitude.
struct MagnitudeCase {
  const char* dec;
  // Without the sign, so 1 and -1 share 01; zero has no bytes at all.
  const char* mag;
};
constexpr MagnitudeCase kMagnitudes[] = {
    {"0", ""},
    {"1", "01"},
    {"-1", "01"},
    {"255", "FF"},
    {"256", "0100"},
    {"18446744073709551615", "FFFFFFFFFFFFFFFF"},                                              // 2^64 - 1
    {"18446744073709551616", "010000000000000000"},                                            // 2^64
    {"-18446744073709551616", "010000000000000000"},
    {"170141183460469231731687303715884105727", "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},           // 2^127 - 1
    {"-170141183460469231731687303715884105728", "80000000000000000000000000000000"},          // -2^127
    {"340282366920938463463374607431768211455", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},           // 2^128 - 1
    {"340282366920938463463374607431768211456", "0100000000000000000000000000000000"},         // 2^128
    {"-340282366920938463463374607431768211457", "0100000000000000000000000000000001"},
    // The largest amount the wire form holds, (2^128 - 1) x 1000^12, and its negative.
    {"340282366920938463463374607431768211455000000000000000000000000000000000000",
     "C097CE7BC90715B34B9F0FFFFFFFFFFF3F68318436F8EA4CB460F000000000"},
    {"-340282366920938463463374607431768211455000000000000000000000000000000000000",
     "C097CE7BC90715B34B9F0FFFFFFFFFFF3F68318436F8EA4CB460F000000000"},
    {"115792089237316195423570985008687907853269984665640564039457584007913129639935",  // 2^256 - 1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
    {"115792089237316195423570985008687907853269984665640564039457584007913129639936",  // 2^256
     "010000000000000000000000000000000000000000000000000000000000000000"},
};

// The wire form, or the text of the writer's refusal.
std::string wireText(const Currency& c) {
  // Returning the refusal as text lets amounts too large for the wire be compared too: two equal
  // amounts must be refused in the same words.
  Buffer b;
  if (Error err = BinaryWrites(b, c)) return err.text();
  return testutil::ToHex(b.Take());
}

TEST(CurrencyMagnitude, BytesHexAndBack) {
  for (const auto& m : kMagnitudes) {
    SCOPED_TRACE(m.dec);
    const Currency c = dec(m.dec);
    // The magnitude bytes carry no sign, so it is taken from the text and passed separately.
    const bool neg = m.dec[0] == '-';
    EXPECT_EQ(c.MagnitudeBytes(), Hex(m.mag));
    const Currency back = CurrencyFromMagnitude(Hex(m.mag), neg);
    EXPECT_EQ(back, c);
    EXPECT_EQ(back.String(), m.dec);
    EXPECT_EQ(back.Sign(), c.Sign());
    EXPECT_EQ(wireText(back), wireText(c));
    // Leading zero bytes must not change the value or push a small amount into a different
    // internal form that compares unequal.
    EXPECT_EQ(CurrencyFromMagnitude(Hex(std::string("0000") + m.mag), neg), c) << "leading zero bytes";
    const mpz_class z(m.dec, 10);
    EXPECT_EQ(c.HexString(), z.get_str(16));
    // The sortition seed's old text of a total: '-', then the hex digits of the magnitude.
    EXPECT_EQ(c.HexString(), (sgn(z) < 0 ? "-" : "") + mpz_class(abs(z)).get_str(16));

    // The GMP forms give the same values, texts and wire forms.
    EXPECT_EQ(BigInt(c), z);
    EXPECT_EQ(BigInt(back), z);
    const Currency viaGmp = CurrencyFromBigInt(z);
    EXPECT_EQ(viaGmp, back);
    EXPECT_EQ(viaGmp.String(), back.String());
    EXPECT_EQ(viaGmp.HexString(), back.HexString());
    EXPECT_EQ(wireText(viaGmp), wireText(back));
    EXPECT_EQ(viaGmp.MagnitudeBytes(), Hex(m.mag));
    // The debug split is filled as by every other operation.
    TF_NORMALIZE_CURRENCY = true;
    // All three values must be made while the switch is on, because the debug fields are filled
    // when a value is produced. The switch goes off before the checks, so that later tests run
    // with it off.
    const Currency viaText = dec(m.dec), viaBytes = CurrencyFromMagnitude(Hex(m.mag), neg);
    const Currency viaGmpDbg = CurrencyFromBigInt(z);
    TF_NORMALIZE_CURRENCY = false;
    EXPECT_EQ(std::tuple(viaBytes.dbgE, viaBytes.dbgNH, viaBytes.dbgNL),
              std::tuple(viaText.dbgE, viaText.dbgNH, viaText.dbgNL));
    EXPECT_EQ(std::tuple(viaBytes.dbgE, viaBytes.dbgNH, viaBytes.dbgNL),
              std::tuple(viaGmpDbg.dbgE, viaGmpDbg.dbgNH, viaGmpDbg.dbgNL));
  }
  // Zero has no sign: the negative flag is dropped when the magnitude is empty or all zero bytes.
  EXPECT_EQ(CurrencyFromMagnitude(Hex("0000"), true), Currency()) << "minus zero";
  EXPECT_EQ(CurrencyFromMagnitude({}, true).Sign(), 0);
  EXPECT_EQ(CurrencyFromI64(-255).HexString(), "-ff");
  EXPECT_EQ(Currency().HexString(), "0");
}

TEST(CurrencyMagnitude, FromU64) {
  // The values on both sides of 2^63 matter most: a conversion passing through int64_t would turn
  // 0x8000000000000000 and above negative.
  for (const uint64_t x : {uint64_t{0}, uint64_t{1}, uint64_t{0x7FFFFFFFFFFFFFFF}, uint64_t{0x8000000000000000},
                           ~uint64_t{0}}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(CurrencyFromU64(x).String(), std::to_string(x));
    EXPECT_EQ(CurrencyFromU64(x), dec(std::to_string(x).c_str()));
    // The GMP form the proposal's supply check used.
    EXPECT_EQ(CurrencyFromU64(x), CurrencyFromBigInt(mpz_class(static_cast<unsigned long>(x))));
    // Whole coins in base units, as the incentive formula counts the unactivated balance;
    // its GMP form multiplied the decimal text by one coin.
    const Currency coins = CurrencyFromU64(x).MulI64(cuMaxInt64Divisor);
    // One coin is 10^18 base units, so the largest input gives about 1.8 x 10^37, still exact.
    const Currency coinsGmp = CurrencyFromBigInt(mpz_class(std::to_string(x)) * BigInt(Currency_1U));
    EXPECT_EQ(coins, coinsGmp);
    // Zero is a case of its own, since appending 18 zeros to "0" would not give its text.
    EXPECT_EQ(coins.String(), x == 0 ? "0" : std::to_string(x) + std::string(18, '0'));
  }
}

// Exponents outside -6 to 6 are pulled to the nearest end instead of failing, so 9 acts as 6 and
// -100 as -6. unitFactor(i) is 1000^i: index 12 gives 10^36, the base units in one CuExa.
TEST(CurrencyMake, ClampAndSign) {
  EXPECT_EQ(MakeCurrency(3, 9), MakeCurrency(3, 6));
  EXPECT_EQ(MakeCurrency(3, -100), MakeCurrency(3, -6));
  EXPECT_EQ(MakeCurrency(-2, CuUnit).String(), "-2000000000000000000");
  EXPECT_EQ(MakeCurrency(1, CuExa).String(), "1" + std::string(36, '0'));
  EXPECT_EQ(unitFactor(0).String(), "1");
  EXPECT_EQ(unitFactor(12).String(), "1" + std::string(36, '0'));
}

TEST(CurrencyArith, ExactAndEuclidean) {
  Currency big = MakeCurrency(1, CuExa).MulI64(1000000);  // beyond 128 bits
  EXPECT_EQ(big.String(), "1" + std::string(42, '0'));
  // The operands have 42 digits or more but the result is 5. It must equal a 5 that was never
  // large, so results have to shrink back to the small form.
  EXPECT_EQ(big.Sub(big.Sub(CurrencyFromI64(5))), CurrencyFromI64(5));
  EXPECT_EQ(big.DivI64(1000000), MakeCurrency(1, CuExa));

  // Division is Euclidean: the remainder is never negative, unlike with C++ integer division. For
  // -7 / 2 the quotient is -4 with remainder 1, as -4 x 2 + 1 = -7, where C++ gives -3 and -1.
  struct Div {
    int64_t a, d, q, r;
  } divs[] = {{-7, 2, -4, 1}, {-7, -2, 4, 1}, {7, -2, -3, 1}, {7, 2, 3, 1}, {6, 3, 2, 0}};
  for (const auto& c : divs) {
    Currency mod;
    Currency q = CurrencyFromI64(c.a).DivModI64(c.d, mod);
    EXPECT_EQ(q, CurrencyFromI64(c.q)) << c.a << "/" << c.d;
    EXPECT_EQ(mod, CurrencyFromI64(c.r)) << c.a << "%" << c.d;
    EXPECT_EQ(CurrencyFromI64(c.a).Div(CurrencyFromI64(c.d)), c.q);
    // The same through the arbitrary-precision path.
    Currency ba = big.Add(CurrencyFromI64(c.a)).Sub(big);
    EXPECT_EQ(ba.DivI64(c.d), CurrencyFromI64(c.q));
  }
  // An odd negative amount beyond 128 bits follows the same rule: remainder 1, and quotient x 2 +
  // remainder restores the amount.
  Currency negBig = CurrencyFromI64(-7).Sub(big);
  Currency mod;
  Currency q = negBig.DivModI64(2, mod);
  EXPECT_EQ(q.MulI64(2).Add(mod), negBig);
  EXPECT_EQ(mod, CurrencyFromI64(1));

  Currency x = CurrencyFromI64(10);
  // The _Set forms change x itself and can be chained: 10 + 5 = 15, x 3 = 45, - 1 = 44, / 2 = 22.
  x.Add_Set(CurrencyFromI64(5)).MulI64_Set(3).Sub_Set(CurrencyFromI64(1)).DivI64_Set(2);
  EXPECT_EQ(x, CurrencyFromI64(22));
  // Dividing by zero yields zero instead of trapping.
  EXPECT_EQ(CurrencyFromI64(9).DivI64(0), Currency());

  // Overflow of the inline form moves to the big form and back.
  Currency nearMax = dec("170141183460469231731687303715884105727");
  // 2^127 - 1 is the largest signed 128-bit value. Adding 1 must neither wrap to a negative nor
  // break ordering against the small form.
  Currency over = nearMax.Add(CurrencyFromI64(1));
  EXPECT_EQ(over.String(), "170141183460469231731687303715884105728");
  EXPECT_EQ(over.Sub(CurrencyFromI64(1)), nearMax);
  EXPECT_EQ(over.Cmp(nearMax), 1);
  EXPECT_EQ(nearMax.Cmp(over), -1);
}

TEST(CurrencyRead, IntegerFloatSign) {
  // Integer counts whole coins, rounding down, and returns them unsigned. Minus one base unit
  // rounds down to -1 coin, which wraps to 2^64 - 1, and 1.9 coins gives 1. Float64, by contrast,
  // counts base units.
  EXPECT_EQ(CurrencyFromI64(-1).Integer(), ~uint64_t{0});
  EXPECT_EQ(MakeCurrency(1900, CuMilli).Integer(), 1u);
  EXPECT_EQ(CurrencyFromI64(-5).Sign(), -1);
  EXPECT_EQ(Currency().Cmp_0(), 0);
  EXPECT_EQ(MakeCurrency(1500, CuMilli).Float64(), 1.5e18);
  // 2^53 + 1 lies halfway between two doubles and goes to the one with an even mantissa, here the
  // lower. The next line is also a tie, but its even neighbour is the upper one.
  EXPECT_EQ(dec("9007199254740993").Float64(), 9007199254740992.0);  // tie to even
  EXPECT_EQ(dec("9007199254740995").Float64(), 9007199254740996.0);
  Currency p = dec("340282366920938463463374607431768211457");  // 2^128 + 1
  EXPECT_EQ(p.Float64(), std::ldexp(1.0, 128));
}

TEST(CurrencyText, FormsAndJSON) {
  EXPECT_EQ(MakeCurrency(1, CuUnit).String(), "1000000000000000000");
  EXPECT_EQ(MakeCurrency(1500, CuMilli).MarshalJSON(), "\"1500000000000000000\"");
  // The short form cuts towards zero and does not round: -12345 becomes -12K, and 1234567 becomes
  // 1M.
  struct Simple {
    const char* in;
    const char* out;
  } simple[] = {{"123", "123"},          {"1234", "1K"},          {"1234567", "1M"},
                {"1234567890", "1G"},    {"1234567890123", "1T"}, {"-12345", "-12K"}};
  for (const auto& c : simple) EXPECT_EQ(dec(c.in).DebugStringSimple(), c.out);

  Currency c = CurrencyFromI64(5);
  // JSON null succeeds and leaves the amount as it was; it does not reset it to zero.
  ASSERT_FALSE(c.UnmarshalJSON("null"));
  EXPECT_EQ(c, CurrencyFromI64(5));
  ASSERT_FALSE(c.UnmarshalJSON("\"010\""));
  EXPECT_EQ(c, CurrencyFromI64(10));  // decimal, never octal
  ASSERT_FALSE(c.UnmarshalJSON("\"-42\""));
  EXPECT_EQ(c, CurrencyFromI64(-42));
  // The accepted text is an optional minus and decimal digits. A refused text must leave the
  // earlier -42 untouched, even when it starts with valid digits, as 12a does.
  for (const char* bad : {"\"1e3\"", "\"0x10\"", "\"\"", "\"12a\"", "\"-\""}) {
    EXPECT_TRUE(c.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(c, CurrencyFromI64(-42)) << bad;
  }
  Currency s;
  // The text counts base units, so there are no fractions.
  Error err = s.SetString("12.5");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "fail to set string");
  EXPECT_EQ(util::strfmt::Sprintf("%v", MakeCurrency(2, CuKilo)), "2000000000000000000000");
}

TEST(CurrencyDebug, FieldsOnlyWhileSwitchedOn) {
  Currency a = MakeCurrency(1500, CuMilli);
  EXPECT_EQ(a.dbgE, 0);
  TF_NORMALIZE_CURRENCY = true;
  Currency b = MakeCurrency(1500, CuMilli);
  // Adding zero sends the value through an arithmetic operation, which must fill the debug fields
  // just as construction does.
  Currency big = MakeCurrency(3, CuExa).Add(CurrencyFromI64(0));
  TF_NORMALIZE_CURRENCY = false;
  EXPECT_EQ(b.dbgE, -1);
  EXPECT_EQ(b.dbgNH, 0);
  EXPECT_EQ(b.dbgNL, 1500);
  EXPECT_EQ(big.dbgE, 6);
  EXPECT_EQ(big.dbgNL, 3);
  // One value has its debug fields filled and the other does not. Neither equality nor the wire
  // form may depend on them.
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(wire(a), wire(b));
  // normalize works with the switch off, and the sign stays in m.
  CurrencyNormal n = dec("-1").normalize();
  EXPECT_EQ(n.e, -6);
  EXPECT_EQ(n.m, CurrencyFromI64(-1));
}

}  // namespace
}  // namespace qc::types
