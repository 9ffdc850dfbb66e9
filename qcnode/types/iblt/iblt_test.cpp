/*
 * Checks the table from its cell choice up to its wire form. Most tests follow the path of a
 * reconciliation: insert pairs into one or two tables, subtract one from the other, peel what is
 * left with ListEntries_ and look at both the entries and the complete flag. Others set cells by
 * hand, as a peer's bytes could, or use shapes the table must refuse. Addr and Val turn a small
 * seed into a fixed key and value, so a failing case repeats exactly.
 */
#include "types/iblt/iblt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <span>
#include <vector>

#include "util/alfg/alfg.h"

#include "types/core/address.h"
#include "types/core/digest.h"

namespace qc::types::iblt {
namespace {

using types::Address;
using Table = IBLT<Address, ShortDigest>;

// Since 31 is odd, seed * 31 mod 256 differs for each seed, so different seeds already differ in
// byte 0: seed 1 starts 31, 32, 33 and seed 9 starts at 279 - 256 = 23.
Address Addr(uint8_t seed) {
  Address a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed * 31 + i);
  return a;
}
// Byte 0 is the seed itself, so values of different seeds differ; Val(1) runs 1, 8, 15 and so on.
ShortDigest Val(uint8_t seed) {
  ShortDigest v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

// A 52-byte key (receiver, sender, height), as receive-info reconciliation uses.
struct Key52 : std::array<uint8_t, 52> {
  Key52& Xor(const Key52& b) {
    for (std::size_t i = 0; i < size(); ++i) (*this)[i] ^= b[i];
    return *this;
  }
};

TEST(IBLT, HashFunctionIsStableSortedDistinct) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  // With m = 3 and three picks every cell must be chosen, which forces redraws on repeats; 1000
  // makes repeats rare.
  for (int m : {3, 4, 9, 1000}) {
    const auto a = DefaultHashFunc(data, m, 3);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a, DefaultHashFunc(data, m, 3));
    EXPECT_LT(a[0], a[1]);
    EXPECT_LT(a[1], a[2]);
    EXPECT_LT(a[2], m);
    EXPECT_GE(a[0], 0);
  }
  EXPECT_EQ(DefaultHashFunc(data, 3, 3), (std::vector<int>{0, 1, 2}));
  // Fewer cells than picks cannot give distinct cells, so the answer is an empty list and not a
  // shorter or repeating one.
  EXPECT_TRUE(DefaultHashFunc(data, 2, 3).empty());
  EXPECT_TRUE(DefaultHashFunc(data, 0, 3).empty());
}

// The cell choice as the wire format states it: MD5 of the bytes seeds the
// whole generator, and the cells are the first k distinct outputs modulo
// the cell count, ascending.
std::vector<int> ibltReferenceCells(std::span<const uint8_t> x, int m, int k) {
  // Without this check the drawing loop below would never end for m < k, as only m distinct
  // remainders exist.
  if (k <= 0 || m < k) return {};
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int hl = 0;
  EVP_Digest(x.data(), x.size(), h, &hl, EVP_md5(), nullptr);
  int64_t seed = 0;
  // The first 8 hash bytes, big-endian, become the seed. The shift is done unsigned so that a set
  // top bit does not make it a signed overflow.
  for (int i = 0; i < 8; ++i) seed = static_cast<int64_t>((static_cast<uint64_t>(seed) << 8) | h[i]);
  util::alfg::LaggedFibonacci g(seed);
  // The set drops repeated draws and keeps the cells ascending, which gives both properties the
  // choice needs.
  std::set<int> cells;
  while (static_cast<int>(cells.size()) < k) cells.insert(static_cast<int>(g.Int63() % m));
  return std::vector<int>(cells.begin(), cells.end());
}

// The cell choice is the reference one for pair bytes of every length and
// cell counts small (many redraws) and large, and for a choice that draws
// past the generator's first 273 outputs.
TEST(IBLT, HashFunctionIsTheReferenceCellChoice) {
  struct cellCase {
    int m, k, inputs;
  };
  // 290 distinct cells out of 300 take at least 290 draws, which is what carries the last case
  // past output 273.
  const cellCase cases[] = {{3, 3, 300}, {4, 3, 300}, {9, 3, 300}, {3000, 3, 2000}, {1 << 20, 3, 300}, {300, 290, 5}};
  // An xorshift state must not be zero, or it stays zero; the fixed start gives the same inputs on
  // each run.
  uint64_t x = 0x243F6A8885A308D3ull;
  for (const cellCase& c : cases) {
    for (int n = 0; n < c.inputs; ++n) {
      // Lengths run from 0 to 60 bytes, so the empty input is covered too.
      std::vector<uint8_t> bytes(static_cast<std::size_t>(n % 61));
      for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
      }
      ASSERT_EQ(DefaultHashFunc(bytes, c.m, c.k), ibltReferenceCells(bytes, c.m, c.k)) << "m " << c.m << " input " << n;
    }
  }
}

