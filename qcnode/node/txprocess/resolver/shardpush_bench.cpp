// Transactions pushed on every node of a five-node shard: each node hosts
// one account (its own host) on the in-memory bus, every ledger and held
// chain on LevelDB (the shards harness of the tests). A proposing node
// proposes the next coin transfers of its account (ProposeTx: stamped,
// signed with its validation key, pushed into its own ledger and sent to the
// shard); the proposals cross the bus with their relays and every other
// node's resolver checks them and pushes them into its ledger. One iteration
// is a batch: `depth` chained transfers per proposing node, then the bus is
// settled and every transfer of the batch must be in all five ledgers (a
// transfer counts only then). tx/s is transfers in all five ledgers per
// second of proposing and settling (wall time); tx/cpu_s the same per second
// of this thread's processor time over those parts, the steadier figure on a
// loaded machine (all five nodes run on this one thread). Building and
// owner-signing the transfers (the wallet's part) is outside the time.
// Bounded: a fixed number of batches, and a run that passes its time budget
// stops with an error.
//
// Run (target: at least 500 tx/s):
//   ninja -C build/default qc_node_txprocess_bench &&
//   build/default/qcnode/node/txprocess/qc_node_txprocess_bench --benchmark_filter=BM_ShardPush
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <vector>

#include "node/txprocess/txprocess_shards_test.h"

namespace qc::node::txprocess::resolver {
namespace {

constexpr int kShardPushNodes = 5;
constexpr int kShardPushBatches = 60;
constexpr double kShardPushBudgetSecs = 120;

double shardPushCpuSecs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct ShardPushSet {
  txprocess::tptest::Shards s{1};
  std::vector<txprocess::tptest::ShAccount> accounts;
  std::vector<types::TxPtr> last;  // per node: its account's latest transfer (none: its opening)

  ShardPushSet() {
    for (int i = 0; i < kShardPushNodes; ++i)
      accounts.push_back(txprocess::tptest::MakeShAccount(static_cast<uint8_t>(10 + i)));
    for (int i = 0; i < kShardPushNodes; ++i) s.Add(0, &accounts[static_cast<size_t>(i)]);
    for (const auto& a : accounts) s.Open(0, a, 1'000'000'000);
    last.resize(accounts.size());
  }
  // Node i's next transfer, owner-signed and unstamped (the proposal
  // stamps it).
  types::TxPtr Next(int i, int64_t amount) {
    const txprocess::tptest::ShAccount& a = accounts[static_cast<size_t>(i)];
    types::TxPtr tx = txprocess::tptest::NextSignedTransfer(
        *s[i].l, a.addr, last[static_cast<size_t>(i)], amount, txprocess::tptest::Shards::StartRound,
        [&a](types::TxData& t) { txprocess::tptest::ShSign(a, t); });
    if (tx) {
      tx->SetTimeStamp(0, 0);
      tx->ClearHashCache();
    }
    return tx;
  }
  bool InEveryLedger(int owner, const types::TxPtr& tx) {
    for (int n = 0; n < kShardPushNodes; ++n)
      if (!s[n].Holds(accounts[static_cast<size_t>(owner)].addr, tx)) return false;
    return true;
  }
};

// Args: proposing nodes (1 or all 5), chained transfers per proposer and batch.
void BM_ShardPush(benchmark::State& state) {
  const int proposers = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  ShardPushSet set;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  double timed = 0, cpu = 0;
  int64_t pushed = 0, amount = 0;
  std::vector<std::pair<int, types::TxPtr>> batch;
  for (auto _ : state) {
    batch.clear();
    Clock::duration spent{};
    for (int d = 0; d < depth; ++d) {
      for (int p = 0; p < proposers; ++p) {
        types::TxPtr tx = set.Next(p, ++amount);
        if (!tx) {
          state.SkipWithError("no transfer could be built");
          return;
        }
        const Clock::time_point t0 = Clock::now();
        const double c0 = shardPushCpuSecs();
        const Error err =
            set.s[p].cr->ProposeTx(set.accounts[static_cast<size_t>(p)].addr, tx, nullptr, nullptr, nullptr, 0);
        cpu += shardPushCpuSecs() - c0;
        spent += Clock::now() - t0;
        if (err) {
          state.SkipWithError(err.text().c_str());
          return;
        }
        set.last[static_cast<size_t>(p)] = tx;
        batch.emplace_back(p, tx);
      }
    }
    const Clock::time_point t0 = Clock::now();
    const double c0 = shardPushCpuSecs();
    set.s.Settle();
    cpu += shardPushCpuSecs() - c0;
    spent += Clock::now() - t0;
    const double secs = std::chrono::duration<double>(spent).count();
    state.SetIterationTime(secs);
    timed += secs;
    for (const auto& [p, tx] : batch) {
      if (!set.InEveryLedger(p, tx)) {
        state.SkipWithError("a transfer did not reach every ledger");
        return;
      }
      ++pushed;
    }
    for (int n = 0; n < kShardPushNodes; ++n) {
      set.s[n].rn.calls.clear();
      set.s[n].rn.changedEvents.clear();
    }
    if (std::chrono::duration<double>(Clock::now() - start).count() > kShardPushBudgetSecs) {
      state.SkipWithError("past the time budget");
      return;
    }
  }
  state.counters["tx/s"] = benchmark::Counter(timed > 0 ? static_cast<double>(pushed) / timed : 0);
  state.counters["tx/cpu_s"] = benchmark::Counter(cpu > 0 ? static_cast<double>(pushed) / cpu : 0);
  state.counters["txs"] = benchmark::Counter(static_cast<double>(pushed));
}
BENCHMARK(BM_ShardPush)
    ->ArgNames({"proposers", "depth"})
    ->Args({1, 1})
    ->Args({5, 1})
    ->Args({5, 8})
    ->Iterations(kShardPushBatches)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::node::txprocess::resolver
