// Command dispatch and the liveness commands.
#include <cstdio>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxnet/cnode.h"
#include "types/core/switches.h"
#include "util/swatch/swatch.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace hlog = netsub::prober::utils;
using netsub::prober::peer::Endpoint;

// Stands in for a type with no registered handler, so GetEventHandler can return something
// callable. Its error is turned into success by handleMsgEvent, which leaves an unknown command
// with a trace line and no effect on the caller.
Error unknownMsgEvent(CNode&, const udpx::ConnPtr&, const msgx::Msg& m, ThreadRunMode) {
  hlog::Print(hlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "Unknown Message Event : %d\n", int(m.Type));
  return pxenv::ErrUnknownMsgEvent;
}

// The id the connection's key exchange proved, or none.
std::optional<NodeID> authenticatedPeer(const udpx::ConnPtr& conn) {
  // A missing connection and one whose key exchange has not yet given an id look the same to
  // callers. CMD_PING and CMD_PONG refuse that case, while senderMatchesConn lets it through.
  if (!conn) return std::nullopt;
  auto p = conn->GetPeerNodeId();
  if (!p) return std::nullopt;
  return *p;
}

// The relay step of a relay-capable handler: true when the message is done
// with here (a duplicate, forwarded, or not for this node and no relay to
// forward it).
bool relayStepDone(CNode& c, const udpx::ConnPtr& conn, msgx::Msg& m, ThreadRunMode mode) {
  // A message without a relay part came directly, so the handler goes on with it.
  if (!m.Relay) return false;
  IRelay* r = c.Relay();
  // Without a relay object nothing can be forwarded: a message for this node is handled here, and
  // one for another target is reported as done, which drops it.
  if (!r) return m.Relay->TargetID != c.GetNodeID();
  // The duplicate test stands before the resend, so a copy already seen is neither forwarded again
  // nor handled twice.
  if (r->IsDupRelayMsg(c, m)) return true;
  if (r->ResendRelayIfNotDeliveredToTarget(c, conn, m, mode, true)) {
    r->AddRelayOccured(1);
    return true;
  }
  r->AddRelayOccured(2);
  return false;
}

std::string endpointText(const std::string& ip, int32_t port) { return ip + ":" + std::to_string(port); }
}  // namespace

// ---- content records ----

Error ParamPingpong::Write(types::Writer& w) const { return types::BinaryWrites(w, Way, Sender); }
// Takes the fields in the order Write put them. That order is the wire format, so a change to one
// of the pair has to be made in the other and in the peers too.
Error ParamPingpong::Read(types::ByteReader& r) { return types::BinaryReads(r, Way, Sender); }
// Only the v member of Credit is written, followed by SID.
Error ParamKeepAlive::Write(types::Writer& w) const { return types::BinaryWrites(w, Credit.v, SID); }
Error ParamKeepAlive::Read(types::ByteReader& r) { return types::BinaryReads(r, Credit.v, SID); }

// ---- dispatch ----

Handler CNode::GetEventHandler(pxenv::CMD_TYPE t) const {
  auto it = eventHandler_.find(t);
  if (it != eventHandler_.end()) return it->second;
  // Type 0 gets its own log line, but both branches end in the fallback handler.
  if (t == 0) {
    hlog::PrintError("GetEventHandler() cmdstr is empty\n");
  } else {
    hlog::PrintError("GetEventHandler() cmdstr is not exist : %d\n", int(t));
  }
  return unknownMsgEvent;
}

// Looks the handler up by message type and runs it on the calling thread. With profiling on, the
// key pads the type to five places: type 42 gives "callHandleMsgEvent(   42)". The longest int
// makes 31 characters, which fits the buffer with its terminator.
Error CNode::handleMsgEvent(const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  std::string key;
  if (types::TF_PROFILE_SEND_TO_PEER) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "callHandleMsgEvent(%5d)", int(m.Type));
    key = buf;
    {
      // The lock covers the counter alone and is released before the handler runs, so a slow
      // handler does not hold up other threads that count.
      std::lock_guard g(MtxServerReceiveCallback);
      G_countHandleMsgEvent()[key]++;
    }
    qc::util::swatch::Start(key);
  }
  Error err = GetEventHandler(m.Type)(*this, conn, m, mode);
  // The key is empty when profiling is off, so Stop runs only after a matching Start.
  if (!key.empty()) qc::util::swatch::Stop(key);
  // The error is recognised by its text. Any other error goes back to the caller unchanged.
  if (err && err.text() == pxenv::ErrUnknownMsgEvent.text()) return {};
  return err;
}

