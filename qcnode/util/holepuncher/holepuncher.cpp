/*
 * Answers UDP datagrams so that peers learn their public addresses, singly or in groups that share
 * a key. Loop repeats Pass, which reads one datagram and gives it to HandleDatagram; that checks
 * the checksum and picks a handler by mode and message type. Handlers reply through answer and
 * SendPacket after spend has charged the destination's byte budget. The group and budget tables
 * are used without a lock, so a single thread must make all the passes. Run starts one such thread
 * per server, and Stop ends them.
 */
#include "util/holepuncher/holepuncher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::util::holepuncher {

namespace {

constexpr unsigned kLevel = 5;
constexpr unsigned kLevelMinor = 9;
constexpr size_t kChecksumSize = 4;
// These sizes leave out the checksum, which is cut off before a handler sees the message.
constexpr size_t kRequestBody = 1 + KEY_SIZE + ADDR_SIZE;  // 39
constexpr size_t kKeyBody = 1 + KEY_SIZE;                  // 33
constexpr int64_t kSecond = 1000000000;

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> t{};
  // Entry i is what eight shifts make of byte i, with the constant xored in when a set bit drops
  // out. For i = 128, seven plain shifts give 1 and the eighth gives 0xD5828281.
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xD5828281u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

template <class... A>
void logf(unsigned level, clog::FormatAt format, const A&... args) {
  clog::Printf(clog::CL_HolePuncher, level, false, format, args...);
}

template <class... A>
void toStdout(std::string_view format, const A&... args) {
  const std::string line = strfmt::Sprintf(format, args...);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string keyText(const Key& k) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * k.size());
  for (uint8_t b : k) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Skips the type byte and copies KEY_SIZE bytes unchecked, so callers must compare the message
// size first.
Key keyOf(ByteView msg) {
  Key k;
  std::memcpy(k.data(), msg.data() + 1, KEY_SIZE);
  return k;
}

// The port is left out, so all ports of one address draw on the same budget.
uint32_t budgetKey(const UdpAddr& a) {
  return (uint32_t(a.IP[12]) << 24) | (uint32_t(a.IP[13]) << 16) | (uint32_t(a.IP[14]) << 8) | a.IP[15];
}

void put(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

// Holds the servers that Run started, with their tasks.
struct Running {
  // Guards servers. Stop swaps the vector out under it and joins with the lock released.
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<Server>, std::thread>> servers;
};
Running& running() {
  static Running* r = new Running();  // never destroyed: tasks may outlive static destruction
  return *r;
}

}  // namespace

// Starts from all ones and returns the complement, so empty input gives 0.
uint32_t Crc32q(ByteView data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

UdpAddr UdpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  UdpAddr u;
  // Bytes 10 and 11 carry the mark by which IPText knows an IPv4 address.
  u.IP[10] = 0xff;
  u.IP[11] = 0xff;
  u.IP[12] = a;
  u.IP[13] = b;
  u.IP[14] = c;
  u.IP[15] = d;
  u.Port = port;
  return u;
}

// Addresses without the IPv4 prefix are printed as eight hex groups with no shortening of zeros,
// so ::1 comes out as 0:0:0:0:0:0:0:1.
std::string UdpAddr::IPText() const {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(IP.data(), mapped, 12) == 0)
    return strfmt::Sprintf("%d.%d.%d.%d", IP[12], IP[13], IP[14], IP[15]);
  std::string out;
  for (size_t i = 0; i < 16; i += 2) {
    if (i) out += ':';
    out += strfmt::Sprintf("%x", (unsigned(IP[i]) << 8) | IP[i + 1]);
  }
  return out;
}

Addr6 AddrForm(const UdpAddr& a) {
  return Addr6{a.IP[12], a.IP[13], a.IP[14], a.IP[15], static_cast<uint8_t>(a.Port >> 8), static_cast<uint8_t>(a.Port)};
}

// A steady clock keeps changes of the system time from expiring groups. Nanoseconds match kSecond,
// and a clock passed to the constructor must use the same unit.
int64_t Server::steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Server::Server(std::unique_ptr<PacketConn> conn, HpProtocolType pt, Clock clock)
    : conn_(std::move(conn)), pt_(pt), clock_(clock) {}

