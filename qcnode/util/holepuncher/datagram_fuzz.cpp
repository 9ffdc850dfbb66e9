// The rendezvous server's datagram handler fed with outside bytes: the first
// byte picks the mode, then each datagram is a length byte, a source byte
// (one of 8 addresses) and the datagram; every 16 datagrams the clock moves
// on and the clean-up runs. Every answer must carry a correct checksum and
// fit a datagram, and the tables must stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/holepuncher/holepuncher.h"

using namespace qc::util::holepuncher;

namespace {
class SinkConn final : public PacketConn {
 public:
  ReadResult ReadFrom(std::span<uint8_t>, std::chrono::milliseconds) override { return {ReadStatus::Timeout, 0, {}, {}}; }
  qc::Error WriteTo(ByteView data, const UdpAddr&) override {
    if (data.size() < 5 || data.size() > UDP_PACKET_SIZE) __builtin_trap();
    const uint32_t got = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    if (got != Crc32q(data.subspan(4))) __builtin_trap();
    return qc::Error();
  }
  UdpAddr LocalAddr() const override { return {}; }
  void Close() override {}
};

int64_t nowNs = 0;
int64_t fuzzNow() { return nowNs; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  nowNs = 1000000000000;
  Server s(std::make_unique<SinkConn>(), (data[0] & 1) ? HPT_SINGLE : HPT_GROUP, &fuzzNow);
  size_t i = 1, count = 0;
  while (i + 2 <= size) {
    const size_t len = data[i];
    const uint8_t src = data[i + 1];
    i += 2;
    const size_t n = std::min(len, size - i);
    // Datagrams of 5 bytes or more get a correct checksum half of the time,
    // so that the handlers behind it are reached.
    std::vector<uint8_t> d(data + i, data + i + n);
    if (d.size() >= 5 && (src & 0x80)) {
      const uint32_t c = Crc32q(ByteView(d).subspan(4));
      d[0] = uint8_t(c >> 24);
      d[1] = uint8_t(c >> 16);
      d[2] = uint8_t(c >> 8);
      d[3] = uint8_t(c);
    }
    i += n;
    s.HandleDatagram(d, UdpAddr::V4(10, 0, 0, uint8_t(src & 7), uint16_t(1000 + (src & 7))));
    if (++count % 16 == 0) {
      nowNs += int64_t(src) * 250000000;
      s.CleanUp();
    }
  }
  if (s.Groups().size() > MAX_GROUPS) __builtin_trap();
  for (const auto& [k, g] : s.Groups())
    if (g.requesters.size() > MAX_REQUESTER) __builtin_trap();
  return 0;
}
