// The receive hash over 100k entries (10,000 receivers with 10 transfers
// each, a third of them activated) beside one BLAKE2b-256 over the same
// entries' written bytes, in the same run. Target: the receive hash within
// 3x of the plain BLAKE2b.
//   build/default/qcnode/ledger/qc_ledger_bench --benchmark_filter='RecvHash|Blake2bOverWritten'
//   --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfo.h"
#include "types/core/currency.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::ledger::recvinfo {
namespace {

// Both benchmarks multiply these two for their item count, so one iteration stands for 100,000
// entries in each and the per-item rates compare directly.
constexpr int kReceivers = 10000;
constexpr int kPerReceiver = 10;

// Every receiver valid and cut at R itself.
struct BenchChecker final : IValidReceiverChecker {
  // Returning r unchanged means no receiver is cut early. With R = 20 the leads confirmed at 10
  // and the follows confirmed at 12 both lie before the cut.
  RoundNum GetAccountConfirmingHashRound(const Address&, RoundNum r) override { return r; }
  Result<TxPtr> GetAccountTx(const Address&, TxHeight) override { return TxPtr{}; }
  RoundNum GetLatestValidatedRound() override { return 18; }
  RoundNum GetRecvHashConfirmedRound(RoundNum) override { return 14; }
  ShardNum GetShard() override { return 0; }
  bool isValidReceiverForRecvList(const Address&, RoundNum, bool) override { return true; }
};

// The tag byte keeps receivers (1) and senders (2) apart. The number follows with its high byte
// first, so byte order is also numeric order; the largest sender number, 99,999, becomes 01 86 9F
// and fits the three bytes.
Address benchAddr(uint32_t n, uint8_t tag) {
  Address a{};
  a[0] = tag;
  a[1] = static_cast<uint8_t>(n >> 16);
  a[2] = static_cast<uint8_t>(n >> 8);
  a[3] = static_cast<uint8_t>(n);
  return a;
}

// The salt varies the timestamp, the link and, for transfers, the amount. Other kinds fail the
// cast and carry no amount.
TxPtr benchTx(types::TxType kind, TxHeight height, uint32_t salt) {
  types::TxBase base;
  base.Type = kind;
  base.Height = height;
  base.Round = 3;
  base.TimeStamp = 1000 + salt;
  base.PrevLink[0] = static_cast<uint8_t>(salt);
  base.PrevLink[1] = static_cast<uint8_t>(salt >> 8);
  TxPtr tx = types::CreateTxData(base);
  if (auto* t = dynamic_cast<types::TxTransferCoin*>(tx.get())) t->Amount = types::CurrencyFromI64(salt + 1);
  return tx;
}

struct BenchLists {
  AccountRecvInfoMap m;
  types::Bytes written;
  BenchLists() {
    types::Buffer b;
    for (uint32_t r = 0; r < kReceivers; ++r) {
      auto acc = std::make_shared<accountRecvInfo>();
      acc->addr = benchAddr(r, 1);
      for (int i = 0; i < kPerReceiver; ++i) {
        auto e = std::make_shared<txRecvInfo>();
        // Sender numbers run on across receivers (receiver 2 has senders 20 to 29), so no two
        // entries share a sender and each list is built in ascending sender order.
        e->Sender = benchAddr(r * kPerReceiver + static_cast<uint32_t>(i), 2);
        e->TxiLead = std::make_shared<TxiState>(benchTx(types::TX_TRANSFER_COIN, i, r), 10);
        // Indices 0, 3, 6 and 9 get a follow, so these entries bring a second transaction into the
        // hash.
        if (i % 3 == 0) e->TxiFollow = std::make_shared<TxiState>(benchTx(types::TX_ACTIVATE_COIN, i, r + 7), 12);
        acc->txRecvInfos.push_back(e);
      }
      (void)acc->write(b);
      m[acc->addr] = acc;
    }
    // One flat buffer holds all the records in receiver order, which lets the baseline hash it in
    // a single call.
    written = b.Take();
  }
};

// Built on the first call and shared afterwards, so both benchmarks see the same data and the
// building stays outside the timed loops.
BenchLists& lists() {
  static BenchLists l;
  return l;
}

void BM_RecvHash100k(benchmark::State& state) {
  BenchLists& l = lists();
  BenchChecker chk;
  (void)generateRecvHashMerkleTree(&chk, l.m, 14, 20, 0);  // transactions' signed hashes cached once
  for (auto _ : state) {
    std::shared_ptr<RecvHashMerkleTree> t = generateRecvHashMerkleTree(&chk, l.m, 14, 20, 0);
    benchmark::DoNotOptimize(t);
  }
  // The iteration count is a 64-bit value and comes first, so the whole product is computed in 64
  // bits.
  state.SetItemsProcessed(state.iterations() * kReceivers * kPerReceiver);
}
BENCHMARK(BM_RecvHash100k)->Unit(benchmark::kMillisecond);

void BM_Blake2bOverWrittenEntries100k(benchmark::State& state) {
  BenchLists& l = lists();
  for (auto _ : state) {
    Digest d = types::GetDigest(l.written);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * kReceivers * kPerReceiver);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(l.written.size()));
}
BENCHMARK(BM_Blake2bOverWrittenEntries100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::ledger::recvinfo