// Puts the checksum of data in front of it, high byte first, as HandleDatagram expects on input.
// The packet is built before the lock is taken, so mu_ is held just for the write.
Error Server::SendPacket(const UdpAddr& to, ByteView data) {
  Bytes out;
  out.reserve(kChecksumSize + data.size());
  const uint32_t c = Crc32q(data);
  out.push_back(static_cast<uint8_t>(c >> 24));
  out.push_back(static_cast<uint8_t>(c >> 16));
  out.push_back(static_cast<uint8_t>(c >> 8));
  out.push_back(static_cast<uint8_t>(c));
  put(out, data);
  std::unique_lock g(mu_);
  Error err = conn_->WriteTo(out, to);
  if (err) logf(kLevel, "ERROR: HolePuncher can not send packet\n");
  return err;
}

// A token bucket per address, counted in bytes. Tokens come back at SEND_BUDGET_RATE per second up
// to SEND_BUDGET_BURST, worked out from the time since the last call, so no timer is needed.
// Returns false without charging when the answer costs more than is left.
bool Server::spend(const UdpAddr& to, size_t bytes) {
  const int64_t now = clock_();
  const uint32_t k = budgetKey(to);
  auto it = budgets_.find(k);
  if (it == budgets_.end()) {
    if (budgets_.size() >= MAX_BUDGETS) {
      // Records that have refilled carry nothing: forget them.
      std::erase_if(budgets_, [&](const auto& kv) {
        return kv.second.tokens + double(now - kv.second.at) * SEND_BUDGET_RATE / double(kSecond) >= SEND_BUDGET_BURST;
      });
      // With the table still full, an unknown address is refused rather than pushing out one that
      // still owes tokens.
      if (budgets_.size() >= MAX_BUDGETS) return false;
    }
    it = budgets_.emplace(k, Budget{SEND_BUDGET_BURST, now}).first;
  }
  Budget& b = it->second;
  // Elapsed time is held at zero or above, so a clock that steps back can't take tokens away.
  b.tokens = std::min(SEND_BUDGET_BURST, b.tokens + double(std::max<int64_t>(0, now - b.at)) * SEND_BUDGET_RATE / double(kSecond));
  b.at = now;
  if (b.tokens < double(bytes)) return false;
  b.tokens -= double(bytes);
  return true;
}

namespace {
// Sends an answer when the destination's budget allows it.
bool answer(Server& s, const UdpAddr& to, ByteView msg, bool budgetOk, std::atomic<uint64_t>& dropped) {
  if (!budgetOk) {
    dropped.fetch_add(msg.size() + kChecksumSize);
    return false;
  }
  return !s.SendPacket(to, msg);
}
}  // namespace

// Sends type, key and result code: 1 + 32 + 1 = 34 bytes, charged as 38 with the checksum.
void Server::sendResult(const UdpAddr& to, const Key& key, uint8_t type, uint8_t result) {
  Bytes msg;
  msg.reserve(kKeyBody + 1);
  msg.push_back(type);
  put(msg, key);
  msg.push_back(result);
  answer(*this, to, msg, spend(to, msg.size() + kChecksumSize), budgetDropped_);
}

// Malformed datagrams get no answer, only a line of output or nothing at all. The size test must
// come first, since the checksum is read from the first four bytes.
void Server::HandleDatagram(ByteView data, const UdpAddr& from) {
  const std::string ip = from.IPText();
  if (data.size() < kChecksumSize) {
    toStdout("ERROR: HolePuncher received less 4byte [%s:%d]\n", ip, from.Port);
    return;
  }
  const uint32_t got = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
  const ByteView msg = data.subspan(kChecksumSize);
  const uint32_t want = Crc32q(msg);
  if (got != want) {
    toStdout("ERROR: HolePuncher received wrong crc from [%s:%d] : %x != %x\n", ip, from.Port, got, want);
    return;
  }
  // Four zero bytes get this far, because the checksum of an empty message is 0. Reading msg[0]
  // would then run past the end.
  if (msg.empty()) return;  // a checksum and no message
  const uint8_t type = msg[0];
  // A message type that belongs to the other mode falls through to the unknown-message log.
  if (pt_ == HPT_SINGLE && type == HMT_REQUEST_SINGLE) return handleSingle(msg, from);
  if (pt_ == HPT_GROUP) {
    switch (type) {
      case HMT_REQUEST_HOST:
      case HMT_REQUEST:
        return handleRequest(type, msg, from);
      case HMT_UNREQUEST:
        return handleUnrequest(msg, from);
      case HMT_KEEPALIVE:
        return handleKeepalive(msg, from);
      default:
        break;
    }
  }
  logf(kLevel, "ERROR: HolePuncher received unknown message (0x%02x)\n", unsigned(type));
}

