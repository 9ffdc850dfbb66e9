#include "network/peerxnet/fast_track/fast_track.h"

#include <chrono>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/msgx/msgx.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::fast_track {

namespace {
namespace flog = netsub::prober::utils;
namespace fflags = netsub::prober::utils::DEBUG_PRINT_FLAGS;
using netsub::nodeid::TicketID;

std::string headHex(const types::Bytes& b) {
  return qc::util::strfmt::Sprintf("%.4x", b);
}

std::string airportConnText(const ConnPtr& c) {
  if (!c) return "nil][nil";
  auto id = c->GetPeerNodeId();
  std::string hex = id ? id->ToHex().substr(0, 4) : std::string("nil");
  return c->GetAddrStr() + "][" + hex;
}
}  // namespace

// ---- TicketTrack ----

Error TicketTrack::Write(types::Writer& w) const {
  if (Error err = w.Write(types::ByteView(TicketID.data(), TicketID.size()))) return err;
  return EP.Write(w);
}

Error TicketTrack::Read(types::ByteReader& r) {
  if (Error err = types::ReadFull(r, std::span<uint8_t>(TicketID.data(), TicketID.size()))) return err;
  return EP.Read(r);
}

std::string TicketTrack::String() const {
  return qc::util::strfmt::Sprintf("%.4x %s:%d pk:%s enc:%s", TicketID, EP.Endpoint.IP, EP.Endpoint.Port, headHex(PK),
                                   headHex(EncMsg));
}

std::string TicketString(const TicketTrack* t) { return t ? t->String() : std::string("nil"); }

// ---- AirportTrack ----

std::string AirportTrack::String() const {
  return "G[" + airportConnText(Guest) + "] T[" + airportConnText(Transit) + "] H[" + airportConnText(Host) + "]";
}

std::string AirportString(const AirportTrack* a) { return a ? a->String() : std::string("nil"); }

std::shared_ptr<PtimerLite> NewTicketExpire() {
  auto t = std::make_shared<PtimerLite>();
  t->SetInterval(pxenv::TICKET_TIMEOUT);
  t->CheckPoint();
  return t;
}

bool ConnIsPeer(const ConnPtr& c, const NodeID& id) {
  if (!c) return false;
  auto pid = c->GetPeerNodeId();
  return pid && *pid == id;
}

bool SameConnPeer(const ConnPtr& a, const ConnPtr& b) {
  if (!a || !b) return false;
  if (a == b) return true;
  auto ia = a->GetPeerNodeId(), ib = b->GetPeerNodeId();
  return ia && ib && *ia == *ib && !(*ia == NodeID{});
}

TicketHop RouteTicketFrame(IFastTrackTable& table, const TicketID& tid, const AirportTrack& ap, const ConnPtr& from,
                           const NodeID& own) {
  if (ap.Transit) {
    // The guest or the host: only its transit feeds the ticket.
    if (SameConnPeer(from, ap.Transit)) return {TicketRoute::Local, nullptr};
    return {TicketRoute::Refuse, nullptr};
  }
  if (ap.Host && SameConnPeer(from, ap.Host)) {
    if (ap.Guest) return {TicketRoute::Forward, ap.Guest};
    // No guest connection: this node is the guest, or the guest has not
    // come yet (the host sends again once it has).
    if (!ap.GuestID || *ap.GuestID == own) return {TicketRoute::Local, nullptr};
    return {TicketRoute::Refuse, nullptr};
  }
  if (ap.Guest) {
    if (SameConnPeer(from, ap.Guest) && ap.Host) return {TicketRoute::Forward, ap.Host};
    return {TicketRoute::Refuse, nullptr};
  }
  if (auto a = table.AdmitGuest(tid, from); a && a->Host) return {TicketRoute::Forward, a->Host};
  return {TicketRoute::Refuse, nullptr};
}

bool TakesTicketFrom(const AirportTrack& ap, const ConnPtr& from, const NodeID& own) {
  if (ap.Transit) return SameConnPeer(from, ap.Transit);
  return ap.Host && !ap.Guest && SameConnPeer(from, ap.Host) && (!ap.GuestID || *ap.GuestID == own);
}

// ---- TripTrack ----

void TripTrack::Init() {
  Tickets<TicketTrack>::Init();
  std::lock_guard g(m_);
  airport_.clear();
}

std::optional<AirportTrack> TripTrack::GetAirport(const TicketID& tid) {
  std::lock_guard g(m_);
  auto it = airport_.find(tid);
  if (it == airport_.end()) return std::nullopt;
  if (it->second.Expire) it->second.Expire->CheckPoint();
  return it->second;
}

void TripTrack::SetAirport(const TicketID& tid, const AirportTrack& a) {
  std::lock_guard g(m_);
  AirportTrack rec = a;
  if (!rec.Expire) rec.Expire = NewTicketExpire();
  rec.Expire->CheckPoint();
  airport_.insert_or_assign(tid, std::move(rec));
}

