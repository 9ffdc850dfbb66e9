// Set-up shared by the receive-path fuzz targets: a manager on the fake
// network with one connection and one ready session towards a peer, and the
// data frames that peer would send on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/pxnet/dgram.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "network/peerxnet/pxnet/sessionmgr.h"
#include "network/peerxnet/pxnet/window.h"
#include "util/warntext/warntext.h"

namespace qc::network::peerxnet::pxnet::fuzzing {

// One key pair for the whole run: making one per input costs more than the
// input itself.
inline const nodeid::NodeKeys& FuzzKeys() {
  static const nodeid::NodeKeys keys = [] {
    auto k = nodeid::NewNodeID();
    return k.ok() ? *k : nodeid::NodeKeys{};
  }();
  return keys;
}

inline UDPAddr FuzzAddr(uint8_t last) { return UDPAddr{types::Bytes{127, 0, 0, last}, 4100}; }

// One manager (not started: the fuzz input drives it) with a connection to
// `peer` and a ready ordinary session on it. Made afresh for every input.
struct FuzzSession {
  static constexpr uint32_t PEER_CONN_ID = 0x0A0B0C0D;
  static constexpr uint32_t PEER_SESSION_ID = 0x01020304;
  std::shared_ptr<FakeNet> net = FakeNet::Make(1);
  testing::FakeNode node{FuzzKeys()};
  std::unique_ptr<SessionMgr> mgr;
  UDPAddr self = FuzzAddr(1), peer = FuzzAddr(2);
  ConnPtr conn;
  SessionPtr session;

  // `ticket`: the session belongs to that ticket (an end of its fast track).
  explicit FuzzSession(std::optional<nodeid::TicketID> ticket = std::nullopt) {
    pxenv::ALLOW_CRC = true;
    pxenv::VERIFY_MSG_FRAME = true;
    mgr = SessionMgr::WithSocket(std::move(net->Open(self)).value());
    mgr->SetCNode(&node);
    mgr->Now = [] { return types::LocalTime(1'000'000'000'000); };
    nodeid::NodeID pid{};
    pid[0] = 0x77;
    auto c = mgr->getCreateConn(false, false, false, &pid, &peer, std::nullopt, std::nullopt, 0, nullptr);
    if (!c.ok()) return;
    conn = *c;
    conn->PeerConnId = PEER_CONN_ID;
    conn->SetEncKey(types::Bytes(32, 0x42));
    const nodeid::TicketID* tid = ticket ? &*ticket : nullptr;
    session = mgr->getSession(conn, udpx::MDT_NORMAL, tid, true, false);
    if (!session) return;
    session->PeerSessionId = PEER_SESSION_ID;
    session->Ready = true;
    if (ticket) node.tracks.SetAirport(*ticket, testing::MakeAirport(nullptr, conn, nullptr));
  }
  ~FuzzSession() {
    // What this input left in the process-wide queues: the node's send
    // queue (the id is the same for every input) and the warning list.
    (void)node.TakeQueued();
    (void)qc::util::warntext::GetWarnText();
  }
  bool ok() const { return conn && session; }

  // A frame the peer sends on the session: header fields as given, the ids,
  // the frame hash and the checksum right.
  types::Bytes Frame(uint8_t type, uint8_t ack, uint8_t full, uint8_t num, types::ByteView body) const {
    types::Bytes f(FRAME_HEADER_SIZE + body.size());
    writeFrontData(f, FrontData{type, PEER_CONN_ID, session->SessionId});
    f[9] = ack;
    f[10] = full;
    f[11] = num;
    std::copy(body.begin(), body.end(), f.begin() + FRAME_HEADER_SIZE);
    krypto::Cipher fk = conn->FrameKey();
    putU32(&f[12], frameHash(fk.get(), f));
    return AddCRC(f);
  }
  // A data frame: the data-frame header and the payload.
  types::Bytes DataFrame(uint8_t num, uint32_t msgId, uint32_t packetIdx, uint32_t packetCount,
                         types::ByteView payload, uint8_t ack = 79, uint8_t full = 0) const {
    types::Bytes body(DATA_HEADER_SIZE + payload.size());
    putU32(&body[0], msgId);
    putU32(&body[4], packetIdx);
    putU32(&body[8], packetCount);
    std::copy(payload.begin(), payload.end(), body.begin() + DATA_HEADER_SIZE);
    return Frame(pxenv::PTYPE_DATA, ack, full, num, body);
  }
  // The complete messages handed over so far, oldest first.
  std::deque<AssembledMsg> TakeAssembled() {
    std::lock_guard<std::mutex> g(mgr->msgQueMu);
    std::deque<AssembledMsg> out;
    out.swap(mgr->msgQue);
    return out;
  }
};

// Reads the fuzz input front to back; zeros past its end.
struct FuzzInput {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | u8();
    return v;
  }
  types::ByteView bytes(size_t want) {
    const size_t k = std::min(want, n);
    types::ByteView v(p, k);
    p += k;
    n -= k;
    return v;
  }
};

}  // namespace qc::network::peerxnet::pxnet::fuzzing
