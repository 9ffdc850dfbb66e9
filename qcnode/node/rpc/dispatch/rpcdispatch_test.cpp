#include "node/rpc/dispatch/rpcdispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <regex>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "network/jsonrpc/rpc_test.h"
#include "node/state/nodeflags.h"
#include "node/rpc/dispatch/rpcdispatch_test.h"
#include "nodeext/rpcquarn/pprofserver.h"
#include "nodeext/rpcquarn/rpclayer.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"
#include "util/swatch/swatch.h"
#include "util/testsupport/testsupport.h"

namespace qc::node::rpc::dispatch {
namespace {

using nodeext::rpcquarn::MakeRecord;
using nodeext::rpcquarn::RpcObject;
using nodeext::rpcquarn::RpcSettings;
using nodeext::rpcquarn::RpcValue;
using network::jsonrpc::testing::HttpRequest;
using network::jsonrpc::testing::RpcCall;

class LineRecorder final : public util::clog::ILoggerRuntime {
 public:
  std::mutex mu;
  std::vector<std::string> lines;
  // The lines above it are not kept (a node writes up to level 9 by default).
  unsigned maxLevel = UINT_MAX;
  void Print(util::clog::Bits, unsigned level, std::string_view msg) override {
    if (level <= maxLevel) add(std::string(msg));
  }
  void Printf(util::clog::Bits, unsigned level, std::string_view f, util::clog::Args a) override {
    if (level <= maxLevel) add(util::strfmt::Format(f, a));
  }
  void Printw(util::clog::Bits, unsigned level, bool, std::string_view msg, util::clog::Args) override {
    if (level <= maxLevel) add(std::string(msg));
  }
  void RawPrint(std::string_view msg) override { add(std::string(msg)); }
  void RawPrintf(std::string_view f, util::clog::Args a) override { add(util::strfmt::Format(f, a)); }
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
};

// The account detail refuses with a text that quotes the account, unquoted.
void refuseAccountDetails(NodeRpcInfo& info) {
  info.SetHandler(14, [](const std::any& data, const RpcSink& done) {
    const auto* v = std::any_cast<RpcValue>(&data);
    std::string acc = v ? v->GetText("Account").value_or("") : "";
    done(std::any(MakeRecord("RpcGetAccountDetailResult", {}, qc::Error::Text("invalid addr " + acc))));
  });
}

struct RpcNodeFixture : ::testing::Test {
  testing::FakeRpcNode fake;
  NodeRpcInfo info{&fake};
  testing::RpcLoop loop{info};
  int port = 0;

  // The lines of refusals counted by the tests before write again at once.
  void SetUp() override { util::clog::ResetCountedLines(); }

  void StartServer(RpcSettings s = {}, int startPort = 32100) {
    ASSERT_FALSE(info.enableRPC(false, startPort, state::RpcFlags{}, s));
    port = info.GetRpcPort();
  }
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
  refuseAccountDetails(info);
  info.SetHandler(32, [](const std::any&, const RpcSink& done) {
    done(std::any(MakeRecord("RpcBoolResult", RpcObject{{"Result", RpcValue(true)}})));
  });
  loop.Start();

  auto echo = RpcCall(port, "quarn_echo", R"(["hi"])");
  EXPECT_NE(echo.body.find(R"("result":"hi @ )"), std::string::npos) << echo.body;
  auto decho = RpcCall(port, "debug_echo", R"(["hi"])");
  EXPECT_NE(decho.body.find(R"("result":"hi from RPC debug")"), std::string::npos) << decho.body;
  EXPECT_NE(RpcCall(port, "quarn_getSyncState").body.find(R"("result":{"SyncState":3})"), std::string::npos);
  auto err = RpcCall(port, "quarn_getAccountDetail", R"([{"account":"zz"}])");
  EXPECT_NE(err.body.find(R"("error":{"code":-32000,"message":"invalid addr zz"})"), std::string::npos) << err.body;
  EXPECT_NE(RpcCall(port, "quarn_verifyTxListWithProof", R"([{"Account":"x","Txs":[],"CheckRoundP1":1}])")
                .body.find(R"("result":true)"),
            std::string::npos);
  // The dispatcher's own commands.
  EXPECT_NE(RpcCall(port, "debug_balanceList").body.find(R"("result":["acc1 10 0","acc2 20 1"])"), std::string::npos);
  EXPECT_NE(RpcCall(port, "quarn_clientMessage", R"([{"Msg":"HELLO"}])").body.find(R"("result":null)"),
            std::string::npos);
}

// One JSON-RPC call; the answer body.
std::string rpcBody(int port, const std::string& body) { return HttpRequest(port, "POST", "/", body).body; }

// A client's text reaches the log with its line ends and terminal codes
// escaped, in a line that names the client: it cannot forge a line of its
// own.
TEST_F(RpcNodeFixture, OutsideTextIsLoggedEscaped) {
  StartServer({}, 32400);
  loop.Start();
  auto rec = std::make_shared<LineRecorder>();
  util::clog::SetLoggerRuntime(rec);
  std::stringstream err;
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  const std::string forged = R"(bye\n\u001b[31m[fake] node stopped\u001b[0m)";
  const std::string msg = rpcBody(port, R"({"jsonrpc":"2.0","id":1,"method":"quarn_clientMessage","params":[{"Msg":")" +
                                             forged + R"("}]})");
  const std::string detail = rpcBody(port, R"({"jsonrpc":"2.0","id":2,"method":"quarn_getAccountDetail","params":[{"Account":")" +
                                                forged + R"("}]})");
  std::cerr.rdbuf(old);
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(msg, R"({"jsonrpc":"2.0","id":1,"result":null})");
  EXPECT_NE(detail.find("no result"), std::string::npos) << detail;
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(std::count(rec->lines.begin(), rec->lines.end(),
                       "[client 127.0.0.1] client message: bye\\n\\x1b[31m[fake] node stopped\\x1b[0m\n"),
            1)
      << ::testing::PrintToString(rec->lines);
  std::vector<std::string> rpcLines;
  for (const auto& l : rec->lines) {
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    EXPECT_LE(std::count(l.begin(), l.end(), '\n'), 1) << l;
    if (l.find("quarn_getAccountDetail") != std::string::npos) rpcLines.push_back(l);
  }
  EXPECT_EQ(rpcLines, (std::vector<std::string>{
                          "[client 127.0.0.1] RPC: quarn_getAccountDetail bye\\n\\x1b[31m[fake] node stopped\\x1b[0m\n",
                          "[client 127.0.0.1] quarn_getAccountDetail err=no result\n"}));
}

// A client's message that reads as a stamped line of the node's (its time,
// its node id, a consensus step) is written in a line that starts with the
// node's own stamp and names the client, its kind and its address: the log
// holds no line that starts with the client's text.
TEST_F(RpcNodeFixture, AClientsMessageIsALineOfTheClientsAfterTheNodesStamp) {
  util::clog::ResetCountedLines();
  StartServer({}, 32460);
  loop.Start();
  auto rec = std::make_shared<LineRecorder>();
  util::clog::SetLoggerRuntime(rec);
  util::clog::Init(true, 9, ~util::clog::Bits(0));
  util::clog::SetTimeEnable(true);
  const std::string forged = "2027-01-04 13:25:00.000 N0#00(7a7e) : csc1 r9 s0 FORGED precommited, voter:4032";
  const std::string msg = rpcBody(port, R"({"jsonrpc":"2.0","id":1,"method":"quarn_clientMessage","params":[{"Msg":")" +
                                             forged + R"("}]})");
  util::clog::SetTimeEnable(false);
  util::clog::Init(false, 0, 0);
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(msg, R"({"jsonrpc":"2.0","id":1,"result":null})");
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  size_t quoted = 0;
  for (const auto& l : rec->lines) {
    EXPECT_NE(l.rfind(forged, 0), 0u) << l;
    if (l.find("FORGED") == std::string::npos) continue;
    ++quoted;
    EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    EXPECT_NE(l.find(" [client 127.0.0.1] client message: " + forged + "\n"), std::string::npos) << l;
  }
  EXPECT_EQ(quoted, 1u) << ::testing::PrintToString(rec->lines);
}

// A batch of `n` calls of one method with its parameters.
std::string rpcBatch(const std::string& method, const std::string& params, int n) {
  std::string body = "[";
  for (int i = 0; i < n; ++i)
    body += (i ? "," : "") + util::strfmt::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"%s","params":%s})", i + 1,
                                                   method, params);
  return body + "]";
}

// Refusals that any client can make the node write at will, each repeated
// in a flood: each kind (its method and the kind of its error; the streams'
// lines by their text) writes its first line, in full, and one summary with
// the count of the others; kinds that differ only in their variable parts
// are one, and distinct kinds each write their own line.
TEST(RpcRefusalLines, ARefusalRepeatedInAFloodWritesOneLineAndOneSummaryWithItsCount) {
  util::clog::ResetCountedLines();
  testing::FakeRpcNode fake;
  NodeRpcInfo info{&fake};
  // A pass every millisecond: the calls of a batch are served one by one.
  testing::RpcLoop loop{info, std::chrono::milliseconds(1)};
  RpcSettings s;
  s.enableDebug = true;
  ASSERT_FALSE(info.enableRPC(false, 32700, state::RpcFlags{}, s));
  const int port = info.GetRpcPort();
  refuseAccountDetails(info);
  loop.Start();
  auto rec = std::make_shared<LineRecorder>();
  util::clog::SetLoggerRuntime(rec);
  std::stringstream err, out;
  std::streambuf* oldErr = std::cerr.rdbuf(err.rdbuf());
  std::streambuf* oldOut = std::cout.rdbuf(out.rdbuf());
  constexpr int kTimes = 60;
  const struct {
    std::string method, params;
    std::string line;  // the line as the first call writes it
    std::string key;   // the summary's kind
  } table[] = {
      {"quarn_getAccountDetail", R"([{"Account":"A1"}])", "quarn_getAccountDetail err=invalid addr A1\n",
       "quarn_getAccountDetail err=invalid addr #"},
      {"quarn_getSyncState", "[]", "quarn_getSyncState err=no result\n", "quarn_getSyncState err=no result"},
      {"quarn_getRoundState", "[{}]", "RoundState err=no result\n", "RoundState err=no result"},
      {"quarn_clientMessage", R"([{"Msg":"HELLO"}])", "Wallet connected.\n", "client message: HELLO"},
      {"debug_importAccount", "[{}]", util::strfmt::Sprintf("UNKNOWN RPC REQUEST %d\n", rpcquarn::cmd::debug_ImportAccount),
       util::strfmt::Sprintf("UNKNOWN RPC REQUEST %d", rpcquarn::cmd::debug_ImportAccount)},
  };
  for (const auto& row : table) rpcBody(port, rpcBatch(row.method, row.params, kTimes));
  // The same kind with another variable part counts with the first.
  rpcBody(port, rpcBatch("quarn_getAccountDetail", R"([{"Account":"B22"}])", kTimes));
  util::clog::FlushCountedLines(true);
  std::cerr.rdbuf(oldErr);
  std::cout.rdbuf(oldOut);
  util::clog::SetLoggerRuntime(nullptr);

  std::string logged = err.str() + out.str();
  for (const auto& l : rec->lines) logged += l;
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = logged.find(text); at != std::string::npos; at = logged.find(text, at + text.size())) ++n;
    return n;
  };
  // Nothing goes to the standard streams past the logger.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
  for (const auto& row : table) {
    SCOPED_TRACE(row.method);
    if (!row.line.empty()) {
      EXPECT_EQ(count(row.line), 1u) << logged;
    }
    const int total = row.method == "quarn_getAccountDetail" ? 2 * kTimes : kTimes;
    // The summary names the client the counted calls came from.
    EXPECT_EQ(count(util::strfmt::Sprintf("%s: %d more in the 10 s after its line (%d in all), from 127.0.0.1 (%d)\n",
                                          row.key, total - 1, total, total - 1)),
              1u)
        << logged;
  }
  EXPECT_EQ(count("invalid addr B22"), 0u);
  // The command nothing serves is also a refused call of its method.
  EXPECT_EQ(count("debug_importAccount err=no result\n"), 1u);
  EXPECT_EQ(count(util::strfmt::Sprintf("debug_importAccount err=no result: %d more in the 10 s after its line (%d in "
                                        "all), from 127.0.0.1 (%d)\n",
                                        kTimes - 1, kTimes, kTimes - 1)),
            1u);
  EXPECT_EQ(count(" more in the 10 s after its line "), std::size(table) + 1) << logged;
  info.DisableRpc();
  loop.Stop();
}

