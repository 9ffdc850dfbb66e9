/*
 * Builds and verifies the checksum prefix and packs the front data; sender and receiver must agree
 * on both network ids and on ALLOW_CRC, or datagrams fail the check.
 */
#include "network/peerxnet/pxnet/envelope.h"

#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/util/util.h"

namespace qc::network::peerxnet::pxnet {

uint32_t InternetChecksumXor(types::ByteView data) {
  Result<uint32_t> c = util::InternetChecksum(data);
  return pxenv::NETWORK_ID.load() ^ pxenv::MINOR_ID.load() ^ c.value_or(0);
}

types::Bytes AddCRC(types::ByteView frame) {
  types::Bytes d(CRC_SIZE + frame.size());
  std::copy(frame.begin(), frame.end(), d.begin() + CRC_SIZE);
  // With the switch off, the prefix keeps the zeros from the vector's construction, whereas
  // AddCRCInPlace leaves old bytes untouched.
  if (pxenv::ALLOW_CRC.load()) putU32(d.data(), InternetChecksumXor(frame));
  return d;
}

void AddCRCInPlace(std::span<uint8_t> datagram) {
  if (datagram.size() < CRC_SIZE || !pxenv::ALLOW_CRC.load()) return;
  putU32(datagram.data(), InternetChecksumXor(types::ByteView(datagram.data() + CRC_SIZE, datagram.size() - CRC_SIZE)));
}

bool CheckCRC(types::ByteView d) {
  if (!pxenv::ALLOW_CRC.load()) return true;
  if (d.size() < CRC_SIZE) return false;
  return getU32(d.data()) == InternetChecksumXor(d.subspan(CRC_SIZE));
}

void writeFrontData(std::span<uint8_t> f, const FrontData& fd) {
  // Type at 0, connId at 1 to 4, sessionId at 5 to 8; the caller must supply nine bytes, as
  // nothing checks here.
  f[0] = fd.ptype;
  putU32(&f[1], fd.connId);
  putU32(&f[5], fd.sessionId);
}

FrontData readFrontData(types::ByteView f) {
  return FrontData{f[0], getU32(&f[1]), getU32(&f[5])};
}

}  // namespace qc::network::peerxnet::pxnet
