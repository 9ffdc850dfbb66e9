// The datagram envelope over outside bytes: datagrams from the peer of a
// live connection and from a stranger, with the checksum as given or made
// right, through the whole receive path of a manager.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/pxnet/pxnet_fuzz.h"

using namespace qc::network::peerxnet::pxnet;
using namespace qc::network::peerxnet::pxnet::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSession fs;
  if (!fs.ok()) __builtin_trap();
  const UDPAddr stranger = FuzzAddr(3);
  FuzzInput in{data, size};
  while (!in.empty()) {
    const uint8_t how = in.u8();
    const size_t len = std::min<size_t>(((size_t(in.u8()) << 8) | in.u8()), MAX_DATAGRAM_SIZE);
    const qc::types::ByteView raw = in.bytes(len);
    qc::types::Bytes d(raw.begin(), raw.end());
    const UDPAddr& from = (how & 1) ? fs.peer : stranger;
    if ((how & 2) && d.size() > CRC_SIZE) {
      AddCRCInPlace(d);
      if (!CheckCRC(d)) __builtin_trap();
      const qc::types::Bytes again = AddCRC(qc::types::ByteView(d).subspan(CRC_SIZE));
      if (again != d) __builtin_trap();
    }
    const size_t written = fs.net->Written().size();
    const bool banned = fs.mgr->IsBanned(from);
    fs.mgr->processDatagram(d, from);
    if (d.size() < CRC_SIZE) {
      // Too short for an envelope: nothing happens at all.
      if (fs.net->Written().size() != written || fs.mgr->IsBanned(from) != banned) __builtin_trap();
    }
    // Nothing a datagram says can ban the address of a live connection, nor
    // the stranger's, and the stranger is never answered.
    if (!fs.conn->Removed.load() && fs.mgr->IsBanned(fs.peer)) __builtin_trap();
    if (fs.mgr->IsBanned(stranger)) __builtin_trap();
  }
  for (const auto& w : fs.net->Written())
    if (w.to == stranger) __builtin_trap();
  return 0;
}
