/*
 * Exercises the hole-punch server by handing it hand-built datagrams and checking the bytes it
 * writes, its group table, its log lines and its byte budgets. Most tests use a fixture that joins
 * a server to an in-memory socket, a hand-moved clock and a recording logger, so time passes only
 * when a test advances it. Datagrams go straight to the handler, or are queued on the fake socket
 * and drained by loop passes. The loopback tests instead run the loop on a thread with real UDP
 * sockets and the real clock. Clock and logger are process-wide state, so tests must not depend on
 * an absolute time.
 */
#include "util/holepuncher/holepuncher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::util::holepuncher {
namespace {

// ---- helpers ----

Bytes withCrc(const Bytes& msg) {
  // The checksum covers the message alone and goes in front of it, high byte first. The one-byte
  // message {8} has checksum 0x15bd1b18 and becomes 15 bd 1b 18 08.
  const uint32_t c = Crc32q(msg);
  Bytes out(4 + msg.size());
  out[0] = uint8_t(c >> 24);
  out[1] = uint8_t(c >> 16);
  out[2] = uint8_t(c >> 8);
  out[3] = uint8_t(c);
  std::copy(msg.begin(), msg.end(), out.begin() + 4);
  return out;
}

Key keyN(uint8_t n) {
  Key k{};
  k.fill(n);
  return k;
}

Bytes request(uint8_t type, const Key& k, const Addr6& priv = {192, 168, 0, 9, 0x30, 0x39}) {
  Bytes m{type};
  m.insert(m.end(), k.begin(), k.end());
  m.insert(m.end(), priv.begin(), priv.end());
  return withCrc(m);
}

// Builds a leave or keep-alive, which carry no private address: a 33-byte message in a 37-byte
// datagram.
Bytes keyOnly(uint8_t type, const Key& k) {
  Bytes m{type};
  m.insert(m.end(), k.begin(), k.end());
  return withCrc(m);
}

// One recorded write. It owns its bytes, so it stays valid after the server's send buffer is gone.
struct Sent {
  Bytes data;
  UdpAddr to;
};

// An in-memory socket: datagrams queued by the test are read in order; the
// server's writes are recorded.
class FakeConn final : public PacketConn {
 public:
  // Tests push into this queue and clear the writes directly. Neither has a lock, so this socket
  // fits only tests that drive the server from their own thread.
  std::deque<std::pair<Bytes, UdpAddr>> in;
  std::vector<Sent> out;
  bool closed = false;

  // Never blocks: an empty queue reports that the wait ran out at once, which does not end the
  // loop, so a test can call Pass freely.
  ReadResult ReadFrom(std::span<uint8_t> buf, std::chrono::milliseconds) override {
    ReadResult r;
    if (in.empty()) {
      r.status = ReadStatus::Timeout;
      return r;
    }
    // The pair is moved into a local before the pop destroys the queue's element; binding a
    // reference here would leave it dangling.
    auto [d, from] = std::move(in.front());
    in.pop_front();
    r.status = ReadStatus::Ok;
    // A datagram longer than the buffer loses its tail, as a UDP read does, and n holds the
    // shortened length.
    r.n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), r.n, buf.begin());
    r.from = from;
    return r;
  }
  Error WriteTo(ByteView data, const UdpAddr& to) override {
    out.push_back({Bytes(data.begin(), data.end()), to});
    return Error();
  }
  UdpAddr LocalAddr() const override { return UdpAddr::V4(127, 0, 0, 1, HOLE_PUNCH_UDP_PORT); }
  void Close() override { closed = true; }

  // Matches IP and port, so it picks out the answers to one client.
  std::vector<Sent> SentTo(const UdpAddr& a) const {
    std::vector<Sent> r;
    for (const auto& s : out)
      if (s.to == a) r.push_back(s);
    return r;
  }
  // Matches the IP and ignores the port, because the send budget is kept per destination IP: all
  // ports of one address add up here.
  size_t BytesTo(const UdpAddr& a) const {
    size_t n = 0;
    for (const auto& s : out)
      if (s.to.IP == a.IP) n += s.data.size();
    return n;
  }
  size_t BytesOut() const {
    size_t n = 0;
    for (const auto& s : out) n += s.data.size();
    return n;
  }
};

