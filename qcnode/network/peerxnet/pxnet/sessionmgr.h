// The session manager: the reliable-UDP engine of the peer network.
//
// One SessionMgr owns one datagram socket and three tasks: the listening
// task reads datagrams and runs the envelope check and the receive path on
// itself; the sender task runs connection processing, window processing and
// sending every 10 ms and on wake-ups; the receiver task hands complete
// messages to a bounded pool of message workers, which decrypt and decode
// them and call ReceivedCallback.
//
// Sender windows (one per session, a ring of 80 frame slots with an
// in-flight limit between 5 and 40) carry numbered data frames, take
// acknowledgements and negative acknowledgements and resend overdue frames;
// receiver windows hold frames received out of order.
//
// Address bans: a ban stops what this node sends to an address for 600 s
// from its latest ban; a write to a banned address fails with "address is
// banned". A datagram's source address proves nothing, so a bad checksum or
// a ban notice bans nothing and is answered with nothing, unless it comes
// from the address of an active connection, one that answered this node's
// hole punching with the signed key exchange: such an address is banned
// (and sent one ban notice) after BAN_AFTER_FAILURES failures spread over
// at least BAN_QUIET with no authenticated frame from it in between. A
// forger can thus neither cut this node off from a live peer nor have it
// ban or answer addresses at will. The ban table keeps at most
// MAX_BANNED_ADDRS addresses (the oldest ban gives way).
//
// What the receive path writes about datagrams that prove nothing of their
// sender is limited per source (droplog.h).
//
// Concurrency: every public operation may be called from any task. Lock
// order: connsMtx, a connection's locks, the window managers' mutexes, a
// window's mutex, mu (socket writes), the ban map. Stop closes the three stop
// signals, joins the three tasks and then the message workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "network/netsub/nodeid/nodeid.h"
#include "network/peerxnet/fast_track/fast_track.h"
#include "network/peerxnet/msgx/msgx.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/pxnet/dgram.h"
#include "network/peerxnet/pxnet/droplog.h"
#include "network/peerxnet/pxnet/envelope.h"
#include "network/peerxnet/udpx/udpx.h"
#include "types/core/round.h"

namespace qc::network::peerxnet::pxnet {

namespace nodeid = netsub::nodeid;
using udpx::ConnPtr;
using SessionPtr = std::shared_ptr<udpx::UDPSession>;

// The node's fast-track airports (guest, transit and host connections of
// each ticket) as the transport uses them.
using fast_track::AirportTrack;
using fast_track::IFastTrackTable;

// What receiving needs of one channel ticket and of the node's table of them.
class ITicketChannel {
 public:
  virtual ~ITicketChannel() = default;
  virtual bool IsExiting() const = 0;
  virtual bool IsInitialized() const = 0;
  // Data frames of the ticket are taken from the connection: its node is a
  // peer or a verified member of the channel.
  virtual bool AcceptsConn(const ConnPtr& conn) const = 0;
};
class ITicketChannels {
 public:
  virtual ~ITicketChannels() = default;
  virtual std::shared_ptr<ITicketChannel> Get(const nodeid::TicketID& tid) = 0;
};

// A peer change event of the node's peer-change queue.
struct ChangedNode {
  nodeid::NodeID ID{};
  std::string Endpoint;  // IP, colon, port
  types::ShardNum ShardID = -1;
  int16_t TnsBaseClass = 0;
  types::LocalTime TimeStamp = 0;
};

// What the session manager needs of the peer-network node.
class ISessionNode : public udpx::ICNode {
 public:
  // The node's key pair (key algorithm 1: 32-byte public, 64-byte secret).
  virtual types::Bytes PublicKey() const = 0;
  virtual types::Bytes SecretKey() const = 0;
  // Reports that the connection to a peer is gone (posted to the
  // peer-change queue); may wait while the queue is full (the manager
  // never calls it while holding one of its locks).
  virtual void PostDisconnect(const ChangedNode& ev) = 0;
  // -1 not prepared or stopped, 1 connected.
  virtual int32_t ConnectedState() const = 0;
  virtual IFastTrackTable* TicketTracks() = 0;
  virtual ITicketChannels* TicketChannels() = 0;
};

// A timer of a checkpoint and an interval (nanoseconds of local time).
struct PtimerLite {
  types::LocalTime checkpoint = 0;
  int64_t interval = 0;
};

struct AssembledMsg {
  types::Bytes Total;
  SessionPtr Session;
};

// A wake-up with room for one pending post.
class WakeSignal {
 public:
  void Post() {
    std::lock_guard<std::mutex> g(*mu_);
    flag_ = true;
    cv_->notify_all();
  }
  // Takes a pending post (true) or none.
  bool Take() {
    if (!flag_) return false;
    flag_ = false;
    return true;
  }
  // Binds the signal to a shared mutex and condition of one waiting task.
  void Bind(std::mutex* mu, std::condition_variable* cv) {
    mu_ = mu;
    cv_ = cv;
  }
  bool Pending() const { return flag_; }

 private:
  std::mutex* mu_ = nullptr;
  std::condition_variable* cv_ = nullptr;
  bool flag_ = false;  // guarded by *mu_
};

class SenderWindow;
class ReceiverWindow;

struct SenderWindowManager {
  std::unordered_map<uint32_t, std::shared_ptr<SenderWindow>> window;
  uint32_t nextMsgId = 0;
  std::shared_mutex mutex;
};
struct ReceiverWindowManager {
  std::unordered_map<uint32_t, std::shared_ptr<ReceiverWindow>> window;
  std::shared_mutex mutex;
};

// Envelope failures (bad checksums, ban notices) that ban the address of an
// active connection, the time they must span, and the table bounds.
inline constexpr int BAN_AFTER_FAILURES = 8;
inline constexpr int64_t BAN_QUIET = 30'000'000'000;  // 30 s
inline constexpr size_t MAX_BANNED_ADDRS = 1024;
inline constexpr size_t MAX_FAILING_ADDRS = 1024;

class SessionMgr : public udpx::ISessionMgr {
 public:
  // A manager on a real UDP socket ("udp" or "udp6"); host empty binds the
  // wildcard address.
  static Result<std::unique_ptr<SessionMgr>> newSessionMgr(std::string_view networkname, int port,
                                                           std::string_view host = {});
  // A manager on a given socket (the fake network's in tests).
  static std::unique_ptr<SessionMgr> WithSocket(std::unique_ptr<IDatagramSocket> sock);
  ~SessionMgr() override;
  // Whether a manager of this process made by newSessionMgr holds the UDP
  // port (another node of the same program, as a sub-node's boot node is).
  static bool HeldInThisProcess(int port);

  void SetCNode(ISessionNode* node) { ic_ = node; }
  void SetID(const nodeid::NodeID& id) { nodeId_ = id; }
  nodeid::NodeID GetID() const { return nodeId_; }
  UDPAddr GetAddr() const { return addr_; }
  // The machine's local-network IPv4 addresses and this socket's port.
  std::optional<netsub::prober::peer::IntAddr> GetLocalAddr() const;
  // Where complete messages go (replaced before Start).
  std::function<void(const ConnPtr&, const msgx::Msg&)> ReceivedCallback = [](const ConnPtr&, const msgx::Msg&) {};

  void Start();
  void Stop();

  void signalSender() { wakeSender_.Post(); }
  void signalProcessConns() { wakeProcessConns_.Post(); }
  void signalMsg() { wakeMsg_.Post(); }

  // The one way the transport writes to the socket. "address is banned"
  // (nothing sent) for a banned address.
  Result<size_t> WriteToUDP(types::ByteView datagram, const UDPAddr& addr);
  // WriteToUDP, counted as one directly sent packet of the address.
  Error directSend(const UDPAddr& addr, types::ByteView datagram);

  void BanAddr(const UDPAddr& addr);
  bool IsBanned(const UDPAddr& addr);
  void RemoveTimeoutBannedAddr();
  // Entries of the ban table, and addresses with envelope failures counted.
  size_t BannedCount();
  size_t FailingAddrCount();
  // Data frames dropped because their fields disagree with frames the
  // window holds (a held copy, or the neighbouring frames).
  uint64_t DisagreeingFrames() const { return disagreeingFrames_.load(); }
  // Envelope failures from addresses without an active connection: dropped
  // without a ban or a reply.
  uint64_t UnprovenEnvelopeFailures() const { return unprovenFailures_.load(); }
  // Lines left out by the limit on lines about unproven datagrams.
  uint64_t SuppressedLines() { return dropLines_.Suppressed(); }

  void CheckFastPacketInterval(const nodeid::TicketID& tid);
  bool DropFastPacketInterval(const nodeid::TicketID& tid);
  void RemoveTimeoutFastPacketInterval();

  uint32_t getNewMsgId(const SessionPtr& session);

  // The listening task's handling of one datagram (also the entry of the
  // fuzz target and of tests); the bytes are copied where they outlive it.
  void processDatagram(types::ByteView datagram, const UDPAddr& from);

  // ---- connections and sessions ----
  using IntAddr = netsub::prober::peer::IntAddr;
  using Endpoint = netsub::prober::peer::Endpoint;
  // The connection of the peer id (in progress, or established under its
  // key) or, without an id, of the address. `lock` false: the caller holds
  // connsMtx.
  ConnPtr getConn(const nodeid::NodeID* nodeId, const UDPAddr* addr, bool lock);
  ConnPtr GetConn(const nodeid::NodeID* nodeId, const UDPAddr* addr) { return getConn(nodeId, addr, true); }
  Result<ConnPtr> getCreateConn(bool toBoot, bool addHolePunchers, bool drum, const nodeid::NodeID* nodeId,
                                const UDPAddr* addr, const std::optional<IntAddr>& intAddr,
                                const std::optional<Endpoint>& bootViewAddr, int32_t forwardedPort,
                                udpx::ConnCallback callback);
  Result<ConnPtr> GetCreateConn(bool toBoot, bool drum, const nodeid::NodeID* nodeId, const UDPAddr* addr,
                                const std::optional<IntAddr>& intAddr, const std::optional<Endpoint>& bootViewAddr,
                                int32_t forwardedPort, udpx::ConnCallback callback) {
    return getCreateConn(toBoot, true, drum, nodeId, addr, intAddr, bootViewAddr, forwardedPort, std::move(callback));
  }
  Result<ConnPtr> GetCreateConn2(bool toBoot, bool drum, const netsub::prober::peer::Endpoint2& ep,
                                 udpx::ConnCallback cb) override;
  // Removes the connection and makes a new one to the same peer at addr.
  ConnPtr resetConn(const ConnPtr& conn, const UDPAddr& addr, bool addHolePunchers);
  std::pair<ConnPtr, SessionPtr> getConnAndSession(uint32_t sid);
  SessionPtr getSession(const ConnPtr& conn, udpx::MsgDeliveryType dt, const nodeid::TicketID* tid, bool create,
                        bool sendOffer);
  SessionPtr getReadySession(const ConnPtr& conn, udpx::MsgDeliveryType dt, const nodeid::TicketID* tid);
  void removeSession(const SessionPtr& session, bool connSessionsLock);
  bool HasSession(const ConnPtr& conn, const nodeid::TicketID* tid, bool readyOnly) override;
  void SetSessionClosedByRemoteCB(const ConnPtr& conn, const nodeid::TicketID* tid,
                                  udpx::SessionClosedByRemoteCB cb) override;
  void closeSession(const SessionPtr& session, bool byRemote);
  void CloseSession(const ConnPtr& conn, const nodeid::TicketID* tid) override;
  void ProcessSessionOffer(const ConnPtr& conn, const udpx::SessionMakingData& data);
  void ProcessSessionAnswer(const ConnPtr& conn, const udpx::SessionMakingData& data);
  void ProcessAliveSessions(const ConnPtr& conn, const std::vector<uint32_t>& ids);
  void SetPeerConn(const ConnPtr& conn);
  // Snapshots of the tables (tests and the processing pass).
  std::vector<ConnPtr> ConnsInProgress();
  std::vector<ConnPtr> ConnsEstablished();
  // An established connection to the node that the manager has not
  // removed and whose hole punching is done.
  bool HasLiveConn(const nodeid::NodeID& id);
  size_t SessionCount();
  // Sessions that just became ready, oldest first.
  std::deque<SessionPtr> TakeReadySessions();

  // ---- hole punchers (table operations) ----
  std::shared_ptr<udpx::UDPHolePuncher> getHolePuncher(const ConnPtr& conn, const UDPAddr& addr, bool create,
                                                       bool asInitiator, bool drum, bool resetAddr);
  void addHolePunchers(const ConnPtr& conn, bool drum, const UDPAddr* addr, const std::optional<IntAddr>& intAddr,
                       const std::optional<Endpoint>& bootViewAddr, int32_t forwardedPort);
  void removeHolePuncher(const std::shared_ptr<udpx::UDPHolePuncher>& hp);
  void removeAllConnHolePunchers(const ConnPtr& conn);
  size_t HolePuncherCount();
  // The hole-puncher step of the processing pass: sends due packets, ends
  // done and expired hole punchers, runs connection callbacks and removes
  // connections whose hole punching failed.
  void processHolePunchers(types::LocalTime now);
  // A hole-punching packet as this manager sends it (tests).
  std::optional<types::Bytes> holePunchPacket(const ConnPtr& conn, uint8_t phase);

  // ---- sending (sender task) ----
  void processConns();
  void sendPayload(udpx::UDPPayload payload);
  // Queues the payload in a session that is not ready yet, without its
  // connection (the session's own is used when it is sent).
  void parkPayload(udpx::UDPSession& session, udpx::UDPPayload payload);
  void sendByPacket(const SessionPtr& session, const udpx::UDPPayload& payload);
  bool sendPacket(const SessionPtr& session, uint32_t msgId, uint32_t packetIdx, uint32_t packetCount,
                  types::ByteView body, uint16_t debug);
  void saveForwardingPacket(const ConnPtr& conn, const nodeid::TicketID& tid, types::Bytes datagram);
  void forwardPackets();
  void sendForwardingPacket(const UDPAddr& addr, const SessionPtr& session, types::Bytes datagram);

  // ---- windows ----
  std::shared_ptr<SenderWindow> getSenderWindow(const SessionPtr& session, bool create);
  std::shared_ptr<ReceiverWindow> getReceiverWindow(const SessionPtr& session);
  void removeSenderWindow(const SessionPtr& session);
  void removeReceiverWindow(const SessionPtr& session);
  void processWindows();
  void processAck(const SessionPtr& session, uint8_t ack, bool fromNak);
  void processNak(const SessionPtr& session, uint8_t nak);
  void setAck(const SessionPtr& session, uint8_t ack);
  void sendAck(const SessionPtr& session, uint8_t ack);
  void sendNak(const SessionPtr& session, uint8_t ack);
  void DebugSessionLog();

  // The clock (local time in nanoseconds); tests replace it before Start.
  std::function<types::LocalTime()> Now = [] { return types::GetCurrentTime(); };
  // The number of message workers (set before Start).
  size_t MessageWorkers = 0;

  ISessionNode* node() const { return ic_; }
  // The own id and endpoint of log lines.
  nodeid::NodeID ownId() const;
  std::string ownEndpoint() const;

 protected:
  // Hooks of the transport's later stages; the manager calls them from its
  // tasks. The base forms do what a manager without connections does.
  virtual void processHolePunchPacket(types::Bytes datagram, const UDPAddr& from, uint8_t phase, uint32_t peerConnId,
                                      uint32_t sessionId, types::LocalTime now);
  // Frames of type 10 or more with both ids set (after the envelope check).
  virtual void processWindowFrame(types::ByteView datagram, const UDPAddr& from);
  // True when an active connection of this manager (hole punched with the
  // signed key exchange) uses the address: only such an address can be
  // banned, after repeated envelope failures.
  virtual bool answeredChallenge(const UDPAddr& a);
  // An authenticated frame came from the address: its envelope failures
  // are forgotten.
  void clearEnvelopeFailures(const UDPAddr& a);
  // An error report about a datagram from `from` that proves nothing of its
  // sender, within the limits of droplog.h.
  template <class... A>
  void reportUnproven(const UDPAddr& from, netsub::prober::utils::FormatAt format, const A&... args) {
    ReportUnproven(dropLines_, from, Now(), format, args...);
  }

  explicit SessionMgr(std::unique_ptr<IDatagramSocket> sock);

 private:
  friend class SenderWindow;
  void listenLoop();
  // A bad checksum or a ban notice from the address.
  void noteEnvelopeFailure(const UDPAddr& a);
  void senderLoop();
  void receiverLoop();
  void messageWorker();
  // An acknowledgement ('f') or negative acknowledgement ('h') frame now.
  void sendControlFrame(const SessionPtr& session, uint8_t ack, uint8_t ptype);
  void processDataFrame(const ConnPtr& conn, const SessionPtr& session, types::ByteView d, const UDPAddr& from,
                        bool dontProcessMsg);
  void processDataFrames(ReceiverWindow& w, uint8_t end, bool dontProcessMsg);
  void markAccepted(const ConnPtr& conn, const SessionPtr& session);
  Result<ConnPtr> createConn(bool toBoot, bool addHolePunchers, bool drum, const nodeid::NodeID* nodeId,
                             const UDPAddr* addr, const std::optional<IntAddr>& intAddr,
                             const std::optional<Endpoint>& bootViewAddr, int32_t forwardedPort,
                             udpx::ConnCallback callback);
  // Caller holds connsMtx for writing; the disconnect event is posted by
  // flushDisconnects once the caller has released it.
  void removeConn(const ConnPtr& conn, bool signal = true);
  void flushDisconnects();
  SessionPtr createSession(const ConnPtr& conn, udpx::MsgDeliveryType dt, const nodeid::TicketID* tid);
  void sendSessionControl(const ConnPtr& conn, pxenv::CMD_TYPE cmd, const udpx::SessionMakingData& data);
  bool checkIds(const ConnPtr& conn, uint32_t peerConnId, uint32_t sessionId, uint32_t peerSessionId);
  void tidyUpHolePunchers(const ConnPtr& conn, uint8_t phase, const std::shared_ptr<udpx::UDPHolePuncher>& keep);
  struct HolePunchData;
  void processOfferAnswer(const ConnPtr& conn, const HolePunchData& d, bool answer, types::LocalTime t);
  void runConnCallbacks(const ConnPtr& conn, bool ok);
  void addOrResetHolePuncher(const ConnPtr& conn, bool drum, UDPAddr a, types::LocalTime first, types::LocalTime t0);

