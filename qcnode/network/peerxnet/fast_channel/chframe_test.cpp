/*
 * Checks the broadcast frame against fixed numbers: lengths, byte positions, the hash rule, the
 * age window and the chunk layout. Expected hashes are derived from the digest of the same bytes,
 * so the tests pin the xor with the command and not a stored digest. The last tests write frames
 * and read them back, then try inputs just below and at the header length.
 */
#include "network/peerxnet/fast_channel/chframe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/core/digest.h"

namespace qc::network::peerxnet::fast_channel {
namespace {

types::Bytes frameBytesOf(const std::string& s) { return types::Bytes(s.begin(), s.end()); }

// Compares the real written length and FrameHeaderLen with the same number, so the two cannot
// drift apart.
TEST(ChannelFrame, WrittenLengthByCommand) {
  struct Case {
    CMD_TYPE cmd;
    size_t contentLen;
    size_t want;
  };
  const Case cases[] = {
      {pxenv::CMD_FC_BLOCK, 10, 32},  // 16 hash, 2 time stamp, 4 colour, 10 content
      {pxenv::CMD_FC_BLOCK, 0, 22},
      {pxenv::CMD_FC_ASK_CONNECT, 10, 28},
      {pxenv::CMD_FC_INFORM_ENTER, 0, 18},
      {pxenv::CMD_FC_INFORM_HEALTH_CHANGE, 1, 19},
  };
  for (const Case& c : cases) {
    channelMsgFrame f;
    // A length of 0 leaves the content without any chunk, which is not the same as one empty
    // chunk.
    if (c.contentLen) f.content = DataSlice::FromBytes(types::Bytes(c.contentLen, 0x5a));
    f.setHash(c.cmd, std::nullopt);
    const DataSlice w = f.write(c.cmd, true);
    EXPECT_EQ(static_cast<size_t>(w.Len()), c.want) << c.cmd;
    EXPECT_EQ(FrameHeaderLen(c.cmd, true) + c.contentLen, c.want) << c.cmd;
  }
}

// The two number fields have opposite byte orders, so values with four different bytes, or two for
// the stamp, show a swap at once.
TEST(ChannelFrame, FieldsAtTheirOffsets) {
  channelMsgFrame f;
  f.content = DataSlice::FromBytes(frameBytesOf("0123456789"));
  f.timeStamp = 0x1234;
  f.senderColor = 0xA1B2C3D4;
  f.setHash(pxenv::CMD_FC_BLOCK, std::nullopt);
  const types::Bytes b = f.write(pxenv::CMD_FC_BLOCK, true).Bytes();
  ASSERT_EQ(b.size(), 32u);
  EXPECT_TRUE(std::equal(f.hash.begin(), f.hash.end(), b.begin()));
  EXPECT_EQ(b[16], 0x34);  // least significant byte first
  EXPECT_EQ(b[17], 0x12);
  EXPECT_EQ(b[18], 0xA1);  // most significant byte first
  EXPECT_EQ(b[21], 0xD4);
  EXPECT_EQ(std::string(b.begin() + 22, b.end()), "0123456789");
}

TEST(ChannelFrame, HashRule) {
  const DataSlice content = DataSlice::FromBytes(frameBytesOf("payload"));
  const types::Digest d = types::GetDigest(frameBytesOf("payload"));
  const FrameHash h = MakeFrameHash(pxenv::CMD_FC_BLOCK, content, std::nullopt);  // 201 = 0x00C9
  EXPECT_EQ(h[0], static_cast<uint8_t>(d[0] ^ 0xC9));
  // The high byte of 201 is 0, so byte 1 equals the digest here; command 300 below is the one that
  // changes both bytes.
  EXPECT_EQ(h[1], d[1]);
  EXPECT_EQ(h[2], d[2]);
  const FrameHash a = MakeFrameHash(pxenv::CMD_FC_ASK_CONNECT, content, std::nullopt);  // 300 = 0x012C
  EXPECT_EQ(a[0], static_cast<uint8_t>(d[0] ^ 0x2C));
  EXPECT_EQ(a[1], static_cast<uint8_t>(d[1] ^ 0x01));
  EXPECT_NE(a, h);  // the same content under two commands: two broadcasts

  // A hash block replaces the content; the split of the content into chunks
  // does not matter.
  const types::Bytes block = frameBytesOf("block");
  const FrameHash hb = MakeFrameHash(pxenv::CMD_FC_INFORM_ENTER, content, types::ByteView(block));
  const types::Digest db = types::GetDigest(block);
  // Byte 2 is the first one the command does not touch, so it compares with the digest directly.
  EXPECT_EQ(hb[2], db[2]);
  DataSlice split;
  split.AppendChunk(Chunk(frameBytesOf("pay")));
  split.AppendChunk(Chunk(frameBytesOf("load")));
  EXPECT_EQ(MakeFrameHash(pxenv::CMD_FC_BLOCK, split, std::nullopt), h);

  // The time stamp is not hashed.
  channelMsgFrame f1, f2;
  // Both frames share content and command and differ in the stamp alone.
  f1.content = f2.content = content;
  f1.timeStamp = 1;
  f2.timeStamp = 999;
  f1.setHash(pxenv::CMD_FC_BLOCK, std::nullopt);
  f2.setHash(pxenv::CMD_FC_BLOCK, std::nullopt);
  EXPECT_EQ(f1.hash, f2.hash);
}

// Covers both edges of the window: a lead of 2 seconds is age 0 and a lead of 3 becomes 100 - 103
// + 65536 = 65533, while age 100 is accepted and 101 is not.
TEST(ChannelFrame, AgeWindow) {
  struct Case {
    uint16_t ts, now;
    int64_t age;
    bool accepted;
  };
  const Case cases[] = {
      {100, 100, 0, true},       {102, 100, 0, true},  // 2 s ahead: made now
      {103, 100, 65533, false},                        // 3 s ahead: from before the wrap
      {0, 100, 100, true},       {0, 101, 101, false}, {65530, 5, 11, true},  // stamped just before the wrap
  };
  for (const Case& c : cases) {
    const int64_t age = FrameAge(c.ts, c.now);
    EXPECT_EQ(age, c.age) << c.ts << " at " << c.now;
    EXPECT_EQ(age <= CHANNEL_MESSAGE_DISPATCH_TIME_IN_SECONDS, c.accepted) << c.ts << " at " << c.now;
  }
  // 65537 whole seconds leave 1 modulo 65536, and the fraction just under a second is cut off, not
  // rounded up.
  EXPECT_EQ(FrameTimeStamp(int64_t{65537} * 1'000'000'000 + 999'999'999), 1);
}

TEST(ChannelFrame, ChunkMergeAndRoundTrip) {
  struct Case {
    std::vector<size_t> chunks;
    size_t wantChunks;
  };
  // The header of CMD_FC_BLOCK is 22 bytes, so a first chunk of 745 is the longest that still
  // shares a chunk with it.
  const Case cases[] = {
      {{}, 1},          // the header alone
      {{0, 30}, 2},     // an empty first chunk takes the header
      {{10}, 1},        // short: one chunk
      {{745}, 1},       // 745 + 22 = 767 < 768
      {{746}, 2},       // 768: the header stands alone, the content is not copied
      {{10, 2000}, 2},  // later chunks are never merged
  };
  for (const Case& c : cases) {
    channelMsgFrame f;
    uint8_t v = 1;
    // Each chunk is filled with its own byte value, so chunks that are lost or swapped change the
    // bytes compared below.
    for (size_t n : c.chunks) f.content.AppendChunk(Chunk(types::Bytes(n, v++)));
    f.timeStamp = 77;
    f.senderColor = 0x01020304;
    f.setHash(pxenv::CMD_FC_BLOCK, std::nullopt);
    const DataSlice w = f.write(pxenv::CMD_FC_BLOCK, true);
    EXPECT_EQ(w.Chunks().size(), c.wantChunks) << c.chunks.size();
    if (c.chunks.size() == 1 && c.wantChunks == 2) {
      // The same address means that the long chunk still shares its buffer and was not copied.
      EXPECT_EQ(w.Chunks()[1].data(), f.content.Chunks()[0].data());
    }

    channelMsgFrame r;
    ASSERT_TRUE(r.read(pxenv::CMD_FC_BLOCK, w, true));
    EXPECT_EQ(r.hash, f.hash);
    EXPECT_EQ(r.timeStamp, 77);
    EXPECT_EQ(r.senderColor, 0x01020304u);
    // Compares bytes and not chunks, because the split may differ after reading: the short content
    // was merged with the header, and empty chunks are dropped.
    EXPECT_EQ(r.content.Bytes(), f.content.Bytes());
  }
}

// Tries one byte too few and the exact header length, for a command with the sender colour and one
// without.
TEST(ChannelFrame, ShortFrameIsNotRead) {
  const struct {
    CMD_TYPE cmd;
    size_t len;
    bool ok;
  } cases[] = {
      {pxenv::CMD_FC_BLOCK, 21, false},
      {pxenv::CMD_FC_BLOCK, 22, true},
      {pxenv::CMD_FC_INFORM_ENTER, 17, false},
      {pxenv::CMD_FC_INFORM_ENTER, 18, true},
  };
  for (const auto& c : cases) {
    channelMsgFrame r;
    // A marker that the 0xEE input would overwrite. It must survive a refused read, which shows
    // that the frame was left alone.
    r.timeStamp = 9;
    const bool ok = r.read(c.cmd, DataSlice::FromBytes(types::Bytes(c.len, 0xEE)), true);
    EXPECT_EQ(ok, c.ok) << c.cmd << " " << c.len;
    if (ok) {
      // A frame of exactly the header length is valid and has empty content.
      EXPECT_TRUE(r.content.IsEmpty());
    } else {
      EXPECT_EQ(r.timeStamp, 9);
    }
  }
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_channel
