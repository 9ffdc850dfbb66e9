/*
 * Checks the bitset through its public calls: wire form, reading back, queries, combining,
 * resizing and shard grouping. Helpers build a set from a size and positions, encode it, or decode
 * raw bytes. In the text form position 0 is the leftmost character; in the bytes it is the lowest
 * bit of the first byte.
 */
#include "util/bitset/bitset.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace qc::util::bitset {
namespace {

Bitset Of(int size, std::initializer_list<int> bits) {
  Bitset b = CreateBitset(size);
  for (int i : bits) b.SetAt(i);
  return b;
}

std::vector<uint8_t> Wire(Bitset b) {
  codec::Buffer out;
  EXPECT_FALSE(b.Write(out));
  return out.Take();
}

Error ReadAll(Bitset& b, const uint8_t* data, std::size_t len) {
  codec::BytesReader r({data, len});
  return b.Read(r);
}

TEST(Bitset, SettersAndWireForm) {
  Bitset b;
  // Positions 10 and -1 lie outside 0..9 and are ignored. Size 10 is written as 0x0A, and bit 9
  // lands in the second byte as 1 << (9 - 8) = 0x02.
  b.Init(10).SetAt(9).SetAt(10).SetAt(-1);
  EXPECT_EQ(b.CountBits(), 1);
  EXPECT_EQ(Wire(b), (std::vector<uint8_t>{0x0A, 0x00, 0x02}));
  EXPECT_EQ(b.String(), "0000000001");

  // Sizes up to 127 take one head byte. Larger ones put the low seven bits first with 0x80 added,
  // then the rest: 300 = 2 * 128 + 44 gives 0xAC, 0x02. The second byte uses all eight bits, so
  // 32767 gives 0xFF, 0xFF.
  struct Case {
    int size;
    std::vector<uint8_t> head;
  } cases[] = {{0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}}, {32767, {0xFF, 0xFF}}};
  for (const auto& c : cases) {
    Bitset s = Of(c.size, {0, c.size - 1});
    const auto w = Wire(s);
    ASSERT_EQ(w.size(), c.head.size() + static_cast<std::size_t>((c.size + 7) / 8)) << c.size;
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), w.begin())) << c.size;
    Bitset r;
    codec::BytesReader rd(w);
    ASSERT_FALSE(r.Read(rd));
    EXPECT_EQ(rd.Len(), 0);
    EXPECT_TRUE(r.IsEqual(s)) << c.size;
  }
}

TEST(Bitset, ReadMasksAndFailsCleanly) {
  // Size 3 leaves five spare bits in the byte; reading clears them, so 0xFF becomes 0x07.
  const uint8_t dirty[] = {0x03, 0xFF};
  Bitset r;
  ASSERT_FALSE(ReadAll(r, dirty, sizeof dirty));
  EXPECT_EQ(r.Bytes()[0], 0x07);

  Bitset keep = Of(5, {1});
  const uint8_t cut[] = {0xAC, 0x02, 0x01};  // 300 bits announced, 1 byte given
  EXPECT_TRUE(ReadAll(keep, cut, sizeof cut));
  EXPECT_TRUE(keep.IsEqual(Of(5, {1})));  // unchanged on failure
  // 0x80 promises a second head byte that never comes.
  const uint8_t half[] = {0x80};
  EXPECT_TRUE(ReadAll(keep, half, sizeof half));
  EXPECT_TRUE(ReadAll(keep, half, 0));
  EXPECT_TRUE(keep.IsEqual(Of(5, {1})));
}

TEST(Bitset, Queries) {
  EXPECT_EQ(Of(16, {4}).GetSingleSetIndex(), 4);
  EXPECT_EQ(Of(16, {4, 9}).GetSingleSetIndex(), -1);
  EXPECT_EQ(Of(16, {}).GetSingleSetIndex(), -1);
  const Bitset b = Of(16, {3, 15});
  EXPECT_EQ(b.GetFirstSetIndex(), 3);
  EXPECT_EQ(b.GetNextSetIndex(3), 15);
  EXPECT_EQ(b.GetNextSetIndex(15), -1);
  EXPECT_EQ(b.GetNextSetIndex(-1), -1);
  EXPECT_FALSE(b.IsSetAt(16));
  EXPECT_TRUE(Of(9, {}).IsEmpty());
}

TEST(Bitset, CombineAndResize) {
  // And on sets of different sizes gives a set of size 0.
  const Bitset a = Of(8, {1}), c = Of(16, {1});
  const Bitset none = a.And(c);
  EXPECT_EQ(none.Size(), 0);
  EXPECT_TRUE(none.Bytes().empty());
  EXPECT_EQ(Of(8, {1, 2}).Xor(Of(8, {2, 3})).String(), "01010000");
  EXPECT_EQ(Of(8, {1}).Or(Of(8, {7})).String(), "01000001");

  const Bitset n = Of(10, {0}).Not();
  EXPECT_EQ(n.String(), "0111111111");
  EXPECT_EQ(n.Bytes()[1], 0x03);

  Bitset r = Of(5, {0});
  r.ChangeSizeTo(12, 1);
  EXPECT_EQ(r.String(), "100001111111");
  // Shrinking must also clear the dropped bits within the byte that stays: 0xE1 becomes 0x01.
  r.ChangeSizeTo(3, 0);
  EXPECT_EQ(r.String(), "100");
  EXPECT_EQ(r.Bytes(), (std::vector<uint8_t>{0x01}));
  r.ChangeSizeTo(0, 0);
  EXPECT_EQ(r.Size(), 0);

  EXPECT_EQ(c.EnlargeSizeTo(a, 1).Size(), 16);
  EXPECT_EQ(a.EnlargeSizeTo(c, 0).String(), "0100000000000000");
}

TEST(Bitset, DivideDisjointShardGroup) {
  auto strs = [](const std::vector<Bitset>& v) {
    std::vector<std::string> s;
    for (const auto& b : v) s.push_back(b.String());
    return s;
  };
  // Positions group when their numbers share a binary one: 3 (11) ties 1 (01) to 2 (10), while 1
  // and 2 alone stay apart. 0 shares none; with it present, a last group holds the whole set.
  const Bitset d123 = Of(4, {1, 2, 3}), d12 = Of(4, {1, 2}), d012 = Of(4, {0, 1, 2}), d2 = Of(4, {2}), e = Of(4, {});
  EXPECT_EQ(strs(DivideDisjointShardGroup(0, 4, &d123)), (std::vector<std::string>{"0111"}));
  EXPECT_EQ(strs(DivideDisjointShardGroup(0, 4, &d12)), (std::vector<std::string>{"0100", "0010"}));
  EXPECT_EQ(strs(DivideDisjointShardGroup(0, 4, &d012)), (std::vector<std::string>{"0100", "0010", "1110"}));
  EXPECT_EQ(strs(DivideDisjointShardGroup(0, 4, &d2)), (std::vector<std::string>{"0010"}));
  EXPECT_EQ(strs(DivideDisjointShardGroup(0, 4, &e)), (std::vector<std::string>{"0000"}));
  EXPECT_TRUE(DivideDisjointShardGroup(0, 4, nullptr).empty());
  // Groups joined only by the merge pass: 4 (100) and 2 (010) start apart, 6 (110) joins both.
  const Bitset d = Of(8, {4, 2, 6});
  EXPECT_EQ(strs(DivideDisjointShardGroup(0, 8, &d)), (std::vector<std::string>{"00101010"}));
}

}  // namespace
}  // namespace qc::util::bitset
