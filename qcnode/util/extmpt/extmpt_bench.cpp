// Commit cost (time and bytes written) for 1k and 10k dirty leaves in a trie
// of 10^6 leaves on LevelDB, and cold lookup and proof latency.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "util/extmpt/testtraits_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

using namespace qc::util::extmpt;
using namespace qc::util::extmpt::testing;

namespace {

const int kLeaves = [] {
  const char* e = std::getenv("QC_BENCH_LEAVES");  // a smaller trie for a quick run
  return e ? std::atoi(e) : 1000000;
}();

Key keyOf(uint64_t i) {
  Key k{};
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  for (int b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>(x >> (56 - 8 * b));
  k[8] = static_cast<uint8_t>(i);
  return k;
}

struct Store {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "extmpt-bench";
  std::shared_ptr<qc::util::storage::leveldbstorage::LevelDBStorage> st;
  uint64_t written = 0;
  R round = 1;
  Store() {
    std::filesystem::remove_all(dir);
    st = std::make_shared<qc::util::storage::leveldbstorage::LevelDBStorage>();
    (void)st->Open(dir.string(), 4);
    auto t = open();
    (void)t->SetCommitRound(round);
    for (int i = 0; i < kLeaves; ++i) {
      t->Insert(keyOf(i), Bytes{static_cast<uint8_t>(i & 0x7F), 1, 2, 3});
      if ((i + 1) % 100000 == 0) {
        (void)t->Commit();
        (void)t->SetCommitRound(++round);
      }
    }
    (void)t->Commit();
  }
  ~Store() {
    st->Close();
    std::filesystem::remove_all(dir);
  }
  std::unique_ptr<Trie> open() { return Trie::NewRoundTrie(TestArg{st.get(), false, &written}); }
};

Store& store() {
  static Store s;
  return s;
}

void BM_CommitDirtyLeaves(benchmark::State& state) {
  Store& s = store();
  auto t = s.open();
  std::mt19937_64 rng(1);
  uint64_t bytes = 0, commits = 0;
  for (auto _ : state) {
    (void)t->SetCommitRound(++s.round);
    for (int64_t i = 0; i < state.range(0); ++i) t->Insert(keyOf(rng() % kLeaves), Bytes{static_cast<uint8_t>(rng() & 0x7F), 9});
    uint64_t before = s.written;
    auto [h, err] = t->Commit();
    if (err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(h);
    bytes += s.written - before;
    ++commits;
  }
  state.counters["bytes_per_commit"] = static_cast<double>(bytes) / static_cast<double>(commits ? commits : 1);
}
BENCHMARK(BM_CommitDirtyLeaves)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ColdLookup(benchmark::State& state) {
  Store& s = store();
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    state.PauseTiming();
    auto t = s.open();  // fresh trie and node cache: every level is read again
    state.ResumeTiming();
    benchmark::DoNotOptimize(t->Get(keyOf(rng() % kLeaves)));
  }
}
BENCHMARK(BM_ColdLookup)->Unit(benchmark::kMicrosecond);

void BM_ColdProof(benchmark::State& state) {
  Store& s = store();
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    state.PauseTiming();
    auto t = s.open();
    state.ResumeTiming();
    int calls = 0;
    (void)t->BuildMerkleProof(keyOf(rng() % kLeaves), [&](int, int, int, const Digest*) {
      ++calls;
      return qc::Error();
    });
    benchmark::DoNotOptimize(calls);
  }
}
BENCHMARK(BM_ColdProof)->Unit(benchmark::kMicrosecond);

}  // namespace
