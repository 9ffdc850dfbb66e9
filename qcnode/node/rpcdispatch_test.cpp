/*
 * Runs NodeRpcInfo against a fake node, mostly through real loopback HTTP calls, and checks the
 * JSON text that comes back. In the HTTP tests a call travels from a server thread through the
 * bridge queue to the loop thread, where the handler set for its command number answers through a
 * sink. Tests hold the loop back when they need calls to pile up or time out, and start it when
 * the calls should be served. The last test skips the server and calls the dispatcher directly.
 */
#include "node/rpcdispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "node/rpcdispatch_test.h"
#include "nodeext/rpcquarn/rpc_test.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node {
namespace {

using nodeext::rpcquarn::MakeRecord;
using nodeext::rpcquarn::RpcObject;
using nodeext::rpcquarn::RpcSettings;
using nodeext::rpcquarn::RpcValue;
using nodeext::rpcquarn::testing::HttpRequest;
using nodeext::rpcquarn::testing::RpcCall;

// Keeps log lines in memory so that a test can check their text and order. Formatted calls are
// expanded before storing, so a search sees the final text. The lock is there because lines may
// arrive from several threads.
class LineRecorder final : public util::clog::ILoggerRuntime {
 public:
  std::mutex mu;
  std::vector<std::string> lines;
  void Print(util::clog::Bits, unsigned, std::string_view msg) override { add(std::string(msg)); }
  void Printf(util::clog::Bits, unsigned, std::string_view f, util::clog::Args a) override {
    add(util::strfmt::Format(f, a));
  }
  void Printw(util::clog::Bits, unsigned, bool, std::string_view msg, util::clog::Args) override { add(std::string(msg)); }
  void RawPrint(std::string_view msg) override { add(std::string(msg)); }
  void RawPrintf(std::string_view f, util::clog::Args a) override { add(util::strfmt::Format(f, a)); }
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
};

// The order of the fields matters: info points at fake and loop refers to info, so each is built
// after, and destroyed before, what it uses.
struct RpcNodeFixture : ::testing::Test {
  testing::FakeRpcNode fake;
  NodeRpcInfo info{&fake};
  testing::RpcLoop loop{info};
  int port = 0;

