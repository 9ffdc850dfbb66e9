/*
 * Computes the hash, time stamp and age of channel broadcast frames and converts frames to and
 * from their written form. Writing and reading walk the same field order by hand, so a change to
 * one needs the same change in the other and in the header length.
 */
#include "network/peerxnet/fast_channel/chframe.h"

#include <cstring>

#include "types/core/digest.h"

namespace qc::network::peerxnet::fast_channel {

// The largest result is 16 + 2 + 4 = 22, the size of the header arrays in write and read. A new
// field must enlarge both.
size_t FrameHeaderLen(CMD_TYPE cmd, bool withTimeStamp) {
  size_t n = 16;
  if (withTimeStamp) n += 2;
  if (cmd == pxenv::CMD_FC_BLOCK) n += 4;
  return n;
}

FrameHash MakeFrameHash(CMD_TYPE cmd, const DataSlice& content, const std::optional<types::ByteView>& hashBlock) {
  types::Digest d;
  if (hashBlock) {
    d = types::GetDigest(*hashBlock);
  } else {
    d = content.Blake2bSum256();
  }
  FrameHash h{};
  std::memcpy(h.data(), d.data(), h.size());
  const auto c = static_cast<uint16_t>(cmd);
  // For command 300 (0x012C), byte 0 is xored with 0x2C and byte 1 with 0x01.
  h[0] ^= static_cast<uint8_t>(c & 0xFF);
  h[1] ^= static_cast<uint8_t>(c >> 8);
  return h;
}

uint16_t FrameTimeStamp(types::LocalTime networkTime) {
  const int64_t secs = networkTime / 1'000'000'000;
  return static_cast<uint16_t>(static_cast<uint64_t>(secs) & 0xFFFF);
}

int64_t FrameAge(uint16_t ts, uint16_t now) {
  if (ts <= now) return static_cast<int64_t>(now) - ts;
  if (static_cast<int64_t>(ts) - now <= CHANNEL_MESSAGE_TIMESTAMP_LEAD) return 0;
  // Stamp 65530 at now 5 gives 5 - 65530 + 65536 = 11 seconds.
  return static_cast<int64_t>(now) - ts + 65536;
}

DataSlice channelMsgFrame::write(CMD_TYPE cmd, bool withTimeStamp) const {
  std::array<uint8_t, 22> hdr{};
  size_t n = 0;
  std::memcpy(hdr.data(), hash.data(), hash.size());
  n = hash.size();
  if (withTimeStamp) {
    hdr[n++] = static_cast<uint8_t>(timeStamp & 0xFF);
    hdr[n++] = static_cast<uint8_t>(timeStamp >> 8);
  }
  if (cmd == pxenv::CMD_FC_BLOCK) {
    hdr[n++] = static_cast<uint8_t>(senderColor >> 24);
    hdr[n++] = static_cast<uint8_t>(senderColor >> 16);
    hdr[n++] = static_cast<uint8_t>(senderColor >> 8);
    hdr[n++] = static_cast<uint8_t>(senderColor);
  }
  // The header goes in front of a copy of the slice, so the frame's own content stays as it was.
  DataSlice c = content;
  return c.PushFront(types::ByteView(hdr.data(), n));
}

bool channelMsgFrame::read(CMD_TYPE cmd, const DataSlice& in, bool withTimeStamp) {
  const size_t hl = FrameHeaderLen(cmd, withTimeStamp);
  // Checked before any field is set, which keeps a refused frame unchanged and lets the read below
  // ignore its result.
  if (in.Len() < static_cast<int64_t>(hl)) return false;
  netsub::datatrain::DataSliceReader r = in.NewReader();
  std::array<uint8_t, 22> hdr{};
  (void)r.Read(std::span<uint8_t>(hdr.data(), hl));
  std::memcpy(hash.data(), hdr.data(), hash.size());
  size_t n = hash.size();
  if (withTimeStamp) {
    timeStamp = static_cast<uint16_t>(hdr[n] | (static_cast<uint16_t>(hdr[n + 1]) << 8));
    n += 2;
  }
  if (cmd == pxenv::CMD_FC_BLOCK) {
    senderColor = (static_cast<ChMemberID>(hdr[n]) << 24) | (static_cast<ChMemberID>(hdr[n + 1]) << 16) |
                  (static_cast<ChMemberID>(hdr[n + 2]) << 8) | static_cast<ChMemberID>(hdr[n + 3]);
  }
  // The rest, chunk by chunk, each sharing its buffer.
  DataSlice rest;
  size_t skip = hl;
  for (const Chunk& ch : in.Chunks()) {
    // With a header of 22 and chunks of 10 and 20 bytes, the first is passed over (12 left) and
    // the second gives its last 8. Once skip is 0, empty chunks still meet this test and are left
    // out.
    if (skip >= ch.size()) {
      skip -= ch.size();
      continue;
    }
    rest.AppendChunk(skip == 0 ? ch : ch.Sub(skip, ch.size() - skip));
    skip = 0;
  }
  content = std::move(rest);
  return true;
}

}  // namespace qc::network::peerxnet::fast_channel
