// Connections and sessions of a session manager, and the table operations
// of hole punchers.
#include <algorithm>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxnet/sessionmgr.h"
#include "network/peerxnet/pxnet/window.h"
#include "crypto/grand/grand.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace clog_ = netsub::prober::utils;
namespace flags_ = netsub::prober::utils::DEBUG_PRINT_FLAGS;
// Bounds the random draws in createSession, so a crowded table ends in a null session instead of
// an endless loop under sessionsMtx_.
constexpr int SESSION_ID_TRIES = 10000;
// Added to a Now() value, hence in the unit of types::LocalTime. Re-arming a hole puncher moves
// its deadline this far ahead again.
constexpr int64_t HOLE_PUNCHING_TIMEOUT = 15'000'000'000;

// A null id becomes the empty key, so a connection whose peer is still unknown can be looked up
// without a null check at the caller.
std::string connKey(const nodeid::NodeID* id) {
  if (id == nullptr) return {};
  return id->AsBinStr();
}
// A session fits (delivery type, ticket) by the matching rule.
bool sessionFits(const udpx::UDPSession& s, udpx::MsgDeliveryType dt, const nodeid::TicketID* tid) {
  // When neither side is time critical, the ticket alone decides and the exact types are not
  // compared. A request for MDT_BLOCK_WRITES without a ticket therefore finds the MDT_NORMAL
  // session without a ticket.
  if (dt != udpx::MDT_TIME_CRITICAL && s.DeliveryType != udpx::MDT_TIME_CRITICAL) {
    if (tid == nullptr) return !s.TicketId.has_value();
    return s.TicketId.has_value() && *s.TicketId == *tid;
  }
  // With a time-critical type on either side only the types are compared; the ticket is ignored.
  return s.DeliveryType == dt;
}
std::string peerAndAddr(const udpx::UDPConn& c) {
  // Kept in a local so that the raw pointer handed to IDToShortHex stays valid until the text is
  // built.
  auto id = c.GetPeerNodeId();
  return qc::util::strfmt::Sprintf("%s|%s", nodeid::IDToShortHex(id.get()), c.GetAddrStr());
}
// Covers the whole IPv4 block starting with 127 and, for 16 bytes, fifteen zero bytes followed by
// a one. Any other length, including an empty address, is not loopback.
bool isLoopback(const types::Bytes& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() == 16) {
    for (int i = 0; i < 15; i++)
      if (ip[i] != 0) return false;
    return ip[15] == 1;
  }
  return false;
}
bool isPrivate(const types::Bytes& ip) {
  if (ip.size() == 4) {
    // The mask keeps the upper four bits of the second octet, which accepts 16 to 31: 31 & 0xF0 is
    // 16 and fits, 32 & 0xF0 is 32 and does not.
    return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
  }
  // The lowest bit of the first byte is masked out, so both 0xFC and 0xFD count as private.
  if (ip.size() == 16) return (ip[0] & 0xFE) == 0xFC;
  return false;
}
// Text that does not parse leaves IP empty while the port is still set, and no error is returned.
// A caller that has to know must parse the text first, as GetCreateConn2 does.
UDPAddr parseUDP(const std::string& ipText, int port) {
  UDPAddr a;
  if (auto ip = netsub::prober::peer::ParseIP(ipText)) {
    auto v4 = netsub::prober::peer::To4(*ip);
    // The To4 form is preferred when there is one, since isLoopback and isPrivate choose their
    // rule by the byte length.
    a.IP = v4 ? *v4 : *ip;
  }
  a.Port = port;
  return a;
}
}  // namespace

// ---- connections ----

ConnPtr SessionMgr::getConn(const nodeid::NodeID* nodeId, const UDPAddr* addr, bool lock) {
  // Pass lock as false when connsMtx_ is already held, as getCreateConn does; a std::shared_mutex
  // must not be locked twice by the same thread.
  std::shared_lock<std::shared_mutex> g(connsMtx_, std::defer_lock);
  if (lock) g.lock();
  const std::string addrText = addr ? addr->String() : std::string();
  for (const ConnPtr& c : connsInProgress_) {
    auto pid = c->GetPeerNodeId();
    // With both ids known the id settles the match, and a connection to a different peer is
    // skipped even if its address is the same.
    if (nodeId && pid) {
      if (*pid == *nodeId) return c;
      continue;
    }
    // Reached when either id is missing. This is how a boot connection made by address alone is
    // found, also by a caller who does know the id.
    if (addr && c->GetAddrStr() == addrText) return c;
  }
  if (nodeId) {
    auto it = connsEstablished_.find(connKey(nodeId));
    // A given id ends the search here: established connections are not searched by address as a
    // fallback.
    return it == connsEstablished_.end() ? nullptr : it->second;
  }
  if (!addr) return nullptr;
  // The table is keyed by peer id, so a search by address has to walk all of it.
  for (auto& [k, c] : connsEstablished_) {
    if (c->GetAddrStr() == addrText) return c;
  }
  return nullptr;
}

// Looks for a connection at this address with status CS_ACTIVE. Both tables are searched, as the
// status and the table a connection sits in are tested separately.
bool SessionMgr::answeredChallenge(const UDPAddr& a) {
  const std::string text = a.String();
  auto active = [&](const ConnPtr& c) { return c->Status.load() == udpx::CS_ACTIVE && c->GetAddrStr() == text; };
  std::shared_lock<std::shared_mutex> g(connsMtx_);
  for (const ConnPtr& c : connsInProgress_)
    if (active(c)) return true;
  for (const auto& [k, c] : connsEstablished_)
    if (active(c)) return true;
  return false;
}

Result<ConnPtr> SessionMgr::getCreateConn(bool toBoot, bool addHP, bool drum, const nodeid::NodeID* nodeId,
                                          const UDPAddr* addr, const std::optional<IntAddr>& intAddr,
                                          const std::optional<Endpoint>& bootViewAddr, int32_t forwardedPort,
                                          udpx::ConnCallback callback) {
  // Only a boot node may be contacted by address alone; every other connection must name its peer.
  if (!toBoot && nodeId == nullptr) {
    clog_::PrintErrorAndReport("%.4x|%s: getCreateConn() called with no nodeid for %s\n", ownId(), ownEndpoint(),
                               addr ? addr->String() : std::string("nil"));
    return Error::Text("Couldn't get or create a connection");
  }
  // Lookup and creation share one exclusive lock. Otherwise two callers could both miss and create
  // two connections for the same peer.
  std::unique_lock<std::shared_mutex> g(connsMtx_);
  ConnPtr conn = getConn(nodeId, addr, false);
  if (!conn) {
    // On this path createConn takes over the callback and stores it in the new connection; if
    // creation fails, the callback is dropped without a call and the caller gets the error.
    Result<ConnPtr> r =
        createConn(toBoot, addHP, drum, nodeId, addr, intAddr, bootViewAddr, forwardedPort, std::move(callback));
    g.unlock();
    return r;
  }
  // Released before a callback can run below, so that the callback may enter the manager and take
  // connsMtx_ itself.
  g.unlock();
  // An existing connection that is not active gets its punchers added or re-armed whatever addHP
  // says. Without any candidate address nothing is added.
  if (conn->Status.load() != udpx::CS_ACTIVE) {
    addHolePunchers(conn, drum, addr, intAddr, bootViewAddr, forwardedPort);
    signalProcessConns();
  }
  if (callback) {
    size_t punchers;
    {
      std::shared_lock<std::shared_mutex> h(conn->HolePunchersMtx);
      // The count is copied out so that HolePunchersMtx is no longer held while a callback runs.
      punchers = conn->HolePunchers.size();
    }
    if (conn->Status.load() == udpx::CS_ACTIVE) {
      callback(conn, true);
    } else if (punchers > 0) {
      std::vector<udpx::ConnCallback> run;
      {
        std::unique_lock<std::shared_mutex> cb(conn->CallbacksMtx);
        conn->ConnCallbacks.push_back(std::move(callback));
        // The status may have turned active since the test above, after the waiting callbacks were
        // already run. Testing again under CallbacksMtx and taking the whole list keeps the one
        // just queued from being stranded.
        if (conn->Status.load() == udpx::CS_ACTIVE) run.swap(conn->ConnCallbacks);
      }
      // Run outside the lock, so that a callback may queue another one.
      for (auto& f : run) f(conn, true);
    } else {
      // Neither active nor punching means there is no attempt to wait for, so the answer is false
      // at once.
      callback(conn, false);
    }
  }
  return conn;
}

Result<ConnPtr> SessionMgr::GetCreateConn2(bool toBoot, bool drum, const netsub::prober::peer::Endpoint2& ep,
                                           udpx::ConnCallback cb) {
  std::optional<types::Bytes> ip = netsub::prober::peer::ParseIP(ep.Endpoint.IP);
  // Checked up front because parseUDP reports no failure. Ports 1 to 65535 pass.
  if (!ip || ep.Endpoint.Port <= 0 || ep.Endpoint.Port > 65535) {
    clog_::PrintError("%.4x|%s: GetCreateConn2() failed to resolve addr: %s\n", ownId(), ownEndpoint(),
                      ep.Endpoint.String());
    return Error::Text("cannot resolve " + ep.Endpoint.String());
  }
  UDPAddr a = parseUDP(ep.Endpoint.IP, ep.Endpoint.Port);
  std::optional<Endpoint> bva;
  // An endpoint with an empty IP stands for no boot view address and must not become a candidate.
  if (!ep.BootViewAddr.IP.empty()) bva = ep.BootViewAddr;
  // Points into ep, which outlives the call; createConn copies the id into the connection.
  const nodeid::NodeID* nid = ep.NodeID ? &*ep.NodeID : nullptr;
  return getCreateConn(toBoot, true, drum, nid, &a, ep.LocalAddr, bva, ep.ForwardedPort, std::move(cb));
}

// The caller must hold connsMtx_ exclusively, since connsInProgress_ is changed here without a
// lock. The checks come before any state changes, so those failures leave the tables as they were.
Result<ConnPtr> SessionMgr::createConn(bool toBoot, bool addHP, bool drum, const nodeid::NodeID* nodeId,
                                       const UDPAddr* addr, const std::optional<IntAddr>& intAddr,
                                       const std::optional<Endpoint>& bootViewAddr, int32_t forwardedPort,
                                       udpx::ConnCallback callback) {
  // An id of all default bytes counts as missing, unless the target is a boot node.
  if (!toBoot && (nodeId == nullptr || *nodeId == nodeid::NodeID{})) {
    clog_::PrintErrorAndReport("%.4x|%s: nodeId is empty\n", ownId(), ownEndpoint());
    return Error::Text("Couldn't create a connection");
  }
  if (addr == nullptr) {
    clog_::PrintErrorAndReport("%.4x|%s: addr is nil\n", ownId(), ownEndpoint());
    return Error::Text("Couldn't create a connection");
  }
  Result<uint32_t> id = udpx::NewConnId();
  if (!id.ok()) return Error::Text("Couldn't create a connection");
  ConnPtr conn = udpx::UDPConn::Make(ic_, *addr, *id);
  // Without a usable id PeerNodeId stays unset, and getConn can then match the connection by
  // address.
  if (nodeId && *nodeId != nodeid::NodeID{}) conn->PeerNodeId.store(std::make_shared<const nodeid::NodeID>(*nodeId));
  if (ic_) {
    // The key and message for the key exchange are prepared once per connection. Without a node
    // there is no secret key, and both fields keep their defaults.
    auto [esk, msg] = nodeid::DH_PrepareKeyExchangeMessage(ic_->SecretKey());
    conn->DH_ESK = std::move(esk);
    conn->DH_Msg = std::move(msg);
  }
  // The manager session is time critical, so later lookups match it by type alone. No offer is
  // sent for it, and getSession also lists it in conn->Sessions.
  conn->ManagerSession = getSession(conn, udpx::MDT_TIME_CRITICAL, nullptr, true, false);
  // Stored before the connection is listed and before processing is signalled, so an activation
  // cannot run ahead of the callback.
  if (callback) conn->ConnCallbacks.push_back(std::move(callback));
  if (addHP) addHolePunchers(conn, drum, addr, intAddr, bootViewAddr, forwardedPort);
  connsInProgress_.push_back(conn);
  // Signalled after the push, so that the connection is already in the list when processing looks
  // for it.
  if (addHP) signalProcessConns();
  clog_::Print(flags_::PF_TRACE, "", "%.4x|%s: created a conn(%p) for %s\n", ownId(), ownEndpoint(),
               static_cast<const void*>(conn.get()), peerAndAddr(*conn));
  return conn;
}

// The caller must hold connsMtx_ exclusively. What must not happen under that lock is only parked
// here: disconnect events wait for flushDisconnects, sessions for dropRemovedSessionQueues.
void SessionMgr::removeConn(const ConnPtr& conn, bool signal) {
  auto it = std::find(connsInProgress_.begin(), connsInProgress_.end(), conn);
  if (it != connsInProgress_.end()) {
    connsInProgress_.erase(it);
  } else {
    auto pid = conn->GetPeerNodeId();
    auto e = connsEstablished_.find(connKey(pid.get()));
    // In neither table means already removed, so a second call does nothing and posts no second
    // event.
    if (e == connsEstablished_.end()) return;
    // The entry for this peer may belong to a different connection by now. Erasing by key alone
    // would drop that one.
    if (e->second != conn) {
      clog_::PrintErrorAndReport("%.4x|%s: _conn(%p) != conn(%p), skip removing for %s\n", ownId(), ownEndpoint(),
                                 static_cast<const void*>(e->second.get()), static_cast<const void*>(conn.get()),
                                 peerAndAddr(*conn));
      return;
    }
    connsEstablished_.erase(e);
  }
  removeAllConnHolePunchers(conn);
  if (signal) {
    // The event names the peer of the connection; it is posted once the
    // caller has released connsMtx (the post may wait for the queue).
    ChangedNode ev;
    if (auto pid = conn->GetPeerNodeId()) ev.ID = *pid;
    ev.Endpoint = conn->GetAddrStr();
    ev.TimeStamp = Now();
    std::lock_guard<std::mutex> g(disconnectsMu_);
    pendingDisconnects_.push_back(std::move(ev));
  }
  {
    std::unique_lock<std::shared_mutex> g(conn->SessionsMtx);
    // Iterates over a copy because removeSession erases from conn->Sessions. It is passed false
    // because SessionsMtx is already held here.
    std::vector<SessionPtr> all = conn->Sessions;
    for (auto s = all.rbegin(); s != all.rend(); ++s) removeSession(*s, false);
    conn->Sessions.clear();
    // The manager session is normally in the copy already; listing it twice only makes
    // dropRemovedSessionQueues reset its queues twice.
    if (conn->ManagerSession) all.push_back(conn->ManagerSession);
    std::lock_guard<std::mutex> r(removedSessionsMu_);
    removedSessions_.insert(removedSessions_.end(), all.begin(), all.end());
  }
  conn->Removed = true;
  clog_::Print(flags_::PF_TRACE, "", "%.4x|%s: removed a conn(%p) for %s\n", ownId(), ownEndpoint(),
               static_cast<const void*>(conn.get()), peerAndAddr(*conn));
}

