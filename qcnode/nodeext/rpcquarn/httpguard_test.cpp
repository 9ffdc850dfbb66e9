// The HTTP server's guards, exercised with a Boost.Beast client over
// loopback: Host and Origin checks, media types, header and length limits,
// slow clients and the worker pool.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/jsonrpc/rpc_test.h"
#include "nodeext/rpcquarn/rpcinfo.h"

namespace qc::nodeext::rpcquarn {
namespace {

using network::jsonrpc::testing::OpenPartialRequest;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct BeastReply {
  bool ok = false;  // an HTTP answer came
  int status = 0;
  std::string body;
  http::fields headers;
};

struct BeastRequest {
  http::verb method = http::verb::post;
  std::string target = "/";
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"rpc_modules"})";
  // Header fields; a Host field here replaces the default "127.0.0.1:<port>",
  // and a Host of std::nullopt sends none.
  std::vector<std::pair<std::string, std::string>> fields{{"Content-Type", "application/json"}};
  std::optional<std::string> host = std::string();  // empty: "127.0.0.1:<port>"
  std::optional<std::string> contentLength;          // a declared length other than the body's
  const char* from = nullptr;                        // the client's loopback address
};

// One request over a fresh connection, the answer read to its end (bounded by 30 s).
BeastReply beastCall(int port, const BeastRequest& rq) {
  BeastReply out;
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  if (rq.from) sock.bind(tcp::endpoint(asio::ip::make_address(rq.from), 0), ec);
  timeval tv{30, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return out;
  http::request<http::string_body> req{rq.method, rq.target, 11};
  if (rq.host) req.set(http::field::host, rq.host->empty() ? "127.0.0.1:" + std::to_string(port) : *rq.host);
  for (const auto& [k, v] : rq.fields) req.set(k, v);
  req.body() = rq.body;
  req.prepare_payload();
  if (rq.contentLength) req.set(http::field::content_length, *rq.contentLength);
  http::write(sock, req, ec);
  // A refusal may come before the whole request went out: read the answer anyway.
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  http::read(sock, buf, parser, ec);
  if (ec && !parser.is_header_done()) return out;
  out.ok = true;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = parser.get().body();
  for (const auto& f : parser.get()) out.headers.insert(f.name_string(), f.value());
  return out;
}

BeastReply beastCall(int port) { return beastCall(port, BeastRequest{}); }

struct Server {
  std::shared_ptr<RpcInfo> rpc;
  int port = 0;
  explicit Server(const RpcSettings& s, int startPort) {
    std::atomic<int> p{0};
    auto r = RpcInfo::StartRPC(nullptr, startPort, p, s);
    if (r.ok()) rpc = r.value();
    port = p.load();
  }
  ~Server() {
    if (rpc) rpc->Shutdown();
  }
};

TEST(RpcHttpGuards, HostMustNameThisServer) {
  RpcSettings s;
  s.allowedHosts = {"Node.Example"};
  Server srv(s, 33100);
  ASSERT_TRUE(srv.rpc);
  const std::string port = std::to_string(srv.port);
  struct Case {
    std::optional<std::string> host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"127.0.0.1", 200},
      {"localhost:" + port, 200},
      {"LocalHost", 200},
      {"node.example:8080", 200},  // a configured name, also through a forwarded port
      {"node.example.", 200},
      {std::nullopt, 400},  // an HTTP/1.1 request names its host
      {"rebound.attacker.example:" + port, 403},
      {"127.0.0.1.attacker.example", 403},
      {"localhost.attacker.example:" + port, 403},
      {"[::1]:" + port, 403},  // not the bound address
      {"192.168.1.5:" + port, 403},
      {"localhost:port", 403},
      {"localhost:" + port + ":1", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    BeastRequest rq;
    rq.host = c.host;
    if (c.host && c.host->empty()) rq.host = std::nullopt, rq.fields.emplace_back("Host", "");
    auto r = beastCall(srv.port, rq);
    ASSERT_TRUE(r.ok) << c.host.value_or("(none)");
    EXPECT_EQ(r.status, c.status) << c.host.value_or("(none)") << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "invalid host specified");
    } else if (c.status == 200) {
      EXPECT_NE(r.body.find(R"("quarn":"1.0")"), std::string::npos) << r.body;
    }
  }
  // Every route checks it, the profiler's and the greeting's too.
  for (const char* target : {"/hello", "/pprof"}) {
    BeastRequest rq;
    rq.method = http::verb::get;
    rq.target = target;
    rq.body.clear();
    rq.host = "rebound.attacker.example";
    EXPECT_EQ(beastCall(srv.port, rq).status, 403) << target;
  }
}

TEST(RpcHttpGuards, AnyAddressLiteralWhenBoundToEveryInterface) {
  RpcSettings s;
  s.host = "0.0.0.0";
  s.allowRemoteClients = true;
  EXPECT_TRUE(IsHostAllowed("10.1.2.3:9595", s));
  EXPECT_TRUE(IsHostAllowed("[2001:db8::1]:9595", s));
  EXPECT_TRUE(IsHostAllowed("[2001:db8::1]", s));  // no port: the default one
  EXPECT_FALSE(IsHostAllowed("[2001:db8::1]:", s));
  EXPECT_TRUE(IsHostAllowed("localhost", s));
  EXPECT_FALSE(IsHostAllowed("rebound.attacker.example:9595", s));
  s.allowedHosts = {"*"};
  EXPECT_TRUE(IsHostAllowed("any.name.example", s));
  EXPECT_FALSE(IsHostAllowed("bad:host:9595", s));
}

TEST(RpcHttpGuards, ForeignOriginIsRefusedOnCalls) {
  struct Case {
    std::string allowed;
    std::optional<std::string> origin;
    http::verb method;
    int status;
    bool cors;
  } cases[] = {
      {"", std::nullopt, http::verb::post, 200, false},
      {"", "http://attacker.example", http::verb::post, 403, false},
      {"", "null", http::verb::post, 403, false},
      {"", "http://127.0.0.1:9595", http::verb::post, 403, false},
      {"*", "http://attacker.example", http::verb::post, 403, false},
      {"http://wallet.example", "http://attacker.example", http::verb::post, 403, false},
      {"http://wallet.example", "http://wallet.example", http::verb::post, 200, true},
      {"http://wallet.example", "HTTP://Wallet.Example", http::verb::post, 200, true},
      {"http://wallet.example", std::nullopt, http::verb::post, 200, false},
      {"http://wallet.example", "http://attacker.example", http::verb::get, 403, false},
      // A preflight gets no refusal, and no cross-origin headers either.
      {"http://wallet.example", "http://attacker.example", http::verb::options, 200, false},
      {"http://wallet.example", "http://wallet.example", http::verb::options, 200, true},
  };
  int startPort = 33200;
  for (const auto& c : cases) {
    RpcSettings s;
    s.allowedOrigin = c.allowed;
    Server srv(s, startPort);
    ASSERT_TRUE(srv.rpc);
    startPort = srv.port + 1;
    BeastRequest rq;
    rq.method = c.method;
    if (c.method != http::verb::post) rq.body.clear();
    if (c.origin) rq.fields.emplace_back("Origin", *c.origin);
    auto r = beastCall(srv.port, rq);
    const std::string what = c.allowed + " / " + c.origin.value_or("(none)");
    ASSERT_TRUE(r.ok) << what;
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "origin not allowed") << what;
    }
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin") != 0, c.cors) << what;
    if (c.cors) {
      EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], c.allowed);
    }
  }
}

TEST(RpcHttpGuards, MediaTypesAndLimitsOfTheRequest) {
  Server srv(RpcSettings{}, 33300);
  ASSERT_TRUE(srv.rpc);
  struct Case {
    std::string contentType;
    int status;
  } types[] = {
      {"application/json", 200},
      {"Application/JSON", 200},
      {"application/json; charset=utf-8", 200},
      {" APPLICATION/json ;charset=UTF-8", 200},
      {"application/jsonp", 415},
      {"text/plain", 415},
      {"", 415},
  };
  for (const auto& c : types) {
    BeastRequest rq;
    rq.fields = {{"Content-Type", c.contentType}};
    auto r = beastCall(srv.port, rq);
    ASSERT_TRUE(r.ok) << c.contentType;
    EXPECT_EQ(r.status, c.status) << c.contentType << ": " << r.body;
  }

  BeastRequest bigHeader;
  for (int i = 0; i < 5; ++i) bigHeader.fields.emplace_back("X-Padding-" + std::to_string(i), std::string(14 * 1024, 'a'));
  auto h = beastCall(srv.port, bigHeader);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.status, 431);

  struct Length {
    std::string declared;
    std::string body;
  } lengths[] = {
      {"100000000000000000000", "content length too large (100000000000000000000>5242880)"},
      {"18446744073709551615", "content length too large (18446744073709551615>5242880)"},
      {"5242881", "content length too large (5242881>5242880)"},
  };
  for (const auto& l : lengths) {
    BeastRequest rq;
    rq.contentLength = l.declared;
    auto r = beastCall(srv.port, rq);
    ASSERT_TRUE(r.ok) << l.declared;
    EXPECT_EQ(r.status, 413) << l.declared;
    EXPECT_EQ(r.body, l.body);
  }
  // A chunked body is held to the same bound as it arrives.
  BeastRequest chunked;
  chunked.body = std::string(kMaxBodyBytes + 100, ' ');
  chunked.fields.emplace_back("Transfer-Encoding", "chunked");
  {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv.port)));
    timeval tv{30, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = chunked.body;
    req.chunked(true);
    boost::system::error_code ec;
    http::write(sock, req, ec);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res, ec);
    EXPECT_EQ(res.result_int(), 413u) << ec.message();
  }
  // And an ordinary call still works after all of these.
  EXPECT_EQ(beastCall(srv.port).status, 200);
}