// The server takes its clock as a plain function pointer, which can carry no state, so the fake
// time has to be global. It starts at 1000 s and is not reset between tests; they measure
// differences only.
std::atomic<int64_t> fakeNs{1000000000000};
int64_t fakeNow() { return fakeNs.load(); }
// Takes seconds and adds whole nanoseconds: 2.5 adds 2,500,000,000.
void advance(double seconds) { fakeNs.fetch_add(int64_t(seconds * 1e9)); }

// Records the lines handed to the categorised logger.
class Lines final : public clog::ILoggerRuntime {
 public:
  // Guarded by the mutex, since log lines may come from a thread other than the one that searches
  // them.
  std::vector<std::string> lines;
  std::mutex mu;
  void Print(clog::Bits, unsigned, std::string_view msg) override { add(std::string(msg)); }
  void Printf(clog::Bits, unsigned, std::string_view f, clog::Args a) override { add(strfmt::Format(f, a)); }
  // Keeps the message and drops the arguments, so Has cannot find values passed as structured
  // fields.
  void Printw(clog::Bits, unsigned, bool, std::string_view msg, clog::Args) override { add(std::string(msg)); }
  void RawPrint(std::string_view msg) override { add(std::string(msg)); }
  void RawPrintf(std::string_view f, clog::Args a) override { add(strfmt::Format(f, a)); }
  bool Has(std::string_view part) {
    std::lock_guard g(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  void add(std::string s) {
    std::lock_guard g(mu);
    lines.push_back(std::move(s));
  }
};

// The server owns the socket; conn is a plain pointer for looking inside it and is valid as long
// as s. conn must stay declared before s, since members are initialised in declaration order and s
// takes its socket from conn.
struct Fixture {
  FakeConn* conn;
  Server s;
  std::shared_ptr<Lines> log = std::make_shared<Lines>();

  explicit Fixture(HpProtocolType pt = HPT_GROUP) : conn(new FakeConn), s(std::unique_ptr<PacketConn>(conn), pt, &fakeNow) {
    clog::SetLoggerRuntime(log);
  }
  // Takes the recorder out of the process-wide logger, so later tests do not write into this
  // fixture's lines.
  ~Fixture() { clog::SetLoggerRuntime(nullptr); }
  // Goes round Pass, so no read happens and no tenth-pass clean-up runs; tests that feed this way
  // call CleanUp themselves.
  void Feed(const Bytes& d, const UdpAddr& from) { s.HandleDatagram(d, from); }
};

// A decoded HMT_RESPONSE success.
struct Response {
  // self and host are indexes into entries, and each entry holds a public address followed by the
  // private one.
  Key key{};
  int n = 0, self = 0, host = 0;
  std::vector<std::pair<Addr6, Addr6>> entries;
};
std::optional<Response> decodeResponse(const Bytes& d) {
  // A refusal also has this type but is only 38 bytes long, so it yields nullopt here. The length
  // test comes first so that the byte at 4 exists when it is read.
  if (d.size() < 40 || d[4] != HMT_RESPONSE) return std::nullopt;
  Response r;
  std::copy_n(d.begin() + 5, KEY_SIZE, r.key.begin());
  r.n = d[37];
  r.self = d[38];
  r.host = d[39];
  // The count must agree with the length exactly. Four entries need 40 + 12 * 4 = 88 bytes; this
  // also keeps the copies below inside the datagram.
  if (d.size() != 40 + 12 * size_t(r.n)) return std::nullopt;
  for (int i = 0; i < r.n; ++i) {
    Addr6 pub, priv;
    std::copy_n(d.begin() + 40 + 12 * i, 6, pub.begin());
    std::copy_n(d.begin() + 46 + 12 * i, 6, priv.begin());
    r.entries.push_back({pub, priv});
  }
  return r;
}

bool checksumOk(const Bytes& d) {
  if (d.size() < 4) return false;
  const uint32_t got = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
  return got == Crc32q(ByteView(d).subspan(4));
}

const UdpAddr kHost = UdpAddr::V4(203, 0, 113, 1, 4000);
UdpAddr member(uint8_t i) { return UdpAddr::V4(198, 51, 100, i, uint16_t(5000 + i)); }

// ---- checksum ----

TEST(Crc32q, CheckValues) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc32q(ByteView(reinterpret_cast<const uint8_t*>(digits.data()), digits.size())), 0xa9cc8179u);
  // With no input the initial 0xFFFFFFFF is only inverted, which gives 0.
  EXPECT_EQ(Crc32q({}), 0u);
  const uint8_t eight = 8;
  EXPECT_EQ(Crc32q(ByteView(&eight, 1)), 0x15bd1b18u);
  EXPECT_EQ(withCrc({8}), (Bytes{0x15, 0xbd, 0x1b, 0x18, 0x08}));
}

