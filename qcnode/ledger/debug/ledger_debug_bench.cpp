// The ledger's account debug support: a disabled int/ext check on the
// snapshot path (one switch test: its "per_hook" figure under 1 ns, about
// that of the bare loop), and the int account
// snapshot (CreateAccountsSnapshot) and the account hash list
// (DebugMakeAccountHashList) over 10^5 accounts of a LevelDB ledger (each
// under 2 s). The ledger is built once per benchmark, outside the timing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "ledger/ledger.h"
#include "types/core/switches.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/memstorage.h"

namespace qc::ledger {
namespace {

constexpr int kDebugAccounts = 100000;

struct ldbLedger {
  explicit ldbLedger(benchmark::State& state) {
    store::EnableStorage(true);
    dir = (std::filesystem::temp_directory_path() / ("qc_ledger_debug_bench_" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    world.Tag = std::make_shared<const int64_t>(1);
    world.Init();
    (void)world.SetStorage(space->Factory(), "/w", false);
    world.SetStorageWritable(true);
    (void)world.InitShards(1, 1, nullptr);
    world.SetRound(3);
    l.Tag = std::make_shared<const int64_t>(1);
    if (Error e = l.SetStorage(util::storage::leveldbstorage::Factory(), dir + "/l", true)) {
      state.SkipWithError(e.text().c_str());
      return;
    }
    l.Init(&world, nullptr);
    l.SetShard(0);
    l.SetStorageWritable(true);
    std::mt19937_64 rng(11);
    for (int i = 0; i < kDebugAccounts; ++i) {
      Address a{};
      for (auto& b : a) b = static_cast<uint8_t>(rng());
      a[23] = types::AccountClass_Synthetic;
      auto [acc, existed] = l.accounts.createAccount(a);
      if (existed) continue;
      acc->aliveFlags.SetAtPos(account::AF_on, 2, false);
      (void)l.accounts.updateAccount(acc, 2);
    }
    // The trie takes the accounts, so that the hash list reads its leaves.
    auto snap = l.GetAccountsSnapshot(world.GetRound());
    ok = snap && !snap->flushError;
    if (!ok) state.SkipWithError("account trie commit failed");
  }
  ~ldbLedger() {
    l.CloseStorage();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  world::WorldInfo world;
  Ledger l;
  bool ok = false;
};

// Hooks run kHooksPerIteration times in each timed iteration and the
// "per_hook" counter gives the time of one: the harness's own per-iteration
// work (its iteration count check, an assertion kept in optimised builds)
// is then spread over them instead of being charged to a single hook. The
// hook is written as on the snapshot path: marked unlikely, so that with the
// switch off it falls through a branch not taken and the call sits out of
// line (unmarked, the compiler puts the call in line and the off path jumps
// over it, a taken branch on every pass).
constexpr int kHooksPerIteration = 64;

void setPerHook(benchmark::State& state) {
  state.counters["per_hook"] = benchmark::Counter(static_cast<double>(state.iterations()) * kHooksPerIteration,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DisabledIntExtCheckHook(benchmark::State& state) {
  account::AccountMPTSnapshot ext;
  account::Accounts accounts;
  account::Accounts* acc = &accounts;
  benchmark::DoNotOptimize(acc);
  for (auto _ : state) {
    for (int i = 0; i < kHooksPerIteration; ++i) {
      if (types::TF_COMPARE_INT_EXT_MPT_ON_ACCOUNT) [[unlikely]] acc->DebugCompareAccountMPT(ext, 3);
      benchmark::ClobberMemory();
    }
  }
  setPerHook(state);
}
BENCHMARK(BM_DisabledIntExtCheckHook);

// The same loops without the hook: what the loops themselves cost, to be
// taken off the hook's figure.
void BM_DisabledIntExtCheckHookBaseline(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kHooksPerIteration; ++i) benchmark::ClobberMemory();
  }
  setPerHook(state);
}
BENCHMARK(BM_DisabledIntExtCheckHookBaseline);

void BM_CreateAccountsSnapshot100k(benchmark::State& state) {
  ldbLedger b(state);
  if (!b.ok) return;
  for (auto _ : state) {
    account::AccountsSnapshot s = account::CreateAccountsSnapshot(b.l.accounts, 3);
    benchmark::DoNotOptimize(s.GetCount());
    if (s.GetCount() != static_cast<uint64_t>(kDebugAccounts)) state.SkipWithError("accounts missing");
  }
  state.SetItemsProcessed(state.iterations() * kDebugAccounts);
}
BENCHMARK(BM_CreateAccountsSnapshot100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DebugMakeAccountHashList100k(benchmark::State& state) {
  ldbLedger b(state);
  if (!b.ok) return;
  for (auto _ : state) {
    account::AccountHashList h = b.l.DebugMakeAccountHashList(3);
    benchmark::DoNotOptimize(h.list.data());
    if (h.list.size() != static_cast<size_t>(kDebugAccounts)) state.SkipWithError("accounts missing");
  }
  state.SetItemsProcessed(state.iterations() * kDebugAccounts);
}
BENCHMARK(BM_DebugMakeAccountHashList100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qc::ledger
