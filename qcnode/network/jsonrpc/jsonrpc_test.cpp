// The JSON-RPC layer's answers under the answer bytes a request and its
// server may hold: the calls whose answers fit keep them, the one that does
// not fit and every call after it are answered with the refusal's error
// without running, and a call that changed state keeps its answer; what
// parsing a body may take; the served methods listed once a batch; the
// arguments handed to a method with a typed argument list.
#include "network/jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "network/jsonrpc/callscope.h"
#include "network/jsonrpc/collidingkeys_test.h"
#include "network/jsonrpc/keyhash.h"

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
  // Room for this is taken before each call runs.
  constexpr size_t R = kCallAnswerReserve;
  struct Case {
    const char* what;
    size_t total, perRequest;
    size_t heldElsewhere;  // taken by another request before this one
    bool roomGiven;        // making room gives back what the other request held
    int answered;          // calls answered with their results, the first ones
    int code;              // the error of the others
    int runs;
  } cases[] = {
      {"room for all", 100 * one + R, 100 * one + R, 0, false, kCalls, 0, kCalls},
      // The fourth call's room would pass the request's bound: it is refused before it runs.
      {"the request's bound", 100 * one + R, 2 * one + R + one / 2, 0, false, 3, kResponseTooLargeCode, 3},
      // Another request holds all but 1.5 answers and the room of a call of
      // the total, and gives nothing back.
      {"the server full", 9 * one + R, 100 * one + R, 7 * one + one / 2, false, 2, kBusyErrorCode, 2},
      // The room is made by dropping what the other held (an answer its client did not read).
      {"room made", 12 * one + R, 100 * one + R, 10 * one, true, kCalls, 0, kCalls},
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
  // One call whose room alone passes the request's bound: refused with its id, not run.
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
  EXPECT_EQ(s.runs.load(), 0);
}

// A method whose answer grows with what it reads writes it within the room
// its call has (AnswerRoom: the request's bound less what its earlier
// answers hold) and stops once it passes it: the server answers that as an
// answer past the bound, with the refusal's data, and runs none of the
// batch's calls after it; outside a bounded request the room is unbounded.
TEST(JsonRpcAnswerBudget, AnAnswerStoppedAtItsRoomIsAnsweredAsOnePastTheBound) {
  BigAnswers s;
  std::vector<size_t> rooms;
  std::vector<size_t> written;
  s.server.Register("test", "test_grow", RpcMethod{ParamKind::None, [&](const RpcValue*) {
                      const size_t room = AnswerRoom();
                      rooms.push_back(room);
                      // Pieces of 1000 bytes, 100 at most, until the room is passed.
                      std::string text = "[";
                      for (int i = 0; i < 100; ++i) {
                        text += (i ? ",\"" : "\"") + std::string(1000, 'y') + "\"";
                        if (text.size() > room) {
                          written.push_back(text.size());
                          return MethodOutcome{AnswerTooLarge(), {}};
                        }
                      }
                      written.push_back(text.size());
                      return MethodOutcome{{}, {}, -32000, {}, text + "]"};
                    }});
  const size_t one = s.server.Handle(bigCall(0)).size() + 1;
  s.runs = 0;
  AnswerBudget budget;
  const size_t bound = 20'000;
  budget.Configure(size_t{1} << 30, bound);
  {
    AnswerAllowance mine(budget);
    RequestScope scope(RequestContext{std::chrono::steady_clock::time_point::max(), "127.0.0.2", &mine});
    const std::string batch = "[" + bigCall(0) + R"(,{"jsonrpc":"2.0","id":1,"method":"test_grow"},)" + bigCall(2) + "]";
    auto v = ParseJsonValue(s.server.Handle(batch));
    ASSERT_TRUE(v.ok());
    const RpcList& list = std::get<RpcList>(v.value().v);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].Get("result"));
    for (size_t i : {size_t{1}, size_t{2}}) {
      const RpcValue* err = list[i].Get("error");
      ASSERT_TRUE(err) << i;
      EXPECT_EQ(err->Get("code")->String(), std::to_string(kResponseTooLargeCode)) << i;
      EXPECT_EQ(err->Get("message")->String(), kResponseTooLargeText) << i;
      ASSERT_TRUE(err->Get("data") && err->Get("data")->Get("limit")) << i;
      EXPECT_EQ(err->Get("data")->Get("limit")->String(), std::to_string(bound)) << i;
    }
  }
  EXPECT_EQ(s.runs.load(), 1) << "the call after the refused one is not run";
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0], bound - one) << "the bound less the first answer";
  EXPECT_LE(written[0], rooms[0] + 1003) << "written up to the room and one piece";
  EXPECT_EQ(budget.Held(), 0u);
  // Unbounded outside a request with an allowance: the whole answer.
  auto v = ParseJsonValue(s.server.Handle(R"({"jsonrpc":"2.0","id":1,"method":"test_grow"})"));
  ASSERT_TRUE(v.ok() && v.value().Get("result"));
  EXPECT_EQ(rooms.back(), SIZE_MAX);
  EXPECT_EQ(written.back(), 100u * 1003);
}

