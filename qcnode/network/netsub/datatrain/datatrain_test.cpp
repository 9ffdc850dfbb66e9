/*
 * Checks chunk layout, contents and wire bytes of slices, the reader and the message packing.
 * Contents alone cannot tell a shared buffer from a copied one, so several tests also compare
 * chunk sizes or data pointers. The helpers build slices with chosen chunk boundaries, which the
 * merge limit and the reads across chunks depend on.
 */
#include "network/netsub/datatrain/datatrain.h"

#include <gtest/gtest.h>

namespace qc::network::netsub::datatrain {
namespace {

// Values count up from start, so a stretch of a longer run can be named directly: seq(10, 4) is 4
// to 13.
Bytes seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}
// Appends without merging and keeps empty chunks, so each listed piece stays a chunk of its own.
DataSlice slice(std::initializer_list<Bytes> chunks) {
  DataSlice d;
  for (const Bytes& c : chunks) d.AppendChunk(Chunk(c));
  return d;
}
std::vector<size_t> sizes(const DataSlice& d) {
  std::vector<size_t> s;
  for (const Chunk& c : d.Chunks()) s.push_back(c.size());
  return s;
}

TEST(DataSlice, EmptinessLengthAndBytes) {
  DataSlice none;
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(none.Len(), 0);
  DataSlice oneEmpty = slice({Bytes{}});
  EXPECT_FALSE(oneEmpty.IsEmpty());
  EXPECT_EQ(oneEmpty.Len(), 0);
  DataSlice two = slice({{1, 2}, {3}});
  EXPECT_EQ(two.Len(), 3);
  EXPECT_EQ(two.Bytes(), (Bytes{1, 2, 3}));
  Bytes scratch;
  ByteView joinedView = two.View(scratch);
  EXPECT_EQ(Bytes(joinedView.begin(), joinedView.end()), (Bytes{1, 2, 3}));
  DataSlice one = slice({{4, 5}});
  EXPECT_EQ(one.View(scratch).data(), one.Chunks()[0].data());  // no copy
}

TEST(DataSlice, PushFrontAndBackMergeRule) {
  // onto a last chunk of 667 bytes: 767 together, copied in
  EXPECT_EQ(sizes(slice({seq(667)}).PushBack(seq(100))), (std::vector<size_t>{767}));
  // 668 + 100 = 768: a chunk of its own
  EXPECT_EQ(sizes(slice({seq(668)}).PushBack(seq(100))), (std::vector<size_t>{668, 100}));
  // an empty last chunk always takes the bytes
  EXPECT_EQ(sizes(slice({seq(5), Bytes{}}).PushBack(seq(2000))), (std::vector<size_t>{5, 2000}));
  // 3 + 900 is over the limit, so the header stays apart.
  EXPECT_EQ(sizes(slice({seq(900)}).PushFront(seq(3))), (std::vector<size_t>{3, 900}));
  // Only the neighbouring chunk counts: 3 + 700 merge, and the 10-byte chunk is carried over as it
  // is.
  EXPECT_EQ(sizes(slice({seq(700), seq(10)}).PushFront(seq(3))), (std::vector<size_t>{703, 10}));
  DataSlice d = slice({{9}});
  DataSlice f = d.PushFront(Bytes{1, 2});
  EXPECT_EQ(f.Bytes(), (Bytes{1, 2, 9}));
  EXPECT_EQ(d.Bytes(), (Bytes{9}));  // the receiver is unchanged
  DataSlice e;
  DataSlice g = e.PushFront(Bytes{7});
  EXPECT_EQ(e.Bytes(), (Bytes{7}));  // an empty receiver becomes [header]
  EXPECT_EQ(g.Bytes(), (Bytes{7}));
  DataSlice h;
  // The returned slice is ignored here; h is empty, so the call changes h itself.
  h.PushBack(Bytes{8});
  EXPECT_EQ(h.Bytes(), (Bytes{8}));
}

TEST(DataSlice, DigestsAndWriteForm) {
  // The empty chunk in the middle must show neither in the digest nor in the written form.
  DataSlice d = slice({{1, 2}, {}, {3, 4, 5}});
  EXPECT_EQ(d.Blake2bSum256(), types::GetDigest(Bytes{1, 2, 3, 4, 5}));
  // Shorter than the 32-byte digest, so just its first 24 bytes are written.
  uint8_t sum24[24];
  d.Blake2bSum256To(sum24);
  EXPECT_TRUE(std::equal(sum24, sum24 + 24, d.Blake2bSum256().begin()));
  types::Buffer w;
  ASSERT_FALSE(d.Write(w));
  // Two length bytes, high byte first, then the five content bytes with no trace of the chunk
  // boundaries.
  EXPECT_EQ(w.Data(), (Bytes{0, 5, 1, 2, 3, 4, 5}));
  types::Buffer w2;
  ASSERT_FALSE(types::BinaryWrites(w2, DataSlice{}));
  EXPECT_EQ(w2.Data(), (Bytes{0, 0}));
}

TEST(DataSliceReader, NextViewsAndCopies) {
  DataSlice d = slice({seq(8), {}, seq(8, 8)});
  DataSliceReader r = d.NewReader();
  EXPECT_EQ(r.Len(), 16);
  ByteView v = r.Next(4);
  EXPECT_EQ(v.data(), d.Chunks()[0].data());  // inside one chunk: a view
  // Starts at byte 4 and takes 4 bytes from the first chunk and 6 from the third, so it has to be
  // a copy.
  ByteView across = r.Next(10);
  ASSERT_EQ(across.size(), 10u);
  EXPECT_EQ(Bytes(across.begin(), across.end()), seq(10, 4));
  EXPECT_NE(across.data(), d.Chunks()[2].data());
  EXPECT_EQ(r.Bytes().size(), 2u);
  EXPECT_TRUE(r.Next(5).empty());
  uint8_t buf[3];
  auto [n, err] = r.Read(buf);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err);
  DataSliceReader r2 = d.NewReader();
  uint8_t big[20];
  // Asking for 20 of 16 bytes still delivers the 16, together with the error.
  auto [n2, err2] = r2.Read(big);
  EXPECT_EQ(n2, 16);
  EXPECT_TRUE(err2);
  EXPECT_EQ(r2.Read(std::span<uint8_t>()).first, 0);
}