// Deleting the pair just inserted must bring every count and hash sum back to blank, and a table
// with nothing left peels to an empty but complete result.
TEST(IBLT, InsertDeleteCancels) {
  Table t = NewIBLT<Address, ShortDigest>(9);
  ASSERT_TRUE(t.Insert(Addr(1), Val(1)));
  ASSERT_TRUE(t.Delete(Addr(1), Val(1), 1));
  for (const auto& c : t.Cell) {
    EXPECT_EQ(c.Count, 0);
    EXPECT_TRUE(c.HashSum.IsBlank());
  }
  auto [r, complete] = t.ListEntries_();
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(complete);
}

TEST(IBLT, SubtractAndPeelDifference) {
  // Of the 30 shared and 4 unshared pairs only the 4 survive the subtraction, so 30 cells are
  // enough although each table holds 32 pairs.
  Table a = NewIBLT<Address, ShortDigest>(30), b = NewIBLT<Address, ShortDigest>(30);
  for (uint8_t i = 10; i < 40; ++i) {  // shared pairs cancel
    a.Insert(Addr(i), Val(i));
    b.Insert(Addr(i), Val(i));
  }
  a.Insert(Addr(1), Val(1));  // only in a
  b.Insert(Addr(2), Val(2));  // only in b
  a.Insert(Addr(3), Val(3));  // same key, different values
  b.Insert(Addr(3), Val(4));
  // Cloned before the subtraction, which changes a in place; the later parts of the test need the
  // full table.
  Table same = a.Clone();
  ASSERT_FALSE(a.Subtract(b));
  auto [r, complete] = a.ListEntries_();
  EXPECT_TRUE(complete);
  // Four pairs but three keys: both values of key 3 fall under one entry.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.at(Addr(1)).m, 1);
  EXPECT_EQ(r.at(Addr(2)).m, -1);
  // One pair from a (+1) and one from b (-1) sum to 0, and that zero is what puts the key into
  // diff below.
  EXPECT_EQ(r.at(Addr(3)).m, 0);
  std::set<Address> more, diff, less;
  r.Classify(&more, &diff, &less);
  EXPECT_EQ(more, std::set<Address>{Addr(1)});
  EXPECT_EQ(less, std::set<Address>{Addr(2)});
  EXPECT_EQ(diff, std::set<Address>{Addr(3)});

  Table self = same.Clone();
  // A table minus its own copy leaves nothing, which must count as a complete peel.
  ASSERT_FALSE(self.Subtract(same));
  auto [empty, done] = self.ListEntries_();
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(done);

  Table f = same.Clone();
  ASSERT_FALSE(f.Subtract(b));
  // Key 2 is missing because only b holds it; key 3 is listed because f holds a value for it that
  // b does not.
  EXPECT_EQ(f.FindEntries(1), (std::set<Address>{Addr(1), Addr(3)}));
}

TEST(IBLT, TooSmallForDifferenceIsIncomplete) {
  Table a = NewIBLT<Address, ShortDigest>(9);
  // At three cells a pair this makes 120 entries in 9 cells, about 13 in each, so peeling gets
  // stuck before all pairs are out.
  for (uint8_t i = 0; i < 40; ++i) a.Insert(Addr(i), Val(i));
  auto [r, complete] = a.ListEntries_();
  EXPECT_FALSE(complete);
  EXPECT_LT(r.size(), 40u);
}

TEST(IBLT, RefusedShapes) {
  Table a = NewIBLT<Address, ShortDigest>(9), b = NewIBLT<Address, ShortDigest>(10);
  // Tables of different cell counts cannot be subtracted cell by cell, so an error is expected
  // here.
  EXPECT_TRUE(a.Subtract(b));
  // Two cells cannot hold a pair's three distinct cells, so Insert answers false.
  Table tiny = NewIBLT<Address, ShortDigest>(2);
  EXPECT_FALSE(tiny.Insert(Addr(1), Val(1)));
  Table none = NewIBLT<Address, ShortDigest>(0);
  EXPECT_FALSE(none.Insert(Addr(1), Val(1)));
  auto [r, complete] = none.ListEntries_();
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(complete);
}

TEST(IBLT, ExtremeCountsFromPeersWrap) {
  Table a = NewIBLT<Address, ShortDigest>(3), b = NewIBLT<Address, ShortDigest>(3);
  a.Cell[0].Count = INT32_MIN;
  b.Cell[0].Count = 1;
  ASSERT_FALSE(a.Subtract(b));
  // INT32_MIN - 1 must wrap to INT32_MAX. No real pairs stand behind such a count, so the peel
  // ends incomplete.
  EXPECT_EQ(a.Cell[0].Count, INT32_MAX);
  auto [r, complete] = a.ListEntries_();
  EXPECT_FALSE(complete);
}

TEST(IBLT, CraftedPureCellDoesNotLoop) {
  // A cell that looks pure but is not among its pair's own cells.
  Table t = NewIBLT<Address, ShortDigest>(9);
  const Address k = Addr(5);
  const ShortDigest v = Val(5);
  // The pair's bytes are the key followed by the value, the input from which its three cells of
  // the nine are chosen.
  const auto own = DefaultHashFunc([&] {
    std::vector<uint8_t> d(k.begin(), k.end());
    d.insert(d.end(), v.begin(), v.end());
    return d;
  }(), 9, 3);
  // Only three cells are the pair's own, so the search ends at index 3 at the latest.
  int foreign = 0;
  while (std::find(own.begin(), own.end(), foreign) != own.end()) ++foreign;
  auto& c = t.Cell[static_cast<std::size_t>(foreign)];
  // A count of 1 with a matching checksum is what a pure cell looks like. Removing the pair from
  // its own cells would never clear this one, so a peel that trusted it could go on finding it.
  c.Count = 1;
  c.KeySum = k;
  c.ValueSum = v;
  c.HashSum = PairChecksum(k, v);
  auto [r, complete] = t.ListEntries_();
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(complete);
}

TEST(IBLT, WireForm) {
  Table t = NewIBLT<Address, ShortDigest>(9);
  t.Insert(Addr(1), Val(1));
  types::Buffer w;
  ASSERT_FALSE(t.Write(w));
  // A 4-byte cell count, then 44 bytes for each of 9 cells: 400 in all.
  EXPECT_EQ(w.Len(), 4u + 44u * 9u);
  types::BytesReader rd(w.View());
  auto back = ReadIBLT<Address, ShortDigest>(rd);
  ASSERT_TRUE(back.ok());
  auto [r, complete] = back->ListEntries_();
  EXPECT_TRUE(complete);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.begin()->second.v, Val(1));

  types::Buffer z;
  // A missing table and one of zero cells have the same wire form, a bare count of 0, so a reader
  // cannot tell them apart.
  ASSERT_FALSE(Table::WriteTable(nullptr, z));
  EXPECT_EQ(z.Data(), (std::vector<uint8_t>{0, 0, 0, 0}));
  types::Buffer z0;
  ASSERT_FALSE((NewIBLT<Address, ShortDigest>(0).Write(z0)));
  EXPECT_EQ(z0.Data(), z.Data());

  // The count claims 100 cells, 4400 bytes, while 3 bytes follow.
  const std::vector<uint8_t> big = {0, 0, 0, 100, 1, 2, 3};
  types::BytesReader br(big);
  auto bad = ReadIBLT<Address, ShortDigest>(br);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "<iblt cell size * count> is bigger than buffer size");
  std::vector<uint8_t> two = {0, 0, 0, 2};
  // Exactly the 88 bytes that 2 cells take, so the length is right and the table is still refused.
  two.resize(4 + 88);
  types::BytesReader tr(two);
  EXPECT_FALSE((ReadIBLT<Address, ShortDigest>(tr).ok()));

  IBLT<Key52, ShortDigest> r52(5);
  types::Buffer w52;
  ASSERT_FALSE(r52.Write(w52));
  // A 52-byte key makes a cell 72 bytes, so 20 bytes of each cell are not key; 4 + 72 * 5 = 364.
  EXPECT_EQ(w52.Len(), 4u + 72u * 5u);
}

TEST(IBLT, BeginIteratesInKeyOrder) {
  Table t = NewIBLT<Address, ShortDigest>(20);
  // The keys start with bytes 217, 93 and 155, so the insertion order is not already the sorted
  // one.
  for (uint8_t i : {7, 3, 5}) t.Insert(Addr(i), Val(i));
  auto it = t.Begin();
  std::vector<Address> keys;
  while (it.Next()) keys.push_back(it.GetKey());
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

}  // namespace
}  // namespace qc::types::iblt