void Server::handleSingle(ByteView msg, const UdpAddr& from) {
  if (msg.size() != 1) {
    logf(kLevel, "ERROR: HolePuncher : HMT_REQUEST_SINGLE : invalid packet size : %d\n", msg.size());
    return;
  }
  const std::string ip = from.IPText();
  logf(kLevel, "HolePuncher received HMT_REQUEST_SINGLE from [%s:%d]\n", ip, from.Port);
  Bytes out{HMT_RESPONSE_SINGLE};
  put(out, AddrForm(from));
  if (answer(*this, from, out, spend(from, out.size() + kChecksumSize), budgetDropped_))
    logf(kLevel, "HolePuncher responses to [%s:%d]\n", ip, from.Port);
}

// Opens a group for a host or joins the sender to an existing one. The sender gets the full member
// list, and each other member is told of the sender. A host that repeats its request while the
// group lives is refused with HR_FAIL_ALREADY_KEY.
void Server::handleRequest(uint8_t type, ByteView msg, const UdpAddr& from) {
  if (msg.size() != kRequestBody) {
    logf(kLevel, "ERROR: HolePuncher : HMT_REQUEST : invalid packet size : %d != %d\n", kRequestBody, msg.size());
    return;
  }
  const Key key = keyOf(msg);
  const std::string kt = keyText(key), ip = from.IPText();
  Addr6 priv;
  std::memcpy(priv.data(), msg.data() + kKeyBody, ADDR_SIZE);
  logf(kLevel, "HolePuncher received HMT_REQUEST(%d) [%s] from [%s:%d]\n", int(type), kt, ip, from.Port);
  const int64_t now = clock_();

  auto it = reqMap_.find(key);
  // A new group is built here and enters reqMap_ only after the checks below, so a refused request
  // leaves no empty group behind.
  Requesters fresh;
  Requesters* group = nullptr;
  if (type == HMT_REQUEST_HOST) {
    if (it != reqMap_.end()) {
      sendResult(from, key, HMT_RESPONSE, HR_FAIL_ALREADY_KEY);
      logf(kLevel, "HolePuncher received HMT_REQUEST_HOST [%s] from host [%s:%d] but already key\n", kt, ip, from.Port);
      return;
    }
    // This refusal is only logged; the sender gets no answer.
    if (reqMap_.size() >= MAX_GROUPS) {
      logf(kLevel, "ERROR: HolePuncher : HMT_REQUEST_HOST : too many groups\n");
      return;
    }
    fresh.host = from;
    fresh.lastAct = now;
    group = &fresh;
  } else {
    if (it == reqMap_.end()) {
      sendResult(from, key, HMT_RESPONSE, HR_FAIL_KEY_NOT_EXIST);
      logf(kLevel, "HolePuncher received HMT_REQUEST [%s] from host [%s:%d] but key not exist\n", kt, ip, from.Port);
      return;
    }
    group = &it->second;
  }
  if (group->requesters.size() >= MAX_REQUESTER) {
    logf(kLevel, "ERROR: HolePuncher : HMT_REQUEST : too many requesters\n");
    sendResult(from, key, HMT_RESPONSE, HR_FAIL_TOO_MANY_REQUEST);
    return;
  }
  const Addr6 pub = AddrForm(from);
  // A sender that is already listed has its entry overwritten, which refreshes its private address
  // and its time.
  group->requesters[pub] = RequesterAddr{priv, from, now};
  // Moving fresh leaves it emptied, so group must point to the stored copy from here on.
  if (type == HMT_REQUEST_HOST) group = &reqMap_.emplace(key, std::move(fresh)).first->second;

  Bytes add{HMT_RESPONSE_ADD};
  put(add, key);
  put(add, pub);
  put(add, priv);

  const Addr6 hostPub = AddrForm(group->host);
  // The layout is type, key, member count, index s of the sender, index h of the host, then 12
  // bytes per member: public and private address. Two members make 36 + 24 = 60 bytes.
  Bytes resp{HMT_RESPONSE};
  put(resp, key);
  resp.push_back(static_cast<uint8_t>(group->requesters.size()));
  const size_t indexAt = resp.size();
  // Placeholders that the loop fills in once it meets each entry.
  resp.push_back(0);  // s
  resp.push_back(0);  // h
  size_t i = 0;
  // The list and both indexes come from the same walk, so they agree. If the host comes first and
  // the sender second, s is 1 and h is 0.
  for (const auto& [mpub, m] : group->requesters) {
    put(resp, mpub);
    put(resp, m.privateAddr);
    if (mpub == pub) resp[indexAt] = static_cast<uint8_t>(i);
    if (mpub == hostPub) resp[indexAt + 1] = static_cast<uint8_t>(i);
    // The test for the sender stands first, so spend isn't charged for a notice that will not be
    // sent. A member over its budget misses the notice, but the loop goes on to the others.
    if (mpub != pub && answer(*this, m.addr, add, spend(m.addr, add.size() + kChecksumSize), budgetDropped_))
      logf(kLevel, "HolePuncher responses a ip to [%s:%d] additionally\n", m.addr.IPText(), m.addr.Port);
    ++i;
  }
  if (answer(*this, from, resp, spend(from, resp.size() + kChecksumSize), budgetDropped_))
    logf(kLevel, "HolePuncher responses %d ips to [%s:%d] s= %d, h= %d\n", group->requesters.size(), ip, from.Port,
         int(resp[indexAt]), int(resp[indexAt + 1]));
}

