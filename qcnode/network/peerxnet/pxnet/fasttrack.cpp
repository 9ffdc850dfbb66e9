// The node's side of fast tracks: the host picks and asks a transit, the
// transit binds the ticket, the guest binds its transit, both ends send and
// take in ticket messages.
#include "network/netsub/prober/prenv/prenv.h"
#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxnet/cnode.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace ftlog = netsub::prober::utils;
namespace ftflags = netsub::prober::utils::DEBUG_PRINT_FLAGS;
}  // namespace

fast_track::TicketTrackPtr CNode::ReserveTicketAtArrival() { return fast_track::ReserveTicketAtArrival(*this); }

void CNode::PrepareTransitAtArrival(const fast_track::TicketTrack& ticket, fast_track::AskTransitCallback cb) {
  std::vector<netsub::prober::PeerRef> sample;
  if (auto pr = GetProber()) {
    const auto delta = netsub::prober::prenv::Delta;
    sample = pr->GetRandomSelectedNodes(delta.Intra + delta.Inter, true);
  }
  if (sample.empty()) {
    cb(nullptr, pxenv::RUNMODE_MAINTHREAD);
    return;
  }
  // The first sampled peer with a live connection is the transit; its
  // answer is the only one the wait takes.
  netsub::prober::PeerRef transit;
  udpx::ConnPtr conn;
  for (const auto& p : sample) {
    if (!p || p->ID == id_) continue;
    conn = GetPeerConn(IdText(p->ID));
    if (conn) {
      transit = p;
      break;
    }
  }
  protocolback::Binding bind;
  if (transit) {
    bind.Peer = transit->ID;
    bind.Conn = conn;
  }
  const int32_t idx = fast_track::PrepareTransitAtArrival(*this, ticket, cb, std::move(bind));
  if (idx == 0) {
    cb(nullptr, pxenv::RUNMODE_MAINTHREAD);
    return;
  }
  // Without a connected peer the wait's timeout gives the answer.
  if (!transit) return;
  ftlog::Print(ftflags::PF_TRACE, "", "%s send CMD_ASK_FASTTRACK_TRANSIT to %.4x: TicketTrack:%s count=%d idx=%d\n",
               String(), transit->ID, ticket.String(), int(sample.size()), idx);
  msgx::Msg m;
  m.Type = pxenv::CMD_ASK_FASTTRACK_TRANSIT;
  m.CBIndex = idx;
  m.Content = msgx::EncodeContent(ticket);
  m.SenderID = IdText(id_);
  (void)SendCmdEvenSelf(transit->ID, std::move(m), pxenv::RUNMODE_MAINTHREAD);
}

bool CNode::BindTicketAtTransit(const fast_track::TicketTrack& ticket, const udpx::ConnPtr& asking) {
  return fast_track::BindTicketAtTransit(*this, ticket, asking);
}

Error CNode::BindTransitAtDeparture(const fast_track::TicketTrackPtr& ticket) {
  if (!ticket) return Error::Text("ticket is nil");
  if (fast_track::NamesNode(ticket->EP, id_)) {
    // The host chose this node, the guest, as the transit.
    fast_track::BindTransitAtDeparture(*this, *ticket, nullptr);
    return {};
  }
  // A live connection to the transit serves; else one is made toward its
  // endpoint.
  udpx::ConnPtr live = ticket->EP.NodeID ? GetPeerConn(IdText(*ticket->EP.NodeID)) : nullptr;
  if (!live) {
    if (!s_) return Error::Text("no session manager");
    auto conn = s_->GetCreateConn2(false, false, ticket->EP, nullptr);
    if (!conn.ok()) return conn.error();
    live = *conn;
  }
  fast_track::BindTransitAtDeparture(*this, *ticket, live);
  return {};
}

