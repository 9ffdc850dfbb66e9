// Round cost (time and bytes written) for 10^3, 10^4 and 10^5 changed leaves
// in a trie of 10^6 leaves on LevelDB, and cold lookup and proof latency.
//
// One trie stays open over all rounds, as in a running node; every repeat is
// a new round that gives new values to leaves it picks afresh (a generator
// that lives as long as the store, values carrying the round's number), so
// no repeat re-inserts what an earlier one wrote. The time is that of the
// inserts and the commit; the counters give the commit alone (commit_ms) and
// the bytes it wrote. The rounds start from a trie just reopened, so the
// first commits also read the unchanged siblings of what changed; the warm
// case first walks the whole trie (a node that has run for a while) and so
// times the commit without reads.
//
// The bounds beside each commit: hash_bound_ms, as many BLAKE2b hashings of
// two digests as the commit made (the count in "hashes"); store_bound_ms,
// the commit's records ("records") written again as one batch into the same
// store; and read_ms, the time of the commit's own reads from the store
// ("reads": the unchanged siblings of what changed, before the hashing).
//
// Side by side with an older commit (this file and testtraits_test.h copied
// into a second work tree, its own build folder), the two builds run in turn;
// compare the ratios of the same run (same rounds: the root and byte
// counters agree):
//   B=/work/wt/base/build/triebench/qcnode/util/extmpt/qc_util_extmpt_bench
//   N=build/default/qcnode/util/extmpt/qc_util_extmpt_bench
//   for b in $B $N $N $B; do taskset -c 6-7 $b --benchmark_filter=BM_CommitDirtyLeaves; done
// Against 3ef420d1, one such run on a machine shared with other builds
// (commit_ms of the two runs of each build; 10^6 leaves):
//   1000 changed          base 130, 168   new 128, 182
//   10000 changed         base 442, 680   new 562, 608  (78k reads: 143-214 ms)
//   100000 changed        base 1616, 2241 new 1703, 1829
//   10000 changed, warm   base 190, 265   new 205, 267  (hash bound 21-23 ms,
//                                                        store bound 51-71 ms)
// within the machine's noise (the children's loads started together and the
// records' keys reused gain less than it). The test traits now sum two
// digests without a heap buffer: a run with that in the new build alone gave
// warm commits of 250-367 ms against 153-245. A warm commit of 10^4 changed
// leaves (25.7k records, 7.4 MB) is 2.5 to 3.5 times its hash and store
// bounds together,
// the rest being the walks over the changed nodes and the encoding of their
// records, which read every child's identity (nodes that lie apart in
// memory); a cold one adds the reads of the unchanged siblings, which
// hashing a changed node needs.
// QC_BENCH_LEAVES sets a smaller trie for a quick run; QC_BENCH_DIR the
// folder of the store (default: the temporary folder).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <unordered_set>

#include <unistd.h>

#include "util/extmpt/testtraits_test.h"
#include "util/strfmt/strfmt.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

using namespace qc::util::extmpt;
using namespace qc::util::extmpt::testing;

