/*
 * Holds a node's shared state and its message sending. A peer is reached directly only when its
 * ping status says the hole is open and the connection table has an entry; otherwise a send goes
 * to the relay or fails, depending on the status. Peer changes are posted to one channel under one
 * mutex, together with the set of ids whose connection was lost, so that a consumer sees them in
 * order. Each group of state has its own mutex, and values are mostly copied out before other code
 * is called. Shutdown closes the channels, stops the sessions and then joins the tasks.
 */
#include "network/peerxnet/pxnet/cnode.h"

#include <algorithm>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/taskstat/taskstat.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace nlog = netsub::prober::utils;

// A function-local static is built on first use, so an installer can be set from another file's
// static initialiser whatever the initialisation order. The same holds for installer(), which is
// touched only with this mutex held.
std::mutex& installerMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(CNode&)>& installer() {
  static std::function<void(CNode&)> f;
  return f;
}
}  // namespace

// This text form is the key of the connection and ping tables. The zero id becomes the empty
// string.
std::string IdText(const NodeID& id) { return id == NodeID{} ? std::string() : id.AsBinStr(); }

// Short text is padded with zero bytes and longer text is cut to the id size, so the empty string
// gives the zero id back.
NodeID IdFromText(const std::string& s) {
  NodeID id{};
  std::copy_n(s.begin(), std::min(s.size(), id.size()), id.begin());
  return id;
}

// Accepts "host:port" with a literal host; ParseIP decides what counts as one. Splitting at the
// last colon lets a bracketed IPv6 host keep its own colons.
std::optional<UDPAddr> ResolveUDPText(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  // The limit of five digits keeps std::stoi within int, so it cannot throw; 99999 gets past this
  // line and is refused by the range check.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
  const int p = std::stoi(port);
  if (p <= 0 || p > 65535) return std::nullopt;
  auto ip = netsub::prober::peer::ParseIP(host);
  if (!ip) return std::nullopt;
  return UDPAddr{*ip, p};
}

// Takes effect for nodes constructed afterwards, as the constructor is where the installer is run.
// Setting it again replaces the earlier one.
void SetNodePartsInstaller(std::function<void(CNode&)> install) {
  std::lock_guard g(installerMu());
  installer() = std::move(install);
}

// One map for the whole process, shared by all nodes rather than kept per node.
std::map<std::string, int64_t>& CNode::G_countHandleMsgEvent() {
  static std::map<std::string, int64_t> m;
  return m;
}

// id_ is read from in.cfg before cfg_ takes it, and enableIpv6_ looks at the already moved s6_.
// Members initialise in the order the class declares them, so that order must keep id_ ahead of
// cfg_ and s6_ ahead of enableIpv6_.
CNode::CNode(Init in)
    : id_(in.cfg ? in.cfg->NodeID : NodeID{}),
      cfg_(std::move(in.cfg)),
      s_(std::move(in.s)),
      s6_(std::move(in.s6)),
      enableIpv6_(s6_ != nullptr),
      natDevice_(std::move(in.natDevice)),
      intPort_(in.intPort),
      extPort_(in.extPort),
      pk_(std::move(in.pk)),
      sk_(std::move(in.sk)) {
  Peer self;
  self.ID = id_;
  self.NodeID = id_;
  // Without a configuration the node starts with the zero id and shard -1.
  self.SID = cfg_ ? cfg_->ShardID : -1;
  self.ForwardedPort = extPort_;
  if (s_) self.LocalAddr = s_->GetLocalAddr();
  self.TnsBaseClass = in.tnsBaseClass;
  self_ = std::make_shared<netsub::prober::SelfRecord>(self);
  // The installer is copied under the lock and run outside it, so it may take installerMu()
  // itself. It runs last, when the node's own record is already in place.
  std::function<void(CNode&)> install;
  {
    std::lock_guard g(installerMu());
    install = installer();
  }
  if (install) install(*this);
}

