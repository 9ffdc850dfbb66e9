// Frame assembly over an outside delivery schedule: messages of outside
// sizes (and a message-id start that may wrap) are cut into numbered packets
// as a sender does; the input decides which of the frames the sender may
// have in flight arrive next, how often, and which late copies of frames
// already taken come back. Once everything has arrived, every message must
// have been handed over exactly once, in order and intact, and the
// connection must still stand.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "network/peerxnet/pxnet/pxnet_fuzz.h"

using namespace qc::network::peerxnet;
using namespace qc::network::peerxnet::pxnet;
using namespace qc::network::peerxnet::pxnet::fuzzing;
namespace types = qc::types;

namespace {
struct AssemblyFrame {
  uint32_t msgId, packetIdx, packetCount;
  types::Bytes payload;
};
constexpr size_t ASSEMBLY_MAX_PAYLOAD = 64;  // small packets: many frames per input
constexpr size_t ASSEMBLY_SPAN = 40;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  FuzzSession fs;
  if (!fs.ok()) __builtin_trap();
  // The messages and their frames.
  const uint32_t firstId = in.u32();
  const size_t count = 1 + in.u8() % 24;
  std::vector<types::Bytes> msgs;
  std::vector<AssemblyFrame> frames;
  for (size_t m = 0; m < count; m++) {
    const size_t len = 1 + in.u8() % 200;
    types::Bytes b(len);
    for (size_t i = 0; i < len; i++) b[i] = uint8_t(m * 31 + i);
    const uint32_t packets = uint32_t((len + ASSEMBLY_MAX_PAYLOAD - 1) / ASSEMBLY_MAX_PAYLOAD);
    for (uint32_t k = 0; k < packets; k++) {
      const size_t from = k * ASSEMBLY_MAX_PAYLOAD, to = std::min(len, from + ASSEMBLY_MAX_PAYLOAD);
      frames.push_back(AssemblyFrame{firstId + uint32_t(m), k, packets, types::Bytes(b.begin() + from, b.begin() + to)});
    }
    msgs.push_back(std::move(b));
  }
  auto send = [&](size_t k) {
    const AssemblyFrame& f = frames[k];
    fs.mgr->processDatagram(fs.DataFrame(uint8_t(k % FRAME_RING), f.msgId, f.packetIdx, f.packetCount, f.payload),
                            fs.peer);
  };
  // The receiver's position, counted from the first frame.
  size_t taken = 0;
  auto advance = [&] {
    auto w = fs.mgr->getReceiverWindow(fs.session);
    if (!w) __builtin_trap();
    std::lock_guard<std::mutex> g(w->mutex);
    taken += confineFrameNum(unsigned(w->pos) + FRAME_RING - unsigned(taken % FRAME_RING));
  };
  // The schedule: a frame the sender may have in flight (at most 40 from the
  // receiver's position), or a late copy of one already taken.
  while (!in.empty() && taken < frames.size()) {
    const uint8_t b = in.u8();
    if (b & 0x80) {
      const size_t back = 1 + (b & 0x7F);
      if (back <= taken) send(taken - back);
    } else {
      const size_t k = taken + (b % ASSEMBLY_SPAN);
      if (k < frames.size()) send(k);
    }
    advance();
    if (fs.conn->Removed.load()) __builtin_trap();
  }
  // The rest in order, as the sender's resends bring it.
  while (taken < frames.size()) {
    const size_t before = taken;
    send(taken);
    advance();
    if (taken == before || fs.conn->Removed.load()) __builtin_trap();
  }
  // Genuine frames, in any order and repeated, never disagree.
  if (fs.mgr->DisagreeingFrames() != 0) __builtin_trap();
  std::deque<AssembledMsg> got = fs.TakeAssembled();
  if (got.size() != msgs.size()) __builtin_trap();
  for (size_t m = 0; m < msgs.size(); m++) {
    if (got[m].Total != msgs[m] || got[m].Session != fs.session) __builtin_trap();
  }
  return 0;
}
