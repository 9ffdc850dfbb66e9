// What the prune's summary of one account costs against the length of its
// chain (the chain on LevelDB with its usual transaction cache): an account
// that only transfers coins (so never holds the reliable-node token, nor a
// token hash, nor stored data, nor tokens it created) and makes 16
// transactions between two summaries. Through the account's chain-walk
// memos and the kind index its pushes keep, the summary reads a few of those
// 16 whatever the chain's length; with them emptied before each summary (as
// every summary was made before them) its walks read the chain down to its
// start. The pushes between two summaries are not timed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ledger/account/account.h"
#include "ledger/account/account_summarize.h"
#include "ledger/account/accountsfixture_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger::account {

using store::AccountsStorage;
using types::RoundNum;

namespace {

constexpr int kCwNewPerSummary = 16;

// The account's tables on LevelDB in a folder of its own.
std::string cwBenchFolder() {
  store::EnableStorage(true);
  auto p = std::filesystem::temp_directory_path() / ("qc_bench_chainwalkmemo_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  return p.string();
}

struct cwBenchChain {
  std::string dir = cwBenchFolder();
  testing::AccountsEnv env{util::storage::leveldbstorage::Factory(), dir};
  AccountsStorage& st = env.st;
  Account a{testing::Addr(7)};
  testing::ChainBuilder c{a, st};
  RoundNum round = 2;
  Error err;

  explicit cwBenchChain(int n) {
    a.txCacheSize = MIN_ACCOUNTTX_CACHE_LIMIT;
    for (int i = 0; i < n && !err; ++i) err = push(round + static_cast<RoundNum>(i / kCwNewPerSummary));
    round += static_cast<RoundNum>(n / kCwNewPerSummary) + 1;
  }
  ~cwBenchChain() {
    env.Close();
    std::filesystem::remove_all(dir);
  }
  Error push(RoundNum r) {
    auto x = std::make_shared<types::TxTransferCoin>();
    x->Type = types::TX_TRANSFER_COIN;
    x->Round = r;
    x->Target = testing::Addr(9);
    x->Amount = types::CurrencyFromI64(1);
    x->Balance = types::CurrencyFromI64(1000);
    return c.Push(x);
  }
  // The transactions of the next round.
  void pushNext() {
    for (int i = 0; i < kCwNewPerSummary && !err; ++i) err = push(round);
    ++round;
  }
  // The summary at the round after them.
  bool summarize() {
    static const TokenID reliable{};
    GetRSVoteFn noVotes = [](RoundNum, const Address&) { return std::optional<RSVoteStep>{}; };
    std::shared_ptr<SummaryInfo> s = prepareSummaryInfo(a, round, round + 1, 0, 0, st, noVotes, nullptr,
                                                        []() -> const TokenID* { return &reliable; });
    a.txCacheSize = MIN_ACCOUNTTX_CACHE_LIMIT;
    return s != nullptr;
  }
};

template <class Before>
void cwBenchRun(benchmark::State& state, Before before) {
  cwBenchChain b(static_cast<int>(state.range(0)));
  b.pushNext();
  if (b.err || !b.summarize()) {
    state.SkipWithError(b.err ? b.err.text().c_str() : "no summary");
    return;
  }
  size_t made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.pushNext();
    before(b);
    state.ResumeTiming();
    made += b.summarize();
  }
  benchmark::DoNotOptimize(made);
  if (b.err) state.SkipWithError(b.err.text().c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_PruneSummaryThroughMemos(benchmark::State& state) {
  cwBenchRun(state, [](cwBenchChain&) {});
}
BENCHMARK(BM_PruneSummaryThroughMemos)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_PruneSummaryMemosEmptied(benchmark::State& state) {
  cwBenchRun(state, [](cwBenchChain& b) { b.a.chainWalks.Clear(); });
}
BENCHMARK(BM_PruneSummaryMemosEmptied)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qc::ledger::account
