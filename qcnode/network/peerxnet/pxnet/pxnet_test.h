// Test helpers of the session manager: a recording node, a manager on the
// fake network whose later stages record what reaches them, and sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/pxnet/dgram.h"
#include "network/peerxnet/pxnet/sessionmgr.h"
#include "network/peerxnet/pxnet/window.h"

namespace qc::network::peerxnet::pxnet::testing {

inline UDPAddr Addr(uint8_t last, int port) { return UDPAddr{types::Bytes{127, 0, 0, last}, port}; }

// An airport of the given connections.
inline AirportTrack MakeAirport(udpx::ConnPtr guest, udpx::ConnPtr transit, udpx::ConnPtr host) {
  AirportTrack a;
  a.Guest = std::move(guest);
  a.Transit = std::move(transit);
  a.Host = std::move(host);
  return a;
}

class RecordingTracks : public IFastTrackTable {
 public:
  void MarkTicketAsExpired(const nodeid::TicketID& tid) override {
    std::lock_guard<std::mutex> g(mu);
    expired.push_back(tid);
  }
  std::vector<nodeid::TicketID> Expired() {
    std::lock_guard<std::mutex> g(mu);
    return expired;
  }
  std::optional<AirportTrack> GetAirport(const nodeid::TicketID& tid) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = airports.find(tid);
    if (it == airports.end()) return std::nullopt;
    return it->second;
  }
  void SetAirport(const nodeid::TicketID& tid, const AirportTrack& a) override {
    std::lock_guard<std::mutex> g(mu);
    airports[tid] = a;
  }
  // The guest's place is taken only by the ticket's named guest.
  std::optional<AirportTrack> AdmitGuest(const nodeid::TicketID& tid, const udpx::ConnPtr& conn) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = airports.find(tid);
    if (it == airports.end() || it->second.Guest || !it->second.GuestID ||
        !fast_track::ConnIsPeer(conn, *it->second.GuestID))
      return std::nullopt;
    it->second.Guest = conn;
    return it->second;
  }
  void DoCallbacksForReceiving(const nodeid::TicketID& tid) override {
    std::lock_guard<std::mutex> g(mu);
    receiving.push_back(tid);
  }
  std::mutex mu;
  std::vector<nodeid::TicketID> expired, receiving;
  std::map<nodeid::TicketID, AirportTrack> airports;
};

class FakeChannel : public ITicketChannel {
 public:
  bool IsExiting() const override { return exiting; }
  bool IsInitialized() const override { return initialized; }
  bool AcceptsConn(const udpx::ConnPtr& c) const override {
    for (auto& m : members)
      if (m == c) return true;
    return false;
  }
  bool exiting = false, initialized = true;
  std::vector<udpx::ConnPtr> members;
};
class FakeChannels : public ITicketChannels {
 public:
  std::shared_ptr<ITicketChannel> Get(const nodeid::TicketID& tid) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = channels.find(tid);
    return it == channels.end() ? nullptr : it->second;
  }
  std::mutex mu;
  std::map<nodeid::TicketID, std::shared_ptr<FakeChannel>> channels;
};

class FakeNode : public ISessionNode {
 public:
  explicit FakeNode(uint8_t idByte = 1) {
    auto k = nodeid::NewNodeID();
    if (k.ok()) {
      id = k->id;
      sk = k->sk;
      pk = k->pk;
    }
    (void)idByte;
  }
  // A node with the given keys (fuzz targets: one pair for the whole run).
  explicit FakeNode(const nodeid::NodeKeys& k) : sk(k.sk), pk(k.pk), id(k.id) {}
  types::Bytes SecretKey() const override { return sk; }
  types::Bytes PublicKey() const override { return pk; }
  void PostDisconnect(const ChangedNode& ev) override {
    if (onDisconnect) onDisconnect(ev);
    std::lock_guard<std::mutex> g(evMu);
    disconnects.push_back(ev);
  }
  // The payloads queued on this node's send queue.
  std::vector<udpx::UDPPayload> TakeQueued() {
    std::vector<udpx::UDPPayload> out;
    while (auto p = udpx::Pop(std::string(reinterpret_cast<const char*>(id.data()), id.size()))) out.push_back(std::move(*p));
    return out;
  }
  types::Bytes sk, pk;
  std::function<void(const ChangedNode&)> onDisconnect;
  std::mutex evMu;
  std::vector<ChangedNode> disconnects;
  nodeid::NodeID GetNodeID() const override { return id; }
  udpx::ISessionMgr* GetISessionMgr() override { return nullptr; }
  netsub::prober::peer::Peer Self() const override {
    netsub::prober::peer::Peer p;
    p.ID = id;
    return p;
  }
  void SignalSenders() override {
    signals++;
    if (onSignal) onSignal();
  }
  std::function<void()> onSignal;
  std::string String() const override { return "fake node"; }
  int32_t ConnectedState() const override { return state.load(); }
  IFastTrackTable* TicketTracks() override { return &tracks; }
  ITicketChannels* TicketChannels() override { return &channels; }

  nodeid::NodeID id{};
  std::atomic<int32_t> state{1};
  std::atomic<int> signals{0};
  RecordingTracks tracks;
  FakeChannels channels;
};

// A manager whose later stages record what the envelope hands on.
class ProbeMgr : public SessionMgr {
 public:
  explicit ProbeMgr(std::unique_ptr<IDatagramSocket> s) : SessionMgr(std::move(s)) {}
  std::vector<types::Bytes> windowFrames, holePunch;
  std::vector<UDPAddr> connAddrs;  // addresses of active connections
  std::mutex mu;
  // An authenticated frame from `a` reached the window stage.
  void Authenticated(const UDPAddr& a) { clearEnvelopeFailures(a); }

 protected:
  void processWindowFrame(types::ByteView d, const UDPAddr&) override {
    std::lock_guard<std::mutex> g(mu);
    windowFrames.emplace_back(d.begin(), d.end());
  }
  void processHolePunchPacket(types::Bytes d, const UDPAddr&, uint8_t, uint32_t, uint32_t, types::LocalTime) override {
    std::lock_guard<std::mutex> g(mu);
    holePunch.push_back(std::move(d));
  }
  bool answeredChallenge(const UDPAddr& a) override {
    std::lock_guard<std::mutex> g(mu);
    for (auto& c : connAddrs)
      if (c == a) return true;
    return false;
  }
};

// The clock of a test, in nanoseconds.
struct TestClock {
  std::atomic<types::LocalTime> t{1'000'000'000'000};
  void Advance(int64_t ns) { t += ns; }
};
inline constexpr int64_t MSEC = 1'000'000;
inline constexpr int64_t SECOND = 1'000'000'000;

// A manager on the fake network at `at`, serving `node`, on the test's clock.
inline std::unique_ptr<SessionMgr> TestMgr(FakeNet& net, const UDPAddr& at, FakeNode& node, TestClock& clock) {
  auto m = SessionMgr::WithSocket(std::move(net.Open(at)).value());
  m->SetCNode(&node);
  m->Now = [&clock] { return clock.t.load(); };
  return m;
}

// The message of a payload taken from a node's send queue, as the peer
// reads it (no key, so neither encrypted nor checked for it).
inline Result<msgx::Msg> QueuedMsg(const udpx::UDPPayload& p) {
  if (!p.Msg) return Error::Text("no message");
  auto enc = msgx::EncryptMsg(*p.Msg, nullptr);
  if (!enc.ok()) return enc.error();
  types::Bytes raw;
  auto r = enc->NewReader();
  while (r.Len() > 0) {
    auto part = r.Next(1 << 20);
    raw.insert(raw.end(), part.begin(), part.end());
  }
  return msgx::MsgIn(raw, nullptr, nodeid::NodeID{});
}

// Hands a session-control message (offer, answer, keep-alive) that reached
// the node to its manager, as the node's handlers do; false for any other.
inline bool HandleSessionControl(SessionMgr& mgr, const udpx::ConnPtr& c, const msgx::Msg& m) {
  if (m.Type == pxenv::CMD_SESSION_OFFER || m.Type == pxenv::CMD_SESSION_ANSWER) {
    udpx::SessionMakingData d;
    if (msgx::DecodeContent(m.Content, d)) return true;
    if (m.Type == pxenv::CMD_SESSION_OFFER) {
      mgr.ProcessSessionOffer(c, d);
    } else {
      mgr.ProcessSessionAnswer(c, d);
    }
    return true;
  }
  if (m.Type == pxenv::CMD_KEEPALIVE_NEW) {
    udpx::AliveSessions a;
    if (!msgx::DecodeContent(m.Content, a)) mgr.ProcessAliveSessions(c, a.Data);
    return true;
  }
  return false;
}

// Hole punching from a running manager to the running manager of node
// `peer` at `addr`: the connection once punched, or none after `limit`.
inline udpx::ConnPtr ConnectManagers(SessionMgr& a, const nodeid::NodeID& peer, const UDPAddr& addr,
                                     std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  auto r = a.GetCreateConn(false, false, &peer, &addr, std::nullopt, std::nullopt, 0, [&](const udpx::ConnPtr&, bool ok) {
    std::lock_guard<std::mutex> g(mu);
    connected = ok;
    cv.notify_all();
  });
  if (!r.ok()) return nullptr;
  std::unique_lock<std::mutex> g(mu);
  if (!cv.wait_for(g, limit, [&] { return connected; })) return nullptr;
  return *r;
}

