// SLOAD, SSTORE with revert, and Commit over 1000 accounts with 10 slots each.
#include <benchmark/benchmark.h>

#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"

namespace qc::vmengine::evmengine::evm::core::state {
namespace {

constexpr int kAccounts = 1000;
constexpr int kSlots = 10;

// The number is split big-endian over two bytes, so all 1000 accounts differ: 999 gives 0x03,
// 0xe7.
Address account(int i) {
  Address a{};
  a[20] = static_cast<uint8_t>(i >> 8);
  a[21] = static_cast<uint8_t>(i);
  a[0] = 0x77;
  return a;
}
Hash slot(int j) {
  Hash h{};
  h[31] = static_cast<uint8_t>(j);
  return h;
}
// The j + 1 keeps the last byte nonzero. A zero value would count as clearing the slot, and
// nothing would be stored.
Hash value(int i, int j) {
  Hash h{};
  h[29] = static_cast<uint8_t>(i >> 8);
  h[30] = static_cast<uint8_t>(i);
  h[31] = static_cast<uint8_t>(j + 1);
  return h;
}

void fill(StateDB& s) {
  for (int i = 0; i < kAccounts; i++) {
    s.SetBalance(account(i), BigInt(i + 1));
    for (int j = 0; j < kSlots; j++) s.SetState(account(i), slot(j), value(i, j));
  }
}

// A committed state reopened fresh, so reads go to the tries.
struct committed {
  std::shared_ptr<Database> db = NewDatabase(rawdb::NewMemoryDatabase());
  Hash root{};
  committed() {
    auto s = StateDB::New(Hash{}, db, nullptr);
    fill(**s);
    root = *(*s)->Commit(true);
  }
};

void BM_SLOAD(benchmark::State& st) {
  committed c;
  for (auto _ : st) {
    // Each iteration reads through a new StateDB, since a used one would answer from its objects'
    // slot caches. Opening it is not timed.
    st.PauseTiming();
    auto r = StateDB::New(c.root, c.db, nullptr);
    std::unique_ptr<StateDB> s = std::move(*r);
    st.ResumeTiming();
    for (int i = 0; i < kAccounts; i++) {
      for (int j = 0; j < kSlots; j++) benchmark::DoNotOptimize(s->GetState(account(i), slot(j)));
    }
  }
  st.SetItemsProcessed(st.iterations() * kAccounts * kSlots);
}
BENCHMARK(BM_SLOAD)->Unit(benchmark::kMillisecond);

void BM_SSTORE_Revert(benchmark::State& st) {
  committed c;
  // One state serves every iteration, because the revert undoes all writes of the pass. Slots are
  // loaded from the tries on first use and come from memory later.
  auto r = StateDB::New(c.root, c.db, nullptr);
    std::unique_ptr<StateDB> s = std::move(*r);
  for (auto _ : st) {
    int id = s->Snapshot();
    for (int i = 0; i < kAccounts; i++) {
      // The shift by 7 makes each value differ from the committed one. SetState returns early on
      // an equal value and would journal nothing.
      for (int j = 0; j < kSlots; j++) s->SetState(account(i), slot(j), value(i + 7, j));
    }
    s->RevertToSnapshot(id);
  }
  st.SetItemsProcessed(st.iterations() * kAccounts * kSlots);
}
BENCHMARK(BM_SSTORE_Revert)->Unit(benchmark::kMillisecond);

void BM_Commit(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    // A committed state has nothing left to write, so each iteration fills a new database off the
    // clock and times Commit alone.
    auto db = NewDatabase(rawdb::NewMemoryDatabase());
    auto r = StateDB::New(Hash{}, db, nullptr);
    std::unique_ptr<StateDB> s = std::move(*r);
    fill(*s);
    st.ResumeTiming();
    benchmark::DoNotOptimize(s->Commit(true));
  }
  st.SetItemsProcessed(st.iterations() * kAccounts * kSlots);
}
BENCHMARK(BM_Commit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state
