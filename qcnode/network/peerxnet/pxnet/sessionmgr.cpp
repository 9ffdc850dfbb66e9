/*
 * Runs the life of a session manager from opening its socket to shutdown, and moves datagrams and
 * messages between its threads. The listening thread checks each datagram and passes it to the
 * hole-punching or window hook. Complete messages come back through msgQue, where receiverLoop
 * moves them to poolQue_ for the workers to decode. Outgoing work runs on the sender thread,
 * driven by a tick or by wake signals, and socket writes go through WriteToUDP, which refuses
 * banned addresses. SetCNode has to come before Start, because the sender and receiver loops end
 * at once while there is no connected node.
 */
#include "network/peerxnet/pxnet/sessionmgr.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "network/netsub/prober/utils/utils.h"
#include "network/netsub/pxstat/pxstat.h"
#include "network/peerxnet/netutil/netutil.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/taskstat/taskstat.h"
#include "network/peerxnet/pxnet/window.h"

namespace qc::network::peerxnet::pxnet {

namespace pxlog = netsub::prober::utils;

namespace {
constexpr int64_t SEC = 1000000000;
constexpr int64_t BAN_INTERVAL = 600 * SEC;
constexpr int64_t FAST_PACKET_LIFE = 30 * SEC;
constexpr int64_t FAST_PACKET_GONE = 60 * SEC;
constexpr int64_t BAN_SWEEP_EVERY = 7 * SEC;
constexpr int64_t FAST_SWEEP_EVERY = 10 * SEC;
constexpr auto READ_TIMEOUT = std::chrono::seconds(3);
constexpr auto SENDER_TICK = std::chrono::milliseconds(10);

// The ports that managers on real sockets of this process hold, with how
// many hold each (a v4 and a v6 socket can share a number).
std::mutex& heldPortsMu() {
  static std::mutex mu;
  return mu;
}
std::map<int, int>& heldPorts() {
  static std::map<int, int> ports;
  return ports;
}
}  // namespace

bool SessionMgr::HeldInThisProcess(int port) {
  std::lock_guard lk(heldPortsMu());
  return heldPorts().count(port) > 0;
}

Result<std::unique_ptr<SessionMgr>> SessionMgr::newSessionMgr(std::string_view networkname, int port,
                                                             std::string_view host) {
  bool v6;
  if (networkname == "udp") {
    v6 = false;
  } else if (networkname == "udp6") {
    v6 = true;
  } else {
    return Error::Text("unknown networkname");
  }
  auto sock = OpenUDPSocket(v6, port, host);
  if (!sock.ok()) return sock.error();
  std::unique_ptr<SessionMgr> m = WithSocket(std::move(sock).value());
  // The port is taken from the socket, not from the argument, so a port chosen by the system for a
  // request of 0 is counted too. Managers made by WithSocket never get here and keep heldPort_ at
  // 0.
  if (m->addr_.Port > 0) {
    std::lock_guard lk(heldPortsMu());
    m->heldPort_ = m->addr_.Port;
    ++heldPorts()[m->heldPort_];
  }
  return m;
}

std::unique_ptr<SessionMgr> SessionMgr::WithSocket(std::unique_ptr<IDatagramSocket> sock) {
  // The constructor is protected, so make_unique could not reach it.
  return std::unique_ptr<SessionMgr>(new SessionMgr(std::move(sock)));
}

SessionMgr::SessionMgr(std::unique_ptr<IDatagramSocket> sock) : ludp_(std::move(sock)) {
  addr_ = ludp_->LocalAddr();
  // The two sender signals share one mutex and condition, so senderLoop can wait for both at once.
  // Binding happens here because Post dereferences these pointers and may be called before Start.
  wakeSender_.Bind(&senderWaitMu_, &senderWaitCv_);
  wakeProcessConns_.Bind(&senderWaitMu_, &senderWaitCv_);
  wakeMsg_.Bind(&receiverWaitMu_, &receiverWaitCv_);
}

SessionMgr::~SessionMgr() { Stop(); }

void SessionMgr::releaseHeldPort() {
  std::lock_guard lk(heldPortsMu());
  // Exchanging the port for 0 makes a second call harmless, as when the destructor runs Stop again
  // after an explicit Stop.
  const int port = std::exchange(heldPort_, 0);
  if (port == 0) return;
  auto it = heldPorts().find(port);
  // The entry goes only with its last holder. With two managers on one port the count falls from 2
  // to 1, and HeldInThisProcess still says true until the second one releases it.
  if (it != heldPorts().end() && --it->second == 0) heldPorts().erase(it);
}

nodeid::NodeID SessionMgr::ownId() const { return ic_ ? ic_->GetNodeID() : nodeid::NodeID{}; }
std::string SessionMgr::ownEndpoint() const { return ic_ ? ic_->Self().Endpoint.String() : addr_.String(); }
// A manager without a node counts as stopped, as does one whose node reports -1.
bool SessionMgr::stopped() const { return ic_ == nullptr || ic_->ConnectedState() == -1; }

std::optional<netsub::prober::peer::IntAddr> SessionMgr::GetLocalAddr() const {
  if (addr_.Port <= 0) return std::nullopt;
  netsub::prober::peer::IntAddr a;
  a.IPs = netutil::GetLocalIp();
  a.Port = addr_.Port;
  return a;
}

void SessionMgr::Start() {
  // Stop joins the threads but leaves them in tasks_, so this test blocks a second Start as well
  // as a restart after Stop.
  if (!tasks_.empty()) return;
  size_t n = MessageWorkers;
  if (n == 0) {
    unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown, which gives 3 workers here. Four
    // cores also give 3, and eight give 7.
    n = hw < 4 ? 3 : hw - 1;
  }
  for (size_t i = 0; i < n; i++) workers_.emplace_back([this] { messageWorker(); });
  auto run = [this](void (SessionMgr::*loop)(), const char* label) {
    std::optional<taskstat::ComplexKey> key;
    // The task counter is raised before the thread exists and lowered by the thread itself when
    // its loop returns. The key is captured by value because this lambda's locals are gone by
    // then.
    if (ic_) key = taskstat::Inc(*ic_, label);
    running_++;
    tasks_.emplace_back([this, loop, key] {
      (this->*loop)();
      if (key) key->Dec();
      running_--;
    });
  };
  run(&SessionMgr::senderLoop, "SessionMgr.senderLoop");
  run(&SessionMgr::receiverLoop, "SessionMgr.receiverLoop");
  run(&SessionMgr::listenLoop, "SessionMgr.Listen");
}

// Joins every thread of the manager, so it must not be called from one of them, ReceivedCallback
// included, since a thread cannot join itself.
void SessionMgr::Stop() {
  exitSender_ = true;
  {
    // Notifying under the mutex closes the gap between the loop's test of its predicate and its
    // sleep. Without the lock the notification could fall into that gap and be lost.
    std::lock_guard<std::mutex> g(senderWaitMu_);
    senderWaitCv_.notify_all();
  }
  exitReceiver_ = true;
  {
    std::lock_guard<std::mutex> g(receiverWaitMu_);
    receiverWaitCv_.notify_all();
  }
  exitListen_ = true;
  // Closing wakes a read under way, so the listening task ends at once.
  ludp_->Close();
  // The socket is closed: the port is no longer this process's.
  releaseHeldPort();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  {
    // The workers are stopped only after the receiver thread has been joined, so nothing adds to
    // poolQue_ any more. Messages still queued there are discarded.
    std::lock_guard<std::mutex> g(poolMu_);
    poolStop_ = true;
    poolCv_.notify_all();
  }
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  // Every task has ended: nothing waiting in a session can be sent any more,
  // and it would keep its connection (and the connection its sessions) alive.
  dropRemovedSessionQueues();
  // Sessions are gathered first and emptied after the table locks are released, so that whatever
  // the emptied lists let go of is not destroyed under those locks. A session found in both tables
  // is simply emptied twice.
  std::vector<SessionPtr> all;
  {
    std::shared_lock<std::shared_mutex> g(sessionsMtx_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  std::vector<ConnPtr> conns;
  {
    std::shared_lock<std::shared_mutex> g(connsMtx_);
    conns = connsInProgress_;
    for (auto& [k, c] : connsEstablished_) conns.push_back(c);
  }
  for (auto& c : conns) {
    std::shared_lock<std::shared_mutex> g(c->SessionsMtx);
    all.insert(all.end(), c->Sessions.begin(), c->Sessions.end());
    if (c->ManagerSession) all.push_back(c->ManagerSession);
  }
  for (auto& s : all) {
    s->InitPayloads.Init();
    s->InitForwardingPackets.Init();
  }
}

// ---- listening task ----

void SessionMgr::listenLoop() {
  types::LocalTime lastBanSweep = Now(), lastFastSweep = lastBanSweep;
  // One buffer serves every read, so a view of a datagram is valid only until the next ReadFrom.
  // Handlers that keep the bytes longer must copy them.
  std::vector<uint8_t> buf(MAX_DATAGRAM_SIZE);
  for (;;) {
    if (exitListen_) {
      ludp_->Close();
      return;
    }
    UDPAddr from;
    Result<size_t> n = ludp_->ReadFrom(buf, from, READ_TIMEOUT);
    if (!n.ok()) {
      // A timeout is normal on a quiet socket and just brings the loop back to test exitListen_.
      if (IsTimeout(n.error())) continue;
      if (IsClosed(n.error()) || exitListen_) return;
      // A read error of one datagram must not end the task: report it and
      // read on after a short pause.
      pxlog::PrintErrorAndReport("%.4x|%s: SessionMgr.Listen(): read error: %s, reading again\n", ownId(),
                                 ownEndpoint(), n.error().text());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (*n >= CRC_SIZE) processDatagram(types::ByteView(buf.data(), *n), from);
    types::LocalTime now = Now();
    if (now - lastBanSweep > BAN_SWEEP_EVERY) {
      lastBanSweep = now;
      RemoveTimeoutBannedAddr();
    }
    now = Now();
    if (now - lastFastSweep > FAST_SWEEP_EVERY) {
      lastFastSweep = now;
      RemoveTimeoutFastPacketInterval();
    }
  }
}

void SessionMgr::processDatagram(types::ByteView d, const UDPAddr& a) {
  const size_t n = d.size();
  if (n < CRC_SIZE) return;
  // With ALLOW_CRC off the checksum field is ignored, and ban notices are not recognized either.
  if (pxenv::ALLOW_CRC.load()) {
    const uint32_t c = getU32(d.data());
    // A datagram holding nothing but the checksum field has no content to verify. It is either a
    // ban notice or dropped.
    if (n == CRC_SIZE) {
      if (c == BAN_NOTICE) noteEnvelopeFailure(a);
      return;
    }
    if (InternetChecksumXor(d.subspan(CRC_SIZE)) != c) {
      noteEnvelopeFailure(a);
      return;
    }
  }
  if (n < CRC_SIZE + FRONT_DATA_SIZE) return;
  types::ByteView frame = d.subspan(CRC_SIZE);
  FrontData fd = readFrontData(frame);
  if (fd.connId == 0) {
    reportUnproven(a, "%.4x|%s: peerConnId is 0: ptype: %d, from %s\n", ownId(), ownEndpoint(), fd.ptype, a.String());
    return;
  }
  // This test comes before the one for a zero session id because hole-punching packets may carry
  // none. They are handed on as an owned copy of the whole datagram.
  if (pxenv::IsHolePunchingPacket(pxenv::PacketType(fd.ptype))) {
    processHolePunchPacket(types::Bytes(d.begin(), d.end()), a, fd.ptype, fd.connId, fd.sessionId, Now());
    return;
  }
  if (fd.sessionId == 0) {
    reportUnproven(a, "%.4x|%s: sessionId is 0 at non-hole-punching packet: ptype: %d, from %s\n", ownId(), ownEndpoint(),
                   fd.ptype, a.String());
    return;
  }
  // The hook gets the datagram with its checksum field still in front, not the stripped frame.
  processWindowFrame(d, a);
}

// A bad checksum or a ban notice proves nothing of its sender: from an
// address that never answered this node it is dropped unanswered; from the
// address of an active connection it counts, and only failures that go on
// for BAN_QUIET without an authenticated frame from there ban the address.
void SessionMgr::noteEnvelopeFailure(const UDPAddr& a) {
  // Failures from a banned address are not counted, so they neither extend the ban nor draw
  // another notice. Two nodes that ban each other therefore do not keep exchanging notices.
  if (IsBanned(a)) return;
  if (!answeredChallenge(a)) {
    unprovenFailures_++;
    return;
  }
  const std::string key = a.String();
  const types::LocalTime now = Now();
  {
    std::lock_guard<std::mutex> g(failingAddrs_.Mu);
    auto it = failingAddrs_.Nodes.find(key);
    if (it == failingAddrs_.Nodes.end()) {
      // A full table ignores new addresses rather than evicting one whose failures are already
      // being counted.
      if (failingAddrs_.Nodes.size() >= MAX_FAILING_ADDRS) return;
      it = failingAddrs_.Nodes.emplace(key, EnvelopeFailures{0, now}).first;
      failingAddrCount_ = failingAddrs_.Nodes.size();
    }
    EnvelopeFailures& f = it->second;
    f.count++;
    // Both limits must be met. With one failure a second starting at 0 s, the eighth comes at 7 s
    // and does nothing yet; the ban falls on the one at 30 s, the 31st.
    if (f.count < BAN_AFTER_FAILURES || now - f.first < BAN_QUIET) return;
    // Removing the entry makes counting start from zero once the ban has lapsed. The lock is
    // released before the send below, which takes the socket and ban locks.
    failingAddrs_.Nodes.erase(it);
    failingAddrCount_ = failingAddrs_.Nodes.size();
  }
  static const uint8_t notice[4] = {0, 0, 0, uint8_t(BAN_NOTICE)};
  // The notice has to go out before BanAddr, since WriteToUDP would refuse it afterwards.
  if (Error e = directSend(a, notice)) {
    pxlog::PrintError("%.4x: processWindowPacket(): error on s.directSend(): %s\n", ownId(), e.text());
  }
  BanAddr(a);
}

void SessionMgr::clearEnvelopeFailures(const UDPAddr& a) {
  // The usual case of no failing address costs neither the lock nor the building of the key. A
  // stale zero only leaves the entry in place until the next authenticated frame.
  if (failingAddrCount_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> g(failingAddrs_.Mu);
  failingAddrs_.Nodes.erase(a.String());
  failingAddrCount_ = failingAddrs_.Nodes.size();
}

size_t SessionMgr::FailingAddrCount() {
  std::lock_guard<std::mutex> g(failingAddrs_.Mu);
  return failingAddrs_.Nodes.size();
}

// ---- sender task ----

void SessionMgr::senderLoop() {
  auto nextTick = std::chrono::steady_clock::now() + SENDER_TICK;
  std::string key;
  while (!stopped()) {
    bool tick = false, conns = false, send = false;
    {
      std::unique_lock<std::mutex> g(senderWaitMu_);
      senderWaitCv_.wait_until(g, nextTick, [&] {
        return exitSender_.load() || wakeSender_.Pending() || wakeProcessConns_.Pending();
      });
      if (exitSender_) return;
      send = wakeSender_.Take();
      // A pending connection wake-up stays set when a send wake-up is taken, so the next turn of
      // the loop handles it without waiting.
      if (!send) conns = wakeProcessConns_.Take();
      if (!send && !conns) {
        auto now = std::chrono::steady_clock::now();
        if (now >= nextTick) {
          tick = true;
          // The next tick is counted from now, not from the missed time: after a pass of 35 ms one
          // tick follows, not three.
          nextTick = now + SENDER_TICK;  // ticks do not pile up
        }
      }
    }
    if (tick) {
      processConns();
      processWindows();
    } else if (conns) {
      processConns();
    } else if (send) {
      processConns();
      forwardPackets();
      nodeid::NodeID id = ownId();
      // The payload queue is looked up by the raw bytes of the node id, and the loop below drains
      // it completely.
      key.assign(reinterpret_cast<const char*>(id.data()), id.size());
      while (auto p = udpx::Pop(key)) sendPayload(std::move(*p));
      processWindows();
    }
  }
}

// ---- receiver task and message workers ----

void SessionMgr::receiverLoop() {
  while (!stopped()) {
    {
      std::unique_lock<std::mutex> g(receiverWaitMu_);
      receiverWaitCv_.wait(g, [&] { return exitReceiver_.load() || wakeMsg_.Pending(); });
      if (exitReceiver_) return;
      // The signal is cleared before the queue is swapped out. A message queued after the swap and
      // then posted sets it again, so it cannot be left waiting.
      wakeMsg_.Take();
    }
    std::deque<AssembledMsg> batch;
    {
      std::lock_guard<std::mutex> g(msgQueMu);
      batch.swap(msgQue);
    }
    for (auto& m : batch) {
      const int dt = m.Session ? int(m.Session->DeliveryType) : -1;
      // Both delivery types share one pool, so with several workers messages may finish in a
      // different order than they arrived. A message without a session has type -1 and is reported
      // and dropped.
      if (dt == udpx::MDT_NORMAL || dt == udpx::MDT_TIME_CRITICAL) {
        std::lock_guard<std::mutex> g(poolMu_);
        poolQue_.push_back(std::move(m));
        poolCv_.notify_one();
        continue;
      }
      ConnPtr c = m.Session ? m.Session->Conn.lock() : nullptr;
      pxlog::PrintErrorAndReport("%.4x|%s: unknown delivery type: %d for %s", ownId(), ownEndpoint(), dt,
                                 udpx::GetAddrStr(c.get()));
    }
  }
}

void SessionMgr::messageWorker() {
  for (;;) {
    AssembledMsg m;
    {
      std::unique_lock<std::mutex> g(poolMu_);
      poolCv_.wait(g, [&] { return poolStop_ || !poolQue_.empty(); });
      // Stopping takes precedence over a queue that still holds messages.
      if (poolStop_) return;
      m = std::move(poolQue_.front());
      poolQue_.pop_front();
    }
    // Decoding and the callback run outside poolMu_, so a slow callback holds up only its own
    // worker.
    deliver(std::move(m));
  }
}

void SessionMgr::deliver(AssembledMsg m) {
  // The session refers to its connection weakly. If the connection has gone since the message was
  // assembled, the message is dropped silently.
  ConnPtr conn = m.Session ? m.Session->Conn.lock() : nullptr;
  if (!conn) return;
  krypto::Cipher key = conn->DecKey();
  Result<msgx::Msg> msg = msgx::MsgIn(std::move(m.Total), key.get(), ownId());
  if (!msg.ok()) {
    pxlog::PrintError("%.4x|%s: failed to decode a msg from %s: %v\n", ownId(), ownEndpoint(), conn->GetAddrStr(),
                      msg.error());
    return;
  }
  ReceivedCallback(conn, *msg);
}

// ---- socket writes ----

Result<size_t> SessionMgr::WriteToUDP(types::ByteView d, const UDPAddr& addr) {
  // The exclusive lock lets one write through at a time. IsBanned takes the ban lock inside it, so
  // code holding the ban lock must not write to the socket.
  std::unique_lock<std::shared_mutex> g(mu_);
  if (IsBanned(addr)) return Error::Text("address is banned");
  if (d.size() > MAX_DATAGRAM_SIZE) {
    pxlog::PrintErrorAndReport("%.4x|%s: packet size is too big: %d for %s", ownId(), ownEndpoint(), d.size(),
                               addr.String());
  }
  return ludp_->WriteTo(d, addr);
}

Error SessionMgr::directSend(const UDPAddr& addr, types::ByteView d) {
  Result<size_t> r = WriteToUDP(d, addr);
  // The packet is counted even when the write failed or the address was banned.
  netsub::pxstat::AddDirectSentPacketStat(addr.String(), 1);
  return r.ok() ? Error{} : r.error();
}

// ---- bans ----

void SessionMgr::BanAddr(const UDPAddr& addr) {
  const std::string key = addr.String();
  pxlog::PrintErrorAndReport("%.4x|%s: BanAddr %s", ownId(), ownEndpoint(), key);
  std::lock_guard<std::mutex> g(bannedAddrMap_.Mu);
  auto& m = bannedAddrMap_.Nodes;
  const types::LocalTime now = Now();
  // Room is needed only for a new address; banning a listed one again just restarts its interval.
  // Lapsed bans go first, and the oldest live ban is given up only if the table is still full.
  if (m.size() >= MAX_BANNED_ADDRS && m.find(key) == m.end()) {
    std::erase_if(m, [&](const auto& e) { return now - e.second.checkpoint >= BAN_INTERVAL; });
    if (m.size() >= MAX_BANNED_ADDRS) {
      auto oldest = std::min_element(
          m.begin(), m.end(), [](const auto& x, const auto& y) { return x.second.checkpoint < y.second.checkpoint; });
      m.erase(oldest);
    }
  }
  auto& t = m[key];
  t.checkpoint = now;
  t.interval = BAN_INTERVAL;
}

bool SessionMgr::IsBanned(const UDPAddr& addr) {
  std::lock_guard<std::mutex> g(bannedAddrMap_.Mu);
  auto it = bannedAddrMap_.Nodes.find(addr.String());
  if (it == bannedAddrMap_.Nodes.end()) return false;
  // A ban lapses at exactly 600 s, and the lookup itself removes the entry. Correct answers thus
  // do not depend on the periodic sweep, which only frees memory.
  if (Now() - it->second.checkpoint < BAN_INTERVAL) return true;
  bannedAddrMap_.Nodes.erase(it);
  return false;
}

void SessionMgr::RemoveTimeoutBannedAddr() {
  const types::LocalTime now = Now();
  {
    std::lock_guard<std::mutex> g(bannedAddrMap_.Mu);
    std::erase_if(bannedAddrMap_.Nodes, [&](const auto& e) { return now - e.second.checkpoint > BAN_INTERVAL; });
  }
  // Failures of an address whose connection went quiet or away for good.
  std::lock_guard<std::mutex> g(failingAddrs_.Mu);
  // Age is measured from the first failure, not the latest, so a sweep makes a long, slow run of
  // failures start over.
  std::erase_if(failingAddrs_.Nodes, [&](const auto& e) { return now - e.second.first > BAN_INTERVAL; });
  failingAddrCount_ = failingAddrs_.Nodes.size();
}

size_t SessionMgr::BannedCount() {
  std::lock_guard<std::mutex> g(bannedAddrMap_.Mu);
  return bannedAddrMap_.Nodes.size();
}

// ---- fast-packet guard ----

void SessionMgr::CheckFastPacketInterval(const nodeid::TicketID& tid) {
  std::lock_guard<std::mutex> g(fastPacketIntervalMap_.Mu);
  auto [it, added] = fastPacketIntervalMap_.Nodes.try_emplace(tid);
  // Each call restarts the age of the ticket. The interval is set only for a new entry, and an
  // Expired mark already made stays until the entry is erased.
  it->second.Life.checkpoint = Now();
  if (added) it->second.Life.interval = FAST_PACKET_LIFE;
}

bool SessionMgr::DropFastPacketInterval(const nodeid::TicketID& tid) {
  std::lock_guard<std::mutex> g(fastPacketIntervalMap_.Mu);
  return fastPacketIntervalMap_.Nodes.erase(tid) > 0;
}

void SessionMgr::RemoveTimeoutFastPacketInterval() {
  std::lock_guard<std::mutex> g(fastPacketIntervalMap_.Mu);
  const types::LocalTime now = Now();
  for (auto it = fastPacketIntervalMap_.Nodes.begin(); it != fastPacketIntervalMap_.Nodes.end();) {
    FastPacketInterval& f = it->second;
    const int64_t age = now - f.Life.checkpoint;
    // An entry is marked in one sweep and erased in a later one, never both at once. Seen at ages
    // 29, 39, 49, 59 and 69 s, it is left alone, marked, kept twice and then erased.
    if (age >= f.Life.interval) {
      if (!f.Expired) {
        if ((it->first[0] & 1) != 0 && ic_ != nullptr) {
          // The call is made with the map's lock held, so the table must not call back into
          // CheckFastPacketInterval or DropFastPacketInterval, which would deadlock. Only tickets
          // whose first byte is odd are reported.
          if (IFastTrackTable* t = ic_->TicketTracks()) t->MarkTicketAsExpired(it->first);
        }
        f.Expired = true;
      } else if (age > FAST_PACKET_GONE) {
        it = fastPacketIntervalMap_.Nodes.erase(it);
        // erase has already returned the next entry, so the increment below must be skipped.
        continue;
      }
    }
    ++it;
  }
}

// ---- message ids ----

uint32_t SessionMgr::getNewMsgId(const SessionPtr& session) {
  (void)getSenderWindow(session, true);
  std::unique_lock<std::shared_mutex> g(senderWindowManager_.mutex);
  // The counter is shared by all sessions of this manager, so ids differ across sessions too,
  // until the 32-bit value wraps to 0.
  return senderWindowManager_.nextMsgId++;
}

void SessionMgr::DebugSessionLog() {
  std::unique_lock<std::shared_mutex> g(mu_);
  const types::LocalTime now = Now();
  if (now - TimeSessionDebugLog_ > 180 * SEC) TimeSessionDebugLog_ = now;
}

}  // namespace qc::network::peerxnet::pxnet