// The i-th datagram of a flood that anyone can send to a node whose live
// session has the local id `sessionId` on a connection whose peer's id is
// `peerConnId`. Seven kinds in turn, none proving who sent it: connection id
// 0, session id 0 outside hole punching, an unknown session, random bytes or
// a frame with a bad checksum (by turns), a ban notice, the live session's
// ids with a wrong frame hash, and a hole-punching packet that does not
// parse. `envelopeFailure`: the checksum is wrong or it is a ban notice, so
// the receiver counts it as an envelope failure.
struct ForgedDatagram {
  types::Bytes data;
  bool envelopeFailure = false;
};
inline ForgedDatagram MakeForgedDatagram(size_t i, uint32_t peerConnId, uint32_t sessionId) {
  auto frame = [](uint8_t type, uint32_t connId, uint32_t sid, size_t len) {
    types::Bytes f(len, 0x33);
    writeFrontData(f, FrontData{type, connId, sid});
    return f;
  };
  ForgedDatagram g;
  switch (i % 7) {
    case 0:
      g.data = AddCRC(frame(pxenv::PTYPE_DATA, 0, 7, FRAME_HEADER_SIZE));
      break;
    case 1:
      g.data = AddCRC(frame(pxenv::PTYPE_DATA, 5, 0, FRAME_HEADER_SIZE));
      break;
    case 2:
      g.data = AddCRC(frame(pxenv::PTYPE_ACK, 5, sessionId + 1 + uint32_t(i), FRAME_HEADER_SIZE));
      break;
    case 3:
      if ((i / 7) % 2 == 0) {
        uint64_t x = uint64_t(i) * 0x9E3779B97F4A7C15ull + 1;  // a splitmix64 stream seeded by i
        auto next = [&x] {
          uint64_t z = (x += 0x9E3779B97F4A7C15ull);
          z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
          z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
          return z ^ (z >> 31);
        };
        g.data.resize(CRC_SIZE + 1 + next() % 300);
        for (auto& b : g.data) b = uint8_t(next());
        if (InternetChecksumXor(types::ByteView(g.data).subspan(CRC_SIZE)) == getU32(g.data.data())) g.data[0] ^= 1;
      } else {
        g.data = AddCRC(frame(pxenv::PTYPE_DATA, 5, 7, FRAME_HEADER_SIZE));
        g.data[0] ^= 0x5A;
      }
      g.envelopeFailure = true;
      break;
    case 4:
      g.data = types::Bytes{0, 0, 0, uint8_t(BAN_NOTICE)};
      g.envelopeFailure = true;
      break;
    case 5:
      g.data = AddCRC(frame(pxenv::PTYPE_DATA, peerConnId, sessionId, FRAME_HEADER_SIZE + DATA_HEADER_SIZE + 8));
      break;
    default:
      g.data = AddCRC(frame(3, 5, 0, FRONT_DATA_SIZE + 20));
      break;
  }
  return g;
}

// Keeps the checksum settings of a test and restores them.
struct EnvGuard {
  uint32_t nid = pxenv::NETWORK_ID, mid = pxenv::MINOR_ID;
  bool crc = pxenv::ALLOW_CRC, verify = pxenv::VERIFY_MSG_FRAME;
  ~EnvGuard() {
    pxenv::NETWORK_ID = nid;
    pxenv::MINOR_ID = mid;
    pxenv::ALLOW_CRC = crc;
    pxenv::VERIFY_MSG_FRAME = verify;
  }
};

// A ready session (ids set) on a new connection towards `peer`.
struct TestSession {
  udpx::ConnPtr conn;
  SessionPtr session;
};
inline TestSession MakeReadySession(FakeNode& node, const UDPAddr& peer, uint32_t sid, uint32_t peerSid,
                                    std::optional<nodeid::TicketID> ticket = std::nullopt) {
  TestSession t;
  t.conn = udpx::UDPConn::Make(&node, peer, 0x01020304);
  t.conn->SetEncKey(types::Bytes(32, 7));
  t.session = std::make_shared<udpx::UDPSession>(t.conn, udpx::MDT_NORMAL, ticket, sid);
  t.session->PeerSessionId = peerSid;
  t.session->Ready = true;
  return t;
}

}  // namespace qc::network::peerxnet::pxnet::testing
