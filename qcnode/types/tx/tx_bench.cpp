// Transactions per second for a coin transfer: read from the stored form,
// signed hash and link hash (each iteration reads a fresh record, so the
// hash cache does not help).
#include <benchmark/benchmark.h>

#include "types/tx/tx.h"

namespace qc::types {
namespace {

Bytes coinTransfer() {
  auto tx = std::make_shared<TxTransferCoin>();
  tx->Type = TX_TRANSFER_COIN;
  tx->Height = 42;
  tx->PrevLink.fill(3);
  tx->Round = 1000;
  tx->TimeStamp = 77;
  tx->Target.fill(5);
  tx->Amount = CurrencyFromI64(123456);
  tx->Balance = CurrencyFromI64(987654321);
  tx->Signature.alg = KeyAlgorithm_Ed25519;
  tx->Signature.v.assign(64, 9);
  Buffer b;
  (void)WriteTx(tx, b);
  return b.Take();
}

void BM_CoinTransferReadSignedAndLinkHash(benchmark::State& st) {
  const Bytes stored = coinTransfer();
  for (auto _ : st) {
    BytesReader r(stored);
    auto [tx, err] = ReadTx(r);
    if (err) {
      st.SkipWithError(err.text().c_str());
      break;
    }
    auto h = calculateTxHash(*tx, true);
    auto l = CalculateLinkHash(tx.get());
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(l);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CoinTransferReadSignedAndLinkHash);

}  // namespace
}  // namespace qc::types
