// Insert, hash and commit of 10k and 100k hashed keys (in memory and into
// LevelDB), the hashing and commit alone, and the stack trie over the same
// keys; and the bound of a commit: one Keccak over each stored node's
// encoding (BM_KeccakBound: 13.8k nodes for 10k leaves, the leaves and 3.8k
// branches; 138k for 100k), and the same with each encoding made by the
// plain encoder first (BM_EncodeKeccakBound, the encoder the node database
// stores with). The trie hashes on helper threads: its figures are the CPU
// time of the whole process. Each iteration of the 100k cases takes about a
// second, so a minimum time of a second gives each round one or more.
//
// Side by side with an older commit (a second work tree at it with this file
// copied in, its own build folder; both run in turns, best of the rounds):
//   T=qcnode/vmengine/evmengine/evm/trie/qc_vmengine_evmengine_evm_trie_bench
//   B=/work/wt/base/build/triebench/$T
//   taskset -c 8-11 nice scripts/bench_compare.py $B build/default/$T --rounds 5 --min-time 1
// Against 3ef420d1, one such run on a machine shared with other builds (ms;
// in brackets the multiple of the Keccak bound of the same run, 4.7 ms for
// 10k leaves and 60 ms for 100k):
//   BM_TrieInsertHashCommit/10000   37.7 -> 36.4 (7.7x)
//   BM_TrieInsertHashCommit/100000   581 -> 559  (9.3x)
//   BM_TrieHashCommit/10000         21.9 -> 21.1 (4.5x)
//   BM_TrieHashCommit/100000         310 -> 325  (5.4x)
//   BM_TrieCommitToLevelDB/100000   1529 -> 1253
//   BM_StackTrie/10000              15.0 -> 8.4  (1.8x; was 3.2x)
//   BM_StackTrie/100000              153 -> 105  (1.7x; was 2.5x)
//   BM_EncodeKeccakBound/10000      14.1 -> 10.8 (the plain encoder: 2.3x)
// The stack trie writes each node's encoding straight into one buffer from
// its children's references; the trie's hashing does the same, but its
// commit keeps a heap node, a hash node and a map entry per stored node and
// shares the hashing with helper threads, so its time is mostly allocation
// and hand-over rather than Keccak.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::trie {
namespace {

class noReader : public NodeReader {
 public:
  std::shared_ptr<Reader> GetReader(const Hash&) override { return nullptr; }
};

struct kvSet {
  std::vector<Hash> keys;
  std::vector<Bytes> values;
};

const kvSet& keys(size_t n) {
  static kvSet s;
  if (s.keys.size() != n) {
    s.keys.clear();
    s.values.clear();
    for (size_t i = 0; i < n; ++i) {
      uint64_t x = i;
      s.keys.push_back(crypto::Keccak256Hash(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&x), 8)));
      s.values.push_back(Bytes(40, uint8_t(i)));
    }
  }
  return s;
}

// Insert, hash and commit of 100k hashed keys.
void BM_TrieInsertHashCommit(benchmark::State& state) {
  const kvSet& s = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Trie t;
    for (size_t i = 0; i < s.keys.size(); ++i) (void)t.TryUpdate(s.keys[i], s.values[i]);
    benchmark::DoNotOptimize(t.HashRoot());
    auto c = t.Commit(false);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TrieInsertHashCommit)->Arg(10000)->Arg(100000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The hashing and commit alone: the inserts before and the release of the
// trie and of the node set after are outside the timing.
void BM_TrieHashCommit(benchmark::State& state) {
  const kvSet& s = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Trie>();
    for (size_t i = 0; i < s.keys.size(); ++i) (void)t->TryUpdate(s.keys[i], s.values[i]);
    state.ResumeTiming();
    benchmark::DoNotOptimize(t->HashRoot());
    auto c = t->Commit(false);
    benchmark::DoNotOptimize(c);
    state.PauseTiming();
    c = Error::Text("released");
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TrieHashCommit)->Arg(10000)->Arg(100000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Insert, hash and commit of 100k hashed keys through the trie node database
// into a fresh LevelDB folder.
void BM_TrieCommitToLevelDB(benchmark::State& state) {
  const kvSet& s = keys(static_cast<size_t>(state.range(0)));
  auto dir = std::filesystem::temp_directory_path() / ("trie-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    auto disk = rawdb::NewLevelDBDatabase(dir.string(), 64, 64, "", false);
    if (!disk.ok()) {
      state.SkipWithError(disk.error().text().c_str());
      return;
    }
    auto db = NewDatabase(*disk);
    state.ResumeTiming();
    auto t = Trie::New(ID{}, db.get()).value();
    for (size_t i = 0; i < s.keys.size(); ++i) (void)t->TryUpdate(s.keys[i], s.values[i]);
    auto c = t->Commit(false);
    if (!c.ok() || db->Update(*NewWithNodeSet(c->nodes)) || db->Commit(c->root, false)) {
      state.SkipWithError("commit failed");
      return;
    }
    state.PauseTiming();
    (void)(*disk)->Close();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TrieCommitToLevelDB)->Arg(100000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_StackTrie(benchmark::State& state) {
  const kvSet& s = keys(static_cast<size_t>(state.range(0)));
  std::vector<size_t> order(s.keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s.keys[a] < s.keys[b]; });
  for (auto _ : state) {
    StackTrie st([](const Hash&, ByteView, const Hash&, ByteView blob) { benchmark::DoNotOptimize(blob.data()); });
    for (size_t i : order) (void)st.TryUpdate(s.keys[i], s.values[i]);
    benchmark::DoNotOptimize(st.Commit());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StackTrie)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The bound of a commit: one Keccak over each stored node's encoding (the
// encodings the trie's commit stores, made once before timing), and the
// same with each encoding made from the node first. The item count is the
// number of leaves, as above, so the figures compare per leaf.
struct nodeEncodings {
  std::vector<Bytes> blobs;
  std::vector<Node> nodes;
};
const nodeEncodings& encodings(size_t n) {
  static nodeEncodings e;
  static size_t made = 0;
  if (made != n) {
    const kvSet& s = keys(n);
    Trie t;
    for (size_t i = 0; i < s.keys.size(); ++i) (void)t.TryUpdate(s.keys[i], s.values[i]);
    auto c = t.Commit(false);
    e.blobs.clear();
    e.nodes.clear();
    for (const auto& [path, nw] : c->nodes->updates.nodes) {
      e.nodes.push_back(nw.node.node);
      e.blobs.push_back(nodeToBytes(nw.node.node));
    }
    made = n;
  }
  return e;
}

void BM_KeccakBound(benchmark::State& state) {
  const nodeEncodings& e = encodings(static_cast<size_t>(state.range(0)));
  crypto::KeccakState sha = crypto::NewKeccakState();
  for (auto _ : state) {
    for (const Bytes& b : e.blobs) benchmark::DoNotOptimize(crypto::HashData(sha, b));
  }
  state.counters["nodes"] = static_cast<double>(e.blobs.size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeccakBound)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EncodeKeccakBound(benchmark::State& state) {
  const nodeEncodings& e = encodings(static_cast<size_t>(state.range(0)));
  crypto::KeccakState sha = crypto::NewKeccakState();
  rlp::encBuffer* w = rlp::getEncBuffer();
  Bytes out;
  for (auto _ : state) {
    for (const Node& n : e.nodes) {
      w->reset();
      encodeNode(*w, n);
      out.resize(static_cast<size_t>(w->size()));
      w->copyTo(out.data());
      benchmark::DoNotOptimize(crypto::HashData(sha, out));
    }
  }
  rlp::putEncBuffer(w);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeKeccakBound)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