// Takes a member out of its group. No answer is sent, whatever the outcome.
void Server::handleUnrequest(ByteView msg, const UdpAddr& from) {
  if (msg.size() != kKeyBody) {
    logf(kLevel, "ERROR: HolePuncher : HMT_REQUEST : invalid packet size : %d != %d\n", kKeyBody, msg.size());
    return;
  }
  const Key key = keyOf(msg);
  const std::string kt = keyText(key), ip = from.IPText();
  logf(kLevel, "HolePuncher received HMT_UNREQUEST [%s] from [%s:%d]\n", kt, ip, from.Port);
  auto it = reqMap_.find(key);
  if (it == reqMap_.end()) return;
  Requesters& group = it->second;
  const Addr6 pub = AddrForm(from);
  if (pub == AddrForm(group.host)) {
    // Anyone can send from the host's address: the group ends when the
    // host's keep-alives stop, not on this datagram.
    logf(kLevel, "HolePuncher received HMT_UNREQUEST [%s] from host [%s:%d]: the group ends when its keep-alives stop\n",
         kt, ip, from.Port);
    return;
  }
  if (group.requesters.erase(pub) != 0) {
    logf(kLevel, "HolePuncher delete [%s:%d]\n", ip, from.Port);
    if (group.requesters.empty()) {
      reqMap_.erase(it);
      logf(kLevel, "HolePuncher delete key[%s] by emptying\n", kt);
    }
  }
}

// Refreshes the sender's own entry if it has one, and the whole group only if the sender is the
// host. A plain member therefore gets HR_FAIL_KEEPALIVE_IAMNOTHOST even though its time was
// renewed.
void Server::handleKeepalive(ByteView msg, const UdpAddr& from) {
  if (msg.size() != kKeyBody) {
    logf(kLevel, "ERROR: HolePuncher : HMT_KEEPALIVE : invalid packet size : %d != %d\n", kKeyBody, msg.size());
    return;
  }
  const Key key = keyOf(msg);
  const std::string kt = keyText(key), ip = from.IPText();
  logf(kLevel, "HolePuncher received HMT_KEEPALIVE [%s] from [%s:%d]\n", kt, ip, from.Port);
  uint8_t result;
  auto it = reqMap_.find(key);
  if (it == reqMap_.end()) {
    result = HR_FAIL_KEEPALIVE_ALREADY_DELETED;
    logf(kLevel, "HolePuncher received HMT_KEEPALIVE [%s] from [%s:%d] but already deleted\n", kt, ip, from.Port);
  } else {
    Requesters& group = it->second;
    const int64_t now = clock_();
    const Addr6 pub = AddrForm(from);
    if (auto m = group.requesters.find(pub); m != group.requesters.end()) m->second.lastAct = now;
    if (pub == AddrForm(group.host)) {
      // Apart from creation, this is where the group's time moves on, so members alone can't keep
      // a group alive.
      group.lastAct = now;
      result = HR_SUCCESS_KEEPALIVE;
      logf(kLevel, "HolePuncher received HMT_KEEPALIVE [%s] from host [%s:%d]\n", kt, ip, from.Port);
    } else {
      result = HR_FAIL_KEEPALIVE_IAMNOTHOST;
      logf(kLevel, "HolePuncher received HMT_KEEPALIVE [%s] from [%s:%d] but not host\n", kt, ip, from.Port);
    }
  }
  sendResult(from, key, HMT_ANS_KEEPALIVE, result);
}

