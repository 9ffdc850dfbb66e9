// Connection processing, packet sending and forwarding (the sender task).
#include <algorithm>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxnet/sessionmgr.h"
#include "network/peerxnet/pxnet/window.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace slog = netsub::prober::utils;
constexpr int64_t S_SEC = 1'000'000'000;
constexpr int64_t IDLE_LIMIT = 240 * S_SEC;
constexpr int64_t ALONE_LIMIT = 240 * S_SEC;
constexpr int64_t DORMANT_LIMIT = 15 * S_SEC;
constexpr int64_t CLOSED_GRACE = 5 * S_SEC;
constexpr int64_t KEEPALIVE_EVERY = 8 * S_SEC;

std::string sessionPeer(const udpx::UDPSession& s) {
  ConnPtr c = s.Conn.lock();
  auto id = c ? c->GetPeerNodeId() : nullptr;
  return qc::util::strfmt::Sprintf("%s|%s|%s", nodeid::IDToShortHex(s.TicketId ? &*s.TicketId : nullptr),
                                   nodeid::IDToShortHex(id.get()), udpx::GetAddrStr(c.get()));
}
// Every element of a waiting list, in order; the list is left empty.
template <class T>
std::vector<T> takeAll(qc::util::gutil::List<T>& l) {
  std::vector<T> out;
  while (auto e = l.Front()) out.push_back(l.Remove(e));
  return out;
}
}  // namespace

void modifyPacketHeaderInPlace(std::span<uint8_t> f, uint32_t connId, uint32_t peerSessionId,
                               const krypto::AesCipher* frameKey) {
  putU32(&f[1], connId);
  putU32(&f[5], peerSessionId);
  putU32(&f[12], frameHash(frameKey, f));
}

void SessionMgr::processConns() {
  const types::LocalTime now = Now();
  DebugSessionLog();
  processHolePunchers(now);
  dropRemovedSessionQueues();
  for (SessionPtr& s : TakeReadySessions()) {
    if (!s->Ready.load()) {
      slog::PrintErrorAndReport("%.4x|%s: session is not ready for %s", ownId(), ownEndpoint(), s->String());
      continue;
    }
    ConnPtr c = s->Conn.lock();
    for (auto& p : takeAll(s->InitPayloads)) sendByPacket(s, p);
    auto fwd = takeAll(s->InitForwardingPackets);
    if (c) {
      for (auto& p : fwd) sendForwardingPacket(*c->Addr.load(), s, std::move(p.Packet));
    }
  }
  std::vector<ConnPtr> snapshot;
  {
    std::unique_lock<std::shared_mutex> g(connsMtx_);
    for (size_t i = connsInProgress_.size(); i-- > 0;) {
      ConnPtr c = connsInProgress_[i];
      if (!c->IsHolePunched.load()) continue;
      auto pid = c->GetPeerNodeId();
      const std::string key = pid ? pid->AsBinStr() : std::string();
      auto it = connsEstablished_.find(key);
      if (it != connsEstablished_.end() && it->second != c) {
        ConnPtr old = it->second;
        auto oid = old->GetPeerNodeId();
        slog::PrintErrorAndReport("%.4x|%s: already established connection for %.4x|%s", ownId(), ownEndpoint(),
                                  oid ? *oid : nodeid::NodeID{}, old->GetAddrStr());
        old->SetHolePunchedAddr(*c->Addr.load());
        // The duplicate goes with its sessions and hole punchers; its peer
        // stays connected, so no disconnect is reported.
        removeConn(c, false);
        continue;
      }
      connsEstablished_[key] = c;
      connsInProgress_.erase(connsInProgress_.begin() + ptrdiff_t(i));
    }
    for (auto& [k, c] : connsEstablished_) snapshot.push_back(c);
  }
  std::vector<ConnPtr> remove;
  for (const ConnPtr& c : snapshot) {
    int64_t idle;
    {
      std::lock_guard<std::mutex> g(c->LastDataRecvTimeMtx);
      if (c->LastDataRecvTime == 0) c->LastDataRecvTime = now;
      idle = now - c->LastDataRecvTime;
    }
    size_t punchers;
    {
      std::shared_lock<std::shared_mutex> g(c->HolePunchersMtx);
      punchers = c->HolePunchers.size();
    }
    if (idle > IDLE_LIMIT) {
      c->Status = udpx::CS_DISCONNECTED;
      remove.push_back(c);
      continue;
    }
    bool keep = true;
    {
      std::unique_lock<std::shared_mutex> g(c->SessionsMtx);
      const size_t n = c->Sessions.size();
      if (n == 1) {
        auto& ms = c->Sessions[0];
        if (ms->AloneTime.load() == 0) {
          ms->AloneTime = now;
        } else if (now - ms->AloneTime.load() > ALONE_LIMIT) {
          keep = false;
        }
      } else if (n == 0) {
        auto pid = c->GetPeerNodeId();
        slog::PrintErrorAndReport("%.4x|%s: conn(%p) goes to DISCONNECTED state (no session) for %.4x|%s", ownId(),
                                  ownEndpoint(), static_cast<const void*>(c.get()), pid ? *pid : nodeid::NodeID{},
                                  c->GetAddrStr());
        keep = false;
      } else {
        bool removed = false;
        std::vector<SessionPtr> all = c->Sessions;
        for (auto s = all.rbegin(); s != all.rend(); ++s) {
          if ((*s)->Closed.load() && now - (*s)->ClosedTime.load() > CLOSED_GRACE) {
            removeSession(*s, false);
            removed = true;
          }
        }
        const bool ordinaryLeft = std::any_of(c->Sessions.begin(), c->Sessions.end(),
                                              [](const SessionPtr& s) { return s->DeliveryType == udpx::MDT_NORMAL; });
        if (removed && !ordinaryLeft) {
          keep = false;
        } else if (!c->Sessions.empty()) {
          c->Sessions[0]->AloneTime = 0;
        }
      }
    }
    if (!keep) {
      c->Status = udpx::CS_DISCONNECTED;
      remove.push_back(c);
      continue;
    }
    if (punchers == 0 && idle > DORMANT_LIMIT && c->Status.load() == udpx::CS_ACTIVE) c->Status = udpx::CS_DORMANT;
    if (now > c->LastKeepAliveTime.load() + KEEPALIVE_EVERY) {
      udpx::AliveSessions alive;
      {
        std::shared_lock<std::shared_mutex> g(c->SessionsMtx);
        for (auto& s : c->Sessions)
          if (s->Ready.load() && !s->Closed.load()) alive.Data.push_back(s->PeerSessionId.load());
      }
      msgx::Msg m;
      m.Type = pxenv::CMD_KEEPALIVE_NEW;
      const nodeid::NodeID id = ownId();
      if (id != nodeid::NodeID{}) m.SenderID = id.AsBinStr();
      m.Content = msgx::EncodeContent(alive);
      (void)c->Send(m);
      c->LastKeepAliveTime = now;
    }
  }
  if (!remove.empty()) {
    {
      std::unique_lock<std::shared_mutex> g(connsMtx_);
      for (auto& c : remove) removeConn(c);
    }
    flushDisconnects();
  }
}

