// Account-trie flush of 10k accounts on LevelDB beside a bare round-trie
// commit of 10k leaves, in the same run: items/s of each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "ledger/account/accounts.h"
#include "ledger/account/accountsfakes_test.h"
#include "ledger/store/storageset.h"
#include "util/extmpt/testtraits_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger::account {

using store::AccountsStorage;
using store::EnableStorage;
using types::Address;
using util::storage::BaseStorage;

namespace {

constexpr int kAccounts = 10000;

// The process id in the path keeps concurrent runs apart. Within one process the same name gives
// the same path, so a store opened there must be closed before the next call wipes it.
std::string benchDir(const char* name) {
  auto p =
      std::filesystem::temp_directory_path() / (std::string("qc_bench_") + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

// Takes the low 8 bits of one 64-bit draw per byte. Byte 23 is drawn too and then overwritten, so
// addresses differ only in the bytes before it.
Address addrOf(std::mt19937_64& rng) {
  Address a{};
  for (auto& b : a) b = static_cast<uint8_t>(rng());
  a[23] = 1;  // synthetic: no user cache needed
  return a;
}

// Opened with the write-buffer class the shard set gives the table.
void openTable(BaseStorage& t, const std::string& folder, int bufferSize) {
  t.SetStorage(util::storage::leveldbstorage::Factory()());
  (void)t.Open(folder, bufferSize);
  t.SetWritable(true);
}

void BM_AccountTrieFlush10k(benchmark::State& state) {
  EnableStorage(true);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = benchDir("acctrie");
    AccountsStorage st;
    openTable(st.accountStorage, dir + "/acc", 3);
    openTable(st.txStorage, dir + "/tx", 4);
    openTable(st.accountMPTStorage, dir + "/accmpt", 2);
    openTable(st.lazyAddrStorage, dir + "/lazyaddr", 0);
    testing::FakeLedger ledger;
    ledger.worldRound = 10;
    auto accounts = std::make_unique<Accounts>();
    (void)accounts->Init(&st, &ledger, nullptr, nullptr);
    // The fixed seed gives every iteration the same addresses, so the iterations do equal work.
    std::mt19937_64 rng(7);
    std::vector<Address> addrs;
    // Each account turns on at round 2, the round from which the single reconcile after the loop
    // marks all 10,000 addresses as changed.
    for (int i = 0; i < kAccounts; ++i) {
      auto a = std::make_shared<Account>(addrOf(rng));
      a->aliveFlags.SetAtPos(AF_on, 2, false);
      (void)accounts->writeAccount(a);
      addrs.push_back(a->addr);
    }
    (void)accounts->reconcileMPT(2, 0, addrs, nullptr);
    // The flush in its three steps (the sum is the flush), each timed.
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // Each step runs only if the one before it succeeded. The stored lazy addresses are cleared
    // last, so a failed commit leaves them pending for a later flush.
    Error e = accounts->reupdateMPT();
    const auto t1 = std::chrono::steady_clock::now();
    if (!e) e = accounts->accountMPT.Commit();
    const auto t2 = std::chrono::steady_clock::now();
    if (!e) e = accounts->accountMPT.ClearLazyInfoInStorage();
    const auto t3 = std::chrono::steady_clock::now();
    state.PauseTiming();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // The counters add up over the iterations and are divided after the loop: walks of 30, 33 and
    // 36 ms report 99 / 3 = 33.
    state.counters["walk_ms"] += ms(t1 - t0);
    state.counters["commit_ms"] += ms(t2 - t1);
    state.counters["clear_ms"] += ms(t3 - t2);
    if (e) state.SkipWithError(e.text().c_str());
    // A flush that left out accounts would look fast, so a wrong leaf count voids the result.
    if (accounts->accountMPT.extmpt->GetCount() != static_cast<uint64_t>(kAccounts)) state.SkipWithError("leaf count");
    // The accounts object was given pointers to st and ledger, so it goes first. The stores then
    // close before their files are deleted.
    accounts.reset();
    st.accountStorage.Close();
    st.txStorage.Close();
    st.accountMPTStorage.Close();
    st.lazyAddrStorage.Close();
    std::filesystem::remove_all(dir);
    // The timer must be running when an iteration ends, because the next one starts by pausing it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAccounts);
  for (const char* k : {"walk_ms", "commit_ms", "clear_ms"})
    state.counters[k] /= static_cast<double>(state.iterations());
}
BENCHMARK(BM_AccountTrieFlush10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The bare trie: 10k leaves inserted (outside the timing unless
// withInserts) and committed in one batch.
void bareRoundMPT(benchmark::State& state, bool withInserts) {
  using util::extmpt::testing::Trie;
  // Exactly one of the two conditional resumes below runs per iteration: before the inserts or
  // after them. Setup and teardown stay untimed either way.
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = benchDir("roundmpt");
    auto store = util::storage::leveldbstorage::Factory()();
    (void)store->Open(dir + "/t", 2);  // the account trie's class
    auto trie = Trie::NewRoundTrie(util::extmpt::testing::TestArg{store.get()});
    (void)trie->SetCommitRound(1);
    std::mt19937_64 rng(7);
    if (withInserts) state.ResumeTiming();
    for (int i = 0; i < kAccounts; ++i) {
      util::extmpt::testing::Key k{};
      for (auto& b : k) b = static_cast<uint8_t>(rng());
      // The first value byte wraps, so leaves 0 and 256 both hold {0, 1} and differ by key alone.
      trie->Insert(k, types::Bytes{static_cast<uint8_t>(i), 1});
    }
    if (!withInserts) state.ResumeTiming();
    auto [root, err] = trie->Commit();
    state.PauseTiming();
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(root);
    // The trie works on the raw store pointer, so it is destroyed before the store closes.
    trie.reset();
    store->Close();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAccounts);
}

// Both variants build the same trie, so the difference between their times is roughly the cost of
// the inserts.
void BM_RoundMPTCommit10k(benchmark::State& state) { bareRoundMPT(state, false); }
void BM_RoundMPTInsertCommit10k(benchmark::State& state) { bareRoundMPT(state, true); }
BENCHMARK(BM_RoundMPTInsertCommit10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RoundMPTCommit10k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qc::ledger::account
