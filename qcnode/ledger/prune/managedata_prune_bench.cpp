// What one prune takes, by part, against how much it cuts: a ledger on
// LevelDB whose accounts each made `perRound` transfers in every round 1..14,
// pruned at consensus round 16 up to round 11, so the transactions of rounds
// 1..10 are cut and a summary stands for them. The counters are the parts of
// LastPruneTimes (seconds) and what was cut. The chains are built before the
// timed prune; each run builds them anew. BM_PruneByPartWalkingTheChains
// empties the accounts' chain-walk memos and kind index before the prune (as
// for accounts loaded from storage, and as every prune was made before
// pushes kept the index), so the summaries walk the chains.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledgerload_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger::testing {

namespace {

std::string pruneBenchFolder() {
  auto p = std::filesystem::temp_directory_path() / ("qc_bench_prune_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

struct pruneBenchLedger {
  std::string dir = pruneBenchFolder();
  std::unique_ptr<LedgerEnv> env;
  LoadVoter voter;
  std::vector<account::AccountPtr> accs;

  pruneBenchLedger(int accounts, int perRound) {
    Ledger::EnableReducingMem(true);
    Ledger::EnableReducingStorage(true);
    env = std::make_unique<LedgerEnv>(util::storage::leveldbstorage::Factory(), dir);
    Ledger& l = *env->ledger;
    env->world.SetRound(17);
    voter = AddLoadVoter(l);
    std::vector<ChainBuilder> builders;
    accs.reserve(static_cast<size_t>(accounts));
    builders.reserve(static_cast<size_t>(accounts));
    for (int i = 0; i < accounts; ++i) {
      account::AccountPtr a = l.accounts.createAccount(Addr(static_cast<uint8_t>(i + 1))).first;
      a->aliveFlags.SetAtPos(account::AF_on, 1, false);
      accs.push_back(a);
      builders.push_back(ChainBuilder{*a, l.storage.accountsStorage});
    }
    for (RoundNum r = 1; r <= 16; ++r) {
      for (size_t i = 0; r <= 14 && i < accs.size(); ++i) {
        for (int k = 0; k < perRound; ++k) builders[i].Transfer(r, 1'000'000 - static_cast<int64_t>(r) * perRound - k);
        (void)l.accounts.updateAccount(accs[i], r);
      }
      (void)l.accounts.GetAccountsSnapshot(r);
    }
    std::vector<RoundNum> rounds;
    for (RoundNum r = 1; r <= 16; ++r) rounds.push_back(r);
    for (const roundstate::RoundState& rs : WriteLinkedRoundStates(l, voter, rounds, 11))
      l.roundStates.rsChain.pushRoundState(&rs);
    auto w = std::make_shared<world::WorldRoundState>();
    w->Core.NextRound = 16;
    w->Core.RootHash = Dig(1);
    env->world.installWorldRoundState(w);
  }
  ~pruneBenchLedger() {
    env->ledger->CloseStorage();
    env.reset();
    Ledger::EnableReducingMem(false);
    Ledger::EnableReducingStorage(false);
    std::filesystem::remove_all(dir);
  }
};

void pruneByPart(benchmark::State& state, bool walkTheChains) {
  const int accounts = static_cast<int>(state.range(0));
  const int perRound = static_cast<int>(state.range(1));
  prune::LedgerPrune::PruneTimes t;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<pruneBenchLedger>(accounts, perRound);
    if (walkTheChains)
      for (const account::AccountPtr& a : b->accs) a->chainWalks.Clear();
    b->accs.clear();  // the ledger alone holds them, as it did while they were made
    state.ResumeTiming();
    if (Error e = b->env->ledger->PruneLedger(16, nullptr)) state.SkipWithError(e.text().c_str());
    state.PauseTiming();
    t = b->env->ledger->LastPruneTimes();
    if (t.cutTxs != accounts * perRound * 10) state.SkipWithError("the prune cut other than rounds 1..10");
    b.reset();
    state.ResumeTiming();
  }
  state.counters["cut"] = t.cutTxs;
  state.counters["summaries_s"] = t.summaries;
  state.counters["cuts_s"] = t.cuts;
  state.counters["trie_s"] = t.trie;
  state.counters["lists_s"] = t.lists;
  state.counters["stored_s"] = t.commit;
  state.counters["receivers_s"] = t.receivers;
}

void BM_PruneByPart(benchmark::State& state) { pruneByPart(state, false); }
BENCHMARK(BM_PruneByPart)
    ->Args({96, 10})
    ->Args({96, 100})
    ->Args({96, 500})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_PruneByPartWalkingTheChains(benchmark::State& state) { pruneByPart(state, true); }
BENCHMARK(BM_PruneByPartWalkingTheChains)
    ->Args({96, 10})
    ->Args({96, 100})
    ->Args({96, 500})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

}  // namespace qc::ledger::testing