namespace handlers {

// Checks the sender's record against the proved peer, stores the address seen on the connection,
// then answers with a PONG. A refused record returns before the prober or the connection's
// endpoint is touched.
Error CMD_PING(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  if (!conn || conn->IsEndpointEmpty()) return pxenv::ErrEndpoint;
  const NodeID sender = IdFromText(m.SenderID);
  hlog::Print(hlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x : PING from %.4x [%s]\n", c.GetNodeID(), sender,
              udpx::GetAddrStr(conn.get()));
  ParamPingpong pp;
  if (msgx::DecodeContent(m.Content, pp) || m.Content.IsEmpty()) return pxenv::ErrContent;
  // A ping that names this node as its own sender is dropped without an answer or an error.
  if (pp.Sender.ID == c.GetNodeID()) return {};
  // The connection is bound only to the peer its key exchange proved; a
  // record that names another node is refused.
  const std::optional<NodeID> peer = authenticatedPeer(conn);
  if (!peer || pp.Sender.ID != *peer) return pxenv::ErrSender;
  std::string ep;
  // Way picks the field to fill: the local endpoint text when nonzero, the ip and port when zero.
  // Either way the address comes from the connection and replaces what the record claimed, so this
  // has to precede the prober update.
  if (pp.Way != 0) {
    pp.Sender.LocalEpStr = conn->GetAddrStr();
    ep = pp.Sender.LocalEpStr;
  } else {
    auto [ip, port] = conn->GetEndpoint();
    pp.Sender.Endpoint = Endpoint{ip, port};
    ep = endpointText(ip, port);
  }
  if (auto pr = c.GetProber()) pr->Update(pp.Sender);
  (void)c.SetPeerConnEP(*peer, ep, true);
  // Way is sent back unchanged so that CMD_PONG on the other side fills the same kind of endpoint.
  ParamPingpong answer{pp.Way, c.Self()};
  msgx::Msg pong;
  pong.Type = pxenv::CMD_PONG;
  pong.SenderID = IdText(c.GetNodeID());
  // The pinging node hands this index to FirePingReply, so it must be echoed as received.
  pong.CBIndex = m.CBIndex;
  pong.Content = msgx::EncodeContent(answer);
  (void)conn->Send(pong);
  hlog::Print(hlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x : PONG to %.4x [%s]\n", c.GetNodeID(), sender,
              udpx::GetAddrStr(conn.get()));
  (void)mode;
  return {};
}

Error CMD_PONG(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  const NodeID sender = IdFromText(m.SenderID);
  hlog::Print(hlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x : PONG from %.4x [%s]\n", c.GetNodeID(), sender,
              udpx::GetAddrStr(conn.get()));
  ParamPingpong pp;
  if (msgx::DecodeContent(m.Content, pp) || m.Content.IsEmpty()) return pxenv::ErrContent;
  // Only the answer to this node's own ping counts: it comes from the peer
  // being dialled, over a connection proved to be that peer's.
  const std::optional<NodeID> peer = authenticatedPeer(conn);
  if (!peer || pp.Sender.ID != *peer) return {};
  // A late, repeated or unasked PONG finds the ping in another state and is ignored with success.
  if (c.GetPingSent(IdText(*peer)) != udpx::PeerHoleTrying) return {};
  if (pp.Way != 0) {
    pp.Sender.LocalEpStr = udpx::GetAddrStr(conn.get());
    (void)c.SetPeerConnEP(*peer, pp.Sender.LocalEpStr, true);
  } else {
    auto [ip, port] = conn->GetEndpoint();
    pp.Sender.Endpoint = Endpoint{ip, port};
    (void)c.SetPeerConnEP(*peer, endpointText(ip, port), true);
  }
  auto pr = c.GetProber();
  if (pr) pr->Update(pp.Sender);
  // The endpoint and the prober record are stored first, so whatever the reply sets off already
  // finds them updated.
  c.FirePingReply(m.CBIndex, m.SenderID, conn, mode);
  if (pr) pr->ChangePeerShardIfDiff(pp.Sender.ID, pp.Sender.SID);
  return {};
}

Error CMD_KEEPALIVE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  if (m.Content.IsEmpty()) return pxenv::ErrContent;
  const NodeID sender = IdFromText(m.SenderID);
  if (m.Relay) {
    // A relayed keep-alive reaches this node over the relay's connection:
    // its address and the originator's claims are not the sender's to
    // record, so it changes nothing here.
    msgx::Msg relayed = m;
    (void)relayStepDone(c, conn, relayed, mode);
    return {};
  }
  auto [ip, port] = udpx::GetEndpoint(conn.get());
  // A negative port is taken to mean that the connection has no endpoint.
  if (port < 0) return pxenv::ErrEndpoint;
  hlog::Print(hlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x : CMD_KEEPALIVE - received : %.4x -> %.4x\n", c.GetNodeID(),
              sender, c.GetNodeID());
  auto pr = c.GetProber();
  if (!pr) return {};
  ParamKeepAlive ka;
  // Content that cannot be decoded is not an error here: credit and shard stay as they were, and
  // the endpoint below is still refreshed.
  if (!msgx::DecodeContent(m.Content, ka)) {
    pr->UpdateCredit(sender, ka.Credit);
    if (pr->ChangePeerShardIfDiff(sender, ka.SID))
      hlog::Print(hlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "CMD_KEEPALIVE - Updated sender sid : %.4x -> sid:%d\n", sender,
                  ka.SID);
  }
  // Drops the brackets around an address, since Endpoint gets the bare text: "[ab]" has size 4, so
  // two characters from index 1 give "ab". It relies on the closing bracket being the last
  // character.
  if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  pr->UpdateEndpoint(sender, Endpoint{ip, port});
  return {};
}