void SessionMgr::sendPayload(udpx::UDPPayload p) {
  if (!p.UDPConn) return;
  const nodeid::TicketID* tid = p.TicketID ? &*p.TicketID : nullptr;
  SessionPtr s = getReadySession(p.UDPConn, p.DeliveryType, tid);
  if (p.DeliveryType == udpx::MDT_BLOCK_WRITES) {
    if (s) s->WritesBlocked = true;
    return;
  }
  if (!s) {
    std::optional<nodeid::TicketID> copy = p.TicketID;
    SessionPtr ns = getSession(p.UDPConn, p.DeliveryType, copy ? &*copy : nullptr, true, true);
    if (ns) parkPayload(*ns, std::move(p));
    return;
  }
  if (s->WritesBlocked.load()) {
    removeSession(s, true);
    SessionPtr ns = getSession(p.UDPConn, p.DeliveryType, tid, true, true);
    if (ns) parkPayload(*ns, std::move(p));
    return;
  }
  for (auto& w : takeAll(s->InitPayloads)) sendByPacket(s, w);
  sendByPacket(s, p);
}

void SessionMgr::parkPayload(udpx::UDPSession& s, udpx::UDPPayload p) {
  // The session reaches its connection; a waiting payload that held it too
  // would keep the connection, and the connection its sessions, alive
  // after everything else has let them go.
  p.UDPConn = nullptr;
  s.InitPayloads.PushBack(std::move(p));
}

void SessionMgr::sendByPacket(const SessionPtr& s, const udpx::UDPPayload& p) {
  if (!p.Msg) return;
  ConnPtr c = s->Conn.lock();
  if (!c) return;
  krypto::Cipher key = c->EncKey();
  Result<netsub::datatrain::DataSlice> enc = msgx::EncryptMsg(*p.Msg, key.get());
  if (!enc.ok()) {
    slog::PrintErrorAndReport("%.4x|%s: failed to encrypt a msg for %s: %v", ownId(), ownEndpoint(), sessionPeer(*s),
                              enc.error());
    return;
  }
  const uint32_t total = uint32_t(enc->Len());
  const uint32_t msgId = getNewMsgId(s);
  const uint32_t count = (total + uint32_t(MAX_PACKET_PAYLOAD) - 1) / uint32_t(MAX_PACKET_PAYLOAD);
  auto r = enc->NewReader();
  for (uint32_t i = 0; i < count && r.Len() > 0; i++) {
    types::ByteView body = r.Next(int64_t(MAX_PACKET_PAYLOAD));
    if (!sendPacket(s, msgId, i, count, body, p.Debug)) return;
  }
}

