// Encode and decode speed of a transaction list (bytes per second of the
// written form): 64 accounts of 16 coin transfers each.
#include <benchmark/benchmark.h>

#include "types/tx/txkinds.h"
#include "vmengine/vmengine.h"

namespace qc::vmengine {
namespace {

// Each address is filled with its account index, so the 64 map keys differ and the list holds 64 *
// 16 = 1024 transactions. Heights run from 1 to 16 within an account; every other field is the
// same throughout.
TxList vmeBenchList() {
  TxList l;
  for (int a = 0; a < 64; ++a) {
    Address addr{};
    addr.fill(static_cast<uint8_t>(a));
    auto& txs = l.Map[addr];
    for (int h = 0; h < 16; ++h) {
      auto tx = std::make_shared<types::TxTransferCoin>();
      tx->Type = types::TX_TRANSFER_COIN;
      tx->Height = static_cast<types::TxHeight>(h + 1);
      tx->PrevLink.fill(3);
      tx->Target.fill(5);
      tx->Amount = types::CurrencyFromI64(123456);
      tx->Balance = types::CurrencyFromI64(987654321);
      tx->Signature.alg = types::KeyAlgorithm_Ed25519;
      tx->Signature.v.assign(64, 9);
      txs.push_back(tx);
    }
  }
  return l;
}

void BM_TxListEncode(benchmark::State& st) {
  const TxList l = vmeBenchList();
  types::Buffer b(1 << 18);
  for (auto _ : st) {
    b.Reset();
    if (l.Write(b)) st.SkipWithError("write failed");
    benchmark::DoNotOptimize(b.Data().data());
  }
  // Reset runs at the start of an iteration, so b still holds the last written form here and its
  // length is the size of one iteration.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(b.Len()));
}
BENCHMARK(BM_TxListEncode);

void BM_TxListDecode(benchmark::State& st) {
  types::Buffer b;
  // Encoded once before the loop, which keeps the writing out of the measured time.
  if (vmeBenchList().Write(b)) st.SkipWithError("write failed");
  for (auto _ : st) {
    // A new list per iteration makes each Read fill an empty map; building and freeing that map is
    // part of the measured time.
    TxList l;
    types::BytesReader r(b.View());
    if (l.Read(r)) st.SkipWithError("read failed");
    benchmark::DoNotOptimize(l.Map.size());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(b.Len()));
}
BENCHMARK(BM_TxListDecode);

}  // namespace
}  // namespace qc::vmengine