// One call of a method that answers `result` (and may change state or not),
// its answer taken from `mine`: the answer read back and the method's runs.
std::pair<qc::Result<RpcValue>, int> oneCallUnder(AnswerAllowance& mine, const RpcValue& result, bool changesState) {
  JsonRpcServer server;
  int runs = 0;
  RpcMethod m{ParamKind::None, [&](const RpcValue*) {
                ++runs;
                return MethodOutcome{{}, result};
              }};
  m.changesState = changesState;
  server.Register("test", "test_call", std::move(m));
  RequestScope scope(RequestContext{std::chrono::steady_clock::time_point::max(), "127.0.0.2", &mine});
  auto v = ParseJsonValue(server.Handle(R"({"jsonrpc":"2.0","id":3,"method":"test_call"})"));
  return {std::move(v), runs};
}

// Making a large answer holds its call's result and its text at once: the
// server's answer budget counts them while the answer is made, so a result
// whose text alone would fit is refused "busy" when they do not (a method
// that changed state keeps its answer), and the budget's peak shows what
// making took.
TEST(JsonRpcAnswerBudget, WhatMakingAnAnswerHoldsIsCountedWhileItIsMade) {
  RpcList items(1000, RpcValue(std::string(1000, 'x')));
  const RpcValue result(std::move(items));
  const size_t resultBytes = HeldBytes(result);
  ASSERT_GT(resultBytes, 1000u * 1000);
  struct Case {
    const char* what;
    bool changesState;
    size_t total;
    bool given;
  } cases[] = {
      {"room for the text alone", false, 2 * resultBytes, false},
      {"room for the making", false, 4 * resultBytes, true},
      {"a change with room for the text alone", true, 2 * resultBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerBudget budget;
    budget.Configure(c.total, c.total);
    std::optional<std::pair<qc::Result<RpcValue>, int>> got;
    {
      AnswerAllowance mine(budget);
      got.emplace(oneCallUnder(mine, result, c.changesState));
    }
    auto& [v, runs] = *got;
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(budget.Held(), 0u) << "all given back";
    ASSERT_TRUE(v.ok());
    if (c.given) {
      ASSERT_TRUE(v.value().Get("result"));
      if (!c.changesState) {
        EXPECT_GE(budget.Peak(), 2 * resultBytes) << "the making was counted";
      }
    } else {
      ASSERT_TRUE(v.value().Get("error"));
      EXPECT_EQ(v.value().Get("error")->Get("code")->String(), std::to_string(kBusyErrorCode));
    }
  }
}

// A call's result is written straight from its value, as the JSON library
// writes it (JsonText), in and out of a request, whatever the value holds.
TEST(JsonRpcAnswerBudget, ResultsAreWrittenAsTheJsonLibraryWritesThem) {
  RpcValue nested{RpcObject{}};
  nested.Set("Txs", RpcValue(RpcList{RpcValue(R"({"a":"b\c"})"), RpcValue("\xc3\xbc \xff \x01")}));
  nested.Set("n", RpcValue(RpcList{RpcValue(int64_t{-7}), RpcValue(uint64_t{18446744073709551615u}), RpcValue(true),
                                   RpcValue(), RpcValue(0.1), RpcValue(1.0), RpcValue(1e300), RpcValue(-0.0)}));
  nested.Set("empty", RpcValue(RpcObject{}));
  RpcValue twice(RpcObject{{"k", RpcValue(int64_t{1})}, {"j", RpcValue("x")}, {"k", RpcValue(int64_t{2})}});
  const RpcValue values[] = {RpcValue(), RpcValue(std::string()), RpcValue("text"), RpcValue(2.5),
                             RpcValue(RpcList{}), nested, twice};
  for (const RpcValue& v : values) {
    SCOPED_TRACE(JsonText(v));
    JsonRpcServer server;
    server.Register("test", "test_value", RpcMethod{ParamKind::None, [&](const RpcValue*) { return MethodOutcome{{}, v}; }});
    const std::string want = R"({"jsonrpc":"2.0","id":1,"result":)" + JsonText(v) + "}";
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"test_value"})";
    EXPECT_EQ(server.Handle(call), want);
    AnswerBudget budget;
    AnswerAllowance mine(budget);
    RequestScope scope(RequestContext{std::chrono::steady_clock::time_point::max(), "127.0.0.2", &mine});
    EXPECT_EQ(server.Handle(call), want);
  }
}