// ---- single mode ----

TEST(SingleMode, AnswersTheSendersAddress) {
  Fixture f(HPT_SINGLE);
  const UdpAddr from = UdpAddr::V4(10, 1, 2, 3, 0x7788);
  f.Feed({0x15, 0xbd, 0x1b, 0x18, 0x08}, from);
  ASSERT_EQ(f.conn->out.size(), 1u);
  const Bytes& d = f.conn->out[0].data;
  EXPECT_EQ(d.size(), 11u);
  EXPECT_TRUE(checksumOk(d));
  // After the checksum come type 9, the four IP bytes and the port high byte first. The two port
  // bytes differ, so a swapped order would show.
  EXPECT_EQ(Bytes(d.begin() + 4, d.end()), (Bytes{9, 10, 1, 2, 3, 0x77, 0x88}));
  EXPECT_EQ(f.conn->out[0].to, from);
  // A wrong size, and group messages, get nothing.
  f.Feed(withCrc({8, 0}), from);
  EXPECT_TRUE(f.log->Has("HMT_REQUEST_SINGLE : invalid packet size : 2"));
  f.Feed(request(HMT_REQUEST_HOST, keyN(1)), from);
  EXPECT_TRUE(f.log->Has("unknown message (0x01)"));
  EXPECT_EQ(f.conn->out.size(), 1u);
}

// ---- group mode ----

TEST(GroupMode, MalformedDatagramsAreDropped) {
  Fixture f;
  const UdpAddr from = member(1);
  f.Feed({0x15, 0xbd, 0x1b, 0x18, 0x08}, from);  // single request in group mode
  EXPECT_TRUE(f.log->Has("HolePuncher received unknown message (0x08)"));
  Bytes bad = request(HMT_REQUEST_HOST, keyN(1));
  bad[0] ^= 1;  // wrong checksum: dropped before the type is looked at
  f.Feed(bad, from);
  f.Feed({1, 2, 3}, from);
  // The checksum of nothing is 0, so this datagram is four zero bytes: its checksum is right, yet
  // there is no type byte to read.
  f.Feed(withCrc({}), from);  // a checksum and no message
  Bytes shortReq = request(HMT_REQUEST, keyN(1));
  shortReq.pop_back();
  // The old checksum is cut off and a new one made for the 38 remaining bytes; otherwise the
  // checksum test would drop the datagram before its size is looked at.
  f.Feed(withCrc(Bytes(shortReq.begin() + 4, shortReq.end())), from);
  EXPECT_TRUE(f.log->Has("HMT_REQUEST : invalid packet size : 39 != 38"));
  f.Feed(withCrc({HMT_KEEPALIVE, 1}), from);
  EXPECT_TRUE(f.log->Has("HMT_KEEPALIVE : invalid packet size : 33 != 2"));
  f.Feed(withCrc({HMT_UNREQUEST}), from);
  EXPECT_TRUE(f.log->Has("HMT_REQUEST : invalid packet size : 33 != 1"));
  EXPECT_TRUE(f.conn->out.empty());
  EXPECT_TRUE(f.s.Groups().empty());
}

