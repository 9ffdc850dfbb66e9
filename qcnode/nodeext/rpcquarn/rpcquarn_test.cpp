/*
 * Runs the RPC bridge and its JSON-RPC layer through their outside behaviour. The socket tests
 * start a server with RpcInfo::StartRPC, read the bound port from the atomic it fills in, send
 * real loopback requests with HttpRequest and call Shutdown at the end, so that a following test
 * can use the same ports. The JsonRpcLayer tests need no socket: they give request text to
 * JsonRpcServer::Handle and compare the answer text. The rest check the peer filter, the one-time
 * password file and the marks on the registered methods by direct calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "network/jsonrpc/rpc_test.h"
#include "nodeext/rpcquarn/paramrecords.h"
#include "nodeext/rpcquarn/paramschema.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "nodeext/rpcquarn/sethost.h"
#include "util/testsupport/testsupport.h"

namespace qc::nodeext::rpcquarn {
namespace {

using network::jsonrpc::testing::HttpRequest;
using network::jsonrpc::testing::OpenPartialRequest;

using network::jsonrpc::testing::PortBlock;

// One port is held before the start, so the search has to step over it: with taken.start at 40000
// the server must end up on 40001.
TEST(RpcServer, HelloAndPortSearch) {
  PortBlock taken(1);
  ASSERT_FALSE(taken.fds.empty());
  std::atomic<int> port{0};
  auto r = RpcInfo::StartRPC(nullptr, taken.start, port);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(port.load(), taken.start + 1);
  // Starting a bridge that already runs gives back the same object and keeps its port, although a
  // start port 50 higher is asked for.
  auto again = RpcInfo::StartRPC(r.value(), taken.start + 50, port);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().get(), r.value().get());
  EXPECT_EQ(port.load(), taken.start + 1);

  auto hello = HttpRequest(port, "GET", "/hello", "");
  ASSERT_TRUE(hello.ok);
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "Welcome to Quarn");
  EXPECT_EQ(hello.body.size(), 16u);
  EXPECT_EQ(hello.headers.find("Access-Control"), std::string::npos);

  // Health check, refused methods and content types, OPTIONS without origin.
  EXPECT_EQ(HttpRequest(port, "GET", "/", "", "").status, 200);
  auto put = HttpRequest(port, "PUT", "/", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "method not allowed");
  auto ct = HttpRequest(port, "POST", "/", "{}", "Content-Type: text/plain\r\n");
  EXPECT_EQ(ct.status, 415);
  EXPECT_EQ(ct.body, "invalid content type, only application/json is supported");
  // The preflight is answered with 200 all the same; the refusal lies in the missing Allow-Origin
  // header, without which a browser does not let the page's request through.
  auto opt = HttpRequest(port, "OPTIONS", "/", "", "Origin: http://evil.example\r\n");
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.headers.find("Access-Control-Allow-Origin"), std::string::npos);
  // The profiler route is off by default.
  auto prof = HttpRequest(port, "GET", "/pprof", "");
  EXPECT_EQ(prof.headers.find("Content-Disposition"), std::string::npos);
  EXPECT_EQ(prof.body, "");
  r.value()->Shutdown();
}

// A bridge shut down and started again serves again: before, it answered
// that it still ran (no server behind it) and its hand-off refused every call
// with "rpc shutdown".
TEST(RpcServer, StartedAgainAfterShutdownServes) {
  std::atomic<int> port{0};
  auto r = RpcInfo::StartRPC(nullptr, 31450, port);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::shared_ptr<RpcInfo> bridge = r.value();
  bridge->Shutdown();
  EXPECT_FALSE(bridge->running());
  // After Shutdown nothing may listen on the old port, so the request fails at the connection and
  // not with an HTTP status.
  EXPECT_FALSE(HttpRequest(port, "GET", "/hello", "").ok);

  // The restart has to reuse the object passed in, so that other holders of the shared pointer see
  // the bridge running again.
  auto again = RpcInfo::StartRPC(bridge, 31450, port);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again.value().get(), bridge.get());
  EXPECT_TRUE(bridge->running());
  EXPECT_EQ(HttpRequest(port, "GET", "/hello", "").status, 200);

  // A call reaches the node thread and comes back with its answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<std::any> answer;
  std::string sendError;
  // This thread plays the RPC worker: rpc2Main hands the call over and waitAnswer blocks until a
  // result or the deadline. It has to be separate because the test's own thread plays the node
  // thread that takes the call.
  std::thread caller([&] {
    auto b = bridge->rpc2Main(1, std::any{}, deadline);
    if (!b.ok()) {
      sendError = b.error().text();
      return;
    }
    auto a = bridge->waitAnswer(b.value(), deadline);
    if (a.ok()) answer = a.value();
  });
  RpcBundlePtr taken;
  // TryTakeMain gives a null pointer while no call waits, so the loop asks again every 5 ms. It
  // also ends at the deadline or when the hand-off was refused, so a failure cannot hang the test.
  while (!taken && std::chrono::steady_clock::now() < deadline && sendError.empty()) {
    taken = bridge->TryTakeMain();
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The result must be put before the join: the caller sits in waitAnswer and would otherwise stay
  // there until the 10 s deadline.
  if (taken) taken->PutResult(std::string("served"));
  caller.join();
  // The checks come after the join because a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the whole process.
  EXPECT_EQ(sendError, "");
  ASSERT_TRUE(taken) << "no call reached the node thread";
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::any_cast<std::string>(*answer), "served");
  bridge->Shutdown();
}

TEST(RpcServer, AllPortsTakenFails) {
  // All 100 ports from taken.start on are held, and StartRPC must give up there instead of
  // searching further.
  PortBlock taken(100);
  ASSERT_FALSE(taken.fds.empty());
  std::atomic<int> port{0};
  auto r = RpcInfo::StartRPC(nullptr, taken.start, port);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "fail to get port");
}

TEST(RpcServer, OversizedBodyAndDeepJson) {
  std::atomic<int> port{0};
  auto r = RpcInfo::StartRPC(nullptr, 31500, port);
  ASSERT_TRUE(r.ok());
  // The body sent is just "{}", while the last argument announces kMaxBodyBytes + 10 bytes. The
  // server has to refuse on the announced length: 5242880 + 10 = 5242890, the first number in the
  // message.
  auto a = HttpRequest(port, "POST", "/", "{}", "Content-Type: application/json\r\n", "127.0.0.1", nullptr,
                       static_cast<long>(kMaxBodyBytes + 10));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "content length too large (5242890>5242880)");
  // A parser that recursed once per bracket could run out of stack here. The nesting has to be
  // refused as a parse error, which travels as -32700 inside an HTTP 200 answer.
  std::string deep(100000, '[');
  auto d = HttpRequest(port, "POST", "/", deep);
  EXPECT_EQ(d.status, 200);
  EXPECT_NE(d.body.find("-32700"), std::string::npos);
  r.value()->Shutdown();
}

TEST(RpcServer, CorsOnlyForTheConfiguredOrigin) {
  // `headers` tells whether the Allow-Origin header is expected. A configured "*" does not act as
  // a wildcard: it yields no header, just like an empty setting.
  struct Case {
    std::string allowed, origin;
    bool headers;
  } cases[] = {{"", "http://a.example", false},
               {"*", "http://a.example", false},
               {"http://a.example", "http://b.example", false},
               {"http://a.example", "http://a.example", true}};
  for (const auto& c : cases) {
    RpcSettings s;
    s.allowedOrigin = c.allowed;
    std::atomic<int> port{0};
    auto r = RpcInfo::StartRPC(nullptr, 31600, port, s);
    ASSERT_TRUE(r.ok());
    auto a = HttpRequest(port, "OPTIONS", "/", "", "Origin: " + c.origin + "\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.find("Access-Control-Allow-Origin: *"), std::string::npos);
    // With an empty `allowed` the searched text is the bare header name, so the first case proves
    // that no Allow-Origin header of whatever value is sent. In the last case the header must
    // repeat the configured origin.
    EXPECT_EQ(a.headers.find("Access-Control-Allow-Origin: " + c.allowed) != std::string::npos, c.headers)
        << c.allowed << " / " << c.origin;
    // Each case starts its own server, since the settings are given at the start; shutting down
    // here frees the port for the next round.
    r.value()->Shutdown();
  }
}

TEST(RpcServer, AcceptFilterRefusesOtherHostsByDefault) {
  RpcSettings def;
  EXPECT_TRUE(IsPeerAllowed("127.0.0.1", def));
  EXPECT_TRUE(IsPeerAllowed("127.0.0.2", def));
  EXPECT_TRUE(IsPeerAllowed("::1", def));
  EXPECT_TRUE(IsPeerAllowed("::ffff:127.0.0.1", def));
  EXPECT_FALSE(IsPeerAllowed("192.168.1.5", def));
  EXPECT_FALSE(IsPeerAllowed("::ffff:10.0.0.1", def));
  EXPECT_FALSE(IsPeerAllowed("2001:db8::1", def));
  // Text that is no address at all is refused, so a failed parse does not let a peer in.
  EXPECT_FALSE(IsPeerAllowed("garbage", def));
  RpcSettings open = def;
  open.allowRemoteClients = true;
  EXPECT_TRUE(IsPeerAllowed("192.168.1.5", open));
}

TEST(RpcServer, ListensOnTheConfiguredHostOnly) {
  RpcSettings s;
  // A second loopback address shows which address the server is bound to without needing a
  // network: one bound to all addresses would also answer on 127.0.0.1.
  s.host = "127.0.0.2";
  std::atomic<int> port{0};
  auto r = RpcInfo::StartRPC(nullptr, 31700, port, s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(HttpRequest(port, "GET", "/hello", "", "", "127.0.0.2").body, "Welcome to Quarn");
  EXPECT_FALSE(HttpRequest(port, "GET", "/hello", "", "", "127.0.0.1").ok);
  r.value()->Shutdown();
}

// Open connections count against the limit whether a worker serves them
// already or not; a closed one frees its place; Shutdown cuts a connection
// in the middle of its request.
TEST(RpcServer, ConnectionLimitAndShutdownCut) {
  RpcSettings s;
  s.maxConnections = 2;
  // This timeout is what ends the two calls further down, as nobody answers them; without a short
  // value the joins would take as long as the default.
  s.callTimeout = std::chrono::seconds(3);  // no node thread takes calls here
  std::atomic<int> port{0};
  auto r = RpcInfo::StartRPC(nullptr, 31800, port, s);
  ASSERT_TRUE(r.ok());
  // Two unfinished requests hold both places: a whole one takes the place
  // of the older, which is closed unanswered.
  int held[2] = {OpenPartialRequest(port), OpenPartialRequest(port)};
  ASSERT_GE(held[0], 0);
  ASSERT_GE(held[1], 0);
  EXPECT_EQ(HttpRequest(port, "GET", "/hello", "").body, "Welcome to Quarn");
  char c;
  // recv gives 0 for an orderly close and -1 for a reset; both show that the older connection was
  // cut.
  EXPECT_LE(::recv(held[0], &c, 1, 0), 0);
  for (int fd : held) ::close(fd);
  // Two whole requests in service hold both places: a third connection is refused.
  std::vector<std::thread> calls;
  for (int i = 0; i < 2; ++i)
    calls.emplace_back([&] { (void)network::jsonrpc::testing::RpcCall(port, "quarn_getSyncState"); });
  // Waits up to 500 x 10 ms = 5 s until both calls are queued for the node thread. Asking earlier
  // could find a place still free and make the refusal below a matter of luck.
  for (int i = 0; i < 500 && r.value()->GetMainEventCount() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(r.value()->GetMainEventCount(), 2);
  // The same request pushed out a half-sent one above. Now both places belong to complete
  // requests, which are not given up for a newcomer.
  EXPECT_FALSE(HttpRequest(port, "GET", "/hello", "").ok);
  for (auto& t : calls) t.join();
  std::string body;
  // A place may be freed slightly after the client has its answer, so the request is repeated,
  // with 10 ms between tries, instead of being expected to work at once.
  for (int i = 0; i < 200 && body.empty(); ++i) {
    body = HttpRequest(port, "GET", "/hello", "").body;
    if (body.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(body, "Welcome to Quarn");

  int cut = OpenPartialRequest(port);
  ASSERT_GE(cut, 0);
  r.value()->Shutdown();
  // The request was never completed, so the one thing that can end this recv without data is the
  // server closing the connection.
  EXPECT_LE(::recv(cut, &c, 1, 0), 0);
  ::close(cut);
}

// Gives a fixed text, or an error once `fail` is set, so that both the 200 and the 500 answer of
// the route can be reached without a real profile.
class FixedHeapProfiler final : public IHeapProfiler {
 public:
  bool fail = false;
  qc::Result<std::string> HeapProfile() override {
    if (fail) return qc::Error::Text("no profile");
    return std::string("heap profile bytes");
  }
};

TEST(RpcServer, PprofOnlyWhenEnabled) {
  RpcSettings s;
  s.enablePprof = true;
  auto prof = std::make_shared<FixedHeapProfiler>();
  // The bridge is made by hand because the profiler has to be in place before the server starts;
  // with a null bridge StartRPC would make one itself.
  auto bridge = std::make_shared<RpcInfo>();
  bridge->SetHeapProfiler(prof);
  std::atomic<int> port{0};
  auto r = RpcInfo::StartRPC(bridge, 31800, port, s);
  ASSERT_TRUE(r.ok());
  auto a = HttpRequest(port, "GET", "/pprof", "", "Content-Type: application/octet-stream\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "heap profile bytes");
  EXPECT_NE(a.headers.find("Content-Disposition: attachment; filename="), std::string::npos);
  EXPECT_NE(a.headers.find(".heap.pprof"), std::string::npos);
  EXPECT_NE(a.headers.find("Content-Type: application/octet-stream"), std::string::npos);
  // The switch is flipped while the server runs, so the 500 also shows that the profiler is asked
  // on every request and its earlier text is not reused.
  prof->fail = true;
  EXPECT_EQ(HttpRequest(port, "GET", "/pprof", "").status, 500);
  r.value()->Shutdown();
}

TEST(JsonRpcLayer, ParamsAndErrors) {
  JsonRpcServer srv;
  // The method dereferences the result of GetText without a check, so a request added to the table
  // that reaches it must carry an Account.
  srv.Register("quarn", "quarn_rec", RpcMethod{ParamKind::Record, [](const RpcValue* a) {
                                                  return MethodOutcome{{}, RpcValue(*a->GetText("Account"))};
                                                }});
  srv.Register("quarn", "quarn_none", RpcMethod{ParamKind::None, [](const RpcValue*) {
                                                   return MethodOutcome{qc::Error::Text("boom"), {}};
                                                 }});
  // A result record is written in the order of its fields, not sorted.
  srv.Register("quarn", "quarn_ordered", RpcMethod{ParamKind::None, [](const RpcValue*) {
                                                      return MethodOutcome{{}, RpcValue(RpcObject{{"Zeta", RpcValue(int64_t{1})},
                                                                                                  {"Alpha", RpcValue(int64_t{2})}})};
                                                    }});
  // `want` is looked for anywhere in the answer, so a case can name just the part it is about. The
  // first one also shows that "aCCount" is found under "Account".
  struct Case {
    std::string req, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"quarn_rec","params":[{"aCCount":"x"}]})", R"("result":"x")"},
      {R"({"jsonrpc":"2.0","id":1,"method":"quarn_rec","params":[]})", "missing value for required argument 0"},
      {R"({"jsonrpc":"2.0","id":1,"method":"quarn_rec","params":[null]})", "missing value for required argument 0"},
      {R"({"jsonrpc":"2.0","id":1,"method":"quarn_rec","params":[{},{}]})", "-32602"},
      {R"({"jsonrpc":"2.0","id":1,"method":"quarn_rec","params":["text"]})", "-32602"},
      {R"({"jsonrpc":"2.0","id":1,"method":"quarn_none","params":[1]})", "-32602"},
      {R"({"jsonrpc":"2.0","id":1,"method":"quarn_none"})", R"({"code":-32000,"message":"boom"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"quarn_nope"})", "the method quarn_nope does not exist/is not available"},
      // ... and the answer names the methods that are served.
      {R"({"jsonrpc":"2.0","id":1,"method":"quarn_nope"})",
       R"("data":{"methods":["quarn_none","quarn_ordered","quarn_rec"]})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"rpc_modules"})", R"("rpc":"1.0")"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"quarn_none"},{"jsonrpc":"2.0","id":2,"method":"quarn_rec","params":[{"Account":"y"}]}])",
       R"("result":"y")"},
      {R"({"jsonrpc":"2.0","id":1,"method":"quarn_ordered"})", R"("result":{"Zeta":1,"Alpha":2})"},
      {"[]", "-32600"},
      {"{", "-32700"},
  };
  for (const auto& c : cases) EXPECT_NE(srv.Handle(c.req).find(c.want), std::string::npos) << c.req << " -> " << srv.Handle(c.req);
  // Without an "id" the request is a notification: the method's "boom" error is not reported and
  // the answer is empty text.
  EXPECT_EQ(srv.Handle(R"({"jsonrpc":"2.0","method":"quarn_none"})"), "");
}

TEST(JsonRpcLayer, AnyValueToAndFromItsText) {
  // Each text comes back as it went in: fields in their order, every kind kept.
  const char* roundTrips[] = {
      "null", "true", "-7", "18446744073709551615", "1.5", R"("a\"b")", "[]", "{}",
      R"({"Zeta":1,"Alpha":[null,{"k":"v"}],"Mid":false})",
  };
  // 18446744073709551615 is the largest unsigned 64-bit value; it would lose digits if numbers
  // were kept as double, and it does not fit a signed integer.
  for (const char* text : roundTrips) {
    auto v = ParseJsonValue(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(JsonText(v.value()), text);
  }
  // Every bracket is closed again, so the text is well formed and can be refused for its depth
  // alone.
  std::string deep(2 * kMaxJsonDepth, '[');
  deep += std::string(2 * kMaxJsonDepth, ']');
  for (const std::string& bad : {std::string("{"), std::string(""), std::string("[1,]"), deep}) {
    EXPECT_FALSE(ParseJsonValue(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseJsonValue(R"({"A":1})").value().GetInt("a"), 1) << "keys keep their case-blind lookup";
}

// An Error converts to true when it is set, so EXPECT_TRUE means refused here and EXPECT_FALSE
// means the password was accepted.
TEST(SetHostSecret, OwnerOnlyFileAndExactMatch) {
  const util::testsupport::TempFolder tmp("rpcquarn-otp");
  const std::filesystem::path dir = tmp.path();
  const std::string file = (dir / kSetHostSecretFile).string();
  EXPECT_TRUE(CheckSetHostOtp(dir.string(), "s3cret"));  // no file
  std::ofstream(file) << "s3cret\n";
  ::chmod(file.c_str(), 0644);
  // The content is right but the mode is not: 0644 & 077 leaves 044, while 0600 & 077 leaves 0.
  EXPECT_TRUE(CheckSetHostOtp(dir.string(), "s3cret"));  // readable by others
  ::chmod(file.c_str(), 0600);
  // The file ends in a newline and the password does not, so this match also shows that line ends
  // are stripped.
  EXPECT_FALSE(CheckSetHostOtp(dir.string(), "s3cret"));
  // One character short and, on the next line, one too many: a matching beginning is not enough.
  EXPECT_TRUE(CheckSetHostOtp(dir.string(), "s3cre"));
  EXPECT_TRUE(CheckSetHostOtp(dir.string(), "s3cret!"));
  EXPECT_TRUE(CheckSetHostOtp(dir.string(), ""));
  EXPECT_TRUE(CheckSetHostOtp("", "s3cret"));
}

}  // namespace
}  // namespace qc::nodeext::rpcquarn

namespace qc::nodeext::rpcquarn {
namespace {

// Requests that are not JSON-RPC 2.0 are invalid; notifications (no "id")
// are run and never answered, whatever went wrong with them.
TEST(JsonRpcLayer, VersionMemberAndNotifications) {
  JsonRpcServer srv;
  // Counts the real runs of quarn_count, since a notification gives no answer by which one could
  // tell whether it ran.
  int runs = 0;
  srv.Register("quarn", "quarn_count", RpcMethod{ParamKind::None, [&runs](const RpcValue*) {
                                                    ++runs;
                                                    return MethodOutcome{{}, RpcValue(int64_t{runs})};
                                                  }});
  // The third member checks the parameter record before the method runs. It protects the unchecked
  // dereference in the method: {"Account":5} is turned away there.
  srv.Register("quarn", "quarn_rec", RpcMethod{ParamKind::Record, [](const RpcValue* a) {
                                                  return MethodOutcome{{}, RpcValue(*a->GetText("Account"))};
                                                },
                                                [](const RpcValue& v) { return CheckParamRecord(par::ParamsAccount, v); }});
  // Here `want` is the complete answer. A request with a wrong version and no "id" is still
  // answered, with a null id, because it does not count as a valid notification.
  struct Case {
    std::string req, want;
  } cases[] = {
      {R"({"jsonrpc":"1.0","id":7,"method":"quarn_count"})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":2.0,"id":7,"method":"quarn_count"})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":null,"id":7,"method":"quarn_count"})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"id":7,"method":"quarn_count"})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"1.0","method":"quarn_count"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      // Notifications: no answer, also for unknown methods and bad parameters.
      {R"({"jsonrpc":"2.0","method":"quarn_count"})", ""},
      {R"({"jsonrpc":"2.0","method":"quarn_nope"})", ""},
      {R"({"jsonrpc":"2.0","method":"quarn_count","params":{"a":1}})", ""},
      {R"({"jsonrpc":"2.0","method":"quarn_count","params":"text"})", ""},
      {R"({"jsonrpc":"2.0","method":"quarn_rec","params":[{"Account":5}]})", ""},
      {R"([{"jsonrpc":"2.0","method":"quarn_count","params":7},{"jsonrpc":"2.0","method":"quarn_nope"}])", ""},
      {R"([{"jsonrpc":"2.0","method":"quarn_count","params":7},{"jsonrpc":"2.0","id":"b","method":"quarn_rec","params":[{"Account":"x"}]}])",
       R"([{"jsonrpc":"2.0","id":"b","result":"x"}])"},
      // A call with parameters that are not a list still gets its answer.
      {R"({"jsonrpc":"2.0","id":3,"method":"quarn_count","params":"text"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"non-array args"}})"},
      // A field of the wrong kind is invalid params; the method does not run.
      {R"({"jsonrpc":"2.0","id":4,"method":"quarn_rec","params":[{"account":5}]})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid argument 0: Account wants a text"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(srv.Handle(c.req), c.want) << c.req;
  // The id 7 requests and the one without an id fail on their version, and the other quarn_count
  // calls carry parameters that it does not take, which leaves one run.
  EXPECT_EQ(runs, 1) << "only the well-formed notification of quarn_count ran";
}

// The methods that propose, send or set something are marked as changing
// state, so that an answer of theirs is never replaced once they ran; those
// that read may have a large answer refused.
TEST(RpcNamespaces, MethodsThatChangeStateAreMarked) {
  // The bridge is not started: the methods are registered on it and looked up, but none is called.
  RpcInfo bridge;
  JsonRpcServer server;
  RegisterRpcNamespaces(server, bridge, true);
  struct Case {
    const char* method;
    bool changesState;
  } cases[] = {
      {"quarn_transferCoin", true},       {"quarn_openAccount", true},        {"quarn_sendRawTransaction", true},
      {"quarn_uploadAccountTxs", true},   {"quarn_setHost", true},            {"quarn_postData", true},
      {"quarn_clientMessage", true},      {"debug_nodeCmd", true},            {"debug_callContract", true},
      {"quarn_getAccountHistory", false}, {"quarn_downloadAccountTxs", false}, {"quarn_getSyncState", false},
      {"quarn_readTxListWithProof", false}, {"quarn_echo", false},          {"debug_viewContract", false},
  };
  for (const Case& c : cases) {
    auto m = server.Lookup(c.method);
    // Stops at a method that is not registered and names it, before `m` is dereferenced.
    ASSERT_TRUE(m) << c.method;
    EXPECT_EQ(m->changesState, c.changesState) << c.method;
  }
}

}  // namespace
}  // namespace qc::nodeext::rpcquarn