Error CNode::SendByTicket(const fast_track::TicketTrack& ticket, DataSlice chunks) {
  auto [host, transit, guest] = fast_track::GetConns(*this, ticket);
  (void)guest;
  // The ends send to their transit; a transit that is the guest sends to
  // the host.
  const udpx::ConnPtr target = host ? host : transit;
  auto airportText = [&] {
    auto a = ticketFasttracks.GetAirport(ticket.TicketID);
    return fast_track::AirportString(a ? &*a : nullptr);
  };
  if (target && fast_track::ConnIsPeer(target, id_)) {
    ftlog::PrintError("%s : [im Sender] %s, airport: %s, targetConn is myself\n", String(), ticket.String(),
                      airportText());
    return Error::Text("targetConn is self");
  }
  msgx::Msg m;
  m.Type = pxenv::CMD_FT_BLOCK;
  m.Content = std::move(chunks);
  m.SenderID = ticket.TicketID.AsBinStr();
  if (!target) {
    ftlog::PrintError("%s : [im Sender] ticket = %s, airport: %s, targetConn is nil\n", String(), ticket.String(),
                      airportText());
    return Error::Text("targetConn is nil");
  }
  return target->Send(m);
}

void CNode::SetCallbacksIfTransitExpired(std::function<void(const TicketID&)> cb) {
  std::lock_guard g(mtxCallbackIfTransitExpired_);
  callbackIfTransitExpired_ = std::move(cb);
}

void CNode::CallbackIfTransitExpired(const TicketID& tid) {
  std::lock_guard g(mtxCallbackIfTransitExpired_);
  if (callbackIfTransitExpired_) callbackIfTransitExpired_(tid);
}

namespace handlers {

Error CMD_ASK_FASTTRACK_TRANSIT(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  if (m.Content.IsEmpty()) return pxenv::ErrContent;
  const NodeID sender = IdFromText(m.SenderID);
  c.ResetAliveTime(m.SenderID, c.FindPeerShard(sender).value_or(-1));
  fast_track::TicketTrack t;
  if (Error err = msgx::DecodeContent(m.Content, t)) {
    ftlog::PrintError("%s CMD_ASK_FASTTRACK_TRANSIT : %v\n", c.String(), err);
    return err;
  }
  if (!t.TicketID.IsFasttrack()) {
    ftlog::PrintError("%s CMD_ASK_FASTTRACK_TRANSIT : %.4x is no fast-track ticket\n", c.String(), t.TicketID);
    return Error::Text("non-fasttrack ticket type");
  }
  if (!c.BindTicketAtTransit(t, conn)) return Error::Text("ticket is bound elsewhere");
  fast_track::TicketTrack answer = t;
  answer.EP = static_cast<const netsub::prober::peer::Endpoint2&>(c.Self());
  ftlog::Print(ftflags::PF_TRACE, "", "%s CMD_ASK_FASTTRACK_TRANSIT : %s Addr:%s %s\n", c.String(), t.String(),
               udpx::GetAddrStr(conn.get()), answer.String());
  msgx::Msg resp = MakeResponse(c, m.CBIndex, answer);
  if (conn) {
    (void)conn->Send(resp);
  } else {
    (void)c.SendCmdEvenSelf(c.GetNodeID(), std::move(resp), mode);
  }
  return {};
}

Error CMD_FT_BLOCK(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  const TicketID tid = netsub::nodeid::BinStrToTicketID(m.SenderID);
  if (!tid.IsFasttrack()) return Error::Text("non-fasttrack ticket type");
  // Only the ticket's own transit (or, at a transit that is the guest, the
  // host) brings its messages, on whatever session they came.
  std::optional<fast_track::AirportTrack> ap = c.TicketTracks()->GetAirport(tid);
  if (!ap) return Error::Text("ticket does not exist");
  if (conn && !fast_track::TakesTicketFrom(*ap, conn, c.GetNodeID())) {
    ftlog::PrintError("%s CMD_FT_BLOCK : %.4x from %s refused, airport:%s\n", c.String(), tid,
                      udpx::GetAddrStr(conn.get()), ap->String());
    return Error::Text("not the ticket's transit");
  }
  const auto& chunks = m.Content.Chunks();
  Chunk data = chunks.size() == 1 ? chunks[0] : Chunk(m.Content.Bytes());
  c.CNodeReceiveFastTrackBlock(tid, mode, std::move(data));
  return {};
}

}  // namespace handlers

}  // namespace qc::network::peerxnet::pxnet