// Drops groups whose host has gone silent, members included, then silent members of the remaining
// groups.
void Server::CleanUp() {
  const int64_t now = clock_();
  for (auto it = reqMap_.begin(); it != reqMap_.end();) {
    Requesters& g = it->second;
    if (now - g.lastAct >= REQ_TIME_OUT * kSecond) {
      logf(kLevelMinor, "HolePuncher clear requesters of key [%s]\n", keyText(it->first));
      // erase returns the next entry, so the loop must not advance again.
      it = reqMap_.erase(it);
      continue;
    }
    const Addr6 hostPub = AddrForm(g.host);
    std::erase_if(g.requesters, [&](const auto& kv) {
      // The host's own entry is spared, since its life is tied to the group's; without it the h
      // index would have nothing to point to.
      return kv.first != hostPub && now - kv.second.lastAct >= MEMBER_TIME_OUT * kSecond;
    });
    ++it;
  }
  // A refilled record equals the one spend would create afresh, so dropping it changes no verdict.
  std::erase_if(budgets_, [&](const auto& kv) {
    return kv.second.tokens + double(now - kv.second.at) * SEND_BUDGET_RATE / double(kSecond) >= SEND_BUDGET_BURST;
  });
}

// One turn of the loop. False means that the connection has been closed and the loop must end; a
// read timeout returns true, so that stop_ is looked at again.
bool Server::Pass() {
  if (stop_.load()) {
    logf(kLevelMinor, "HolePuncher's listenLoop terminated.\n");
    conn_->Close();
    return false;
  }
  // Counted before the read, so timeouts count as well and the clean-up still runs when no
  // datagrams come in.
  if (++passes_ % CLEAR_COUNT == 0) {
    CleanUp();
    // Reads and resets the counter in one step, so nothing added in between is lost.
    if (const uint64_t d = budgetDropped_.exchange(0))
      logf(kLevel, "HolePuncher dropped %d answer bytes over the send budget\n", d);
  }
  std::array<uint8_t, UDP_PACKET_SIZE> buf;
  PacketConn::ReadResult r = conn_->ReadFrom(buf, readWait);
  switch (r.status) {
    case PacketConn::ReadStatus::Timeout:
      return true;
    case PacketConn::ReadStatus::Failed:
      logf(kLevel, "ERROR: HolePuncher can not read: %s\n", r.err.text());
      conn_->Close();
      return false;
    case PacketConn::ReadStatus::Ok:
      break;
  }
  // The view points into buf, which ends with this call, so handlers copy out whatever they keep.
  HandleDatagram(ByteView(buf.data(), r.n), r.from);
  return true;
}

void Server::listenLoopGroup() {
  while (Pass()) {
  }
}

void Server::listenLoopSingle() {
  while (Pass()) {
  }
}

// Both loops do the same; what differs by mode is decided in HandleDatagram.
void Server::Loop() {
  if (pt_ == HPT_GROUP)
    listenLoopGroup();
  else
    listenLoopSingle();
}

Result<std::unique_ptr<Server>> newServer(int port, HpProtocolType pt) {
  auto conn = ListenUDP("0.0.0.0", port);
  if (!conn.ok()) return conn.error();
  return std::make_unique<Server>(std::move(*conn), pt);
}

// Returns as soon as the thread is started. A bad mode or a port that can't be opened is reported
// before any thread exists.
Error Run(HpProtocolType pt) {
  if (pt != HPT_GROUP && pt != HPT_SINGLE) return Error::Text("invalid hole punch protocol");
  auto s = newServer(HOLE_PUNCH_UDP_PORT, pt);
  if (!s.ok()) {
    logf(kLevel, "ERROR: can not start HolePuncher: %s\n", s.error().text());
    return s.error();
  }
  std::shared_ptr<Server> server(std::move(*s));
  Running& r = running();
  std::lock_guard g(r.mu);
  // The lambda holds its own share of the server, so the object lives at least as long as its
  // loop.
  r.servers.emplace_back(server, std::thread([server] { server->Loop(); }));
  return Error();
}

// Blocks until the loops have ended. A second call finds an empty list and returns at once.
void Stop() {
  std::vector<std::pair<std::shared_ptr<Server>, std::thread>> servers;
  {
    Running& r = running();
    std::lock_guard g(r.mu);
    servers.swap(r.servers);
  }
  // All servers are told to stop before the first join, so their last read waits overlap instead
  // of adding up.
  for (auto& [s, t] : servers) s->Stop();
  for (auto& [s, t] : servers)
    if (t.joinable()) t.join();
}

}  // namespace qc::util::holepuncher
