#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "network/jsonrpc/jsonrpc.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evxrpc/frontend_test.h"
#include "vmengine/evmengine/evxrpc/rpcevx.h"

namespace qc::vmengine::evmengine::evxrpc {
namespace {

using testing::FakeEvm;
using testing::FakeVme;

// A running engine with a world state, answered in process.
struct stateFixture : testing::StateEngine {
  stateFixture() : StateEngine("evxrpc-state") {}
  ~stateFixture() { SetTestChargeOnBalance(false); }
};

std::string ethAddr(uint8_t last) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", last);
  return "0x" + std::string(38, '0') + buf;
}

evm::common::Address evmAddr(uint8_t last) {
  evm::common::Address a{};
  a[23] = last;
  return a;
}

TEST(EvxRpcState, BalanceAndCode) {
  stateFixture f;
  ASSERT_TRUE(f.info);
  f.world->AddBalance(evmAddr(7), 1000);
  f.world->SetCode(evmAddr(7), {0x60, 0x00});
  EXPECT_EQ(f.ask("eth_getBalance", "[\"" + ethAddr(7) + "\",\"latest\"]"), "\"0x3e8\"");
  EXPECT_EQ(f.ask("eth_getBalance", R"(["7","latest"])"), "\"0x3e8\"") << "the lenient hex rule";
  EXPECT_EQ(f.ask("eth_getCode", "[\"" + ethAddr(7) + "\",\"latest\"]"), "\"0x6000\"");
  EXPECT_EQ(f.ask("eth_getCode", "[\"" + ethAddr(8) + "\",\"latest\"]"), "\"0x\"");
  EXPECT_EQ(f.ask("eth_getBalance", R"(["0x0","latest"])"), "error: not found StateDB");
  EXPECT_EQ(f.ask("eth_getCode", "[\"" + ethAddr(0) + "\",\"latest\"]"), "error: not found StateDB");

  // A fresh address: no test charge unless the test switch is on.
  EXPECT_EQ(f.ask("eth_getBalance", "[\"" + ethAddr(9) + "\",\"latest\"]"), "\"0x0\"");
  EXPECT_TRUE(f.evm.charged.empty());
  SetTestChargeOnBalance(true);
  EXPECT_EQ(f.ask("eth_getBalance", "[\"" + ethAddr(9) + "\",\"latest\"]"), "\"0x0\"");
  EXPECT_EQ(f.ask("eth_getBalance", "[\"" + ethAddr(9) + "\",\"latest\"]"), "\"0x0\"");
  ASSERT_EQ(f.evm.charged.size(), 1u) << "recorded once";
  EXPECT_EQ(f.evm.charged[0][23], 9);
  EXPECT_EQ(f.ask("eth_getBalance", "[\"" + ethAddr(7) + "\",\"latest\"]"), "\"0x3e8\"");
  EXPECT_EQ(f.evm.charged.size(), 1u) << "an existing account gets none";

  // Stopped: the balance is not ready, as every other hand-off (a null
  // balance made ethers and viem throw).
  f.evm.running = false;
  EXPECT_EQ(f.ask("eth_getBalance", "[\"" + ethAddr(7) + "\",\"latest\"]"), "error: VME not ready");
  EXPECT_EQ(f.ask("eth_getCode", "[\"" + ethAddr(7) + "\",\"latest\"]"), "error: VME not ready");
  EXPECT_EQ(f.ask("eth_getTransactionCount", "[\"" + ethAddr(7) + "\",\"latest\"]"), "error: VME not ready");
}

// The code and message of an in-process call's error ("" and 0 for none).
std::pair<int64_t, std::string> errorOfCall(EvxRpcInfo& info, const std::string& method, const std::string& params) {
  const std::string req = R"({"id":1,"method":")" + method + R"(","params":)" + params + "}";
  auto r = info.RemoteProcess(std::vector<uint8_t>(req.begin(), req.end()));
  if (!r.ok()) return {0, "transport: " + r.error().text()};
  auto v = jsonrpc::ParseJsonValue(std::string(r.value().begin(), r.value().end()));
  if (!v.ok()) return {0, "bad answer"};
  const auto* e = v.value().Get("error");
  if (!e) return {0, ""};
  return {e->GetInt("code").value_or(0), e->Get("message")->String()};
}

// A malformed address, hash, block number or tag, quantity or data argument
// of an "eth" method is an invalid argument (-32602, naming its position),
// never a failure of the method (-32000): eth_getBalance answered "0xzz"
// with "not found StateDB", as the zero address, and the block argument of
// the state reads was taken whatever it held.
TEST(EvxRpcState, MalformedArgumentsAreInvalidArguments) {
  stateFixture f;
  ASSERT_TRUE(f.info);
  const std::string a = "\"" + ethAddr(7) + "\"";
  const std::string h = "\"0x" + std::string(64, '1') + "\"";
  struct argCase {
    const char* method;
    std::string params;
    int position;
  };
  const argCase cases[] = {
      {"eth_getBalance", R"(["0xzz","latest"])", 0},
      {"eth_getBalance", R"(["0x00000000000000000000000000000000000000g7","latest"])", 0},
      {"eth_getBalance", R"(["zz","latest"])", 0},
      {"eth_getBalance", "[" + a + R"(,"latestx"])", 1},
      {"eth_getBalance", "[" + a + R"(,"0xzz"])", 1},
      {"eth_getCode", R"(["0xzz","latest"])", 0},
      {"eth_getCode", "[" + a + R"(,"newest"])", 1},
      {"eth_getTransactionCount", R"(["0xzz","latest"])", 0},
      {"eth_getTransactionCount", "[" + a + R"(,"0x1g"])", 1},
      {"eth_getBlockByNumber", R"(["0xzz",false])", 0},
      {"eth_getBlockByNumber", R"(["latest","no"])", 1},
      {"eth_getBlockByHash", R"(["0xzz",false])", 0},
      {"eth_getBlockByHash", R"(["0x12",false])", 0},
      {"eth_getTransactionByHash", R"(["0xzz"])", 0},
      {"eth_getTransactionReceipt", R"(["0x)" + std::string(63, '1') + "z\"]", 0},
      {"eth_sendRawTransaction", R"(["0xzz"])", 0},
      {"eth_call", R"([{"to":"0xzz"},"latest"])", 0},
      {"eth_call", "[{\"to\":" + a + R"(},"0xzz"])", 1},
      {"eth_estimateGas", R"([{"gas":"0xzz"}])", 0},
      {"eth_getLogs", R"([{"fromBlock":"0xzz"}])", 0},
      {"eth_getLogs", R"([{"address":"0xzz"}])", 0},
  };
  for (const argCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const auto [code, message] = errorOfCall(*f.info, c.method, c.params);
    EXPECT_EQ(code, -32602) << message;
    EXPECT_EQ(message.rfind("invalid argument " + std::to_string(c.position) + ": ", 0), 0u) << message;
  }
  // Well-formed ones still answer: the lenient address forms, every kind of
  // block argument, and the zero address as before.
  f.world->AddBalance(evmAddr(7), 1000);
  const std::string wellFormed[] = {"[" + a + R"(,"latest"])", R"(["0x7","pending"])", R"(["07","0x0"])",
                                    R"(["0X07",{"blockNumber":"0x0"}])", "[" + a + "," + h + "]"};
  for (const std::string& args : wellFormed)
    EXPECT_EQ(f.ask("eth_getBalance", args), "\"0x3e8\"") << args;
  EXPECT_EQ(f.ask("eth_getBalance", R"(["0x","latest"])"), "error: not found StateDB");
  EXPECT_EQ(f.ask("eth_getCode", "[" + a + R"(,"earliest"])"), "\"0x\"");
}