bool SessionMgr::sendPacket(const SessionPtr& s, uint32_t msgId, uint32_t idx, uint32_t count, types::ByteView body,
                            uint16_t debug) {
  ConnPtr c = s->Conn.lock();
  const UDPAddr addr = c ? *c->Addr.load() : UDPAddr{};
  bool ok = true;
  {
    std::lock_guard<std::mutex> g(lastMsgPacketMutex_);
    if (msgId == lastMsgId_) {
      if (idx != lastPacketIdx_ + 1) {
        slog::PrintErrorAndReport("%.4x|%s to %s: lastPacketIdx: %d, packetIdx: %d", ownId(), ownEndpoint(),
                                  sessionPeer(*s), lastPacketIdx_, idx);
        ok = false;
      }
    } else if (lastMsgId_ != 0xFFFFFFFF && !msgIdBefore(lastMsgId_, msgId)) {
      slog::PrintErrorAndReport("%.4x|%s to %s: lastMsgId: %d, msgId: %d", ownId(), ownEndpoint(), sessionPeer(*s),
                                lastMsgId_, msgId);
      ok = false;
    } else if (idx != 0) {
      slog::PrintErrorAndReport("%.4x|%s to %s: msgId: %d, packetIdx: %d", ownId(), ownEndpoint(), sessionPeer(*s),
                                msgId, idx);
      ok = false;
    } else {
      lastMsgId_ = msgId;
    }
    if (ok) lastPacketIdx_ = idx;
  }
  if (!ok) {
    if (c) resetConn(c, addr, true);
    return false;
  }
  auto w = getSenderWindow(s, false);
  if (!w) {
    slog::PrintErrorAndReport("%.4x|%s: can't get the sender window (session was removed?): for %s", ownId(),
                              ownEndpoint(), sessionPeer(*s));
    if (c) resetConn(c, addr, true);
    return false;
  }
  auto f = std::make_unique<SenderFrame>();
  f->msgId = msgId;
  f->packetIdx = idx;
  f->packetCount = count;
  f->debug = debug;
  f->data.resize(DATA_HEADER_SIZE + body.size());
  putU32(f->data.data(), msgId);
  putU32(f->data.data() + 4, idx);
  putU32(f->data.data() + 8, count);
  std::copy(body.begin(), body.end(), f->data.begin() + DATA_HEADER_SIZE);
  w->trySendDataFrame(std::move(f));
  return true;
}

void SessionMgr::saveForwardingPacket(const ConnPtr& conn, const nodeid::TicketID& tid, types::Bytes d) {
  std::lock_guard<std::mutex> g(forwardingMu_);
  forwardingPackets_.push_back(udpx::ForwardingPacket{conn, tid, std::move(d)});
}

void SessionMgr::forwardPackets() {
  std::deque<udpx::ForwardingPacket> all;
  {
    std::lock_guard<std::mutex> g(forwardingMu_);
    all.swap(forwardingPackets_);
  }
  for (auto& p : all) {
    const nodeid::TicketID* tid = p.TicketId ? &*p.TicketId : nullptr;
    SessionPtr s = getSession(p.Conn, udpx::MDT_NORMAL, tid, true, true);
    if (!s) continue;
    if (!s->Ready.load()) {
      // The session reaches its connection; the waiting packet keeps none
      // (it would keep the connection, and the connection its sessions).
      p.Conn = nullptr;
      s->InitForwardingPackets.PushBack(std::move(p));
      continue;
    }
    const UDPAddr addr = *p.Conn->Addr.load();
    for (auto& w : takeAll(s->InitForwardingPackets)) sendForwardingPacket(addr, s, std::move(w.Packet));
    sendForwardingPacket(addr, s, std::move(p.Packet));
  }
}

void SessionMgr::sendForwardingPacket(const UDPAddr& addr, const SessionPtr& s, types::Bytes d) {
  const uint32_t peerSid = s->PeerSessionId.load();
  if (peerSid == 0) {
    slog::PrintError("%.4x|%s: session.PeerSessionId is 0 for %s\n", ownId(), ownEndpoint(), addr.String());
    return;
  }
  ConnPtr c = s->Conn.lock();
  if (!c || d.size() < CRC_SIZE + FRAME_HEADER_SIZE) return;
  krypto::Cipher fk = c->FrameKey();
  modifyPacketHeaderInPlace(std::span<uint8_t>(d).subspan(CRC_SIZE), c->ConnId, peerSid, fk.get());
  AddCRCInPlace(d);
  if (Error e = directSend(addr, d)) {
    slog::PrintError("%.4x|%s: failed to send a forwarding packet to %s: %v\n", ownId(), ownEndpoint(),
                     addr.String(), e);
  }
}

}  // namespace qc::network::peerxnet::pxnet