TEST(GroupMode, HostJoinsAndResults) {
  Fixture f;
  const Key k = keyN(7);
  const Addr6 hostPriv{192, 168, 1, 2, 0x11, 0x22};
  f.Feed(request(HMT_REQUEST_HOST, k, hostPriv), kHost);
  ASSERT_EQ(f.conn->out.size(), 1u);
  auto r = decodeResponse(f.conn->out[0].data);
  ASSERT_TRUE(r);
  EXPECT_TRUE(checksumOk(f.conn->out[0].data));
  EXPECT_EQ(r->n, 1);
  EXPECT_EQ(r->self, 0);
  EXPECT_EQ(r->host, 0);
  EXPECT_EQ(r->entries[0].first, AddrForm(kHost));
  EXPECT_EQ(r->entries[0].second, hostPriv);
  // The key is logged as hex text.
  EXPECT_TRUE(f.log->Has("[0707070707070707070707070707070707070707070707070707070707070707] from [203.0.113.1:4000]"));

  // A second host request, from anyone, gets 254; a join to an unknown key 255.
  struct Case {
    // Each row is a request with the type and result its answer must carry. The rows run in order
    // against the group opened above, and none of them may change it.
    Bytes d;
    UdpAddr from;
    uint8_t type, result;
  } cases[] = {{request(HMT_REQUEST_HOST, k), kHost, HMT_RESPONSE, HR_FAIL_ALREADY_KEY},
               {request(HMT_REQUEST_HOST, k), member(9), HMT_RESPONSE, HR_FAIL_ALREADY_KEY},
               {request(HMT_REQUEST, keyN(8)), member(9), HMT_RESPONSE, HR_FAIL_KEY_NOT_EXIST},
               {keyOnly(HMT_KEEPALIVE, keyN(8)), member(9), HMT_ANS_KEEPALIVE, HR_FAIL_KEEPALIVE_ALREADY_DELETED},
               {keyOnly(HMT_KEEPALIVE, k), member(9), HMT_ANS_KEEPALIVE, HR_FAIL_KEEPALIVE_IAMNOTHOST},
               {keyOnly(HMT_KEEPALIVE, k), kHost, HMT_ANS_KEEPALIVE, HR_SUCCESS_KEEPALIVE}};
  for (const auto& c : cases) {
    f.conn->out.clear();
    f.Feed(c.d, c.from);
    ASSERT_EQ(f.conn->out.size(), 1u);
    const Bytes& d = f.conn->out[0].data;
    // Checksum 4, type 1, key 32 and result 1 make 38 bytes.
    ASSERT_EQ(d.size(), 38u);
    EXPECT_TRUE(checksumOk(d));
    EXPECT_EQ(d[4], c.type);
    EXPECT_EQ(Key(), Key());
    // The key sits at offset 5 in request and answer alike, so the same range of both is compared
    // to show that the answer names the key that was asked for.
    EXPECT_TRUE(std::equal(d.begin() + 5, d.begin() + 37, c.d.begin() + 5));
    EXPECT_EQ(d[37], c.result);
    EXPECT_EQ(f.conn->out[0].to, c.from);
  }
}

TEST(GroupMode, ThirdJoinerGetsFourAndEveryoneHearsOfIt) {
  Fixture f;
  const Key k = keyN(3);
  f.Feed(request(HMT_REQUEST_HOST, k), kHost);
  f.Feed(request(HMT_REQUEST, k), member(1));
  f.Feed(request(HMT_REQUEST, k), member(2));
  // Forgets the answers and notices of the earlier joins, so the counts below belong to the third
  // joiner alone.
  f.conn->out.clear();
  const Addr6 priv{10, 0, 0, 3, 0, 3};
  f.Feed(request(HMT_REQUEST, k, priv), member(3));
  // One ADD to each earlier member, then the response.
  ASSERT_EQ(f.conn->out.size(), 4u);
  for (const UdpAddr& a : {kHost, member(1), member(2)}) {
    auto s = f.conn->SentTo(a);
    ASSERT_EQ(s.size(), 1u);
    const Bytes& d = s[0].data;
    // Checksum 4, type 1, key 32 and two 6-byte addresses make 49 bytes, with the public address
    // at 37 and the private one at 43.
    ASSERT_EQ(d.size(), 49u);
    EXPECT_EQ(d[4], HMT_RESPONSE_ADD);
    const Addr6 pub = AddrForm(member(3));
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), d.begin() + 37));
    EXPECT_TRUE(std::equal(priv.begin(), priv.end(), d.begin() + 43));
  }
  auto mine = f.conn->SentTo(member(3));
  ASSERT_EQ(mine.size(), 1u);
  auto r = decodeResponse(mine[0].data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 4);
  // Looked up through the index in the answer, so the test does not depend on the order in which
  // members are listed.
  EXPECT_EQ(r->entries[size_t(r->self)].first, AddrForm(member(3)));
  EXPECT_EQ(r->entries[size_t(r->self)].second, priv);
  EXPECT_EQ(r->entries[size_t(r->host)].first, AddrForm(kHost));
  // A join does not renew the group; a member that joins again is replaced.
  f.Feed(request(HMT_REQUEST, k, {1, 1, 1, 1, 1, 1}), member(3));
  // Members are keyed by public address, so joining again from the same one overwrites the entry
  // and the count stays 4.
  EXPECT_EQ(f.s.Groups().at(k).requesters.size(), 4u);
  EXPECT_EQ(f.s.Groups().at(k).requesters.at(AddrForm(member(3))).privateAddr, (Addr6{1, 1, 1, 1, 1, 1}));
}

TEST(GroupMode, FullGroupRefusesAndChangesNothing) {
  Fixture f;
  const Key k = keyN(4);
  f.Feed(request(HMT_REQUEST_HOST, k), kHost);
  // The host already fills one of the 32 places, so members 1 to 31 fill the rest.
  for (uint8_t i = 1; i < MAX_REQUESTER; ++i) f.Feed(request(HMT_REQUEST, k), member(i));
  ASSERT_EQ(f.s.Groups().at(k).requesters.size(), MAX_REQUESTER);
  advance(10);  // let the send budgets refill
  f.conn->out.clear();
  f.Feed(request(HMT_REQUEST, k), member(200));
  ASSERT_EQ(f.conn->out.size(), 1u);
  EXPECT_EQ(f.conn->out[0].data.size(), 38u);
  // The refusal code is 0, so a zero result must not be read as success.
  EXPECT_EQ(f.conn->out[0].data[37], HR_FAIL_TOO_MANY_REQUEST);
  EXPECT_TRUE(f.log->Has("ERROR: HolePuncher : HMT_REQUEST : too many requesters"));
  EXPECT_EQ(f.s.Groups().at(k).requesters.count(AddrForm(member(200))), 0u);
}

TEST(GroupMode, CleanUpDropsSilentMembersAndGroups) {
  Fixture f;
  const Key k = keyN(5);
  f.Feed(request(HMT_REQUEST_HOST, k), kHost);
  f.Feed(request(HMT_REQUEST, k), member(1));
  f.Feed(request(HMT_REQUEST, k), member(2));
  // Together with the 0.5 s below this makes exactly 3 s of silence for member 1: reaching the
  // limit is enough to be dropped.
  advance(2.5);
  f.Feed(keyOnly(HMT_KEEPALIVE, k), member(2));  // result 3, but renews the member
  advance(0.5);
  f.s.CleanUp();  // member 1: 3 s silent; member 2: 0.5 s; the host stays
  const auto& g = f.s.Groups().at(k).requesters;
  EXPECT_EQ(g.size(), 2u);
  EXPECT_EQ(g.count(AddrForm(member(1))), 0u);
  EXPECT_EQ(g.count(AddrForm(kHost)), 1u);
  advance(56.9);  // 59.9 s after opening
  f.s.CleanUp();
  EXPECT_EQ(f.s.Groups().count(k), 1u);
  // Restarts the group's 60 s. The group is kept 59.9 s after this keep-alive and removed when the
  // next 0.1 s brings it to 60 s.
  f.Feed(keyOnly(HMT_KEEPALIVE, k), kHost);
  advance(59.9);
  f.s.CleanUp();
  EXPECT_EQ(f.s.Groups().count(k), 1u);
  advance(0.1);
  f.s.CleanUp();
  EXPECT_EQ(f.s.Groups().count(k), 0u);
  EXPECT_TRUE(f.log->Has("HolePuncher clear requesters of key [0505"));
}