// One client floods the node with texts of its own: messages that differ in
// their words (each of which made a kind of its own) and are large, and a
// refusal whose text quotes such a field unquoted. What the log takes of it
// is bounded whatever was sent: each line holds at most the bound of a
// client's text (and says how much it left out), and the client's kinds
// take at most their share of a table, the rest counted and told with its
// address. Before, every call wrote its text whole: some 8 MB here.
TEST(RpcRefusalLines, AClientsFloodOfLargeAndDistinctTextsWritesABoundedNumberOfBytes) {
  util::clog::ResetCountedLines();
  testing::FakeRpcNode fake;
  NodeRpcInfo info{&fake};
  testing::RpcLoop loop{info, std::chrono::milliseconds(1)};
  ASSERT_FALSE(info.enableRPC(false, 32800, state::RpcFlags{}, RpcSettings{}));
  const int port = info.GetRpcPort();
  refuseAccountDetails(info);
  loop.Start();
  auto rec = std::make_shared<LineRecorder>();
  rec->maxLevel = util::clog::L_MINOR_INFO;  // what a node writes by default
  util::clog::SetLoggerRuntime(rec);
  std::stringstream err, out;
  std::streambuf* oldErr = std::cerr.rdbuf(err.rdbuf());
  std::streambuf* oldOut = std::cout.rdbuf(out.rdbuf());
  constexpr int kCalls = 200, kBatch = 20;
  const std::string filler(20'000, 'z');
  // A word of letters alone that differs from call to call.
  auto word = [](int i) {
    std::string w = "w";
    for (; i > 0; i /= 26) w += static_cast<char>('a' + i % 26);
    return w;
  };
  size_t sent = 0;
  for (const char* method : {"quarn_clientMessage", "quarn_getAccountDetail"}) {
    const std::string field = std::string_view(method) == "quarn_clientMessage" ? "Msg" : "Account";
    for (int b = 0; b < kCalls; b += kBatch) {
      std::string body = "[";
      for (int i = b; i < b + kBatch; ++i) {
        const std::string text = word(i) + " " + filler;
        sent += text.size();
        body += (i > b ? "," : "") + util::strfmt::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"%s","params":[{"%s":"%s"}]})",
                                                          i + 1, method, field, text);
      }
      ASSERT_NE(rpcBody(port, body + "]").find(R"("id":)"), std::string::npos);
    }
  }
  util::clog::FlushCountedLines(true);
  std::cerr.rdbuf(oldErr);
  std::cout.rdbuf(oldOut);
  util::clog::SetLoggerRuntime(nullptr);
  info.DisableRpc();
  loop.Stop();

  size_t bytes = err.str().size() + out.str().size();
  std::string logged = err.str() + out.str();
  for (const auto& l : rec->lines) {
    bytes += l.size();
    logged += l;
    EXPECT_LE(l.size(), util::clog::kOutsideTextBytes + 200) << l.substr(0, 300);
  }
  for (const std::string& l : {err.str(), out.str()}) {
    std::istringstream in(l);
    for (std::string line; std::getline(in, line);)
      EXPECT_LE(line.size(), util::clog::kOutsideTextBytes + 200) << line.substr(0, 300);
  }
  ASSERT_GT(sent, 8'000'000u);
  // Per table and 10 s: the client's share of kinds and the folded one,
  // each a line and a summary of some 300 bytes at most.
  EXPECT_LT(bytes, 2 * 2 * (util::clog::CountedLines::kKeysPerSource + 1) * 400) << logged.substr(0, 2000);
  EXPECT_NE(logged.find("bytes left out)"), std::string::npos) << "a cut line says how much it left out";
  EXPECT_NE(logged.find(", from 127.0.0.1 ("), std::string::npos) << "a summary names the client";
}

// A client's messages of many words: whatever they say they are one kind,
// "text", beside the node's own HELLO and BYE: the first writes its line,
// the others are counted in its summary, which holds none of their words.
// A kind made of the client's words would write a line for each message.
TEST(RpcRefusalLines, AClientsMessagesAreOneKindWhateverTheySay) {
  util::clog::ResetCountedLines();
  testing::FakeRpcNode fake;
  NodeRpcInfo info{&fake};
  testing::RpcLoop loop{info, std::chrono::milliseconds(1)};
  ASSERT_FALSE(info.enableRPC(false, 32850, state::RpcFlags{}, RpcSettings{}));
  const int port = info.GetRpcPort();
  loop.Start();
  auto rec = std::make_shared<LineRecorder>();
  util::clog::SetLoggerRuntime(rec);
  std::stringstream err;
  std::streambuf* oldErr = std::cerr.rdbuf(err.rdbuf());
  const std::vector<std::string> said = {"wallet ready", "wallet syncing", "alpha", "beta", "gamma", "HELLO",
                                         "delta",        "BYE",            "epsilon"};
  std::string body = "[";
  for (size_t i = 0; i < said.size(); ++i)
    body += (i ? "," : "") + util::strfmt::Sprintf(
                                 R"({"jsonrpc":"2.0","id":%d,"method":"quarn_clientMessage","params":[{"Msg":"%s"}]})",
                                 i + 1, said[i]);
  const std::string answers = rpcBody(port, body + "]");
  util::clog::FlushCountedLines(true);
  std::cerr.rdbuf(oldErr);
  util::clog::SetLoggerRuntime(nullptr);
  info.DisableRpc();
  loop.Stop();
  ASSERT_EQ(answers.find("error"), std::string::npos) << answers;
  EXPECT_EQ(err.str(), "");
  std::string logged;
  for (const auto& l : rec->lines) logged += l;
  for (const char* line : {"[client 127.0.0.1] client message: wallet ready\n", "[client 127.0.0.1] Wallet connected.\n",
                           "[client 127.0.0.1] Wallet disconnected.\n"})
    EXPECT_EQ(std::count(rec->lines.begin(), rec->lines.end(), line), 1) << line << ": " << logged;
  EXPECT_NE(logged.find("client message: text: 6 more in the 10 s after its line (7 in all), from 127.0.0.1 (6)\n"),
            std::string::npos)
      << logged;
  for (const std::string& w : said) {
    if (w != said[0] && w != "HELLO" && w != "BYE") {
      EXPECT_EQ(logged.find(w), std::string::npos) << w << ": " << logged;
    }
  }
}

TEST_F(RpcNodeFixture, CommandsWithoutHandlerAnswerNoResult) {
  RpcSettings s;
  s.enableDebug = true;
  StartServer(s);
  loop.Start();
  struct Case {
    std::string method, params, want;
  } cases[] = {
      {"quarn_getSyncState", "[]", R"("message":"no result")"},
      {"quarn_transferCoin", R"([{"From":"a","To":"b","Amount":"1","FeeType":0}])", R"("message":"no result")"},
      // A required field that is absent never reaches the node thread.
      {"quarn_transferCoin", "[{}]", R"({"code":-32602,"message":"invalid argument 0: From is required"})"},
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
    EXPECT_NE(r.body.find("-32601"), std::string::npos) << m << ": " << r.body;
    EXPECT_EQ(r.headers.find("Access-Control-Allow-Origin"), std::string::npos);
  }
  auto mods = RpcCall(port, "rpc_modules");
  EXPECT_EQ(mods.body.find("debug"), std::string::npos) << mods.body;
}

