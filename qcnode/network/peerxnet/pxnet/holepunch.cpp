// Hole punching and the signed key exchange of a session manager.
#include <algorithm>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxnet/sessionmgr.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace hlog = netsub::prober::utils;
namespace hflags = netsub::prober::utils::DEBUG_PRINT_FLAGS;
// In nanoseconds: 15 seconds until a puncher gives up, with at least 1 second between its packets,
// so roughly 15 tries at most.
constexpr int64_t HP_TIMEOUT = 15'000'000'000;
constexpr int64_t HP_RESEND = 1'000'000'000;
// Where the body starts, behind the CRC and the front data. The signature covers more than the
// body: it starts right after the CRC and so includes the front data.
constexpr size_t HP_BODY_OFFSET = CRC_SIZE + FRONT_DATA_SIZE;

std::string hpPeer(const udpx::UDPConn& c) {
  auto id = c.GetPeerNodeId();
  return qc::util::strfmt::Sprintf("%s|%s", nodeid::IDToShortHex(id.get()), c.GetAddrStr());
}
}  // namespace

// The fields of one received packet. The phase, connection id and session id come from the front
// data, the rest from the body. It reaches processOfferAnswer only after the signature and the key
// message have been verified.
struct SessionMgr::HolePunchData {
  uint8_t phase = 0;
  uint32_t peerConnId = 0, sessionId = 0;
  nodeid::NodeID receiverId{}, peerId{};
  uint32_t peerSessionId = 0;
  types::Bytes peerPk, peerKeyMsg;
  UDPAddr from;
};

// Builds CRC, front data, receiver id, own session id, public key, key exchange message and
// signature, in that order. The front data carries the peer's session id and the body this node's,
// so the receiver reads them as sessionId and peerSessionId. A failed write gives no packet, and
// the caller skips the send.
std::optional<types::Bytes> SessionMgr::holePunchPacket(const ConnPtr& conn, uint8_t phase) {
  types::Buffer b;
  types::Bytes front(FRONT_DATA_SIZE);
  writeFrontData(front, FrontData{phase, conn->ConnId, conn->ManagerSession ? conn->ManagerSession->PeerSessionId.load() : 0});
  (void)b.Write(front);
  auto pid = conn->GetPeerNodeId();
  // A peer not yet known is written as the zero id, which processHolePunchPacket accepts as
  // addressed to any node.
  const nodeid::NodeID rid = pid ? *pid : nodeid::NodeID{};
  uint8_t sid[4];
  putU32(sid, conn->ManagerSession ? conn->ManagerSession->SessionId : 0);
  Error err = b.Write(rid);
  if (!err) err = b.Write(sid);
  if (!err) err = types::BinaryWrites(b, types::BinData(ic_->PublicKey()), types::BinData(conn->DH_Msg));
  if (err) {
    hlog::PrintErrorAndReport("%.4x|%s: holePuncher data write err: %s for %s\n", ownId(), ownEndpoint(), err.text(),
                              hpPeer(*conn));
    return std::nullopt;
  }
  // Signs what has been written so far, so nothing may be added between here and the signature.
  // The CRC goes on last, outside the signed range, because the receiver verifies from CRC_SIZE
  // on.
  types::Bytes sign = nodeid::SignByNodeSk(ic_->SecretKey(), b.View());
  if (Error e = types::BinaryWrites(b, types::BinData(sign))) {
    hlog::PrintErrorAndReport("%.4x|%s: holePuncher sign write err: %s\n", ownId(), ownEndpoint(), e.text());
    return std::nullopt;
  }
  return AddCRC(b.View());
}