TEST(GroupMode, LeaveOfAMemberAndOfTheHost) {
  Fixture f;
  const Key k = keyN(6);
  f.Feed(request(HMT_REQUEST_HOST, k), kHost);
  f.Feed(request(HMT_REQUEST, k), member(1));
  f.conn->out.clear();
  f.Feed(keyOnly(HMT_UNREQUEST, k), member(1));
  EXPECT_EQ(f.s.Groups().at(k).requesters.size(), 1u);
  EXPECT_TRUE(f.log->Has("HolePuncher delete [198.51.100.1:5001]"));
  f.Feed(keyOnly(HMT_UNREQUEST, keyN(99)), member(1));  // no group: nothing
  // From the host's address: the group stays until its keep-alives stop.
  f.Feed(keyOnly(HMT_UNREQUEST, k), kHost);
  EXPECT_EQ(f.s.Groups().count(k), 1u);
  EXPECT_TRUE(f.conn->out.empty());
  // The clock has not moved since the group was opened, so this brings it exactly to its time
  // limit.
  advance(REQ_TIME_OUT);
  f.s.CleanUp();
  EXPECT_EQ(f.s.Groups().count(k), 0u);
}

// ---- spoofed sources over the fake socket ----

TEST(Spoofing, SpoofedHostAddressDeletesNoGroup) {
  Fixture f;
  const Key k = keyN(10);
  f.Feed(request(HMT_REQUEST_HOST, k), kHost);
  for (uint8_t i = 1; i <= 5; ++i) f.Feed(request(HMT_REQUEST, k), member(i));
  // An attacker who knows the key sends leaves from the host's address.
  for (int i = 0; i < 20; ++i) {
    // Queued on the socket and handled by Pass, so the loop's own periodic clean-up takes part as
    // well.
    f.conn->in.push_back({keyOnly(HMT_UNREQUEST, k), kHost});
    advance(1);
    if (i % 10 == 0) f.Feed(keyOnly(HMT_KEEPALIVE, k), kHost);  // the real host keeps its group
    while (!f.conn->in.empty()) f.s.Pass();
  }
  ASSERT_EQ(f.s.Groups().count(k), 1u);
  // The host's last keep-alive came 11 s after the start and the clock now reaches 50 s: 39 s of
  // silence, below the 60 s limit.
  advance(30);
  f.s.CleanUp();
  EXPECT_EQ(f.s.Groups().count(k), 1u);
  f.conn->out.clear();
  f.Feed(request(HMT_REQUEST, k), member(50));
  auto r = decodeResponse(f.conn->SentTo(member(50)).at(0).data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries[size_t(r->host)].first, AddrForm(kHost));
}

TEST(Spoofing, SpoofedJoinsGetNoAmplifiedAnswer) {
  Fixture f;
  const Key k = keyN(11);
  f.Feed(request(HMT_REQUEST_HOST, k), kHost);
  // Host and 30 members make 31, which leaves one place free, so a join from the flood can be
  // accepted and announced to the whole group.
  for (uint8_t i = 1; i < 31; ++i) f.Feed(request(HMT_REQUEST, k), member(i));
  // The members stay: they keep alive as the flood goes on.
  const UdpAddr victim = UdpAddr::V4(192, 0, 2, 77, 53);
  f.conn->out.clear();
  size_t attackBytes = 0;
  for (int t = 0; t < 1000; ++t) {  // 100 spoofed joins per second for 10 s
    Bytes d = request(HMT_REQUEST, k);
    attackBytes += d.size();
    UdpAddr from = victim;
    // The ports 1000 to 1999 look like different clients to the group but share one budget, which
    // is kept by IP.
    from.Port = uint16_t(1000 + t);  // every port of the victim
    f.Feed(d, from);
    advance(0.01);
    if (t % 50 == 0)
      for (uint8_t i = 1; i < 31; ++i) f.Feed(keyOnly(HMT_KEEPALIVE, k), member(i));
    if (t % 100 == 0) f.s.CleanUp();
  }
  // Towards the victim, and towards every member, the server sent less than
  // the attacker did.
  EXPECT_LT(f.conn->BytesTo(victim), attackBytes);
  // The flood lasts 10 s; the bound grants one second more of refill, 16384 + 11 * 2048 = 38912
  // bytes. Keep-alive answers count towards it too.
  for (uint8_t i = 1; i < 31; ++i) EXPECT_LE(f.conn->BytesTo(member(i)), size_t(SEND_BUDGET_BURST + 11 * SEND_BUDGET_RATE));
  EXPECT_GT(f.s.BudgetDropped(), 0u);
  // Later spoofed joins of the flood get no answer at all.
  f.conn->out.clear();
  // Port 53 was not used in the flood, yet it draws on the same exhausted budget of that IP.
  f.Feed(request(HMT_REQUEST, k), victim);
  EXPECT_TRUE(f.conn->SentTo(victim).empty());
  // Another client is still served.
  f.Feed(request(HMT_REQUEST, k), UdpAddr::V4(100, 64, 0, 1, 9999));
  EXPECT_EQ(f.conn->SentTo(UdpAddr::V4(100, 64, 0, 1, 9999)).size(), 1u);
}

