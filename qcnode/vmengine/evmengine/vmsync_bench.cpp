// Catch-up of a fresh engine from a peer, both on LevelDB folders in /tmp:
// the accounts of 10,000 contracts (the histogram the fresh engine sends, the
// peer's difference, the reply's written form read back and applied, checked
// against the peer's accounts root). Seconds per catch-up.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "vmengine/evmengine/evmengine_test.h"
#include "vmengine/evmengine/vmaccountsync.h"
#include "vmengine/evmengine/vmledger/histogram.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine {
namespace {

namespace lt = ledger::testing;
namespace vt = vmledger::testing;

constexpr types::RoundNum benchOpenRound = 1, benchGoalRound = 2;

types::Address benchContract(uint32_t i) {
  types::Address a = vt::ContractAddr(200);
  a[18] = static_cast<uint8_t>(i >> 16);
  a[19] = static_cast<uint8_t>(i >> 8);
  a[20] = static_cast<uint8_t>(i);
  return a;
}

// The peer: `n` contracts opened in one round, closed by a signed round state.
struct benchPeer {
  lt::TempDir dir;
  std::optional<vt::LedgerOn> on;
  vmledger::VmRoundState rs;
  types::Digest root{};
  Error err;

  explicit benchPeer(uint32_t n) {
    on.emplace(dir.path, lt::Ldb(), true);
    vmledger::VmLedger& l = *on->ledger;
    on->last = benchOpenRound;
    for (uint32_t i = 0; i < n && !err; ++i) {
      types::TxCreateContract ref;
      auto tx = l.CreateVmTxActivateOpenContract(benchOpenRound, benchContract(i), &ref,
                                                 vt::resultOf(i + 1, static_cast<uint8_t>(i)),
                                                 types::BinData(types::Bytes{static_cast<uint8_t>(i), 1}));
      if (!tx.ok()) err = tx.error();
      else err = l.PushVmAccountTx(benchContract(i), *tx).second;
    }
    if (err) return;
    on->last = benchGoalRound;
    root = l.GetAccountsSnapshot(benchGoalRound)->GetRootHash();
    rs = vt::MakeRS(1, benchGoalRound, nullptr, root, &vt::DefaultVoters());
    auto [res, perr] = l.PushRoundState(rs, rs.SignInfo.Validators, {});
    if (perr) err = perr;
    else if (res != ledger::rsresult::WRITE_RS_OK) err = Error::Text("round state not written");
  }
};

// One catch-up of a fresh engine on its own folder.
Error benchAccountsCatchUp(benchPeer& peer) {
  lt::TempDir dir;
  network::BusCluster c;
  ScriptedNodeVm node;
  node.host = lt::Addr(2);
  auto made = MakeVmEngine(FolderEngineArgs(&c.Add(0, 1), dir.path, lt::Ldb()));
  if (!made.ok()) return made.error();
  Context& ct = **made;
  const VmeConfig cfg;
  if (Error e = ct.Init(&node, TestEngineId(), false, true, &cfg)) return e;
  types::RoundNum last = benchGoalRound + 1;
  ct.Ledger().SetLastRoundPtr(&last);
  vt::DefaultVoters().Bind(ct.Ledger());
  Error err;
  if (ct.Ledger().RestoreRoundStateChain({peer.rs}, nullptr) != 1) err = Error::Text("chain not restored");
  auto histo = ct.Ledger().GenerateCurrentAccountHistogram(benchGoalRound);
  if (!err && !histo.ok()) err = histo.error();
  if (!err) {
    auto diff = peer.on->ledger->GenerateAccountsHistogramDiff(*histo, benchGoalRound);
    if (!diff.ok()) err = diff.error();
    msgReplyAccountsSync sent, got;
    if (!err) {
      sent.info = std::move(*diff);
      sent.latestExecutedTxLink = peer.on->ledger->GetLatestExecutedTxLink();
      types::Buffer b;
      err = sent.Marshal(b);
      types::BytesReader r(b.Data());
      if (!err) err = got.Unmarshal(r);
    }
    if (!err) {
      VmEngineSyncContext sc;
      sc.Init(&ct, false);
      VmAccountsSync as(&ct, &sc);
      if (as.applyReply(benchGoalRound, *histo, got).ResyncNeeded) err = Error::Text("resync needed");
      else if (Error e = ct.Ledger().InspectSyncedAccounts(benchGoalRound)) err = e;
      else if (ct.Ledger().GetAccountsSnapshot(benchGoalRound)->GetRootHash() != peer.root)
        err = Error::Text("accounts root differs from the peer's");
    }
  }
  ct.Ledger().SetLastRoundPtr(nullptr);
  ct.Ledger().CloseStorage();
  return err;
}

void BM_AccountsCatchUp(benchmark::State& state) {
  ::qc::ledger::EnableStorage(true);
  benchPeer peer(static_cast<uint32_t>(state.range(0)));
  if (peer.err) {
    state.SkipWithError(peer.err.text().c_str());
    return;
  }
  for (auto _ : state) {
    if (Error err = benchAccountsCatchUp(peer)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.counters["accounts"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AccountsCatchUp)->Arg(10'000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace qc::vmengine::evmengine
