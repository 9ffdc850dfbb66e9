// Dialing: opening a connection to a peer known by its record, with the
// drum request, the ping and the pong.
#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxnet/cnode.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace dlog = netsub::prober::utils;

std::string peerEndpointText(const Peer& p) { return p.Endpoint.IP + ":" + std::to_string(p.Endpoint.Port); }
}  // namespace

udpx::ConnPtr CNode::GetConnOrDial(const Peer& p) {
  const std::string id = IdText(p.ID);
  if (udpx::ConnPtr c = GetPeerConn(id)) return c;
  if (GetPingSent(id) == udpx::PeerHoleSuccess) return nullptr;
  auto pr = GetProber();
  if (pr && pr->Timer()->IsPingAvailable(id)) (void)DialPeer(nullptr, p);
  return nullptr;
}

Error CNode::DialPeer(udpx::ConnCallback cb, Peer p) {
  if (p.ID == NodeID{}) return Error::Text("id is empty");
  if (p.Endpoint.IsEmpty()) return Error::Text("endpoint is empty - ID:" + p.ID.ToHex());
  if (p.ID == id_) return Error::Text("self");
  if (Error err = dialPeer(std::move(cb), p)) {
    dlog::PrintError("%.4x|%s: DialPeer() failed to dial peer: %.4x|%s [%s]\n", id_, String(), p.ID,
                     peerEndpointText(p), err.text());
    return err;
  }
  return {};
}

Error CNode::dialPeer(udpx::ConnCallback cb, const Peer& p) {
  const std::string id = IdText(p.ID);
  if (!ResolveUDPText(peerEndpointText(p))) return Error::Text("cannot resolve " + peerEndpointText(p));
  if (udpx::ConnPtr c = GetPeerConn(id)) {
    dlog::Print(dlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s: already connected to %.4x|%s\n", id_, String(), p.ID,
                peerEndpointText(p));
    if (cb) cb(c, true);
    return {};
  }
  {
    // Test and set in one step: only one dial per peer runs at a time.
    std::lock_guard g(mtxPingSent_);
    auto it = pingSent_.find(id);
    if (it != pingSent_.end() && it->second == udpx::PeerHoleTrying) return Error::Text("Duplicated dial");
    pingSent_[id] = udpx::PeerHoleTrying;
  }
  if (auto pr = GetProber()) pr->Timer()->SetPingTry(id);
  if (!s_) {
    SetPingSent(id, udpx::PeerHoleFailed);
    return Error::Text("no session manager");
  }
  netsub::prober::peer::Endpoint2 ep = p.GetEndpoint2();
  ep.NodeID = p.ID;
  auto r = s_->GetCreateConn2(false, false, ep, [this, p, cb](const udpx::ConnPtr& conn, bool ok) {
    dialCallback(p, cb, conn, ok);
  });
  if (!r.ok()) {
    SetPingSent(id, udpx::PeerHoleFailed);
    return r.error();
  }
  dlog::Print(dlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s: dialing started for %.4x|%s\n", id_, String(), p.ID,
              peerEndpointText(p));
  // The drum asks the peer to open a path towards this node at the same
  // time. Its status is "dial in progress", which the ordinary sender
  // refuses, so the drum goes over a connection already stored for the peer
  // or, without one, through the relay.
  msgx::Msg drum;
  drum.Type = pxenv::CMD_PERFORM_DRUM;
  drum.SenderID = IdText(id_);
  drum.Content = msgx::EncodeContent(Peers{Self()});
  auto [stored, found] = pConns_.Get(id);
  if (found && stored) return stored->Send(drum);
  if (!relay_) return {};
  if (Error err = relay_->SendThroughRelay(*this, p, drum, pxenv::RUNMODE_TASK)) {
    // The connection attempt goes on; its callback ends the dial.
    dlog::Print(dlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s: drum to %.4x not sent: %s\n", id_, String(), p.ID,
                err.text());
  }
  return {};
}

void CNode::dialCallback(const Peer& p, udpx::ConnCallback cb, const udpx::ConnPtr& conn, bool ok) {
  const std::string id = IdText(p.ID);
  if (!IsPrepared()) {
    if (cb) cb(conn, false);
    return;
  }
  if (!ok || !conn) {
    dlog::Print(dlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s couldn't connect to %.4x|%s\n", id_, String(), p.ID,
                peerEndpointText(p));
    if (GetPingSent(id) == udpx::PeerHoleSuccess) {
      // Connected another way meanwhile (its own ping): keep that binding.
      if (cb) cb(conn, true);
      return;
    }
    SetPeerConn(id, nullptr);
    SetPingSent(id, udpx::PeerHoleFailed);
    if (cb) cb(conn, false);
    return;
  }
  auto reply = [this, p, cb, conn](const std::string&, const types::Bytes&, const udpx::ConnPtr&, ThreadRunMode) {
    if (GetPeerConn(IdText(p.ID))) {
      dlog::Print(dlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s: connected to %.4x|%s\n", id_, String(), p.ID,
                  peerEndpointText(p));
    } else {
      dlog::Print(dlog::DEBUG_PRINT_FLAGS::PF_TRACE, "",
                  "%.4x|%s: connection appeared to be successful, but getting peer conn failed for %.4x\n", id_,
                  String(), p.ID);
    }
    if (cb) cb(conn, true);
  };
  auto timeout = [this, p, cb, conn](int32_t, ThreadRunMode) {
    const std::string pid = IdText(p.ID);
    dlog::Print(dlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s: ping timeout from %.4x|%s\n", id_, String(), p.ID,
                peerEndpointText(p));
    if (GetPingSent(pid) == udpx::PeerHoleSuccess) {
      if (cb) cb(conn, true);
      return;
    }
    dlog::Print(dlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s: couldn't connect to %.4x|%s\n", id_, String(), p.ID,
                peerEndpointText(p));
    SetPeerConn(pid, nullptr);
    SetPingSent(pid, udpx::PeerHoleFailed);
    if (cb) cb(conn, false);
  };
  const int32_t idx = AddPingCallback(p.ID, conn, std::move(reply), std::move(timeout));
  msgx::Msg ping;
  ping.Type = pxenv::CMD_PING;
  ping.SenderID = IdText(id_);
  ping.CBIndex = idx;
  ping.Content = msgx::EncodeContent(ParamPingpong{0, Self()});
  (void)conn->Send(ping);
  dlog::Print(dlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s: sending PING to %.4x|%s\n", id_, String(), p.ID,
              peerEndpointText(p));
}

}  // namespace qc::network::peerxnet::pxnet