// The channels are closed before the join so that a task blocked on one can wake and finish;
// joining first could wait forever. The join happens in the destructor body because the tasks may
// still use members, which are destroyed only after it.
CNode::~CNode() {
  nConnected_.store(-1);
  isPublishLoop_.store(false);
  LoopC.Close();
  ConnectedMyIdC.Close();
  PublishC.Close();
  ReceiveC.Close();
  PublishImmC.Close();
  ReceiveImmC.Close();
  PeerChangeC.Close();
  ExitC.Close();
  if (s_) s_->Stop();
  if (s6_) s6_->Stop();
  joinTasks();
}

std::string CNode::String() const {
  const Peer p = Self();
  return qc::util::strfmt::Sprintf("N[%.4x][%s]", id_, p.Endpoint.IP + ":" + std::to_string(p.Endpoint.Port));
}

// Returns a shared pointer, so the prober stays alive for the caller even if the node's own
// pointer is replaced meanwhile. It may be null, and callers here test for that.
std::shared_ptr<Prober> CNode::GetProber() const {
  std::lock_guard g(proberMu_);
  return prober_;
}

void CNode::SetNetworkTimeSource(std::function<types::LocalTime()> f) {
  std::lock_guard g(timeMu_);
  networkTime_ = std::move(f);
}

// The source is called without timeMu_ held, so it may itself set a new source. With none set, the
// local clock is used.
types::LocalTime CNode::GetNetworkTime() const {
  std::function<types::LocalTime()> f;
  {
    std::lock_guard g(timeMu_);
    f = networkTime_;
  }
  return f ? f() : types::GetCurrentTime();
}

udpx::ConnPtr CNode::GetSessionMgrConn() const {
  std::lock_guard g(bootMu_);
  return sConn_;
}
udpx::ConnPtr CNode::GetSessionMgrConn6() const {
  std::lock_guard g(bootMu_);
  return sConn6_;
}
void CNode::SetSessionMgrConn(udpx::ConnPtr c) {
  std::lock_guard g(bootMu_);
  sConn_ = std::move(c);
}
void CNode::SetSessionMgrConn6(udpx::ConnPtr c) {
  std::lock_guard g(bootMu_);
  sConn6_ = std::move(c);
}

// The registration is always remembered in extraHandlers_, but the live table is changed only once
// it has entries. While it is empty, adding one here would make it look already filled.
void CNode::RegisterHandler(pxenv::CMD_TYPE t, Handler h) {
  extraHandlers_.emplace_back(t, h);
  if (!eventHandler_.empty()) eventHandler_[t] = h;
}

// ---- boot node ----

void CNode::SetBootNode(std::optional<UDPAddr> a4, std::optional<UDPAddr> a6) {
  std::lock_guard g(bootMu_);
  bootnode_ = std::move(a4);
  bootnode6_ = std::move(a6);
}

std::string CNode::GetBootNodeEndpoint() const {
  std::lock_guard g(bootMu_);
  return bootnode_ ? bootnode_->String() : std::string();
}

// With no boot node set the endpoint text is empty, while the node's own text holds at least the
// colon, so the answer is then false.
bool CNode::AmIBootNode() const {
  const Peer p = Self();
  return GetBootNodeEndpoint() == p.Endpoint.IP + ":" + std::to_string(p.Endpoint.Port);
}

bool CNode::IsConnectedBootNode() const {
  udpx::ConnPtr c = GetSessionMgrConn();
  if (!c) return false;
  auto [ip, port] = c->GetEndpoint();
  return ip + ":" + std::to_string(port) == GetBootNodeEndpoint();
}

void CNode::SetBootNodeId(const std::string& addr, const NodeID& id) {
  std::lock_guard g(bootMu_);
  // One entry per boot address the node was configured or told about; the
  // table is bounded by what the boot list names.
  if (bootNodeIds_.size() >= 1024 && !bootNodeIds_.count(addr)) return;
  bootNodeIds_[addr] = id;
}

std::optional<NodeID> CNode::GetBootNodeId(const std::string& addr) const {
  std::lock_guard g(bootMu_);
  auto it = bootNodeIds_.find(addr);
  if (it == bootNodeIds_.end()) return std::nullopt;
  return it->second;
}

