#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "network/jsonrpc/jsonrpc.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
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

  // Stopped: the balance is null, the other hand-offs are not ready.
  f.evm.running = false;
  EXPECT_EQ(f.ask("eth_getBalance", "[\"" + ethAddr(7) + "\",\"latest\"]"), "null");
  EXPECT_EQ(f.ask("eth_getCode", "[\"" + ethAddr(7) + "\",\"latest\"]"), "error: VME not ready");
  EXPECT_EQ(f.ask("eth_getTransactionCount", "[\"" + ethAddr(7) + "\",\"latest\"]"), "error: VME not ready");
}

TEST(EvxRpcState, TransactionCountFromTheNonceRecord) {
  stateFixture f;
  ASSERT_TRUE(f.info);
  EXPECT_EQ(f.ask("eth_getTransactionCount", "[\"" + ethAddr(5) + "\",\"latest\"]"), "\"0x1\"");
  types::Address sender{};
  sender[23] = 5;
  ASSERT_FALSE(f.nonces->Set(sender, 5));
  EXPECT_EQ(f.ask("eth_getTransactionCount", "[\"" + ethAddr(5) + "\",\"latest\"]"), "\"0x6\"");
  EXPECT_EQ(f.ask("eth_getTransactionCount", "[\"" + ethAddr(0) + "\",\"latest\"]"), "error: not found StateDB");
  EXPECT_EQ(f.ask("eth_getTransactionCount", R"(["0x05","latest"])"),
            "error: invalid argument 0: hex has invalid length 1 after decoding; expected 20 or 24 for address");
  // The sender's 24 bytes name the same record.
  EXPECT_EQ(f.ask("eth_getTransactionCount", "[\"0x" + std::string(46, '0') + "05\",\"latest\"]"), "\"0x6\"");

  // The file is whole after each write and read back by a new record; no
  // temporary file is left.
  NonceRecord again(f.folder.string());
  EXPECT_EQ(again.Get(sender), std::optional<uint64_t>(5));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.folder)) {
    ++files;
    EXPECT_EQ(e.path().filename(), kNonceRecordFile);
  }
  EXPECT_EQ(files, 1u);
  // A broken file reads as empty.
  { std::ofstream(f.folder / kNonceRecordFile) << "{\"0x"; }
  NonceRecord broken(f.folder.string());
  EXPECT_FALSE(broken.Get(sender));
  for (const char* text : {"[1,2]", "{\"0x01\":{\"Nonce\":1", "7"}) {
    { std::ofstream(f.folder / kSendRecordFile) << text; }
    SendRecord sent(f.folder.string());
    EXPECT_FALSE(sent.Get("0x01")) << text;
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
