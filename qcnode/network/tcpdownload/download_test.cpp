/*
 * Runs the bulk download exchange end to end on loopback, with attention to what each side does
 * when the other misbehaves. DlServer wraps a real server for the client tests and for tests that
 * write raw bytes to a socket, while TdScriptedServer sends hand-made frames that the client must
 * refuse. TdPump drives whichever of server and client it is given until a condition holds. The
 * last group turns on the server's file cache through a global switch, which its fixture restores.
 */
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "network/tcpdownload/tcpdownload_test.h"
#include "types/core/switches.h"

namespace qc::network::tcpdownload::testing {
namespace {

// A server on loopback whose handler answers each request with reply(req).
struct DlServer {
  types::FlexKeyPair key = TdNodeKey();
  TcpDownloadServer srv;
  // Counts handler calls, which lets a test tell a computed answer from one served out of the
  // cache or a request that was refused.
  std::atomic<int> handled{0};
  std::function<Bytes(const Bytes&)> reply;

  explicit DlServer(std::function<Bytes(const Bytes&)> r, TcpDownloadServer::Options opt = {})
      : srv(std::move(opt)), reply(std::move(r)) {
    srv.SetIpPort("127.0.0.1:0");
    srv.SetNodeKey(key.pk, key.sk);
    // The handler captures this, so the object must stay where it was built. It is set, like the
    // address and key, before Start.
    srv.SetHandler([this](const Bytes& k, const Bytes& req) {
      ++handled;
      return srv.SendReply(k, reply(req));
    });
    EXPECT_FALSE(srv.Start());
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(srv.ListenPort()); }
};

TEST(TcpDownload, LargeReplyArrivesWholeAndVerifiedWithTheNodeKey) {
  // 3 << 20 is 3145728 bytes, so the body has to be put together from many reads.
  const Bytes body = TdPattern(3 << 20, 7);
  DlServer s([&](const Bytes&) { return body; });
  TcpDownloadClient cli;
  cli.SetConfigPath(::testing::TempDir() + "/tdcfg_large");
  ASSERT_FALSE(cli.Start("127.0.0.1:1"));
  cli.SetIpPort(s.Addr(), 0, s.key.pk, false);
  TdOutcome o;
  ASSERT_FALSE(cli.SendRequest({1, 2, 3}, 0, false, 5 * types::TimeSecond, o.OnReply(), o.OnTimeout()));
  ASSERT_TRUE(TdPump([&] { return o.Done(); }, &s.srv, &cli));
  EXPECT_EQ(o.timeouts, 0);
  ASSERT_EQ(o.replies, 1);
  EXPECT_EQ(o.body, body);
  // Delivered once: later polls find nothing more.
  cli.CheckReqData();
  EXPECT_EQ(o.replies, 1);
  EXPECT_EQ(cli.PendingCount(), 0u);
}

// The server's frame is consistent in itself; only the key held by the client differs. The failure
// must therefore come from checking against the known key.
TEST(TcpDownload, ReplyFromAnotherKeyThanTheKnownNodeKeyFails) {
  const Bytes body = TdPattern(5000, 1);
  DlServer s([&](const Bytes&) { return body; });
  TcpDownloadClient cli;
  cli.SetConfigPath(::testing::TempDir() + "/tdcfg_otherkey");
  ASSERT_FALSE(cli.Start("127.0.0.1:1"));
  // The client knows another node's key for this address.
  cli.SetIpPort(s.Addr(), 0, TdNodeKey().pk, false);
  TdOutcome o;
  ASSERT_FALSE(cli.SendRequest({9}, 0, false, 5 * types::TimeSecond, o.OnReply(), o.OnTimeout()));
  ASSERT_TRUE(TdPump([&] { return o.Done(); }, &s.srv, &cli));
  EXPECT_EQ(o.replies, 0);
  EXPECT_EQ(o.timeouts, 1);
}

// Frames a misbehaving server sends; every one must end in onTimeout and
// never reach onReply.
TEST(TcpDownload, TamperedRepliesEndInTimeout) {
  const types::FlexKeyPair node = TdNodeKey();
  const types::FlexKeyPair other = TdNodeKey();
  const Bytes body = TdPattern(4000, 3);
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& req)> frame;
  };
  // Builds a frame that is valid for key k; the cases below then spoil one thing in it.
  auto good = [&](const Bytes& req, const Bytes& b, const types::FlexKeyPair& k) {
    return *EncodeSignedReply(req, b, k.sk, k.pk);
  };
  const std::vector<Case> cases = {
      {"digest changed",
       [&](const Bytes& req) {
         Bytes f = good(req, body, node);
         // The body ends 9 + request + body bytes into the frame. With the two-byte request sent
         // below and a body of 4000 this is index 4011, the first byte after the body.
         f[9 + req.size() + body.size()] ^= 1;
         return f;
       }},
      {"body changed",
       [&](const Bytes& req) {
         Bytes f = good(req, body, node);
         // Index 21 for the two-byte request: ten bytes into the body, which starts at 11.
         f[9 + req.size() + 10] ^= 1;
         return f;
       }},
      {"signature changed",
       [&](const Bytes& req) {
         Bytes f = good(req, body, node);
         // Index 4077: two bytes beyond the 64 that follow the body, so body and digest stay
         // intact.
         f[9 + req.size() + body.size() + 64 + 2] ^= 1;
         return f;
       }},
      // A key made for the exchange and carried in the frame proves nothing.
      {"signed by a key carried in the frame", [&](const Bytes& req) { return good(req, body, other); }},
      {"another key's signature with the node key attached",
       [&](const Bytes& req) { return *EncodeSignedReply(req, body, other.sk, node.pk); }},
      {"empty body", [&](const Bytes& req) { return good(req, {}, node); }},
      {"error code",
       [&](const Bytes& req) {
         Bytes f = good(req, body, node);
         f[0] = 1;
         return f;
       }},
      {"cut short", [&](const Bytes& req) {
         Bytes f = good(req, body, node);
         // Only the end is lost; the head still arrives whole and names the request.
         f.resize(f.size() - 40);
         return f;
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TdScriptedServer fake(c.frame);
    TcpDownloadClient cli;
    cli.SetConfigPath(::testing::TempDir() + "/tdcfg_tamper");
    ASSERT_FALSE(cli.Start("127.0.0.1:1"));
    cli.SetIpPort(fake.Addr(), 0, node.pk, false);
    TdOutcome o;
    // The short limit keeps the test quick: when a reply fails in its head, the client cannot mark
    // the request and it ends only by this limit.
    ASSERT_FALSE(cli.SendRequest({4, 5}, 0, false, 1 * types::TimeSecond, o.OnReply(), o.OnTimeout()));
    ASSERT_TRUE(TdPump([&] { return o.Done(); }, nullptr, &cli));
    EXPECT_EQ(o.replies, 0);
    EXPECT_EQ(o.timeouts, 1);
  }
}

// Reads until the peer closes; true when it did (EOF or reset) with no data.
bool dlClosedWithoutReply(int fd) {
  uint8_t b[16];
  const ssize_t r = ::recv(fd, b, sizeof b, 0);
  // Closing a socket that still has unread input makes TCP send a reset instead of a normal end,
  // so both count as closed. A positive result would mean that reply bytes came.
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

TEST(TcpDownloadServer, OversizedRequestLengthClosesTheConnection) {
  DlServer s([](const Bytes&) { return Bytes{1}; });
  // The lengths are 2^30 + 1, the largest 32-bit value and the first one above the limit.
  for (uint32_t n : {0x40000001u, 0xFFFFFFFFu, MAX_REQUEST_SIZE + 1}) {
    SCOPED_TRACE(n);
    const int fd = TdRawConnect(s.srv.ListenPort());
    // The length goes out with its high byte first: 0x40000001 is sent as 40 00 00 01. No body
    // follows, so the server has to refuse on the length alone.
    const uint8_t l[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    ASSERT_EQ(::send(fd, l, 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(dlClosedWithoutReply(fd));
    ::close(fd);
  }
  // Gives a wrongly accepted request the chance to reach the handler before the count is tested.
  s.srv.ProcessReceive();
  EXPECT_EQ(s.handled, 0);
}

TEST(TcpDownloadServer, RequestArrivingInPiecesIsReadWhole) {
  // The handler returns the request itself, so a piece lost or misplaced on the way in shows in
  // the reply.
  DlServer s([](const Bytes& req) { return req; });
  const Bytes req = TdPattern(3000, 5);
  const Bytes frame = EncodeRequestFrame(req);
  const int fd = TdRawConnect(s.srv.ListenPort());
  // One byte of the length, then the rest in uneven pieces.
  size_t at = 0;
  for (size_t piece : {size_t(1), size_t(2), size_t(700), size_t(5000)}) {
    // The first three pieces make 703 bytes; min then cuts the piece of 5000 to what is left of
    // the frame.
    const size_t n = std::min(piece, frame.size() - at);
    ASSERT_EQ(::send(fd, frame.data() + at, n, MSG_NOSIGNAL), ssize_t(n));
    at += n;
    // The pause makes it likely that the server sees each piece in a read of its own and not
    // merged with the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(TdPump([&] { return s.handled > 0; }, &s.srv, nullptr));
  TcpConn conn(fd);
  conn.SetDeadlineIn(std::chrono::seconds(10));
  ConnSource src(conn);
  ReplyHead head;
  // Head and tail come from one stream, so the head must be read first. The limits are the ones
  // the client uses.
  ASSERT_FALSE(ReadReplyHead(src, head, MAX_MSG_SIZE));
  EXPECT_EQ(head.echo, req);
  ReplyTail tail;
  ASSERT_FALSE(ReadReplyTail(src, tail, MAX_MSG_SIZE));
  EXPECT_EQ(tail.body, req);
  EXPECT_FALSE(CheckReplyTail(tail, s.key.pk));
}

TEST(TcpDownloadServer, IdleClientsDoNotDelayOthers) {
  TcpDownloadServer::Options opt;
  // With a long read timeout, a server that served its connections in turn would stay stuck on the
  // idle ones.
  opt.readTimeout = std::chrono::seconds(60);  // the idle ones outlast the test
  const Bytes body = TdPattern(20000, 9);
  DlServer s([&](const Bytes&) { return body; }, opt);
  const int idle = TdRawConnect(s.srv.ListenPort());
  const int half = TdRawConnect(s.srv.ListenPort());
  const uint8_t part[2] = {0, 0};
  // Half of the four-byte length: this connection is stopped inside a read, while the other has
  // sent nothing at all.
  ASSERT_EQ(::send(half, part, 2, MSG_NOSIGNAL), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  TcpDownloadClient cli;
  cli.SetConfigPath(::testing::TempDir() + "/tdcfg_idle");
  ASSERT_FALSE(cli.Start("127.0.0.1:1"));
  cli.SetIpPort(s.Addr(), 0, s.key.pk, false);
  TdOutcome o;
  ASSERT_FALSE(cli.SendRequest({7}, 0, false, 30 * types::TimeSecond, o.OnReply(), o.OnTimeout()));
  ASSERT_TRUE(TdPump([&] { return o.Done(); }, &s.srv, &cli));
  EXPECT_EQ(o.replies, 1);
  EXPECT_EQ(o.body, body);
  // Both idle connections are still waiting for their requests.
  for (int fd : {idle, half}) {
    pollfd p{fd, POLLIN, 0};
    // A poll result of 0 means neither data nor a hang-up, so the server has not closed the
    // connection.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::close(fd);
  }
}

TEST(TcpDownloadServer, ReplyForUnknownKeyIsDropped) {
  DlServer s([](const Bytes&) { return Bytes{1}; });
  // A key with no connection behind it is no error, and the call leaves no record behind.
  EXPECT_FALSE(s.srv.SendReply(Bytes{'n', 'o'}, Bytes{1, 2}));
  EXPECT_EQ(s.srv.ConnectionCount(), 0u);
}

TEST(TcpDownloadServer, RecordsExpireAndCloseTheirConnections) {
  TcpDownloadServer::Options opt;
  opt.recordLife = std::chrono::milliseconds(200);
  // Much longer than the record life of 200 ms, so the expiry and not the read timeout must be
  // what closes the connection.
  opt.readTimeout = std::chrono::seconds(60);
  DlServer s([](const Bytes&) { return Bytes{1}; }, opt);
  const int fd = TdRawConnect(s.srv.ListenPort());
  // Waiting for the record to appear comes first; a count of 0 would also hold before the server
  // has accepted the connection.
  ASSERT_TRUE(TdPump([&] { return s.srv.ConnectionCount() == 1; }, &s.srv, nullptr));
  ASSERT_TRUE(TdPump([&] { return s.srv.ConnectionCount() == 0; }, &s.srv, nullptr));
  EXPECT_TRUE(dlClosedWithoutReply(fd));
  ::close(fd);
}

// Gives each cache test an empty folder and the cache switched on. The switch is global to the
// process, so its former value is kept and put back for the tests that follow.
class TcpDownloadCache : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = types::TF_TCP_DOWNLOAD_SERVER_USE_FILECACHE;
    types::TF_TCP_DOWNLOAD_SERVER_USE_FILECACHE = true;
    dir_ = ::testing::TempDir() + "/tdcache_" + std::to_string(::getpid());
    // Clears what an earlier, interrupted run with the same process id may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    types::TF_TCP_DOWNLOAD_SERVER_USE_FILECACHE = saved_;
    std::filesystem::remove_all(dir_);
  }
  // Uses a new client for each call, so nothing remembered by a client can answer the second
  // request. The result is empty when the request timed out.
  Bytes fetch(DlServer& s, const Bytes& req, TdOutcome& o) {
    TcpDownloadClient cli;
    cli.SetConfigPath(dir_ + "/cfg");
    EXPECT_FALSE(cli.Start("127.0.0.1:1"));
    cli.SetIpPort(s.Addr(), 0, s.key.pk, false);
    EXPECT_FALSE(cli.SendRequest(req, 0, false, 5 * types::TimeSecond, o.OnReply(), o.OnTimeout()));
    EXPECT_TRUE(TdPump([&] { return o.Done(); }, &s.srv, &cli));
    return o.body;
  }
  bool saved_ = false;
  std::string dir_;
};

TEST_F(TcpDownloadCache, SecondRequestIsAnsweredFromTheWholeFile) {
  const Bytes body = TdPattern(70000, 2);
  TcpDownloadServer::Options opt;
  opt.cacheDir = dir_;
  DlServer s([&](const Bytes&) { return body; }, opt);
  const Bytes req = {3, 1, 4};
  TdOutcome a, b;
  EXPECT_EQ(fetch(s, req, a), body);
  EXPECT_EQ(fetch(s, req, b), body);
  // Two fetches but one handler call: the second answer came from the file.
  EXPECT_EQ(s.handled, 1);
  std::ifstream f(s.srv.CacheFilePath(req), std::ios::binary);
  const Bytes onDisk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The file holds the bare body, without the frame around it.
  EXPECT_EQ(onDisk, body);
}

TEST_F(TcpDownloadCache, FileOfAWriteThatWasKilledIsNeverServed) {
  const Bytes body = TdPattern(70000, 4);
  TcpDownloadServer::Options opt;
  opt.cacheDir = dir_;
  DlServer s([&](const Bytes&) { return body; }, opt);
  const Bytes req = {2, 7, 1, 8};
  const std::string path = s.srv.CacheFilePath(req);
  // What a writer killed half-way leaves: a partial temporary file; the
  // final name does not exist yet.
  {
    // The torn file holds 1000 of 70000 bytes under a temporary name beside the final one. Serving
    // it would give a short body and leave the handler uncalled.
    std::ofstream torn(path + ".tmp.999.0", std::ios::binary);
    torn.write(reinterpret_cast<const char*>(body.data()), 1000);
  }
  TdOutcome o;
  EXPECT_EQ(fetch(s, req, o), body);
  EXPECT_EQ(s.handled, 1);
  ASSERT_TRUE(std::filesystem::exists(path));
  // The full size under the final name shows that the new write was completed despite the
  // leftover.
  EXPECT_EQ(std::filesystem::file_size(path), body.size());
}

TEST_F(TcpDownloadCache, AtomicWriteReplacesWholeOrLeavesTheOldFile) {
  const std::string path = dir_ + "/x.dat";
  ASSERT_FALSE(WriteCacheFileAtomic(path, Bytes{1, 2, 3}));
  // The second write is longer than the first and must replace it entirely: 5000 bytes, neither 3
  // nor 5003.
  ASSERT_FALSE(WriteCacheFileAtomic(path, Bytes(5000, 9)));
  EXPECT_EQ(std::filesystem::file_size(path), 5000u);
  // A folder that cannot take the temporary file: error, nothing half-made.
  EXPECT_TRUE(WriteCacheFileAtomic(dir_ + "/missing/y.dat", Bytes{1}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) files += e.is_regular_file();
  // Only x.dat remains, so neither the successful writes nor the failed one left a temporary file
  // in the folder.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace qc::network::tcpdownload::testing
