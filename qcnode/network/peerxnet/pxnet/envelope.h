// The datagram envelope of the session transport and the frame header.
//
// A datagram is a 4-byte big-endian checksum followed by the frame. The
// checksum is NETWORK_ID ^ MINOR_ID ^ InternetChecksum(frame) (0 in place
// of the checksum of a frame shorter than 2 bytes), four zero bytes while
// ALLOW_CRC is off. A frame starts with its front data: the type byte, the
// sender's connection id and the receiver's session id (big-endian).
// Window frames continue with ack, window-full, frame number and the frame
// hash (16 bytes in all); data frames then carry msgId, packetIdx and
// packetCount and at most 1248 bytes of payload.
#pragma once

#include <cstdint>
#include <span>

#include "types/core/codec.h"

namespace qc::network::peerxnet::pxnet {

inline constexpr size_t MAX_DATAGRAM_SIZE = 1280;  // the receive buffer and the largest datagram built
inline constexpr size_t CRC_SIZE = 4;
inline constexpr size_t FRONT_DATA_SIZE = 9;
inline constexpr size_t FRAME_HEADER_SIZE = 16;
inline constexpr size_t DATA_HEADER_SIZE = 12;
inline constexpr size_t MAX_PACKET_PAYLOAD = 1248;
// The ban notice: a datagram of exactly these four bytes, 00 00 00 65.
inline constexpr uint32_t BAN_NOTICE = 0x00000065;

uint32_t InternetChecksumXor(types::ByteView data);
// The datagram of a frame: checksum then a copy of the frame.
types::Bytes AddCRC(types::ByteView frame);
// Rewrites bytes 0..3 of a datagram (at least 4 bytes) from the rest.
void AddCRCInPlace(std::span<uint8_t> datagram);
// True when the datagram's first four bytes match its frame (always while
// ALLOW_CRC is off).
bool CheckCRC(types::ByteView datagram);

struct FrontData {
  uint8_t ptype = 0;
  uint32_t connId = 0;
  uint32_t sessionId = 0;
};
// Writes the nine bytes at frame[0..8].
void writeFrontData(std::span<uint8_t> frame, const FrontData& fd);
// Reads them from a frame of at least nine bytes.
FrontData readFrontData(types::ByteView frame);

inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace qc::network::peerxnet::pxnet
