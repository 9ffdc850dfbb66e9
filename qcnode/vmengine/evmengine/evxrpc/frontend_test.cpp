#include "vmengine/evmengine/evxrpc/frontend.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/jsonrpc/rpc_test.h"
#include "util/clog/logcapture_test.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evxrpc/frontend_test.h"

namespace qc::vmengine::evmengine::evxrpc {
namespace {

using testing::FakeEvm;
using testing::FakeVme;
namespace rt = network::jsonrpc::testing;

std::string call(EvxRpcInfo& info, const std::string& method, const std::string& params = "[]") {
  const std::string req = R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":)" + params + "}";
  auto r = info.RemoteProcess(std::vector<uint8_t>(req.begin(), req.end()));
  if (!r.ok()) return "error: " + r.error().text();
  return std::string(r.value().begin(), r.value().end());
}

// The same over the front end's HTTP server.
std::string httpCall(EvxRpcInfo& info, const std::string& method, const std::string& params = "[]") {
  const std::string req = R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":)" + params + "}";
  const rt::HttpReply r = rt::HttpRequest(static_cast<int>(info.GetRpcPort()), "POST", "/", req);
  return r.ok ? r.body : "no answer";
}

std::string result(const std::string& v) { return R"({"jsonrpc":"2.0","id":7,"result":)" + v + "}"; }
std::string failure(const std::string& text) {
  return R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":")" + text + "\"}}";
}

TEST(EvxRpcFrontEnd, InProcessCallsRunAtOnceOnTheMainLoop) {
  FakeVme vme;
  FakeEvm evm;
  RpcPortBook book;
  auto info = OpenRPC(&vme, 0, book);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EvxRpcInfo& in = *info.value();
  EXPECT_TRUE(in.inProcess());
  EXPECT_EQ(in.GetRpcPort(), 0);

  // Before the engine's EVM context runs every hand-off answers "VME not
  // ready" (eth_echo as its result), and so does eth_blockNumber, which
  // names no block 0 the engine does not stand on; the other calling-thread
  // methods answer.
  for (const char* m : {"eth_gasPrice", "eth_blockNumber"}) EXPECT_EQ(call(in, m), failure("VME not ready")) << m;
  EXPECT_EQ(call(in, "eth_estimateGas", "[{}]"), failure("VME not ready"));
  EXPECT_EQ(call(in, "eth_echo", R"(["hi"])"), result(R"("VME not ready")"));
  vme.evm = &evm;
  EXPECT_EQ(call(in, "eth_gasPrice"), failure("VME not ready")) << "an EVM context that does not run";
  // An engine that has executed nothing, its state not open yet (a
  // committee engine opens it at its first executed transaction), answers
  // the head of the chain it holds: clients ask for it before they send
  // anything. One whose store is behind what it executed does not.
  EXPECT_EQ(call(in, "eth_blockNumber"), result(R"("0x0")")) << "a new engine's context that does not run";
  evm.AddBlock();
  evm.AddBlock();
  EXPECT_EQ(call(in, "eth_blockNumber"), result(R"("0x1")")) << "a new engine's context that does not run";
  evm.executedNothing = false;
  EXPECT_EQ(call(in, "eth_blockNumber"), failure("VME not ready")) << "a store behind what the engine executed";
  EXPECT_EQ(call(in, "eth_chainId"), result(R"("0x8")"));
  EXPECT_EQ(call(in, "net_version"), result(R"("1")"));
  EXPECT_EQ(call(in, "net_listening"), result("true"));
  EXPECT_EQ(call(in, "net_peerCount"), result(R"("0x1")"));

  // Running: a hand-off made on the main loop runs at once, with no timer
  // step to take it (waiting for one would never end).
  evm.running = true;
  evm.AddBlock();
  EXPECT_EQ(call(in, "eth_gasPrice"), result(R"("0x3e8")"));
  EXPECT_EQ(call(in, "eth_estimateGas", R"([{"gas":"0x1"},"latest"])"), result(R"("0x895440")"));
  EXPECT_EQ(call(in, "eth_blockNumber"), result(R"("0x2")"));
  const std::string echo = call(in, "eth_echo", R"(["hi"])");
  EXPECT_EQ(echo.rfind(R"({"jsonrpc":"2.0","id":7,"result":"hi @ )", 0), 0u) << echo;
  EXPECT_EQ(call(in, "eth_estimateGas", "[]"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"missing value for required argument 0"}})");
  EXPECT_EQ(in.GetMainEventCount(), 0);
}

TEST(EvxRpcFrontEnd, OtherThreadsWaitForTheTimerAndSeeWhatItPublished) {
  FakeVme vme;
  FakeEvm evm;
  vme.evm = &evm;
  evm.running = true;
  evm.AddBlock();
  evm.AddBlock();
  RpcPortBook book;
  auto info = OpenRPC(&vme, 0, book);
  ASSERT_TRUE(info.ok());
  EvxRpcInfo& in = *info.value();

  std::atomic<bool> ran{false};
  std::atomic<uint64_t> seenBefore{99};
  Error err;
  std::thread caller([&] {
    seenBefore = in.LatestBlockHeight();  // nothing published yet
    err = in.Rpc2Main([&] {
      ran = true;
      return true;
    });
  });
  for (int i = 0; i < 2000 && in.GetMainEventCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(ran.load()) << "the closure waits for the main loop";
  in.CheckRpcWaiting();
  caller.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(seenBefore.load(), 0u);
  EXPECT_EQ(in.LatestBlockHeight(), 1u) << "published by the timer step";
  EXPECT_TRUE(in.EvmRunning());
  EXPECT_EQ(in.GetMainEventCount(), 0);

  // A caller still waiting when the front end closes is answered.
  std::thread late([&] { err = in.Rpc2Main([] { return true; }); });
  for (int i = 0; i < 2000 && in.GetMainEventCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  in.Close();
  late.join();
  EXPECT_EQ(err.text(), "rpc shutdown");
}

// A calling thread reads the newest block height while the main loop grows
// the chain and merges other tops onto it (the height going down as well as
// up): every value read is one the main loop published, and the reader never
// touches the chain itself.
TEST(EvxRpcFrontEnd, TheHeightCallersReadIsPublishedWhileTheChainInsertsAndMerges) {
  FakeVme vme;
  FakeEvm evm;
  vme.evm = &evm;
  evm.running = true;
  for (int i = 0; i < 4; ++i) evm.AddBlock();
  RpcPortBook book;
  auto info = OpenRPC(&vme, 0, book);
  ASSERT_TRUE(info.ok());
  EvxRpcInfo& in = *info.value();

  std::mutex mu;
  std::set<uint64_t> published{0};
  auto publish = [&] {
    {
      std::lock_guard lk(mu);
      published.insert(evm.chain.GetLastBlockHash().second);
    }
    in.CheckRpcWaiting();
  };
  publish();
  std::atomic<bool> done{false};
  std::atomic<bool> reading{false};
  std::vector<uint64_t> seen;
  std::thread reader([&] {
    for (int i = 0; i < 200'000 && !done.load(); ++i) {
      seen.push_back(in.LatestBlockHeight());
      reading = true;
    }
  });
  for (int i = 0; i < 2000 && !reading.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int step = 0; step < 300; ++step) {
    if (step % 3 == 2) {
      // Another top of two blocks above the block three below the top.
      const uint64_t top = evm.chain.GetHeightTop();
      vmchain::BlockPtr pivot = evm.chain.GetBlockFromHeight(top - 3);
      ASSERT_TRUE(pivot);
      std::unique_ptr<vmchain::VmContractChain> other = vmchain::NewContractChainWithCompatible(evm.chain);
      for (uint64_t h = top - 2; h < top; ++h) {
        auto hd = std::make_shared<vmtypes::Header>();
        hd->Number = static_cast<unsigned long>(h);
        hd->Time = 1000 + static_cast<uint64_t>(step);
        ASSERT_TRUE(other->InsertBlock(std::make_shared<vmtypes::Block>(hd, vmtypes::Transactions{})).ok());
      }
      ASSERT_FALSE(evm.chain.MergeChain(*other, pivot->GetHash()));
      ASSERT_EQ(evm.chain.GetHeightTop(), top - 1);
    } else {
      evm.AddBlock(static_cast<uint64_t>(step));
    }
    publish();
  }
  done = true;
  reader.join();
  ASSERT_FALSE(seen.empty());
  std::lock_guard lk(mu);
  for (uint64_t h : seen) ASSERT_TRUE(published.count(h)) << h;
  EXPECT_EQ(in.LatestBlockHeight(), evm.chain.GetHeightTop());
}

TEST(EvxRpcFrontEnd, TheHundredAndFirstWaitingCallerIsBusy) {
  FakeVme vme;
  RpcPortBook book;
  auto info = OpenRPC(&vme, 0, book);
  ASSERT_TRUE(info.ok());
  EvxRpcInfo& in = *info.value();
  std::atomic<int> runs{0};
  std::vector<Error> errs(100);
  std::vector<std::thread> callers;
  for (int i = 0; i < 100; ++i)
    callers.emplace_back([&, i] {
      errs[i] = in.Rpc2Main([&] {
        ++runs;
        return true;
      });
    });
  for (int i = 0; i < 4000 && in.GetMainEventCount() < 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(in.GetMainEventCount(), 100);
  EXPECT_EQ(in.Rpc2Main([&] {
                ++runs;
                return true;
              }).text(),
            "busy");
  // Every waiting caller sits on its own send; timer steps take them all.
  for (int i = 0; i < 200 && runs.load() < 100; ++i) in.CheckRpcWaiting();
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 100);
  for (const Error& e : errs) EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(in.GetMainEventCount(), 0);
}

TEST(EvxRpcPorts, FirstEngineInProcessFurtherOnesFromTheFlag) {
  RpcPortBook unset;
  EXPECT_EQ(unset.Next(0), 0);
  EXPECT_EQ(unset.Next(0), 0) << "no port asked: never port 1";
  RpcPortBook set;
  EXPECT_EQ(set.Next(19000), 0);
  EXPECT_EQ(set.Next(19000), 19000);
  set.Record(19000, nullptr);
  EXPECT_EQ(set.Next(19000), 19001);
  set.Record(19001, nullptr);
  set.Record(19002, nullptr);
  EXPECT_EQ(set.Next(19000), 19003);
}

TEST(EvxRpcPorts, WithoutInProcessCallsTheFirstEngineTakesItsPortFromTheFlag) {
  RpcPortBook book;
  book.NoInProcessEngine();
  EXPECT_EQ(book.Next(0), 0) << "no port asked: in process as before";
  EXPECT_EQ(book.Next(19000), 19000);
  book.Record(19000, nullptr);
  EXPECT_EQ(book.Next(19000), 19001);
}

// The "EVX" mode's own server, which serves nothing before the engine's
// state runs: a new engine's block 0 is not answered while every other read
// answers "VME not ready" (the mode opens its state at its first tick, so a
// client waiting for the head would take the engine as serving minutes
// early), and is once the state runs.
TEST(EvxRpcPorts, TheEvxModeListensFromItsOwnPortAndServesNoHeadBeforeItsStateRuns) {
  FakeVme vme;
  FakeEvm evm;
  RpcPortBook book;
  auto r = OpenEvxModeRPC(&vme, "", book);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EvxRpcInfo& in = *r.value();
  EXPECT_FALSE(in.inProcess());
  EXPECT_GE(in.GetRpcPort(), EvxModeRpcPort);
  EXPECT_LT(in.GetRpcPort(), EvxModeRpcPort + kPortAttempts);
  EXPECT_EQ(rt::HttpRequest(static_cast<int>(in.GetRpcPort()), "GET", "/hello", "").body, "Welcome to Quarn");

  vme.evm = &evm;
  evm.AddBlock();
  ASSERT_TRUE(evm.executedNothing);
  in.CheckRpcWaiting();
  for (const char* m : {"eth_blockNumber", "eth_gasPrice"})
    EXPECT_EQ(httpCall(in, m), failure("VME not ready")) << m << " of a new engine whose state does not run";
  EXPECT_EQ(httpCall(in, "eth_chainId"), result(R"("0x8")"));
  evm.running = true;
  in.CheckRpcWaiting();  // the main loop's tick publishes what callers read
  EXPECT_EQ(httpCall(in, "eth_blockNumber"), result(R"("0x0")"));
}

// An "EVX" engine keeps the port it serves on in its folder and comes back
// on it at its next start where that port is free: two engines of one
// machine started again in the other order keep their ports (each searched
// from 19595 before, and they swapped them, so that a client of one reached
// the other). Where its port is taken it takes the next free one from
// 19595, says so in its log and keeps the new one.
TEST(EvxRpcPorts, AnEvxEngineComesBackOnItsPortWhereItIsFreeAndSaysSoWhereItIsNot) {
  testing::TempFolder dir("evxrpc-ports");
  const std::string first = (dir.path / "first").string(), second = (dir.path / "second").string();
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  FakeVme vme;
  RpcPortBook book;
  auto open = [&](const std::string& folder) -> int64_t {
    auto r = OpenEvxModeRPC(&vme, folder, book);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    if (!r.ok()) return 0;
    const int64_t port = r.value()->GetRpcPort();
    EXPECT_EQ(rt::HttpRequest(static_cast<int>(port), "GET", "/hello", "").body, "Welcome to Quarn");
    EXPECT_EQ(ReadKeptRpcPort(folder), std::optional<int64_t>(port)) << "the port served is kept";
    r.value()->Close();
    return port;
  };
  // A first start searches from 19595.
  const int64_t searched = open(first);
  EXPECT_GE(searched, EvxModeRpcPort);
  EXPECT_LT(searched, EvxModeRpcPort + kPortAttempts);

  // Two engines that served on ports of their own, started again in one
  // order and then in the other.
  const int64_t portOfFirst = testing::FreePort();
  int64_t portOfSecond = testing::FreePort();
  for (int i = 0; i < 10 && portOfSecond == portOfFirst; ++i) portOfSecond = testing::FreePort();
  ASSERT_FALSE(KeepRpcPort(first, portOfFirst));
  ASSERT_FALSE(KeepRpcPort(second, portOfSecond));
  EXPECT_EQ(open(first), portOfFirst);
  EXPECT_EQ(open(second), portOfSecond);
  EXPECT_EQ(open(second), portOfSecond);
  EXPECT_EQ(open(first), portOfFirst);

  // The first one's port held by another program.
  std::optional<rt::PortBlock> held(std::in_place, 1);
  ASSERT_FALSE(held->fds.empty());
  ASSERT_FALSE(KeepRpcPort(first, held->start));
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  const int64_t moved = open(first);
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_NE(moved, held->start);
  EXPECT_GE(moved, EvxModeRpcPort);
  EXPECT_EQ(logged->Count(util::strfmt::Sprintf("the engine's RPC port %d of its last start is taken: it serves on "
                                                "port %d now",
                                                held->start, moved)),
            1u);
  held.reset();
  EXPECT_EQ(open(first), moved) << "its clients now know the new port";
}

TEST(EvxRpcPorts, AnUnknownFlagIsAnErrorAndTheProcessGoesOn) {
  FakeVme vme;
  RpcPortBook book;
  flags::FlagTable table("qcnode");
  OpenEvxOptions opts;
  opts.table = &table;
  opts.args = std::vector<std::string>{"-nosuch=1"};
  opts.book = &book;
  auto r = OpenEvxRPC(&vme, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "flag provided but not defined: -nosuch");

  flags::FlagTable good("qcnode");
  opts.table = &good;
  opts.args = std::vector<std::string>{};
  auto first = OpenEvxRPC(&vme, opts);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first.value()->inProcess());
}

TEST(EvxRpcPorts, NoFreePortInAHundredLeavesTheEngineWithoutFrontEnd) {
  // A hundred consecutive loopback ports held by listeners of this test.
  std::optional<rt::PortBlock> held(std::in_place, kPortAttempts);
  ASSERT_FALSE(held->fds.empty()) << "no hundred free ports in a row";
  const int base = held->start;
  FakeVme vme;
  RpcPortBook book;
  auto r = OpenRPC(&vme, base, book);
  held.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "fail to get port");
  EXPECT_EQ(book.Next(base), base + 1) << "the port stays taken in the book";
}

std::shared_ptr<EvxRpcInfo> openHttp(FakeVme& vme, RpcPortBook& book, jsonrpc::RpcSettings s) {
  SetEvxRpcSettings(s);
  auto r = OpenRPC(&vme, testing::FreePort(), book);
  SetEvxRpcSettings(DefaultEvxRpcSettings());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? r.value() : nullptr;
}

TEST(EvxRpcHttp, RoutesGuardsAndCalls) {
  FakeVme vme;
  RpcPortBook book;
  jsonrpc::RpcSettings s = DefaultEvxRpcSettings();
  s.allowedOrigin = "http://wallet.example";
  s.enablePprof = true;  // without debug: still not served
  auto info = openHttp(vme, book, s);
  ASSERT_TRUE(info);
  const int port = static_cast<int>(info->GetRpcPort());
  EXPECT_FALSE(info->inProcess());
  // A request in process is told where the engine serves instead.
  EXPECT_EQ(info->RemoteProcess({'{', '}'}).error().text(),
            "RemoteRPC not ready: this engine serves its Ethereum-style JSON-RPC over HTTP on port " +
                std::to_string(port) +
                " of its node's 127.0.0.1 (VmeRpcPorts of the node's status), not in process through "
                "debug_requestVme");

  auto r = rt::HttpRequest(port, "GET", "/hello", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Welcome to Quarn");

  r = rt::HttpRequest(port, "OPTIONS", "/any/path", "", "Origin: http://wallet.example\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  for (const char* h : {"Access-Control-Allow-Origin: http://wallet.example",
                        "Access-Control-Allow-Headers: Content-Type, Content-Length, Origin, Accept, token",
                        "Vary: Access-Control-Request-Headers", "Access-Control-Allow-Methods: GET, POST, OPTIONS"})
    EXPECT_NE(r.headers.find(h), std::string::npos) << h << "\n" << r.headers;

  r = rt::HttpRequest(port, "GET", "/pprof", "");
  EXPECT_EQ(r.headers.find("Content-Disposition"), std::string::npos) << "no heap profile outside debug";

  r = rt::RpcCall(port, "eth_gasPrice");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"VME not ready"}})");
  EXPECT_NE(r.headers.find("application/json"), std::string::npos);

  r = rt::HttpRequest(port, "POST", "/", R"({"jsonrpc":"2.0","id":2,"method":"eth_chainId"})",
                      "Content-Type: application/json-rpc\r\n");
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":2,"result":"0x8"})");
  r = rt::HttpRequest(port, "POST", "/", R"([{"jsonrpc":"2.0","id":3,"method":"net_version"}])",
                      "Content-Type: application/jsonrequest\r\n");
  EXPECT_EQ(r.body, R"([{"jsonrpc":"2.0","id":3,"result":"1"}])");

  // Bound to loopback's first address only, not to every interface.
  EXPECT_FALSE(rt::HttpRequest(port, "GET", "/hello", "", "", "127.0.0.2").ok);

  // A hand-off from a connection task waits for the engine's timer.
  FakeEvm evm;
  vme.evm = &evm;
  evm.running = true;
  info->CheckRpcWaiting();  // publishes the running engine to the callers
  std::atomic<bool> done{false};
  std::thread caller([&] {
    r = rt::RpcCall(port, "eth_gasPrice");
    done = true;
  });
  for (int i = 0; i < 4000 && !done.load(); ++i) {
    info->CheckRpcWaiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  caller.join();
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":"0x3e8"})");
}