std::optional<AirportTrack> TripTrack::AdmitGuest(const TicketID& tid, const ConnPtr& conn) {
  std::lock_guard g(m_);
  auto it = airport_.find(tid);
  if (it == airport_.end()) return std::nullopt;
  AirportTrack& a = it->second;
  if (a.Transit || a.Guest || !a.GuestID || !ConnIsPeer(conn, *a.GuestID)) {
    flog::PrintError("TripTrack.AdmitGuest : %.4x refused %s airport:%s\n", tid, udpx::GetAddrStr(conn.get()),
                     a.String());
    return std::nullopt;
  }
  a.Guest = conn;
  if (a.Expire) a.Expire->CheckPoint();
  return a;
}

bool TripTrack::SetGuestConn(const TicketID& tid, const ConnPtr& conn) {
  std::lock_guard g(m_);
  auto it = airport_.find(tid);
  if (it == airport_.end()) return false;
  it->second.Guest = conn;
  return true;
}

void TripTrack::CloseSessions(const TicketID& tid) {
  auto it = airport_.find(tid);
  if (it == airport_.end()) return;
  for (const ConnPtr& c : {it->second.Guest, it->second.Transit, it->second.Host}) {
    if (!c || !c->CNode) continue;
    if (udpx::ISessionMgr* s = c->CNode->GetISessionMgr()) s->CloseSession(c, &tid);
  }
}

void TripTrack::SetCallbackForTimeoutTicket(TicketCallback cb) {
  std::lock_guard g(m_);
  onTicketTimeout_ = std::move(cb);
}

void TripTrack::SetCallbacksForReceiving(TicketCallback cb) {
  std::lock_guard g(m_);
  onReceive_ = std::move(cb);
}

void TripTrack::MarkTicketAsExpired(const TicketID& tid) {
  std::lock_guard g(m_);
  if (!airport_.count(tid)) return;
  if (onTicketTimeout_) onTicketTimeout_(tid);
  airport_.erase(tid);
}

void TripTrack::CleanupTimeoutTicket(const NodeID&) {
  std::lock_guard g(m_);
  std::vector<TicketID> due;
  for (auto& [tid, a] : airport_)
    if (a.Expire && a.Expire->ElapsedIntervalWoCheckpoint()) due.push_back(tid);
  for (const TicketID& tid : due) {
    if (onTicketTimeout_) onTicketTimeout_(tid);
    airport_.erase(tid);
  }
}

void TripTrack::ExpireTicket(const TicketTrack& t) {
  std::lock_guard g(m_);
  if (airport_.erase(t.TicketID) == 0) return;
  if (onTicketTimeout_) onTicketTimeout_(t.TicketID);
}

void TripTrack::ClearAllObjTrip() {
  std::lock_guard g(m_);
  std::vector<TicketID> ids;
  ids.reserve(airport_.size());
  for (auto& kv : airport_) ids.push_back(kv.first);
  for (const TicketID& tid : ids) {
    airport_.erase(tid);
    if (onTicketTimeout_) onTicketTimeout_(tid);
  }
}

void TripTrack::ClearTimeOutTickets() {
  const types::WallTime now = types::GetNow();
  auto old = CollectIf([&](const TicketTrackPtr& t) {
    const double age = std::chrono::duration<double>(now - t->InputTime).count();
    return age > 10.0;
  });
  for (const TicketTrackPtr& t : old) Delete(t->TicketID);
}

void TripTrack::DoCallbacksForReceiving(const TicketID& tid) {
  TicketCallback cb;
  {
    std::lock_guard g(m_);
    cb = onReceive_;
  }
  if (cb) cb(tid);
}

std::vector<TicketID> TripTrack::GetAllTicketIds() {
  std::lock_guard g(m_);
  std::vector<TicketID> out;
  out.reserve(airport_.size());
  for (auto& kv : airport_) out.push_back(kv.first);
  return out;
}

bool TripTrack::SetLastUse(const TicketID& tid, types::TimeDuration at) {
  std::lock_guard g(m_);
  auto it = airport_.find(tid);
  if (it == airport_.end() || !it->second.Expire) return false;
  it->second.Expire->CheckPoint(at);
  return true;
}

size_t TripTrack::AirportCount() {
  std::lock_guard g(m_);
  return airport_.size();
}

size_t TripTrack::CountHostedBy(const NodeID& host) {
  std::lock_guard g(m_);
  size_t n = 0;
  for (auto& kv : airport_)
    if (kv.second.HostID && *kv.second.HostID == host) n++;
  return n;
}