TEST_F(RpcNodeFixture, SetHostNeedsTheFolderSecret) {
  const util::testsupport::TempFolder tmp("rpcdispatch-otp");
  const std::filesystem::path dir = tmp.path();
  const std::string file = (dir / "rpc_sethost.secret").string();
  std::ofstream(file) << "0123456789abcdef";
  ::chmod(file.c_str(), 0600);
  RpcSettings s;
  s.secretFolder = dir.string();
  StartServer(s);
  std::atomic<int> reached{0};
  info.SetHandler(71, [&](const std::any&, const RpcSink& done) {
    ++reached;
    done(std::any(MakeRecord("SetHostResult")));
  });
  loop.Start();
  EXPECT_NE(RpcCall(port, "quarn_setHost", R"([{"OTP":"wrong"}])").body.find("invalid one-time password"),
            std::string::npos);
  EXPECT_NE(RpcCall(port, "quarn_setHost", R"([{}])").body.find("invalid one-time password"), std::string::npos);
  EXPECT_EQ(reached.load(), 0);
  EXPECT_NE(RpcCall(port, "quarn_setHost", R"([{"otp":"0123456789abcdef"}])").body.find(R"("result":true)"),
            std::string::npos);
  EXPECT_EQ(reached.load(), 1);
}

TEST_F(RpcNodeFixture, HundredWaitingThenBusyThenTakenAgain) {
  StartServer();
  info.SetHandler(1, [](const std::any&, const RpcSink& done) {
    done(std::any(MakeRecord("RpcGetSyncStateResult")));
  });
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 100; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return RpcCall(port, "quarn_getSyncState").body; }));
  auto bridge = info.bridge();
  for (int i = 0; i < 500 && bridge->GetMainEventCount() < 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(bridge->GetMainEventCount(), 100);
  // Busy is an error of its own code that tells the client when to try
  // again; the echo keeps answering it as its text.
  const std::string busy = RpcCall(port, "quarn_getSyncState").body;
  EXPECT_NE(busy.find(R"("message":"busy")"), std::string::npos) << busy;
  EXPECT_NE(busy.find(R"("code":-32005)"), std::string::npos) << busy;
  EXPECT_NE(busy.find(R"("retryAfterMs":200)"), std::string::npos) << busy;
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
  EXPECT_EQ(info.bridge()->GetMainEventCount(), 0);

  // A taken call whose handler never answers ends at the limit too.
  info.SetHandler(2, [](const std::any&, const RpcSink&) {});
  loop.Start();
  EXPECT_NE(RpcCall(port, "quarn_getGenesisAccount").body.find(R"("message":"timeout")"), std::string::npos);
  loop.Stop();

  auto rec = std::make_shared<LineRecorder>();
  util::clog::SetLoggerRuntime(rec);
  std::vector<std::future<network::jsonrpc::testing::HttpReply>> calls;
  s.callTimeout = std::chrono::seconds(60);
  NodeRpcInfo second(&fake);
  ASSERT_FALSE(second.enableRPC(true, 32300, state::RpcFlags{}, s));
  const int p2 = second.GetRpcPort();
  for (int i = 0; i < 5; ++i)
    calls.push_back(std::async(std::launch::async, [p2] { return RpcCall(p2, "quarn_getSyncState"); }));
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
  util::clog::SetLoggerRuntime(nullptr);
  std::vector<std::string> order;
  for (const auto& l : rec->lines)
    if (l.find("rpc shutdown") != std::string::npos) order.push_back(l);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_NE(order[0].find("start rpc shutdown"), std::string::npos);
  EXPECT_NE(order[1].find("wait rpc shutdown"), std::string::npos);
  EXPECT_NE(order[2].find("done rpc shutdown"), std::string::npos);
}

// A call wakes the node loop as it is queued: with no loop passing on its
// own, the one pass the wake asks for serves it. The hook set before the
// server starts applies to it; one set on the running server replaces it.
TEST_F(RpcNodeFixture, AQueuedCallWakesTheLoopAndItsOnePassServesIt) {
  std::mutex mu;
  std::condition_variable cv;
  int wakes[2] = {0, 0};
  auto hook = [&](int which) {
    return [&, which] {
      {
        std::lock_guard lk(mu);
        ++wakes[which];
      }
      cv.notify_all();
    };
  };
  info.SetHandler(1, [](const std::any&, const RpcSink& done) { done(std::any(MakeRecord("RpcGetSyncStateResult"))); });
  info.SetOnCallQueued(hook(0));
  RpcSettings s;
  s.callTimeout = std::chrono::seconds(60);
  StartServer(s, 32400);
  for (int which = 0; which < 2; ++which) {
    if (which == 1) info.SetOnCallQueued(hook(1));
    auto call = std::async(std::launch::async, [this] { return RpcCall(port, "quarn_getSyncState").body; });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return wakes[which] == 1; })) << which;
    }
    EXPECT_EQ(info.bridge()->GetMainEventCount(), 1) << "the call is there when the loop wakes";
    info.CheckRpcWaiting();  // the woken pass
    EXPECT_NE(call.get().find(R"("result":{})"), std::string::npos) << which;
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(wakes[0], 1) << "the replaced hook is no longer called";
}