  void StartServer(RpcSettings s = {}, int startPort = 32100) {
    ASSERT_FALSE(info.enableRPC(false, startPort, RpcFlags{}, s));
    port = info.GetRpcPort();
  }
  // Runs after each test, also where the loop was never started or was already stopped by the test
  // itself, so Stop has to accept both.
  void TearDown() override {
    info.DisableRpc();
    loop.Stop();
  }
};

TEST_F(RpcNodeFixture, EchoesAndRecordAnswers) {
  RpcSettings s;
  s.enableDebug = true;
  StartServer(s);
  info.SetHandler(1, [](const std::any&, const RpcSink& done) {
    done(std::any(MakeRecord("RpcGetSyncStateResult", RpcObject{{"SyncState", RpcValue(int64_t{3})}})));
  });
  // The pointer form of any_cast gives null on a foreign type instead of throwing. The handler
  // puts the account it received into its error, which lets the test see that the parameter
  // arrived.
  info.SetHandler(14, [](const std::any& data, const RpcSink& done) {
    const auto* v = std::any_cast<RpcValue>(&data);
    std::string acc = v ? v->GetText("Account").value_or("") : "";
    done(std::any(MakeRecord("RpcGetAccountDetailResult", {}, qc::Error::Text("invalid addr " + acc))));
  });
  info.SetHandler(32, [](const std::any&, const RpcSink& done) {
    done(std::any(MakeRecord("RpcBoolResult", RpcObject{{"Result", RpcValue(true)}})));
  });
  loop.Start();

  // The echo appends changing text after "hi @ ", so the pattern stops there and leaves out the
  // closing quote.
  auto echo = RpcCall(port, "quarn_echo", R"(["hi"])");
  EXPECT_NE(echo.body.find(R"("result":"hi @ )"), std::string::npos) << echo.body;
  auto decho = RpcCall(port, "debug_echo", R"(["hi"])");
  EXPECT_NE(decho.body.find(R"("result":"hi from RPC debug")"), std::string::npos) << decho.body;
  EXPECT_NE(RpcCall(port, "quarn_getSyncState").body.find(R"("result":{"SyncState":3})"), std::string::npos);
  // The request writes "account" while the handler reads "Account": field names match without
  // regard to case. An error inside the record comes out as a JSON-RPC error with code -32000.
  auto err = RpcCall(port, "quarn_getAccountDetail", R"([{"account":"zz"}])");
  EXPECT_NE(err.body.find(R"("error":{"code":-32000,"message":"invalid addr zz"})"), std::string::npos) << err.body;
  // RpcBoolResult is unwrapped to a bare true, whereas the sync state record above stays an object
  // with its field.
  EXPECT_NE(RpcCall(port, "quarn_verifyTxListWithProof", "[{}]").body.find(R"("result":true)"), std::string::npos);
  // The dispatcher's own commands.
  EXPECT_NE(RpcCall(port, "debug_balanceList").body.find(R"("result":["acc1 10 0","acc2 20 1"])"), std::string::npos);
  EXPECT_NE(RpcCall(port, "quarn_clientMessage", R"([{"Msg":"HELLO"}])").body.find(R"("result":null)"),
            std::string::npos);
}

// The loop runs here, so the calls are taken from the queue; what is missing is a handler.
// Depending on the command, the client then sees "no result", "unknown result" or a plain null
// result.
TEST_F(RpcNodeFixture, CommandsWithoutHandlerAnswerNoResult) {
  RpcSettings s;
  s.enableDebug = true;
  StartServer(s);
  loop.Start();
  struct Case {
    std::string method, params, want;
  } cases[] = {
      {"quarn_getSyncState", "[]", R"("message":"no result")"},
      {"quarn_transferCoin", "[{}]", R"("message":"no result")"},
      {"debug_importAccount", "[{}]", R"("message":"no result")"},
      {"debug_nodeCmd", R"([""])", R"("message":"no result")"},
      {"debug_allHeights", "[]", R"("message":"unknown result")"},
      {"quarn_getOwnerBalance", "[]", R"("result":null)"},
      {"quarn_getRoundState", "[{}]", R"("result":null)"},
  };
  for (const auto& c : cases) {
    auto r = RpcCall(port, c.method, c.params);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.method << ": " << r.body;
  }
}

TEST_F(RpcNodeFixture, DebugNamespaceOffByDefault) {
  StartServer();
  loop.Start();
  for (const char* m : {"debug_echo", "debug_getKeys", "debug_nodeCmd", "debug_setReliableNode", "debug_noArgsRets"}) {
    auto r = RpcCall(port, m, R"([])");
    // -32601 is the JSON-RPC code for a method that does not exist, so a disabled namespace looks
    // the same as an unknown one.
    EXPECT_NE(r.body.find("-32601"), std::string::npos) << m << ": " << r.body;
    EXPECT_EQ(r.headers.find("Access-Control-Allow-Origin"), std::string::npos);
  }
  auto mods = RpcCall(port, "rpc_modules");
  EXPECT_EQ(mods.body.find("debug"), std::string::npos) << mods.body;
}

TEST_F(RpcNodeFixture, SetHostNeedsTheFolderSecret) {
  // The process id in the folder name keeps parallel test runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("rpcdispatch_otp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "rpc_sethost.secret").string();
  std::ofstream(file) << "0123456789abcdef";
  ::chmod(file.c_str(), 0600);
  RpcSettings s;
  s.secretFolder = dir.string();
  StartServer(s);
  // Atomic because the handler counts on the loop's thread while the test reads on its own.
  std::atomic<int> reached{0};
  info.SetHandler(71, [&](const std::any&, const RpcSink& done) {
    ++reached;
    done(std::any(MakeRecord("SetHostResult")));
  });
  loop.Start();
  EXPECT_NE(RpcCall(port, "quarn_setHost", R"([{"OTP":"wrong"}])").body.find("invalid one-time password"),
            std::string::npos);
  EXPECT_NE(RpcCall(port, "quarn_setHost", R"([{}])").body.find("invalid one-time password"), std::string::npos);
  // Still zero after a wrong and an absent password: both were refused before the command reached
  // the handler.
  EXPECT_EQ(reached.load(), 0);
  EXPECT_NE(RpcCall(port, "quarn_setHost", R"([{"otp":"0123456789abcdef"}])").body.find(R"("result":true)"),
            std::string::npos);
  EXPECT_EQ(reached.load(), 1);
  std::filesystem::remove_all(dir);
}

// The loop is not started at first, so 100 calls fill the queue and stay there. Call 101 must be
// refused at once, and after the loop has drained the queue a new call must be accepted.
TEST_F(RpcNodeFixture, HundredWaitingThenBusyThenTakenAgain) {
  StartServer();
  info.SetHandler(1, [](const std::any&, const RpcSink& done) {
    done(std::any(MakeRecord("RpcGetSyncStateResult")));
  });
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 100; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return RpcCall(port, "quarn_getSyncState").body; }));
  auto bridge = info.bridge();
  // Polls for at most 500 * 10 ms = 5 s, since the client threads reach the queue at their own
  // pace.
  for (int i = 0; i < 500 && bridge->GetMainEventCount() < 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(bridge->GetMainEventCount(), 100);
  EXPECT_NE(RpcCall(port, "quarn_getSyncState").body.find(R"("message":"busy")"), std::string::npos);
  // Echo reports a full queue as its ordinary result text, not as a JSON-RPC error like the call
  // before.
  EXPECT_NE(RpcCall(port, "quarn_echo", R"(["x"])").body.find(R"("result":"busy")"), std::string::npos);
  loop.Start();
  for (auto& f : calls) EXPECT_NE(f.get().find(R"("result":{})"), std::string::npos);
  EXPECT_NE(RpcCall(port, "quarn_getSyncState").body.find(R"("result":{})"), std::string::npos);
}