// True when the server ended the connection within `wait` without answering.
bool endedWithoutAnswer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(RpcHttpGuards, SlowClientsOfOneAddressLeaveRoomForOthers) {
  RpcSettings s;
  s.maxConnections = 16;
  s.maxConnectionsPerPeer = 8;
  Server srv(s, 33400);
  ASSERT_TRUE(srv.rpc);
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(OpenPartialRequest(srv.port, "127.0.0.2"));
  for (int fd : slow) ASSERT_GE(fd, 0);
  // The first eight hold their places; the ninth from the same address is
  // refused at once, not queued.
  EXPECT_TRUE(endedWithoutAnswer(slow[8], std::chrono::seconds(3)));
  EXPECT_FALSE(endedWithoutAnswer(slow[0], std::chrono::milliseconds(0)));
  // Calls from other addresses are served beside them.
  for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
    BeastRequest rq;
    rq.from = from;
    auto r = beastCall(srv.port, rq);
    EXPECT_TRUE(r.ok) << from;
    EXPECT_EQ(r.status, 200) << from;
  }
  for (int fd : slow) ::close(fd);
}

TEST(RpcHttpGuards, ATricklingRequestEndsAtItsDeadline) {
  RpcSettings s;
  s.requestReadLimit = std::chrono::milliseconds(1000);
  Server srv(s, 33500);
  ASSERT_TRUE(srv.rpc);
  int fd = OpenPartialRequest(srv.port, "127.0.0.1");
  ASSERT_GE(fd, 0);
  (void)::send(fd, "X-Slow: ", 8, MSG_NOSIGNAL);
  // One byte every 100 ms keeps every single read short; the request as a
  // whole must still end. Bounded: at most 80 bytes.
  std::string answer;
  for (int i = 0; i < 80 && answer.empty(); ++i) {
    (void)::send(fd, "a", 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      answer = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(closed)");
    }
  }
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
  EXPECT_EQ(beastCall(srv.port).status, 200);
}