// The address is copied out and bootMu_ released first, since GetBootNodeId and SetSessionMgrConn
// lock it themselves.
Error CNode::SetBootNodeConn() {
  std::optional<UDPAddr> a;
  {
    std::lock_guard g(bootMu_);
    a = bootnode_;
  }
  if (!a || !s_) return Error::Text("no boot node");
  std::optional<NodeID> id = GetBootNodeId(a->String());
  // An unknown boot node id is passed as a null pointer. Both pointers refer to locals that live
  // until this function returns.
  auto r = s_->getCreateConn(true, true, false, id ? &*id : nullptr, &*a, std::nullopt, std::nullopt, 0, nullptr);
  if (!r.ok()) return r.error();
  SetSessionMgrConn(*r);
  return {};
}

// The same path over the IPv6 session manager; s6_ needs no test of its own because enableIpv6_ is
// true only when it was given.
Error CNode::SetBootNode6Conn() {
  if (!enableIpv6_) return Error::Text("not available ipv6");
  std::optional<UDPAddr> a;
  {
    std::lock_guard g(bootMu_);
    a = bootnode6_;
  }
  if (!a) return Error::Text("no bootnode for ipv6");
  std::optional<NodeID> id = GetBootNodeId(a->String());
  auto r = s6_->getCreateConn(true, true, false, id ? &*id : nullptr, &*a, std::nullopt, std::nullopt, 0, nullptr);
  if (!r.ok()) return r.error();
  SetSessionMgrConn6(*r);
  return {};
}

// ---- connection table and ping status ----

udpx::ConnPtr CNode::GetPeerConn(const std::string& id) {
  if (GetPingSent(id) != udpx::PeerHoleSuccess) return nullptr;
  auto [c, found] = pConns_.Get(id);
  if (!found) {
    nlog::PrintError("GetPeerConn() no peer conn : %.4x\n", IdFromText(id));
    return nullptr;
  }
  return c;
}

// Both callers hold mtxConns_, so the entry looked up here is the one they go on to replace or
// delete.
void CNode::closeSession(const std::string& id) {
  auto [c, found] = pConns_.Get(id);
  if (found && c && s_) s_->CloseSession(c, nullptr);
}

// A null conn closes the present session and leaves a null entry under the id, where
// RemovePeerConn takes the entry out. Closing has to come before the Set, which would overwrite
// the connection to be closed.
void CNode::SetPeerConn(const std::string& id, udpx::ConnPtr conn) {
  std::unique_lock g(mtxConns_);
  if (conn) {
    if (s_) s_->SetPeerConn(conn);
  } else {
    closeSession(id);
  }
  pConns_.Set(id, std::move(conn));
}

void CNode::RemovePeerConn(const std::string& id) {
  std::unique_lock g(mtxConns_);
  closeSession(id);
  pConns_.Delete(id);
}

// With useExisting it only looks for a connection that is already there; otherwise it creates one
// if needed, and a failure leaves both the table and the status as they were.
bool CNode::SetPeerConnEP(const NodeID& nid, const std::string& ep, bool useExisting) {
  std::optional<UDPAddr> a = ResolveUDPText(ep);
  if (!a) {
    nlog::PrintError("%.4x|%s: SetPeerConnEP() failed to resolve udp addr: %s\n", id_, String(), ep);
    return false;
  }
  if (!s_) return false;
  udpx::ConnPtr c;
  if (useExisting) {
    c = s_->getConn(&nid, &*a, true);
  } else {
    auto r = s_->getCreateConn(false, true, false, &nid, &*a, std::nullopt, std::nullopt, 0, nullptr);
    if (!r.ok()) {
      nlog::PrintError("%.4x|%s: SetPeerConnEP() failed to create conn for: nid: %.4x, ep: %s\n", id_, String(), nid,
                       ep);
      return false;
    }
    c = *r;
  }
  // The connection is stored before the status turns to success. In the other order a concurrent
  // GetPeerConn could see success, find no entry and log an error.
  SetPeerConn(IdText(nid), c);
  SetPingSent(IdText(nid), udpx::PeerHoleSuccess);
  return true;
}

// Not a plain read: an unknown id is entered as PeerHoleInit.
PeerHoleStatus CNode::GetPingSent(const std::string& id) {
  std::lock_guard g(mtxPingSent_);
  auto it = pingSent_.find(id);
  if (it != pingSent_.end()) return it->second;
  if (pingSent_.size() >= MAX_PING_SENT) {
    // Ids come from remote input: keep the table bounded by forgetting the
    // statuses that carry nothing a send or a dial relies on.
    for (auto i = pingSent_.begin(); i != pingSent_.end();)
      i = (i->second == udpx::PeerHoleInit || i->second == udpx::PeerHoleFailed) ? pingSent_.erase(i) : std::next(i);
    // If nothing could be forgotten, the caller gets PeerHoleInit all the same, but the id is not
    // stored.
    if (pingSent_.size() >= MAX_PING_SENT) return udpx::PeerHoleInit;
  }
  pingSent_.emplace(id, udpx::PeerHoleInit);
  return udpx::PeerHoleInit;
}

// Returns true only when the status changed or the id is new, so a caller can act once per change.
bool CNode::SetPingSent(const std::string& id, PeerHoleStatus st) {
  {
    std::lock_guard g(mtxPingSent_);
    auto it = pingSent_.find(id);
    if (it != pingSent_.end() && it->second == st) return false;
    // Pruning is tried only for a new id, because overwriting an entry does not grow the table.
    if (it == pingSent_.end() && pingSent_.size() >= MAX_PING_SENT) {
      for (auto i = pingSent_.begin(); i != pingSent_.end();)
        i = (i->second == udpx::PeerHoleInit || i->second == udpx::PeerHoleFailed) ? pingSent_.erase(i)
                                                                                    : std::next(i);
    }
    pingSent_[id] = st;
  }
  // mtxPingSent_ is already released here, so neither reading the own record nor printing holds up
  // other users of the table.
  const Peer p = Self();
  nlog::Print(nlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s: set ping status: %d for %.4x\n", id_,
              p.Endpoint.IP + ":" + std::to_string(p.Endpoint.Port), int(st), IdFromText(id));
  return true;
}

// True means merely that there is no usable direct connection, which includes ids that were never
// dialled.
bool CNode::isRelayConnected(const NodeID& id) { return GetPeerConn(IdText(id)) == nullptr; }

// ---- sending ----

void CNode::SignalSenders() {
  if (s_) s_->signalSender();
}

// Direct only: without an open connection it fails and does not try the relay.
Error CNode::SendCmd(const NodeID& dest, msgx::Msg m) {
  udpx::ConnPtr c = GetPeerConn(IdText(dest));
  if (!c) return Error::Text("Not found connection(1)");
  m.SenderID = IdText(id_);
  return c->Send(m);
}

// A message to oneself skips the network and runs the handler in the calling thread with a null
// connection, so handlers must cope with having none.
Error CNode::SendCmdEvenSelf(const NodeID& dest, msgx::Msg m, ThreadRunMode mode) {
  if (dest != id_) return SendCmd(dest, std::move(m));
  return GetEventHandler(m.Type)(*this, nullptr, m, mode);
}

// Tries in turn: the node itself, a direct connection, then the relay. The relay is used only when
// a direct attempt has been made and is over; a peer not yet dialled or still being dialled gives
// an error instead.
Error CNode::sendToPeerOrThroughRelay(const Peer* dest, msgx::Msg m, ThreadRunMode mode) {
  if (dest == nullptr) {
    nlog::PrintError("SendToPeerOrThroughRelay: dest nil\n");
    return Error::Text("destination nil");
  }
  if (dest->ID == NodeID{}) {
    nlog::PrintError("dest id empty\n");
    return Error::Text("destination id empty");
  }
  if (dest->ID == id_) return SendCmdEvenSelf(dest->ID, std::move(m), mode);
  udpx::ConnPtr c = GetPeerConn(IdText(dest->ID));
  // With debugging on, this drops a good connection so that the relay path is taken; the status is
  // then still success and passes the switch below.
  if (nlog::DEBUG.load() && debugForceRelay_.load() != 0) c = nullptr;
  if (c) {
    if (m.Relay) {
      m.Relay->Ctr++;
      // Stops a relayed message from going back to the node it came from. This must be tested
      // before SenderID is overwritten with the own id below.
      if (IdFromText(m.SenderID) == dest->ID || IdFromText(m.Relay->SenderID) == dest->ID)
        return Error::Text("Cannot return to sender");
      // The counter was raised just above: a message arriving with 3 leaves with 4, one arriving
      // with 4 reaches 5 and is refused.
      if (m.Relay->Ctr >= 5) {
        nlog::PrintError("relay depth reached for %.4x\n", dest->ID);
        return Error::Text("Cannot return to sender");
      }
    }
    m.SenderID = IdText(id_);
    m.Sids = msgx::SIDs{Self().SID, dest->SID};
    return c->Send(m);
  }
  switch (GetPingSent(IdText(dest->ID))) {
    case udpx::PeerHoleInit:
      nlog::PrintError("%s: no connection: connection attempt has not been made yet des:%s\n", Self().String(),
                       dest->String());
      return Error::Text("no connection: connection attempt has not been made yet");
    case udpx::PeerHoleTrying:
      nlog::PrintError("no connection: connection attempt is in progress %.4x\n", dest->ID);
      return Error::Text("no connection: connection attempt is in progress");
    // Failed attempts land here, and so does success without a usable connection.
    default:
      break;
  }
  if (!relay_) return Error::Text("no connection and no relay");
  return relay_->SendThroughRelay(*this, *dest, std::move(m), mode);
}

// Carries the node's current credit and shard, read from one snapshot of its own record so that
// the two belong together.
Error CNode::SendKeepHealthToPeer(const Peer& dest, ThreadRunMode mode) {
  const Peer self = Self();
  msgx::Msg m;
  m.Type = pxenv::CMD_KEEPALIVE;
  m.Content = msgx::EncodeContent(ParamKeepAlive{self.Credit, self.SID});
  return sendToPeerOrThroughRelay(&dest, std::move(m), mode);
}

Error CNode::SendExpireMeToPeer(const Peer& dest) {
  msgx::Msg m;
  m.Type = pxenv::CMD_EXPIRE_ME;
  return sendToPeerOrThroughRelay(&dest, std::move(m), pxenv::RUNMODE_TASK);
}

// Goes over a direct connection only. The content is the node's own shard, while sid is used for
// the local timer.
Error CNode::SendBanMeToPeer(const NodeID& dest, types::ShardNum sid) {
  msgx::Msg m;
  m.Type = pxenv::CMD_BAN_ME;
  m.Content = msgx::EncodeContent(Self().SID);
  // A failed send returns here, so the timer is changed only when the message was handed over.
  if (Error err = SendCmd(dest, std::move(m))) return err;
  if (auto p = GetProber()) p->Timer()->BanAliveTime(IdText(dest), sid);
  return {};
}

// ---- message entry ----

std::optional<types::ShardNum> CNode::FindPeerShard(const NodeID& id) {
  auto p = GetProber();
  if (!p) return std::nullopt;
  auto [peer, found] = p->FindById(id);
  if (!found) return std::nullopt;
  return peer.SID;
}

void CNode::ResetAliveTime(const std::string& senderId, types::ShardNum sid) {
  if (auto p = GetProber()) p->Timer()->ResetAliveTime(senderId, sid);
}

// peerChangeMu_ stays held through the wait for room, so no later connect of the same peer can
// overtake this event. TrySend in a loop, rather than a blocking send, lets the wait end when the
// node is stopping.
void CNode::PostDisconnect(const ChangedNode& ev) {
  std::lock_guard g(peerChangeMu_);
  // The zero id is still posted but not remembered, as no connection could be matched to it later.
  if (ev.ID != NodeID{}) connGone_.insert(ev.ID);
  while (!PeerChangeC.TrySend(PeerChange{ev, false})) {
    if (PeerChangeC.IsClosed() || stopping_.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The mark is cleared and the event queued under one lock, so connGone_ agrees with the last event
// posted for the id.
bool CNode::PostConnect(const ChangedNode& ev) {
  std::lock_guard g(peerChangeMu_);
  connGone_.erase(ev.ID);
  return PeerChangeC.Send(PeerChange{ev, true});
}

// Posts the same kind of event as a disconnect but clears the mark, so PostConnectIfBack will not
// bring this peer back.
bool CNode::PostLeft(const ChangedNode& ev) {
  std::lock_guard g(peerChangeMu_);
  connGone_.erase(ev.ID);
  return PeerChangeC.Send(PeerChange{ev, false});
}

// Repairs a lost connection that has returned: after PostDisconnect marked the id, a live
// connection leads to one added event, and the cleared mark prevents a second. True also covers
// the case with nothing to do.
bool CNode::PostConnectIfBack(const ChangedNode& ev) {
  std::lock_guard g(peerChangeMu_);
  if (!connGone_.count(ev.ID) || !HasLiveConn(ev.ID)) return true;
  connGone_.erase(ev.ID);
  return PeerChangeC.Send(PeerChange{ev, true});
}

// Forgets the marks of ids outside kept, which keeps connGone_ from growing with peers nobody
// follows any more.
void CNode::KeepGoneConnsOf(const std::vector<NodeID>& kept) {
  std::lock_guard g(peerChangeMu_);
  for (auto it = connGone_.begin(); it != connGone_.end();)
    it = std::find(kept.begin(), kept.end(), *it) == kept.end() ? connGone_.erase(it) : std::next(it);
}

bool CNode::HasLiveConn(const NodeID& id) {
  return (s_ && s_->HasLiveConn(id)) || (s6_ && s6_->HasLiveConn(id));
}

// ---- waits ----

std::pair<NodeID, bool> CNode::WaitForConnected() {
  std::optional<NodeID> v = ConnectedMyIdC.Recv();
  if (!v) return {NodeID{}, false};
  return {*v, true};
}

// The second value tells added from removed and the third whether there was an event. Test the
// third first, because without an event the second is false as well.
std::tuple<ChangedNode, bool, bool> CNode::WaitPeerChange() {
  std::optional<PeerChange> v = PeerChangeC.Recv();
  if (!v) return {ChangedNode{}, false, false};
  return {std::move(v->node), v->added, true};
}

// ---- connected peers ----

void CNode::AddQcPeer(const NodeID& id) {
  // The peer is added whatever the node's state; data that came early for it is looked up only
  // when nConnected_ is 1.
  qcpeers.Add(id);
  if (nConnected_.load() != 1) return;
  std::optional<qc_peers::EarlyNode> early = qcpeers.PopEarlyNode(id);
  if (!early || !pxenv::PUSH_EARLY_NODE.load()) return;
  std::vector<Chunk> data;
  // Empty blocks are left out, and if none remain nothing is delivered.
  for (auto& b : early->Content)
    if (!b.empty()) data.emplace_back(std::move(b));
  if (!data.empty()) cnodeReceiveBlock(id, false, TicketID{}, std::move(data));
}

void CNode::RemoveQcPeer(const NodeID& id) { qcpeers.Delete(id); }
bool CNode::IsQcPeers(const NodeID& id) { return qcpeers.IsId(id); }
std::vector<NodeID> CNode::GetQcPeers() { return qcpeers.GetIds(); }
void CNode::CleanupQcPeers() { qcpeers.Cleanup(); }

// ---- request callbacks ----

int32_t CNode::AddPingCallback(const NodeID& peer, const udpx::ConnPtr& conn, protocolback::EventCB reply,
                               protocolback::TimeoutCB timeout) {
  protocolback::Binding bind;
  bind.Peer = peer;
  bind.Conn = conn;
  return protocolCB.AddTimedCallback(*this, 15 * types::TimeSecond, std::move(reply), std::move(timeout), bind);
}

// Same as FireResponse with empty content, since a ping reply is only a signal.
void CNode::FirePingReply(int32_t idx, const std::string& sender, const udpx::ConnPtr& conn, ThreadRunMode mode) {
  (void)protocolCB.CallCallback(idx, sender, types::Bytes{}, conn, mode);
}

void CNode::FireResponse(int32_t idx, const std::string& sender, const types::Bytes& content,
                         const udpx::ConnPtr& conn, ThreadRunMode mode) {
  (void)protocolCB.CallCallback(idx, sender, content, conn, mode);
}

// ---- shard ----

void CNode::KeepShardId(Peer& p) {
  if (!IsQcPeers(p.ID)) return;
  auto pr = GetProber();
  if (!pr) return;
  auto [known, found] = pr->FindById(p.ID);
  if (!found) return;
  nlog::Print(nlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", " keep shard id from %.4x|(OldSid:%d)(newSid:%d)\n", p.ID, known.SID,
              p.SID);
  p.SID = known.SID;
}

void CNode::ChangeMyShard(types::ShardNum shard, ThreadRunMode mode) {
  // The peers are listed before the prober changes shard, so those connected at the time of the
  // call are the ones told.
  const std::vector<NodeID> ids = GetQcPeers();
  auto pr = GetProber();
  if (pr) pr->ChangeMyShard(shard);
  int sent = 0;
  for (const NodeID& id : ids) {
    // Without a prober nobody can be looked up; the call then logs that nothing was sent and still
    // wakes the maintenance pass.
    if (!pr) break;
    auto [p, found] = pr->FindById(id);
    if (!found) continue;
    msgx::Msg m;
    m.Type = pxenv::CMD_UPDATE_NODE;
    // A failure is logged and the loop goes on, so one unreachable peer does not keep the news
    // from the rest.
    if (Error err = sendToPeerOrThroughRelay(&p, std::move(m), mode)) {
      nlog::PrintError("ChangeMyShard : %v\n", err);
    } else {
      sent++;
    }
  }
  if (sent == 0) nlog::PrintError("ChangeMyShard : no send\n");
  // Wake the maintenance pass at once; a pending wake-up is as good.
  (void)LoopC.TrySend(99);
}

// ---- debug ----

std::pair<netsub::prober::PeerInTables, netsub::prober::PeerInTables> CNode::Debug_GetPeersInTables() {
  auto pr = GetProber();
  if (!pr) return {};
  return pr->Debug_GetPeersInTables();
}

// The first list holds peers of the node's own shard, the second those of other shards. Connected
// peers the prober does not know appear in neither.
std::pair<std::vector<PeersWithRelay>, std::vector<PeersWithRelay>> CNode::Debug_GetPeerstWithRelay() {
  std::pair<std::vector<PeersWithRelay>, std::vector<PeersWithRelay>> out;
  auto pr = GetProber();
  if (!pr) return out;
  const types::ShardNum mine = Self().SID;
  for (const NodeID& id : GetQcPeers()) {
    auto [p, found] = pr->FindById(id);
    if (!found) continue;
    PeersWithRelay r{id, GetPeerConn(IdText(id)) == nullptr};
    (p.SID == mine ? out.first : out.second).push_back(r);
  }
  return out;
}

// The second value says whether the id is a connected peer at all; when it is false, the first
// means nothing.
std::pair<bool, bool> CNode::Debug_IsRelayConnected(const NodeID& id) {
  if (!IsQcPeers(id)) return {false, false};
  return {isRelayConnected(id), true};
}

// ---- tasks ----

void CNode::startTask(const std::string& label, std::function<void()> fn) {
  std::lock_guard g(tasksMu_);
  if (stopped_.load()) return;
  // Counted before the thread exists, so the statistics already include a task that has not yet
  // been scheduled.
  taskstat::ComplexKey key = taskstat::Inc(*this, label);
  tasks_.emplace_back([key, fn = std::move(fn)] {
    fn();
    key.Dec();
  });
}

// The list is swapped out and joined without the lock, because a running task may call startTask
// and would otherwise wait on a mutex held by the thread waiting for it. The next round finds the
// list empty and returns.
void CNode::joinTasks() {
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard g(tasksMu_);
      stopped_.store(true);
      ts.swap(tasks_);
    }
    if (ts.empty()) return;
    for (auto& t : ts) {
      // A task can end up here itself, for example by releasing the last reference to the node. A
      // thread cannot join itself, so it is detached.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }
}

}  // namespace qc::network::peerxnet::pxnet
