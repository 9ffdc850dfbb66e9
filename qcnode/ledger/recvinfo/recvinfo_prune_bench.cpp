// What the receive lists' prune takes at the size of a heavy load: 100
// receivers, each sending to the next, `perRound` transfers a round over
// rounds 1..10 between them, each lead confirmed by the confirmation pass of
// the round after its own and activated in the round after that, its follow
// confirmed the round after (so the lists hold 10 rounds of entries, as
// after five rounds of the ceiling run's 2,000 step between two prunes); the
// prune at round 9 removes the entries of rounds 1..5, whose follows were
// confirmed by round 8. The lists are built
// through the holder's entry points on LevelDB, its confirmation pass run
// after each round; BM_RecvListPrune prunes them as inserted,
// BM_RecvListPruneReopened in a holder that read them back from the tables,
// as after a start. Counters: entries held before and removed, and the
// seconds of the marked deletions carried out afterwards (as the node's
// ticks do, DelBound keys a batch). BM_RecvListConfirmationPass times the
// confirmation pass of round 10's state over those lists.
//   build/default/qcnode/ledger/recvinfo/qc_ledger_recvinfo_bench --benchmark_filter=RecvListPrune
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "ledger/recvinfo/recvinfo_fake_test.h"
#include "ledger/store/storageset.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger::recvinfo {
namespace {

using namespace recvtest;

constexpr int kPruneBenchAccounts = 100;
constexpr RoundNum kPruneBenchRounds = 10;
constexpr RoundNum kPruneBenchPruneRound = 9;

Address pruneBenchAddr(int i) {
  Address a{};
  a[0] = static_cast<uint8_t>(i + 1);
  a[1] = 0x5b;
  return a;
}

size_t pruneBenchEntries(RecvInfoHolder& h) {
  size_t n = 0;
  for (const auto& [addr, rec] : h.accountInfos) n += rec->txRecvInfos.size();
  return n;
}

struct pruneBenchLists {
  std::string dir;
  store::LedgerStorage ls;
  FakeRecvLedger l;
  std::unique_ptr<RecvInfoHolder> h;

  int perRound;
  std::vector<TxHeight> heights = std::vector<TxHeight>(kPruneBenchAccounts, 0);
  std::map<RoundNum, std::vector<std::pair<int, TxPtr>>> leads;

  // Rounds 1..`rounds`, each with its confirmation pass.
  pruneBenchLists(int perRoundArg, RoundNum rounds) : perRound(perRoundArg) {
    dir = (std::filesystem::temp_directory_path() / ("qc_bench_recvprune_" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
    store::EnableStorage(true);
    if (ls.SetStorage(util::storage::leveldbstorage::Factory(), dir, true)) return;
    ls.SetStorageWritable(true);
    h = std::make_unique<RecvInfoHolder>();
    h->Reset(&ls.recvInfoStorage, &l);
    for (RoundNum r = 1; r <= rounds; ++r) {
      Round(r);
      Pass(r);
    }
    ls.DeleteTxDelayed();
  }
  // The activations of the leads of two rounds before, then the leads of
  // round r (a confirmation pass confirms what the rounds before its own
  // made).
  void Round(RoundNum r) {
    l.current = r;
    for (const auto& [receiver, lead] : leads[r < 3 ? 0 : r - 2]) {
      const int sender = (receiver + kPruneBenchAccounts - 1) % kPruneBenchAccounts;
      const Address to = pruneBenchAddr(receiver);
      TxPtr f = ActivateLead(heights[static_cast<size_t>(receiver)]++, static_cast<types::TxRoundNum>(r),
                             pruneBenchAddr(sender), lead);
      l.Push(to, f);
      (void)h->InsertTx(to, f);
    }
    for (int k = 0; r <= kPruneBenchRounds && k < perRound; ++k) {
      const int sender = k % kPruneBenchAccounts, receiver = (sender + 1) % kPruneBenchAccounts;
      const Address from = pruneBenchAddr(sender);
      TxPtr lead = Transfer(pruneBenchAddr(receiver), heights[static_cast<size_t>(sender)]++,
                            static_cast<types::TxRoundNum>(r), 1, static_cast<uint8_t>(k));
      l.Push(from, lead);
      (void)h->InsertTx(from, lead);
      leads[r].emplace_back(receiver, lead);
    }
  }
  // Round r's state validated, and the holder's confirmation pass.
  void Pass(RoundNum r) {
    l.validated.insert(r);
    h->MarkConfirmationByLedger(&l, nullptr);
  }
  ~pruneBenchLists() {
    h.reset();
    ls.CloseStorage();
    std::filesystem::remove_all(dir);
  }
  // A holder that read the lists back from the tables.
  void Reopen() {
    h = std::make_unique<RecvInfoHolder>();
    h->Reset(&ls.recvInfoStorage, &l);
    (void)h->readTxRecvListInStorage(RI_RECEIVE, 0);
    (void)h->readTxRecvListInStorage(RI_TIMEOUT, 0);
  }
};

void recvListPrune(benchmark::State& state, bool reopened) {
  const int perRound = static_cast<int>(state.range(0));
  size_t held = 0, removed = 0;
  double drain = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<pruneBenchLists>(perRound, kPruneBenchRounds + 3);
    if (!b->h) {
      state.SkipWithError("no LevelDB store");
      return;
    }
    if (reopened) b->Reopen();
    held = pruneBenchEntries(*b->h);
    b->l.pruned = kPruneBenchPruneRound;
    state.ResumeTiming();
    b->h->Prune(kPruneBenchPruneRound);
    state.PauseTiming();
    removed = held - pruneBenchEntries(*b->h);
    const auto t = std::chrono::steady_clock::now();
    while (b->ls.recvInfoStorage.txRecvInfoStorage.PendingDeletionCount() > 0) b->ls.DeleteTxDelayed();
    drain = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    b.reset();
    if (removed != static_cast<size_t>(perRound) * 5) {
      const std::string text = "the prune removed " + std::to_string(removed) + " of " + std::to_string(held) +
                               ", not the entries of rounds 1..5";
      state.SkipWithError(text.c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.counters["held"] = static_cast<double>(held);
  state.counters["removed"] = static_cast<double>(removed);
  state.counters["drain_s"] = drain;
}

void BM_RecvListPrune(benchmark::State& state) { recvListPrune(state, false); }
BENCHMARK(BM_RecvListPrune)->Arg(10000)->Arg(84000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RecvListPruneReopened(benchmark::State& state) { recvListPrune(state, true); }
BENCHMARK(BM_RecvListPruneReopened)->Arg(10000)->Arg(84000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The confirmation pass of round 10's state over the same lists: it
// confirms round 9's leads and the activations made in round 9 (of round
// 7's leads), 2 x perRound entries changed among the 10 x perRound held.
void BM_RecvListConfirmationPass(benchmark::State& state) {
  const int perRound = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<pruneBenchLists>(perRound, kPruneBenchRounds - 1);
    if (!b->h) {
      state.SkipWithError("no LevelDB store");
      return;
    }
    b->Round(kPruneBenchRounds);
    // The store's compactions of what building wrote settle first, as
    // they have between two rounds of a node.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    state.ResumeTiming();
    b->Pass(kPruneBenchRounds);
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecvListConfirmationPass)->Arg(10000)->Arg(84000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qc::ledger::recvinfo