TEST(RpcHttpGuards, IdleWorkersEndAndThePoolGrowsAgain) {
  RpcSettings s;
  s.baseWorkers = 1;
  s.workerIdleTime = std::chrono::milliseconds(100);
  s.callTimeout = std::chrono::seconds(2);  // no node thread takes calls here
  Server srv(s, 33600);
  ASSERT_TRUE(srv.rpc);
  // Calls waiting for the node thread each hold a worker until their time is up.
  auto holdWorkers = [&](int n) {
    std::vector<std::thread> calls;
    BeastRequest rq;
    rq.body = R"({"jsonrpc":"2.0","id":1,"method":"quarn_getSyncState"})";
    for (int i = 0; i < n; ++i) calls.emplace_back([&srv, rq] { (void)beastCall(srv.port, rq); });
    return calls;
  };
  // Bounded waits for the pool to follow the load (at most 10 s each).
  auto waitFor = [&](auto pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  std::vector<std::thread> held = holdWorkers(6);
  EXPECT_TRUE(waitFor([&] { return srv.rpc->HttpWorkerCount() >= 6; })) << srv.rpc->HttpWorkerCount();
  for (auto& t : held) t.join();
  EXPECT_TRUE(waitFor([&] { return srv.rpc->HttpWorkerCount() == 1; })) << srv.rpc->HttpWorkerCount();
  EXPECT_EQ(beastCall(srv.port).status, 200);
  held = holdWorkers(3);
  EXPECT_TRUE(waitFor([&] { return srv.rpc->HttpWorkerCount() >= 3; })) << srv.rpc->HttpWorkerCount();
  for (auto& t : held) t.join();
  // Requests still being read hold none.
  std::vector<int> partial;
  for (int i = 0; i < 6; ++i) partial.push_back(OpenPartialRequest(srv.port, "127.0.0.1"));
  EXPECT_TRUE(waitFor([&] { return srv.rpc->HttpWorkerCount() == 1; })) << srv.rpc->HttpWorkerCount();
  EXPECT_EQ(srv.rpc->HttpWorkerCount(), 1u);
  for (int fd : partial) ::close(fd);
}

// A field of the wrong kind is named, and so is a field that a method needs
// when it is absent, null, or misspelled: the call never reaches the node
// thread (which would read a missing field as 0: the genesis transaction for
// a height, no fee type for a transfer). Optional fields may be left out.
TEST(RpcHttpGuards, AFieldMissingOrOfTheWrongKindIsInvalidParamsNamingIt) {
  RpcSettings s;
  s.callTimeout = std::chrono::milliseconds(1000);  // no node thread takes calls here
  Server srv(s, 33700);
  ASSERT_TRUE(srv.rpc);
  struct Case {
    std::string method, params, message;
  } cases[] = {
      {"quarn_getAccountDetail", R"([{"Account":5}])", "invalid argument 0: Account wants a text"},
      {"quarn_getAccountDetail", R"([{"account":{"a":1}}])", "invalid argument 0: Account wants a text"},
      {"quarn_getTx", R"([{"Account":"x","Height":"1"}])", "invalid argument 0: Height wants a 32-bit signed integer"},
      {"quarn_getTx", R"([{"Account":"x","Height":2147483648}])", "invalid argument 0: Height wants a 32-bit signed integer"},
      {"quarn_getTx", R"([{"Account":"x","Height":1.5}])", "invalid argument 0: Height wants a 32-bit signed integer"},
      {"quarn_readTxListWithProof", R"([{"Account":"x","Count":-1}])", "invalid argument 0: Count wants a 32-bit unsigned integer"},
      {"quarn_subscribeAddress", R"([{"Published":"x","Add":"yes"}])", "invalid argument 0: Add wants true or false"},
      {"quarn_getAccountsHeights", R"([{"Accounts":"x"}])", "invalid argument 0: Accounts wants a list of texts"},
      {"quarn_getAccountsHeights", R"([{"Accounts":["x",1]}])", "invalid argument 0: Accounts wants a list of texts"},
      {"quarn_transferCoinExpress", R"([{"From":"x","Source":[]}])", "invalid argument 0: Source wants a record {Owner, Height}"},
      {"quarn_transferToken", R"([{"From":"x","TokenAmounts":[{"TokenID":1}]}])",
       "invalid argument 0: TokenAmounts wants a list of {TokenID, AmountToken} records"},
      {"quarn_downloadAccountTxs", R"([{"Account":"x","Heights":["0"]}])",
       "invalid argument 0: Heights wants a list of 32-bit signed integers"},
      {"quarn_getTx", R"([{"Account":"x"}])", "invalid argument 0: Height is required"},
      {"quarn_getTx", R"([{"Account":"x","Heigth":3}])", "invalid argument 0: Height is required"},
      {"quarn_getTx", R"([{"Account":"x","Height":null}])", "invalid argument 0: Height is required"},
      {"quarn_getTx", R"([{"Height":1}])", "invalid argument 0: Account is required"},
      {"quarn_transferCoin", R"([{"From":"a","To":"b","Amount":"1","Sig":""}])", "invalid argument 0: FeeType is required"},
      {"quarn_transferCoin", R"([{"From":"a","To":"b","FeeType":0}])", "invalid argument 0: Amount is required"},
      {"quarn_transferCoinExpress", R"([{"From":"a","To":"b","Amount":"1"}])", "invalid argument 0: Source is required"},
      {"quarn_getAccountHistory", R"([{"Account":"x","Height":-1}])", "invalid argument 0: Count is required"},
      {"quarn_createToken", R"([{"Account":"x","TokenBalance":"5"}])", "invalid argument 0: FeeType is required"},
      {"quarn_subscribeAddress", R"([{"Published":"x"}])", "invalid argument 0: Add is required"},
  };
  for (const auto& c : cases) {
    BeastRequest rq;
    rq.body = R"({"jsonrpc":"2.0","id":1,"method":")" + c.method + R"(","params":)" + c.params + "}";
    auto r = beastCall(srv.port, rq);
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":")" + c.message + R"("}})")
        << c.method << " " << c.params;
  }
  // Fields of the right kind pass on to the node thread, which does not
  // take the call here; unknown fields are not looked at, and optional ones
  // (a transfer's signature in its first step, an opening's sender) may be
  // left out.
  for (const std::string& call : {std::string(R"("quarn_getTx","params":[{"Account":"x","Height":0,"Other":5}])"),
                                  std::string(R"("quarn_transferCoin","params":[{"From":"a","To":"b","Amount":"1","FeeType":0}])"),
                                  std::string(R"("quarn_openAccount","params":[{"Account":"x"}])")}) {
    BeastRequest ok;
    ok.body = R"({"jsonrpc":"2.0","id":1,"method":)" + call + "}";
    EXPECT_EQ(beastCall(srv.port, ok).body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"timeout"}})")
        << call;
  }
}

}  // namespace
}  // namespace qc::nodeext::rpcquarn
