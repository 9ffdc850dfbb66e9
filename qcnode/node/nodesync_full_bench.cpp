// A full sync of a new node from one peer whose ledger holds many accounts.
// A genesis node of a one-shard network over loopback (the peer fixture of
// the node tests) confirms its first rounds alone; then `accounts` accounts
// go straight into its ledger at its open round (each opened by its own
// signed opening transaction, the direct set-up of the local-sync tests),
// and it confirms that round and three more (as genesis accounts of round
// 0 they would each get a vote credit at the first pivot and outvote the
// host, which then confirms nothing). A node with empty folders joins by the
// genesis node's address and syncs everything from it. The time is the wall
// time from the joining node's start until it is stable and its ledger
// holds every account of the genesis node (synced_s: until its sync has
// completed with every account, before the rounds it then follows make it
// stable; synced_cpu_s: the process's processor seconds over that part);
// making the accounts and the genesis node's rounds are outside it.
//
// Bounded: one iteration; the clock of the fixture runs for at most a fixed
// span, and a run that passes its wall-time budget stops with an error.
//
// Run (target: at most 60 s for 10,000 accounts):
//   ninja -C build/default qc_node_bench &&
//   build/default/qcnode/node/qc_node_bench --benchmark_filter=BM_FullSyncFromPeer
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "node/localproc/sync/localsync_test.h"
#include "node/nodepeer_test.h"
#include "util/clog/clog.h"

namespace qc::node {
namespace {

constexpr double kSyncBenchBudgetSecs = 600;

// Processor seconds of the whole process (both nodes and their networks'
// threads), the steadier figure on a loaded machine.
double syncBenchCpuSecs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Accounts put straight into a ledger at one round: each opened by its own
// signed opening transaction, switched on at that round and taken into the
// accounts trie of the round.
struct syncBenchAccounts {
  std::vector<Address> addrs;

  Error PutInto(ledger::Ledger& l, RoundNum round, int count) {
    for (int i = 0; i < count; ++i) {
      const Address addr = localproc::sync::lstest::AccountAddr(static_cast<uint32_t>(i));
      const std::vector<types::TxPtr> txs = localproc::sync::lstest::MakeChain(addr, round, {});
      if (testing::Test::HasFailure() || txs.empty()) return Error::Text("an opening could not be signed");
      auto [a, existed] = l.accounts.createAccount(addr);
      if (!a || existed) return Error::Text("the account exists already");
      a->aliveFlags.SetAtPos(ledger::account::AF_on, round, false);
      a->updateRoundTxHeight(round, 0);
      if (Error e = a->pushTx(txs.front(), l.getAccountsStorage())) return e;
      a->updateCachedKey(localproc::sync::lstest::SharedKey().pk, types::ShortDigest{}, round + 1, 0);
      if (Error e = l.accounts.updateAccount(a, round)) return e;
      addrs.push_back(addr);
    }
    return {};
  }

  bool AllIn(ledger::Ledger& l) {
    for (const Address& a : addrs)
      if (!l.HasAccount(a)) return false;
    return true;
  }
};

// QC_NODEPEER_LOG=<level> logs every category up to that level.
void syncBenchLogFromEnv() {
  const char* level = std::getenv("QC_NODEPEER_LOG");
  if (!level) return;
  util::clog::SetLogEnable(true);
  util::clog::SetLogLevel(static_cast<unsigned>(std::atoi(level)));
  util::clog::SetLogFlags(util::clog::Bits(~uint64_t{0}));
}

void BM_FullSyncFromPeer(benchmark::State& state) {
  syncBenchLogFromEnv();
  const int count = static_cast<int>(state.range(0));
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    peertest::PeerShard s(2);
    s.StartGenesis();
    if (testing::Test::HasFailure()) {
      state.SkipWithError("the genesis node did not start");
      return;
    }
    Node& g = s.At(0);
    auto confirmed = [&g](RoundNum r) {
      return [&g, r] { return g.localLedger->GetLatestRSRound() >= r && g.IsNodeStateStable(); };
    };
    if (!s.RunUntil(600, confirmed(2))) {
      state.SkipWithError(("the genesis node did not confirm its rounds:" + s.Describe()).c_str());
      return;
    }
    syncBenchAccounts accounts;
    const RoundNum round = g.GetRound();
    if (Error e = accounts.PutInto(*g.localLedger, round, count)) {
      state.SkipWithError(("putting the accounts: " + e.text()).c_str());
      return;
    }
    // The genesis node's own work on the new accounts (their directory
    // entries, validated a round later, and its notices of them) is done
    // before the joining node starts.
    if (!s.RunUntil(900, confirmed(round + 3))) {
      state.SkipWithError(("the genesis node did not confirm the accounts' round:" + s.Describe()).c_str());
      return;
    }
    const int64_t want = g.DebugGetAccountsCount();
    const Clock::time_point t0 = Clock::now();
    const double cpu0 = syncBenchCpuSecs();
    // With QC_NODEPEER_TRACE the phases' times on the monotonic clock, to
    // cut a profile taken on that clock (perf record -k CLOCK_MONOTONIC).
    const bool trace = std::getenv("QC_NODEPEER_TRACE") != nullptr;
    auto mark = [trace](const char* what) {
      if (!trace) return;
      const double at = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
      std::fprintf(stderr, "syncbench %s at %.6f\n", what, at);
    };
    mark("joining");
    s.StartJoining(1);
    if (testing::Test::HasFailure()) {
      state.SkipWithError("the joining node did not start");
      return;
    }
    Node& n = s.At(1);
    bool overBudget = false;
    double syncedSecs = -1;  // until the sync completed with every account
    double syncedCpu = 0;
    const bool done = s.RunUntil(3600, [&] {
      const double spent = std::chrono::duration<double>(Clock::now() - t0).count();
      if (spent > kSyncBenchBudgetSecs) {
        overBudget = true;
        return true;
      }
      if (!n.IsNodeStateReady() || !n.localLedger || n.DebugGetAccountsCount() < want) return false;
      if (syncedSecs < 0) {
        if (!accounts.AllIn(*n.localLedger)) return false;
        syncedSecs = spent;
        syncedCpu = syncBenchCpuSecs() - cpu0;
        mark("synced");
      }
      return n.IsNodeStateStable();
    });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    mark("stable");
    if (!done || overBudget) {
      state.SkipWithError(("the joining node did not sync in time:" + s.Describe()).c_str());
      return;
    }
    state.SetIterationTime(secs);
    state.counters["accounts"] = static_cast<double>(want);
    state.counters["synced_s"] = syncedSecs;
    state.counters["synced_cpu_s"] = syncedCpu;
  }
}
BENCHMARK(BM_FullSyncFromPeer)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qc::node