// Bad content is an error, but a missing session manager or connection just drops the message with
// success. The two session handlers below follow the same rule.
Error CMD_KEEPALIVE_NEW(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode) {
  udpx::AliveSessions a;
  if (msgx::DecodeContent(m.Content, a)) return pxenv::ErrContent;
  if (c.GetSessionMgr() && conn) c.GetSessionMgr()->ProcessAliveSessions(conn, a.Data);
  return {};
}

Error CMD_SESSION_OFFER(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode) {
  udpx::SessionMakingData d;
  if (msgx::DecodeContent(m.Content, d)) return pxenv::ErrContent;
  if (c.GetSessionMgr() && conn) c.GetSessionMgr()->ProcessSessionOffer(conn, d);
  return {};
}

Error CMD_SESSION_ANSWER(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode) {
  udpx::SessionMakingData d;
  if (msgx::DecodeContent(m.Content, d)) return pxenv::ErrContent;
  if (c.GetSessionMgr() && conn) c.GetSessionMgr()->ProcessSessionAnswer(conn, d);
  return {};
}

// Accepts the message and does nothing. processOfferAnswer sends one over a connection that has
// just come out of resetting.
Error CMD_DUMMY(CNode&, const udpx::ConnPtr&, const msgx::Msg&, ThreadRunMode) { return {}; }

// The node that a CMD_EXPIRE_ME or CMD_BAN_ME acts on: the sender, unless
// the connection is proved to belong to another node.
static bool senderMatchesConn(const udpx::ConnPtr& conn, const msgx::Msg& m) {
  const std::optional<NodeID> peer = authenticatedPeer(conn);
  return !peer || *peer == IdFromText(m.SenderID);
}

Error CMD_EXPIRE_ME(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode) {
  if (!senderMatchesConn(conn, m)) return {};
  if (auto pr = c.GetProber()) pr->Timer()->ExpireAliveTime(m.SenderID);
  return {};
}

Error CMD_BAN_ME(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode) {
  if (!senderMatchesConn(conn, m)) return {};
  // Stays -1 when the message has no content. Content that fails to decode returns before any ban
  // is recorded.
  int32_t sid = -1;
  if (!m.Content.IsEmpty()) {
    Error err = msgx::DecodeContent(m.Content, sid);
    if (err) {
      hlog::PrintError("CMD_BAN_ME : %v\n", err);
      return err;
    }
  }
  auto pr = c.GetProber();
  if (!pr) return {};
  pr->SetReceivedLastBan();
  pr->Timer()->BanAliveTime(m.SenderID, sid);
  return {};
}

