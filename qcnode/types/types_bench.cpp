// Throughput of the codec, Currency arithmetic and wire form, and Merkle roots.
#include <benchmark/benchmark.h>

#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/assets/merkle.h"

namespace qc::types {
namespace {

// Mixes fixed-width and variable-length fields. Write and Read must list the fields in the same
// order: if only one of them changes, a value is read back from another field's bytes.
struct Rec {
  uint32_t a = 1;
  int64_t b = -2;
  std::array<uint8_t, 24> id{};
  std::string name = "a typical record name";
  BinData blob = BinData(Bytes(64, 7));
  Error Write(Writer& w) const { return BinaryWrites(w, a, b, id, name, blob); }
  Error Read(ByteReader& r) { return BinaryReads(r, a, b, id, name, blob); }
};

void BM_CodecWrite(benchmark::State& st) {
  std::vector<Rec> recs(1000);
  Buffer b(200000);
  for (auto _ : st) {
    // Each pass starts from an empty buffer, so after the loop b.Len() is the size of one encoding
    // and can be multiplied by the iteration count.
    b.Reset();
    benchmark::DoNotOptimize(BinaryWriteSlice(b, recs, IWriteFn));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.Len()));
}
BENCHMARK(BM_CodecWrite);

void BM_CodecRead(benchmark::State& st) {
  std::vector<Rec> recs(1000);
  Buffer b;
  (void)BinaryWriteSlice(b, recs, IWriteFn);
  // Kept outside the loop, so a pass can reuse storage left by the one before.
  std::vector<Rec> out;
  for (auto _ : st) {
    // Reading uses up the reader, not b, so each pass needs a new reader over the same bytes.
    BytesReader r(b.View());
    benchmark::DoNotOptimize(BinaryReadSlice(r, out, 40, IReadFn));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.Len()));
}
BENCHMARK(BM_CodecRead);

void BM_CodecFlatDigests(benchmark::State& st) {
  std::vector<Digest> ds(10000);
  Buffer b(400000);
  std::vector<Digest> out;
  for (auto _ : st) {
    b.Reset();
    (void)BinaryWriteFlatSlice(b, ds);
    BytesReader r(b.View());
    benchmark::DoNotOptimize(BinaryReadFlatSlice(r, out));
  }
  // Doubled because each pass handles the b.Len() bytes twice, once writing and once reading.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.Len() * 2));
}
BENCHMARK(BM_CodecFlatDigests);

void BM_CurrencyWrite(benchmark::State& st) {
  const Currency c = MakeCurrency(1234567, CuMicro);
  Buffer b(64);
  for (auto _ : st) {
    b.Reset();
    benchmark::DoNotOptimize(c.Write(b));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CurrencyWrite);

void BM_CurrencyRead(benchmark::State& st) {
  // Encoded once before timing starts, so the loop measures decoding alone.
  Buffer b;
  (void)MakeCurrency(1234567, CuMicro).Write(b);
  Currency c;
  for (auto _ : st) {
    BytesReader r(b.View());
    benchmark::DoNotOptimize(c.Read(r));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CurrencyRead);

void BM_CurrencyAdd(benchmark::State& st) {
  const Currency step = MakeCurrency(15, CuMilli);
  Currency acc = MakeCurrency(7, CuGiga);
  for (auto _ : st) {
    // The sum is carried into the next pass, so each addition depends on the one before and cannot
    // be computed once and reused.
    acc = acc.Add(step);
    benchmark::DoNotOptimize(acc);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CurrencyAdd);

// Adds the same step as BM_CurrencyAdd to a far larger start value, so the gap between the two
// results shows what leaving the inline form costs.
void BM_CurrencyAddBig(benchmark::State& st) {
  const Currency step = MakeCurrency(15, CuMilli);
  Currency acc = MakeCurrency(7, CuExa).MulI64(1000000);  // beyond the inline form
  for (auto _ : st) {
    acc = acc.Add(step);
    benchmark::DoNotOptimize(acc);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CurrencyAddBig);

void BM_MerkleRoot100k(benchmark::State& st) {
  std::vector<Digest> leaves(100000);
  // Three index bytes make all 100000 leaves distinct, as two would repeat after 65536. Leaf 70000
  // is 0x011170 and gets the bytes 0x70, 0x11, 0x01.
  for (size_t i = 0; i < leaves.size(); ++i) {
    leaves[i][0] = static_cast<uint8_t>(i);
    leaves[i][1] = static_cast<uint8_t>(i >> 8);
    leaves[i][2] = static_cast<uint8_t>(i >> 16);
  }
  for (auto _ : st) benchmark::DoNotOptimize(ReduceDigestArray(leaves, true));
  // Counts leaves, not roots, so the reported rate is leaves per second.
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(leaves.size()));
}
BENCHMARK(BM_MerkleRoot100k)->Unit(benchmark::kMillisecond);

void BM_MerkleTree100k(benchmark::State& st) {
  std::vector<Digest> leaves(100000);
  // Only the low index byte is stored, so the leaf values repeat every 256: leaf 256 equals leaf
  // 0.
  for (size_t i = 0; i < leaves.size(); ++i) leaves[i][0] = static_cast<uint8_t>(i);
  for (auto _ : st) benchmark::DoNotOptimize(MerkleTree::BuildMerkleTreeFromDigestArray(leaves));
}
BENCHMARK(BM_MerkleTree100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::types
