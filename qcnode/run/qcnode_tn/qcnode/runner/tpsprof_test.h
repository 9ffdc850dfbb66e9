// Helpers of the profiling-report and throughput-driver tests: a recorder of
// log lines, a file reader, and a genesis node on the in-memory bus whose
// test accounts (the host with the genesis balance, then guests) are in the
// runner's account registry.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "network/membus.h"
#include "node/node.h"
#include "node/nodegenesis_test.h"
#include "nodeext/websock/websock.h"
#include "run/qcnode_tn/qcnode/runner/profreport.h"
#include "test/test_common/testcommon.h"
#include "types/core/constants.h"
#include "types/keys/validationkey.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::run::qcnode_tn::qcnode::runner::tpstest {

namespace tc = test::test_common;

// The node-manager link's settings shortened for tests on loopback.
inline nodeext::websock::Settings FastManagerSettings() {
  using std::chrono::milliseconds;
  nodeext::websock::Settings fast = nodeext::websock::GetSettings();
  fast.termToCheckNetworkId = milliseconds(20);
  fast.waitingForCleanUp = milliseconds(20);
  fast.waitingForConnectToManager = milliseconds(20);
  fast.waitingForReplyFromManager = milliseconds(50);
  fast.reconnectWait = milliseconds(100);
  fast.handshakeTimeout = milliseconds(2000);
  return fast;
}

// Every log line the categorised logger is given, refused ones too.
class LogLines final : public util::clog::ILoggerRuntime {
 public:
  LogLines() = default;
  void Print(util::clog::Bits, unsigned, std::string_view msg) override { add(std::string(msg)); }
  void Printf(util::clog::Bits, unsigned, std::string_view f, util::clog::Args a) override {
    add(util::strfmt::Format(f, a));
  }
  void Printw(util::clog::Bits, unsigned, bool, std::string_view msg, util::clog::Args) override {
    add(std::string(msg));
  }
  void RawPrint(std::string_view msg) override { add(std::string(msg)); }
  void RawPrintf(std::string_view f, util::clog::Args a) override { add(util::strfmt::Format(f, a)); }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The lines that contain `part`.
  std::vector<std::string> With(const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& l : Lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  void add(std::string s) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A profiler that records what it is asked and answers as told.
class FakeProfiler final : public IProcessProfiler {
 public:
  Error startErr;
  Result<std::string> heap = std::string("heap profile: 1: 2 [ 3: 4] @ heapprofile\n");
  std::vector<std::string> calls;
  Error StartCpuProfile(const std::string& path) override {
    calls.push_back("start " + std::filesystem::path(path).filename().string());
    return startErr;
  }
  void StopCpuProfile() override { calls.push_back("stop"); }
  Result<std::string> HeapProfile() override { return heap; }
};

// Installs a LogLines for the life of the object.
struct CapturedLog {
  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
  CapturedLog() { util::clog::SetLoggerRuntime(lines); }
  ~CapturedLog() { util::clog::SetLoggerRuntime(nullptr); }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A genesis node of a one-shard network on the bus. Its test accounts are in
// the registry in creation order: entry 0 is the host, which holds the
// genesis balance, then `guests` guests of the node (not yet open).
struct RegisteredGenesisNode {
  node::gentest::Folder dir;
  network::MemBus bus{230'000'000'000'000'000};
  std::unique_ptr<node::Node> node;
  tc::AccountInfoPtr host;
  std::vector<tc::AccountInfoPtr> guests;
  bool savingBefore = tc::ENABLE_SAVING_ACCOUNTINFO.load();
  bool autoBefore = tc::G_AutoActivate.load();

  explicit RegisteredGenesisNode(int guestCount) {
    tc::ENABLE_SAVING_ACCOUNTINFO = true;
    tc::ResetAccountRegistry();
    node = node::gentest::StartedNode(bus, 1, 0x7a, true);
    node->TestSetLocalShard(true);
    node->TestSetupShard(1, 0);
    auto made = tc::SimulCreateAccount(node.get(), 1, true, true, -1, false);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text());
    if (!made.ok()) return;
    host = made.value().account;
    auto keySign = types::SignByMasterKey(&host->Msk, host->Pk.ToBytes());
    EXPECT_TRUE(keySign.ok());
    Error err;
    (void)node->TestCreateGenesisAccount(host->Addr, host->Sk, host->Pk, keySign.value(), host->Mpk, made.value().vpk,
                                         types::GENESIS_BALANCE, &err);
    EXPECT_FALSE(err) << err.text();
    for (int i = 0; i < guestCount; ++i) {
      auto g = tc::SimulCreateAccount(node.get(), 2 + i, false, false, 0, false);
      EXPECT_TRUE(g.ok());
      if (g.ok()) guests.push_back(g.value().account);
    }
  }
  ~RegisteredGenesisNode() {
    if (node) (void)node->EndNode();
    tc::ResetAccountRegistry();
    tc::ENABLE_SAVING_ACCOUNTINFO = savingBefore;
    tc::G_AutoActivate = autoBefore;
  }

  // One facade step of `ns` nanoseconds of bus time.
  void Pump(int64_t ns = 62'500'000) {
    bus.Advance(ns);
    (void)node->net.Process();
  }

  // The transactions of the host's held chain from height `first` on.
  std::vector<types::TxPtr> HostTxsFrom(types::TxHeight first) {
    std::vector<types::TxPtr> out;
    const types::TxHeight end = HostHeight();
    for (types::TxHeight h = first; h < end; ++h) {
      auto tx = node->holdTxChain->GetAccountTx(host->Addr, h);
      if (tx.ok()) out.push_back(tx.value());
    }
    return out;
  }
  // The number of transactions in the host's held chain.
  types::TxHeight HostHeight() { return node->holdTxChain->GetAccountTxChainHeight(host->Addr); }
};

}  // namespace qc::run::qcnode_tn::qcnode::runner::tpstest