TEST(Spoofing, SpoofedSingleRequestsAreBounded) {
  Fixture f(HPT_SINGLE);
  const UdpAddr victim = UdpAddr::V4(192, 0, 2, 80, 123);
  size_t attack = 0;
  for (int i = 0; i < 20000; ++i) {
    f.Feed({0x15, 0xbd, 0x1b, 0x18, 0x08}, victim);
    attack += 5;
    advance(0.001);
  }
  // An answer of 11 bytes to a request of 5 would give 220000 bytes for 100000. Over 20 s the
  // budget allows at most 16384 + 20 * 2048 = 57344.
  EXPECT_LT(f.conn->BytesTo(victim), attack);
}

TEST(Spoofing, GroupCountIsBounded) {
  Fixture f;
  for (size_t i = 0; i < MAX_GROUPS + 100; ++i) {
    Key k{};
    // The counter fills the first bytes of the key, so every key is new and no request is refused
    // as a duplicate.
    std::memcpy(k.data(), &i, sizeof i);
    // Every request has its own source IP, so no budget runs out, and the clock stands still, so
    // no group expires. Only the cap can hold the number at 4096 of 4196.
    f.Feed(request(HMT_REQUEST_HOST, k), UdpAddr::V4(10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 1));
  }
  EXPECT_EQ(f.s.Groups().size(), MAX_GROUPS);
  EXPECT_TRUE(f.log->Has("too many groups"));
}

// Drops, duplicates and reorders on the way to the server: clients retry
// until answered; the group ends up with every client once, and every answer
// is well formed.
TEST(FakeNetwork, DropsDuplicatesReorders) {
  Fixture f;
  // The fixed seed repeats the same losses and order in every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const Key k = keyN(12);
  auto deliver = [&](const Bytes& d, const UdpAddr& from) {
    // Of the ten values 0 and 1 lose the datagram and 9 sends it twice: about 20 % lost and 10 %
    // doubled.
    const int r = int(rng() % 10);
    if (r < 2) return;  // dropped
    // Any position from the front to one past the end. The empty queue is handled apart from this
    // and draws no random number.
    const size_t at = f.conn->in.empty() ? 0 : rng() % (f.conn->in.size() + 1);
    f.conn->in.insert(f.conn->in.begin() + std::ptrdiff_t(at), {d, from});  // reordered
    if (r == 9) f.conn->in.push_back({d, from});                             // duplicated
  };
  std::vector<UdpAddr> clients = {kHost};
  for (uint8_t i = 1; i <= 12; ++i) clients.push_back(member(i));
  std::vector<bool> answered(clients.size(), false);
  for (int round = 0; round < 40; ++round) {
    for (size_t c = 0; c < clients.size(); ++c) {
      if (answered[c]) {
        // A member is dropped after 3 s of silence, which is six rounds of 0.5 s, so clients that
        // were answered must keep sending to stay in the group.
        deliver(keyOnly(HMT_KEEPALIVE, k), clients[c]);
        continue;
      }
      if (c > 0 && !answered[0]) continue;  // members wait for the group
      deliver(request(c == 0 ? HMT_REQUEST_HOST : HMT_REQUEST, k), clients[c]);
    }
    while (!f.conn->in.empty()) f.s.Pass();
    for (const auto& s : f.conn->out) {
      // Checked on every write, refusals included. Only a decoded success marks a client as
      // answered; a refused one tries again in the next round.
      ASSERT_TRUE(checksumOk(s.data));
      for (size_t c = 0; c < clients.size(); ++c)
        if (s.to == clients[c] && decodeResponse(s.data)) answered[c] = true;
    }
    f.conn->out.clear();
    advance(0.5);
  }
  for (size_t c = 0; c < clients.size(); ++c) EXPECT_TRUE(answered[c]) << c;
  const auto& g = f.s.Groups().at(k);
  // Thirteen: the host and 12 members. Doubled joins must not have added entries.
  EXPECT_EQ(g.requesters.size(), clients.size());
  EXPECT_EQ(g.host, kHost);
}

