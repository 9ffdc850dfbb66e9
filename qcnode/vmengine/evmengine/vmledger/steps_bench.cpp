// Speeds of the VM ledger's steps: pushing VM transactions on LevelDB with
// the accounts snapshot kept up to date, pruning 10k accounts, and an
// accounts diff generated and applied for 10k accounts.
// Targets (reported as labels, not checked): at least 20k pushes/s, pruning
// of 10k accounts under 1 s, diff generation plus application for 10k
// accounts under 2 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ledger/store/storageset.h"
#include "types/tx/txbody.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "vmengine/evmengine/vmledger/histogram.h"
#include "vmengine/evmengine/vmtypes/vmtx_test.h"

namespace vl = qc::vmengine::evmengine::vmledger;
namespace vt = qc::vmengine::evmengine::vmtypes;
namespace qt = qc::types;

namespace {

qt::Address stepsAddr(uint32_t n) {
  qt::Address a{};
  for (int i = 0; i < 4; ++i) a[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  a[11] = 0x7d;
  a[23] = qt::AccountClass_Contract;
  return a;
}

// A ledger on LevelDB in a fresh folder, removed at the end.
struct StepsLedger {
  explicit StepsLedger(const char* name)
      : folder((std::filesystem::temp_directory_path() /
                ("vmledger-steps-" + std::string(name) + "-" + std::to_string(::getpid())))
                   .string()),
        l(vl::NewVmLedger()) {
    qc::ledger::store::EnableStorage(true);
    l->SetLastRoundPtr(&last);
    ok = !l->SetStorage(qc::util::storage::leveldbstorage::Factory(), folder + "/vm", true);
    l->SetStorageWritable(true);
  }
  ~StepsLedger() {
    l->CloseStorage();
    std::filesystem::remove_all(folder);
  }
  // Opens `count` contracts in round 1 and gives each `records` - 1 calls,
  // record h in round h + 1.
  bool grow(uint32_t count, int records) {
    qt::TxCreateContract create;
    qt::TxCallContract call;
    for (int h = 0; h < records; ++h) {
      last = static_cast<qt::RoundNum>(h + 2);
      for (uint32_t i = 0; i < count; ++i) {
        qt::VmTxState s;
        s.Balance = qt::CurrencyFromI64(h + i);
        s.VMStateHash = vt::testing::D(static_cast<uint8_t>(h + i));
        vl::VmTxPtr tx;
        if (h == 0) {
          auto o = l->CreateVmTxActivateOpenContract(1, stepsAddr(i), &create, s, {});
          if (!o.ok()) return false;
          tx = *o;
        } else {
          auto c = l->CreateVmTxActivateCallContract(static_cast<qt::RoundNum>(h + 1), stepsAddr(i), &call, s);
          if (c.err) return false;
          tx = c.tx;
        }
        if (l->PushVmAccountTx(stepsAddr(i), tx).second) return false;
      }
    }
    return true;
  }
  // A validated round state of the round over the current accounts, taken
  // as agreed (the votes are not the point here).
  void agree(qt::RoundNum round, const qt::Digest& hash) {
    vl::VmRoundStatePtr prev = l->GetLatestRoundState();
    vl::VmRoundState rs;
    rs.Core.Height = prev ? prev->Core.Height + 1 : 1;
    rs.Core.NextRound = round;
    rs.Core.Hash = hash;
    rs.Proposer[0] = 1;
    if (prev) {
      rs.Core.PrevLink = prev->CalculateLinkHash();
      rs.Core.PrevNextRound = prev->Core.NextRound;
    }
    (void)l->storage.roundStateStorage.Write(rs.Core.Height, rs);
    l->rsChain.pushRoundState(&rs);
  }
  std::string folder;
  qt::RoundNum last = 1;
  vl::VmLedgerPtr l;
  bool ok = false;
};

void BM_PushVmAccountTx(benchmark::State& state) {
  StepsLedger s("push");
  constexpr uint32_t contracts = 1000;
  if (!s.ok || !s.grow(contracts, 1)) {
    state.SkipWithError("setup failed");
    return;
  }
  qt::TxCallContract call;
  qt::RoundNum round = 2;
  uint32_t n = 0;
  for (auto _ : state) {
    const uint32_t i = n++ % contracts;
    if (i == 0) {
      // A new round: the snapshot of the round before is brought up to date.
      s.last = ++round;
      benchmark::DoNotOptimize(s.l->GetAccountsSnapshot(round - 1)->GetRootHash());
    }
    qt::VmTxState st;
    st.Balance = qt::CurrencyFromI64(n);
    auto c = s.l->CreateVmTxActivateCallContract(round - 1, stepsAddr(i), &call, st);
    if (c.err || s.l->PushVmAccountTx(stepsAddr(i), c.tx).second) {
      state.SkipWithError("push failed");
      break;
    }
  }
  state.counters["pushes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("target >= 20k/s");
}
BENCHMARK(BM_PushVmAccountTx)->Unit(benchmark::kMicrosecond);

void BM_Prune10k(benchmark::State& state) {
  vl::isEnableReducingStorage = true;
  std::unique_ptr<StepsLedger> held;
  for (auto _ : state) {
    state.PauseTiming();
    held.reset();
    held = std::make_unique<StepsLedger>("prune");
    StepsLedger& s = *held;
    if (!s.ok || !s.grow(10000, 12)) {
      state.SkipWithError("setup failed");
      break;
    }
    s.last = 20;
    s.agree(14, s.l->GetAccountsSnapshot(14)->GetRootHash());
    state.ResumeTiming();
    if (s.l->PruneLedger(16, nullptr)) state.SkipWithError("prune failed");
  }
  vl::isEnableReducingStorage = false;
  state.counters["accounts"] = 10000;
  state.SetLabel("target < 1 s");
}
BENCHMARK(BM_Prune10k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Diff10k(benchmark::State& state) {
  std::unique_ptr<StepsLedger> heldA, heldB;
  for (auto _ : state) {
    state.PauseTiming();
    heldA.reset();
    heldB.reset();
    heldA = std::make_unique<StepsLedger>("diff-a");
    heldB = std::make_unique<StepsLedger>("diff-b");
    StepsLedger& a = *heldA;
    StepsLedger& b = *heldB;
    if (!a.ok || !b.ok || !a.grow(10000, 4) || !b.grow(10000, 2)) {
      state.SkipWithError("setup failed");
      break;
    }
    a.last = b.last = 10;
    const qt::Digest goal = a.l->GetAccountsSnapshot(6)->GetRootHash();
    b.agree(6, goal);
    state.ResumeTiming();
    auto histo = b.l->GenerateCurrentAccountHistogram(6);
    vl::AccountsHistogram atA = *histo;
    auto diff = a.l->GenerateAccountsHistogramDiff(atA, 6);
    if (!diff.ok()) {
      state.SkipWithError("diff failed");
      break;
    }
    auto r = b.l->AdjustLedger_ApplyAccountsHistogramDiff(6, *histo, *diff, nullptr, [](const qt::Address&, const vl::VmTxPtr&) {});
    if (!r.success) state.SkipWithError(("apply failed: " + r.err.text()).c_str());
  }
  state.counters["accounts"] = 10000;
  state.SetLabel("target < 2 s");
}
BENCHMARK(BM_Diff10k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
