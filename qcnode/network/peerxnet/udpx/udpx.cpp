/*
 * Carries outgoing messages from a connection to the send queue of its node. UDPConn::Send checks
 * the connection's state, converts the message, wraps it as a payload and passes it to SendToQue,
 * which appends it to the queue under the node's id and signals the senders; Pop takes payloads
 * off the front. Queues sit in one process-wide map whose lock is separate from the lock of each
 * queue. The rest keeps the connection's address, keys and receive time, describes sessions as
 * text and encodes session-control contents.
 */
#include "network/peerxnet/udpx/udpx.h"

#include <ctime>
#include <unordered_map>

#include "network/netsub/prober/utils/utils.h"
#include "types/core/digest.h"
#include "util/clog/clog.h"
#include "crypto/grand/grand.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::udpx {

namespace {

namespace pxlog = qc::network::netsub::prober::utils;
namespace flags = pxlog::DEBUG_PRINT_FLAGS;

// Lookup and removal must both map keys through here, or a queue made for the empty key would not
// be found again.
std::string queueKey(std::string_view key) { return key.empty() ? std::string("empty") : std::string(key); }

// QueForSender under amu.
std::shared_mutex amu;
// amu covers only the map; the payloads in a queue are under that queue's own mu.
std::unordered_map<std::string, std::shared_ptr<QBC>>& queForSender() {
  static std::unordered_map<std::string, std::shared_ptr<QBC>> m;
  return m;
}

std::string peerShortHex(const UDPConn& c) {
  auto id = c.GetPeerNodeId();
  return nodeid::IDToShortHex(id.get());
}

// "YYYY-MM-DD HH:MM:SS" of a node time, in local time.
std::string timeText(types::LocalTime t) {
  // t counts nanoseconds from TIME_ORIGIN, so the origin is added before the conversion to
  // calendar time.
  const auto wall = types::TIME_ORIGIN + std::chrono::nanoseconds(t);
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(wall));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// ---- UDPConn ----

UDPConn::UDPConn(ICNode* node, peer::UDPAddr addr, uint32_t connId) : CNode(node), ConnId(connId) {
  Addr.store(std::make_shared<const peer::UDPAddr>(std::move(addr)));
}

// Send calls shared_from_this, so a connection must be owned by a shared pointer from the start.
ConnPtr UDPConn::Make(ICNode* node, peer::UDPAddr addr, uint32_t connId) {
  return ConnPtr(new UDPConn(node, std::move(addr), connId));
}

// Never returns 0: a zero draw is repeated, up to 16 draws in all, while a failure of the random
// source ends the search at once.
Result<uint32_t> NewConnId() {
  for (int i = 0; i < 16; ++i) {
    Error err;
    const uint32_t id = qc::crypto::grand::Rand.Uint32(&err);
    if (err) return err;
    if (id != 0) return id;
  }
  return Error::Text("no connection id drawn");
}

qc::Error UDPConn::Send(const msgx::Msg& msg) {
  // Built only when error printing is on, which spares the string work on ordinary sends.
  const std::string nodeName = pxlog::On(flags::PF_ERROR) && CNode ? CNode->String() : std::string();
  if (Removed.load()) {
    pxlog::Print(flags::PF_ERROR, "red", "%s: trying to send message %d to removed connection %s|%s\n", nodeName,
                 msg.Type, peerShortHex(*this), GetAddrStr());
    return qc::Error::Text("removed connection");
  }
  if (ExpireMeSent.load()) {
    pxlog::Print(flags::PF_ERROR, "red", "%s: trying to send message %d after expire me sent to %s|%s\n", nodeName,
                 msg.Type, peerShortHex(*this), GetAddrStr());
    return qc::Error::Text("expire me sent");
  }
  // Set after the check above, so the first expire message passes and every later send, a second
  // expire included, is refused.
  if (msg.Type == pxenv::CMD_EXPIRE_ME) ExpireMeSent.store(true);  // this one still goes out

  MsgDeliveryType dt = MDT_NORMAL;
  switch (msg.Type) {
    case pxenv::CMD_SESSION_OFFER:
    case pxenv::CMD_SESSION_ANSWER:
    case pxenv::CMD_KEEPALIVE_NEW:
    case pxenv::CMD_DUMMY:
    case pxenv::CMD_IMM_BLOCK:
      dt = MDT_TIME_CRITICAL;
      break;
    default:
      break;
  }
  const bool ticketBlock = pxenv::IsCmdRecvTicketBlock(msg.Type);
  auto pm = msgx::MsgOut(msg);
  if (!pm.ok()) {
    if (ticketBlock) pxlog::Print(flags::PF_ERROR, "red", "%s: MsgOut of %d failed: %v\n", nodeName, msg.Type, pm.error());
    return pm.error();
  }
  UDPPayload p;
  p.UDPConn = shared_from_this();
  p.DeliveryType = dt;
  p.Debug = msg.Error;
  // For ticket blocks the sender id of the message carries the ticket; for other commands TicketID
  // stays unset.
  if (ticketBlock) p.TicketID = nodeid::BinStrToTicketID(msg.SenderID);
  if (pxlog::On(flags::PF_TRACE) && CNode) {
    const peer::Peer self = CNode->Self();
    const nodeid::TicketID* tid = p.TicketID ? &*p.TicketID : nullptr;
    pxlog::Print(flags::PF_TRACE, "blue", "%.4x|%s: UDPConn.Send to %s|%s|%s - Cmd:%s, vol(pre-encrypted): %d\n",
                 CNode->GetNodeID(), self.Endpoint.String(), nodeid::IDToShortHex(tid), peerShortHex(*this),
                 GetAddrStr(), pxenv::String(msg.Type), pm->Content.Len());
  }
  // Moved only here because the trace above still reads the content's length.
  p.Msg = std::move(*pm);
  // An empty error does not mean that bytes went out: the payload was at most queued, and without
  // a CNode there is no queue to take it.
  if (CNode) SendToQue(*CNode, std::move(p));
  return {};
}

// The data cipher uses the key itself and the frame cipher its digest, so two ends with the same
// symmetric key get the same pair without exchanging a second key.
void UDPConn::SetEncKey(types::ByteView symmetricKey) {
  encKey_.store(krypto::AesNewCipher(symmetricKey));
  const types::Digest d = types::GetDigest(symmetricKey);
  frameKey_.store(krypto::AesNewCipher(d));
}

// The address is stored before the flag, so a thread that sees the flag set and then loads the
// address does not get the one from before the punch.
void UDPConn::SetHolePunchedAddr(peer::UDPAddr addr) {
  Addr.store(std::make_shared<const peer::UDPAddr>(std::move(addr)));
  IsHolePunched.store(true);
}

std::string UDPConn::GetAddrStr() const {
  auto a = Addr.load();
  return a ? a->String() : std::string("nil");
}

std::string GetAddrStr(const UDPConn* c) { return c ? c->GetAddrStr() : std::string("nil"); }

namespace {
std::pair<std::string, int32_t> splitEndpoint(const std::string& text) {
  std::string ip, port;
  const size_t br = text.find("]:");
  if (br != std::string::npos && text.find("]:", br + 2) == std::string::npos) {
    ip = text.substr(0, br) + "]";
    port = text.substr(br + 2);
  } else {
    const size_t c = text.find(':');
    if (c == std::string::npos || text.find(':', c + 1) != std::string::npos) return {"address is not valid", -1};
    ip = text.substr(0, c);
    port = text.substr(c + 1);
  }
  // Ten digits at most keep v below 10^10, well within int64_t, so the INT32_MAX test below sees
  // the true value.
  if (port.empty() || port.size() > 10) return {"port is not valid", -1};
  int64_t v = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return {"port is not valid", -1};
    v = v * 10 + (ch - '0');
  }
  if (v > INT32_MAX) return {"port is not valid", -1};
  return {ip, static_cast<int32_t>(v)};
}
}  // namespace

std::pair<std::string, int32_t> UDPConn::GetEndpoint() const { return splitEndpoint(GetAddrStr()); }
std::pair<std::string, int32_t> GetEndpoint(const UDPConn* c) { return splitEndpoint(GetAddrStr(c)); }

// Only the port decides once an address is set: 0 or less counts as empty whatever the IP.
bool UDPConn::IsEndpointEmpty() const {
  auto a = Addr.load();
  return !a || a->Port <= 0;
}

types::LocalTime UDPConn::GetLastDataRecvTime() const {
  std::lock_guard<std::mutex> g(LastDataRecvTimeMtx);
  return LastDataRecvTime;
}

void UDPConn::SetLastDataRecvTime(types::LocalTime t) {
  std::lock_guard<std::mutex> g(LastDataRecvTimeMtx);
  LastDataRecvTime = t;
}

// ---- UDPSession ----

std::string UDPSession::String() const {
  // Holding the locked pointer keeps the connection alive until the text is built; if it is
  // already gone, the counts and times stay 0.
  const ConnPtr c = Conn.lock();
  const std::string kind = DeliveryType == MDT_TIME_CRITICAL ? std::string("<man>")
                                                             : nodeid::IDToShortHex(TicketId ? &*TicketId : nullptr);
  size_t sessions = 0, punchers = 0;
  types::LocalTime lastRecv = 0, lastKeep = 0;
  if (c) {
    {
      std::shared_lock<std::shared_mutex> g(c->SessionsMtx);
      sessions = c->Sessions.size();
    }
    {
      std::shared_lock<std::shared_mutex> g(c->HolePunchersMtx);
      punchers = c->HolePunchers.size();
    }
    lastRecv = c->GetLastDataRecvTime();
    lastKeep = c->LastKeepAliveTime.load();
  }
  return qc::util::strfmt::Sprintf(
      "%s|%s|%s AloneTime:(%s) Closed(%v):%s LastDataRecv:%s LastKeepAlive:%s sessions:%d HolePunchers:%d", kind,
      c ? peerShortHex(*c) : std::string("<nil>"), GetAddrStr(c.get()), timeText(AloneTime.load()), Closed.load(),
      timeText(ClosedTime.load()), timeText(lastRecv), timeText(lastKeep), sessions, punchers);
}

std::string SessionString(const UDPSession* s) { return s ? s->String() : std::string("session:<nil>"); }

// ---- session-control contents ----

qc::Error SessionMakingData::Write(types::Writer& w) const {
  if (qc::Error err = types::BinaryWrites(w, SessionId, PeerSessionId)) return err;
  return types::BinaryWriteOptional(w, TicketId, types::BWriteFn);
}

// Reads the fields in the order Write puts them. The reset first keeps a reused object from
// showing values of an earlier read.
qc::Error SessionMakingData::Read(types::ByteReader& r) {
  *this = SessionMakingData{};
  if (qc::Error err = types::BinaryReads(r, SessionId, PeerSessionId)) return err;
  return types::BinaryReadOptional(r, TicketId, types::BReadFn);
}

qc::Error AliveSessions::Write(types::Writer& w) const { return types::BinaryWriteFlatSlice(w, Data); }
qc::Error AliveSessions::Read(types::ByteReader& r) { return types::BinaryReadFlatSlice(r, Data); }

// ---- send queues ----

size_t QBC::push(UDPPayload p, int pos) {
  // The length is taken under the same lock as the insertion, so it includes this payload. Any pos
  // other than QUEHEAD appends.
  std::unique_lock<std::shared_mutex> g(mu);
  if (pos == QUEHEAD) {
    List.PushFront(std::move(p));
  } else {
    List.PushBack(std::move(p));
  }
  return static_cast<size_t>(List.Len());
}

// Makes the queue on first use, so even Len or Pop on a new key leaves an empty one behind. The
// shared pointer lets callers work on the queue after amu is released.
std::shared_ptr<QBC> getQBC(std::string_view key) {
  const std::string k = queueKey(key);
  std::unique_lock<std::shared_mutex> g(amu);
  auto& m = queForSender();
  auto it = m.find(k);
  if (it == m.end()) it = m.emplace(k, std::make_shared<QBC>()).first;
  return it->second;
}

size_t push(std::string_view key, UDPPayload p, int pos) { return getQBC(key)->push(std::move(p), pos); }

void SendToQue(ICNode& node, std::optional<UDPPayload> p) {
  if (!p) return;
  const std::string key = node.GetNodeID().AsBinStr();
  // Queued before the signal below, so a sender woken by it can find the payload. A long queue
  // only causes a log line; nothing is dropped.
  const size_t n = push(key, std::move(*p), QUETAIL);
  if (n > SENDQUEUE_WARN_LEN)
    qc::util::clog::Printf(qc::util::clog::CL_PeerXNet, 1, false, "SendToQue : %.4x, %d\n", key, n);
  node.SignalSenders();
}

std::optional<UDPPayload> Pop(std::string_view key) {
  std::shared_ptr<QBC> q = getQBC(key);
  std::unique_lock<std::shared_mutex> g(q->mu);
  auto front = q->List.Front();
  if (!front) return std::nullopt;
  // The value is moved out before its list element is removed.
  UDPPayload p = std::move(front->Value);
  (void)q->List.Remove(front);
  return p;
}

size_t Len(std::string_view key) {
  std::shared_ptr<QBC> q = getQBC(key);
  std::shared_lock<std::shared_mutex> g(q->mu);
  return static_cast<size_t>(q->List.Len());
}

// Drops only the map's reference: a caller still holding the queue can finish with it, while the
// next push under this key starts a new one.
void RemoveQBC(std::string_view key) {
  std::unique_lock<std::shared_mutex> g(amu);
  queForSender().erase(queueKey(key));
}

}  // namespace qc::network::peerxnet::udpx
