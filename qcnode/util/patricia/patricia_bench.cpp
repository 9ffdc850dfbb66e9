// Speed of the bitwise Patricia trie for 32-bit and 20-byte string keys:
// filling a fresh trie (heap nodes and a static pool), lookup hits, and
// removal with re-insertion of stored keys. Items/s of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "util/patricia/patricia.h"
#include "util/patricia/triebench_test.h"

namespace qc::util::patricia {
namespace {

using Bytes = std::vector<uint8_t>;
using U32Trie = PatriciaTrie<uint32_t, int, UIntKeyTraits<uint32_t>>;
using SliceTrie = PatriciaTrie<Bytes, int, SliceKeyTraits>;

void randomKey(std::mt19937_64& rng, uint32_t& k) { k = static_cast<uint32_t>(rng()); }
// Every byte string gets the same length, so no key is a prefix of another, as the trie requires
// of its keys.
void randomKey(std::mt19937_64& rng, Bytes& k) {
  k.resize(20);
  for (auto& b : k) b = static_cast<uint8_t>(rng());
}

// The fixed seed gives the same keys in the same order on each call with the same type and size,
// so the benchmarks of one key type work on equal data. The result can be shorter than range(0):
// 65536 random 32-bit draws contain about half a duplicate pair on average.
template <class Key>
std::vector<Key> keysOf(const benchmark::State& st) {
  std::mt19937_64 rng(5);
  std::vector<Key> keys(static_cast<size_t>(st.range(0)));
  for (auto& k : keys) randomKey(rng, k);
  // Sorting comes first because std::unique drops only adjacent equal keys.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Undoes the sorted order, so that keys are not handed over in ascending order.
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

int valueOf(size_t i) { return static_cast<int>(i); }

// The keys are built as an argument, before the helper can enter its timed loop, so generating
// them is not measured.
void BM_U32Fill(benchmark::State& st) { testing::FillBench<U32Trie>(st, keysOf<uint32_t>(st), false, valueOf); }
void BM_U32FillStaticPool(benchmark::State& st) {
  testing::FillBench<U32Trie>(st, keysOf<uint32_t>(st), true, valueOf);
}
void BM_U32Lookup(benchmark::State& st) { testing::LookupBench<U32Trie>(st, keysOf<uint32_t>(st), valueOf); }
void BM_U32RemoveAdd(benchmark::State& st) { testing::RemoveAddBench<U32Trie>(st, keysOf<uint32_t>(st), valueOf); }
void BM_SliceFill(benchmark::State& st) { testing::FillBench<SliceTrie>(st, keysOf<Bytes>(st), false, valueOf); }
void BM_SliceLookup(benchmark::State& st) { testing::LookupBench<SliceTrie>(st, keysOf<Bytes>(st), valueOf); }
void BM_SliceRemoveAdd(benchmark::State& st) { testing::RemoveAddBench<SliceTrie>(st, keysOf<Bytes>(st), valueOf); }

// Each Arg reaches keysOf as range(0): 1024 and 65536 drawn keys.
BENCHMARK(BM_U32Fill)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_U32FillStaticPool)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_U32Lookup)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_U32RemoveAdd)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_SliceFill)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_SliceLookup)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_SliceRemoveAdd)->Arg(1 << 10)->Arg(1 << 16);

}  // namespace
}  // namespace qc::util::patricia