// A batch of engine calls, each waiting for the engine's timer (a tick
// every 250 ms here), under a request deadline of 2 s: the calls left at the
// deadline are answered with the timeout error, and the batch's answer
// comes with every call of it.
TEST(EvxRpcHttp, ABatchOfEngineCallsEndsAtTheRequestDeadline) {
  FakeVme vme;
  RpcPortBook book;
  jsonrpc::RpcSettings s = DefaultEvxRpcSettings();
  s.requestTimeLimit = std::chrono::milliseconds(2000);
  auto info = openHttp(vme, book, s);
  ASSERT_TRUE(info);
  FakeEvm evm;
  vme.evm = &evm;
  evm.running = true;
  info->CheckRpcWaiting();
  constexpr int kCalls = 20;
  std::string batch = "[";
  for (int i = 0; i < kCalls; ++i)
    batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"eth_gasPrice"})";
  batch += "]";
  std::atomic<bool> done{false};
  // The engine's timer, bounded: at most 240 ticks (60 s).
  std::thread timer([&] {
    for (int t = 0; t < 240 && !done; ++t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      info->CheckRpcWaiting();
    }
  });
  const rt::HttpReply r = rt::HttpRequest(static_cast<int>(info->GetRpcPort()), "POST", "/", batch);
  done = true;
  timer.join();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  size_t results = 0, late = 0;
  for (size_t at = r.body.find(R"("result":"0x3e8")"); at != std::string::npos; at = r.body.find(R"("result":"0x3e8")", at + 1))
    ++results;
  for (size_t at = r.body.find(R"("message":"request timeout")"); at != std::string::npos;
       at = r.body.find(R"("message":"request timeout")", at + 1))
    ++late;
  EXPECT_GE(results, 1u) << r.body;
  EXPECT_LT(results, static_cast<size_t>(kCalls)) << r.body;
  // Every call is answered: a result, the call cut at the deadline ("timeout"), or "request timeout".
  size_t cut = 0;
  for (size_t at = r.body.find(R"("message":"timeout")"); at != std::string::npos; at = r.body.find(R"("message":"timeout")", at + 1))
    ++cut;
  EXPECT_EQ(results + late + cut, static_cast<size_t>(kCalls)) << r.body;
  EXPECT_GE(late, 1u) << r.body;
}