// ---- on loopback ----

class Client {
 public:
  Client() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The port was left 0 in the bind, so the system chose a free one; it has to be read back,
    // because the tests compare it with the address the server reports.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Client() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  void Send(const Bytes& d, uint16_t to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(to);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // One datagram, waiting at most 5 s.
  std::optional<Bytes> Recv() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    // Larger than any answer: a full group of 32 gives 40 + 12 * 32 = 424 bytes. The vector is
    // then cut to the length received.
    Bytes b(2048);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(size_t(n));
    return b;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Runs a server on its own thread with the real clock. The thread uses s, so it has to be joined
// before s is destroyed.
struct LoopbackServer {
  std::unique_ptr<Server> s;
  std::thread t;
  uint16_t port = 0;
  explicit LoopbackServer(HpProtocolType pt) {
    // Port 0 asks for any free port, so test runs do not collide; the number is read back below.
    auto c = ListenUDP("127.0.0.1", 0);
    EXPECT_TRUE(c.ok());
    s = std::make_unique<Server>(std::move(*c), pt);
    // Stop is seen only between passes, so a waiting read delays the join by up to this long; the
    // default would cost 3 s a test. It is set before the thread starts, as the loop reads it
    // without a lock.
    s->readWait = std::chrono::milliseconds(50);
    port = s->LocalAddr().Port;
    t = std::thread([this] { s->Loop(); });
  }
  ~LoopbackServer() {
    // Stop must come before the join, or the join would wait for a loop that keeps running.
    s->Stop();
    t.join();
  }
};

TEST(Loopback, SingleRequestGetsElevenBytes) {
  LoopbackServer srv(HPT_SINGLE);
  Client c;
  c.Send({0x15, 0xbd, 0x1b, 0x18, 0x08}, srv.port);
  auto got = c.Recv();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 11u);
  EXPECT_TRUE(checksumOk(*got));
  EXPECT_EQ((*got)[4], HMT_RESPONSE_SINGLE);
  EXPECT_EQ(Bytes(got->begin() + 5, got->end()), (Bytes{127, 0, 0, 1, uint8_t(c.Port() >> 8), uint8_t(c.Port())}));
}

TEST(Loopback, HostAndThreeJoiners) {
  LoopbackServer srv(HPT_GROUP);
  Client host, a, b, c;
  const Key k = keyN(0x42);
  host.Send(request(HMT_REQUEST_HOST, k), srv.port);
  auto r0 = host.Recv();
  ASSERT_TRUE(r0);
  ASSERT_EQ(decodeResponse(*r0)->n, 1);
  int adds = 0;
  Client* joiners[] = {&a, &b, &c};
  std::optional<Response> last;
  for (Client* j : joiners) {
    j->Send(request(HMT_REQUEST, k), srv.port);
    // Waiting for each answer before the next join fixes the order, so the last joiner sees all
    // four members.
    auto r = j->Recv();
    ASSERT_TRUE(r);
    last = decodeResponse(*r);
    ASSERT_TRUE(last);
  }
  EXPECT_EQ(last->n, 4);
  // The last joiner's arrival reached the host and the two others.
  for (Client* m : {&host, &a, &b}) {
    std::optional<Bytes> d;
    // Earlier notices are still queued: the host holds those for a, b and c, and a holds those for
    // b and c. Each queue is read on until the notice with c's address turns up, or until a read
    // gives nothing within its 5 s.
    while ((d = m->Recv()) && (*d)[4] == HMT_RESPONSE_ADD) {
      const Addr6 pub{127, 0, 0, 1, uint8_t(c.Port() >> 8), uint8_t(c.Port())};
      if (std::equal(pub.begin(), pub.end(), d->begin() + 37)) {
        ++adds;
        break;
      }
    }
  }
  EXPECT_EQ(adds, 3);
}

// The modes are 0 and 1, so 7 must come back as an error instead of starting a server.
TEST(Start, RefusesAnUnknownMode) { EXPECT_EQ(holepuncher::Run(7).text(), "invalid hole punch protocol"); }

}  // namespace
}  // namespace qc::util::holepuncher