namespace {

const int kLeaves = [] {
  const char* e = std::getenv("QC_BENCH_LEAVES");
  return e ? std::atoi(e) : 1000000;
}();

Key keyOf(uint64_t i) {
  Key k{};
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  for (int b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>(x >> (56 - 8 * b));
  k[8] = static_cast<uint8_t>(i);
  return k;
}

std::filesystem::path storeDir() {
  const char* e = std::getenv("QC_BENCH_DIR");
  std::filesystem::path base = e ? std::filesystem::path(e) : std::filesystem::temp_directory_path();
  return base / ("extmpt-bench-" + std::to_string(::getpid()));
}

struct Store {
  std::filesystem::path dir = storeDir();
  std::shared_ptr<qc::util::storage::leveldbstorage::LevelDBStorage> st;
  uint64_t written = 0;
  R round = 1;
  std::mt19937_64 rng{1};  // lives as long as the store: every round picks new leaves
  std::unique_ptr<Trie> trie;
  Store() {
    std::filesystem::remove_all(dir);
    st = std::make_shared<qc::util::storage::leveldbstorage::LevelDBStorage>();
    (void)st->Open(dir.string(), 4);
    {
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
    st->Flush();    // settle the loading's compactions before measuring
    trie = open();  // the node's trie, reopened as after a restart
  }
  ~Store() {
    trie.reset();
    st->Close();
    std::filesystem::remove_all(dir);
  }
  std::vector<Bytes> lastBatch;  // the records of the latest commit
  uint64_t reads = 0;             // reads from the store so far
  double readSeconds = 0;         // and their time
  std::unique_ptr<Trie> open() {
    TestArg a{st.get(), false, &written};
    a.lastBatch = &lastBatch;
    a.readCount = &reads;
    a.readSeconds = &readSeconds;
    return Trie::NewRoundTrie(a);
  }
  // n distinct leaves, each given a value it never had (5 bytes: the
  // initial values have 4, and the round's number differs every round). The
  // first byte stays below 0x80, as in the initial values: the test traits
  // read a value that starts with 0xEE as damaged.
  void changeLeaves(Trie& t, int64_t n) {
    std::unordered_set<uint64_t> picked;
    const R r = t.GetCommitRound();
    while (static_cast<int64_t>(picked.size()) < n) {
      uint64_t i = rng() % static_cast<uint64_t>(kLeaves);
      if (!picked.insert(i).second) continue;
      t.Insert(keyOf(i), Bytes{static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>(r >> 24), static_cast<uint8_t>(r >> 16),
                               static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)});
    }
  }
};

Store& store() {
  static Store s;
  return s;
}

// The bounds of a commit: as many BLAKE2b hashings of two digests as the
// commit made (the leaves' hashings included, over fewer bytes), and the
// write of its records again, as one batch into the same store.
double hashBound(uint64_t n) {
  std::array<uint8_t, 64> in{};
  Digest d{};
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    in[0] = static_cast<uint8_t>(i);
    blake2b(d.data(), in.data(), nullptr, d.size(), in.size(), 0);
    in[1] ^= d[0];
  }
  benchmark::DoNotOptimize(d);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double storeBound(Store& s) {
  const auto t0 = std::chrono::steady_clock::now();
  auto b = s.st->NewBatch();
  for (size_t i = 0; i + 1 < s.lastBatch.size(); i += 2) b->Put(s.lastBatch[i], s.lastBatch[i + 1]);
  (void)b->Write();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CommitDirtyLeaves(benchmark::State& state) {
  Store& s = store();
  Trie& t = *s.trie;
  uint64_t bytes = 0, commits = 0, hashes = 0, records = 0, reads = 0;
  double commitSeconds = 0, hashSeconds = 0, storeSeconds = 0, readSeconds = 0;
  for (auto _ : state) {
    if (qc::Error e = t.SetCommitRound(++s.round)) {
      state.SkipWithError(e.text().c_str());
      break;
    }
    s.changeLeaves(t, state.range(0));
    const uint64_t before = s.written;
    const uint64_t hashesBefore = hashCalls.load(), readsBefore = s.reads;
    const double readSecondsBefore = s.readSeconds;
    const auto t0 = std::chrono::steady_clock::now();
    auto [h, err] = t.Commit();
    commitSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(h);
    bytes += s.written - before;
    ++commits;
    state.PauseTiming();
    const uint64_t n = hashCalls.load() - hashesBefore;
    hashes += n;
    reads += s.reads - readsBefore;
    readSeconds += s.readSeconds - readSecondsBefore;
    records += s.lastBatch.size() / 2;
    hashSeconds += hashBound(n);
    storeSeconds += storeBound(s);
    state.ResumeTiming();
  }
  const double c = static_cast<double>(commits ? commits : 1);
  state.counters["bytes_per_commit"] = static_cast<double>(bytes) / c;
  state.counters["commit_ms"] = commitSeconds * 1e3 / c;
  state.counters["hashes"] = static_cast<double>(hashes) / c;
  state.counters["records"] = static_cast<double>(records) / c;
  state.counters["hash_bound_ms"] = hashSeconds * 1e3 / c;
  state.counters["store_bound_ms"] = storeSeconds * 1e3 / c;
  state.counters["reads"] = static_cast<double>(reads) / c;
  state.counters["read_ms"] = readSeconds * 1e3 / c;
  if (auto h = t.GetRootHash(); h.ok()) state.SetLabel(qc::util::strfmt::Sprintf("root %.4x", *h));
}
// Fixed round counts: both builds of a side-by-side run go through the same
// rounds, whatever their speed.
BENCHMARK(BM_CommitDirtyLeaves)->Arg(1000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitDirtyLeaves)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitDirtyLeaves)->Arg(100000)->Iterations(2)->Unit(benchmark::kMillisecond);

// The same rounds after a walk over the whole trie: every node in memory.
void BM_CommitDirtyLeavesWarm(benchmark::State& state) {
  Store& s = store();
  int leaves = 0;
  if (qc::Error e = s.trie->Enum([&](const Key&, const std::optional<Bytes>&) {
        ++leaves;
        return qc::Error();
      })) {
    state.SkipWithError(e.text().c_str());
    return;
  }
  BM_CommitDirtyLeaves(state);
  state.counters["leaves"] = leaves;
}
BENCHMARK(BM_CommitDirtyLeavesWarm)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ColdLookup(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    state.PauseTiming();
    auto t = s.open();  // fresh trie and node cache: every level is read again
    const Key k = keyOf(s.rng() % static_cast<uint64_t>(kLeaves));
    state.ResumeTiming();
    auto v = t->Get(k);
    benchmark::DoNotOptimize(v);
    if (!v) {  // every key holds a value: a miss is a read that failed
      state.SkipWithError("a stored leaf was not found");
      break;
    }
  }
}
BENCHMARK(BM_ColdLookup)->Unit(benchmark::kMicrosecond);

void BM_ColdProof(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    state.PauseTiming();
    auto t = s.open();
    const Key k = keyOf(s.rng() % static_cast<uint64_t>(kLeaves));
    state.ResumeTiming();
    int calls = 0;
    qc::Error e = t->BuildMerkleProof(k, [&](int, int, int, const Digest*) {
      ++calls;
      return qc::Error();
    });
    benchmark::DoNotOptimize(calls);
    if (e) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ColdProof)->Unit(benchmark::kMicrosecond);

}  // namespace
