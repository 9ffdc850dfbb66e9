/*
 * Tests the reader at two levels: ParseRsp and the Record accessors on text in memory, then
 * ReadSignatureKats on small files written to the test directory. Malformed input is checked by
 * its exact error text, so a changed message breaks these tests.
 */
#include "crypto/kattest/rsp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace qc::crypto::kattest {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Rsp, ParsesRecordsAndRefusesMalformedLines) {
  // One text covers a comment before the first record, hex digits of both cases, a CR LF line end,
  // two blank lines in a row and a name without a value.
  auto recs = ParseRsp("# Scheme\n\ncount = 0\nseed = 0A0b\r\nmlen = 2\n\n\ncount = 1\nmsg =\n");
  ASSERT_TRUE(recs.ok()) << recs.error().text();
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ(*(*recs)[0].Number("count"), 0u);
  EXPECT_EQ(*(*recs)[0].Bytes("seed"), (Bytes{0x0A, 0x0B}));
  EXPECT_EQ(*(*recs)[0].Number("mlen"), 2u);
  EXPECT_EQ(*(*recs)[1].Number("count"), 1u);
  // A present but empty value decodes to no bytes, while the absent seed below is an error.
  EXPECT_TRUE((*recs)[1].Bytes("msg")->empty());
  EXPECT_FALSE((*recs)[1].Has("seed"));
  EXPECT_FALSE((*recs)[1].Bytes("seed").ok());
  struct Case {
    const char* text;
    const char* err;
  } bad[] = {
      {"count = 0\nseed\n", "kattest: line 2 has no '='"},
      {"count = 0\ncount = 1\n", "kattest: line 2 repeats count"},
  };
  for (const auto& c : bad) {
    auto r = ParseRsp(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.err);
  }
  Record r;
  // "0G" has even length and so reaches the digit check; "ABC" is refused for its length before a
  // digit is looked at.
  r.fields = {{"a", "0G"}, {"b", "ABC"}, {"n", "12x"}, {"m", ""}};
  EXPECT_EQ(r.Bytes("a").error().text(), "kattest: bad hex digit in a");
  EXPECT_EQ(r.Bytes("b").error().text(), "kattest: odd hex length in b");
  EXPECT_EQ(r.Number("n").error().text(), "kattest: bad number in n");
  EXPECT_EQ(r.Number("m").error().text(), "kattest: bad number in m");
  EXPECT_FALSE(ReadRsp("/nonexistent/file.rsp").ok());
}

TEST(Rsp, SignatureRecordsCheckTheirLengths) {
  const std::string dir = ::testing::TempDir();
  // The second case claims mlen = 2 for the single byte AA. The last one lacks nearly every field,
  // yet its error names count, because that number is checked first.
  struct Case {
    const char* text;
    const char* err;  // empty: the record reads
  } cases[] = {
      {"count = 3\nseed = 01\nmlen = 1\nmsg = AA\npk = 02\nsk = 03\nsmlen = 2\nsm = BBAA\n", ""},
      {"count = 3\nseed = 01\nmlen = 2\nmsg = AA\npk = 02\nsk = 03\nsmlen = 2\nsm = BBAA\n",
       "kattest: record 3: mlen or smlen disagrees with its value"},
      {"count = 3\nseed = 01\nmlen = 1\nmsg = AA\nsk = 03\nsmlen = 2\nsm = BBAA\n", "kattest: no field pk"},
      {"count = x\n", "kattest: bad number in count"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/kattest_sig.rsp";
    {
      // The inner block closes the stream, so the text is on file before it is read back.
      std::ofstream f(path);
      f << c.text;
    }
    auto r = ReadSignatureKats(path);
    // Removed before the assertions, since a failing ASSERT leaves the test at once.
    std::remove(path.c_str());
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    const SignatureKat& k = (*r)[0];
    EXPECT_EQ(k.count, 3u);
    EXPECT_EQ(k.msg, Bytes{0xAA});
    EXPECT_EQ(k.sm, (Bytes{0xBB, 0xAA}));
    EXPECT_EQ(k.pk, Bytes{0x02});
    EXPECT_EQ(k.sk, Bytes{0x03});
  }
}

}  // namespace
}  // namespace qc::crypto::kattest
