// The channel broadcast frame: what every channel message carries in front
// of its content.
//
// Written form (the content of the peer-network message): the 16-byte hash,
// the 2-byte time stamp (least significant byte first), for CMD_FC_BLOCK the
// sender's network colour (4 bytes, most significant first), then the
// content. The header and a short first content chunk travel as one chunk
// (below 768 bytes together, or an empty first chunk); a long first chunk
// is not copied, the header goes in front as a chunk of its own.
//
// The hash names the broadcast: BLAKE2b-256 of the hash block the command
// chose (of the content without one), first 16 bytes, with byte 0 xor the
// command's low byte and byte 1 xor its high byte. The time stamp is not part
// of it, so the same content sent again under the same command has the same
// hash; the hash and the time stamp together name one frame.
//
// Pure values and functions; no locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "network/netsub/datatrain/datatrain.h"
#include "network/netsub/nodeid/nodeid.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "types/core/codec.h"
#include "types/core/round.h"

namespace qc::network::peerxnet::fast_channel {

using netsub::datatrain::Chunk;
using netsub::datatrain::DataSlice;
using netsub::nodeid::ChMemberID;
using pxenv::CMD_TYPE;

using FrameHash = std::array<uint8_t, 16>;

// The largest accepted age of a frame, in seconds.
inline constexpr int64_t CHANNEL_MESSAGE_DISPATCH_TIME_IN_SECONDS = 100;
// How far a time stamp may run ahead of the receiver's clock and still count
// as made now, in seconds.
inline constexpr int64_t CHANNEL_MESSAGE_TIMESTAMP_LEAD = 2;

// The header length of a frame of the command: 16, plus 2 with a time
// stamp, plus 4 for CMD_FC_BLOCK.
size_t FrameHeaderLen(CMD_TYPE cmd, bool withTimeStamp);

// The broadcast hash of a content (or of its hash block, when given) under
// the command.
FrameHash MakeFrameHash(CMD_TYPE cmd, const DataSlice& content, const std::optional<types::ByteView>& hashBlock);

// The time stamp of a network time (nanoseconds): whole seconds modulo 65536.
uint16_t FrameTimeStamp(types::LocalTime networkTime);

// The age in seconds of a frame stamped `ts` at the receiver's stamp `now`:
// now - ts when ts is not after now; 0 when ts leads by at most 2; otherwise
// ts is taken as from before the counter wrapped (now - ts + 65536).
int64_t FrameAge(uint16_t ts, uint16_t now);

struct channelMsgFrame {
  FrameHash hash{};
  uint16_t timeStamp = 0;
  ChMemberID senderColor = 0;  // CMD_FC_BLOCK only
  DataSlice content;

  // Sets the hash by the hash rule.
  void setHash(CMD_TYPE cmd, const std::optional<types::ByteView>& hashBlock) {
    hash = MakeFrameHash(cmd, content, hashBlock);
  }
  // The written frame (see the header comment).
  DataSlice write(CMD_TYPE cmd, bool withTimeStamp) const;
  // Reads a written frame; false (the frame unchanged) when `in` is shorter
  // than the command's header. The content shares the buffers of `in` where
  // it lies in one chunk.
  bool read(CMD_TYPE cmd, const DataSlice& in, bool withTimeStamp);
};

}  // namespace qc::network::peerxnet::fast_channel