// A call whose answer passes its room takes the rest after it ran: when the
// rest does not fit, a method that changes nothing is answered with the
// refusal, one that changes state keeps its answer (a client told "busy"
// would send it again).
TEST(JsonRpcAnswerBudget, ACallThatChangedStateKeepsItsAnswerPastTheBounds) {
  constexpr size_t kAnswer = 3 * kCallAnswerReserve;
  struct Case {
    const char* what;
    bool changesState;
    size_t total, perRequest;
    int code;  // 0: the result is given
  } cases[] = {
      {"a read past the request's bound", false, 100 * kAnswer, 2 * kCallAnswerReserve, kResponseTooLargeCode},
      {"a read past the total", false, 2 * kCallAnswerReserve, 100 * kAnswer, kBusyErrorCode},
      {"a change past the request's bound", true, 100 * kAnswer, 2 * kCallAnswerReserve, 0},
      {"a change past the total", true, 2 * kCallAnswerReserve, 100 * kAnswer, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerBudget budget;
    budget.Configure(c.total, c.perRequest);
    AnswerAllowance mine(budget);
    auto [v, runs] = oneCallUnder(mine, RpcValue(std::string(kAnswer, 'x')), c.changesState);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(runs, 1);
    if (c.code == 0) {
      ASSERT_TRUE(v.value().Get("result"));
      EXPECT_EQ(v.value().Get("result")->String().size(), kAnswer);
      EXPECT_GT(mine.held(), kAnswer) << "the answer is counted";
    } else {
      ASSERT_TRUE(v.value().Get("error"));
      EXPECT_EQ(v.value().Get("error")->Get("code")->String(), std::to_string(c.code));
      EXPECT_EQ(mine.held(), 0u);
    }
  }
}

std::string callOf(const std::string& method, int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"("})";
}

