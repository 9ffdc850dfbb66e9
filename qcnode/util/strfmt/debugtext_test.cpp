// The short debug forms, the column aligner and values that format
// themselves.
#include "util/strfmt/debugtext.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qc::util::strfmt {
namespace {

TEST(DebugText, PrefixesOfBytesKeysAndTexts) {
  const std::vector<uint8_t> sig = {0xAB, 0xCD, 0xEF, 0x01};
  const std::vector<uint8_t> one = {0x07};
  const std::vector<uint8_t> none;
  struct Case {
    std::string got, want;
  } cases[] = {
      {FlexPrefix(1, sig), "{01 abcd}"},
      {FlexPrefix(0x1f, one), "{1f 07}"},
      {FlexPrefix(0, none), "{00 }"},
      {FlexPrefix(2, sig, 3), "{02 abcdef}"},
      {HexPrefix(sig, 2), "abcd"},
      {HexPrefix(sig, 3), "abcdef"},
      {HexPrefix(one, 2), "07"},
      {RefHexPrefix(sig, 2), "&abcd"},
      {RefHexPrefix(none, 2), "&"},
      {std::string(Text4("ABCDEFG")), "ABCD"},
      {std::string(Text4("AB")), "AB"},
      {std::string(Text4("\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9fx")), "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // The same digits as the formatter's precision form.
  EXPECT_EQ(HexPrefix(sig, 2), Sprintf("%.2x", sig));
}

TEST(DebugText, AlignerPadsCellsLeftToTheWidestPlusOne) {
  std::string out;
  {
    ColumnAligner w(out);
    w.Write("addr\trnd\t\n");
    w.Printf("%s\t%d\t\n", "a1b2c3", 7);
    w.Printf("%s\t%d\t\n", "ff", 12345);
    w.Flush();
    EXPECT_EQ(out,
              "   addr|   rnd|\n"
              " a1b2c3|     7|\n"
              "     ff| 12345|\n");
    // A second table keeps its own widths; text after the last tab stays.
    w.Write("x\t");
    w.Write("y\t tail\n");
    w.Write("longer\t\t\n");
  }  // the destructor flushes
  EXPECT_EQ(out.substr(out.find("      x")),
            "      x| y| tail\n"
            " longer|  |\n");
}

TEST(DebugText, AlignerHeaderOnlyAndEmpty) {
  std::string out;
  ColumnAligner w(out);
  w.Flush();
  EXPECT_EQ(out, "");
  w.Write("a\tbb\t\n");
  w.Flush();
  EXPECT_EQ(out, " a| bb|\n");
}

// A value that writes its table for "%v" only.
struct OnlyV {
  void Format(std::string& out, char verb) const {
    if (verb == 'v') out += "table";
  }
};

TEST(DebugText, SelfFormattingValuesChooseByVerb) {
  const OnlyV v;
  EXPECT_EQ(Sprintf("[%v]", v), "[table]");
  EXPECT_EQ(Sprintf("[%s]", v), "[]");
  EXPECT_EQ(Sprintf("[%x]", v), "[]");
}

}  // namespace
}  // namespace qc::util::strfmt
