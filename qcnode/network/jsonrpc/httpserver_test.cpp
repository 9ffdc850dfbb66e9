// The HTTP server under the JSON-RPC layer, served over loopback with an
// endpoint of its own: how it frames and refuses requests, how slow clients
// share its places with others, the deadline of a batch, and how the calls
// of several clients share the hand-off to a processing thread.
#include "network/jsonrpc/httpserver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/jsonrpc/callscope.h"
#include "network/jsonrpc/handoff.h"
#include "network/jsonrpc/jsonrpc.h"
#include "network/jsonrpc/rpc_test.h"
#include "util/clog/logcapture_test.h"
#include "util/testsupport/testsupport.h"

namespace qc::network::jsonrpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// A record shaped as an account's history: {"Txs": [...]} with `count`
// transactions' JSON texts of some 330 bytes each.
RpcValue historyLike(size_t count) {
  RpcList txs;
  txs.reserve(count);
  const std::string key(64, 'a'), sig(128, 'c');
  for (size_t i = 0; i < count; ++i)
    txs.emplace_back(R"({"Type":8,"Height":)" + std::to_string(i) + R"(,"From":")" + key + R"(","To":")" + key +
                     R"(","Amount":"1000","Fee":"10","Sig":")" + sig + R"("})");
  RpcValue r{RpcObject{}};
  r.Set("Txs", RpcValue(std::move(txs)));
  return r;
}

// Holds the first reader of the settings after it is armed until it is let
// go: the listener's task, at the admission of its next connection, when no
// request is being read or served meanwhile. Bounded: a hold lasts 10 s at
// most.
class SettingsHold {
 public:
  void Arm() { armed_ = true; }
  void Pass() {
    if (!armed_.exchange(false)) return;
    std::unique_lock lk(mu_);
    holding_ = true;
    cv_.notify_all();
    (void)cv_.wait_for(lk, seconds(10), [&] { return released_; });
  }
  // Whether a reader is held now (waits at most 5 s for one).
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, seconds(5), [&] { return holding_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false, released_ = false;
};

// An endpoint with a few methods: "test_ping" answers at once (noting the
// runs of "test_slow" begun by then), "test_slow" takes `slowCall` and
// counts its runs, "test_wait" hands its call to
// `handOff` and waits for a processing thread to answer it, "test_big"
// answers at once a text as long as its parameter says.
struct TestEndpoint final : IRpcEndpoint {
  RpcSettings st;
  JsonRpcServer server;
  MainHandOff handOff;
  std::atomic<int> slowRuns{0};
  std::atomic<int> slowRunsAtPing{-1};  // at the last "test_ping"
  milliseconds slowCall{200};
  std::mutex historyLoop;
  HttpServer http{*this};
  int port = 0;

  explicit TestEndpoint(RpcSettings s) : st(std::move(s)) {
    server.Register("test", "test_ping", RpcMethod{ParamKind::None, [this](const RpcValue*) {
                                                     slowRunsAtPing = slowRuns.load();
                                                     return MethodOutcome{{}, RpcValue(std::string("pong"))};
                                                   }});
    server.Register("test", "test_slow", RpcMethod{ParamKind::None, [this](const RpcValue*) {
                                                     slowRuns.fetch_add(1);
                                                     std::this_thread::sleep_for(slowCall);
                                                     return MethodOutcome{{}, RpcValue(std::string("slow"))};
                                                   }});
    server.Register("test", "test_wait", RpcMethod{ParamKind::None, [this](const RpcValue*) {
                                                     const auto deadline = steady::now() + st.callTimeout;
                                                     auto b = handOff.Send(1, std::any(), deadline);
                                                     if (!b.ok()) return MethodOutcome{b.error(), {}};
                                                     auto r = handOff.WaitAnswer(b.value(), deadline);
                                                     if (!r.ok()) return MethodOutcome{r.error(), {}};
                                                     return MethodOutcome{{}, RpcValue(std::string("served"))};
                                                   }});
    server.Register("test", "test_big", RpcMethod{ParamKind::Text, [](const RpcValue* size) {
                                                    return MethodOutcome{{}, RpcValue(std::string(std::stoul(size->String()), 'b'))};
                                                  }});
    // Made one at a time on a thread of their own, as the node's loop makes
    // its handlers' results.
    server.Register("test", "test_history", RpcMethod{ParamKind::Text, [this](const RpcValue* count) {
                                                        const size_t n = std::stoul(count->String());
                                                        std::lock_guard lk(historyLoop);
                                                        auto made = std::async(std::launch::async, [n] { return historyLike(n); });
                                                        return MethodOutcome{{}, made.get()};
                                                      }});
    std::atomic<int> p{0};
    if (!http.Start(0, p)) port = p.load();
  }
  ~TestEndpoint() override {
    handOff.Close();
    http.Close();
  }
  const RpcSettings& settings() const override {
    hold.Pass();
    return st;
  }
  std::shared_ptr<IHeapProfiler> heapProfiler() override { return nullptr; }
  std::string HandleJsonRpc(const std::string& body) override { return server.Handle(body); }
  mutable SettingsHold hold;
};

// Sends `bytes` on a fresh loopback connection and reads the answer to its
// end (at most 10 s); the status code, 0 when none came.
struct RawAnswer {
  int status = 0;
  std::string body;
};
// Reads the answer on `fd` to its end and closes it.
RawAnswer readAnswerAndClose(int fd) {
  RawAnswer out;
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (all.rfind("HTTP/1.", 0) != 0 || all.size() < 12) return out;
  out.status = std::stoi(all.substr(9, 3));
  if (const size_t he = all.find("\r\n\r\n"); he != std::string::npos) out.body = all.substr(he + 4);
  return out;
}
RawAnswer rawExchange(int port, const std::string& bytes) {
  const int fd = testing::ConnectLoopback(port);
  if (fd < 0) return {};
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return readAnswerAndClose(fd);
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"test_ping"})";

TEST(HttpServerFraming, RequestsOfUnclearFramingOrHostAreRefusedWithTheirStatus) {
  TestEndpoint ep{RpcSettings{}};
  ASSERT_GT(ep.port, 0);
  const std::string len = std::to_string(kPing.size());
  const std::string json = "Content-Type: application/json\r\n";
  std::string chunked = "2d\r\n" + kPing + "\r\n0\r\n\r\n";
  ASSERT_EQ(kPing.size(), 0x2du);
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string bodyPart;  // a text the answer's body holds ("" : any)
  } cases[] = {
      {"plain call", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Content-Length: " + len + "\r\n\r\n" + kPing, 200,
       "pong"},
      {"two different lengths", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Content-Length: " + len +
       "\r\nContent-Length: 5\r\n\r\n" + kPing, 400, "conflicting content lengths"},
      {"a list of different lengths", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Content-Length: " + len +
       ", 5\r\n\r\n" + kPing, 400, "conflicting content lengths"},
      // Equal values name one length: taken as that one length.
      {"the same length twice", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Content-Length: " + len +
       "\r\nContent-Length: " + len + "\r\n\r\n" + kPing, 200, "pong"},
      {"one length too large", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json +
       "Content-Length: 100000000000000000000\r\n\r\n", 413, "content length too large (100000000000000000000>5242880)"},
      {"a length beside chunked", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Content-Length: " + len +
       "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 400, ""},
      {"two hosts", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: elsewhere.example\r\n" + json + "Content-Length: " +
       len + "\r\n\r\n" + kPing, 400, "more than one Host header"},
      {"two equal hosts", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n" + json + "Content-Length: " +
       len + "\r\n\r\n" + kPing, 400, "more than one Host header"},
      {"HTTP/1.1 without host", "POST / HTTP/1.1\r\n" + json + "Content-Length: " + len + "\r\n\r\n" + kPing, 400,
       "missing Host header"},
      {"HTTP/1.0 without host", "POST / HTTP/1.0\r\n" + json + "Content-Length: " + len + "\r\n\r\n" + kPing, 200,
       "pong"},
      {"chunked", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n" + chunked,
       200, "pong"},
      {"gzip before chunked", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json +
       "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked, 501, "only the transfer coding chunked"},
      {"gzip in a field of its own", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json +
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 501, ""},
      {"gzip alone", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Transfer-Encoding: gzip\r\n\r\n" + kPing, 501,
       ""},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n" +
       chunked, 400, ""},
  };
  for (const Case& c : cases) {
    const RawAnswer a = rawExchange(ep.port, c.request);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_NE(a.body.find(c.bodyPart), std::string::npos) << c.what << ": " << a.body;
  }
}

// A client with a whole request, run as users run it: curl from the given
// loopback address; its HTTP status ("000" when it got none within 10 s).
std::string curlPing(int port, const char* from) {
  const std::string cmd = "curl -s -o /dev/null -m 10 -w '%{http_code}' --interface " + std::string(from) +
                          " -H 'Content-Type: application/json' --data '" + kPing + "' http://127.0.0.1:" +
                          std::to_string(port) + "/ 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "no curl";
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return std::string(buf, n);
}

// Slow clients from eight loopback addresses, 127.0.0.1 among them, keep
// every place of the server taken with requests they never finish, and open
// a new one for each the server closes. Clients that send a whole request,
// from one of those addresses or another, are still served; and the slow
// ones hold no worker thread.
TEST(HttpServerPlaces, AWholeRequestIsServedWhileSlowClientsHoldEveryPlace) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  RpcSettings s;
  s.maxConnections = 32;
  s.maxUnfinishedPerPeer = 6;
  TestEndpoint ep{s};
  ASSERT_GT(ep.port, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  // Bounded: at most 40 sockets at once, 20,000 opened, 60 s.
  std::thread slow([&] {
    const char* froms[] = {"127.0.0.1", "127.0.0.2", "127.0.0.4", "127.0.0.5",
                           "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
    // A few more than the places, so that each pass closes a few and a
    // probe's connection outlives several passes before its turn comes.
    std::vector<int> fds(40, -1);
    const auto end = steady::now() + seconds(60);
    while (!stop && steady::now() < end && opened < 20000) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0) {
          pollfd p{fds[i], POLLIN, 0};
          if (::poll(&p, 1, 0) == 0) continue;  // still held open
          ::close(fds[i]);
        }
        fds[i] = testing::OpenPartialRequest(ep.port, froms[i % std::size(froms)]);
        opened.fetch_add(1);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });
  // Every place is taken before the first client comes (bounded wait).
  for (int i = 0; i < 500 && opened.load() < 40; ++i) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(200));
  int served = 0;
  const int probes = 6;
  for (int i = 0; i < probes; ++i) {
    const std::string status = curlPing(ep.port, i % 2 ? "127.0.0.1" : "127.0.0.3");
    if (status == "200") ++served;
    else ADD_FAILURE() << "probe " << i << " got " << status;
  }
  const size_t workers = ep.http.WorkerCount();
  stop = true;
  slow.join();
  EXPECT_EQ(served, probes);
  EXPECT_LE(workers, 4u) << "requests still being read hold no worker";
}

// A batch of 1000 calls of "test_big" that each answer `size` bytes.
std::string bigBatch(size_t size) {
  std::string b = "[";
  for (int i = 0; i < 1000; ++i)
    b += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"test_big","params":[")" + std::to_string(size) + R"("]})";
  return b + "]";
}

// A connection from `from` that sends `request` whole and never reads (its
// receive buffer kept small, so that the answer stays with the server); -1
// when it could not connect.
int sendAndNeverRead(int port, const char* from, const std::string& request) {
  const int fd = testing::ConnectLoopback(port, from, 10, 4096);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string wire = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(request.size()) + "\r\n\r\n" + request;
  for (size_t off = 0; off < wire.size();) {
    const ssize_t n = ::send(fd, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may have closed it for another
    off += static_cast<size_t>(n);
  }
  return fd;
}

// One address holds every place but those kept for addresses that hold
// few, with answers it does not read; four clients of other addresses take
// the kept places and send their requests slowly, so that every place is
// taken. The busy address's next calls take the places of its own unread
// answers, never those of the few: each of them finishes its request and
// is answered.
TEST(HttpServerPlaces, ThePlacesKeptForAddressesThatHoldFewLastAtTheFullTotal) {
  RpcSettings s;
  s.maxConnections = 32;
  TestEndpoint ep{s};
  ASSERT_GT(ep.port, 0);
  const std::string big = R"({"jsonrpc":"2.0","id":1,"method":"test_big","params":["716800"]})";
  const size_t busyPlaces = s.maxConnections - s.maxConnections / 8;
  std::vector<int> unread;
  for (size_t i = 0; i < busyPlaces; ++i) {
    const int fd = sendAndNeverRead(ep.port, "127.0.0.2", big);
    ASSERT_GE(fd, 0);
    unread.push_back(fd);
  }
  // Every unread answer made (bounded: 10 s).
  for (int i = 0; i < 1000 && ep.http.SendingCount() < busyPlaces; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(ep.http.SendingCount(), busyPlaces);
  const char* few[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  std::vector<int> slow;
  for (const char* from : few) {
    const int fd = testing::OpenPartialRequest(ep.port, from);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  // Older than a fresh connection, so that they would be the first taken.
  std::this_thread::sleep_for(milliseconds(1200));
  for (int i = 0; i < 4; ++i) {
    const testing::HttpReply r =
        testing::HttpRequest(ep.port, "POST", "/", kPing, "Content-Type: application/json\r\n", "127.0.0.1", "127.0.0.2");
    EXPECT_EQ(r.status, 200) << "call " << i << " of the busy address";
  }
  const std::string rest = "Content-Type: application/json\r\nContent-Length: " + std::to_string(kPing.size()) +
                           "\r\n\r\n" + kPing;
  for (size_t i = 0; i < slow.size(); ++i) {
    (void)::send(slow[i], rest.data(), rest.size(), MSG_NOSIGNAL);
    const RawAnswer a = readAnswerAndClose(slow[i]);
    EXPECT_EQ(a.status, 200) << few[i] << " lost its place";
    EXPECT_NE(a.body.find("pong"), std::string::npos) << few[i];
  }
  for (int fd : unread) ::close(fd);
}

// Every place is taken by clients that send their bodies slowly. Three
// clients of other addresses connect at once and send their requests a
// moment later, as a program does that connects first: each takes the place
// of a slow client, never that of another just accepted (whose request may
// be on its way), and each is answered.
TEST(HttpServerPlaces, AConnectionJustAcceptedKeepsItsPlaceWhileItsRequestComes) {
  RpcSettings s;
  s.maxConnections = 16;
  TestEndpoint ep{s};
  ASSERT_GT(ep.port, 0);
  const std::string slowHead =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n[";
  std::vector<int> slow;
  for (size_t i = 0; i < s.maxConnections; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i);
    const int fd = testing::ConnectLoopback(ep.port, from.c_str());
    ASSERT_GE(fd, 0);
    (void)::send(fd, slowHead.data(), slowHead.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(1200));
  const char* froms[] = {"127.0.2.1", "127.0.2.2", "127.0.2.3"};
  std::vector<int> probes;
  for (const char* from : froms) {
    const int fd = testing::ConnectLoopback(ep.port, from);
    ASSERT_GE(fd, 0);
    probes.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(200));
  const std::string wire = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(kPing.size()) + "\r\n\r\n" + kPing;
  for (int fd : probes) (void)::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
  for (size_t i = 0; i < probes.size(); ++i) {
    const RawAnswer a = readAnswerAndClose(probes[i]);
    EXPECT_EQ(a.status, 200) << froms[i] << " lost its place";
    EXPECT_NE(a.body.find("pong"), std::string::npos) << froms[i];
  }
  for (int fd : slow) ::close(fd);
}

// An address at its bound of unfinished requests opens one more
// connection, and its oldest request gives up its place: unless that
// request's last bytes came meanwhile (while the listener's task was busy
// with the new connection, before it read them), then it is whole and is
// answered whole. Either way the new connection is served.
TEST(HttpServerPlaces, ARequestWhoseLastBytesCameBeforeItsEvictionIsAnswered) {
  const std::string rest = "Content-Type: application/json\r\nContent-Length: " + std::to_string(kPing.size()) +
                           "\r\n\r\n" + kPing;
  struct Case {
    const char* what;
    bool restComes;  // while the listener's task admits the new connection
    int status;      // the oldest request's answer; 0: closed without one
  } cases[] = {
      {"its last bytes came", true, 200},
      {"still unfinished", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RpcSettings s;
    s.maxUnfinishedPerPeer = 1;
    TestEndpoint ep{s};
    ASSERT_GT(ep.port, 0);
    const int oldest = testing::OpenPartialRequest(ep.port, "127.0.3.1");
    ASSERT_GE(oldest, 0);
    // Its start read, so that the server holds it as unfinished.
    std::this_thread::sleep_for(milliseconds(200));
    ep.hold.Arm();
    const int next = testing::ConnectLoopback(ep.port, "127.0.3.1");
    ASSERT_GE(next, 0);
    const bool held = ep.hold.WaitHeld();
    if (c.restComes) (void)::send(oldest, rest.data(), rest.size(), MSG_NOSIGNAL);
    ep.hold.Release();
    ASSERT_TRUE(held) << "the listener's task did not take the new connection";
    const RawAnswer a = readAnswerAndClose(oldest);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","id":1,"result":"pong"})") << "its answer whole";
    }
    const std::string wire = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + rest;
    (void)::send(next, wire.data(), wire.size(), MSG_NOSIGNAL);
    const RawAnswer b = readAnswerAndClose(next);
    EXPECT_EQ(b.status, 200) << "the new connection: " << b.body;
  }
}

// Clients of four loopback addresses send whole batches of 1000 calls and
// never read their answers, more of them than the server has places for
// (in all and per address). Their answers hold no worker thread, the answer
// bytes the server holds stay within its bound, and other clients are
// served: one of another address, one of a non-reading address at its
// limit, and one that asks for and reads a batch as large. With answers of
// 1 MB every place fills before the bytes do (the oldest unread answers
// give their places up); with answers of 2.3 MB the bytes reach their bound
// first (the oldest unread answers are dropped for room).
TEST(HttpServerSlowReaders, AnswersNotReadHoldNoThreadAndBoundedBytesAndOthersAreServed) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  struct Case {
    const char* what;
    size_t answerBytes;  // of each call
    size_t heldBound;
    bool boundReached;
  } cases[] = {
      {"places fill first", 1000, 256 << 20, false},
      {"bytes reach their bound first", 2300, 16 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RpcSettings s;
    s.maxConnections = 64;
    s.maxConnectionsPerPeer = 16;
    s.maxAnswerBytes = 4 << 20;
    s.maxHeldAnswerBytes = c.heldBound;
    s.baseWorkers = 2;
    s.workerIdleTime = milliseconds(200);
    TestEndpoint ep{s};
    ASSERT_GT(ep.port, 0);
    const std::string batch = bigBatch(c.answerBytes);
    // Bounded: 80 connections, each a request of some 60 KB.
    const char* froms[] = {"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    std::vector<int> slow;
    for (int i = 0; i < 80; ++i) {
      const int fd = sendAndNeverRead(ep.port, froms[i % std::size(froms)], batch);
      if (fd >= 0) slow.push_back(fd);
    }
    // Every request answered (its first bytes in, or its connection closed
    // for another), none read: the workers are back to their base (bounded
    // waits, 20 s in all, less than the 30 s an unread answer may be held).
    auto allAnswered = [&] {
      std::vector<pollfd> ps;
      for (int fd : slow) ps.push_back(pollfd{fd, POLLIN, 0});
      return ::poll(ps.data(), ps.size(), 0) == static_cast<int>(ps.size());
    };
    int waited = 0;
    for (; waited < 1000 && !allAnswered(); ++waited) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(allAnswered());
    for (; waited < 2000 && ep.http.WorkerCount() > s.baseWorkers; ++waited) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_LE(ep.http.WorkerCount(), s.baseWorkers) << "a thread waits for a client that does not read";
    EXPECT_GT(ep.http.SendingCount(), 0u);
    if (!c.boundReached) {
      EXPECT_EQ(ep.http.SendingCount(), s.maxConnections - s.maxConnections / 8)
          << "every place but those kept for addresses that hold few holds an unread answer";
    } else {
      // Only answers whose clients took nothing for a while are dropped for room.
      std::this_thread::sleep_for(kUnreadDropAfter + milliseconds(500));
    }
    const std::string probeFroms[] = {"127.0.0.9", "127.0.0.2"};
    for (int i = 0; i < 10; ++i) {
      const std::string& from = probeFroms[i % 2];
      EXPECT_EQ(curlPing(ep.port, from.c_str()), "200") << "probe " << i << " from " << from;
    }
    const testing::HttpReply big = testing::HttpRequest(ep.port, "POST", "/", batch,
                                                        "Content-Type: application/json\r\n", "127.0.0.1", "127.0.0.10");
    ASSERT_TRUE(big.ok);
    auto answers = ParseJsonValue(big.body);
    ASSERT_TRUE(answers.ok());
    ASSERT_TRUE(std::holds_alternative<RpcList>(answers.value().v));
    const RpcList& list = std::get<RpcList>(answers.value().v);
    ASSERT_EQ(list.size(), 1000u);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const RpcValue& a) { return a.Get("result") != nullptr; }),
              1000);
    EXPECT_LE(ep.http.PeakHeldAnswerBytes(), s.maxHeldAnswerBytes);
    EXPECT_EQ(ep.http.PeakHeldAnswerBytes() > s.maxHeldAnswerBytes / 2, c.boundReached);
    for (int fd : slow) ::close(fd);
  }
}

// A batch of calls that each take 200 ms, under a deadline of 1 s: the calls
// not started by then are not run; they are answered with the timeout error
// and the answer holds every call of the batch.
TEST(HttpServerDeadline, ABatchPastItsDeadlineAnswersTheCallsLeftAndIsSent) {
  RpcSettings s;
  s.requestTimeLimit = milliseconds(1000);
  TestEndpoint ep{s};
  ASSERT_GT(ep.port, 0);
  constexpr int kCalls = 30;
  std::string batch = "[";
  for (int i = 0; i < kCalls; ++i)
    batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"test_slow"})";
  batch += R"(,{"jsonrpc":"2.0","method":"test_slow"}])";
  const testing::HttpReply r = testing::HttpRequest(ep.port, "POST", "/", batch);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  auto answers = ParseJsonValue(r.body);
  ASSERT_TRUE(answers.ok()) << r.body;
  ASSERT_TRUE(std::holds_alternative<RpcList>(answers.value().v)) << r.body;
  const RpcList& list = std::get<RpcList>(answers.value().v);
  ASSERT_EQ(list.size(), static_cast<size_t>(kCalls)) << r.body;
  const int ran = ep.slowRuns.load();
  EXPECT_LT(ran, kCalls) << "the calls past the deadline are not run";
  EXPECT_GE(ran, 1);
  for (int i = 0; i < kCalls; ++i) {
    const RpcValue& a = list[static_cast<size_t>(i)];
    ASSERT_TRUE(a.Get("id")) << i;
    EXPECT_EQ(a.Get("id")->String(), std::to_string(i));
    if (i < ran) {
      ASSERT_TRUE(a.Get("result")) << i << ": " << JsonText(a);
    } else {
      const RpcValue* err = a.Get("error");
      ASSERT_TRUE(err) << i << ": " << JsonText(a);
      EXPECT_EQ(err->Get("message")->String(), kRequestTimeoutText);
      EXPECT_TRUE(err->Get("data") && err->Get("data")->Get("reason")) << JsonText(a);
    }
  }
}

// The memory figures are those of a program that maps large blocks on their
// own as the qcnode program does (MapLargeBlocksForProcess): the tests that
// check them set that first. Under a sanitizer the resident memory is mostly
// its own: the bounds on it are checked only without one.
constexpr bool kPlainMemory =
    !qc::util::testsupport::kUnderAddressSanitizer && !qc::util::testsupport::kUnderThreadSanitizer;

// A number of this process's /proc status ("VmRSS" in kB, "Threads"); 0 when unread.
size_t procStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

// The most of a /proc status number while it samples, every 20 ms.
struct StatusPeak {
  explicit StatusPeak(std::string f) : field(std::move(f)), peak(procStatus(field)) {
    sampler = std::thread([this] {
      while (!stop) {
        peak = std::max(peak.load(), procStatus(field));
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  ~StatusPeak() { Stop(); }
  size_t Stop() {
    stop = true;
    if (sampler.joinable()) sampler.join();
    return peak;
  }
  std::string field;
  std::atomic<size_t> peak;
  std::atomic<bool> stop{false};
  std::thread sampler;
};

// Whether this process may open `n` more descriptors (raising its soft limit if it may).
bool mayOpen(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= n) return true;
  if (lim.rlim_max < n) return false;
  lim.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Posts `body` from `from` without a copy of it and reads the answer (at most 60 s).
RawAnswer postWithoutCopy(int port, const char* from, const std::string& body) {
  const int fd = testing::ConnectLoopback(port, from, 60);
  if (fd < 0) return {};
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  for (std::string_view rest : {std::string_view(head), std::string_view(body)})
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  return readAnswerAndClose(fd);
}

// A body of the largest size a request may have: a batch of ones, far past
// the batch limit.
std::string onesBody() {
  std::string ones = "[1";
  while (ones.size() + 2 < kMaxBodyBytes) ones += ",1";
  ones += "]";
  return ones;
}

// Requests of 5 MiB (a batch of ones, far past the batch limit) sent at
// once from loopback: parsing each stops at the entry past the limit, and
// the large bodies parsed at once share a bound, so the memory they take
// stays small; another address is served meanwhile.
TEST(HttpServerLoad, LargeBodiesAtOnceTakeBoundedMemoryAndAnotherAddressIsServed) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  (void)MapLargeBlocksForProcess();
  TestEndpoint ep{RpcSettings{}};
  ASSERT_GT(ep.port, 0);
  const std::string ones = onesBody();
  const size_t rssBefore = procStatus("VmRSS");
  StatusPeak rss("VmRSS");
  constexpr int kSenders = 48;
  // Bounded: 48 requests, each read to its end within 60 s.
  std::vector<std::future<RawAnswer>> load;
  for (int i = 0; i < kSenders; ++i)
    load.push_back(std::async(std::launch::async, [&, i] {
      // Twelve from each address: fewer than the unfinished requests one address may have.
      const char* froms[] = {"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
      return postWithoutCopy(ep.port, froms[i % 4], ones);
    }));
  const std::string probe = curlPing(ep.port, "127.0.0.9");
  int refused = 0;
  for (auto& f : load) {
    const RawAnswer r = f.get();
    EXPECT_EQ(r.status, 200);
    const bool tooLarge = r.body.find("batch too large") != std::string::npos;
    const bool busy = r.body.find(R"("code":-32005)") != std::string::npos;
    EXPECT_TRUE(tooLarge || busy) << r.body.substr(0, 200);
    refused += tooLarge;
  }
  const size_t peakKb = rss.Stop();
  EXPECT_EQ(probe, "200");
  EXPECT_GT(refused, 0);
  EXPECT_LE(ep.http.PeakParseBytes(), 2 * kMaxBodyBytes + 64 * 1024);
  // Of it the bodies themselves, 240 MB read whole before they are parsed.
  if (kPlainMemory) {
    EXPECT_LT(peakKb - std::min(peakKb, rssBefore), 600u * 1024) << "kB more than before the load";
  }
}

// Posts `body` from `from` as a client that waits for leave to send it
// ("Expect: 100-continue") and then sends it in eight parts over some two
// seconds; reads the answer (at most 60 s). An answer given in place of the
// leave is the answer.
RawAnswer postSlowlyWhenLet(int port, const char* from, const std::string& body) {
  const int fd = testing::ConnectLoopback(port, from, 60);
  if (fd < 0) return {};
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n";
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char first[32] = {};
  const ssize_t n = ::recv(fd, first, sizeof first, MSG_PEEK);
  if (n <= 0) {
    ::close(fd);
    return {};
  }
  if (std::string_view(first, static_cast<size_t>(n)).rfind("HTTP/1.1 100", 0) == 0) {
    char sink[25];
    (void)::recv(fd, sink, sizeof sink, 0);  // "HTTP/1.1 100 Continue\r\n\r\n"
    const size_t part = body.size() / 8 + 1;
    for (size_t at = 0; at < body.size(); at += part) {
      std::string_view rest = std::string_view(body).substr(at, part);
      while (!rest.empty()) {
        const ssize_t m = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (m <= 0) break;
        rest.remove_prefix(static_cast<size_t>(m));
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
  }
  return readAnswerAndClose(fd);
}

// 160 clients of twelve addresses each send a request of 5 MiB slowly, as
// curl does (it waits for leave to send a large body). The bodies held at
// once stay within their bound: those that find no room are answered
// "busy" before they are sent, the memory stays small, another address is
// served meanwhile, and once the load is over its memory is given back.
TEST(HttpServerLoad, LargeBodiesBeingReadShareABoundAndTheirMemoryIsGivenBack) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  (void)MapLargeBlocksForProcess();
  TestEndpoint ep{RpcSettings{}};
  ASSERT_GT(ep.port, 0);
  const std::string ones = onesBody();
  const size_t rssBefore = procStatus("VmRSS");
  StatusPeak rss("VmRSS");
  constexpr int kSenders = 160;
  // Bounded: 160 requests, each read to its end within 60 s.
  std::vector<std::future<RawAnswer>> load;
  for (int i = 0; i < kSenders; ++i)
    load.push_back(std::async(std::launch::async, [&, i] {
      const std::string from = "127.0.0." + std::to_string(20 + i % 12);
      return postSlowlyWhenLet(ep.port, from.c_str(), ones);
    }));
  std::this_thread::sleep_for(milliseconds(500));
  const std::string probe = curlPing(ep.port, "127.0.0.9");
  int waited = 0;
  for (auto& f : load) {
    const RawAnswer r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.find("batch too large") != std::string::npos || r.body.find(R"("code":-32005)") != std::string::npos)
        << r.body.substr(0, 200);
    waited += r.body.find("large request bodies") != std::string::npos;
  }
  const size_t peakKb = rss.Stop();
  EXPECT_EQ(probe, "200");
  EXPECT_GT(waited, 0) << "bodies beyond the bound were refused";
  EXPECT_LE(ep.http.PeakHeldBodyBytes(), ep.st.maxHeldBodyBytes);
  for (int i = 0; i < 500 && ep.http.HeldBodyBytes() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(ep.http.HeldBodyBytes(), 0u);
  // Given back once the bodies held stayed low for a second (bounded: 3 s).
  std::this_thread::sleep_for(milliseconds(3000));
  const size_t afterKb = procStatus("VmRSS");
  if (kPlainMemory) {
    EXPECT_LT(peakKb - std::min(peakKb, rssBefore), 300u * 1024) << "kB more than before the load";
    EXPECT_LT(afterKb - std::min(afterKb, rssBefore), 100u * 1024) << "kB kept after the load";
  }
}

// Thirteen clients of one address each declare a body of 5 MiB and send
// 1 KiB of it (65 MiB declared, past the 64 MiB of bodies the server may
// hold): that address holds no more than its half of the bound, its bodies
// beyond are answered "busy" at once (counted, one log line for them), and
// a 5 MiB body of another address sent meanwhile finds room and is read.
TEST(HttpServerBodyBudget, LargeBodiesHeldForOneAddressLeaveAnotherAddressRoom) {
  auto lines = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(lines);
  struct restoreLog {
    ~restoreLog() { util::clog::SetLoggerRuntime(nullptr); }
  } restore;
  TestEndpoint ep{RpcSettings{}};
  ASSERT_GT(ep.port, 0);
  constexpr int kTricklers = 13;
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(kMaxBodyBytes) + "\r\n\r\n[" + std::string(1023, ' ');
  std::vector<int> fds;
  for (int i = 0; i < kTricklers; ++i) {
    const int fd = testing::ConnectLoopback(ep.port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  // Each is held or answered at once (bounded: 5 s, well within the 10 s a
  // request may take to arrive).
  auto answered = [&] {
    size_t n = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      n += ::poll(&p, 1, 0) > 0;
    }
    return n;
  };
  for (const auto until = steady::now() + seconds(5);
       ep.http.HeldBodyBytes() / kMaxBodyBytes + answered() < kTricklers && steady::now() < until;)
    std::this_thread::sleep_for(milliseconds(10));
  const size_t held = ep.http.HeldBodyBytes(), refused = answered();
  EXPECT_EQ(held / kMaxBodyBytes + refused, static_cast<size_t>(kTricklers));
  EXPECT_LE(held, ep.st.maxHeldBodyBytes / AddressShareBudget::kAddressShareDivisor) << "its address's share";
  const RawAnswer other = postWithoutCopy(ep.port, "127.0.0.3", onesBody());
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(other.body.find("batch too large"), std::string::npos) << other.body.substr(0, 300);
  size_t busy = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
      ::close(fd);
      continue;
    }
    const RawAnswer a = readAnswerAndClose(fd);
    busy += a.body.find("the server holds as many large request bodies as it may") != std::string::npos;
  }
  EXPECT_EQ(busy, refused);
  EXPECT_GT(busy, 0u);
  ep.http.Close();  // nothing logs while the lines are read
  EXPECT_EQ(lines->Count("no room to hold it"), 1u) << "one line for the refusals within 10 s";
  EXPECT_EQ(lines->Count("1 refused since the last line, 1 in all"), 1u);
}

// Posts `request` from `from` and reads its answer to the end without
// keeping it (at most 60 s); true when it came whole (as long as its
// Content-Length says).
bool readsWhole(int port, const char* from, const std::string& request) {
  const int fd = testing::ConnectLoopback(port, from, 60);
  if (fd < 0) return false;
  const std::string wire = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(request.size()) + "\r\n\r\n" + request;
  (void)::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
  std::string head;
  size_t body = 0;
  bool headDone = false;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    if (headDone) {
      body += static_cast<size_t>(n);
      continue;
    }
    head.append(buf, static_cast<size_t>(n));
    if (const size_t he = head.find("\r\n\r\n"); he != std::string::npos) {
      headDone = true;
      body = head.size() - he - 4;
      head.resize(he);
    }
  }
  ::close(fd);
  const size_t at = head.find("Content-Length: ");
  return head.rfind("HTTP/1.1 200", 0) == 0 && at != std::string::npos && std::stoul(head.substr(at + 16)) == body;
}

// The memory of answers being made: 100 clients that read, each asking at
// once for a batch of 20 histories of 5,000 transactions (some 33 MB in all,
// past what one request may hold), and 400 clients that do not read, each
// asking for a history of 16,000 (5.5 MB). Every reader gets its answer
// whole (results or "busy"), the answer bytes held stay within their bound,
// the memory stays below 600 MB more than before and is given back once the
// load is over (within 100 MB). A run of some 40 s that only runs on
// request: QC_RPC_MEMORY_RUN=1.
TEST(HttpServerLoad, AnswersBeingMadeByManyClientsAtOnce) {
  if (!std::getenv("QC_RPC_MEMORY_RUN")) GTEST_SKIP() << "runs with QC_RPC_MEMORY_RUN=1";
  if (!mayOpen(4096)) GTEST_SKIP() << "too few file descriptors";
  (void)MapLargeBlocksForProcess();
  std::string readBatch = "[";
  for (int i = 0; i < 20; ++i)
    readBatch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                 R"(,"method":"test_history","params":["5000"]})";
  readBatch += "]";
  const std::string unread = R"({"jsonrpc":"2.0","id":1,"method":"test_history","params":["16000"]})";
  struct Case {
    const char* what;
    bool reading;
  } cases[] = {{"100 readers of 33 MB batches", true}, {"400 unread answers of 5.5 MB", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestEndpoint ep{RpcSettings{}};
    ASSERT_GT(ep.port, 0);
    const size_t rssBefore = procStatus("VmRSS");
    StatusPeak rss("VmRSS");
    std::vector<int> slow;
    int answered = 0;
    if (c.reading) {
      // Bounded: 100 requests, each read to its end within 60 s; the
      // answers are counted, not kept.
      std::vector<std::future<bool>> load;
      for (int i = 0; i < 100; ++i)
        load.push_back(std::async(std::launch::async, [&, i] {
          const std::string from = "127.0.0." + std::to_string(20 + i % 4);
          return readsWhole(ep.port, from.c_str(), readBatch);
        }));
      for (auto& f : load) answered += f.get();
      EXPECT_EQ(answered, 100) << "answers read whole";
    } else {
      // Bounded: 400 connections over 100 addresses, each a request sent within 10 s.
      for (int i = 0; i < 400; ++i) {
        const std::string from = "127.0.3." + std::to_string(1 + i % 100);
        const int fd = sendAndNeverRead(ep.port, from.c_str(), unread);
        if (fd >= 0) slow.push_back(fd);
      }
      for (int i = 0; i < 3000 && ep.http.WorkerCount() > ep.st.baseWorkers; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    }
    const size_t peakKb = rss.Stop();
    const size_t held = ep.http.PeakHeldAnswerBytes();
    for (int fd : slow) ::close(fd);
    for (int i = 0; i < 3000 && ep.http.HeldAnswerBytes() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(ep.http.HeldAnswerBytes(), 0u);
    std::this_thread::sleep_for(milliseconds(2500));
    const size_t afterKb = procStatus("VmRSS");
    EXPECT_LE(held, ep.st.maxHeldAnswerBytes);
    // The resident memory the load took (docs/performance.md gives it).
    std::printf("%s: %zu MB before, %zu MB at most, %zu MB 2.5 s after\n", c.what, rssBefore / 1024, peakKb / 1024,
                afterKb / 1024);
    if (kPlainMemory) {
      EXPECT_LT(peakKb - std::min(peakKb, rssBefore), 600u * 1024) << "kB more than before the load";
      EXPECT_LT(afterKb - std::min(afterKb, rssBefore), 100u * 1024) << "kB kept after the load";
    }
  }
}

// A batch of 1000 calls of a method the server does not have.
std::string unknownBatch() {
  std::string b = "[";
  for (int i = 0; i < 1000; ++i)
    b += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"test_absent"})";
  return b + "]";
}

// 520 clients of four loopback addresses (as many as the places, and more
// than one address may hold) send a request each and never read. The
// workers stay within their bound (whole requests wait in a queue), the
// memory stays small, and a client of another address is served at once:
// places are kept for addresses that hold few, and a free worker takes the
// request of the address with the fewest being served first. With batches
// of 1000 unknown calls the answers are small (an unknown method's error
// lists the served methods once a batch); with calls that take a second the
// requests wait for a worker and hold every place but those kept.
TEST(HttpServerLoad, ManyUnreadRequestsHoldBoundedThreadsAndAnotherAddressIsServed) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  if (!mayOpen(4096)) GTEST_SKIP() << "too few file descriptors";
  (void)MapLargeBlocksForProcess();
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"batches of unknown calls", unknownBatch()},
      {"calls that take a second", R"({"jsonrpc":"2.0","id":1,"method":"test_slow"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestEndpoint ep{RpcSettings{}};
    ASSERT_GT(ep.port, 0);
    ep.slowCall = seconds(1);
    // As many methods as a node serves, so that a list in every error would weigh.
    for (int i = 0; i < 100; ++i)
      ep.server.Register("test", "test_aServedMethodOfSomeLength" + std::to_string(i),
                         RpcMethod{ParamKind::None, [](const RpcValue*) { return MethodOutcome{}; }});
    const size_t rssBefore = procStatus("VmRSS");
    const size_t threadsBefore = procStatus("Threads");
    StatusPeak rss("VmRSS"), threads("Threads");
    const char* froms[] = {"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    // Bounded: 520 connections, each a request of at most some 60 KB sent within 10 s.
    std::vector<int> slow;
    for (int i = 0; i < 520; ++i) {
      const int fd = sendAndNeverRead(ep.port, froms[i % std::size(froms)], c.request);
      if (fd >= 0) slow.push_back(fd);
    }
    std::vector<std::string> probes;
    for (int i = 0; i < 3; ++i) probes.push_back(curlPing(ep.port, "127.0.0.9"));
    // Every request answered (its first bytes in, or its connection closed
    // for another), none read (bounded: 30 s).
    auto allAnswered = [&] {
      std::vector<pollfd> ps;
      for (int fd : slow) ps.push_back(pollfd{fd, POLLIN, 0});
      return ::poll(ps.data(), ps.size(), 0) == static_cast<int>(ps.size());
    };
    for (int waited = 0; waited < 3000 && !allAnswered(); ++waited) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(allAnswered());
    probes.push_back(curlPing(ep.port, "127.0.0.9"));
    const size_t peakKb = rss.Stop(), peakThreads = threads.Stop();
    for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i], "200") << "probe " << i;
    EXPECT_LE(ep.http.PeakWorkerCount(), ep.st.maxWorkers);
    EXPECT_LE(peakThreads, threadsBefore + ep.st.maxWorkers + 8) << "threads: one listener and the bounded workers";
    if (kPlainMemory) {
      EXPECT_LT(peakKb - std::min(peakKb, rssBefore), 600u * 1024) << "kB more than before the load";
    }
    for (int fd : slow) ::close(fd);
  }
}

// 100 requests of clients that read their answers (batches of 1000 answers
// of 1000 bytes) beside 300 that do not, under a total that cannot hold them all:
// the answers dropped for room are those not read, a client that reads
// gets its answer whole (the results, or the calls refused "busy").
TEST(HttpServerLoad, AClientThatReadsKeepsItsAnswerWhole) {
  if (!mayOpen(4096)) GTEST_SKIP() << "too few file descriptors";
  RpcSettings s;
  s.maxHeldAnswerBytes = 8 << 20;
  TestEndpoint ep{s};
  ASSERT_GT(ep.port, 0);
  const std::string batch = bigBatch(1000);
  // Bounded: 300 connections, each a request of some 60 KB sent within 10 s,
  // while the clients that read send theirs.
  std::vector<int> slow;
  std::thread notReading([&] {
    const char* froms[] = {"127.0.0.2", "127.0.0.4", "127.0.0.5"};
    for (int i = 0; i < 300; ++i) {
      const int fd = sendAndNeverRead(ep.port, froms[i % std::size(froms)], batch);
      if (fd >= 0) slow.push_back(fd);
    }
  });
  // Bounded: 10 threads of 10 requests, each read to its end within 60 s.
  // They share one address, which so holds more answer bytes than any other
  // (and has fewer requests being read at once than one address may).
  std::atomic<int> whole{0}, cut{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 10; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const testing::HttpReply r = testing::HttpRequest(ep.port, "POST", "/", batch,
                                                          "Content-Type: application/json\r\n", "127.0.0.1", "127.0.0.7");
        const size_t at = r.headers.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(r.headers.substr(at + 16));
        if (r.ok && r.body.size() == length && ParseJsonValue(r.body).ok()) ++whole;
        else ++cut;
      }
    });
  for (auto& t : readers) t.join();
  notReading.join();
  EXPECT_EQ(whole.load(), 100);
  EXPECT_EQ(cut.load(), 0);
  EXPECT_LE(ep.http.PeakHeldAnswerBytes(), s.maxHeldAnswerBytes);
  for (int fd : slow) ::close(fd);
}

// A request for a 640 KiB answer (more than a connection's buffers hold).
const std::string kBigAnswerCall = R"({"jsonrpc":"2.0","id":1,"method":"test_big","params":["655360"]})";

// Clients of `from` that each send kBigAnswerCall whole and read its answer
// through a 16 KiB receive buffer, 4 KiB at a time.
struct SteadyReaders {
  std::vector<int> fds;
  std::vector<std::string> got;
  SteadyReaders(int port, const char* from, int n) : got(static_cast<size_t>(n)) {
    const std::string wire = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(kBigAnswerCall.size()) + "\r\n\r\n" + kBigAnswerCall;
    for (int i = 0; i < n; ++i) {
      const int fd = testing::ConnectLoopback(port, from, 10, 16 * 1024);
      if (fd >= 0) (void)::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
  }
  // Each takes what it has, at most 4 KiB.
  void ReadSome() {
    for (size_t i = 0; i < fds.size(); ++i) {
      char buf[4096];
      const ssize_t n = fds[i] < 0 ? -1 : ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got[i].append(buf, static_cast<size_t>(n));
    }
  }
  // Each reads the rest to its end (at most 10 s) and closes; the number
  // of answers that came whole.
  int ReadRest() {
    int whole = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0) continue;
      char buf[65536];
      for (ssize_t n; (n = ::recv(fds[i], buf, sizeof buf, 0)) > 0;) got[i].append(buf, static_cast<size_t>(n));
      ::close(fds[i]);
      const size_t he = got[i].find("\r\n\r\n"), at = got[i].find("Content-Length: ");
      whole += he != std::string::npos && at != std::string::npos &&
               got[i].size() - he - 4 == std::stoul(got[i].substr(at + 16));
    }
    return whole;
  }
};