// The three state reads take an address of "0x" and 40 or 48 hex digits
// (the 24-byte form of one whose first four bytes are zero names the same
// account), eth_getBalance also fewer digits or none of "0x" (its lenient
// rule), and a block as a name, a number, a hash, or an object naming one
// of them (blockNumber or blockHash). Any other address or block is an
// invalid argument (-32602) naming its place: eth_getBalance took an
// over-long address by its last 24 bytes and answered "0x0", and an object
// naming neither was taken as "latest".
TEST(EvxRpcState, TheStateReadsTakeOneAddressFormAndOneBlockForm) {
  stateFixture f;
  ASSERT_TRUE(f.info);
  f.world->AddBalance(evmAddr(7), 1000);
  f.world->SetCode(evmAddr(7), {0x60, 0x00});
  const std::string reads[][2] = {
      {"eth_getBalance", "\"0x3e8\""}, {"eth_getCode", "\"0x6000\""}, {"eth_getTransactionCount", "\"0x1\""}};
  const std::string digits40 = std::string(38, '0') + "07";
  const std::string hash = "\"0x" + std::string(64, '1') + "\"";
  struct argCase {
    std::string address, block;
    int refusedAt;             // -1: answered
    bool balanceTakes = false;  // eth_getBalance's lenient rule answers it
  };
  const argCase cases[] = {
      {"\"0x" + digits40 + "\"", R"("latest")", -1},
      {"\"0X" + digits40 + "\"", R"("latest")", -1},
      {"\"0x00000000" + digits40 + "\"", R"("latest")", -1},
      {"\"0x" + digits40 + "\"", R"({"blockNumber":"0x0"})", -1},
      {"\"0x" + digits40 + "\"", R"({"blockNumber":"latest","requireCanonical":false})", -1},
      {"\"0x" + digits40 + "\"", R"({"blockHash":)" + hash + "}", -1},
      {"\"0x" + digits40 + "\"", hash, -1},
      {"\"0x0" + digits40 + "\"", R"("latest")", 0},
      {"\"0x" + std::string(48, '0') + "07\"", R"("latest")", 0},
      {"\"0x" + std::string(80, '0') + "07\"", R"("latest")", 0},
      {"\"" + digits40 + "\"", R"("latest")", 0, true},
      {R"("0x7")", R"("latest")", 0, true},
      {"\"0x" + std::string(45, '0') + "07\"", R"("latest")", 0},
      {R"("0x7g")", R"("latest")", 0},
      {"7", R"("latest")", 0},
      {"\"0x" + digits40 + "\"", "{}", 1},
      {"\"0x" + digits40 + "\"", R"({"foo":1})", 1},
      {"\"0x" + digits40 + "\"", R"({"blockNumber":null})", 1},
      {"\"0x" + digits40 + "\"", R"({"blockNumber":"0x1","blockHash":)" + hash + "}", 1},
      {"\"0x" + digits40 + "\"", "[]", 1},
  };
  for (const auto& [method, answer] : reads)
    for (const argCase& c : cases) {
      const std::string params = "[" + c.address + "," + c.block + "]";
      SCOPED_TRACE(method + " " + params);
      if (c.refusedAt < 0 || (c.balanceTakes && method == "eth_getBalance")) {
        EXPECT_EQ(f.ask(method, params), answer);
        continue;
      }
      const auto [code, message] = errorOfCall(*f.info, method, params);
      EXPECT_EQ(code, -32602) << message;
      EXPECT_EQ(message.rfind("invalid argument " + std::to_string(c.refusedAt) + ": ", 0), 0u) << message;
    }
}

// A state read that its store fails under (the accounts the state has not
// read yet, once the store refuses its reads) answers that failure, not
// the zero balance or the empty code of an account the state could not
// find; an account it had read answers as before. Before, the read gave
// "0x0" and "0x".
TEST(EvxRpcState, AStateReadItsStoreFailsIsItsFailure) {
  stateFixture f;
  ASSERT_TRUE(f.info);
  auto db = evm::rawdb::NewMemoryDatabase();
  auto made = evm::core::state::NewDatabaseWithNodeDB(db, vmchain::newNodeDatabase(db));
  auto st = evm::core::state::StateDB::New(evm::common::Hash{}, made, nullptr).value();
  for (uint8_t a : {7, 8, 9}) st->AddBalance(evmAddr(a), 1000);
  st->SetCode(evmAddr(8), {0x60, 0x80});
  const evm::common::Hash root = st->Commit(true).value();
  ASSERT_FALSE(made->TrieDB()->Commit(root, false));
  auto reread = evm::core::state::NewDatabaseWithNodeDB(db, vmchain::newNodeDatabase(db));
  auto again = evm::core::state::StateDB::New(root, reread, nullptr).value();
  f.evm.stateDB = again.get();
  EXPECT_EQ(f.ask("eth_getBalance", "[\"" + ethAddr(7) + "\",\"latest\"]"), "\"0x3e8\"");
  ASSERT_FALSE(db->Close());
  EXPECT_EQ(f.ask("eth_getBalance", "[\"" + ethAddr(7) + "\",\"latest\"]"), "\"0x3e8\"") << "read before";
  for (const char* method : {"eth_getCode", "eth_getBalance"}) {
    const std::string answer = f.ask(method, "[\"" + ethAddr(8) + "\",\"latest\"]");
    EXPECT_EQ(answer.rfind("error: ", 0), 0u) << method << ": " << answer;
    EXPECT_NE(answer.find("database closed"), std::string::npos) << method << ": " << answer;
  }
}

// The count is the engine's: the highest nonce it took from the sender plus
// one, by the 20 bytes or the sender's 24.
TEST(EvxRpcState, TransactionCountFromTheEnginesTakenNonces) {
  stateFixture f;
  ASSERT_TRUE(f.info);
  EXPECT_EQ(f.ask("eth_getTransactionCount", "[\"" + ethAddr(5) + "\",\"latest\"]"), "\"0x1\"");
  vmtypes::EthAddress sender{};
  sender[19] = 5;
  f.vme.taken[sender] = 5;
  EXPECT_EQ(f.ask("eth_getTransactionCount", "[\"" + ethAddr(5) + "\",\"latest\"]"), "\"0x6\"");
  EXPECT_EQ(f.ask("eth_getTransactionCount", "[\"" + ethAddr(0) + "\",\"latest\"]"), "error: not found StateDB");
  EXPECT_EQ(f.ask("eth_getTransactionCount", R"(["0x05","latest"])"),
            "error: invalid argument 0: hex has invalid length 1 after decoding; expected 20 or 24 for address");
  // The sender's 24 bytes name the same sender.
  EXPECT_EQ(f.ask("eth_getTransactionCount", "[\"0x" + std::string(46, '0') + "05\",\"latest\"]"), "\"0x6\"");

  // Lines of the send record that do not read are skipped.
  for (const char* text : {"[1,2]\n", "{\"0x01\":{\"Nonce\":1\n", "7\n", "{\"0x01\":{\"Nonce\":1}}"}) {
    { std::ofstream(f.folder / kSendRecordFile) << text; }
    SendRecord sent(f.folder.string());
    EXPECT_EQ(sent.Get("0x01").has_value(), text == std::string("{\"0x01\":{\"Nonce\":1}}")) << text;
    EXPECT_FALSE(sent.Get("")) << text;
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc

namespace qc::vmengine::evmengine::evxrpc {
namespace {

TEST(EvxRpcState, ReadOnlyCallsGoToTheEngine) {
  stateFixture f;
  ASSERT_TRUE(f.info);
  // eth_call: "input" wins over "data"; "to" through the recorded address
  // when there is one, else with four leading zero bytes.
  EXPECT_EQ(f.ask("eth_call", "[{\"from\":\"" + ethAddr(3) + "\",\"to\":\"" + ethAddr(0xaa) +
                                  "\",\"data\":\"0x01\",\"input\":\"0x0203\"},\"latest\"]"),
            "\"0x0302\"");
  ASSERT_EQ(f.vme.views.size(), 1u);
  EXPECT_EQ(f.vme.views[0].target[0], 0x24) << "the recorded 24-byte address";
  EXPECT_EQ(f.vme.views[0].caller[23], 3);
  EXPECT_EQ(f.vme.views[0].data, (vmchain::ChainBytes{2, 3}));
  EXPECT_EQ(f.ask("eth_call", "[{\"to\":\"" + ethAddr(0x42) + "\"}]"), "\"0x\"");
  ASSERT_EQ(f.vme.views.size(), 2u);
  EXPECT_EQ(f.vme.views[1].target[23], 0x42);
  EXPECT_EQ(f.vme.views[1].target[0], 0) << "four zero bytes and the 20";
  EXPECT_EQ(f.vme.views[1].caller, types::Address{});
  EXPECT_EQ(f.ask("eth_call", "[{\"to\":\"" + ethAddr(0xee) + "\"}]"), "error: execution reverted");

  types::Address target{}, caller{};
  target[23] = 0x21;
  caller[23] = 0x01;
  EXPECT_EQ(f.ask("eth_viewContract", "[\"" + target.EncodeToString() + "\",\"" + caller.EncodeToString() +
                                          "\",\"AQID\"]"),
            "\"0x030201\"");
  EXPECT_EQ(f.vme.views.back().target, target);
  EXPECT_EQ(f.vme.views.back().caller, caller);
  EXPECT_EQ(f.ask("eth_viewContract", "[\"" + target.EncodeToString() + "\",\"" + caller.EncodeToString() + "\"]"),
            "error: missing value for required argument 2");
  f.evm.running = false;
  EXPECT_EQ(f.ask("eth_call", "[{}]"), "error: VME not ready");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc
