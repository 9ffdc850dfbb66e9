// Connection records and send queues of the session transport.
//
// UDPConn is the connection to one remote node over one socket: its keys,
// address, sessions, hole punchers and waiting callbacks, and Send, the one
// way any part of the node sends a peer-network message. UDPSession is one
// session on a connection (the main session, or one per fast-track or
// channel ticket). The session manager (package pxnet) makes and drives
// them; this package holds the records, the session-control contents
// (SessionMakingData, AliveSessions) and the send queues.
//
// Send queues: one per local node, keyed by the node's raw id (the zero id
// as "empty"), in one process-wide table. Send writes the message's header
// on the caller's task and queues it; the node's sender tasks Pop and send.
// Each payload is taken by exactly one consumer.
//
// Concurrency: flags, ids, status, keys and the address are atomics, read
// and written without locks (SetHolePunchedAddr stores the address before
// the flag). HolePunchersMtx, SessionsMtx, CallbacksMtx and
// LastDataRecvTimeMtx guard their fields and are taken by the session
// manager. The queue table's lock is released before a queue's own lock is
// taken, so the two are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/peer/peer.h"
#include "network/peerxnet/krypto/krypto.h"
#include "network/peerxnet/msgx/msgx.h"
#include "network/peerxnet/taskstat/taskstat.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"
#include "util/gutil/generic_list.h"

namespace qc::network::peerxnet::udpx {

namespace nodeid = qc::network::netsub::nodeid;
namespace peer = qc::network::netsub::prober::peer;

enum MsgDeliveryType : uint8_t {
  MDT_NORMAL = 0,         // ordinary and ticket sessions
  MDT_TIME_CRITICAL = 1,  // the connection's main session
  MDT_BLOCK_WRITES = 2,   // a payload that asks the sender task to close a session
};

enum ConnStatus : uint32_t {
  CS_DISCONNECTED = 0,
  CS_ACTIVE = 1,
  CS_DORMANT = 2,
};

enum HolePunchPhase : uint8_t {
  HP_UNDEFINED = 0,
  HP_DRUM = 1,
  HP_OFFER_NODEID = 2,
  HP_ANSWER_NODEID = 3,
  HP_OFFER_RESET_ADDR = 4,
  HP_ANSWER_RESET_ADDR = 5,
  HP_DONE = 6,
};

enum PeerHoleStatus : int {
  PeerHoleInit = 0,
  PeerHoleTrying = 1,
  PeerHoleSuccess = 2,
  PeerHoleFailed = 3,
};

// Positions for push (payloads are always added at the tail).
inline constexpr int QUEHEAD = 1;
inline constexpr int QUETAIL = 2;
inline constexpr int QUEBOTH = 3;

// The length above which SendToQue logs the queue's length (it still queues).
inline constexpr size_t SENDQUEUE_WARN_LEN = 2048;

// A shared pointer that several tasks read and replace, under a mutex (which
// ThreadSanitizer follows; the standard library's atomic shared pointer it
// does not see through).
template <class T>
class SharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> g(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    {
      std::lock_guard<std::mutex> g(mu_);
      p_.swap(p);
    }
    // The old value is released outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

class UDPConn;
class ISessionMgr;
using ConnPtr = std::shared_ptr<UDPConn>;

// Called once per waiting caller when the connection becomes active (true)
// or its hole punching fails (false).
using ConnCallback = std::function<void(const ConnPtr& conn, bool success)>;
// Called when the remote side closes the session of the ticket.
using SessionClosedByRemoteCB = std::function<void(const ConnPtr& conn, const nodeid::TicketID* tid)>;

// What this package and the overlays need of the peer-network node.
class ICNode : public taskstat::ICNode {
 public:
  virtual ISessionMgr* GetISessionMgr() = 0;
  // The node's own record (a copy).
  virtual peer::Peer Self() const = 0;
  // Wakes the IPv4 sender task without waiting; a pending wake-up is enough.
  virtual void SignalSenders() = 0;
  // The node's name for log lines.
  virtual std::string String() const = 0;
};

// What other packages need of the session manager.
class ISessionMgr {
 public:
  virtual ~ISessionMgr() = default;
  // Closes the ready session of the ticket (the main session for none).
  virtual void CloseSession(const ConnPtr& conn, const nodeid::TicketID* tid) = 0;
  virtual Result<ConnPtr> GetCreateConn2(bool toBoot, bool drum, const peer::Endpoint2& ep, ConnCallback cb) = 0;
  virtual bool HasSession(const ConnPtr& conn, const nodeid::TicketID* tid, bool readyOnly) = 0;
  virtual void SetSessionClosedByRemoteCB(const ConnPtr& conn, const nodeid::TicketID* tid,
                                          SessionClosedByRemoteCB cb) = 0;
};

// A message queued for sending.
struct UDPPayload {
  std::optional<msgx::PreEncryptMsg> Msg;  // absent for a close request
  ConnPtr UDPConn;
  MsgDeliveryType DeliveryType = MDT_NORMAL;
  std::optional<nodeid::TicketID> TicketID;
  uint16_t Debug = 0;  // a copy of the message's Error, handed on to the frames
};

// A packet waiting to be forwarded.
struct ForwardingPacket {
  ConnPtr Conn;
  std::optional<nodeid::TicketID> TicketId;
  types::Bytes Packet;
};

// The packets of one message received so far.
struct RecvedMsgPack {
  bool DontProcess = false;
  uint32_t MsgId = 0;
  uint32_t NextPacketIdx = 0;
  std::vector<types::Bytes> Buf;
};

// One hole-punch attempt.
struct UDPHolePuncher {
  std::weak_ptr<UDPConn> Conn;
  peer::UDPAddr Addr;  // the address being punched
  HolePunchPhase Phase = HP_UNDEFINED;
  types::LocalTime NextSendTime = 0;
  types::LocalTime TimeoutTime = 0;
  mutable std::shared_mutex Mtx;
};

// One session on a connection.
class UDPSession {
 public:
  UDPSession(std::weak_ptr<UDPConn> conn, MsgDeliveryType deliveryType, std::optional<nodeid::TicketID> ticket,
             uint32_t sessionId)
      : Conn(std::move(conn)), DeliveryType(deliveryType), TicketId(ticket), SessionId(sessionId) {}
  UDPSession(const UDPSession&) = delete;
  UDPSession& operator=(const UDPSession&) = delete;

  const std::weak_ptr<UDPConn> Conn;  // the owning connection
  const MsgDeliveryType DeliveryType;
  const std::optional<nodeid::TicketID> TicketId;  // absent for the main and the plain session
  const uint32_t SessionId;
  std::atomic<uint32_t> PeerSessionId{0};
  qc::util::gutil::List<UDPPayload> InitPayloads;                  // queued until the session is ready
  qc::util::gutil::List<ForwardingPacket> InitForwardingPackets;  // the same for forwarded packets
  std::atomic<bool> Ready{false};
  std::atomic<types::LocalTime> ClosedTime{0};
  std::atomic<bool> Closed{false};
  std::atomic<types::LocalTime> AloneTime{0};  // first found as the connection's only session; 0 otherwise
  std::atomic<bool> WritesBlocked{false};
  std::atomic<int32_t> MissingCount{0};

  // One log line describing the session. Takes the connection's
  // SessionsMtx and HolePunchersMtx for reading: callers must not hold
  // either of them for writing.
  std::string String() const;
};

// "session:<nil>" for an absent session, else its String.
std::string SessionString(const UDPSession* s);

class UDPConn : public std::enable_shared_from_this<UDPConn> {
 public:
  // A connection of `node` towards `addr` with the connection id `connId`
  // (the session manager draws it with NewConnId).
  static ConnPtr Make(ICNode* node, peer::UDPAddr addr, uint32_t connId);
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  ICNode* const CNode;
  std::atomic<bool> Removed{false};
  std::atomic<bool> Resetting{false};
  const uint32_t ConnId;
  std::atomic<uint32_t> PeerConnId{0};
  std::vector<std::shared_ptr<UDPHolePuncher>> HolePunchers;  // guarded by HolePunchersMtx
  mutable std::shared_mutex HolePunchersMtx;
  SharedSlot<const nodeid::NodeID> PeerNodeId;
  // The key exchange of hole punching: the own message and ephemeral
  // secret (set when the connection is made) and the peer's message (set by
  // hole punching under HolePunchersMtx).
  types::Bytes DH_Msg;
  types::Bytes DH_ESK;
  types::Bytes DH_PeerMsg;
  std::atomic<uint32_t> Status{CS_DISCONNECTED};
  SharedSlot<const peer::UDPAddr> Addr;  // always set
  std::atomic<bool> IsHolePunched{false};
  std::atomic<types::LocalTime> LastKeepAliveTime{0};
  types::LocalTime LastDataRecvTime = 0;  // guarded by LastDataRecvTimeMtx
  mutable std::mutex LastDataRecvTimeMtx;
  std::shared_ptr<UDPSession> ManagerSession;            // the main session
  std::vector<std::shared_ptr<UDPSession>> Sessions;     // guarded by SessionsMtx
  mutable std::shared_mutex SessionsMtx;
  std::atomic<bool> ExpireMeSent{false};
  std::vector<ConnCallback> ConnCallbacks;  // guarded by CallbacksMtx
  std::map<nodeid::TicketID, SessionClosedByRemoteCB> SessionClosedByRemoteCBs;  // guarded by CallbacksMtx
  mutable std::shared_mutex CallbacksMtx;

  // Writes the message's header and queues it on the node's send queue; the
  // caller may change the message afterwards. "removed connection", "expire
  // me sent" (once a CMD_EXPIRE_ME went out on this connection) or the
  // header's error; nothing is queued then.
  qc::Error Send(const msgx::Msg& msg);

  // The body cipher of the key and the frame-hash cipher of its BLAKE2b-256
  // digest; both replace earlier ones (an invalid key length leaves no body
  // cipher).
  void SetEncKey(types::ByteView symmetricKey);
  krypto::Cipher EncKey() const { return encKey_.load(); }
  krypto::Cipher FrameKey() const { return frameKey_.load(); }
  // The same cipher decrypts.
  krypto::Cipher DecKey() const { return EncKey(); }

  void SetHolePunchedAddr(peer::UDPAddr addr);
  std::string GetAddrStr() const;
  // (IP text, port): an IPv6 address keeps its brackets; ("address is not
  // valid", -1) or ("port is not valid", -1) for a text that does not split.
  std::pair<std::string, int32_t> GetEndpoint() const;
  // True when the address has no port (0 or less).
  bool IsEndpointEmpty() const;
  types::LocalTime GetLastDataRecvTime() const;
  void SetLastDataRecvTime(types::LocalTime t);
  // The peer's id, or none while it is unknown.
  std::shared_ptr<const nodeid::NodeID> GetPeerNodeId() const { return PeerNodeId.load(); }

 private:
  UDPConn(ICNode* node, peer::UDPAddr addr, uint32_t connId);
  std::atomic<krypto::Cipher> encKey_;
  std::atomic<krypto::Cipher> frameKey_;
};

// "nil" for an absent connection.
std::string GetAddrStr(const UDPConn* c);
// ("address is not valid", -1) for an absent connection.
std::pair<std::string, int32_t> GetEndpoint(const UDPConn* c);
// A random connection id, never 0, from the process random source.
Result<uint32_t> NewConnId();

// Session offer and answer content.
struct SessionMakingData {
  uint32_t SessionId = 0;
  uint32_t PeerSessionId = 0;
  std::optional<nodeid::TicketID> TicketId;
  qc::Error Write(types::Writer& w) const;
  qc::Error Read(types::ByteReader& r);
  bool operator==(const SessionMakingData&) const = default;
};

// The keep-alive list: the peer-side ids of the sender's ready, open sessions.
struct AliveSessions {
  std::vector<uint32_t> Data;
  qc::Error Write(types::Writer& w) const;
  // "read overflow : %d*%d>%d" when fewer than 4 x count bytes remain.
  qc::Error Read(types::ByteReader& r);
  bool operator==(const AliveSessions&) const = default;
};

// ---- send queues ----

struct QBC {
  qc::util::gutil::List<UDPPayload> List;
  mutable std::shared_mutex mu;
  // Adds at the tail (QUETAIL, QUEBOTH) or the head (QUEHEAD); the new length.
  size_t push(UDPPayload p, int pos);
};

// The queue of a key, made on first use (the empty key is "empty").
std::shared_ptr<QBC> getQBC(std::string_view key);
size_t push(std::string_view key, UDPPayload p, int pos);
// Queues the payload on the node's queue (an absent payload is ignored),
// logs the length when it passes SENDQUEUE_WARN_LEN, and wakes the node's
// sender task.
void SendToQue(ICNode& node, std::optional<UDPPayload> p);
// The oldest payload of the key's queue, or none.
std::optional<UDPPayload> Pop(std::string_view key);
size_t Len(std::string_view key);
// Drops the key's queue with what it holds (the empty key is "empty" here
// too).
void RemoveQBC(std::string_view key);

}  // namespace qc::network::peerxnet::udpx
