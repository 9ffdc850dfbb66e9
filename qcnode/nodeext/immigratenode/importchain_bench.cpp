// The part of an account import that grows with the account's chain, for an
// account of 10k transactions on loopback: the parent downloads the older
// transactions from a block explorer (one GET of their "txbin" forms, in
// the explorer's order, newest first), reads and sorts them, and restores
// them into its held-account chain on LevelDB (checked link by link, one
// transaction per write); and the check and completion of an old guest
// record from the child's held chain. Target: a whole import's chain under
// 60 s. The steps before (become host, become guest) wait for rounds and
// do not depend on the chain's length.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "ledger/store/testsupport_test.h"
#include "node/node.h"
#include "nodeext/immigratenode/becomeguest.h"
#include "nodeext/immigratenode/immigrate_test.h"
#include "nodeext/immigratenode/importtx.h"

namespace {

namespace im = qc::nodeext::immigratenode;
namespace lt = qc::ledger::testing;

// The explorer's answer for a chain, newest first.
std::string benchExplorerBody(const std::vector<qc::types::TxPtr>& chain) {
  nlohmann::json content = nlohmann::json::array();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    content.push_back({{"txbin", im::testing::TxBase64(**it)}, {"height", (*it)->Height}});
  return nlohmann::json{{"data", {{"content", content}}}}.dump();
}

void BM_ImportChainFromExplorer(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<qc::types::TxPtr> chain = lt::MakeChain(count);
  im::testing::ExplorerStandIn explorer;
  explorer.Set({200, benchExplorerBody(chain), std::chrono::milliseconds(0), true});
  const qc::types::Address account = lt::Addr(61);
  lt::TempDir dir;
  int64_t runs = 0;
  double downloadS = 0, restoreS = 0;
  for (auto _ : state) {
    state.PauseTiming();
    im::testing::HoldFolder parent(dir.Sub("parent" + std::to_string(runs)), lt::Ldb());
    qc::node::Node nd;
    nd.holdTxChain = std::shared_ptr<qc::ledger::HoldTxChain>(&parent.hold, [](qc::ledger::HoldTxChain*) {});
    if (!parent.ok || parent.hold.AddAccount(account, 5)) {
      state.SkipWithError("no held-account chain");
      break;
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    qc::Result<qc::types::Bytes> body = im::httpGetTx(explorer.Url("/txs/" + std::to_string(runs)));
    if (!body.ok()) {
      state.SkipWithError(body.error().text().c_str());
      break;
    }
    qc::Result<std::vector<qc::types::TxPtr>> txs = im::marshalTxFromExplorer(*body);
    if (!txs.ok() || static_cast<int>(txs->size()) != count) {
      state.SkipWithError("the explorer's answer did not read back");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (qc::Error err = nd.DebugRestoreAccountTxList(account, std::move(*txs))) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    const auto t2 = std::chrono::steady_clock::now();
    auto [bottom, top, err] = nd.DebugGetHoldTxChainRange(account);
    if (err || !bottom || !top || bottom->Height != 0 || top->Height != count - 1) {
      state.SkipWithError("the held chain is not the account's whole chain");
      break;
    }
    downloadS += std::chrono::duration<double>(t1 - t0).count();
    restoreS += std::chrono::duration<double>(t2 - t1).count();
    ++runs;
  }
  if (runs > 0) {
    state.counters["download_s"] = downloadS / static_cast<double>(runs);
    state.counters["restore_s"] = restoreS / static_cast<double>(runs);
    state.counters["txs_per_s"] = static_cast<double>(count) * static_cast<double>(runs) / (downloadS + restoreS);
  }
}
BENCHMARK(BM_ImportChainFromExplorer)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

// An old guest record of the first half of the chain completed from the
// child's whole chain: every link checked, the missing half restored.
void BM_ImportSettleOldGuestChain(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<qc::types::TxPtr> chain = lt::MakeChain(count);
  const qc::types::Address account = lt::Addr(62);
  lt::TempDir dir;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    im::testing::HoldFolder parent(dir.Sub("old" + std::to_string(runs)), lt::Ldb());
    bool ok = parent.ok && !parent.hold.AddAccount(account, 5);
    for (int i = 0; ok && i < count / 2; ++i) ok = !parent.hold.InsertAccountTx(account, chain[static_cast<size_t>(i)]);
    if (!ok) {
      state.SkipWithError("no old guest record");
      break;
    }
    state.ResumeTiming();
    if (qc::Error err = im::CompleteGuestHoldChain(parent.hold, account, chain)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    ++runs;
  }
}
BENCHMARK(BM_ImportSettleOldGuestChain)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
