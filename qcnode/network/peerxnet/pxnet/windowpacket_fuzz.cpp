// Window packets over outside bytes: data, acknowledgement and negative
// acknowledgement frames (plain or of a fast-track ticket) with any ack,
// window-full flag, frame number and body, authenticated for a live session
// on which the manager has frames in flight. The windows must stay within
// their bounds whatever arrives.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/pxnet/pxnet_fuzz.h"

using namespace qc::network::peerxnet;
using namespace qc::network::peerxnet::pxnet;
using namespace qc::network::peerxnet::pxnet::fuzzing;
namespace types = qc::types;

namespace {
void windowpacketCheck(SessionMgr& mgr, const SessionPtr& s) {
  if (auto w = mgr.getSenderWindow(s, false)) {
    std::lock_guard<std::mutex> g(w->mutex);
    if (w->pos >= FRAME_RING || w->size > MAX_DESIRED_SIZE || w->desiredSize < MIN_DESIRED_SIZE ||
        w->desiredSize > MAX_DESIRED_SIZE || w->ack >= FRAME_RING)
      __builtin_trap();
  }
  if (s->Ready.load()) {
    if (auto w = mgr.getReceiverWindow(s)) {
      std::lock_guard<std::mutex> g(w->mutex);
      if (w->pos >= FRAME_RING || w->size > 40) __builtin_trap();
      if (w->msgPack && w->msgPack->Buf.size() > size_t(pxenv::HOW_MANY_PACKETS_CAN_MSG_HAVE)) __builtin_trap();
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  std::optional<nodeid::TicketID> ticket;
  if (in.u8() & 1) {
    nodeid::TicketID t{};
    t[0] = 1;  // a fast-track ticket of which this node is an end
    ticket = t;
  }
  FuzzSession fs(ticket);
  if (!fs.ok()) __builtin_trap();
  // Frames in flight: a few messages of the manager on the session.
  const int messages = in.u8() % 16;
  for (int i = 0; i < messages; i++) {
    msgx::PreEncryptMsg m;
    m.Type = pxenv::CMD_PING;
    m.Content = qc::network::netsub::datatrain::DataSlice::FromBytes(types::Bytes(size_t(in.u8()) * 20 + 1, uint8_t(i)));
    udpx::UDPPayload p;
    p.Msg = std::move(m);
    p.UDPConn = fs.conn;
    fs.mgr->sendByPacket(fs.session, p);
  }
  static const uint8_t types_[] = {pxenv::PTYPE_DATA,     pxenv::PTYPE_ACK,     pxenv::PTYPE_NAK,
                                   pxenv::PTYPE_DATA_TRS, pxenv::PTYPE_ACK_TRS, pxenv::PTYPE_NAK_TRS};
  while (!in.empty()) {
    const uint8_t sel = in.u8();
    const uint8_t type = sel < 240 ? types_[sel % 6] : uint8_t(sel - 230);  // also unknown types >= 10
    const uint8_t ack = in.u8(), full = in.u8(), num = in.u8();
    const size_t len = std::min<size_t>(in.u8() * 5, MAX_DATAGRAM_SIZE - CRC_SIZE - FRAME_HEADER_SIZE);
    const types::ByteView body = in.bytes(len);
    const types::Bytes d = fs.Frame(type, ack, full, num, body);
    fs.mgr->processDatagram(d, fs.peer);
    if (fs.conn->Removed.load()) break;  // reset: the session is gone
    windowpacketCheck(*fs.mgr, fs.session);
    if (in.u8() & 1) fs.mgr->processWindows();
  }
  (void)fs.TakeAssembled();
  return 0;
}
