#include "test/test_vme_importer/dexclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "vmengine/evmengine/evm/common/math/big.h"

#if QC_HAVE_GRPC
#include "test/test_vme_importer/dexstandin_test.h"
#endif

namespace qc::test::test_vme_importer {
namespace {

using vmengine::evmengine::evm::common::BigInt;
namespace evmmath = vmengine::evmengine::evm::common::math;

types::Address dexTestAddress() {
  types::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0x30 + i);
  return a;
}

BigInt pow2(unsigned long n) {
  BigInt r;
  mpz_ui_pow_ui(r.get_mpz_t(), 2, n);
  return r;
}

#if QC_HAVE_GRPC

// A deadline far above any loopback call, also on a loaded machine: tests that
// do not test the deadline itself never meet it.
DexSettings dexPatient() {
  DexSettings s;
  s.callTimeout = std::chrono::seconds(30);
  return s;
}

enum class DexOp { Deposit, Withdraw, Search };

struct DexCase {
  const char* name;
  DexOp op;
  BigInt amount;
  DexScript script;
  std::optional<long> want;  // the result; none: a failure
  const char* errHas;        // a part of the failure's text
  bool reachesService;       // the request goes out
  double sent;               // the Quantity the service saw
};

std::pair<BigInt, Error> dexRun(grpCDex& c, DexOp op, const types::Address& a, const BigInt& amount) {
  switch (op) {
    case DexOp::Deposit:
      return c.Deposit(a, amount);
    case DexOp::Withdraw:
      return c.Withdraw(a, amount);
    case DexOp::Search:
      break;
  }
  return c.Search(a);
}

TEST(DexClient, AnswersAgainstTheService) {
  DexStandInServer server;
  ASSERT_TRUE(server.Up());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<DexCase> cases = {
      {"native coin listed after another", DexOp::Search, 0,
       {0, 0, {{"USDT", 77}, {"QUARN", 250.75}, {"QUARN", 9}}, false}, 250, "", true, 0},
      {"coin name differing in case only", DexOp::Search, 0, {0, 0, {{"quarn", 7}, {"Quarn", 8}}, false}, 0, "",
       true, 0},
      {"no balance entries", DexOp::Search, 0, {}, 0, "", true, 0},
      {"balance query answered with an error code", DexOp::Search, 0, {3000, 0, {{"QUARN", 5}}, false},
       std::nullopt, "code 3000", true, 0},
      {"negative balance", DexOp::Search, 0, {0, 0, {{"QUARN", -4}}, false}, std::nullopt, "balance query", true,
       0},
      {"balance that is not a number", DexOp::Search, 0, {0, 0, {{"QUARN", nan}}, false}, std::nullopt,
       "balance query", true, 0},
      {"withdrawal fraction cut toward zero", DexOp::Withdraw, 20, {0, 12.9, {}, false}, 12, "", true, 20},
      {"withdrawal of the whole amount", DexOp::Withdraw, 20, {0, 20, {}, false}, 20, "", true, 20},
      {"withdrawal answered negative", DexOp::Withdraw, 20, {0, -3.5, {}, false}, std::nullopt, "withdrawal", true,
       20},
      {"withdrawal answered above the amount asked", DexOp::Withdraw, 10, {0, 10.5, {}, false}, std::nullopt,
       "more", true, 10},
      {"withdrawal answered with an error code", DexOp::Withdraw, 10, {2001, 10, {}, false}, std::nullopt,
       "code 2001", true, 10},
      {"deposit answered with success", DexOp::Deposit, 5, {}, 5, "", true, 5},
      {"deposit answered with an error code", DexOp::Deposit, 5, {1000, 0, {}, false}, std::nullopt, "code 1000",
       true, 5},
      {"deposit of 2^53, the largest exact amount", DexOp::Deposit, pow2(53), {}, 9007199254740992L, "", true,
       9007199254740992.0},
      {"deposit above 2^53", DexOp::Deposit, pow2(53) + 1, {}, std::nullopt, "2^53", false, 0},
      {"deposit above 64 bits", DexOp::Deposit, pow2(64) + 7, {}, std::nullopt, "2^53", false, 0},
      {"negative deposit", DexOp::Deposit, -5, {}, std::nullopt, "negative", false, 0},
      {"negative withdrawal", DexOp::Withdraw, -5, {}, std::nullopt, "negative", false, 0},
  };
  grpCDex client(dexPatient());
  ASSERT_FALSE(client.OpenGRPC(server.Address()));
  const types::Address addr = dexTestAddress();
  for (const DexCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.Service().SetScript(c.script);
    const int before = server.Service().Asked().calls;
    auto got = dexRun(client, c.op, addr, c.amount);
    const DexAsked asked = server.Service().Asked();
    // Every case is checked, also after one has failed.
    if (c.want) {
      EXPECT_FALSE(got.second) << got.second.text();
      EXPECT_EQ(evmmath::BigDec(got.first), std::to_string(*c.want));
    } else {
      EXPECT_TRUE(got.second) << "answered " << evmmath::BigDec(got.first);
      EXPECT_NE(got.second.text().find(c.errHas), std::string::npos) << got.second.text();
    }
    if (!c.reachesService) {
      EXPECT_EQ(asked.calls, before);
      continue;
    }
    EXPECT_EQ(asked.calls, before + 1);
    EXPECT_EQ(asked.dexAddr, addr.EncodeToString());
    EXPECT_EQ(asked.quantity, c.sent);
  }
}

TEST(DexClient, ServiceThatNeverAnswersMeetsTheDeadline) {
  DexStandInServer server;
  ASSERT_TRUE(server.Up());
  DexScript silent;
  silent.silent = true;
  silent.balances = {{"QUARN", 3}};
  server.Service().SetScript(silent);
  DexSettings s;
  s.callTimeout = std::chrono::milliseconds(200);
  grpCDex client(s);
  ASSERT_FALSE(client.OpenGRPC(server.Address()));
  auto got = client.Search(dexTestAddress());
  ASSERT_TRUE(got.second);
  EXPECT_NE(got.second.text().find("Deadline"), std::string::npos) << got.second.text();
  // A service that answers again is reached as usual.
  server.Service().SetScript(DexScript{0, 0, {{"QUARN", 3}}, false});
  grpCDex patient(dexPatient());
  ASSERT_FALSE(patient.OpenGRPC(server.Address()));
  got = patient.Search(dexTestAddress());
  ASSERT_FALSE(got.second) << got.second.text();
  EXPECT_EQ(got.first, 3);
}

TEST(DexClient, NoListenerFailsOnTheFirstCall) {
  // A bound socket that does not listen: connections to its port are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  grpCDex client;
  ASSERT_FALSE(client.OpenGRPC(target));
  auto got = client.Deposit(dexTestAddress(), 5);
  ::close(fd);
  ASSERT_TRUE(got.second);
  // The transport's own message, not one of the client's refusals.
  EXPECT_FALSE(got.second.text().empty());
  EXPECT_EQ(got.second.text().rfind("dex", 0), std::string::npos) << got.second.text();
  EXPECT_EQ(got.first, 0);
}

TEST(DexClient, OpenAndClose) {
  DexStandInServer server;
  ASSERT_TRUE(server.Up());
  server.Service().SetScript(DexScript{0, 0, {{"QUARN", 41}}, false});
  DexSettings s = dexPatient();
  s.defaultAddress = server.Address();
  grpCDex client(s);
  auto before = client.Search(dexTestAddress());
  EXPECT_TRUE(before.second);  // not open yet
  ASSERT_FALSE(client.OpenGRPC(""));  // the default address
  auto got = client.Search(dexTestAddress());
  ASSERT_FALSE(got.second) << got.second.text();
  EXPECT_EQ(got.first, 41);
  client.CloseGRPC();
  client.CloseGRPC();
  got = client.Search(dexTestAddress());
  EXPECT_TRUE(got.second);
  EXPECT_EQ(server.Service().Asked().calls, 1);
}

#else  // !QC_HAVE_GRPC

TEST(DexClient, AbsentWithoutGrpc) {
  grpCDex client;
  Error e = client.OpenGRPC("127.0.0.1:1");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("without gRPC"), std::string::npos);
  EXPECT_TRUE(client.Search(dexTestAddress()).second);
  EXPECT_TRUE(client.Deposit(dexTestAddress(), pow2(60)).second);
}

#endif

}  // namespace
}  // namespace qc::test::test_vme_importer