Error CMD_UPDATE_NODE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  const NodeID sender = IdFromText(m.SenderID);
  if (m.Relay) {
    // relayStepDone takes a message it may change, while m is const, hence the copy. Unlike a
    // relayed keep-alive, an update meant for this node goes on to be applied below.
    msgx::Msg relayed = m;
    if (relayStepDone(c, conn, relayed, mode)) return {};
  }
  auto pr = c.GetProber();
  if (!pr) return {};
  Peers peers;
  // Without a usable peer list the message can still tell the sender's shard, taken from its Sids.
  if (m.Content.IsEmpty() || msgx::DecodeContent(m.Content, peers)) {
    if (m.Sids && pr->ChangePeerShardIfDiff(sender, m.Sids->SenderSID))
      hlog::Print(hlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "Updated sender sid : %.4x\n", sender);
    return {};
  }
  for (Peer& p : peers) {
    // Runs before Update, so a change it makes to p is part of what the prober receives.
    c.KeepShardId(p);
    pr->Update(p);
  }
  return {};
}

// Starts a connection attempt to the peer named in the message. Only the first element is used,
// and further ones are merely logged.
Error CMD_PERFORM_DRUM(CNode& c, const udpx::ConnPtr&, const msgx::Msg& m, ThreadRunMode) {
  hlog::Print(hlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x : PERFORM_DRUM from %.4x\n", c.GetNodeID(),
              IdFromText(m.SenderID));
  Peers peers;
  if (msgx::DecodeContent(m.Content, peers)) return pxenv::ErrContent;
  if (peers.empty()) {
    hlog::PrintError("PERFORM_DRUM : peers is empty\n");
    return pxenv::ErrContent;
  }
  if (peers.size() > 1) hlog::Print(hlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "PERFORM_DRUM : peers has more than one element\n");
  const Peer& p = peers.front();
  hlog::Print(hlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "PERFORM_DRUM : targetId : %.4x\n", p.ID);
  // This node itself and the zero id are no targets to dial, so both end here with success.
  if (p.ID == c.GetNodeID() || p.ID == NodeID{}) return {};
  netsub::prober::peer::Endpoint2 ep = p.GetEndpoint2();
  ep.NodeID = p.ID;
  if (c.GetSessionMgr()) (void)c.GetSessionMgr()->GetCreateConn2(false, true, ep, nullptr);
  return {};
}

Error CMD_GENERAL_RESPONSE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  if (m.Content.IsEmpty()) return pxenv::ErrContent;
  // Callback indexes start at 1, so zero or less cannot name a waiting request.
  if (m.CBIndex <= 0) return Error::Text("invalid callback index");
  const types::Bytes content = m.Content.Bytes();
  // Tested first so that the arguments, c.String() among them, are not built for responses nobody
  // traces.
  if (hlog::DEBUG.load())
    hlog::Print(hlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%s CMD_GENERAL_RESPONSE() : %.4x CBIdx:%d content:=(%d)%.8x\n",
                c.String(), IdFromText(m.SenderID), m.CBIndex, int(content.size()), content);
  c.FireResponse(m.CBIndex, m.SenderID, content, conn, mode);
  return {};
}

Error CMD_RELAY_DONE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode) {
  IRelay* r = c.Relay();
  if (!r) return {};
  return r->ReceiveNotifyRelaySuccess(c, conn, m);
}

}  // namespace handlers

// Learns a sender's address and shard from the header of a message. Without Sids nothing is
// recorded, not even the address.
void updateNodeInfo(CNode& c, const msgx::Msg& m, const udpx::ConnPtr& conn, ThreadRunMode) {
  const NodeID sender = IdFromText(m.SenderID);
  if (sender == c.GetNodeID() || !m.Sids) return;
  auto pr = c.GetProber();
  if (!pr) return;
  // A relayed message arrives over the relay's connection, whose address is not the sender's, so
  // only the shard is taken from it.
  if (!m.Relay && conn) {
    auto [ip, port] = conn->GetEndpoint();
    if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    if (port > 0) pr->UpdateEndpoint(sender, Endpoint{ip, port});
  }
  pr->ChangePeerShardIfDiff(sender, m.Sids->SenderSID);
}

}  // namespace qc::network::peerxnet::pxnet