// Six clients of one address read their answers steadily at 40 KiB/s
// through a 16 KiB receive buffer, while another address keeps sending
// requests for as large answers and never reads, so that the answer bytes
// are at their bound. At that pace the kernel reports a reader's socket
// writable only every four seconds or so, longer than an unread answer is
// kept: the readers still get their answers whole, and the answers dropped
// for room are those not read.
TEST(HttpServerSlowReaders, AClientThatReadsSlowlyButSteadilyKeepsItsAnswerWhole) {
  RpcSettings s;
  s.maxHeldAnswerBytes = 4 << 20;
  s.maxAnswerBytes = 1 << 20;
  TestEndpoint ep{s};
  ASSERT_GT(ep.port, 0);
  SteadyReaders readers(ep.port, "127.0.0.7", 6);
  // Bounded: 4 s of requests, one every 150 ms.
  std::atomic<bool> stop{false};
  std::vector<int> slow;
  std::thread notReading([&] {
    for (int i = 0; i < 27 && !stop; ++i) {
      const int fd = sendAndNeverRead(ep.port, "127.0.0.2", kBigAnswerCall);
      if (fd >= 0) slow.push_back(fd);
      std::this_thread::sleep_for(milliseconds(150));
    }
  });
  // Each reader takes 4 KiB every 100 ms for 4 s, then the rest at once
  // (bounded: 10 s in all).
  for (int step = 0; step < 40; ++step) {
    readers.ReadSome();
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(readers.ReadRest(), 6) << "answers came whole";
  stop = true;
  notReading.join();
  EXPECT_LE(ep.http.PeakHeldAnswerBytes(), s.maxHeldAnswerBytes);
  for (int fd : slow) ::close(fd);
}

// Clients that take a few bytes of their answers every half second hold
// every answer byte the server may: after a while their answers are
// dropped for room like unread ones, and a client of another address that
// asks for as large an answer gets it whole, not "busy".
TEST(HttpServerSlowReaders, ClientsThatTakeAFewBytesAtATimeDoNotHoldTheBudget) {
  RpcSettings s;
  s.maxHeldAnswerBytes = 4 << 20;
  s.maxAnswerBytes = 1 << 20;
  TestEndpoint ep{s};
  ASSERT_GT(ep.port, 0);
  SteadyReaders tricklers(ep.port, "127.0.0.7", 6);
  // Bounded: 3 s of 16 bytes each every 500 ms.
  for (int step = 0; step < 6; ++step) {
    for (int fd : tricklers.fds) {
      char buf[16];
      if (fd >= 0) (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(milliseconds(500));
  }
  SteadyReaders other(ep.port, "127.0.0.3", 1);
  EXPECT_EQ(other.ReadRest(), 1);
  EXPECT_NE(other.got[0].find(std::string(100, 'b')), std::string::npos) << other.got[0].substr(0, 300);
  for (int fd : tricklers.fds)
    if (fd >= 0) ::close(fd);
}

// An address whose clients read their answers slowly but steadily holds
// more places than an address that holds few may, while others take every
// place but those kept for such addresses: its next connection makes room
// with its own answers not being read, and is refused when it has none,
// never cutting an answer its client reads.
TEST(HttpServerSlowReaders, AnAnswerBeingReadIsNotGivenUpForAPlace) {
  RpcSettings s;
  s.maxConnections = 32;
  TestEndpoint ep{s};
  ASSERT_GT(ep.port, 0);
  constexpr int kReaders = 4;
  SteadyReaders readers(ep.port, "127.0.0.7", kReaders);
  // Others of an address each take every place up to those kept.
  std::vector<int> unread;
  for (size_t i = kReaders; i < s.maxConnections - s.maxConnections / 8; ++i) {
    const std::string from = "127.0.7." + std::to_string(i);
    const int fd = sendAndNeverRead(ep.port, from.c_str(), kBigAnswerCall);
    if (fd >= 0) unread.push_back(fd);
  }
  // The readers take 4 KiB every 100 ms each. Their answers are being read
  // once each has taken some windows past what the buffers hold (on a busy
  // machine the answers may begin late: bounded, 10 s); before that the
  // server may rightly give them up as unread.
  auto beingRead = [&] {
    for (const std::string& g : readers.got)
      if (g.size() < 32 * 1024) return false;
    return true;
  };
  for (int step = 0; step < 100 && !beingRead(); ++step) {
    readers.ReadSome();
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(beingRead()) << "the answers did not begin within 10 s";
  // Meanwhile the reading address opens more connections (bounded: 3 s,
  // then the rest at once).
  for (int step = 0; step < 30; ++step) {
    readers.ReadSome();
    if (step % 5 == 4) {
      const int fd = testing::ConnectLoopback(ep.port, "127.0.0.7", 1);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(readers.ReadRest(), kReaders) << "answers came whole";
  for (int fd : unread) ::close(fd);
}

// One client floods the hand-off: its calls hold every waiting place. A call
// of another client still gets a place and is served, not answered "busy".
TEST(HttpServerFairness, AFloodingClientLeavesAnotherClientsCallAPlace) {
  RpcSettings s;
  s.callTimeout = seconds(60);
  TestEndpoint ep{s};
  ASSERT_GT(ep.port, 0);
  const std::string wait = R"({"jsonrpc":"2.0","id":1,"method":"test_wait"})";
  auto callFrom = [&](const char* from) {
    return testing::HttpRequest(ep.port, "POST", "/", wait, "Content-Type: application/json\r\n", "127.0.0.1", from);
  };
  std::vector<std::future<testing::HttpReply>> flood;
  for (int i = 0; i < kMaxWaitingCalls; ++i)
    flood.push_back(std::async(std::launch::async, [&] { return callFrom("127.0.0.2"); }));
  for (int i = 0; i < 1000 && ep.handOff.GetMainEventCount() < kMaxWaitingCalls; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(ep.handOff.GetMainEventCount(), kMaxWaitingCalls);
  // The flooder's next call finds no place.
  EXPECT_NE(callFrom("127.0.0.2").body.find("busy"), std::string::npos);
  auto other = std::async(std::launch::async, [&] { return callFrom("127.0.0.3"); });
  // The other client's call has its answer ("busy"), or a flooding call gave
  // its place up to it (bounded: 10 s); only then does the processing thread serve.
  auto ready = [](auto& f) { return f.wait_for(milliseconds(0)) == std::future_status::ready; };
  for (int i = 0; i < 1000 && !ready(other) && std::none_of(flood.begin(), flood.end(), ready); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  // The processing thread: serves what waits until every caller is answered (bounded: 60 s).
  std::atomic<bool> done{false};
  std::thread node([&] {
    for (int i = 0; i < 6000 && !done; ++i) {
      while (RpcBundlePtr b = ep.handOff.TryTake()) {
        ep.handOff.DecMainEventCount();
        b->PutResult(std::any(true));
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  const testing::HttpReply mine = other.get();
  size_t busy = 0;
  for (auto& f : flood) busy += f.get().body.find("busy") != std::string::npos;
  done = true;
  node.join();
  EXPECT_NE(mine.body.find(R"("result":"served")"), std::string::npos) << mine.body;
  EXPECT_EQ(busy, 1u) << "the flooder gave up one place";
}

// One address keeps far more requests of calls that take half a second
// waiting for a worker than there are workers; a request of another address
// is taken by the next free worker, not after the queue: by the time it
// runs, at most two rounds of the flood's calls have begun (after the queue
// it would run behind all 64 of them, some 3.5 s later). Counted in calls
// begun, which the machine's load does not change, rather than in wall time.
TEST(HttpServerFairness, AnotherAddresssRequestIsNotQueuedBehindAFloodingAddress) {
  RpcSettings s;
  s.maxWorkers = 8;
  TestEndpoint ep{s};
  ASSERT_GT(ep.port, 0);
  ep.slowCall = milliseconds(500);
  const std::string slowCall = R"({"jsonrpc":"2.0","id":1,"method":"test_slow"})";
  // Bounded: 64 requests, sent within 10 s.
  std::vector<int> flood;
  for (int i = 0; i < 64; ++i) {
    const int fd = sendAndNeverRead(ep.port, "127.0.0.2", slowCall);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  for (int i = 0; i < 500 && ep.slowRuns.load() < 7; ++i) std::this_thread::sleep_for(milliseconds(10));
  const auto start = steady::now();
  const testing::HttpReply r =
      testing::HttpRequest(ep.port, "POST", "/", kPing, "Content-Type: application/json\r\n", "127.0.0.1", "127.0.0.3");
  const auto waited = steady::now() - start;
  EXPECT_NE(r.body.find("pong"), std::string::npos) << r.body;
  EXPECT_LE(ep.slowRunsAtPing.load(), static_cast<int>(2 * s.maxWorkers))
      << "slow calls begun before it; it waited " << std::chrono::duration_cast<milliseconds>(waited).count() << " ms";
  for (int fd : flood) ::close(fd);
}

}  // namespace
}  // namespace qc::network::jsonrpc
