// The monitored-sent list of one sender at 16 to 32,768 entries, as a node
// keeps it under load: each transfer adds an entry at the top, its height is
// looked up, and the oldest one leaves when its proof is answered, so the
// list keeps its length. BM_MontListAddLookRemove times one of each;
// BM_MontListLookUp a look-up alone at a drawn height. No storage: the
// "mis" table's writes are LevelDB's cost, not the list's.
//
// On one core (taskset -c 5), before and after the binary searches (the
// walks from the list's start, the order check of each addition and the
// list's two copies on each removal gone):
//   entries            16       512     4,096    32,768
//   add+look+remove  378 ns   8.5 us    85 us   1,240 us  (before)
//                    390 ns   1.3 us   7.1 us     50 us  (after)
//   look-up           37 ns   415 ns   3.8 us     93 us  (before)
//                     63 ns    96 ns   194 ns    519 ns  (after)
// What grows after is the removal's shift of the pointers behind the
// oldest entry (some 1.5 ns an entry): the list is a vector that other
// packages read as one.
//
// BM_MontListPushWithKeptEntries: a push while entries that a full disk
// refused are kept to be written again, on LevelDB: 1,600 senders with an
// entry each, 0, 400 or 1,600 of them refused and kept (made again before
// each run, untimed), then one push of 40 writes, 20 entries added and
// removed again, in one step of the set's journal, which is stored (its
// commit timed with it). Counter: the entries kept at its start.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <deque>
#include <random>
#include <utility>
#include <vector>

#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo_fake_test.h"
#include "ledger/store/keptbench_test.h"

namespace qc::ledger {
namespace {

using recvinfo::recvtest::RAddr;
using recvinfo::recvtest::Transfer;

// Every transaction lies above the chain's top: the holder monitors it as given.
class benchMontLedger final : public recvinfo::ILedgerForMontInfoHolder {
 public:
  bool CanUpdateAccount(const Address&, RoundNum) override { return true; }
  std::vector<types::AddrTxPair> CollectAllSourceTxs(const Address&, const TxPtr&) override { return {}; }
  Result<store::TxListWithShardProof> GenerateTxShardProof(const Address&, TxHeight, int, RoundNum) override {
    return Error::Text("no proofs here");
  }
  Result<TxPtr> GetAccountTx(const Address&, TxHeight) override {
    return util::cerrors::New(util::cerrors::E_InvalidHeight);
  }
};

struct benchMontList {
  explicit benchMontList(int64_t n) {
    h.Reset(nullptr, &l);
    for (int64_t i = 0; i < n; ++i) add();
  }
  void add() {
    txs.push_back(Transfer(RAddr(2), static_cast<TxHeight>(top++), 4));
    (void)h.InsertTx(sender, txs.back());
  }
  benchMontLedger l;
  MontInfoHolder h;
  const Address sender = RAddr(1);
  std::deque<TxPtr> txs;  // the monitored ones, by height
  int64_t top = 0;
};

void BM_MontListAddLookRemove(benchmark::State& st) {
  benchMontList m(st.range(0));
  for (auto _ : st) {
    m.add();
    benchmark::DoNotOptimize(m.h.GetMontInfo(m.sender, static_cast<TxHeight>(m.top - 1)));
    benchmark::DoNotOptimize(m.h.RemoveTx(m.sender, m.txs.front()));
    m.txs.pop_front();
  }
  st.counters["entries"] = static_cast<double>(st.range(0));
}
BENCHMARK(BM_MontListAddLookRemove)->RangeMultiplier(8)->Range(16, 32768);

void BM_MontListLookUp(benchmark::State& st) {
  benchMontList m(st.range(0));
  std::mt19937_64 rng(3);
  for (auto _ : st) {
    const auto ht = static_cast<TxHeight>(rng() % static_cast<uint64_t>(m.top));
    benchmark::DoNotOptimize(m.h.GetMontInfo(m.sender, ht));
  }
  st.counters["entries"] = static_cast<double>(st.range(0));
}
BENCHMARK(BM_MontListLookUp)->RangeMultiplier(8)->Range(16, 32768);

constexpr int kMontKeptSenders = 1600;
constexpr int kMontKeptPushEntries = 20;  // each added and removed again: 40 writes

struct benchMontKept {
  testing::KeptBenchStorage st{"qc_bench_montkept"};
  benchMontLedger l;
  MontInfoHolder h;
  std::vector<std::pair<Address, TxPtr>> held, pushed;  // by sender
  bool ok = false;

  benchMontKept() {
    if (!st.ok) return;
    h.Reset(&st.ls.montInfoStorage, &l);
    for (int i = 0; i < kMontKeptSenders; ++i) {
      held.emplace_back(testing::KeptBenchAddr(i, 0x61), Transfer(RAddr(2), 0, 4, 1, static_cast<uint8_t>(i)));
      if (!h.InsertTx(held.back().first, held.back().second)) return;
    }
    for (int k = 0; k < kMontKeptPushEntries; ++k)
      pushed.emplace_back(testing::KeptBenchAddr(k, 0x62), Transfer(RAddr(2), 0, 5, 2, static_cast<uint8_t>(k)));
    ok = true;
  }
  // The first `count` senders' entries removed and added again while the
  // disk refuses every write: kept.
  void Refuse(size_t count) {
    st.Refusing([&] {
      for (size_t i = 0; i < count; ++i) {
        (void)h.RemoveTx(held[i].first, held[i].second);
        (void)h.InsertTx(held[i].first, held[i].second);
      }
    });
  }
  size_t Kept() const { return h.UnstoredEntryCount(); }
  bool Push() {
    bool done = true;
    for (const auto& [sender, tx] : pushed) done = h.InsertTx(sender, tx) && done;
    for (const auto& [sender, tx] : pushed) done = h.RemoveTx(sender, tx) && done;
    return done;
  }
};

void BM_MontListPushWithKeptEntries(benchmark::State& state) {
  benchMontKept b;
  testing::PushWithKeptBench(state, b);
}
BENCHMARK(BM_MontListPushWithKeptEntries)->Arg(0)->Arg(400)->Arg(1600)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::ledger