krypto::Cipher TripTrack::CipherOf(const TicketID& tid, bool* found) {
  krypto::Cipher c;
  bool have = false;
  (void)Modify(tid, [&](const TicketTrackPtr& t) {
    have = true;
    if (!t->AesNewCipher && !t->SymmetricKey.empty()) t->AesNewCipher = krypto::AesNewCipher(t->SymmetricKey);
    c = t->AesNewCipher;
    return t;
  });
  if (found) *found = have;
  return c;
}

// ---- the steps of the three roles ----

bool NamesNode(const Endpoint2& ep, const NodeID& own) { return ep.NodeID && *ep.NodeID == own; }

TicketTrackPtr ReserveTicketAtArrival(ICNode& c) {
  auto t = std::make_shared<TicketTrack>();
  t->EP = static_cast<const Endpoint2&>(c.Self());
  auto id = netsub::nodeid::NewTicketID(std::nullopt, false);
  if (id.ok()) t->TicketID = *id;
  return t;
}

int32_t PrepareTransitAtArrival(ICNode& c, const TicketTrack& ticket, AskTransitCallback cb,
                                protocolback::Binding bind) {
  TripTrack* tracks = c.TicketTracks();
  if (!tracks || !tracks->GetAirport(ticket.TicketID)) return 0;
  return setOnResponseAskTransit(c, ticket.TicketID, std::move(cb), std::move(bind));
}

int32_t setOnResponseAskTransit(ICNode& c, const TicketID& asked, AskTransitCallback cb, protocolback::Binding bind) {
  ICNode* node = &c;
  auto reply = [node, asked, cb](const std::string& sender, const types::Bytes& content, const ConnPtr& conn,
                                 ThreadRunMode mode) {
    const NodeID sid = netsub::nodeid::BinStrToNodeID(sender);
    if (auto pr = node->GetProber()) {
      auto [p, found] = pr->FindById(sid);
      pr->Timer()->ResetAliveTime(sender, found ? p.SID : -1);
    }
    flog::Print(fflags::PF_TRACE, "", "%s setOnResponseAskTransit sender=%.4x content=(%d)%.8x\n", node->String(), sid,
                int(content.size()), content);
    auto t = std::make_shared<TicketTrack>();
    if (Error err = msgx::DecodeContent(netsub::datatrain::DataSlice::FromBytes(content), *t)) {
      flog::PrintError("%s  setOnResponseAskTransit sender=%.4x %s err=%v\n", node->String(), sid, t->String(), err);
      cb(nullptr, mode);
      return;
    }
    if (!(t->TicketID == asked)) {
      flog::PrintError("%s setOnResponseAskTransit sender=%.4x ticket=%.4x asked=%.4x\n", node->String(), sid,
                       t->TicketID, asked);
      cb(nullptr, mode);
      return;
    }
    flog::Print(fflags::PF_TRACE, "", "%s setOnResponseAskTransit sender=%.4x %s\n", node->String(), sid, t->String());
    if (UpdateAirportWithTransit(*node, *t, conn)) {
      cb(t, mode);
    } else {
      cb(nullptr, mode);
    }
  };
  auto timeout = [node, cb](int32_t, ThreadRunMode mode) {
    flog::PrintError("%s : PX-PrepareTransitAtArrival : timeout\n", node->String());
    cb(nullptr, mode);
  };
  // The node's task counters are the table's: the node is the counting view.
  struct Counted final : taskstat::ICNode {
    explicit Counted(NodeID id) : id(id) {}
    NodeID GetNodeID() const override { return id; }
    NodeID id;
  };
  const Counted counted(c.GetNodeID());
  return c.ProtocolCB().AddTimedCallback(counted, pxenv::TRANSIT_ANSWER_TIMEOUT, std::move(reply), std::move(timeout),
                                         std::move(bind));
}

bool UpdateAirportWithTransit(ICNode& c, const TicketTrack& ticket, const ConnPtr& conn) {
  flog::Print(fflags::PF_TRACE, "", "%s UpdateAirportWithTransit : %s conn[%s]\n", c.String(), ticket.String(),
              udpx::GetAddrStr(conn.get()));
  TripTrack* tracks = c.TicketTracks();
  std::optional<AirportTrack> a = tracks ? tracks->GetAirport(ticket.TicketID) : std::nullopt;
  if (!a) {
    flog::PrintError("%s UpdateAirportWithTransit : %s airport not found\n", c.String(), ticket.String());
    return false;
  }
  AirportTrack rec = *a;
  rec.Transit = conn;
  tracks->SetAirport(ticket.TicketID, rec);
  return true;
}

std::tuple<ConnPtr, ConnPtr, ConnPtr> GetConns(ICNode& c, const TicketTrack& ticket) {
  TripTrack* tracks = c.TicketTracks();
  std::optional<AirportTrack> a = tracks ? tracks->GetAirport(ticket.TicketID) : std::nullopt;
  if (!a) {
    flog::PrintError("%s GetConns : %s airport not found\n", c.String(), ticket.String());
    return {nullptr, nullptr, nullptr};
  }
  flog::Print(fflags::PF_TRACE, "", "%s GetConns : %s %s\n", c.String(), ticket.String(), a->String());
  return {a->Host, a->Transit, a->Guest};
}

bool BindTicketAtTransit(ICNode& c, const TicketTrack& ticket, const ConnPtr& asking) {
  TripTrack* tracks = c.TicketTracks();
  if (!tracks) return false;
  const NodeID own = c.GetNodeID();
  // The asking node: the connection's authenticated peer, or this node for
  // a request it handles itself.
  std::optional<NodeID> hostId;
  if (!asking) {
    hostId = own;
  } else if (auto pid = asking->GetPeerNodeId()) {
    hostId = *pid;
  }
  std::optional<AirportTrack> found = tracks->GetAirport(ticket.TicketID);
  if (found && found->HostID && (!hostId || !(*hostId == *found->HostID))) {
    flog::PrintError("%s BindTicketAtTransit : %s bound to another host, refused %s\n", c.String(), ticket.String(),
                     udpx::GetAddrStr(asking.get()));
    return false;
  }
  if (found && found->GuestID && ticket.EP.NodeID && !(*ticket.EP.NodeID == *found->GuestID)) {
    flog::PrintError("%s BindTicketAtTransit : %s names another guest, refused\n", c.String(), ticket.String());
    return false;
  }
  if (!found && hostId &&
      (tracks->AirportCount() >= MAX_TRANSIT_AIRPORTS ||
       tracks->CountHostedBy(*hostId) >= MAX_TRANSIT_AIRPORTS_PER_HOST)) {
    flog::PrintError("%s BindTicketAtTransit : %s too many airports, refused\n", c.String(), ticket.String());
    return false;
  }
  if (!found && !hostId) {
    // An asker without an authenticated id cannot be held to the ticket.
    flog::PrintError("%s BindTicketAtTransit : %s asking connection has no peer id\n", c.String(), ticket.String());
    return false;
  }
  AirportTrack rec = found ? *found : AirportTrack{};
  rec.Host = asking;
  rec.HostID = hostId;
  if (ticket.EP.NodeID) rec.GuestID = *ticket.EP.NodeID;
  if (!found) rec.Expire = NewTicketExpire();
  flog::Print(fflags::PF_TRACE, "", "%s BindTicketAtTransit : %s * %s\n", c.String(), ticket.String(), rec.String());
  tracks->SetAirport(ticket.TicketID, rec);
  if (NamesNode(ticket.EP, own)) {
    (void)tracks->SetGuestConn(ticket.TicketID, nullptr);
    return true;
  }
  ConnPtr guest = ticket.EP.NodeID ? c.LivePeerConn(*ticket.EP.NodeID) : nullptr;
  udpx::ISessionMgr* s = guest ? nullptr : c.GetISessionMgr();
  if (s) {
    auto conn = s->GetCreateConn2(false, true, ticket.EP, nullptr);
    if (conn.ok()) guest = *conn;
  }
  // A connection made toward the endpoint counts only when it leads to the
  // named guest.
  if (guest && rec.GuestID && guest->GetPeerNodeId() && !ConnIsPeer(guest, *rec.GuestID)) guest = nullptr;
  (void)tracks->SetGuestConn(ticket.TicketID, guest);
  rec.Guest = guest;
  if (guest == rec.Host) {
    flog::PrintError("%s BindTicketAtTransit : Guest == Host : %s %s\n", c.String(), ticket.String(), rec.String());
  } else {
    flog::Print(fflags::PF_TRACE, "", "%s BindTicketAtTransit : %s %s\n", c.String(), ticket.String(), rec.String());
  }
  return true;
}

void BindTransitAtDeparture(ICNode& c, const TicketTrack& ticket, const ConnPtr& transit) {
  TripTrack* tracks = c.TicketTracks();
  if (!tracks) return;
  std::optional<AirportTrack> found = tracks->GetAirport(ticket.TicketID);
  AirportTrack rec = found ? *found : AirportTrack{};
  rec.Transit = transit;
  if (!found) {
    flog::Print(fflags::PF_TRACE, "", "%s BindTransitAtDeparture : %s airport not found\n", c.String(),
                ticket.String());
    rec.Expire = NewTicketExpire();
  }
  flog::Print(fflags::PF_TRACE, "", "%s BindTransitAtDeparture : %s airport:%s udpc[%s]\n", c.String(),
              ticket.String(), rec.String(), udpx::GetAddrStr(transit.get()));
  tracks->SetAirport(ticket.TicketID, rec);
}

}  // namespace qc::network::peerxnet::fast_track
