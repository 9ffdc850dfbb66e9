/*
 * Checks the formatter's exact output, so a change to padding, rounding or error text shows up as
 * a failed string comparison. The formatting tests go through Sprintf, which wraps its arguments
 * as Arg references and hands them to Format; two small local types reach the String() and
 * integer-text paths. Well-formed conversions sit in one table, mismatched ones are asserted
 * singly, and floats are parsed back. The last test feeds EscapeControls first chosen sequences,
 * then each single byte value.
 */
#include "util/strfmt/strfmt.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qc::util::strfmt {
namespace {

struct Named {
  std::string String() const { return "named"; }
};

// A value whose text is a decimal integer, as an amount's.
struct Amount {
  // Selects RenderIntegerText over RenderString in Arg's constructor; without it the %d rows would
  // print a %!d(string=...) mismatch, as Named does.
  static constexpr bool kFormatsAsInteger = true;
  std::string text;
  std::string String() const { return text; }
};

// The result is an owned string, because the temporaries passed to Sprintf, and the Args referring
// to them, are gone once each row's initializer ends.
struct Case {
  std::string got;
  const char* want;
};

TEST(Sprintf, VerbsFlagsWidthPrecision) {
  const std::array<uint8_t, 4> id{0xAB, 0xCD, 0x01, 0x02};
  const std::vector<uint8_t> bytes{1, 2, 3};
  const std::vector<int> ints{4, -5};
  // Less obvious rows: in %05d the sign counts towards the width, so -42 gives -0042. 2.005 is
  // stored slightly below its decimal value and prints 2.00, while 2.25 is an exact tie and goes
  // to the even digit, 2.2. With %*d the 4 is consumed as the width and 7 is the value.
  const Case cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, -42, 7), "42|   42|42   |-0042|+7"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%v %v %v", -3, 3u, int64_t(-9000000000)), "-3 3 -9000000000"},
      {Sprintf("%s|%10s|%-4s|%.2s|%q", "abc", "r", "l", "xyz", "a\"b\n"), "abc|         r|l   |xy|\"a\\\"b\\n\""},
      {Sprintf("%x|%.2x|%X|% x", id, id, bytes, bytes), "abcd0102|abcd|010203|01 02 03"},
      {Sprintf("%v %d", bytes, bytes), "[1 2 3] [1 2 3]"},
      {Sprintf("%v %x", ints, ints), "[4 -5] [4 -5]"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%c%c", 'h', 0x263A), "h\xE2\x98\xBA"},
      {Sprintf("%v %v %v %v", 1.5, 100.0, 1e6, 1e-5), "1.5 100 1e+06 1e-05"},
      {Sprintf("%v %v", 123456.0, 0.1 + 0.2), "123456 0.30000000000000004"},
      {Sprintf("%f %.2f %8.3f %e %g", 3.14159, 2.005, -1.5, 1234.5, 0.5), "3.141590 2.00   -1.500 1.234500e+03 0.5"},
      {Sprintf("%v %s %x", Named{}, Named{}, Named{}), "named named 6e616d6564"},
      {Sprintf("%d|%v|%6d|%-6d|%06d|%+d", Amount{"1000"}, Amount{"1000"}, Amount{"1000"}, Amount{"-12"},
               Amount{"-12"}, Amount{"5"}),
       "1000|1000|  1000|-12   |-00012|+5"},
      {Sprintf("%d amount=%d", Amount{"340282366920938463463374607431768211456"}, Amount{"0"}),
       "340282366920938463463374607431768211456 amount=0"},
      {Sprintf("%v|%s", Error(), Error::Text("boom")), "<nil>|boom"},
      {Sprintf("%*d|%.*f", 4, 7, 1, 2.25), "   7|2.2"},
      {Sprintf("100%% %s", "done"), "100% done"},
      {Sprintf("%s:%d: ", "file.cpp", 12), "file.cpp:12: "},
      {Sprintf("N%d#%02d", 3, 7), "N3#07"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, MismatchesAreVisibleNotFatal) {
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%t", 5), "%!t(int=5)");
  // Only a text that opts in as an integer takes %d, and only when it is one.
  EXPECT_EQ(Sprintf("%d", Named{}), "%!d(string=named)");
  // RenderIntegerText passes 12a on, but it is no decimal integer, so it is treated as a plain
  // string and reported with type string.
  EXPECT_EQ(Sprintf("%d", Amount{"12a"}), "%!d(string=12a)");
  EXPECT_EQ(Sprintf("tail %"), "tail %!(NOVERB)");
  EXPECT_EQ(Sprintf("%v", nullptr), "<nil>");
}

TEST(Sprintf, FloatShortestRoundTrips) {
  for (double v : {0.1, 1.0 / 3.0, 2.5e-300, 123.456, -0.0}) {
    const std::string s = Sprintf("%v", v);
    // The comparison is exact, with no tolerance, so dropping one needed digit of 1.0 / 3.0 would
    // fail.
    EXPECT_EQ(std::stod(s), v) << s;
  }
}

}  // namespace
}  // namespace qc::util::strfmt

namespace qc::util::strfmt {
namespace {

TEST(EscapeControls, ControlsBecomeVisibleEscapes) {
  // Inputs are std::string so that one can hold a NUL, given its length of 7 explicitly. Some
  // literals are split, as in "\x9b" "31m", because a hex escape would otherwise swallow the
  // digits after it.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, 100% ok", "plain text, 100% ok"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"x\n\x1b[31m[fake] node stopped\x1b[0m", "x\\n\\x1b[31m[fake] node stopped\\x1b[0m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b" "31m", "csi \\u009b31m"},
      {"raw c1 \x9b" "31m", "raw c1 \\x9b31m"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"utf-8 \xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "utf-8 \xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"back\\slash", "back\\slash"},
      // The bidirectional controls and the line and paragraph separators.
      {"rlo \xe2\x80\xaegnp.exe", "rlo \\u202egnp.exe"},
      {"alm \xd8\x9c lrm \xe2\x80\x8e rlm \xe2\x80\x8f", "alm \\u061c lrm \\u200e rlm \\u200f"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9" "end", "line\\u2028para\\u2029end"},
      // Their neighbours stay: Arabic, dashes, the narrow no-break space, word joiner.
      {"\xd8\x9b\xd8\x9d \xe2\x80\x94\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa0\xe2\x81\xa5\xe2\x81\xaa",
       "\xd8\x9b\xd8\x9d \xe2\x80\x94\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa0\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
  // A lone byte from 0x80 up is not valid UTF-8 and must come out as \xNN, so the output for all
  // 256 values stays within 0x20 to 0x7e.
  for (int b = 0; b < 256; ++b) {
    const std::string out = EscapeControls(std::string(1, static_cast<char>(b)));
    for (unsigned char ch : out) EXPECT_FALSE(ch < 0x20 || ch >= 0x7f) << "byte " << b << " -> " << out;
  }
}

}  // namespace
}  // namespace qc::util::strfmt
