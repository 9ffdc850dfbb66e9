/*
 * Checks the byte form of DiffList and its accessors against fixed values. Written and Read carry
 * a list to bytes and back for the encoding and refusal tests, while padding bits and the rounds
 * derived by MakeRoundList are tested directly. The expected bytes pin the format, so a change
 * that breaks them also changes what other readers of these lists see.
 */
#include "ledger/difflist/difflist.h"

#include <gtest/gtest.h>

namespace qc::ledger::difflist {
namespace {

types::Bytes Written(const DiffList& d) {
  types::Buffer b;
  EXPECT_FALSE(d.Write(b));
  return b.Take();
}

// Without err a failed read fails the test; with it the error goes to the caller to check.
DiffList Read(const types::Bytes& in, Error* err = nullptr) {
  types::BytesReader r(in);
  DiffList d;
  Error e = d.Read(r);
  if (err) *err = e;
  else EXPECT_FALSE(e) << e.text();
  return d;
}

// The expected heads hold the count minus one in the low six bits and the value width in the top
// two: 0x43 is four entries with one-byte values, 0x81 two entries with two-byte values. Top bits
// 11 announce a second byte with the width and six more count bits: 100 entries give 99 = 35 + 1 *
// 64, hence 0xE3, 0x81.
TEST(DiffList, Forms) {
  struct Case {
    std::vector<uint16_t> diffs;
    types::Bytes want;  // empty: check only the header below
    types::Bytes head;
    size_t size;
  } cases[] = {
      {{0, 3, 0, 0}, {0x43, 0x02, 0x03}, {}, 3},
      {std::vector<uint16_t>(64, 0), {0x3F}, {}, 1},
      {std::vector<uint16_t>(65, 0), {0xC0, 0x01}, {}, 2},
      {{0}, {0x00}, {}, 1},
      {{1, 256}, {0x81, 0x03, 0x00, 0x01, 0x01, 0x00}, {}, 6},
      {[] {
         std::vector<uint16_t> v(100, 0);
         v[42] = 300;
         return v;
       }(),
       {},
       {0xE3, 0x81},
       2 + 13 + 2},
      {std::vector<uint16_t>(4096, 7), {}, {0xFF, 0x7F}, 2 + 512 + 4096},
  };
  for (const auto& c : cases) {
    DiffList d(c.diffs);
    types::Bytes got = Written(d);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(got.size(), c.size);
    if (!c.head.empty()) {
      EXPECT_EQ(types::Bytes(got.begin(), got.begin() + 2), c.head);
    }
    DiffList back = Read(got);
    EXPECT_TRUE(back.IsEqual(d)) << c.diffs.size();
  }
  // The 300 entry: bit 42 of the bitmap, then 0x01 0x2C.
  std::vector<uint16_t> v(100, 0);
  v[42] = 300;
  types::Bytes got = Written(DiffList(v));
  EXPECT_EQ(got[2 + 42 / 8], 1u << (42 % 8));
  EXPECT_EQ(got[15], 0x01);
  EXPECT_EQ(got[16], 0x2C);
}

TEST(DiffList, Refusals) {
  types::Buffer b;
  EXPECT_EQ(DiffList(std::vector<uint16_t>(4097, 0)).Write(b).text(), "too many shards");
  EXPECT_TRUE(DiffList().Write(b));
  Error err;
  Read({0xC0, 0xC0}, &err);
  EXPECT_EQ(err.text(), "invalid format");
  Read({0x43, 0x02}, &err);  // bitmap says one value, none left
  EXPECT_TRUE(err);
  Read({}, &err);
  EXPECT_TRUE(err);
  Read({0xC5}, &err);  // second header byte missing
  EXPECT_TRUE(err);
  // A failed read leaves the list as it was.
  DiffList d(std::vector<uint16_t>{5, 6});
  // Bitmap 0x03 announces two values but one follows, so the read fails after a valid header.
  types::Bytes bad{0x41, 0x03, 0x01};
  types::BytesReader r(bad);
  EXPECT_TRUE(d.Read(r));
  EXPECT_TRUE(d.IsEqual(DiffList(std::vector<uint16_t>{5, 6})));
}

TEST(DiffList, PaddingBitsConsumeValues) {
  // Two entries, bitmap 0x06: entry 1 and padding bit 2 are set; two values
  // follow, the second one is dropped.
  types::Bytes in{0x41, 0x06, 0x09, 0x0A, 0xEE};
  types::BytesReader r(in);
  DiffList d;
  ASSERT_FALSE(d.Read(r));
  EXPECT_EQ(d.GetDiff(0), 0);
  EXPECT_EQ(d.GetDiff(1), 9);
  EXPECT_EQ(r.Len(), 1);
}

TEST(DiffList, AccessorsAndRoundList) {
  DiffList d = MakeDiffList(3);
  EXPECT_TRUE(d.IsAllZero());
  EXPECT_EQ(d.GetDiff(-1), -1);
  EXPECT_EQ(d.GetDiff(3), -1);
  EXPECT_EQ(d.SetDiff(3, 1).text(), "invalid index");
  EXPECT_EQ(d.SetDiff(-1, 1).text(), "invalid index");
  // The value is cut to 16 bits: 0x10002 is kept as 2.
  ASSERT_FALSE(d.SetDiff(1, 0x10002));
  EXPECT_EQ(d.GetDiff(1), 2);
  EXPECT_FALSE(d.IsAllZero());
  EXPECT_EQ(d.GetMaxDiff(), 2);
  EXPECT_EQ(DiffList().GetMaxDiff(), 0);
  RoundList rl = MakeRoundList(50, &d);
  // Each round is the base minus its diff: 50 - 0, 50 - 2, 50 - 0. An index outside the list gives
  // the base.
  EXPECT_EQ(rl.rounds, (std::vector<RoundNum>{50, 48, 50}));
  EXPECT_EQ(rl.GetRound(7), 50u);
  EXPECT_EQ(rl.GetRound(-1), 50u);
  EXPECT_TRUE(MakeRoundList(9, nullptr).rounds.empty());
}

}  // namespace
}  // namespace qc::ledger::difflist