TEST_F(RpcNodeFixture, WaitsAreBoundedAndShutdownAnswersEveryCall) {
  RpcSettings s;
  s.callTimeout = std::chrono::milliseconds(300);
  StartServer(s);
  // No node thread: the call is not taken in time.
  EXPECT_NE(RpcCall(port, "quarn_getSyncState").body.find(R"("message":"timeout")"), std::string::npos);
  // A call that timed out must also leave the queue; otherwise abandoned calls would use up the
  // 100 places.
  EXPECT_EQ(info.bridge()->GetMainEventCount(), 0);

  // A taken call whose handler never answers ends at the limit too.
  info.SetHandler(2, [](const std::any&, const RpcSink&) {});
  loop.Start();
  EXPECT_NE(RpcCall(port, "quarn_getGenesisAccount").body.find(R"("message":"timeout")"), std::string::npos);
  loop.Stop();

  auto rec = std::make_shared<LineRecorder>();
  util::clog::SetLoggerRuntime(rec);
  std::vector<std::future<nodeext::rpcquarn::testing::HttpReply>> calls;
  // With a 60 s limit the five calls cannot time out within the 10 s allowed below, so their
  // answers must come from the shutdown.
  s.callTimeout = std::chrono::seconds(60);
  NodeRpcInfo second(&fake);
  ASSERT_FALSE(second.enableRPC(true, 32300, RpcFlags{}, s));
  const int p2 = second.GetRpcPort();
  for (int i = 0; i < 5; ++i)
    calls.push_back(std::async(std::launch::async, [p2] { return RpcCall(p2, "quarn_getSyncState"); }));
  // Shutdown may begin only when the calls are queued, or some of them would meet a closed server
  // instead of being answered by it.
  for (int i = 0; i < 500 && second.bridge()->GetMainEventCount() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto t0 = std::chrono::steady_clock::now();
  second.DisableRpc();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find(R"("message":"rpc shutdown")"), std::string::npos) << r.body;
  }
  // The recorder is taken out before its lines are read, and so that later tests do not log into
  // it.
  util::clog::SetLoggerRuntime(nullptr);
  std::vector<std::string> order;
  for (const auto& l : rec->lines)
    if (l.find("rpc shutdown") != std::string::npos) order.push_back(l);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_NE(order[0].find("start rpc shutdown"), std::string::npos);
  EXPECT_NE(order[1].find("wait rpc shutdown"), std::string::npos);
  EXPECT_NE(order[2].find("done rpc shutdown"), std::string::npos);
}

TEST_F(RpcNodeFixture, BatchSharesOneRequestDeadline) {
  RpcSettings s;
  s.callTimeout = std::chrono::milliseconds(400);
  s.requestTimeLimit = std::chrono::milliseconds(600);
  StartServer(s);
  std::string batch = "[";
  // Builds ids 0 to 19, with a comma before each element but the first.
  for (int i = 0; i < 20; ++i)
    batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"quarn_getSyncState"})";
  batch += "]";
  const auto t0 = std::chrono::steady_clock::now();
  auto r = HttpRequest(port, "POST", "/", batch);
  // Twenty calls of 400 ms each would take 8 s; the request ends near its 600 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 200);
  // Each element of the batch must get its own timeout answer, including those whose turn comes
  // after the shared limit has passed.
  size_t timeouts = 0;
  for (size_t at = r.body.find("timeout"); at != std::string::npos; at = r.body.find("timeout", at + 1)) ++timeouts;
  EXPECT_EQ(timeouts, 20u) << r.body;
}

TEST(RpcDispatch, UnknownAndExtensionCommands) {
  testing::FakeRpcNode fake;
  NodeRpcInfo info(&fake);
  // Starts with a value on purpose: finding it empty afterwards proves that the sink was called
  // with an empty any, not that it was skipped.
  std::any got = std::string("untouched");
  ::testing::internal::CaptureStdout();
  info.CallNodeFunction(82, std::any(), [&](std::any v) { got = std::move(v); });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "UNKNOWN RPC REQUEST");
  EXPECT_FALSE(got.has_value());
  info.SetExtension(82, [](const std::any&, const RpcSink& done) { done(std::any(std::string("ext"))); });
  info.CallNodeFunction(82, std::any(), [&](std::any v) { got = std::move(v); });
  EXPECT_EQ(std::any_cast<std::string>(got), "ext");
  // A parameter of the wrong type is answered with a bare qc::Error in the any, not with a result
  // record.
  info.CallNodeFunction(70, std::any(std::string("not a record")), [&](std::any v) { got = std::move(v); });
  EXPECT_EQ(std::any_cast<qc::Error>(got).text(), "wrong input parameter");
  EXPECT_EQ(EchoAnswer("t").rfind("t @ ", 0), 0u);
}

}  // namespace
}  // namespace qc::node