TEST(DataSliceClass, PackingTable) {
  EXPECT_EQ(DataSliceClass::EncodeMessageToNet({}).Bytes(), (Bytes{0x00}));
  DataSlice abc = slice({{'a', 'b', 'c'}});
  DataSlice one = DataSliceClass::EncodeMessageToNet({abc});
  EXPECT_EQ(sizes(one), (std::vector<size_t>{4}));
  EXPECT_EQ(one.Bytes(), (Bytes{1, 'a', 'b', 'c'}));
  // The count byte makes 1 + 767 = 768, which stays split; one byte less, in the next check,
  // merges into a single chunk.
  EXPECT_EQ(sizes(DataSliceClass::EncodeMessageToNet({slice({seq(767)})})), (std::vector<size_t>{1, 767}));
  EXPECT_EQ(sizes(DataSliceClass::EncodeMessageToNet({slice({seq(766)})})), (std::vector<size_t>{767}));
  EXPECT_EQ(DataSliceClass::EncodeMessageToNet({DataSlice{}}).Bytes(), (Bytes{1}));

  DataSlice x = slice({seq(3)}), y = slice({Bytes{}}), z = slice({seq(5, 50)});
  DataSlice packed = DataSliceClass::EncodeMessageToNet({x, y, z});
  // One count byte plus two lengths of two bytes each. The header is not merged with x, although
  // both are small.
  EXPECT_EQ(packed.Chunks()[0].size(), 5u);
  Bytes b = packed.Bytes();
  // Count 3, then length 3 for x and 0 for y. The length of z is not written, as z runs to the
  // end.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), (Bytes{0x03, 0x00, 0x03, 0x00, 0x00}));
  EXPECT_EQ(packed.Chunks()[1].data(), x.Chunks()[0].data());  // no message byte copied
  auto msgs = DataSliceClass::DecodeMessageFromNet(packed);
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ((*msgs)[0].size(), 3u);
  EXPECT_EQ((*msgs)[1].size(), 0u);
  EXPECT_EQ(Bytes((*msgs)[2].View().begin(), (*msgs)[2].View().end()), seq(5, 50));
}

TEST(DataSliceClass, UnpackingFailures) {
  // A count of 1 with nothing behind it is one empty message, unlike a count of 0, which is no
  // message.
  auto one = DataSliceClass::DecodeMessageFromNet(slice({{0x01}}));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE((*one)[0].empty());
  EXPECT_TRUE(DataSliceClass::DecodeMessageFromNet(DataSlice{})->empty());
  EXPECT_TRUE(DataSliceClass::DecodeMessageFromNet(slice({{0x00}}))->empty());
  // The first length has one of its two bytes, so both messages are outstanding and no bytes are
  // left.
  EXPECT_EQ(DataSliceClass::DecodeMessageFromNet(slice({{0x02, 0x00}})).error().text(), "read overflow : 2>0");
  // The first length reads as 10, but four bytes follow.
  EXPECT_EQ(DataSliceClass::DecodeMessageFromNet(slice({{0x02, 0x00, 0x0A, 1, 2, 3, 4}})).error().text(),
            "read overflow : 10>4");
  // A huge count with a few bytes fails without a table of its size.
  auto huge = DataSliceClass::DecodeMessageFromNet(slice({{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 1, 0, 1}}));
  EXPECT_TRUE(huge.error());
  EXPECT_TRUE(DataSliceClass::DecodeMessageFromNet(slice({{0x80}})).error());
}

}  // namespace
}  // namespace qc::network::netsub::datatrain
