// One round's commit of 10k changed accounts through the shard ledger on
// LevelDB (the account snapshot of the round brings the round's changes
// into the account trie and commits it), beside a bare round-trie commit of
// 10k leaves in the same run: items/s of each. Both are timed over the same
// work, the leaves' insertion into the trie and the commit: the ledger's
// accounts are made and marked changed before its timing starts, the bare
// trie's keys are drawn before its own. Run both with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true to
// compare them in one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "util/extmpt/testtraits_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/memstorage.h"

namespace qc::ledger {

using account::AccountMPTSnapshot;
using account::AF_on;
using store::EnableStorage;
using world::WorldInfo;

namespace {

constexpr int kLedgerAccounts = 10000;

std::string ledgerBenchDir(const char* name) {
  auto p = std::filesystem::temp_directory_path() /
           (std::string("qc_ledger_bench_") + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

void BM_LedgerRoundCommit10k(benchmark::State& state) {
  EnableStorage(true);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = ledgerBenchDir("round");
    auto space = std::make_shared<util::storage::MemStorageSpace>();
    WorldInfo world;
    world.Tag = std::make_shared<const int64_t>(1);
    world.Init();
    (void)world.SetStorage(space->Factory(), "/w", false);
    world.SetStorageWritable(true);
    (void)world.InitShards(1, 1, nullptr);
    world.SetRound(3);
    auto l = std::make_unique<Ledger>();
    l->Tag = std::make_shared<const int64_t>(1);
    if (Error e = l->SetStorage(util::storage::leveldbstorage::Factory(), dir + "/l", true)) {
      state.SkipWithError(e.text().c_str());
      std::filesystem::remove_all(dir);
      break;
    }
    l->Init(&world, nullptr);
    l->SetShard(0);
    l->SetStorageWritable(true);
    std::mt19937_64 rng(7);
    for (int i = 0; i < kLedgerAccounts; ++i) {
      Address a{};
      for (auto& b : a) b = static_cast<uint8_t>(rng());
      a[23] = types::AccountClass_Synthetic;
      auto [acc, existed] = l->accounts.createAccount(a);
      if (existed) continue;
      acc->aliveFlags.SetAtPos(AF_on, 2, false);
      (void)l->accounts.updateAccount(acc, 2);
    }
    state.ResumeTiming();
    std::shared_ptr<AccountMPTSnapshot> snap = l->GetAccountsSnapshot(world.GetRound());
    state.PauseTiming();
    std::string failure;
    if (!snap || snap->flushError) failure = "round commit failed: " + (snap ? snap->flushError.text() : "");
    else if (snap->GetCount() != static_cast<uint64_t>(kLedgerAccounts))
      failure = "leaf count " + std::to_string(snap->GetCount()) + " trie round " +
                std::to_string(l->accounts.accountMPT.GetCurrentRound());
    l->CloseStorage();
    l.reset();
    std::filesystem::remove_all(dir);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLedgerAccounts);
}
BENCHMARK(BM_LedgerRoundCommit10k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LedgerBareRoundMPTCommit10k(benchmark::State& state) {
  using util::extmpt::testing::Trie;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = ledgerBenchDir("bare");
    auto store = util::storage::leveldbstorage::Factory()();
    (void)store->Open(dir + "/t", 2);
    auto trie = Trie::NewRoundTrie(util::extmpt::testing::TestArg{store.get()});
    (void)trie->SetCommitRound(1);
    std::mt19937_64 rng(7);
    std::vector<util::extmpt::testing::Key> keys(kLedgerAccounts);
    for (auto& k : keys)
      for (auto& b : k) b = static_cast<uint8_t>(rng());
    state.ResumeTiming();
    for (int i = 0; i < kLedgerAccounts; ++i)
      trie->Insert(keys[static_cast<size_t>(i)], types::Bytes{static_cast<uint8_t>(i), 1});
    auto [root, err] = trie->Commit();
    state.PauseTiming();
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(root);
    trie.reset();
    store->Close();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLedgerAccounts);
}
BENCHMARK(BM_LedgerBareRoundMPTCommit10k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qc::ledger