  std::vector<ConnPtr> connsInProgress_;
  std::unordered_map<std::string, ConnPtr> connsEstablished_;
  std::shared_mutex connsMtx_;
  std::unordered_map<uint32_t, SessionPtr> sessions_;
  std::shared_mutex sessionsMtx_;
  std::deque<SessionPtr> readySessions_;
  std::mutex readySessionsMu_;
  std::vector<std::shared_ptr<udpx::UDPHolePuncher>> holePunchers_;
  std::shared_mutex holePunchersMtx_;
  std::deque<udpx::ForwardingPacket> forwardingPackets_;
  std::mutex forwardingMu_;
  uint32_t lastMsgId_ = 0xFFFFFFFF, lastPacketIdx_ = 0xFFFFFFFF;
  std::mutex lastMsgPacketMutex_;
  std::mutex disconnectsMu_;
  std::vector<ChangedNode> pendingDisconnects_;
  // Sessions of removed connections. The payloads and packets waiting in
  // them hold their connection (a cycle through the connection's sessions);
  // the sender task, the one user of those lists, drops them on its next
  // pass, and Stop drops what is left once every task has ended.
  std::vector<SessionPtr> removedSessions_;
  std::mutex removedSessionsMu_;
  void dropRemovedSessionQueues();
  // Takes the port off the ones HeldInThisProcess counts (once).
  void releaseHeldPort();
  void deliver(AssembledMsg m);
  bool stopped() const;

  ISessionNode* ic_ = nullptr;
  nodeid::NodeID nodeId_{};
  UDPAddr addr_;
  int heldPort_ = 0;  // the port counted by HeldInThisProcess, 0 for none (under the held ports' lock)
  std::unique_ptr<IDatagramSocket> ludp_;

 public:
  std::deque<AssembledMsg> msgQue;  // guarded by msgQueMu
  std::mutex msgQueMu;

 private:
  std::mutex senderWaitMu_, receiverWaitMu_;
  std::condition_variable senderWaitCv_, receiverWaitCv_;
  WakeSignal wakeSender_, wakeProcessConns_, wakeMsg_;
  std::atomic<bool> exitSender_{false}, exitReceiver_{false}, exitListen_{false};
  std::shared_mutex mu_;  // socket writes and the session debug step
  std::vector<std::thread> tasks_;
  std::atomic<int> running_{0};

  SenderWindowManager senderWindowManager_;
  ReceiverWindowManager receiverWindowManager_;

  struct {
    std::mutex Mu;
    std::map<std::string, PtimerLite> Nodes;
  } bannedAddrMap_;
  struct EnvelopeFailures {
    int count = 0;
    types::LocalTime first = 0;
  };
  struct {
    std::mutex Mu;
    std::unordered_map<std::string, EnvelopeFailures> Nodes;
  } failingAddrs_;
  std::atomic<size_t> failingAddrCount_{0};  // size of failingAddrs_.Nodes, read without its lock
  std::atomic<uint64_t> disagreeingFrames_{0}, unprovenFailures_{0};
  DropLineLimiter dropLines_;
  struct FastPacketInterval {
    PtimerLite Life;
    bool Expired = false;
  };
  struct {
    std::mutex Mu;
    std::map<nodeid::TicketID, FastPacketInterval> Nodes;
  } fastPacketIntervalMap_;
  types::LocalTime TimeSessionDebugLog_ = 0;

  // Message workers.
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::deque<AssembledMsg> poolQue_;
  bool poolStop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qc::network::peerxnet::pxnet
