// A push while receive-list rows that a full disk refused are kept to be
// written again: 1,600 receivers, each with a lead in its receive list, on
// LevelDB, the rows of 0, 400 or 1,600 of those leads refused and kept
// (made again before each run, untimed); then one push of 40 writes, 20
// leads coming into the lists and going out again, in one step of the
// set's journal, which is stored. BM_RecvListPushWithKeptRows times the
// push with its step's commit (the tables' batches of it). Counter: the
// rows kept at its start.
//   build/default/qcnode/ledger/recvinfo/qc_ledger_recvinfo_bench --benchmark_filter=KeptRows
#include <benchmark/benchmark.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "ledger/recvinfo/recvinfo_fake_test.h"
#include "ledger/store/keptbench_test.h"

namespace qc::ledger::recvinfo {
namespace {

using namespace recvtest;

constexpr int kKeptBenchReceivers = 1600;
constexpr int kKeptBenchPushLeads = 20;  // each in and out again: 40 writes

struct keptBenchLists {
  testing::KeptBenchStorage st{"qc_bench_recvkept"};
  FakeRecvLedger l;
  RecvInfoHolder h;
  std::vector<std::pair<Address, TxRecvInfoPtr>> held;  // each receiver's entry
  std::vector<std::pair<Address, TxPtr>> pushed;        // the push's leads by sender
  bool ok = false;

  keptBenchLists() {
    if (!st.ok) return;
    l.current = 5;
    h.Reset(&st.ls.recvInfoStorage, &l);
    for (int i = 0; i < kKeptBenchReceivers; ++i) {
      const Address from = testing::KeptBenchAddr(i, 0x51), to = testing::KeptBenchAddr(i, 0x52);
      TxPtr lead = Transfer(to, 0, 3, 1, static_cast<uint8_t>(i));
      l.Push(from, lead);
      if (!h.InsertTx(from, lead)) return;
      held.emplace_back(to, h.getTxRecvInfo(RI_RECEIVE, to, from, 0));
    }
    for (int k = 0; k < kKeptBenchPushLeads; ++k) {
      const Address from = testing::KeptBenchAddr(k, 0x53);
      TxPtr lead = Transfer(testing::KeptBenchAddr(k, 0x52), 0, 4, 2, static_cast<uint8_t>(k));
      l.Push(from, lead);
      pushed.emplace_back(from, lead);
    }
    ok = true;
  }
  // The rows of the first `count` receivers' entries, written again while
  // the disk refuses every write: kept.
  void Refuse(size_t count) {
    st.Refusing([&] {
      for (size_t i = 0; i < count; ++i) h.writeTxRecvInfo(RI_RECEIVE, held[i].first, *held[i].second);
    });
  }
  size_t Kept() const { return h.UnstoredRowCount(); }
  bool Push() {
    bool done = true;
    for (const auto& [from, lead] : pushed) done = h.InsertTx(from, lead) && done;
    for (const auto& [from, lead] : pushed) done = h.RemoveTx(from, lead, 0) && done;
    return done;
  }
};

void BM_RecvListPushWithKeptRows(benchmark::State& state) {
  keptBenchLists b;
  testing::PushWithKeptBench(state, b);
}
BENCHMARK(BM_RecvListPushWithKeptRows)->Arg(0)->Arg(400)->Arg(1600)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::ledger::recvinfo
