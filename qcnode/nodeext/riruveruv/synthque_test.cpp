/*
 * Pushes records into queues that are local to a test or a table case, then reads them back
 * through ParseStream or pop. The receive tests check both the entries and where the caller's
 * position ends up, because the next read goes on from there. The send test checks order and the
 * two counters behind it, and the last test cuts a valid stream short at chosen points.
 */
#include "nodeext/riruveruv/synthque.h"

#include <gtest/gtest.h>

namespace qc::nodeext::riruveruv {
namespace {

// Byte 23 is written after the fill, so addresses with the same fill byte still differ when their
// class does.
Address queAddr(uint8_t b, uint8_t cls = 1) {
  Address a{};
  a.fill(b);
  a[23] = cls;
  return a;
}

TEST(ReceiveQue, FirstRecordKeyOneAndChatLayout) {
  ReceiveQue q;
  int64_t idx = 0;
  Address synth = queAddr(7);
  q.Push(synth, std::nullopt, -1, std::nullopt, Bytes{'h', 'i'}, 0);
  Bytes b = q.GetSynthData(synth, &idx, hostReadLimit);
  // The record sits under key 1, and the position ends one past it.
  EXPECT_EQ(idx, 2);
  ASSERT_EQ(b.size(), streamEntryHeaderSize + 2);
  auto entries = ParseStream(b);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  const auto& e = (*entries)[0];
  EXPECT_EQ(e.sender, Address{}.EncodeToString());
  EXPECT_EQ(e.index, -1);
  EXPECT_EQ(e.hash, Digest{});
  EXPECT_EQ(e.cType, 0);
  EXPECT_EQ(e.data, (Bytes{'h', 'i'}));
  // Little-endian index: -1 is ff ff ff ff; length 2 is 02 00 00 00.
  EXPECT_EQ(b[42], 0xff);
  // Sender text takes bytes 0 to 41, the index 42 to 45, the hash 46 to 77 and the kind 78, so the
  // length starts at 79 and the data at 83.
  EXPECT_EQ(b[79], 2);
  EXPECT_EQ(b[80], 0);
  // Nothing new: nothing returned, position unchanged.
  EXPECT_TRUE(q.GetSynthData(synth, &idx, hostReadLimit).empty());
  EXPECT_EQ(idx, 2);
}

TEST(ReceiveQue, WindowAndByteLimit) {
  Address synth = queAddr(1);
  struct Case {
    int pushes;
    size_t dataLen;
    int64_t limit;
    int64_t startIndex;
    size_t wantEntries;
    int64_t wantIndex;
    int32_t wantFirstSenderIndex;
  } cases[] = {
      // 1,000-byte records in 65,535 bytes: 60 entries (64,980 bytes).
      {100, 1000, hostReadLimit, 0, 60, 61, 1},
      // After 1,500 pushes a reader at 0 starts at key 478.
      {1500, 1, defaultRpcBufferMax, 0, 1023, 1501, 478},
      // A reader at count gets nothing; above count, nothing either.
      {10, 1, hostReadLimit, 11, 0, 11, 0},
      {10, 1, hostReadLimit, 50, 0, 50, 0},
      // An entry that alone reaches the limit is never returned.
      {3, 200, 283, 0, 0, 0, 0},
      {3, 200, 284, 0, 1, 2, 1},
  };
  // The 1,500 pushes get keys 1 to 1500, and the last 1,023 of them begin at 1500 - 1023 + 1 =
  // 478. A 200-byte record makes a 283-byte entry, which must stay below the limit: 283 returns
  // nothing, 284 returns one.
  for (const auto& c : cases) {
    ReceiveQue q;
    // Counting from 1 makes each record's index equal to its key, so the first index read shows
    // where the reader began.
    for (int i = 1; i <= c.pushes; ++i) q.Push(synth, queAddr(2, 0), i, std::nullopt, Bytes(c.dataLen, 0xab), 1);
    int64_t idx = c.startIndex;
    Bytes b = q.GetSynthData(synth, &idx, c.limit);
    auto entries = ParseStream(b);
    ASSERT_TRUE(entries.ok());
    EXPECT_EQ(entries->size(), c.wantEntries) << c.pushes << "/" << c.startIndex;
    EXPECT_EQ(idx, c.wantIndex) << c.pushes << "/" << c.startIndex;
    if (c.wantEntries > 0) {
      EXPECT_EQ((*entries)[0].index, c.wantFirstSenderIndex);
    }
    if (c.pushes == 100) {
      EXPECT_EQ(b.size(), 64980u);
      // The next call goes on with the 61st.
      auto next = ParseStream(q.GetSynthData(synth, &idx, c.limit));
      ASSERT_TRUE(next.ok());
      EXPECT_EQ(next->front().index, 61);
    }
  }
}

TEST(ReceiveQue, OtherSynthAddressesAreSkippedAndRescanned) {
  ReceiveQue q;
  Address a = queAddr(1), b = queAddr(2);
  q.Push(a, std::nullopt, 1, std::nullopt, Bytes{1}, 1);
  q.Push(b, std::nullopt, 2, std::nullopt, Bytes{2}, 1);
  q.Push(std::nullopt, std::nullopt, 3, std::nullopt, Bytes{3}, 1);  // ignored
  int64_t idx = 0;
  auto got = ParseStream(q.GetSynthData(a, &idx, hostReadLimit));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  // The record for b has key 2 and is passed over without moving the index, so the next read looks
  // at it again.
  EXPECT_EQ(idx, 2) << "the index stays after the last matching entry";
  // Two records were stored; the count is the next free key, not the number held.
  EXPECT_EQ(q.Count(), 3);
  EXPECT_TRUE(q.GetSynthData(std::nullopt, &idx, hostReadLimit).empty());
}

TEST(ReceiveQue, PositionsFromBeforeClearStartAgain) {
  ReceiveQue q;
  Address a = queAddr(1);
  for (int i = 0; i < 5; ++i) q.Push(a, std::nullopt, i, std::nullopt, Bytes{1}, 1);
  ReaderPos pos;
  EXPECT_EQ(ParseStream(q.GetSynthData(a, &pos, hostReadLimit))->size(), 5u);
  q.Clear();
  q.Push(a, std::nullopt, 9, std::nullopt, Bytes{2}, 1);
  // A plain index from before the clear would skip the new record...
  int64_t stale = 6;
  // The new record has key 1 again, well below 6.
  EXPECT_TRUE(q.GetSynthData(a, &stale, hostReadLimit).empty());
  // ...a position starts again at the first record.
  auto got = ParseStream(q.GetSynthData(a, &pos, hostReadLimit));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].index, 9);
}

