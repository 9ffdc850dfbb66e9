/*
 * Connects the relay logic to a node in both directions. Calls from the node are forwarded to
 * relay_, and relay_ reaches the node's connections, pings and prober through the host methods,
 * which turn ids into text where the node expects it. The CNode argument of the forwarded calls is
 * ignored in favour of c_.
 */
#include "network/peerxnet/pxnet/relay/cnoderelay.h"

#include "network/netsub/prober/utils/utils.h"

namespace qc::network::peerxnet::pxnet::relay {

CNodeRelay::CNodeRelay(CNode& c) : c_(c), relay_(*this) {}

Error CNodeRelay::SendThroughRelay(CNode&, Peer dest, msgx::Msg m, ThreadRunMode mode) {
  return relay_.SendThroughRelays(std::move(dest), m, mode);
}
bool CNodeRelay::IsDupRelayMsg(CNode&, const msgx::Msg& m) { return relay_.IsDupRelayMsg(m); }
bool CNodeRelay::ResendRelayIfNotDeliveredToTarget(CNode&, const udpx::ConnPtr& conn, msgx::Msg& m,
                                                   ThreadRunMode mode, bool returnToUpdateMySid) {
  return relay_.ResendRelayIfNotDeliveredToTarget(conn, m, mode, returnToUpdateMySid);
}
Error CNodeRelay::ReceiveNotifyRelaySuccess(CNode&, const udpx::ConnPtr& conn, const msgx::Msg& m) {
  netsub::prober::utils::Print(false, "", "%.4x : RELAY_DONE from %.4x\n", c_.GetNodeID(), IdFromText(m.SenderID));
  return relay_.ReceiveNotifyRelaySuccess(conn, m);
}

NodeID CNodeRelay::OwnID() const { return c_.GetNodeID(); }
types::ShardNum CNodeRelay::OwnShard() const { return c_.Self().SID; }
// Both the global debug switch and the node's own setting must be on.
bool CNodeRelay::ForceRelay() const {
  return netsub::prober::utils::DEBUG.load() && c_.DEBUG_FORCE_RELAY() != 0;
}
ConnPtr CNodeRelay::GetPeerConn(const NodeID& id) { return c_.GetPeerConn(IdText(id)); }
udpx::PeerHoleStatus CNodeRelay::GetPingSent(const NodeID& id) { return c_.GetPingSent(IdText(id)); }
ConnPtr CNodeRelay::GetConnOrDial(const Peer& p) { return c_.GetConnOrDial(p); }
// An absent prober and an unknown id give the same empty result.
std::optional<Peer> CNodeRelay::FindPeer(const NodeID& id) {
  auto pr = c_.GetProber();
  if (!pr) return std::nullopt;
  auto [p, ok] = pr->FindById(id);
  if (!ok) return std::nullopt;
  return p;
}
Peers CNodeRelay::GetClosestRelayPeers(const NodeID& target) {
  auto pr = c_.GetProber();
  if (!pr) return {};
  // The prober is handed a test for relay connections, so the choice can follow the node's current
  // state.
  return pr->GetClosestRelayPeers(target, [this](const NodeID& id) { return c_.isRelayConnected(id); });
}
void CNodeRelay::ResetAliveTime(const NodeID& id, types::ShardNum sid) { c_.ResetAliveTime(IdText(id), sid); }
void CNodeRelay::ChangePeerShardIfDiff(const NodeID& id, types::ShardNum sid) {
  if (auto pr = c_.GetProber()) (void)pr->ChangePeerShardIfDiff(id, sid);
}
Error CNodeRelay::SendOn(const ConnPtr& conn, const msgx::Msg& m) {
  // Turns a null connection into an error, so the relay can pass on a failed lookup unchecked.
  if (!conn) return pxenv::ErrUnknownNode;
  return conn->Send(m);
}
Error CNodeRelay::SendCmdEvenSelf(const msgx::Msg& m, ThreadRunMode mode) {
  return c_.SendCmdEvenSelf(c_.GetNodeID(), m, mode);
}
NodeID CNodeRelay::BootNodeID() const { return c_.GetSessionMgrID(); }
types::LocalTime CNodeRelay::Now() const { return types::GetCurrentTime(); }

// The node receives the relay while the relay keeps a reference to the node, so the relay must not
// be used after the node is gone.
void InstallRelay(CNode& c) { c.SetRelay(std::make_unique<CNodeRelay>(c)); }

}  // namespace qc::network::peerxnet::pxnet::relay
