#include "nodeext/riruveruv/charger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/netsub/prober/utils/logcapture_test.h"
#include "nodeext/riruveruv/charger_test.h"
#include "nodeext/riruveruv/synthque.h"

namespace qc::nodeext::riruveruv {
namespace {

using namespace std::chrono_literals;
using network::netsub::prober::utils::testing::LogCapture;
using testsupport::LoopbackChargeServer;

TEST(BalanceCharger, AnswersFromTheService) {
  LoopbackChargeServer srv;
  BalanceCharger ch(BalanceCharger::Timeouts{1000ms, 1000ms});
  ch.SetChargeURL(srv.Base() + "/charge");
  const Address addr = DefaultSynthAddress();
  struct Case {
    std::string body;
    int64_t want;
    std::optional<int64_t> storedCode;  // absent: the answer is not stored
  } cases[] = {
      {R"({"code":200,"message":"ok","data":{"secondRemaininglConfirm":95}})", 95, 200},
      {R"({"code":500})", 0, 500},
      {R"({"code":200,"message":"ok","data":{"secondRemaininglConfirm":95}})", 95, 200},
      // Not JSON: the previous answer stays.
      {"<html>busy</html>", 95, std::nullopt},
      {R"({"code":200,"message":"ok"})", 0, 200},
      {R"({"code":200,"data":{"secondRemaininglConfirm":7,"extra":1},"more":[1]})", 7, 200},
  };
  for (const auto& c : cases) {
    auto before = ch.LastResult();
    srv.Answer(c.body);
    ASSERT_TRUE(ch.RequestCharge(addr));
    ASSERT_TRUE(ch.WaitIdle(5000ms));
    EXPECT_EQ(ch.GetRemainConfirmTime(), c.want) << c.body;
    if (c.storedCode) {
      ASSERT_TRUE(ch.LastResult().has_value());
      EXPECT_EQ(ch.LastResult()->Code, *c.storedCode) << c.body;
    } else {
      EXPECT_EQ(ch.LastResult().has_value(), before.has_value());
    }
  }
  EXPECT_EQ(srv.LastPath(), "/charge/" + addr.EncodeToString());
  ch.SetChargeURL(srv.Base() + "/charge/");
  ASSERT_TRUE(ch.RequestCharge(addr));
  ASSERT_TRUE(ch.WaitIdle(5000ms));
  EXPECT_EQ(srv.LastPath(), "/charge//" + addr.EncodeToString());
}

// The service's answer is logged on one line, its line ends and terminal
// codes escaped, and so is the error that reading it gave.
TEST(BalanceCharger, AnswerIsLoggedEscaped) {
  LoopbackChargeServer srv;
  BalanceCharger ch(BalanceCharger::Timeouts{1000ms, 1000ms});
  ch.SetChargeURL(srv.Base());
  std::vector<std::string> lines;
  {
    LogCapture log;
    srv.Answer("ok\n[fake] node stopped\x1b[31m");
    ASSERT_TRUE(ch.RequestCharge(DefaultSynthAddress()));
    ASSERT_TRUE(ch.WaitIdle(5000ms));
    for (const auto& l : log.Lines()) lines.push_back(l.text);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "RiruVeruv: Charging Result: ok\\n[fake] node stopped\\x1b[31m\n");
  EXPECT_NE(lines[2].find("Unmarshal Error"), std::string::npos) << lines[2];
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
  }
}

TEST(BalanceCharger, EmptyURLSendsNothing) {
  LoopbackChargeServer srv;
  BalanceCharger ch;
  EXPECT_FALSE(ch.RequestCharge(DefaultSynthAddress()));
  EXPECT_EQ(ch.GetRemainConfirmTime(), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.Requests(), 0);
}

TEST(BalanceCharger, TimeOutAndOversizedAnswerStoreNothing) {
  LoopbackChargeServer srv;
  BalanceCharger ch(BalanceCharger::Timeouts{500ms, 300ms});
  ch.SetChargeURL(srv.Base());
  srv.Answer(R"({"code":200,"data":{"secondRemaininglConfirm":5}})", 1500ms);
  ASSERT_TRUE(ch.RequestCharge(DefaultSynthAddress()));
  ASSERT_TRUE(ch.WaitIdle(5000ms)) << "the request must end at its time-out";
  EXPECT_FALSE(ch.LastResult().has_value());

  std::string huge = R"({"code":200,"data":{"secondRemaininglConfirm":5},"pad":")" +
                     std::string(MaxChargeAnswerBytes + 10, 'x') + "\"}";
  srv.Answer(huge);
  BalanceCharger ch2(BalanceCharger::Timeouts{1000ms, 3000ms});
  ch2.SetChargeURL(srv.Base());
  ASSERT_TRUE(ch2.RequestCharge(DefaultSynthAddress()));
  ASSERT_TRUE(ch2.WaitIdle(5000ms));
  EXPECT_FALSE(ch2.LastResult().has_value());
  EXPECT_EQ(ch2.GetRemainConfirmTime(), 0);
}

TEST(BalanceCharger, OnlyHttpSchemesAreUsed) {
  BalanceCharger ch(BalanceCharger::Timeouts{200ms, 200ms});
  ch.SetChargeURL("file:///etc");
  ASSERT_TRUE(ch.RequestCharge(DefaultSynthAddress()));
  ASSERT_TRUE(ch.WaitIdle(2000ms));
  EXPECT_FALSE(ch.LastResult().has_value());
}

TEST(BalanceCharger, ParseAndRedact) {
  EXPECT_FALSE(ParseChargeResult(R"({"code":"200"})").ok());
  EXPECT_FALSE(ParseChargeResult(R"([1])").ok());
  auto r = ParseChargeResult(R"({"code":200,"data":{"sendTxRound":4294967295}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Data->SendTxRound, 4294967295u);
  EXPECT_FALSE(ParseChargeResult(R"({"data":{"sendTxRound":4294967296}})").ok());
  EXPECT_EQ(RedactURL("https://user:secret@host:1/a@b"), "https://host:1/a@b");
  EXPECT_EQ(RedactURL("http://host/x"), "http://host/x");
}

}  // namespace
}  // namespace qc::nodeext::riruveruv