// Takes the parked sessions in one swap, so removedSessionsMu_ is not held while their queues are
// reset. The sessions have left the tables by then.
void SessionMgr::dropRemovedSessionQueues() {
  std::vector<SessionPtr> gone;
  {
    std::lock_guard<std::mutex> r(removedSessionsMu_);
    gone.swap(removedSessions_);
  }
  for (auto& s : gone) {
    s->InitPayloads.Init();
    s->InitForwardingPackets.Init();
  }
}

// Call this after releasing connsMtx_. Posting may wait for a consumer that itself needs the
// connection tables, and that would deadlock.
void SessionMgr::flushDisconnects() {
  std::vector<ChangedNode> evs;
  {
    std::lock_guard<std::mutex> g(disconnectsMu_);
    evs.swap(pendingDisconnects_);
  }
  // The events were already swapped out, so without a node they are discarded rather than kept for
  // later.
  if (!ic_) return;
  for (auto& e : evs) ic_->PostDisconnect(e);
}

// Swaps a connection for a new one to the same peer and returns it, or null on failure. The old
// one is already removed if creation fails, for example when its peer id is unknown, because
// createConn is asked for a non-boot connection.
ConnPtr SessionMgr::resetConn(const ConnPtr& conn, const UDPAddr& addr, bool addHP) {
  if (!conn) return nullptr;
  Result<ConnPtr> r = Error::Text("no connection");
  {
    // Removal and creation happen under one lock, so no lookup can see the gap between them.
    std::unique_lock<std::shared_mutex> g(connsMtx_);
    removeConn(conn);
    // Holds the shared id while its raw pointer is passed on.
    auto pid = conn->GetPeerNodeId();
    r = createConn(false, addHP, false, pid.get(), &addr, std::nullopt, std::nullopt, 0, nullptr);
    // Set before connsMtx_ is released, so whoever finds the new connection in the table also sees
    // the flag.
    if (r.ok()) (*r)->Resetting = true;
  }
  flushDisconnects();
  if (!r.ok()) {
    clog_::PrintError("%.4x|%s: failed to reset a conn(%p) for %s\n", ownId(), ownEndpoint(),
                      static_cast<const void*>(conn.get()), peerAndAddr(*conn));
    return nullptr;
  }
  clog_::Print(flags_::PF_TRACE, "", "%.4x|%s: reset a conn(%p) for %s\n", ownId(), ownEndpoint(),
               static_cast<const void*>(conn.get()), peerAndAddr(*conn));
  return *r;
}

std::pair<ConnPtr, SessionPtr> SessionMgr::getConnAndSession(uint32_t sid) {
  std::shared_lock<std::shared_mutex> g(sessionsMtx_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return {nullptr, nullptr};
  // The session refers to its connection weakly, so the first part can be null although the
  // session exists. Check both parts.
  return {it->second->Conn.lock(), it->second};
}

// Returns a copy; the list may change as soon as the lock is gone, while the shared pointers keep
// the connections alive.
std::vector<ConnPtr> SessionMgr::ConnsInProgress() {
  std::shared_lock<std::shared_mutex> g(connsMtx_);
  return connsInProgress_;
}
// Only established connections count. An entry must also be hole punched, not removed and not
// disconnected, since being listed alone does not prove it usable.
bool SessionMgr::HasLiveConn(const nodeid::NodeID& id) {
  std::shared_lock<std::shared_mutex> g(connsMtx_);
  auto it = connsEstablished_.find(connKey(&id));
  if (it == connsEstablished_.end()) return false;
  const ConnPtr& c = it->second;
  return c && !c->Removed.load() && c->IsHolePunched.load() && c->Status.load() != udpx::CS_DISCONNECTED;
}

std::vector<ConnPtr> SessionMgr::ConnsEstablished() {
  std::shared_lock<std::shared_mutex> g(connsMtx_);
  std::vector<ConnPtr> out;
  for (auto& [k, c] : connsEstablished_) out.push_back(c);
  return out;
}
size_t SessionMgr::SessionCount() {
  std::shared_lock<std::shared_mutex> g(sessionsMtx_);
  return sessions_.size();
}
std::deque<SessionPtr> SessionMgr::TakeReadySessions() {
  std::lock_guard<std::mutex> g(readySessionsMu_);
  std::deque<SessionPtr> out;
  // The swap hands the whole queue to one caller, so a session is not delivered twice.
  out.swap(readySessions_);
  return out;
}

// ---- sessions ----

SessionPtr SessionMgr::createSession(const ConnPtr& conn, udpx::MsgDeliveryType dt, const nodeid::TicketID* tid) {
  // The caller must hold sessionsMtx_ exclusively: the id is tested and inserted in two steps.
  for (int i = 0; i < SESSION_ID_TRIES; i++) {
    const uint32_t id = qc::crypto::grand::Rand.Uint32();
    // Zero is never given out because PeerSessionId uses it for a peer id that is not known yet.
    if (id == 0 || sessions_.count(id)) continue;
    auto s = std::make_shared<udpx::UDPSession>(conn, dt, tid ? std::optional<nodeid::TicketID>(*tid) : std::nullopt, id);
    // Minus one means no miss so far, the state that ProcessAliveSessions counts from.
    s->MissingCount = -1;
    sessions_.emplace(id, s);
    return s;
  }
  clog_::PrintError("%.4x: failed to create a session, len(s.sessions): %d\n", ownId(), sessions_.size());
  return nullptr;
}

// A failed send is only logged. The caller is not told, and an offered session then simply stays
// not ready.
void SessionMgr::sendSessionControl(const ConnPtr& conn, pxenv::CMD_TYPE cmd, const udpx::SessionMakingData& data) {
  msgx::Msg m;
  m.Type = cmd;
  nodeid::NodeID id = ownId();
  if (id != nodeid::NodeID{}) m.SenderID = id.AsBinStr();
  m.Content = msgx::EncodeContent(data);
  if (Error e = conn->Send(m)) {
    clog_::PrintError("%.4x|%s: failed to send %s to %s: %v\n", ownId(), ownEndpoint(), pxenv::String(cmd),
                      conn->GetAddrStr(), e);
  }
}

// Finds or creates a session. SessionsMtx is held from the search to the push, so two callers
// cannot create twins for the same ticket. Locks are taken in the order connsMtx_, SessionsMtx,
// sessionsMtx_; keep to it when adding calls.
SessionPtr SessionMgr::getSession(const ConnPtr& conn, udpx::MsgDeliveryType dt, const nodeid::TicketID* tid,
                                  bool create, bool sendOffer) {
  if (!conn) return nullptr;
  std::unique_lock<std::shared_mutex> g(conn->SessionsMtx);
  for (const SessionPtr& s : conn->Sessions) {
    if (sessionFits(*s, dt, tid)) return s;
  }
  if (!create) return nullptr;
  SessionPtr s;
  {
    std::unique_lock<std::shared_mutex> sg(sessionsMtx_);
    // MDT_BLOCK_WRITES marks a payload, not a kind of session, so a session created for it is
    // stored as MDT_NORMAL.
    s = createSession(conn, dt == udpx::MDT_BLOCK_WRITES ? udpx::MDT_NORMAL : dt, tid);
  }
  if (!s) return nullptr;
  conn->Sessions.push_back(s);
  // The second field is the peer's session id, still unknown in an offer and therefore 0.
  if (sendOffer) sendSessionControl(conn, pxenv::CMD_SESSION_OFFER, udpx::SessionMakingData{s->SessionId, 0, s->TicketId});
  clog_::Print(flags_::PF_TRACE, "", "%.4x|%s: created a session(%p) with id: %d for %s\n", ownId(), ownEndpoint(),
               static_cast<const void*>(s.get()), s->SessionId, conn->GetAddrStr());
  return s;
}

// Null covers both a missing and an unready session. A ready one without a peer id breaks the
// order kept by ProcessSessionAnswer, so it is logged and refused.
SessionPtr SessionMgr::getReadySession(const ConnPtr& conn, udpx::MsgDeliveryType dt, const nodeid::TicketID* tid) {
  SessionPtr s = getSession(conn, dt, tid, false, false);
  if (!s || !s->Ready.load()) return nullptr;
  if (s->PeerSessionId.load() == 0) {
    clog_::PrintError("%.4x|%s: session.PeerSessionId is 0 for %s\n", ownId(), ownEndpoint(), conn->GetAddrStr());
    return nullptr;
  }
  return s;
}

// Pass false for connSessionsLock only while holding SessionsMtx, as removeConn does. If the
// connection is already gone, the windows and the table entry are still cleaned up.
void SessionMgr::removeSession(const SessionPtr& s, bool connSessionsLock) {
  if (!s) return;
  ConnPtr conn = s->Conn.lock();
  if (conn) {
    std::unique_lock<std::shared_mutex> g(conn->SessionsMtx, std::defer_lock);
    if (connSessionsLock) g.lock();
    auto it = std::find(conn->Sessions.begin(), conn->Sessions.end(), s);
    if (it != conn->Sessions.end()) {
      conn->Sessions.erase(it);
    } else {
      clog_::Print(flags_::PF_TRACE, "", "%.4x|%s: session(%p) already removed for %s\n", ownId(), ownEndpoint(),
                   static_cast<const void*>(s.get()), conn->GetAddrStr());
    }
  }
  removeSenderWindow(s);
  removeReceiverWindow(s);
  {
    std::unique_lock<std::shared_mutex> g(sessionsMtx_);
    auto it = sessions_.find(s->SessionId);
    // The pointer is compared too, so a later session that drew the same id is not erased by
    // mistake.
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  clog_::Print(flags_::PF_TRACE, "", "%.4x|%s: removed a session(%p) with id: %d for %s\n", ownId(), ownEndpoint(),
               static_cast<const void*>(s.get()), s->SessionId, udpx::GetAddrStr(conn.get()));
}

// Asks for MDT_NORMAL, which a time-critical session does not fit, so the manager session is not
// reported here.
bool SessionMgr::HasSession(const ConnPtr& conn, const nodeid::TicketID* tid, bool readyOnly) {
  if (readyOnly) return getReadySession(conn, udpx::MDT_NORMAL, tid) != nullptr;
  return getSession(conn, udpx::MDT_NORMAL, tid, false, false) != nullptr;
}

void SessionMgr::SetSessionClosedByRemoteCB(const ConnPtr& conn, const nodeid::TicketID* tid,
                                            udpx::SessionClosedByRemoteCB cb) {
  if (!conn) return;
  std::unique_lock<std::shared_mutex> g(conn->CallbacksMtx);
  // Sessions without a ticket share the slot of a default TicketID, the same key closeSession
  // uses. A new callback replaces the earlier one.
  conn->SessionClosedByRemoteCBs[tid ? *tid : nodeid::TicketID{}] = std::move(cb);
}

void SessionMgr::closeSession(const SessionPtr& s, bool byRemote) {
  ConnPtr conn = s->Conn.lock();
  // Written before the flag, so that whoever sees Closed set also finds the time filled in.
  s->ClosedTime = Now();
  s->Closed = true;
  if (conn && ic_) {
    // The close travels through the send queue as a payload without a message, identified by its
    // type and ticket.
    udpx::UDPPayload p;
    p.UDPConn = conn;
    p.DeliveryType = udpx::MDT_BLOCK_WRITES;
    p.TicketID = s->TicketId;
    udpx::SendToQue(*ic_, std::move(p));
  }
  if (byRemote && conn) {
    // Copied out under the lock and called after it, so that the callback may register another one
    // without blocking on CallbacksMtx.
    udpx::SessionClosedByRemoteCB cb;
    {
      std::shared_lock<std::shared_mutex> g(conn->CallbacksMtx);
      auto it = conn->SessionClosedByRemoteCBs.find(s->TicketId.value_or(nodeid::TicketID{}));
      if (it != conn->SessionClosedByRemoteCBs.end()) cb = it->second;
    }
    if (cb) cb(conn, s->TicketId ? &*s->TicketId : nullptr);
  }
  clog_::Print(flags_::PF_TRACE, "", "%.4x|%s: closed a session(%p) with id: %d, for %s\n", ownId(), ownEndpoint(),
               static_cast<const void*>(s.get()), s->SessionId, udpx::GetAddrStr(conn.get()));
}

void SessionMgr::CloseSession(const ConnPtr& conn, const nodeid::TicketID* tid) {
  SessionPtr s = getReadySession(conn, udpx::MDT_NORMAL, tid);
  if (!s) {
    clog_::Print(flags_::PF_TRACE, "", "%.4x|%s: ready session not found for %s|%s\n", ownId(), ownEndpoint(),
                 nodeid::IDToShortHex(tid), conn ? peerAndAddr(*conn) : std::string("nil"));
    return;
  }
  // Closing twice has no effect, so the notice is not queued again.
  if (!s->Closed.load()) closeSession(s, false);
}

// Pairs the local session with the offering peer and answers. The session is not made ready here;
// in this handshake that is left to ProcessSessionAnswer.
void SessionMgr::ProcessSessionOffer(const ConnPtr& conn, const udpx::SessionMakingData& data) {
  const nodeid::TicketID* tid = data.TicketId ? &*data.TicketId : nullptr;
  SessionPtr s = getSession(conn, udpx::MDT_NORMAL, tid, false, false);
  // Zero means not paired yet, and an equal id is a repeated offer that just gets its answer
  // again. A different id means the peer started over: a session paired with 7 that gets an offer
  // from 9 is replaced by one with a new id.
  if (s && s->PeerSessionId.load() != 0 && s->PeerSessionId.load() != data.SessionId) {
    clog_::Print(flags_::PF_TRACE, "",
                 "%.4x|%s: SessionMgr.ProcessSessionOffer(): session(%p).PeerSessionId: %d != data.SessionId: %d, "
                 "recreating for %s|%s\n",
                 ownId(), ownEndpoint(), static_cast<const void*>(s.get()), s->PeerSessionId.load(), data.SessionId,
                 nodeid::IDToShortHex(tid), peerAndAddr(*conn));
    removeSession(s, true);
    s = nullptr;
  }
  if (!s) s = getSession(conn, udpx::MDT_NORMAL, tid, true, false);
  if (!s) return;
  s->PeerSessionId = data.SessionId;
  // The answer names the own id first and then the offered one.
  sendSessionControl(conn, pxenv::CMD_SESSION_ANSWER, udpx::SessionMakingData{s->SessionId, data.SessionId, data.TicketId});
}

void SessionMgr::ProcessSessionAnswer(const ConnPtr& conn, const udpx::SessionMakingData& data) {
  const nodeid::TicketID* tid = data.TicketId ? &*data.TicketId : nullptr;
  SessionPtr s = getSession(conn, udpx::MDT_NORMAL, tid, false, false);
  // An answer does not create a session, unlike an offer.
  if (!s) {
    clog_::PrintErrorAndReport("%.4x|%s: SessionMgr.ProcessSessionAnswer(): session doesn't exist for %s|%s\n",
                               ownId(), ownEndpoint(), nodeid::IDToShortHex(tid), peerAndAddr(*conn));
    return;
  }
  const uint32_t known = s->PeerSessionId.load();
  // Unlike an offer, an answer with another id leaves the session untouched. When offers cross,
  // the id is already known from the peer's offer and equals this one, so processing goes on.
  if (known != 0 && known != data.SessionId) {
    clog_::PrintErrorAndReport(
        "%.4x|%s: SessionMgr.ProcessSessionAnswer(): session(%p).PeerSessionId: %d != data.SessionId: %d for %s|%s\n",
        ownId(), ownEndpoint(), static_cast<const void*>(s.get()), known, data.SessionId, nodeid::IDToShortHex(tid),
        peerAndAddr(*conn));
    return;
  }
  // Keeps a repeated answer from queueing the session a second time.
  if (s->Ready.load()) {
    clog_::Print(flags_::PF_TRACE, "", "%.4x|%s: SessionMgr.ProcessSessionAnswer(): session is already ready for %s|%s\n",
                 ownId(), ownEndpoint(), nodeid::IDToShortHex(tid), peerAndAddr(*conn));
    return;
  }
  // The peer id comes before Ready, because getReadySession treats a ready session with peer id 0
  // as an error.
  s->PeerSessionId = data.SessionId;
  s->Closed = false;
  s->Ready = true;
  {
    std::lock_guard<std::mutex> g(readySessionsMu_);
    readySessions_.push_back(s);
  }
  // Signalled after the push, so that the session is already queued when processing looks.
  signalProcessConns();
}

// Compares the session ids reported alive by the peer with the own list. The count runs from -1 to
// 1 to 2, and the third miss in a row closes the session.
void SessionMgr::ProcessAliveSessions(const ConnPtr& conn, const std::vector<uint32_t>& ids) {
  std::vector<SessionPtr> toClose;
  {
    std::shared_lock<std::shared_mutex> g(conn->SessionsMtx);
    for (const SessionPtr& s : conn->Sessions) {
      // Unready and closed sessions are not counted.
      if (!s->Ready.load() || s->Closed.load()) continue;
      if (std::find(ids.begin(), ids.end(), s->SessionId) != ids.end()) {
        s->MissingCount = -1;  // listed again: the misses start over
        continue;
      }
      const int32_t m = s->MissingCount.load();
      if (m < 1) {
        s->MissingCount = 1;
      } else if (m == 1) {
        s->MissingCount = 2;
      } else {
        toClose.push_back(s);
      }
    }
  }
  // Closing waits until SessionsMtx is released, because closeSession runs a callback that may
  // look up sessions of this connection.
  for (auto& s : toClose) closeSession(s, true);
}

void SessionMgr::SetPeerConn(const ConnPtr& conn) {
  // Reopens the normal session without a ticket if there is one; sessions with a ticket keep their
  // state.
  if (SessionPtr s = getSession(conn, udpx::MDT_NORMAL, nullptr, false, false)) s->Closed = false;
}

// ---- hole punchers ----

std::shared_ptr<udpx::UDPHolePuncher> SessionMgr::getHolePuncher(const ConnPtr& conn, const UDPAddr& addr,
                                                                 bool create, bool asInitiator, bool drum,
                                                                 bool resetAddr) {
  // Held from the search to the push, which keeps one puncher per address text in a connection.
  std::unique_lock<std::shared_mutex> g(conn->HolePunchersMtx);
  const std::string text = addr.String();
  for (auto& hp : conn->HolePunchers) {
    std::shared_lock<std::shared_mutex> h(hp->Mtx);
    // An existing puncher is returned as it is; the mode arguments only shape a new one.
    if (hp->Addr.String() == text) return hp;
  }
  if (!create) return nullptr;
  auto hp = std::make_shared<udpx::UDPHolePuncher>();
  hp->Conn = conn;
  hp->Addr = addr;
  // Drum takes precedence over everything else, and resetAddr matters only to an initiator.
  hp->Phase = drum ? udpx::HP_DRUM
                   : !asInitiator ? udpx::HP_UNDEFINED
                                  : resetAddr ? udpx::HP_OFFER_RESET_ADDR : udpx::HP_OFFER_NODEID;
  {
    std::unique_lock<std::shared_mutex> t(holePunchersMtx_);
    // Each puncher is listed with the manager and with its connection, so removal has to clear
    // both lists.
    holePunchers_.push_back(hp);
  }
  conn->HolePunchers.push_back(hp);
  clog_::Print(flags_::PF_TRACE, "",
               "%.4x|%s: created a hole-puncher(%p): asInitiator: %v, drum: %v, resetAddr: %v for %s\n", ownId(),
               ownEndpoint(), static_cast<const void*>(hp.get()), asInitiator, drum, resetAddr, peerAndAddr(*conn));
  return hp;
}

void SessionMgr::addOrResetHolePuncher(const ConnPtr& conn, bool drum, UDPAddr a, types::LocalTime first,
                                       types::LocalTime t0) {
  auto hp = getHolePuncher(conn, a, true, true, drum, false);
  std::unique_lock<std::shared_mutex> h(hp->Mtx);
  // A finished puncher is replaced rather than restarted. Its lock is released first because
  // getHolePuncher takes HolePunchersMtx before hp->Mtx, and holding them the other way round
  // could deadlock.
  if (hp->Phase == udpx::HP_DONE) {
    h.unlock();
    removeHolePuncher(hp);
    hp = getHolePuncher(conn, a, true, true, drum, false);
    h = std::unique_lock<std::shared_mutex>(hp->Mtx);
  }
  // Zero means not scheduled. A puncher under way keeps its send time and only has its deadline
  // extended.
  if (hp->NextSendTime == 0) hp->NextSendTime = first;
  hp->TimeoutTime = t0 + HOLE_PUNCHING_TIMEOUT;
}

// Collects local, boot-view and direct addresses and gives each its own puncher. Duplicates do no
// harm, as getHolePuncher finds the existing one by its text.
void SessionMgr::addHolePunchers(const ConnPtr& conn, bool drum, const UDPAddr* addr,
                                 const std::optional<IntAddr>& intAddr, const std::optional<Endpoint>& bootViewAddr,
                                 int32_t forwardedPort) {
  const types::LocalTime t0 = Now();
  std::vector<UDPAddr> cands;
  if (intAddr) {
    for (const std::string& ip : intAddr->IPs) cands.push_back(parseUDP(ip, intAddr->Port));
  }
  if (bootViewAddr) cands.push_back(parseUDP(bootViewAddr->IP, bootViewAddr->Port));
  if (addr) cands.push_back(*addr);
  for (const UDPAddr& a : cands) {
    // Start times are staggered so that nearer routes go first: loopback is due at once, private
    // addresses after 100'000'000, all others after 200'000'000.
    types::LocalTime first = 0;
    bool plain = false;
    if (isLoopback(a.IP)) {
      first = 0;
    } else if (isPrivate(a.IP)) {
      first = t0 + 100'000'000;
    } else {
      first = t0 + 200'000'000;
      plain = true;
    }
    addOrResetHolePuncher(conn, drum, a, first, t0);
    // The forwarded port is tried only on addresses that are neither loopback nor private. Port
    // 7200 with forwarded port 7300 gives two punchers for the same IP, one for each port.
    if (plain && forwardedPort != 0) addOrResetHolePuncher(conn, drum, UDPAddr{a.IP, forwardedPort}, first, t0);
  }
}

// Safe to repeat: a puncher already gone from the connection is only logged. If the connection
// itself is gone, the manager's list is still cleared.
void SessionMgr::removeHolePuncher(const std::shared_ptr<udpx::UDPHolePuncher>& hp) {
  ConnPtr conn = hp->Conn.lock();
  if (conn) {
    std::unique_lock<std::shared_mutex> g(conn->HolePunchersMtx);
    auto it = std::find(conn->HolePunchers.begin(), conn->HolePunchers.end(), hp);
    if (it != conn->HolePunchers.end()) {
      conn->HolePunchers.erase(it);
    } else {
      clog_::Print(flags_::PF_TRACE, "", "%.4x|%s: hole-puncher(%p) already removed for %s\n", ownId(),
                   ownEndpoint(), static_cast<const void*>(hp.get()), conn->GetAddrStr());
    }
  }
  std::unique_lock<std::shared_mutex> t(holePunchersMtx_);
  std::erase(holePunchers_, hp);
}

void SessionMgr::removeAllConnHolePunchers(const ConnPtr& conn) {
  std::unique_lock<std::shared_mutex> g(conn->HolePunchersMtx);
  for (auto it = conn->HolePunchers.rbegin(); it != conn->HolePunchers.rend(); ++it) {
    // Taken inside HolePunchersMtx, the same order as in getHolePuncher.
    std::unique_lock<std::shared_mutex> t(holePunchersMtx_);
    std::erase(holePunchers_, *it);
  }
  conn->HolePunchers.clear();
}

size_t SessionMgr::HolePuncherCount() {
  std::shared_lock<std::shared_mutex> t(holePunchersMtx_);
  return holePunchers_.size();
}

}  // namespace qc::network::peerxnet::pxnet