// Parsing stops at the batch's entry past the limit, and a large body waits
// for no room in the parse budget: it is answered "busy" without being
// parsed, while a small one passes. An address's bodies count against the
// budget with at most their share of it, and beyond that share its large
// bodies are refused: another address's large body still finds room.
TEST(JsonRpcParsing, ABodyTakesBoundedWorkAndRoomToParse) {
  BigAnswers s;
  // Past the limit the body is not read on: what follows does not matter.
  std::string tooMany = "[";
  for (size_t i = 0; i <= kMaxBatch; ++i) tooMany += (i ? "," : "") + std::string("1");
  const std::string broken = tooMany + ",{\"not json";
  std::string large = "[";
  while (large.size() <= ParseBudget::kSmallBodyBytes) large += (large.size() > 1 ? "," : "") + bigCall(1) + std::string(200, ' ');
  large += "]";
  constexpr size_t kLimit = 3 * ParseBudget::kSmallBodyBytes;
  const std::string busy = R"("code":-32005,"message":"busy")";
  struct Held {
    const char* by;  // the address holding them
    size_t bytes;
  };
  struct Case {
    const char* what;
    std::string body;
    std::vector<Held> held;  // parse budget taken by other bodies
    std::string want;
    bool runs;
  } cases[] = {
      {"a long batch", tooMany + "]", {}, "batch too large", false},
      {"a long batch that turns bad past the limit", broken, {}, "batch too large", false},
      {"a large body with room", large, {}, R"("result")", true},
      {"a large body without room", large, {{"127.0.0.2", kLimit / 2}, {"127.0.0.3", kLimit / 2}}, busy, false},
      {"a large body past its address's share", large, {{"127.0.0.1", ParseBudget::kSmallBodyBytes}}, busy, false},
      {"a large body beside another address holding more than its share", large, {{"127.0.0.2", kLimit}},
       R"("result")", true},
      {"a small body without room", bigCall(1), {{"127.0.0.2", kLimit / 2}, {"127.0.0.3", kLimit / 2}}, R"("result")",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.runs = 0;
    ParseBudget parse(kLimit);
    for (const Held& h : c.held) ASSERT_TRUE(parse.TryTake(h.bytes, h.by));
    const size_t heldBefore = parse.Held(), mineBefore = parse.HeldBy("127.0.0.1");
    RequestContext ctx;
    ctx.client = "127.0.0.1";
    ctx.parse = &parse;
    RequestScope scope(ctx);
    const std::string answer = s.server.Handle(c.body);
    EXPECT_NE(answer.find(c.want), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(s.runs.load() > 0, c.runs);
    EXPECT_EQ(parse.Held(), heldBefore) << "the body gave its room back";
    EXPECT_EQ(parse.HeldBy("127.0.0.1"), mineBefore);
    EXPECT_EQ(parse.Refused(), c.want == busy ? 1u : 0u);
  }
}

// A call whose "params" hold `count` copies of `element`, or as many as
// fit in `bytes`.
std::string callWithParams(const std::string& method, const std::string& element, size_t count, size_t bytes) {
  std::string body = R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":[)";
  for (size_t i = 0; (count == 0 || i < count) && (bytes == 0 || body.size() + element.size() + 3 <= bytes); ++i) {
    if (i) body += ',';
    body += element;
  }
  return body + "]}";
}

// A batch of `n` copies of `element`.
std::string batchOf(size_t n, const std::string& element) {
  std::string b = "[";
  for (size_t i = 0; i < n; ++i) b += (i ? "," : "") + element;
  return b + "]";
}

// Bodies of many small values, each parsed whole (in one pass: the
// benchmark has the figures) or refused by the bound it meets: the batch
// bound, the nesting bound, the request's time limit. A record's members
// are matched as on the wire: a key given again (in any letter case) keeps
// its first place and takes the last value, in a record of a few members
// as in one of thousands.
TEST(JsonRpcParsing, BodiesOfManyValuesAreParsedOrRefusedByTheirBound) {
  JsonRpcServer server;
  server.Register("test", "test_none", RpcMethod{ParamKind::None, [](const RpcValue*) { return MethodOutcome{}; }});
  std::string got;  // the record test_record was given, as JSON text
  server.Register("test", "test_record", RpcMethod{ParamKind::Record, [&](const RpcValue* r) {
                                                     got = JsonText(*r);
                                                     return MethodOutcome{{}, RpcValue(int64_t{1})};
                                                   }});
  constexpr size_t kFiveMiB = 5 * 1024 * 1024;
  auto nested = [](int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); };
  // A record of many members, "k0".."k4999", then "K7" and "k4999" again.
  std::string manyMembers = "{", manyWant = "{";
  for (int i = 0; i < 5000; ++i) {
    const std::string m = "\"k" + std::to_string(i) + "\":";
    manyMembers += (i ? "," : "") + m + std::to_string(i);
    manyWant += (i ? "," : "") + m + (i == 7 ? "\"seven\"" : i == 4999 ? "[]" : std::to_string(i));
  }
  manyMembers += R"(,"K7":"seven","k4999":[]})";
  manyWant += "}";
  struct Case {
    const char* what;
    std::string body;
    std::string want;  // in the answer
    std::string record = {};  // what test_record was given
    // The request's time limit from the start of its case: generous for a
    // body parsed in one pass, 0 for a limit already passed.
    std::chrono::milliseconds limit = std::chrono::milliseconds(10000);
  } cases[] = {
      {"5 MiB of {}", callWithParams("test_none", "{}", 0, kFiveMiB), "too many arguments, want at most 0"},
      {"5 MiB of {\"a\":[]}", callWithParams("test_none", R"({"a":[]})", 0, kFiveMiB), "too many arguments"},
      {"5 MiB of ints", callWithParams("test_none", "1", 0, kFiveMiB), "too many arguments"},
      {"a batch of 1,001 {}", batchOf(kMaxBatch + 1, "{}"), R"({"code":-32600,"message":"batch too large"})"},
      {"a batch of 1,000 {}", batchOf(kMaxBatch, "{}"), R"({"code":-32600,"message":"invalid request"})"},
      // The request and its "params" hold the element's arrays.
      {"params nested as deep as may be", callWithParams("test_none", nested(kMaxJsonDepth - 1), 1, 0),
       "too many arguments"},
      {"params nested one deeper", callWithParams("test_none", nested(kMaxJsonDepth), 1, 0),
       R"({"code":-32700,"message":"parse error"})"},
      {"a record of a few members given twice", R"({"jsonrpc":"2.0","id":7,"method":"test_record","params":[{"a":1,"B":2,"b":3,"a":4}]})",
       R"("result":1)", R"({"a":4,"B":3})"},
      {"a record of many members given twice", callWithParams("test_record", manyMembers, 1, 0), R"("result":1)",
       manyWant},
      {"5 MiB of {} past the request's time limit", callWithParams("test_none", "{}", 0, kFiveMiB),
       R"({"code":-32000,"message":"request timeout","data":{"reason":"the request's time limit passed while its body was parsed"}})",
       "", std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    got.clear();
    RequestContext ctx;
    ctx.deadline = std::chrono::steady_clock::now() + c.limit;
    RequestScope scope(ctx);
    const std::string answer = server.Handle(c.body);
    EXPECT_NE(answer.find(c.want), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(got, c.record);
  }
}

// Keys that share one value of the standard library's string hash whatever
// its seed (collidingkeys_test.h) spread over the buckets of a table under
// the hash the reader's member index and a record's index use, so a client
// that sends an object of them no longer makes each key search the others;
// and such an object reads as any other, a key given again in another
// letter case keeping its first place and taking the last value.
TEST(JsonRpcParsing, KeysThatCollideUnderTheStandardHashSpreadUnderTheKeyedOne) {
  const std::vector<std::string> keys = testing::CollidingKeys(4096);
  const std::set<size_t> standard = [&] {
    std::set<size_t> h;
    for (const std::string& k : keys) h.insert(std::hash<std::string_view>{}(k));
    return h;
  }();
  ASSERT_EQ(standard.size(), 1u) << "the keys collide under std::hash";
  std::unordered_set<std::string, KeyHash> table(keys.begin(), keys.end());
  ASSERT_EQ(table.size(), keys.size());
  size_t fullest = 0;
  for (size_t b = 0; b < table.bucket_count(); ++b) fullest = std::max(fullest, table.bucket_size(b));
  // A uniform hash puts more than 12 of them in one bucket about once in a
  // million runs; the standard one puts all 4,096 in one.
  EXPECT_LE(fullest, 12u) << "of " << keys.size() << " keys in " << table.bucket_count() << " buckets";

  JsonRpcServer server;
  std::string got;
  server.Register("test", "test_record", RpcMethod{ParamKind::Record, [&](const RpcValue* r) {
                                                     got = JsonText(*r);
                                                     return MethodOutcome{{}, RpcValue(int64_t{1})};
                                                   }});
  std::string record = "{", want = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string m = "\"" + keys[i] + "\":";
    record += (i ? "," : "") + m + std::to_string(i);
    want += (i ? "," : "") + m + (i == 5 ? "\"again\"" : std::to_string(i));
  }
  // The collisions' blocks hold no capitals: the fifth key in capitals is
  // that key again.
  std::string upper = keys[5];
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  ASSERT_NE(upper, keys[5]);
  record += ",\"" + upper + "\":\"again\"}";
  want += "}";
  const std::string answer = server.Handle(callWithParams("test_record", record, 1, 0));
  EXPECT_NE(answer.find(R"("result":1)"), std::string::npos) << answer.substr(0, 300);
  EXPECT_EQ(got, want);
}

// An unknown method's error lists the served methods: a lone call's, and in
// a batch the first one only, so that a batch of unknown calls is answered
// in a few bytes a call.
TEST(JsonRpcParsing, TheServedMethodsAreListedOnceABatch) {
  JsonRpcServer server;
  for (int i = 0; i < 40; ++i)
    server.Register("test", "test_aMethodWithALongName" + std::to_string(i), RpcMethod{ParamKind::None, [](const RpcValue*) {
                                                                                      return MethodOutcome{};
                                                                                    }});
  const std::string lone = server.Handle(callOf("test_nope", 1));
  EXPECT_NE(lone.find(R"("methods":["test_aMethodWithALongName0")"), std::string::npos) << lone;
  std::string batch = "[";
  for (size_t i = 0; i < kMaxBatch; ++i) batch += (i ? "," : "") + callOf("test_nope", static_cast<int>(i));
  const std::string answer = server.Handle(batch + "]");
  auto v = ParseJsonValue(answer);
  ASSERT_TRUE(v.ok());
  const RpcList& list = std::get<RpcList>(v.value().v);
  ASSERT_EQ(list.size(), kMaxBatch);
  for (size_t i = 0; i < list.size(); ++i) {
    const RpcValue* err = list[i].Get("error");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Get("code")->String(), "-32601");
    EXPECT_EQ(err->Get("message")->String(), "the method test_nope does not exist/is not available");
    EXPECT_EQ(err->Get("data") != nullptr, i == 0) << i;
  }
  EXPECT_LT(answer.size(), kMaxBatch * 120 + lone.size());
}

// The arguments of a method with a typed argument list: each is handed to
// it as the JSON library writes the element of "params", and reading one of
// those texts while the method runs gives the value reading a copy of the
// text gives (the server's own value of it, but for what reads back
// otherwise), for texts escaped and not ASCII, numbers of every kind,
// nested values, a key given twice and texts of megabytes.
TEST(JsonRpcArguments, EachIsHandedAsTheLibraryWritesItAndReadsBackAsItsText) {
  using argJson = nlohmann::ordered_json;
  // The same value of the same kinds, each number and text as it is written.
  std::function<bool(const argJson&, const argJson&)> same = [&](const argJson& a, const argJson& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (!a.is_structured()) return a.dump() == b.dump();
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if ((a.is_object() && x.key() != y.key()) || !same(*x, *y)) return false;
    return true;
  };
  constexpr size_t kArgs = 10;
  struct handed {
    std::string text;
    qc::Result<argJson> read, readCopy;
  };
  std::vector<handed> seen;
  JsonRpcServer server;
  RpcMethod m;
  m.args = std::vector<bool>(kArgs, true);
  m.callArgs = [&](const RpcArgs& args) {
    for (const std::optional<std::string>& a : args) {
      if (!a) continue;
      const std::string copy = *a;
      seen.push_back({*a, ReadJsonText<argJson>(*a), ReadJsonText<argJson>(copy)});
    }
    return MethodOutcome{{}, RpcValue(true)};
  };
  server.Register("test", "test_args", m);
  const std::string megabytes = "\"0x" + std::string(1 << 20, 'c');
  const std::vector<std::string> params = {
      R"(["0x12ab", "", "latest", " spaced "])",
      R"(["a\"b\\c\/d\b\f\n\r\t\u0001\u001f\u007f"])",
      "[\"\\u00e9\\u4e2d\\ud83d\\ude00\", \"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"]",
      R"([0, -0, -1, 1.5, -0.0, 1e300, 2.5e-320, 18446744073709551615, 18446744073709551616, -9223372036854775809])",
      R"([true, false, {}, [], [[]], {"a":{"b":[1,{"c":null}]}}, [-0], {"n":-0}])",
      R"([{"a":1,"A":2,"a":3}, null, "after a null"])",
      "[{\"to\":\"0x01\",\"data\":" + megabytes + "\"}]",
      "[" + megabytes + "\", " + megabytes + "\\n\"]",
  };
  for (const std::string& p : params) {
    seen.clear();
    const std::string answer = server.Handle(R"({"jsonrpc":"2.0","id":1,"method":"test_args","params":)" + p + "}");
    EXPECT_NE(answer.find(R"("result":true)"), std::string::npos) << answer.substr(0, 200);
    auto elements = ReadJsonText<argJson>(p);
    ASSERT_TRUE(elements.ok()) << p.substr(0, 80);
    std::vector<std::string> want;
    for (const argJson& e : elements.value())
      if (!e.is_null()) want.push_back(e.dump(-1, ' ', false, argJson::error_handler_t::replace));
    ASSERT_EQ(seen.size(), want.size()) << p.substr(0, 80);
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].text, want[i]) << p.substr(0, 80) << " #" << i;
      ASSERT_TRUE(seen[i].read.ok() && seen[i].readCopy.ok()) << seen[i].text.substr(0, 80);
      EXPECT_TRUE(same(seen[i].read.value(), seen[i].readCopy.value())) << seen[i].text.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace qc::network::jsonrpc
