/*
 * Checks chunk lists by comparing their exact ranges after an operation, so two touching chunks
 * left unmerged fail a test even when the positions held are right. Make and Get turn plain range
 * tables into lists and back, and table rows drive the insert, delete, cut, add and set tests.
 * Lookups also wraps its list in HeightChunks to show the two answers for "nothing found". The
 * later tests cover walking a range, unsigned positions and the exact wire bytes, including input
 * that must be refused.
 */
#include "util/chunklist/chunklist.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/chunklist/heightchunks.h"

namespace qc::util::chunklist {
namespace {

using CL = ChunkList<int32_t>;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// Ranges hold int64_t, so one table type serves signed and unsigned lists; the cast narrows each
// bound to T.
template <class T>
ChunkList<T> Make(const Ranges& r) {
  ChunkList<T> l;
  for (auto [b, t] : r) l.AddNewPosRange(static_cast<T>(b), static_cast<T>(t));
  return l;
}
// Widening to int64_t keeps a uint32_t bound such as 0x80000000 positive in the comparison.
template <class T>
Ranges Get(const ChunkList<T>& l) {
  Ranges r;
  for (const auto& c : l.Chunks()) r.push_back({c.Bottom, c.Top});
  return r;
}

// The steps of each table build on one shared list, so the order of the rows matters.
TEST(ChunkList, InsertAndDeleteSteps) {
  CL l;
  struct Step {
    int pos;
    bool result;
    Ranges after;
  } inserts[] = {
      {5, true, {{5, 5}}},
      {7, true, {{5, 5}, {7, 7}}},
      {6, true, {{5, 7}}},
      {6, false, {{5, 7}}},
      {4, true, {{4, 7}}},
      {10, true, {{4, 7}, {10, 10}}},
      {1, true, {{1, 1}, {4, 7}, {10, 10}}},
  };
  // Inserting 6 between 5-5 and 7-7 closes the gap and leaves the single chunk 5-7. A second 6
  // returns false and changes nothing.
  for (const auto& s : inserts) {
    EXPECT_EQ(l.InsertPos(s.pos), s.result) << s.pos;
    EXPECT_EQ(Get(l), s.after) << s.pos;
  }
  // Deleting 5 from inside 3-9 splits it into 3-4 and 6-9, 3 and 9 only trim an end, and 4 removes
  // a chunk of one position.
  CL d = Make<int32_t>({{3, 9}});
  Step dels[] = {
      {5, true, {{3, 4}, {6, 9}}}, {3, true, {{4, 4}, {6, 9}}}, {9, true, {{4, 4}, {6, 8}}},
      {5, false, {{4, 4}, {6, 8}}}, {4, true, {{6, 8}}}, {20, false, {{6, 8}}},
  };
  for (const auto& s : dels) {
    EXPECT_EQ(d.DelPos(s.pos), s.result) << s.pos;
    EXPECT_EQ(Get(d), s.after) << s.pos;
  }
}

TEST(ChunkList, Lookups) {
  const CL l = Make<int32_t>({{3, 5}, {9, 12}});
  HeightChunks h(l);
  EXPECT_EQ(l.GetClosestPos(7), 5);
  // The closest position is the highest one held at or below the argument: 7 lies in the gap and
  // gives 5, while 2 has nothing below it.
  EXPECT_EQ(l.GetClosestPos(10), 10);
  EXPECT_EQ(l.GetClosestPos(20), 12);
  EXPECT_EQ(l.GetClosestPos(2), 0);
  EXPECT_EQ(h.GetClosestPos(2), -1);
  // The next position is strictly above the argument and skips gaps, so 5 leads to 9.
  EXPECT_EQ(l.GetNextPos(5), 9);
  EXPECT_EQ(l.GetNextPos(3), 4);
  // The E form returns a pair whose second member says whether a position was found; 12 is the
  // top, so nothing follows.
  EXPECT_FALSE(l.GetNextPosE(12).second);
  EXPECT_EQ(h.GetNextPos(12), -1);
  EXPECT_EQ(l.GetTopPosInSameChunk(4), 5);
  EXPECT_EQ(h.GetTopPosInSameChunk(7), -1);
  EXPECT_EQ(HeightChunks().GetTopPos(), -1);
  EXPECT_EQ(CL().GetTopPos(), 0);
  EXPECT_EQ(l.GetLatestChunkBottomPos(), 9);
  // 3-5 holds three positions and 9-12 four.
  EXPECT_EQ(l.GetPosCount(), 7);
  CL m = l;
  EXPECT_EQ(m.GetChunkFromPos(7)->Bottom, 3);  // not held, still the chunk below
  EXPECT_EQ(m.GetChunkFromPos(2), nullptr);
  EXPECT_TRUE(l.HasPos(11));
  EXPECT_FALSE(l.HasPos(8));
}

// CutTopFromPos removes pos and what lies above it; CutBottomBeforePos keeps pos and removes what
// lies below. The result is not a changed flag: a bottom cut at 3, the lowest position, returns
// true with the list as it was, while one at 1 returns false.
TEST(ChunkList, Cuts) {
  struct Case {
    bool top;
    int pos;
    bool result;
    Ranges after;
  } cases[] = {
      {true, 10, true, {{3, 5}, {9, 9}}}, {true, 9, true, {{3, 5}}}, {true, 20, false, {{3, 5}, {9, 12}}},
      {true, 2, true, {}},                {false, 4, true, {{4, 5}, {9, 12}}}, {false, 7, true, {{9, 12}}},
      {false, 13, true, {}},              {false, 1, false, {{3, 5}, {9, 12}}}, {false, 3, true, {{3, 5}, {9, 12}}},
  };
  for (const auto& c : cases) {
    // A fresh list for each row keeps the cuts independent of one another.
    CL l = Make<int32_t>({{3, 5}, {9, 12}});
    EXPECT_EQ(c.top ? l.CutTopFromPos(c.pos) : l.CutBottomBeforePos(c.pos), c.result) << c.top << c.pos;
    EXPECT_EQ(Get(l), c.after) << c.top << c.pos;
  }
  CL e;
  EXPECT_FALSE(e.CutTopFromPos(1));
  EXPECT_FALSE(e.CutBottomBeforePos(1));
}

// After AddPosAtTop the given position is the top, so higher ones are dropped: 11 shortens 10-12
// to 10-11, and 4 removes 10-12 and extends 1-3 to 1-4.
TEST(ChunkList, AddAtEnds) {
  struct Case {
    int pos;
    Ranges after;
  } tops[] = {
      {13, {{1, 3}, {10, 13}}},
      {20, {{1, 3}, {10, 12}, {20, 20}}},
      {11, {{1, 3}, {10, 11}}},
      {6, {{1, 3}, {6, 6}}},  // in a gap: held alone, 4 and 5 stay unheld
      {4, {{1, 4}}},
      {0, {{0, 0}}},          // below the lowest chunk: held alone
  };
  for (const auto& c : tops) {
    CL l = Make<int32_t>({{1, 3}, {10, 12}});
    EXPECT_TRUE(l.AddPosAtTop(c.pos));
    EXPECT_EQ(Get(l), c.after) << c.pos;
    EXPECT_EQ(l.GetTopPos(), c.pos);
  }
  // 4 touches 5-9 and extends it, 1 leaves a gap and becomes its own chunk, and adding 1 again is
  // refused.
  CL b = Make<int32_t>({{5, 9}});
  EXPECT_TRUE(b.AddPosAtBottom(4));
  EXPECT_EQ(Get(b), (Ranges{{4, 9}}));
  EXPECT_TRUE(b.AddPosAtBottom(1));
  EXPECT_EQ(Get(b), (Ranges{{1, 1}, {4, 9}}));
  EXPECT_FALSE(b.AddPosAtBottom(1));
  EXPECT_EQ(Get(b), (Ranges{{1, 1}, {4, 9}}));
}

TEST(ChunkList, SetOperations) {
  EXPECT_TRUE(Make<int32_t>({{5, 5}}).IsSubsetOf(Make<int32_t>({{0, 5}})));
  EXPECT_TRUE(Make<int32_t>({{2, 3}, {7, 9}}).IsSubsetOf(Make<int32_t>({{0, 4}, {6, 10}})));
  // 5 falls in the gap between 0-4 and 6-10, so one missing position is enough to fail.
  EXPECT_FALSE(Make<int32_t>({{2, 3}, {5, 9}}).IsSubsetOf(Make<int32_t>({{0, 4}, {6, 10}})));
  EXPECT_TRUE(CL().IsSubsetOf(Make<int32_t>({{1, 2}})));
  EXPECT_FALSE(Make<int32_t>({{0, 5}}).IsSubsetOf(CL()));

  struct Case {
    Ranges mine, having, download, upload;
  } cases[] = {
      {{{5, 10}}, {{0, 12}}, {}, {{0, 4}}},
      {{{0, 10}}, {{0, 3}}, {{4, 10}}, {}},
      {{{10, 20}, {30, 40}}, {{0, 8}, {12, 15}, {21, 29}, {41, 50}}, {{10, 11}, {16, 20}, {30, 40}}, {{21, 29}}},
      {{{0, 20}}, {{3, 5}, {8, 9}, {15, 30}}, {{0, 2}, {6, 7}, {10, 14}}, {}},
      {{}, {{1, 2}, {7, 9}}, {}, {{1, 2}, {7, 9}}},
  };
  // Download is what mine holds and having lacks: 10-20 less 12-15 leaves 10-11 and 16-20. Upload
  // is not the plain reverse: for 5-10 against 0-12 it lists 0-4 but not 11-12. With mine empty it
  // is the whole of having.
  for (const auto& c : cases) {
    const CL mine = Make<int32_t>(c.mine), having = Make<int32_t>(c.having);
    EXPECT_EQ(Get(mine.GetChunkListToDownload(having)), c.download);
    EXPECT_EQ(Get(mine.GetChunkListToUpload(having)), c.upload);
    EXPECT_EQ(Get(mine), c.mine);  // neither list changes
    EXPECT_EQ(Get(having), c.having);
  }
  CL r = Make<int32_t>({{3, 5}});
  // A range covering only part of the chunk is refused; the exact bounds remove it.
  EXPECT_FALSE(r.DelPosRange(3, 4));
  EXPECT_TRUE(r.DelPosRange(3, 5));
  EXPECT_EQ(r.GetChunkCount(), 0);
}

TEST(ChunkList, EnumRange) {
  const CL l = Make<int32_t>({{3, 5}, {9, 12}});
  std::vector<int> seen;
  auto rec = [&](int32_t p) {
    seen.push_back(p);
    return Error();
  };
  // A false Error means success. Both bounds are included and the gap 6-8 is not visited.
  EXPECT_FALSE(l.EnumRange(4, 10, rec));
  EXPECT_EQ(seen, (std::vector<int>{4, 5, 9, 10}));
  seen.clear();
  // Reversed bounds are an empty range, not an error.
  EXPECT_FALSE(l.EnumRange(10, 4, rec));
  EXPECT_TRUE(seen.empty());
  // An error from the callback ends the walk and is returned; 5 was recorded before the stop, 9 is
  // not reached.
  Error e = l.EnumRange(4, 10, [&](int32_t p) {
    seen.push_back(p);
    return p == 5 ? Error::Text("stop") : Error();
  });
  EXPECT_EQ(e.text(), "stop");
  EXPECT_EQ(seen, (std::vector<int>{4, 5}));
}

// 0x80000000 follows 0x7FFFFFFF only in unsigned order; compared as signed it would be negative
// and sort below the chunk instead of extending it.
TEST(ChunkList, UnsignedOrder) {
  ChunkList<uint32_t> r = Make<uint32_t>({{0x7FFFFFF0u, 0x7FFFFFFFu}});
  EXPECT_TRUE(r.InsertPos(0x80000000u));
  EXPECT_EQ(Get(r), (Ranges{{0x7FFFFFF0, 0x80000000}}));
  EXPECT_EQ(Make<uint32_t>({{1, 3}, {4000000000u, 4000000000u}}).Dump(), "1-3, 4000000000-4000000000, ");
  EXPECT_EQ(CL().Dump(), "");
  ChunkList<int32_t> neg;
  neg.InsertPos(0);
  // Signed lists may go below zero, and -1 joins 0 in one chunk.
  neg.InsertPos(-1);
  EXPECT_EQ(Get(neg), (Ranges{{-1, 0}}));
}

TEST(ChunkList, WireForm) {
  const CL l = Make<int32_t>({{0, 5}, {8, 9}});
  codec::Buffer w;
  ASSERT_FALSE(l.Write(w));
  // A four-byte big-endian count comes first, then bottom and top of each chunk, four bytes each:
  // 4 + 2 * 8 = 20 bytes.
  const std::vector<uint8_t> want = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 8, 0, 0, 0, 9};
  EXPECT_EQ(w.Data(), want);
  CL r;
  codec::BytesReader rd(w.View());
  ASSERT_FALSE(r.Read(rd));
  EXPECT_EQ(r, l);
  EXPECT_EQ(rd.Len(), 0);

  // A failed Read must leave its target untouched, so each target starts with a chunk that would
  // show a partial overwrite.
  const CL keep = Make<int32_t>({{1, 1}});
  const std::vector<std::vector<uint8_t>> bad = {
      {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 8},  // count 2, 12 bytes
      {0xFF, 0xFF, 0xFF, 0xFF},                          // negative count
      {0x7F, 0xFF, 0xFF, 0xFF},                          // count far beyond the input
      {0, 0, 0},
  };
  for (const auto& b : bad) {
    CL t = keep;
    codec::BytesReader br(b);
    EXPECT_TRUE(t.Read(br));
    EXPECT_EQ(t, keep);
  }
  // A count of zero is valid input and replaces the old content with an empty list.
  const std::vector<uint8_t> zero = {0, 0, 0, 0};
  CL z = keep;
  codec::BytesReader zr(zero);
  EXPECT_FALSE(z.Read(zr));
  EXPECT_EQ(z.GetChunkCount(), 0);
}

}  // namespace
}  // namespace qc::util::chunklist
