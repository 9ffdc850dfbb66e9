// Speeds of the VM ledger: link hashes of VM transactions, batched account
// writes on LevelDB, and the accounts snapshot root over many accounts.
// Targets (reported as labels, not checked): at least 300k link hashes/s, at
// least 20k batched account writes/s, the root at 100k accounts under 1 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ledger/store/storageset.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/memstorage.h"
#include "vmengine/evmengine/vmledger/ledger.h"
#include "vmengine/evmengine/vmtypes/vmtx_test.h"

namespace vl = qc::vmengine::evmengine::vmledger;
namespace vt = qc::vmengine::evmengine::vmtypes;

namespace {

// Puts n big-endian into the first four bytes, so each n has its own address: 258 gives 00 00 01
// 02. Byte 23 holds the account class.
qc::types::Address benchAddr(uint32_t n) {
  qc::types::Address a{};
  for (int i = 0; i < 4; ++i) a[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  a[10] = 0x5c;
  a[23] = qc::types::AccountClass_Contract;
  return a;
}

// The process id in the name keeps runs going on at the same time in separate folders.
std::string benchFolder(const char* name) {
  return (std::filesystem::temp_directory_path() / ("vmledger-bench-" + std::string(name) + "-" + std::to_string(::getpid())))
      .string();
}

void BM_LinkHash(benchmark::State& state) {
  // Built once outside the loop, jump link included, so the loop times the hashing alone.
  auto tx = vt::testing::MakeCallTx(1234, vt::testing::D(1), 77);
  tx->GetBaseInfo().JumpDist = 1;
  tx->GetBaseInfo().JumpLink = vt::testing::D(2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vt::CalculateVmTxLinkHash(tx.get()));
  }
  state.counters["link_hashes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("target >= 300k/s");
}
BENCHMARK(BM_LinkHash);

void BM_AccountWritesLevelDB(benchmark::State& state) {
  qc::ledger::store::EnableStorage(true);
  const std::string folder = benchFolder("acc");
  vl::VmLedgerStorage st;
  if (st.SetStorage(qc::util::storage::leveldbstorage::Factory(), folder, true)) {
    state.SkipWithError("open failed");
    return;
  }
  st.SetStorageWritable(true);
  vl::VmAccount a(benchAddr(1));
  a.aliveFlags.SetAtPos(1, 3, false);
  uint32_t n = 0;
  for (auto _ : state) {
    // One account object is written under changing addresses. After 100000 writes the addresses
    // repeat, and later writes replace earlier entries.
    a.addr = benchAddr(n++ % 100000);
    if (st.accountsStorage.accountStorage.Write(a.addr, a)) state.SkipWithError("write failed");
  }
  // Closed before the folder is removed, as the database still has its files open until then. Both
  // steps come after the timed loop.
  st.CloseStorage();
  std::filesystem::remove_all(folder);
  state.counters["account_writes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("target >= 20k/s");
}
BENCHMARK(BM_AccountWritesLevelDB);

void BM_SnapshotRoot(benchmark::State& state) {
  qc::ledger::store::EnableStorage(true);
  auto space = std::make_shared<qc::util::storage::MemStorageSpace>();
  auto ledger = vl::NewVmLedger();
  // The ledger reads the last round through this pointer; 20 lies above round 10, for which the
  // snapshots are taken.
  qc::types::RoundNum last = 20;
  ledger->SetLastRoundPtr(&last);
  if (ledger->SetStorage(space->Factory(), "mem/vm", false)) {
    state.SkipWithError("open failed");
    return;
  }
  ledger->SetStorageWritable(true);
  const auto count = static_cast<uint32_t>(state.range(0));
  // Untimed set-up: each account gets a chain of one open record in round 2, before the snapshot's
  // round.
  for (uint32_t i = 0; i < count; ++i) {
    auto a = std::make_shared<vl::VmAccount>(benchAddr(i));
    a->aliveFlags.SetAtPos(1, 1, false);
    auto tx = vt::testing::MakeOpenTx(2);
    // Called before pushTx with no record below and height 0, the same order in which GrowChain
    // builds its chains.
    a->updateRoundTxHeight(nullptr, 2, 0);
    if (a->pushTx(tx, ledger->accountsStorage()) || ledger->bindAccount(a)) {
      state.SkipWithError("setup failed");
      return;
    }
  }
  for (auto _ : state) {
    // A new snapshot in each iteration, so the time covers building it as well as computing its
    // root.
    auto snap = vl::CreateVmAccountsSnapshot(*ledger, 10);
    benchmark::DoNotOptimize(snap->GetRootHash());
  }
  state.counters["accounts"] = static_cast<double>(count);
  state.SetLabel(count >= 100000 ? "target < 1 s" : "");
}
// Three fixed iterations keep the run short with large account counts; the time target is shown
// for the 100000 case.
BENCHMARK(BM_SnapshotRoot)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
