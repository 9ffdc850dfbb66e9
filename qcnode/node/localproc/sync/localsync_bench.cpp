// Accounts sync on the in-process bus: a shard ledger of 100k accounts and
// a lagging one that differs in 0.1%, 1% or 10% of them (IBLT path), with
// the bytes the bus carried, the messages and the wall time of one sync;
// and how often an IBLT of the reconciliation sizing (3 x max(n, 3) cells
// for n differences) decodes, for 24-byte address keys and 52-byte
// receive-info keys.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "ledger/recvinfo/recvinfoexchange.h"
#include "node/localproc/sync/localsync_test.h"

namespace qc::node::localproc::sync {
namespace {

using AccountList = std::vector<std::pair<Address, std::vector<types::TxPtr>>>;

constexpr int kBenchAccounts = 100000;

// Node 1 holds every account; node 0 lacks the differing ones (half of
// them) or has one transfer fewer on them. Both are pruned at 10 and the
// difference lies after it, as between a node that lags a few rounds and
// its shard.
struct lsbShard {
  explicit lsbShard(int diff) : shard(2) {
    for (size_t i = 0; i < shard.Size(); ++i) {
      shard.At(i).world.SetRound(lstest::kWorldRound);
      shard.Node(i).round = lstest::kWorldRound;
      shard.Node(i).verbose = false;
      shard.Node(i).local->setPrunedRound(10);
    }
    AccountList common, lagging, ahead;
    for (int i = 0; i < kBenchAccounts - diff; ++i) {
      const Address a = lstest::AccountAddr(static_cast<uint32_t>(i));
      common.emplace_back(a, lstest::MakeChain(a, 2, {}));
    }
    for (int i = 0; i < diff; ++i) {
      const Address a = lstest::AccountAddr(static_cast<uint32_t>(500000 + i));
      if (i % 2 == 0) {
        ahead.emplace_back(a, lstest::MakeChain(a, 12, {}));
      } else {
        std::vector<types::TxPtr> full = lstest::MakeChain(a, 2, {12});
        lagging.emplace_back(a, std::vector<types::TxPtr>{full.front()});
        ahead.emplace_back(a, full);
      }
    }
    for (size_t n = 0; n < shard.Size(); ++n) {
      lstest::PutAccounts(*shard.Node(n).local, common);
      lstest::PutAccounts(*shard.Node(n).local, n == 0 ? lagging : ahead);
    }
    goal = lstest::GoalOf(*shard.Node(1).local);
    // The lagging node's trie takes the accounts put in above, as a running
    // node's trie has taken every round's changes before it syncs: that work
    // is the setup's, not the sync's.
    (void)lstest::RootAt(*shard.Node(0).local, lstest::kGoalRound);
    shard.bus.SetFilter([this](const network::NodeID&, const network::NodeID&, const network::Chunk& m) {
      bytes += m.size();
      ++messages;
      return 1;
    });
  }
  lstest::NoFasttrack plain;
  lctest::TestShard shard;
  ledger::roundstate::RoundState goal;
  uint64_t bytes = 0;
  uint64_t messages = 0;
};

void BM_AccountsSyncOnBus(benchmark::State& state) {
  const int diff = static_cast<int>(kBenchAccounts * state.range(0) / 1000);
  double lastBytes = 0, lastMessages = 0, lastSecs = 0, ok = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<lsbShard>(diff);
    s->bytes = 0;
    s->messages = 0;
    network::protocol::SyncConnHolder th;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    lstest::AccountsRun run = lstest::RunAccountsSync(s->shard, 0, s->goal, th, 300);
    const auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    ok = run.finished && !run.result.Err && !run.result.ResyncNeeded &&
                 lstest::RootAt(*s->shard.Node(0).local, lstest::kGoalRound) == s->goal.Core.AcctHash
             ? 1
             : 0;
    lastBytes = static_cast<double>(s->bytes);
    lastMessages = static_cast<double>(s->messages);
    lastSecs = std::chrono::duration<double>(t1 - t0).count();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["diff_accounts"] = diff;
  state.counters["bytes_sent"] = lastBytes;
  state.counters["MiB_sent"] = lastBytes / (1024.0 * 1024.0);
  state.counters["bus_messages"] = lastMessages;
  state.counters["sync_wall_s"] = lastSecs;
  state.counters["reached_goal"] = ok;
}
// Differences in permille of the accounts: 0.1%, 1%, 10%.
BENCHMARK(BM_AccountsSyncOnBus)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

template <class K>
K lsbKey(std::mt19937_64& rng) {
  K k{};
  for (auto& b : k) b = static_cast<uint8_t>(rng());
  return k;
}

// Two tables of the reconciliation sizing over `common` shared entries and
// n entries on one side only; the share of trials whose difference lists
// completely.
template <class K>
void BM_IbltDecode(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int cells = 3 * std::max(n, 3);
  constexpr int common = 2000;
  std::mt19937_64 rng(42);
  int64_t trials = 0, decoded = 0;
  for (auto _ : state) {
    types::iblt::IBLT<K, ledger::ShortDigest> a(cells), b(cells);
    for (int i = 0; i < common; ++i) {
      const K k = lsbKey<K>(rng);
      types::ShortDigest v{};
      v[0] = static_cast<uint8_t>(i);
      a.Insert(k, v);
      b.Insert(k, v);
    }
    for (int i = 0; i < n; ++i) {
      types::ShortDigest v{};
      v[1] = static_cast<uint8_t>(i);
      a.Insert(lsbKey<K>(rng), v);
    }
    if (a.Subtract(b)) continue;
    auto [entries, complete] = a.ListEntries_();
    ++trials;
    if (complete && static_cast<int>(entries.size()) == n) ++decoded;
  }
  state.counters["decode_rate"] = trials ? static_cast<double>(decoded) / static_cast<double>(trials) : 0;
  state.counters["cells"] = cells;
  state.counters["key_bytes"] = sizeof(K);
}
BENCHMARK_TEMPLATE(BM_IbltDecode, Address)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Iterations(200);
BENCHMARK_TEMPLATE(BM_IbltDecode, ledger::recvinfo::RecvInfoKey)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Iterations(200);

}  // namespace
}  // namespace qc::node::localproc::sync