// Tells whether a packet's three ids fit the connection. Zero means not known yet: a stored peer
// id of 0 accepts anything, while a stored 7 refuses a packet with 9. A packet's sessionId of 0
// passes because the peer may not have learned it.
bool SessionMgr::checkIds(const ConnPtr& conn, uint32_t peerConnId, uint32_t sessionId, uint32_t peerSessionId) {
  if (!conn) return true;
  const uint32_t known = conn->PeerConnId.load();
  if (known != 0 && known != peerConnId) {
    hlog::Print(hflags::PF_TRACE, "", "%.4x|%s: peerConnId: %d != _peerConnId: %d for %s\n", ownId(), ownEndpoint(),
                peerConnId, known, hpPeer(*conn));
    return false;
  }
  // Without a manager session this is 0, so a packet that names a session fails the test below.
  const uint32_t own = conn->ManagerSession ? conn->ManagerSession->SessionId : 0;
  if (sessionId != 0 && sessionId != own) {
    hlog::Print(hflags::PF_TRACE, "", "%.4x|%s: sessionId: %d != _sessionId: %d for %s\n", ownId(), ownEndpoint(),
                sessionId, own, hpPeer(*conn));
    return false;
  }
  const uint32_t peerKnown = conn->ManagerSession ? conn->ManagerSession->PeerSessionId.load() : 0;
  if (peerKnown != 0 && peerKnown != peerSessionId) {
    hlog::Print(hflags::PF_TRACE, "", "%.4x|%s: peerSessionId: %d != _peerSessionId: %d for %s\n", ownId(),
                ownEndpoint(), peerSessionId, peerKnown, hpPeer(*conn));
    return false;
  }
  return true;
}

// Removes the connection's punchers that are behind the given phase, from both the connection's
// list and the manager's set, and spares the one in keep.
void SessionMgr::tidyUpHolePunchers(const ConnPtr& conn, uint8_t phase,
                                    const std::shared_ptr<udpx::UDPHolePuncher>& keep) {
  std::unique_lock<std::shared_mutex> g(conn->HolePunchersMtx);
  // Walks backwards so that an erase does not shift the entries still to be visited.
  for (size_t i = conn->HolePunchers.size(); i-- > 0;) {
    auto hp = conn->HolePunchers[i];
    if (hp == keep) continue;
    uint8_t p;
    {
      // The puncher's lock is let go before holePunchersMtx_ is taken below. processHolePunchers
      // takes these two in the opposite order, so holding both here could deadlock.
      std::shared_lock<std::shared_mutex> h(hp->Mtx);
      p = hp->Phase;
    }
    if (p >= phase) continue;
    conn->HolePunchers.erase(conn->HolePunchers.begin() + ptrdiff_t(i));
    std::unique_lock<std::shared_mutex> t(holePunchersMtx_);
    std::erase(holePunchers_, hp);
  }
}

// Parses and verifies the packet first and looks up a connection only afterwards, so a packet that
// fails a check changes no connection. What follows depends on the phase and on whether the
// connection is already active.
void SessionMgr::processHolePunchPacket(types::Bytes d, const UDPAddr& from, uint8_t phase, uint32_t peerConnId,
                                        uint32_t sessionId, types::LocalTime now) {
  const types::LocalTime t = now + HP_TIMEOUT;
  if (d.size() < HP_BODY_OFFSET) return;
  HolePunchData h;
  h.phase = phase;
  h.peerConnId = peerConnId;
  h.sessionId = sessionId;
  h.from = from;
  types::BytesReader r(types::ByteView(d).subspan(HP_BODY_OFFSET));
  types::BinData pk, km, sign;
  Error err;
  {
    types::ByteView rid = r.Next(32);
    // Next gives fewer bytes than asked at the end of the data, so the session id is read only
    // after a complete receiver id, and both sizes are checked before copying.
    types::ByteView sid = rid.size() == 32 ? r.Next(4) : types::ByteView{};
    if (rid.size() != 32 || sid.size() != 4) {
      err = Error::Text("unexpected end of data");
    } else {
      std::copy(rid.begin(), rid.end(), h.receiverId.begin());
      h.peerSessionId = getU32(sid.data());
      err = types::BinaryReads(r, pk, km);
    }
  }
  if (err) {
    reportUnproven(from, "%.4x|%s: holePuncherData read error: %s for %s\n", ownId(), ownEndpoint(), err.text(),
                   from.String());
    return;
  }
  // Taken before the signature is read, so it marks the end of the signed bytes. Reading the
  // signature first would move the offset past it and verification would fail.
  const size_t signedEnd = HP_BODY_OFFSET + r.Offset();
  const nodeid::NodeID own = ownId();
  if (h.receiverId != nodeid::NodeID{} && h.receiverId != own) {
    hlog::Print(hflags::PF_TRACE, "", "%.4x|%s: received a hole-punching packet with wrong node id: %.4x from %s\n",
                own, ownEndpoint(), h.receiverId, from.String());
    return;
  }
  // The id is derived from the public key in the packet, not read as a claim, so it always belongs
  // to the key that the signature is checked with.
  h.peerId = nodeid::MakeNodeId(pk);
  if (h.peerSessionId == 0) {
    reportUnproven(from, "%.4x|%s: peerSessionId == 0: phase: %d from %.4x|%s\n", own, ownEndpoint(), phase, h.peerId,
                   from.String());
    return;
  }
  if (Error e = types::BinaryReads(r, sign)) {
    reportUnproven(from, "%.4x|%s: holePuncherData read peerSign error: %s for %.4x|%s\n", own, ownEndpoint(), e.text(),
                   h.peerId, from.String());
    return;
  }
  if (!nodeid::VerifyByNodePk(h.peerId, pk, types::ByteView(d).subspan(CRC_SIZE, signedEnd - CRC_SIZE), sign)) {
    reportUnproven(from, "%.4x|%s: holePuncherData failed to verify peerSign from %s\n", own, ownEndpoint(),
                   from.String());
    return;
  }
  if (!nodeid::DH_VerifyKeyExchangeMessage(km, pk, h.peerId)) {
    reportUnproven(from, "%.4x|%s: holePuncherData peerKeyXchgMsg verification failed for %s\n", own, ownEndpoint(),
                   from.String());
    return;
  }
  h.peerPk = pk;
  h.peerKeyMsg = km;

  ConnPtr conn = getConn(&h.peerId, nullptr, true);
  // An active connection answers only the two address-reset phases. Other phases leave it as it is
  // and end at the return below.
  if (conn && conn->Status.load() == udpx::CS_ACTIVE) {
    if (phase == udpx::HP_OFFER_RESET_ADDR) {
      if (!checkIds(conn, peerConnId, sessionId, h.peerSessionId)) return;
      // The request is answered from the sender's address; the connection
      // moves there once an authenticated frame arrives from it.
      auto hp = getHolePuncher(conn, from, true, false, false, true);
      std::unique_lock<std::shared_mutex> l(hp->Mtx);
      // A puncher already in a reset phase keeps its deadline and send time, so a repeated request
      // does not extend it.
      if (hp->Phase < udpx::HP_OFFER_RESET_ADDR) {
        hp->Phase = udpx::HP_ANSWER_RESET_ADDR;
        // Zero makes the packet due at the next pass of processHolePunchers. The lock is dropped
        // before the signal so that the woken pass can take it.
        hp->NextSendTime = 0;
        hp->TimeoutTime = t;
        l.unlock();
        signalProcessConns();
      }
    } else if (phase == udpx::HP_ANSWER_RESET_ADDR) {
      if (!checkIds(conn, peerConnId, sessionId, h.peerSessionId)) return;
      // Only an address this node asked (a reset request of its own) is
      // taken, so a replayed answer from elsewhere redirects nothing.
      auto hp = getHolePuncher(conn, from, false, false, false, false);
      if (!hp) return;
      std::shared_lock<std::shared_mutex> l(hp->Mtx);
      if (hp->Phase == udpx::HP_OFFER_RESET_ADDR) conn->SetHolePunchedAddr(from);
    }
    return;
  }
  if (phase == udpx::HP_OFFER_RESET_ADDR || phase == udpx::HP_ANSWER_RESET_ADDR) {
    hlog::Print(hflags::PF_TRACE, "",
                "%.4x|%s: received a reset addr hole-punching packet for non-established conn from %.4x|%s\n", own,
                ownEndpoint(), h.peerId, from.String());
    return;
  }
  // Ids that do not fit belong to another run of the exchange, so the old connection is reset
  // first. The result may be empty, which is why the cases below test conn again.
  if (conn && !checkIds(conn, peerConnId, sessionId, h.peerSessionId)) conn = resetConn(conn, from, false);
  switch (phase) {
    case udpx::HP_DRUM: {
      // A drum does not create a connection. It only moves a known one on to sending offers.
      if (!conn) return;
      auto hp = getHolePuncher(conn, from, true, true, false, false);
      uint8_t old;
      {
        std::unique_lock<std::shared_mutex> l(hp->Mtx);
        old = hp->Phase;
        if (old < udpx::HP_OFFER_NODEID) {
          hp->Phase = udpx::HP_OFFER_NODEID;
          hp->NextSendTime = 0;
          hp->TimeoutTime = t;
        }
      }
      tidyUpHolePunchers(conn, udpx::HP_OFFER_NODEID, hp);
      if (old < udpx::HP_OFFER_NODEID) signalProcessConns();
      return;
    }
    case udpx::HP_OFFER_NODEID: {
      if (!conn) {
        auto r2 = getCreateConn(false, false, false, &h.peerId, &from, std::nullopt, std::nullopt, 0, nullptr);
        if (!r2.ok()) return;
        conn = *r2;
      }
      processOfferAnswer(conn, h, false, t);
      return;
    }
    case udpx::HP_ANSWER_NODEID: {
      if (!conn) {
        // No connection is stored under this peer id, so the session id echoed in the answer is
        // used to find the one that made the offer. It must be a manager session, and neither a
        // known peer id nor the other ids may contradict the packet.
        auto [c, s] = getConnAndSession(sessionId);
        if (!c) {
          reportUnproven(from, "%.4x|%s: conn is nil for phase: %d from %.4x|%s\n", own, ownEndpoint(), phase, h.peerId,
                         from.String());
          return;
        }
        if (s != c->ManagerSession) {
          reportUnproven(from, "%.4x|%s: session is not manager session: %d from %.4x|%s\n", own, ownEndpoint(),
                         sessionId, h.peerId, from.String());
          return;
        }
        auto known = c->GetPeerNodeId();
        if (known && *known != h.peerId) {
          reportUnproven(from, "%.4x|%s: *_peerNodeId: %.4x != peerNodeId: %.4x for phase: %d from %.4x|%s\n", own,
                         ownEndpoint(), *known, h.peerId, phase, h.peerId, from.String());
          return;
        }
        if (!checkIds(c, peerConnId, sessionId, h.peerSessionId)) {
          reportUnproven(from, "%.4x|%s: checkIds() failed: %.4x for phase: %d from %.4x|%s\n", own, ownEndpoint(),
                         h.peerId, phase, h.peerId, from.String());
          return;
        }
        conn = c;
      }
      // An answer names this connection's own manager session: one built
      // for an earlier connection (a replay) does not.
      if (!conn->ManagerSession || sessionId != conn->ManagerSession->SessionId) return;
      processOfferAnswer(conn, h, true, t);
      return;
    }
    default:
      reportUnproven(from, "%.4x|%s: shouldn't reach here: phase: %d, from %.4x|%s\n", own, ownEndpoint(), phase,
                     h.peerId, from.String());
  }
}

// Takes over the peer's ids and key from a verified offer or answer. An offer moves the puncher to
// HP_ANSWER_NODEID, so an answer gets sent; an answer moves it to HP_DONE and opens the
// connection.
void SessionMgr::processOfferAnswer(const ConnPtr& conn, const HolePunchData& h, bool answer, types::LocalTime t) {
  const uint8_t target = answer ? udpx::HP_DONE : udpx::HP_ANSWER_NODEID;
  auto hp = getHolePuncher(conn, h.from, true, answer, false, false);
  uint8_t old;
  bool dummy = false;
  {
    std::unique_lock<std::shared_mutex> l(hp->Mtx);
    old = hp->Phase;
    // Guards against repeats: a puncher already at the target phase keeps the ids and key it has.
    if (old < target) {
      conn->PeerConnId = h.peerConnId;
      conn->PeerNodeId.store(std::make_shared<const nodeid::NodeID>(h.peerId));
      if (conn->ManagerSession) conn->ManagerSession->PeerSessionId = h.peerSessionId;
      conn->DH_PeerMsg = h.peerKeyMsg;
      types::Bytes secret = nodeid::DH_ReceiveKeyExchangeMessage(conn->DH_ESK, h.peerKeyMsg, h.peerPk, h.peerId);
      // An empty secret means no key could be derived, and the connection's key is then left
      // untouched.
      if (!secret.empty()) conn->SetEncKey(secret);
      if (answer) {
        conn->SetHolePunchedAddr(h.from);
        if (SessionPtr ms = conn->ManagerSession) {
          ms->Closed = false;
          // The exchange lets only the first caller queue the session, so it enters readySessions_
          // once even if answers arrive through several punchers.
          if (!ms->Ready.exchange(true)) {
            std::lock_guard<std::mutex> g(readySessionsMu_);
            readySessions_.push_back(ms);
          }
        }
        if (conn->Status.load() != udpx::CS_ACTIVE) {
          hlog::Print(hflags::PF_TRACE, "", "%.4x|%s: conn(%p) goes to ACTIVE state for %s\n", ownId(), ownEndpoint(),
                      static_cast<const void*>(conn.get()), hpPeer(*conn));
          conn->Status = udpx::CS_ACTIVE;
        }
        dummy = conn->Resetting.exchange(false);
      }
      hp->Phase = udpx::HolePunchPhase(target);
      hp->NextSendTime = 0;
      hp->TimeoutTime = t;
    }
  }
  // Sent only after the puncher's lock is released, so no socket work happens under it.
  if (dummy) {
    msgx::Msg m;
    m.Type = pxenv::CMD_DUMMY;
    m.SenderID = ownId().AsBinStr();
    (void)conn->Send(m);
  }
  tidyUpHolePunchers(conn, target, hp);
  if (old < target) signalProcessConns();
}

// Takes the list out under the lock and runs it outside, so a callback may register another
// without deadlock. Since the list is emptied, a second call does not run the same callbacks
// again.
void SessionMgr::runConnCallbacks(const ConnPtr& conn, bool ok) {
  std::vector<udpx::ConnCallback> run;
  {
    std::unique_lock<std::shared_mutex> g(conn->CallbacksMtx);
    run.swap(conn->ConnCallbacks);
  }
  for (auto& f : run) f(conn, ok);
}

// One pass over the punchers: sorts them into finished, timed out and due under the locks, then
// sends, runs callbacks and removes punchers once the walk is over.
void SessionMgr::processHolePunchers(types::LocalTime now) {
  std::vector<std::shared_ptr<udpx::UDPHolePuncher>> done, timedOut;
  struct Due {
    ConnPtr conn;
    uint8_t phase;
    UDPAddr addr;
  };
  std::vector<Due> sends;
  {
    std::shared_lock<std::shared_mutex> g(holePunchersMtx_);
    for (auto& hp : holePunchers_) {
      std::unique_lock<std::shared_mutex> l(hp->Mtx);
      ConnPtr conn = hp->Conn.lock();
      if (!conn) continue;
      const bool reset = hp->Phase == udpx::HP_OFFER_RESET_ADDR || hp->Phase == udpx::HP_ANSWER_RESET_ADDR;
      // An active connection needs no more punching, except for an address reset, which works on
      // active connections.
      if (conn->Status.load() == udpx::CS_ACTIVE && !reset) {
        hp->Phase = udpx::HP_DONE;
        done.push_back(hp);
        continue;
      }
      if (hp->TimeoutTime != 0 && now > hp->TimeoutTime) {
        timedOut.push_back(hp);
        continue;
      }
      // The deadline starts at the first visit when none was set. Seen first at 100 s, a puncher
      // sends at once, may send again after 101 s and times out after 115 s.
      if (hp->TimeoutTime == 0) hp->TimeoutTime = now + HP_TIMEOUT;
      if (now > hp->NextSendTime) {
        if (hp->Phase >= udpx::HP_DRUM && hp->Phase <= udpx::HP_ANSWER_RESET_ADDR) {
          sends.push_back(Due{conn, hp->Phase, hp->Addr});
        } else if (hp->Phase == udpx::HP_DONE) {
          done.push_back(hp);
        }
        hp->NextSendTime = now + HP_RESEND;
      }
    }
  }
  // Packets are built and sent after the walk, so the socket is never
  // written while the set is locked (their addresses are kept with them).
  for (const Due& d : sends) {
    std::optional<types::Bytes> pkt = holePunchPacket(d.conn, d.phase);
    if (!pkt) continue;
    if (Error e = directSend(d.addr, *pkt)) {
      hlog::PrintError("%.4x|%s: failed to send a hole punching packet to %s|%s: %v\n", ownId(), ownEndpoint(),
                       nodeid::IDToShortHex(d.conn->GetPeerNodeId().get()), d.addr.String(), e);
    }
  }
  for (auto& hp : done) {
    ConnPtr conn = hp->Conn.lock();
    if (!conn) continue;
    // Several punchers of one connection may be listed here. The callbacks still run once, because
    // the first call empties their list.
    runConnCallbacks(conn, true);
    removeAllConnHolePunchers(conn);
  }
  std::vector<ConnPtr> failed;
  for (auto& hp : timedOut) {
    ConnPtr conn = hp->Conn.lock();
    uint8_t phase;
    {
      std::shared_lock<std::shared_mutex> l(hp->Mtx);
      phase = hp->Phase;
    }
    // A reset that times out only loses its puncher, and the connection keeps its present address.
    if (conn && phase != udpx::HP_OFFER_RESET_ADDR && phase != udpx::HP_ANSWER_RESET_ADDR) {
      if (conn->Status.load() == udpx::CS_ACTIVE) {
        runConnCallbacks(conn, true);
      } else {
        size_t left;
        {
          std::shared_lock<std::shared_mutex> c(conn->HolePunchersMtx);
          left = conn->HolePunchers.size();
        }
        // The connection fails only with its last puncher. If two time out in one pass, the first
        // counts 2 and is removed at the end of its turn, then the second counts 1 and reports the
        // failure.
        if (left == 1) {
          hlog::PrintError("%.4x|%s: hole-puncher(%p) failed: phase: %d for %s\n", ownId(), ownEndpoint(),
                           static_cast<const void*>(hp.get()), phase, hpPeer(*conn));
          runConnCallbacks(conn, false);
          failed.push_back(conn);
        }
      }
    }
    removeHolePuncher(hp);
  }
  if (!failed.empty()) {
    {
      // The failed connections are removed together under the lock, and flushDisconnects runs only
      // after it is released.
      std::unique_lock<std::shared_mutex> g(connsMtx_);
      for (auto& c : failed) removeConn(c);
    }
    flushDisconnects();
  }
}

}  // namespace qc::network::peerxnet::pxnet