// Eight HTTP callers beside the node thread, which runs the engine's timer,
// grows its chain and, between ticks, asks a second engine's in-process
// front end: every call answers, none waits for ever.
TEST(EvxRpcHttp, EightCallersBesideTheNodeThread) {
  testing::RunningEngine http, inner;
  FakeEvm& evm = http.evm;
  auto info = openHttp(http.vme, http.book, DefaultEvxRpcSettings());
  ASSERT_TRUE(info);
  auto in = OpenRPC(&inner.vme, 0, inner.book);
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(in.value()->inProcess());
  const int port = static_cast<int>(info->GetRpcPort());

  constexpr int kCallers = 8, kCalls = 12;
  const std::pair<const char*, const char*> methods[] = {{"eth_gasPrice", "[]"},
                                                         {"eth_blockNumber", "[]"},
                                                         {"eth_getBlockByNumber", R"(["latest",false])"},
                                                         {"eth_getLogs", "[{}]"},
                                                         {"eth_chainId", "[]"}};
  // What the callers read of the engine is published at a tick.
  info->CheckRpcWaiting();
  std::atomic<int> finished{0};
  std::vector<std::vector<std::string>> failures(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        const auto& [method, params] = methods[(c + i) % std::size(methods)];
        const rt::HttpReply r = rt::RpcCall(port, method, params);
        if (!r.ok || r.body.find("\"result\"") == std::string::npos) failures[c].push_back(method + (": " + r.body));
      }
      finished.fetch_add(1);
    });
  std::vector<std::string> inProcessFailures;
  std::thread node([&] {
    for (int t = 0; t < 6000 && finished.load() < kCallers; ++t) {
      info->CheckRpcWaiting();
      in.value()->CheckRpcWaiting();
      if (t % 4 == 0 && t < 400) evm.AddBlock(static_cast<uint64_t>(t));
      const std::string got = testing::AskInProcess(*in.value(), "eth_getBlockByNumber", R"(["latest",false])");
      if (got.rfind("{\"difficulty\"", 0) != 0) inProcessFailures.push_back(got);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (std::thread& t : callers) t.join();
  node.join();
  EXPECT_EQ(finished.load(), kCallers);
  for (int c = 0; c < kCallers; ++c)
    EXPECT_TRUE(failures[c].empty()) << "caller " << c << ": " << failures[c].size() << " failed, first "
                                     << (failures[c].empty() ? "" : failures[c][0]);
  EXPECT_TRUE(inProcessFailures.empty()) << inProcessFailures.size() << " failed, first "
                                         << (inProcessFailures.empty() ? "" : inProcessFailures[0]);
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct curlAnswer {
  long status = 0;
  std::string headers;
};

size_t keepHeader(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

curlAnswer curlRequest(int port, const char* method, const std::string& body, const char* contentType,
                       const char* origin = nullptr) {
  curlAnswer a;
  CURL* c = curl_easy_init();
  if (!c) return a;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keepHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  curl_slist* hs = nullptr;
  if (contentType) hs = curl_slist_append(hs, (std::string("Content-Type: ") + contentType).c_str());
  if (origin) hs = curl_slist_append(hs, (std::string("Origin: ") + origin).c_str());
  if (hs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  else curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  if (hs) curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return a;
}

TEST(EvxRpcHttp, AsCurlSeesIt) {
  FakeVme vme;
  RpcPortBook book;
  jsonrpc::RpcSettings s = DefaultEvxRpcSettings();
  s.allowedOrigin = "http://wallet.example";
  auto info = openHttp(vme, book, s);
  ASSERT_TRUE(info);
  const int port = static_cast<int>(info->GetRpcPort());
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId"})";

  curlAnswer a = curlRequest(port, "OPTIONS", "", nullptr, "http://wallet.example");
  EXPECT_EQ(a.status, 200);
  for (const char* h : {"Access-Control-Allow-Origin:", "Access-Control-Allow-Headers:", "Vary:",
                        "Access-Control-Allow-Methods:"})
    EXPECT_NE(a.headers.find(h), std::string::npos) << h;
  EXPECT_EQ(curlRequest(port, "PUT", call, "application/json").status, 405);
  EXPECT_EQ(curlRequest(port, "POST", std::string(5'242'881, ' '), "application/json").status, 413);
  EXPECT_EQ(curlRequest(port, "POST", call, "text/plain").status, 415);
  EXPECT_EQ(curlRequest(port, "POST", call, "application/json").status, 200);
}

// An argument whose decoder takes at least kSlowArgRead to read it.
struct slowReadArg {};
constexpr auto kSlowArgRead = std::chrono::milliseconds(30);

// A service whose calls hand their work to the main loop, which notes the
// reading time each call brought there (the time its view would count
// against its limit) and when its work ended.
struct readingService {
  EvxRpcInfo* info = nullptr;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::duration> read;
  std::vector<std::chrono::steady_clock::time_point> ended;
  Result<RpcValue> work() {
    if (Error e = info->Rpc2Main([this] {
          std::lock_guard lk(mu);
          read.push_back(jsonrpc::CurrentRequest().argsRead);
          ended.push_back(std::chrono::steady_clock::now());
          return true;
        }))
      return e;
    return RpcValue(true);
  }
  Result<RpcValue> Slow(CallContext, slowReadArg) { return work(); }
  Result<RpcValue> Quick(CallContext) { return work(); }
};

}  // namespace

template <>
struct ArgCodec<slowReadArg> {
  static Error Decode(std::string_view, slowReadArg&) {
    std::this_thread::sleep_for(kSlowArgRead);
    return {};
  }
};

namespace {

// A call's work reaches the main loop with the time its own arguments took
// to read, from its body's reading on (at least its slow argument's), but
// not the time it then waited for the main loop to take it; a later call
// of a batch counts from its own start, not the calls before it. In process
// the work runs at once, with its reading.
TEST(EvxRpcHttp, ACallsWorkBringsItsOwnReadingTimeButNotItsWait) {
  using steady = std::chrono::steady_clock;
  constexpr auto kWait = std::chrono::milliseconds(200);
  auto svc = std::make_shared<readingService>();
  ServiceRegistrar registrar = [svc](EvxRpcInfo& info, const auto& reg) {
    svc->info = &info;
    ServiceTable t("readingService");
    t.Add("Slow", svc, &readingService::Slow).Add("Quick", svc, &readingService::Quick);
    return reg("test", t);
  };
  FakeVme vme;
  RpcPortBook book;
  auto http = OpenRPC(&vme, testing::FreePort(), book, registrar);
  ASSERT_TRUE(http.ok()) << http.error().text();
  EvxRpcInfo& in = *http.value();
  const std::string slow = R"({"jsonrpc":"2.0","id":1,"method":"test_slow","params":[0]})";
  const std::string quick = R"({"jsonrpc":"2.0","id":2,"method":"test_quick"})";
  for (const std::string& body : {slow, "[" + slow + "," + quick + "]"}) {
    SCOPED_TRACE(body);
    const size_t calls = body[0] == '[' ? 2 : 1;
    svc->read.clear();
    svc->ended.clear();
    const steady::time_point sent = steady::now();
    std::thread client([&] {
      EXPECT_EQ(rt::HttpRequest(static_cast<int>(in.GetRpcPort()), "POST", "/", body).status, 200);
    });
    // The main loop: takes each call once it has waited kWait.
    std::vector<steady::time_point> queued;
    for (size_t k = 0; k < calls; ++k) {
      for (int i = 0; i < 4000 && in.GetMainEventCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(in.GetMainEventCount(), 1);
      queued.push_back(steady::now());
      std::this_thread::sleep_for(kWait);
      in.CheckRpcWaiting();
    }
    client.join();
    ASSERT_EQ(svc->read.size(), calls);
    EXPECT_GE(svc->read[0], kSlowArgRead);
    EXPECT_LE(svc->read[0], queued[0] - sent) << "read before it waited";
    if (calls == 2) {
      EXPECT_LE(svc->read[1], queued[1] - svc->ended[0]) << "read after the call before it ran";
    }
  }
  in.Close();

  RpcPortBook inBook;
  auto local = OpenRPC(&vme, 0, inBook, registrar);
  ASSERT_TRUE(local.ok()) << local.error().text();
  svc->read.clear();
  auto r = local.value()->RemoteProcess(std::vector<uint8_t>(slow.begin(), slow.end()));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(svc->read.size(), 1u);
  EXPECT_GE(svc->read[0], kSlowArgRead);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc
