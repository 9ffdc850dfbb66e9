// The JSON-RPC layer's answers under the answer bytes a request and its
// server may hold: the calls whose answers fit keep them, the one that does
// not fit and every call after it are answered with the refusal's error,
// and those after it do not run.
#include "network/jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "network/jsonrpc/callscope.h"

namespace qc::network::jsonrpc {
namespace {

// A server whose "test_big" answers a text of 1000 bytes and counts its runs.
struct BigAnswers {
  JsonRpcServer server;
  std::atomic<int> runs{0};
  BigAnswers() {
    server.Register("test", "test_big", RpcMethod{ParamKind::None, [this](const RpcValue*) {
                                                    runs.fetch_add(1);
                                                    return MethodOutcome{{}, RpcValue(std::string(1000, 'x'))};
                                                  }});
  }
};

std::string bigCall(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"test_big"})"; }

std::string bigBatch(int n) {
  std::string b = "[";
  for (int i = 0; i < n; ++i) b += (i ? "," : "") + bigCall(i);
  return b + "]";
}

TEST(JsonRpcAnswerBudget, AnswersThatDoNotFitAreRefusedAndTheCallsAfterThemNotRun) {
  // The bytes one answer of the batch takes (its text and a separator).
  const size_t one = [] {
    BigAnswers s;
    return s.server.Handle(bigCall(0)).size() + 1;
  }();
  constexpr int kCalls = 10;
  struct Case {
    const char* what;
    size_t total, perRequest;
    size_t heldElsewhere;  // taken by another request before this one
    bool roomGiven;        // making room gives back what the other request held
    int answered;          // calls answered with their results, the first ones
    int code;              // the error of the others
    int runs;
  } cases[] = {
      {"room for all", 100 * one, 100 * one, 0, false, kCalls, 0, kCalls},
      // The fourth answer would pass the request's bound: it ran, but is refused.
      {"the request's bound", 100 * one, 3 * one + one / 2, 0, false, 3, kResponseTooLargeCode, 4},
      // Another request holds all but 2.5 answers of the total and gives nothing back.
      {"the server full", 10 * one, 100 * one, 7 * one + one / 2, false, 2, kBusyErrorCode, 3},
      // The room is made by dropping what the other held (an answer its client did not read).
      {"room made", 12 * one, 100 * one, 10 * one, true, kCalls, 0, kCalls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BigAnswers s;
    AnswerBudget budget;
    budget.Configure(c.total, c.perRequest);
    AnswerAllowance other(budget);
    ASSERT_EQ(other.Take(c.heldElsewhere), AnswerBudget::Refusal::None);
    int asked = 0;
    budget.SetMakeRoom([&](size_t) {
      ++asked;
      if (c.roomGiven) other.Reset();
    });
    std::string answer;
    {
      AnswerAllowance mine(budget);
      RequestScope scope(RequestContext{std::chrono::steady_clock::time_point::max(), "127.0.0.2", &mine});
      answer = s.server.Handle(bigBatch(kCalls));
      EXPECT_LE(mine.held(), c.perRequest);
      EXPECT_LE(budget.Held(), c.total);
    }
    EXPECT_EQ(budget.Held(), other.held()) << "the request gave back what it held";
    EXPECT_EQ(s.runs.load(), c.runs);
    if (c.roomGiven) {
      EXPECT_EQ(asked, 1);
    }
    auto v = ParseJsonValue(answer);
    ASSERT_TRUE(v.ok()) << answer.substr(0, 200);
    ASSERT_TRUE(std::holds_alternative<RpcList>(v.value().v));
    const RpcList& list = std::get<RpcList>(v.value().v);
    ASSERT_EQ(list.size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
      const RpcValue& a = list[static_cast<size_t>(i)];
      EXPECT_EQ(a.Get("id")->String(), std::to_string(i));
      if (i < c.answered) {
        EXPECT_TRUE(a.Get("result")) << i;
        continue;
      }
      const RpcValue* err = a.Get("error");
      ASSERT_TRUE(err) << i;
      EXPECT_EQ(err->Get("code")->String(), std::to_string(c.code)) << i;
      EXPECT_EQ(err->Get("message")->String(),
                c.code == kBusyErrorCode ? std::string("busy") : std::string(kResponseTooLargeText));
      EXPECT_TRUE(err->Get("data") && err->Get("data")->Get("reason")) << i;
    }
  }
  // One call whose answer alone passes the request's bound: refused with its id.
  BigAnswers s;
  AnswerBudget budget;
  budget.Configure(100 * one, one / 2);
  AnswerAllowance mine(budget);
  RequestScope scope(RequestContext{std::chrono::steady_clock::time_point::max(), "127.0.0.2", &mine});
  auto v = ParseJsonValue(s.server.Handle(bigCall(7)));
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v.value().Get("error"));
  EXPECT_EQ(v.value().Get("id")->String(), "7");
  EXPECT_EQ(v.value().Get("error")->Get("code")->String(), std::to_string(kResponseTooLargeCode));
  EXPECT_EQ(mine.held(), 0u);
}

}  // namespace
}  // namespace qc::network::jsonrpc
