// The body shared by the benchmarks of a push while records that a full
// disk refused are kept to be written again (the receive lists' rows, the
// monitored entries): the shard set they run on, on LevelDB in a fresh
// folder with stores that count their writes (so that a full disk can be
// armed), and the timed loop.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ledger/store/storageset.h"
#include "ledger/store/testsupport_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger::testing {

// The i-th address of a group of the benchmark's accounts.
inline types::Address KeptBenchAddr(int i, uint8_t group) {
  types::Address a{};
  a[0] = group;
  a[1] = static_cast<uint8_t>(i >> 8);
  a[2] = static_cast<uint8_t>(i);
  return a;
}

struct KeptBenchStorage {
  explicit KeptBenchStorage(const std::string& name) {
    dir = (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
    store::EnableStorage(true);
    if (ls.SetStorage(CountingFactory(util::storage::leveldbstorage::Factory()), dir, true)) return;
    ls.SetStorageWritable(true);
    ok = true;
  }
  ~KeptBenchStorage() {
    ls.CloseStorage();
    std::filesystem::remove_all(dir);
  }
  KeptBenchStorage(const KeptBenchStorage&) = delete;
  KeptBenchStorage& operator=(const KeptBenchStorage&) = delete;

  // The owner's writes while the disk refuses every one.
  template <class F>
  void Refusing(F&& writes) {
    ArmWriteFailure(StoreWriteCount() + 1, -1);
    writes();
    DisarmWriteFailure();
  }

  std::string dir;
  store::LedgerStorage ls;
  bool ok = false;
};

// Times b.Push(), the writes of one push in a step of b.st's journal, and
// the step's commit, with state.range(0) records kept at its start: before
// each run (untimed) b.Refuse(n) makes them again and b.Kept() tells how
// many are kept; b.ok tells that b's lists were built. Counter: the records
// kept.
template <class B>
void PushWithKeptBench(benchmark::State& state, B& b) {
  const auto kept = static_cast<size_t>(state.range(0));
  if (!b.ok) {
    state.SkipWithError("the lists were not built");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    b.Refuse(kept);
    if (b.Kept() != kept) {
      state.SkipWithError("not every refused record kept");
      break;
    }
    state.ResumeTiming();
    b.st.ls.journal.Begin();
    const bool taken = b.Push();
    if (b.st.ls.journal.Commit() || !taken) {
      state.SkipWithError("the push was not taken");
      break;
    }
    state.PauseTiming();
    b.st.ls.DeleteTxDelayed();
    state.ResumeTiming();
  }
  state.counters["kept"] = static_cast<double>(kept);
}

}  // namespace qc::ledger::testing