// Addresses that each loop a long view (`debug_viewContract`, whose handler
// holds the node's loop 100 ms), and another address that reads a little
// after each answer (50 ms): the node's loop takes the calls in turn by the
// loop's time their addresses' calls took, as an engine's does, so each read
// waits behind at most the view that runs when it comes and one more,
// however many addresses loop. Before, the node's loop counted no time and
// took one call of each address in turn: each read waited behind a view of
// every address.
TEST_F(RpcNodeFixture, TheLoopTakesCallsByTheTimeTheirAddressesUsedHoweverManyLoopLongViews) {
  RpcSettings s;
  s.enableDebug = true;
  s.callTimeout = std::chrono::seconds(60);
  StartServer(s);
  std::mutex mu;
  std::vector<char> ran;  // on the loop: 'v' a view, 'r' a read
  auto note = [&](char what) {
    std::lock_guard lk(mu);
    ran.push_back(what);
  };
  info.SetHandler(rpcquarn::cmd::debug_ViewContract, [&](const std::any&, const RpcSink& done) {
    note('v');
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done(std::any(MakeRecord("RpcViewContractResult", RpcObject{{"Result", RpcValue(std::string())}})));
  });
  info.SetHandler(rpcquarn::cmd::quarn_GetSyncState, [&](const std::any&, const RpcSink& done) {
    note('r');
    done(std::any(MakeRecord("RpcGetSyncStateResult", RpcObject{{"SyncState", RpcValue(int64_t{3})}})));
  });
  loop.Start();
  const std::string view =
      R"({"jsonrpc":"2.0","id":1,"method":"debug_viewContract","params":[{"CallerAccount":"a","ContractAccount":"c"}]})";
  for (const int addresses : {5, 20}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses looping views");
    {
      std::lock_guard lk(mu);
      ran.clear();
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> loopers;
    for (int i = 0; i < addresses; ++i)
      loopers.emplace_back([&, i] {
        const std::string from = "127.0.0." + std::to_string(10 + i);
        // Bounded: 300 views each.
        for (int n = 0; n < 300 && !stop; ++n) {
          const auto r = HttpRequest(port, "POST", "/", view, "Content-Type: application/json\r\n", "127.0.0.1",
                                     from.c_str());
          EXPECT_NE(r.body.find(R"("result":{"Result":""})"), std::string::npos) << r.body;
        }
      });
    // The reads begin once every address's view came.
    for (int i = 0; i < 6000 && info.bridge()->GetMainEventCount() < addresses - 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int n = 0; n < 8; ++n) {
      const auto r = HttpRequest(port, "POST", "/", R"({"jsonrpc":"2.0","id":1,"method":"quarn_getSyncState"})",
                                 "Content-Type: application/json\r\n", "127.0.0.1", "127.0.0.2");
      EXPECT_NE(r.body.find(R"("result":{"SyncState":3})"), std::string::npos) << r.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (auto& t : loopers) t.join();
    std::lock_guard lk(mu);
    // The views run between one read and the next (the first read waits
    // behind the views that came before it, as any first call does).
    const auto firstRead = std::find(ran.begin(), ran.end(), 'r');
    ASSERT_NE(firstRead, ran.end());
    int views = 0, most = 0, reads = 1;
    for (auto it = std::next(firstRead); it != ran.end(); ++it) {
      if (*it == 'v') {
        ++views;
        continue;
      }
      most = std::max(most, views);
      views = 0;
      ++reads;
    }
    EXPECT_EQ(reads, 8);
    EXPECT_LE(most, 2) << "views run while a read waited";
  }
}

// A pass of the node's RPC stops at its budget, as an engine's does: calls
// that each hold the loop longer than the budget run one a pass, the loop is
// owed the time the pass ran past it, and the pass after that runs the next
// one. Before, one pass ran every waiting call, however long each took.
TEST_F(RpcNodeFixture, APassStopsAtItsBudgetAndOwesTheLoopTheTimeItRanPast) {
  RpcSettings s;
  s.callTimeout = std::chrono::seconds(60);
  s.passBudget = std::chrono::milliseconds(2);
  s.enableDebug = true;
  StartServer(s);
  std::atomic<int> ran{0};
  // Each long call holds the loop more than twice the budget.
  info.SetHandler(rpcquarn::cmd::debug_ViewContract, [&](const std::any&, const RpcSink& done) {
    ++ran;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done(std::any(MakeRecord("RpcViewContractResult", RpcObject{{"Result", RpcValue(std::string())}})));
  });
  EXPECT_EQ(info.LastPass()->calls, 0u);
  EXPECT_FALSE(info.NextPass()) << "no call waits";
  const auto queue = [&](int n, const char* method, const char* params) {
    std::vector<std::future<std::string>> calls;
    const int before = static_cast<int>(info.bridge()->GetMainEventCount());
    for (int i = 0; i < n; ++i)
      calls.push_back(std::async(std::launch::async, [=, this] { return RpcCall(port, method, params).body; }));
    for (int i = 0; i < 6000 && info.bridge()->GetMainEventCount() < before + n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(info.bridge()->GetMainEventCount(), before + n);
    return calls;
  };
  auto views = queue(6, "debug_viewContract", R"([{"CallerAccount":"a","ContractAccount":"c"}])");
  int passes = 0;
  while (ran < 6 && passes < 100) {
    const auto next = info.NextPass();
    ASSERT_TRUE(next) << "calls wait";
    std::this_thread::sleep_until(*next);
    const int before = ran;
    info.CheckRpcWaiting();
    const auto* last = info.LastPass();
    ASSERT_NE(last, nullptr);
    if (!last->ran) continue;  // (woken early: nothing runs while time is owed)
    ++passes;
    EXPECT_EQ(last->calls, 1u) << "a long call ends its pass";
    EXPECT_EQ(ran - before, 1);
    // The loop is owed what the pass ran past its budget, some 3 ms.
    if (ran < 6) {
      const auto resume = info.NextPass();
      ASSERT_TRUE(resume);
      EXPECT_GE(*resume - last->end, std::chrono::milliseconds(3) - std::chrono::microseconds(100));
      EXPECT_EQ(info.bridge()->GetMainEventCount(), 6 - ran) << "the calls left wait for the next pass";
    }
  }
  EXPECT_EQ(passes, 6);
  for (auto& f : views) EXPECT_NE(f.get().find(R"("result")"), std::string::npos);

  EXPECT_FALSE(info.NextPass());
}

// Calls that ran and whose answers come later (a handler waiting for a
// peer's reply that never comes) hold server threads only within their
// addresses' shares: half the 128 workers in all, half of that for one
// address; the calls beyond are answered at once, counted. Before, each such
// call held its thread until its limit, and 130 addresses held them all.
TEST(RpcLaterAnswers, AWaitOnAPeerHoldsAServerThreadOnlyWithinItsAddresssShare) {
  struct Case {
    const char* what;
    int addresses, callsEach;
    size_t waited;  // the calls whose threads wait
  } cases[] = {
      {"one address", 1, 40, 32},
      {"70 addresses, one call each", 70, 1, 64},
  };
  int startPort = 32500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeRpcNode fake;
    NodeRpcInfo info(&fake);
    RpcSettings s;
    s.callTimeout = std::chrono::seconds(60);
    ASSERT_FALSE(info.enableRPC(true, startPort, state::RpcFlags{}, s));
    startPort += 100;
    const int port = info.GetRpcPort();
    // The handler asks a peer that never answers.
    info.SetHandler(rpcquarn::cmd::quarn_GetSyncState, [](const std::any&, const RpcSink&) {});
    testing::RpcLoop loop(info, std::chrono::milliseconds(20));
    loop.Start();
    std::vector<std::future<std::string>> calls;
    for (int a = 0; a < c.addresses; ++a)
      for (int i = 0; i < c.callsEach; ++i)
        calls.push_back(std::async(std::launch::async, [port, a] {
          const std::string from = "127.0.2." + std::to_string(10 + a);
          return HttpRequest(port, "POST", "/", R"({"jsonrpc":"2.0","id":1,"method":"quarn_getSyncState"})",
                             "Content-Type: application/json\r\n", "127.0.0.1", from.c_str())
              .body;
        }));
    const size_t total = calls.size();
    auto bridge = info.bridge();
    for (int i = 0; i < 6000 && bridge->LaterAnswersWaited() + bridge->LaterAnswersRefused() < total; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(bridge->LaterAnswersWaited(), c.waited);
    EXPECT_EQ(bridge->LaterAnswersRefused(), total - c.waited);
    // The refused ones are answered at once; the others wait.
    auto ready = [&] {
      return std::count_if(calls.begin(), calls.end(), [](const std::future<std::string>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      });
    };
    for (int i = 0; i < 6000 && static_cast<size_t>(ready()) < total - c.waited; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t refused = 0;
    for (auto& f : calls)
      if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        const std::string body = f.get();
        EXPECT_NE(body.find(R"("message":"answer not awaited: the call ran)"), std::string::npos) << body;
        EXPECT_NE(body.find(R"("code":-32000)"), std::string::npos) << body;
        ++refused;
      }
    EXPECT_EQ(refused, total - c.waited) << "answered at once";
    loop.Stop();
    info.DisableRpc();  // the waiting ones are answered "rpc shutdown"
    EXPECT_EQ(bridge->LaterAnswersWaited(), 0u);
  }
}

// A server whose transaction read (a method that may answer later: it may
// ask another shard) asks a peer that never answers, counting the calls it
// ran, and a loop that serves it every 20 ms.
struct laterAnswersServer {
  testing::FakeRpcNode fake;
  NodeRpcInfo info{&fake};
  std::atomic<int> ran{0};
  int port = 0;
  testing::RpcLoop loop{info, std::chrono::milliseconds(20)};
  laterAnswersServer() {
    RpcSettings s;
    s.callTimeout = std::chrono::seconds(60);
    EXPECT_FALSE(info.enableRPC(true, util::testsupport::FreeLoopbackPort(), state::RpcFlags{}, s));
    port = info.GetRpcPort();
    info.SetHandler(nodeext::rpcquarn::cmd::quarn_GetTx, [this](const std::any&, const RpcSink&) { ++ran; });
    loop.Start();
  }
  ~laterAnswersServer() {
    loop.Stop();
    info.DisableRpc();
  }
  // The body of the answer to a read sent from `from`.
  std::future<std::string> GetTx(std::string from) {
    return std::async(std::launch::async, [p = port, from] {
      return HttpRequest(p, "POST", "/",
                         R"({"jsonrpc":"2.0","id":1,"method":"quarn_getTx","params":[{"Account":"a","Height":1}]})",
                         "Content-Type: application/json\r\n", "127.0.0.1", from.c_str())
          .body;
    });
  }
};

// Whether `body` is the "busy" of a call that found no place among the
// later answers.
void expectLaterNotRun(const std::string& body) {
  EXPECT_NE(body.find(R"("code":-32005,"message":"busy")"), std::string::npos) << body;
  EXPECT_NE(body.find(std::string(R"("reason":")") + nodeext::rpcquarn::kLaterAnswerNotRun), std::string::npos) << body;
}

// A call of a method that may answer later takes its place among the later
// answers before it runs: beyond its address's share, or when all are
// taken, it is answered "busy" at once and its handler never runs, so it
// sends nothing and takes no place waiting for the loop. Before, every one
// of them ran (and asked its peers), and those beyond the share were
// answered "answer not awaited" only after.
TEST(RpcLaterAnswers, ACallThatMayAnswerLaterIsRefusedBeforeItRunsBeyondItsAddresssShare) {
  struct Case {
    const char* what;
    int addresses, callsEach;
    size_t run;  // the calls whose handlers run (and whose threads wait)
  } cases[] = {
      {"one address", 1, 40, 32},
      {"70 addresses, one call each", 70, 1, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    laterAnswersServer srv;
    std::vector<std::future<std::string>> calls;
    for (int a = 0; a < c.addresses; ++a)
      for (int i = 0; i < c.callsEach; ++i) calls.push_back(srv.GetTx("127.0.2." + std::to_string(10 + a)));
    const size_t total = calls.size();
    auto bridge = srv.info.bridge();
    for (int i = 0; i < 6000 && bridge->LaterAnswersWaited() + bridge->LaterAnswersNotRun() < total; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(bridge->LaterAnswersWaited(), c.run);
    EXPECT_EQ(bridge->LaterAnswersNotRun(), total - c.run);
    EXPECT_EQ(bridge->LaterAnswersRefused(), 0u);
    // The refused ones are answered at once; the others wait.
    auto ready = [&] {
      return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const std::future<std::string>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      }));
    };
    for (int i = 0; i < 6000 && ready() < total - c.run; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t refused = 0;
    for (auto& f : calls)
      if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        expectLaterNotRun(f.get());
        ++refused;
      }
    EXPECT_EQ(refused, total - c.run) << "answered at once";
    EXPECT_EQ(srv.ran.load(), static_cast<int>(c.run)) << "the refused calls never ran";
    srv.loop.Stop();
    srv.info.DisableRpc();  // the waiting ones are answered "rpc shutdown"
    for (auto& f : calls) {
      if (!f.valid()) continue;
      EXPECT_NE(f.get().find("rpc shutdown"), std::string::npos);
    }
    EXPECT_EQ(bridge->LaterAnswersWaited(), 0u);
    EXPECT_EQ(bridge->CallsHeld(), 0u);
  }
}

// A call that passed when it came but finds its address's share taken when
// its turn comes (the loop was busy meanwhile) does not run either.
TEST(RpcLaterAnswers, ACallThatFindsNoPlaceWhenItsTurnComesDoesNotRun) {
  laterAnswersServer srv;
  auto bridge = srv.info.bridge();
  std::vector<std::future<std::string>> held;
  for (int i = 0; i < 31; ++i) held.push_back(srv.GetTx("127.0.2.9"));
  for (int i = 0; i < 6000 && bridge->LaterAnswersWaited() < 31; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(bridge->LaterAnswersWaited(), 31u);
  std::vector<std::future<std::string>> late;
  {
    // The loop does other work while two more calls come: both find room.
    std::lock_guard busy(srv.loop.mainMutex);
    for (int i = 0; i < 2; ++i) late.push_back(srv.GetTx("127.0.2.9"));
    for (int i = 0; i < 6000 && bridge->GetMainEventCount() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(bridge->GetMainEventCount(), 2);
  }
  for (int i = 0; i < 6000 && bridge->LaterAnswersNotRun() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(bridge->LaterAnswersNotRun(), 1u);
  EXPECT_EQ(bridge->LaterAnswersWaited(), 32u);
  EXPECT_EQ(srv.ran.load(), 32) << "the second of them did not run";
  // The one that did not run is answered at once.
  std::future<std::string>* answered = nullptr;
  for (int i = 0; i < 6000 && !answered; ++i) {
    for (auto& f : late)
      if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) answered = &f;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(answered);
  expectLaterNotRun(answered->get());
  srv.loop.Stop();
  srv.info.DisableRpc();
  EXPECT_EQ(bridge->CallsHeld(), 0u);
}

// Refused calls leave nothing behind: after 100,000 refusals of an address
// whose share of the later answers is taken (of a method that may answer
// later, refused before it runs, and of one answered at once whose handler
// did not answer, refused after it ran), the hand-off holds only the calls
// still waiting, and another address's quick call costs its thread what it
// did before. Before, every call refused after it ran stayed in the
// hand-off's list of waiting calls, which every later call scanned.
TEST(RpcLaterAnswers, NothingOfARefusedCallIsKeptAndAQuickCallCostsWhatItDidBefore) {
  namespace cmd = nodeext::rpcquarn::cmd;
  namespace jr = network::jsonrpc;
  testing::FakeRpcNode fake;
  NodeRpcInfo info(&fake);
  RpcSettings s;
  s.callTimeout = std::chrono::seconds(60);
  ASSERT_FALSE(info.enableRPC(true, util::testsupport::FreeLoopbackPort(), state::RpcFlags{}, s));
  // Peers that never answer; a read answered at once.
  info.SetHandler(cmd::quarn_GetTx, [](const std::any&, const RpcSink&) {});
  info.SetHandler(cmd::quarn_GetSyncState, [](const std::any&, const RpcSink&) {});
  info.SetHandler(cmd::quarn_GetGenesisAccount, [](const std::any&, const RpcSink& done) {
    done(std::any(MakeRecord("RpcGetGenesisAccountResult")));
  });
  testing::RpcLoop loop(info, std::chrono::milliseconds(20));
  loop.WakeOnQueued();
  loop.Start();
  auto bridge = info.bridge();
  auto call = [&](const std::string& client, int command) {
    jr::RequestContext ctx;
    ctx.client = client;
    jr::RequestScope scope(ctx);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto b = bridge->rpc2Main(command, std::any(), deadline);
    if (!b.ok()) return b.error();
    auto r = bridge->waitAnswer(b.value(), deadline);
    return r.ok() ? qc::Error() : r.error();
  };
  // The CPU time a quick call of another address costs its thread, in the
  // mean of some calls. The calling thread and the loop's share one
  // processor meanwhile, so that each call hands the processor over as the
  // call goes to the loop and back whatever else runs: on processors of
  // their own the two threads wait for each other or not, as the scheduler
  // places them, and a call's CPU time then varies sevenfold.
  auto quickCallCost = [&] {
    cpu_set_t allowed, one;
    EXPECT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    cpu_set_t loopAllowed;
    EXPECT_EQ(pthread_getaffinity_np(loop.Thread().native_handle(), sizeof loopAllowed, &loopAllowed), 0);
    EXPECT_EQ(pthread_setaffinity_np(loop.Thread().native_handle(), sizeof one, &one), 0);
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const auto t0 = util::swatch::ThreadCpuTime();
    constexpr int kCalls = 300;
    for (int i = 0; i < kCalls; ++i) EXPECT_FALSE(call("127.0.3.1", cmd::quarn_GetGenesisAccount));
    const auto cost = (util::swatch::ThreadCpuTime() - t0) / kCalls;
    EXPECT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(pthread_setaffinity_np(loop.Thread().native_handle(), sizeof loopAllowed, &loopAllowed), 0);
    return cost;
  };
  const auto before = quickCallCost();

  // The address's share of the later answers taken.
  std::vector<std::thread> holders;
  std::atomic<int> holdersDone{0};
  for (int i = 0; i < 32; ++i)
    holders.emplace_back([&] {
      (void)call("127.0.3.2", cmd::quarn_GetTx);
      ++holdersDone;
    });
  for (int i = 0; i < 6000 && bridge->LaterAnswersWaited() < 32; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(bridge->LaterAnswersWaited(), 32u);

  constexpr int kRefusals = 100000, kThreads = 4;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> refused;
  for (int t = 0; t < kThreads; ++t)
    refused.emplace_back([&, t] {
      for (int i = 0; i < kRefusals / kThreads; ++i) {
        const qc::Error e = call("127.0.3.2", (i + t) % 2 ? cmd::quarn_GetTx : cmd::quarn_GetSyncState);
        if (e.text() != nodeext::rpcquarn::kLaterAnswerNotRun && e.text() != nodeext::rpcquarn::kLaterAnswerRefused)
          ++unexpected;
      }
    });
  for (auto& t : refused) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(bridge->LaterAnswersNotRun() + bridge->LaterAnswersRefused(), static_cast<uint64_t>(kRefusals));
  EXPECT_EQ(bridge->CallsHeld(), 32u) << "only the calls still waiting";
  EXPECT_EQ(bridge->LaterAnswersWaited(), 32u);

  const auto after = quickCallCost();
  EXPECT_LE(after, 2 * before) << "a quick call cost " << before.count() << " ns of its thread before the refusals, "
                               << after.count() << " ns after them";
  loop.Stop();
  info.DisableRpc();
  for (auto& t : holders) t.join();
  EXPECT_EQ(holdersDone.load(), 32);
  EXPECT_EQ(bridge->CallsHeld(), 0u);
  EXPECT_EQ(bridge->LaterAnswersWaited(), 0u);
}

TEST_F(RpcNodeFixture, BatchSharesOneRequestDeadline) {
  RpcSettings s;
  s.callTimeout = std::chrono::milliseconds(400);
  s.requestTimeLimit = std::chrono::milliseconds(600);
  StartServer(s);
  std::string batch = "[";
  for (int i = 0; i < 20; ++i)
    batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"quarn_getSyncState"})";
  batch += "]";
  const auto t0 = std::chrono::steady_clock::now();
  auto r = HttpRequest(port, "POST", "/", batch);
  // Twenty calls of 400 ms each would take 8 s; the request ends near its 600 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 200);
  size_t timeouts = 0;
  for (size_t at = r.body.find("timeout"); at != std::string::npos; at = r.body.find("timeout", at + 1)) ++timeouts;
  EXPECT_EQ(timeouts, 20u) << r.body;
}

TEST(RpcDispatch, UnknownAndExtensionCommands) {
  util::clog::ResetCountedLines();
  testing::FakeRpcNode fake;
  NodeRpcInfo info(&fake);
  std::any got = std::string("untouched");
  auto rec = std::make_shared<LineRecorder>();
  util::clog::SetLoggerRuntime(rec);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    const util::clog::SourceScope from("127.0.0.1", "client");
    info.CallNodeFunction(82, std::any(), [&](std::any v) { got = std::move(v); });
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rec->lines, std::vector<std::string>{"[client 127.0.0.1] UNKNOWN RPC REQUEST 82\n"});
  EXPECT_FALSE(got.has_value());
  info.SetExtension(82, [](const std::any&, const RpcSink& done) { done(std::any(std::string("ext"))); });
  info.CallNodeFunction(82, std::any(), [&](std::any v) { got = std::move(v); });
  EXPECT_EQ(std::any_cast<std::string>(got), "ext");
  info.CallNodeFunction(70, std::any(std::string("not a record")), [&](std::any v) { got = std::move(v); });
  EXPECT_EQ(std::any_cast<qc::Error>(got).text(), "wrong input parameter");
  using nodeext::rpcquarn::RpcObject;
  using nodeext::rpcquarn::RpcValue;
  info.CallNodeFunction(70, std::any(RpcValue(RpcObject{{"Msg", RpcValue(int64_t{5})}})),
                        [&](std::any v) { got = std::move(v); });
  EXPECT_EQ(std::any_cast<qc::Error>(got).text(), "wrong input parameter");
  info.CallNodeFunction(70, std::any(RpcValue(RpcObject{{"msg", RpcValue("HELLO")}})),
                        [&](std::any v) { got = std::move(v); });
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(rec->lines.back(), "Wallet connected.\n");
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(EchoAnswer("t").rfind("t @ ", 0), 0u);
}

class PprofFixedProfiler final : public nodeext::rpcquarn::IHeapProfiler {
 public:
  qc::Result<std::string> HeapProfile() override { return std::string("heap sample for the side listener"); }
};

// An RPC port from 1000 to 6553 whose profiling port is free on loopback.
int pprofFreeRpcPort() {
  for (int rp = 1357; rp <= 6553; rp += 97) {
    const int pp = state::PprofPortOf(rp).value_or(-1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(pp));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return rp;
  }
  return -1;
}

TEST(RpcPprof, BindsLoopbackUnlessOtherHostsAreLetIn) {
  const struct {
    const char* host;
    bool allowRemote;
    const char* want;
  } rows[] = {{"127.0.0.1", false, "127.0.0.1"}, {"0.0.0.0", false, "127.0.0.1"},
              {"10.1.2.3", false, "127.0.0.1"},  {"0.0.0.0", true, "0.0.0.0"},
              {"127.0.0.5", true, "127.0.0.1"},  {"not an address", true, "127.0.0.1"}};
  for (const auto& r : rows) {
    RpcSettings s;
    s.host = r.host;
    s.allowRemoteClients = r.allowRemote;
    EXPECT_EQ(nodeext::rpcquarn::PprofBindHost(s), r.want) << r.host << " " << r.allowRemote;
  }
}

TEST(RpcPprof, SideListenerOnlyWithTheFlagAndUntilDisabled) {
  const int rpcport = pprofFreeRpcPort();
  ASSERT_GT(rpcport, 0);
  const int pport = state::PprofPortOf(rpcport).value_or(-1);
  const struct {
    bool testpprof;
    bool rpc;
  } rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "testpprof " << row.testpprof << " rpc " << row.rpc);
    testing::FakeRpcNode fake;
    NodeRpcInfo info(&fake);
    info.SetPprofProfiler(std::make_shared<PprofFixedProfiler>());
    state::RpcFlags f;
    f.rpc = row.rpc;
    f.rpcport = rpcport;
    f.testpprof = row.testpprof;
    // The RPC server itself starts far from the profiling port.
    ASSERT_FALSE(info.enableRPC(false, row.rpc ? 32700 : -1, f));
    EXPECT_EQ(info.PprofRunning(), row.testpprof);
    auto heap = HttpRequest(pport, "GET", "/debug/pprof/heap", "", "");
    if (!row.testpprof) {
      EXPECT_FALSE(heap.ok) << "no listener without the flag";
      continue;
    }
    ASSERT_TRUE(heap.ok);
    EXPECT_EQ(heap.status, 200);
    EXPECT_EQ(heap.body, "heap sample for the side listener");
    EXPECT_NE(heap.headers.find(".heap.pprof"), std::string::npos);
    auto index = HttpRequest(pport, "GET", "/debug/pprof/", "", "");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("heap"), std::string::npos);
    EXPECT_EQ(HttpRequest(pport, "GET", "/debug/pprof/goroutine", "", "").status, 404);
    EXPECT_EQ(HttpRequest(pport, "GET", "/hello", "", "").status, 404) << "the side listener has no RPC routes";
    EXPECT_EQ(HttpRequest(pport, "POST", "/debug/pprof/heap", "x", "").status, 405);
    // A second start leaves the running listener as it is.
    ASSERT_FALSE(info.enableRPC(false, -1, state::RpcFlags{false, rpcport, true}));
    EXPECT_EQ(HttpRequest(pport, "GET", "/debug/pprof/heap", "", "").status, 200);
    info.DisableRpc();
    EXPECT_FALSE(info.PprofRunning());
    EXPECT_FALSE(HttpRequest(pport, "GET", "/debug/pprof/heap", "", "").ok) << "stopped at DisableRpc";
  }
}

TEST(RpcPprof, TakenPortIsLoggedAndTheServerStillStarts) {
  const int rpcport = pprofFreeRpcPort();
  ASSERT_GT(rpcport, 0);
  nodeext::rpcquarn::PprofServer holder;
  ASSERT_FALSE(
      holder.Start("127.0.0.1", state::PprofPortOf(rpcport).value_or(-1), std::make_shared<PprofFixedProfiler>(), false));
  testing::FakeRpcNode fake;
  NodeRpcInfo info(&fake);
  EXPECT_FALSE(info.enableRPC(true, 32750, state::RpcFlags{true, rpcport, true}));
  EXPECT_FALSE(info.PprofRunning());
  EXPECT_GT(info.GetRpcPort(), 0);
  info.DisableRpc();
  EXPECT_EQ(HttpRequest(state::PprofPortOf(rpcport).value_or(-1), "GET", "/debug/pprof/heap", "", "").status, 200)
      << "the other listener is untouched";
}

}  // namespace
}  // namespace qc::node::rpc::dispatch
