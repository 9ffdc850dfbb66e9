// The VM engine packet: the one byte string that carries every broadcast,
// query, reply and answer of a VM engine's message layer.
//
// Form (big-endian): protocol (1 byte: 1 broadcast, 2 query, 3 reply, 4
// answer), message id (2 bytes), then for a reply or an answer the key it
// refers to (ckey, 32 bytes), then for a query or a reply the sender's own
// key (32 bytes), then the payload as a codec byte string (one 16-bit
// length word below 0x8000, else the low 15 bits with the top bit set and a
// second word with the length shifted right by 15). Bytes after the payload
// are ignored. Over a fast-track ticket a record may also travel raw:
// protocol byte 0 and the record's own written form.
#pragma once

#include <cstdint>

#include "network/message.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::vmprotocol {

using network::MsgType;
using types::ByteView;
using types::Bytes;
using types::Digest;

using vmNetProtocol = uint8_t;
inline constexpr vmNetProtocol vmpRaw = 0;
inline constexpr vmNetProtocol vmpBroadcast = 1;
inline constexpr vmNetProtocol vmpQuery = 2;
inline constexpr vmNetProtocol vmpReply = 3;
inline constexpr vmNetProtocol vmpAnswer = 4;

inline bool packetHasCKey(vmNetProtocol p) { return p == vmpReply || p == vmpAnswer; }
inline bool packetHasKey(vmNetProtocol p) { return p == vmpQuery || p == vmpReply; }

// A parsed packet; payload views the parsed bytes.
struct VmPacket {
  vmNetProtocol protocol = 0;
  MsgType id = 0;
  Digest ckey{};
  Digest key{};
  ByteView payload;
};

Bytes makeMessage(vmNetProtocol pr, MsgType id, const Digest* ckey, const Digest* key, ByteView payload);
// Reads the header and the payload. The protocol byte is not judged here
// (keys are read only for protocols 2 to 4); a short header or key gives the
// codec's error and a payload length beyond the bytes left "read overflow".
Error ParseVmPacket(ByteView data, VmPacket& out);

}  // namespace qc::vmengine::evmengine::vmprotocol