TEST(SendQue, OrderNoDataAndClear) {
  SendQue q;
  Address a = queAddr(1);
  // A pop on an empty queue returns before it moves the pop counter. If it moved, the later pops
  // would look for the wrong keys.
  EXPECT_EQ(q.pop().error().text(), "No Data");
  q.Push(std::nullopt, std::nullopt, -1, std::nullopt, Bytes{0}, 0);
  EXPECT_EQ(q.Length(), 0u);
  for (uint8_t i = 0; i < 3; ++i) q.Push(a, std::nullopt, -1, std::nullopt, Bytes{i}, 0);
  EXPECT_EQ(q.Length(), 3u);
  for (uint8_t i = 0; i < 3; ++i) {
    auto r = q.pop();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->data, Bytes{i});
    EXPECT_EQ(r->index, -1);
  }
  q.Push(a, std::nullopt, -1, std::nullopt, Bytes{9}, 0);
  q.Clear();
  q.Push(a, std::nullopt, -1, std::nullopt, Bytes{5}, 0);
  auto r = q.pop();
  ASSERT_TRUE(r.ok()) << "after Clear both counters start again at 0";
  EXPECT_EQ(r->data, Bytes{5});
}

TEST(RecordStream, TruncatedStreamsAreRefused) {
  Bytes one;
  synthData rec;
  rec.data = Bytes(10, 1);
  AppendStreamEntry(one, rec);
  // The whole entry is 83 + 10 = 93 bytes. The cuts fall inside the sender, one byte short of the
  // header, after one data byte and one byte before the end.
  for (size_t cut : {size_t{1}, size_t{82}, size_t{84}, one.size() - 1}) {
    EXPECT_FALSE(ParseStream(ByteView(one.data(), cut)).ok()) << cut;
  }
  EXPECT_TRUE(ParseStream(one).ok());
}

}  // namespace
}  // namespace qc::nodeext::riruveruv
