// The server's parse budget as its clients see it: the large bodies that
// one address has parsed at once (and whose calls run) are bounded by its
// share of the budget, beyond which its further large bodies are answered
// "busy" without being parsed, and another address's large body finds room
// meanwhile and is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/jsonrpc/callscope.h"
#include "network/jsonrpc/httpserver.h"
#include "network/jsonrpc/jsonrpc.h"
#include "network/jsonrpc/rpc_test.h"

namespace qc::network::jsonrpc {
namespace {

using steady = std::chrono::steady_clock;

// An endpoint whose "test_hold" takes a text, holds it for `holdFor` (the
// body stays parsed meanwhile) and answers its length; it notes the texts of
// other client addresses held when each address's last hold began.
struct HoldingEndpoint final : IRpcEndpoint {
  RpcSettings st;
  JsonRpcServer server;
  std::atomic<int> holding{0};
  std::mutex mu;
  std::map<std::string, int> holdingBy, besideLast;  // by client address
  std::chrono::milliseconds holdFor{2000};
  HttpServer http{*this};
  int port = 0;

  HoldingEndpoint() {
    server.Register("test", "test_hold", RpcMethod{ParamKind::Text, [this](const RpcValue* text) {
                                                     const std::string client = CurrentRequest().client;
                                                     {
                                                       std::lock_guard lk(mu);
                                                       int others = 0;
                                                       for (const auto& [c, n] : holdingBy) others += c == client ? 0 : n;
                                                       besideLast[client] = others;
                                                       ++holdingBy[client];
                                                     }
                                                     holding.fetch_add(1);
                                                     std::this_thread::sleep_for(holdFor);
                                                     holding.fetch_sub(1);
                                                     std::lock_guard lk(mu);
                                                     --holdingBy[client];
                                                     return MethodOutcome{{}, RpcValue(int64_t(text->Text()->size()))};
                                                   }});
    std::atomic<int> p{0};
    if (!http.Start(0, p)) port = p.load();
  }
  ~HoldingEndpoint() override { http.Close(); }
  int HeldBeside(const std::string& client) {
    std::lock_guard lk(mu);
    return besideLast[client];
  }
  const RpcSettings& settings() const override { return st; }
  std::shared_ptr<IHeapProfiler> heapProfiler() override { return nullptr; }
  std::string HandleJsonRpc(const std::string& body) override { return server.Handle(body); }
};

// A call of test_hold with a text of `bytes` bytes.
std::string holdCall(size_t bytes) {
  return R"({"jsonrpc":"2.0","id":1,"method":"test_hold","params":[")" + std::string(bytes, 'h') + R"("]})";
}

// Four bodies of 3 MiB sent at once from one address (three past its
// share, half the budget), then one from another address while the first
// is held: the first address's bodies beyond its share are answered "busy"
// without running, the other address's is held beside the first one and
// answered with its result.
TEST(HttpServerParseBudget, LargeBodiesOfOneAddressLeaveAnotherAddressRoom) {
  HoldingEndpoint ep;
  ASSERT_GT(ep.port, 0);
  constexpr size_t kText = 3 * 1024 * 1024;
  const std::string body = holdCall(kText);
  const std::string result = R"("result":)" + std::to_string(kText);
  const std::string busy = R"({"code":-32005,"message":"busy","data":{"retryAfterMs":200,"reason":"the server parses)";
  // Bounded: four requests and one, each answered within 60 s.
  std::vector<std::future<testing::HttpReply>> first;
  for (int i = 0; i < 4; ++i)
    first.push_back(std::async(std::launch::async, [&] {
      return testing::HttpRequest(ep.port, "POST", "/", body, "Content-Type: application/json\r\n", "127.0.0.1",
                                  "127.0.0.2");
    }));
  for (const auto until = steady::now() + std::chrono::seconds(10); ep.holding.load() == 0 && steady::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(ep.holding.load(), 0) << "no body of the first address is held";
  const auto sent = steady::now();
  const testing::HttpReply other = testing::HttpRequest(ep.port, "POST", "/", body, "Content-Type: application/json\r\n",
                                                        "127.0.0.1", "127.0.0.3");
  const auto waited = steady::now() - sent;
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(other.body.find(result), std::string::npos) << other.body.substr(0, 300);
  // Held beside the first address's body, not after it (in wall time its
  // own hold and not the first one's too, which grows with the load).
  EXPECT_EQ(ep.HeldBeside("127.0.0.3"), 1)
      << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  int answered = 0, refused = 0;
  for (auto& f : first) {
    const testing::HttpReply r = f.get();
    EXPECT_EQ(r.status, 200);
    const bool gotResult = r.body.find(result) != std::string::npos;
    const bool gotBusy = r.body.find(busy) != std::string::npos;
    EXPECT_TRUE(gotResult || gotBusy) << r.body.substr(0, 300);
    answered += gotResult;
    refused += gotBusy;
  }
  EXPECT_GE(answered, 1);
  EXPECT_GE(refused, 1) << "the first address parsed past its share of the budget";
  // One body of each address parsed at once at most.
  EXPECT_LE(ep.http.PeakParseBytes(), 2 * (body.size() + 1024));
}

}  // namespace
}  // namespace qc::network::jsonrpc
