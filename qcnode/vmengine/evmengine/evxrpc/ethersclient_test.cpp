// Stock ethers 6 (npm) against the front end over HTTP on loopback, as a
// wallet uses it: blocks, a transaction, its receipt, code and logs read
// through JsonRpcProvider, and two transactions sent from a Wallet. Skipped
// where node or npm is absent or the pinned ethers cannot be installed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "vmengine/evmengine/evxrpc/frontend_test.h"
#include "vmengine/evmengine/evxrpc/rpcevx.h"

namespace qc::vmengine::evmengine::evxrpc {
namespace {

// The exit status of a shell command line (-1: it did not exit).
int ethersShell(const std::string& line) {
  const int rc = std::system(line.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ethersFileText(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The engine's timer on a thread of its own: hand-offs from the HTTP
// connections run there, as on the node's main loop.
class ethersTicker {
 public:
  explicit ethersTicker(EvxRpcInfo& info)
      : th_([this, &info] {
          while (!stop_.load()) {
            info.CheckRpcWaiting();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~ethersTicker() {
    stop_ = true;
    th_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread th_;
};

TEST(EvxRpcEthersClient, StockEthersReadsTheChainAndSendsTransactions) {
  if (ethersShell("node --version >/dev/null 2>&1") != 0 || ethersShell("npm --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node or npm absent";
  const std::filesystem::path src = std::filesystem::path(__FILE__).parent_path() / "testdata" / "ethers";
  testing::CreationEngine e("evxrpc-ethers", testing::FreePort());
  ASSERT_TRUE(e.info);
  const std::filesystem::path dir = e.folder / "client";
  std::filesystem::create_directories(dir);
  for (const char* f : {"package.json", "package-lock.json", "client.mjs"})
    std::filesystem::copy_file(src / f, dir / f);
  const std::string cd = "cd '" + dir.string() + "' && ";
  if (ethersShell(cd + "timeout 240 npm ci --no-audit --no-fund --loglevel=error >npm.log 2>&1") != 0)
    GTEST_SKIP() << "npm ci failed: " << ethersFileText(dir / "npm.log");

  // A key of its own: the sends are its first transactions.
  const std::string key = "0x" + std::string(62, '0') + "4d";
  int rc = 0;
  {
    ethersTicker ticker(*e.info);
    rc = ethersShell(cd + "timeout 120 node client.mjs http://127.0.0.1:" + std::to_string(e.info->GetRpcPort()) +
                     " " + e.vtx->Hash().Hex() + " " + key + " >out.json 2>err.log");
  }
  ASSERT_EQ(rc, 0) << ethersFileText(dir / "err.log");
  const nlohmann::json got = nlohmann::json::parse(ethersFileText(dir / "out.json"), nullptr, false);
  ASSERT_TRUE(got.is_object()) << ethersFileText(dir / "out.json");

  // What was sent reached the engine as signed legacy transactions of
  // chain 8 with the nonces the transaction count gave.
  ASSERT_EQ(e.vme.inserted.size(), 2u);
  nlohmann::json sent = nlohmann::json::array();
  for (const vmtypes::EthLegacyTx& tx : e.vme.inserted) {
    auto sender = vmtypes::TxSender(tx);
    ASSERT_TRUE(sender.ok()) << sender.error().text();
    ASSERT_TRUE(tx.V);
    EXPECT_TRUE(*tx.V == 51 || *tx.V == 52);
    sent.push_back({{"hash", vmtypes::EthTxHash(tx).Hex()},
                    {"nonce", tx.Nonce},
                    {"from", sender.value().MarshalText()},
                    {"type", 0}});
  }
  ASSERT_TRUE(e.vme.inserted[0].To);
  EXPECT_EQ(e.vme.inserted[0].To->ToAddress(), vmtypes::FromEvmAddress(e.contract));
  EXPECT_FALSE(e.vme.inserted[1].To) << "a creation";

  const std::string hash = e.vtx->Hash().Hex();
  const std::string contract = AddressText(e.contract);
  nlohmann::json logs = nlohmann::json::array();
  for (int i = 0; i < 2; ++i) {
    const std::string b = i == 0 ? "a1" : "a2";
    logs.push_back({{"address", contract},
                    {"data", "0x" + b + "00"},
                    {"index", i},
                    {"topics", nlohmann::json::array({"0x" + std::string(62, '0') + b})}});
  }
  const nlohmann::json want = {
      {"chainId", "8"},
      {"blockNumber", 1},
      {"latest",
       {{"hash", e.block->GetHash().Hex()}, {"number", 1}, {"nonce", "0x0000000000000001"}, {"transactions", nlohmann::json::array({hash})}}},
      {"prefetched", nlohmann::json::array({hash})},
      {"unknownBlock", nullptr},
      {"tx", {{"from", e.from.MarshalText()}, {"to", nullptr}, {"type", 0}, {"chainId", "8"}, {"blockNumber", 1}}},
      {"unknownTx", nullptr},
      // The receipt alone gives the fee: ethers reads no transaction for it.
      {"receipt",
       {{"asked", {"eth_chainId", "eth_getTransactionReceipt"}},
        {"contractAddress", contract},
        {"gasPrice", "3"},
        {"gasUsed", "53000"},
        {"cumulativeGasUsed", "74000"},
        {"status", 1},
        {"type", 0},
        {"logs", 2}}},
      {"code", "0x6080"},
      {"logs", logs},
      {"noLogs", nlohmann::json::array()},
      {"sent", sent},
  };
  EXPECT_EQ(got, want) << "got  " << got.dump() << "\nwant " << want.dump();
  EXPECT_EQ(sent[0]["nonce"], 1) << "a fresh sender's count is 0x1";
  EXPECT_EQ(sent[1]["nonce"], 2);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc
